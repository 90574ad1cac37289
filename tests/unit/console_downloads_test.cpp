/*
 * Tests where a download is saved and what the user hears about it. Plain tests cover the file
 * name made from a proposal, the search for a free name and the wording of messages. The fixture's
 * tests raise offered, requested and finished events on the mock: a request is answered with a
 * destination in the test's Downloads folder, and an end leads to a notification or to a dialog
 * whose answer may show the file in its folder. Dialogs wait for a gathering period, so the clock
 * must move and posted tasks must run before one appears.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/console/downloads.hpp"
#include "tests/unit/console_fixture.hpp"
#include "tests/unit/platform_test_support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using platform::DownloadEvent;
using Notes = std::vector<std::pair<std::string, std::string>>;

TEST(DownloadNames, TheProposalsLastComponentMadeSafe) {
  // Two bytes in UTF-8, so that 2,500 of them make 5,000 bytes and a cut counted in bytes differs
  // from one counted in characters.
  const std::string e_acute = "\xC3\xA9";
  std::string long_accented;
  for (int i = 0; i < 2500; ++i) long_accented += e_acute;
  struct Row {
    fs::path proposed;
    std::string name;
  };
  // Only the last component counts, and one made up of dots and blanks becomes "download". Some
  // literals are split after a hex escape because \x takes in every hex digit that follows:
  // "\x01b" would be a single character. The name with a NUL needs its length of 9, or it would
  // end after "na".
  const std::vector<Row> rows = {
      {"/home/op/Downloads/report.csv", "report.csv"},
      {"report.csv", "report.csv"},
      {"../../etc/passwd", "passwd"},
      {"/etc/cron.d/job", "job"},
      {"/home/op/Downloads/", "download"},
      {"", "download"},
      {"/tmp/   ", "download"},  // only blanks
      {"/tmp/.", "download"},
      {"/tmp/..", "download"},
      {"/tmp/...", "download"},
      {"/tmp/. .", "download"},
      {" report .csv ", " report .csv "},  // kept as it is, blanks and all
      {std::string("na\0me.csv", 9), "name.csv"},
      {"a\x01"
       "b\n\tc\x7F.csv",
       "abc.csv"},
      {"\n\r\t", "download"},
      {"invoice\xE2\x80\xAE"
       "fdp.exe",
       "invoicefdp.exe"},  // a right-to-left override
      {"a\xE2\x80\xA8"
       "b\xE2\x81\xA6.txt",
       "ab.txt"},
      {"r\xFF"
       "e.csv",
       "r\xEF\xBF\xBD"
       "e.csv"},  // invalid UTF-8 becomes U+FFFD
      {std::string(5000, 'x') + ".csv", std::string(196, 'x') + ".csv"},
      {long_accented + ".csv",
       [&] {
         std::string cut;
         // The limit is in bytes: 98 × 2 plus 4 for ".csv" is 200. The stem is shortened so that
         // the extension survives, and whole characters are removed so that the name stays valid
         // UTF-8.
         for (int i = 0; i < 98; ++i) cut += e_acute;
         return cut + ".csv";
       }()},
      {"a." + std::string(300, 'z'), "a." + std::string(198, 'z')},  // no extension worth keeping
      {std::string(300, '.'), "download"},
  };
  for (const auto& row : rows) {
    const std::string name = download_file_name(row.proposed);
    EXPECT_EQ(name, row.name) << row.proposed;
    EXPECT_LE(name.size(), download_name_limit);
  }
}

TEST(DownloadNames, SplitAtTheLastDotThatDoesNotLead) {
  struct Row {
    std::string name, stem, extension;
  };
  // A dot in first place starts the name and not an extension, so ".env" is all stem. In "..x" the
  // last dot is the second character, so it does split the name. Stem and extension joined give
  // the name again.
  const std::vector<Row> rows = {
      {"report.csv", "report", ".csv"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".env", ".env", ""},
      {"README", "README", ""},
      {"a.", "a", "."},
      {"..x", ".", ".x"},
  };
  for (const auto& row : rows) {
    const FileNameParts parts = split_file_name(row.name);
    EXPECT_EQ(parts.stem, row.stem) << row.name;
    EXPECT_EQ(parts.extension, row.extension) << row.name;
  }
}

TEST(DownloadNames, FirstFreeNameOrNone) {
  struct Row {
    std::string name;
    std::set<std::string> taken;
    std::string chosen;
  };
  // The number goes between stem and extension, starting at 1, and the lowest free one wins: with
  // "report (2).csv" taken, "report (1).csv" is still chosen.
  const std::vector<Row> rows = {
      {"report.csv", {}, "report.csv"},
      {"report.csv", {"report.csv"}, "report (1).csv"},
      {"report.csv", {"report.csv", "report (1).csv"}, "report (2).csv"},
      {"report.csv", {"report.csv", "report (2).csv"}, "report (1).csv"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {".env", {".env"}, ".env (1)"},
      {"README", {"README"}, "README (1)"},
      {"download", {"download"}, "download (1)"},
  };
  const fs::path folder = "/home/op/Downloads";
  for (const auto& row : rows) {
    // The callback answers whether a path is taken. The check inside it makes sure the search
    // never asks about a path outside the folder.
    const auto chosen = free_download_path(folder, row.name, [&](const fs::path& p) {
      EXPECT_EQ(p.parent_path(), folder);
      return row.taken.contains(p.filename().string());
    });
    ASSERT_TRUE(chosen.has_value()) << row.name;
    EXPECT_EQ(*chosen, folder / row.chosen) << row.name;
  }
  int asked = 0;
  // When every name is taken the search gives up: it asks once for the plain name and then
  // free_name_attempts times for numbered ones, and returns nothing.
  const auto none = free_download_path(folder, "report.csv", [&](const fs::path&) { return ++asked, true; });
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(asked, 1 + free_name_attempts);
}

TEST(DownloadNames, TheDialogNamesTheDownloadFolderByItsLabel) {
  struct Row {
    fs::path file, downloads;
    std::string message;
  };
  // The folders are compared as paths, so a trailing slash or a "./" does not matter and
  // "Downloads2" is not taken for "Downloads". An empty download folder matches nothing, and the
  // full folder is named. A bare file name has no parent, which is written as ".".
  const std::vector<Row> rows = {
      {"/home/op/Downloads/report (1).csv", "/home/op/Downloads", "Saved report (1).csv to Downloads."},
      {"/home/op/Downloads/report.csv", "/home/op/Downloads/", "Saved report.csv to Downloads."},
      {"/home/op/Downloads/report.csv", "/home/op/./Downloads", "Saved report.csv to Downloads."},
      {"/home/op/Downloads/report.csv", "", "Saved report.csv to /home/op/Downloads."},
      {"/srv/share/report.csv", "/home/op/Downloads", "Saved report.csv to /srv/share."},
      {"/home/op/Downloads2/a.csv", "/home/op/Downloads", "Saved a.csv to /home/op/Downloads2."},
      {"report.csv", "/home/op/Downloads", "Saved report.csv to ."},
  };
  for (const auto& row : rows) EXPECT_EQ(saved_message(row.file, row.downloads), row.message) << row.file;
}

// The console on the mock, with a download folder of its own.
class ConsoleDownloads : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    // Set before the base class starts, so that the download folder resolves to downloads() below
    // and not to the user's own.
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    ConsoleTest::SetUp();
    open_console(origin() + "/dashboard/vizizo/cdrs");
  }

  fs::path downloads() const { return dir.path() / "home" / "Downloads"; }

  // Returns the event as the handler left it, so that the caller can read the destination chosen.
  // The handler's yes or no goes into last_answer.
  DownloadEvent requested(const fs::path& proposed, const std::string& label = "main") {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::requested;
    event.url = origin() + "/files/report";
    event.destination = proposed;
    last_answer = mock->raise_download(label, event);
    return event;
  }

  // `gather`: the wait for other files saved with this one passes.
  void finished(std::optional<fs::path> path, bool success, const std::string& label = "main", bool gather = true) {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::finished;
    event.url = origin() + "/files/report";
    event.path = std::move(path);
    event.success = success;
    mock->raise_download(label, event);
    // Leaving here keeps the saved file waiting for others; the test then has to move the clock
    // itself.
    if (!gather) return;
    mock->advance(saved_gather_window);
    mock->run_posted();
  }

  // Counts lines that match exactly, so a change to the log text shows up as a count of 0.
  long started_lines() const { return std::ranges::count(logs, std::string("INFO download started")); }

  testing::TempDir dir;
  testing::ScopedEnv env;
  bool last_answer = false;
};

// Replaces the handler of the "main" webview with one that calls handle_download and nothing else.
// Call it after SetUp has opened the console, and keep the app alive as long as the webview, since
// the handler holds a reference to it.
void wire_downloads(platform::mock::MockBackend& mock, platform::App& app) {
  mock.webviews["main"].spec.handlers.download = [&app](DownloadEvent& event) { return handle_download(app, event); };
}

TEST_F(ConsoleDownloads, IntoTheDownloadFolderUnderAFreeName) {
  wire_downloads(*mock, *app);
  ASSERT_FALSE(fs::exists(downloads()));
  // The engine's proposal names a folder of its own: only the name counts.
  auto first = requested("/var/tmp/elsewhere/report.csv");
  EXPECT_TRUE(last_answer);
  EXPECT_EQ(first.destination, downloads() / "report.csv");
  EXPECT_TRUE(fs::is_directory(downloads()));  // created again when missing
  std::ofstream(downloads() / "report.csv") << "first";
  fs::create_directory(downloads() / "report (1).csv");                // a folder takes a name too
  // A check that follows links would find nothing behind this one and call the name free, so the
  // link itself has to count as taken.
  fs::create_symlink("/nonexistent", downloads() / "report (2).csv");  // and so does a dangling link
  EXPECT_EQ(requested("/var/tmp/report.csv").destination, downloads() / "report (3).csv");
  // The climb out of the folder is dropped with the rest of the path, leaving "passwd" as a plain
  // name inside Downloads.
  EXPECT_EQ(requested("../../../etc/passwd").destination, downloads() / "passwd");
  EXPECT_EQ(requested("/tmp/").destination, downloads() / "download");
  EXPECT_EQ(started_lines(), 4);
  EXPECT_TRUE(mock->notifications().empty());
}

TEST_F(ConsoleDownloads, ANameTakenBeforeTheFileLandsIsChosenAgainWithoutASecondLine) {
  wire_downloads(*mock, *app);
  EXPECT_EQ(requested("report.csv").destination, downloads() / "report.csv");
  std::ofstream(downloads() / "report.csv") << "someone else's";
  // The engine asks a second time when the name it was given has been taken. `taken` sets this
  // apart from a new download, which is why the count of started lines stays at 1.
  DownloadEvent again;
  again.kind = DownloadEvent::Kind::requested;
  again.destination = "report.csv";
  again.taken = true;
  ASSERT_TRUE(mock->raise_download("main", again));
  EXPECT_EQ(again.destination, downloads() / "report (1).csv");
  EXPECT_EQ(started_lines(), 1);
}

TEST_F(ConsoleDownloads, AFolderThatCannotBeCreatedStillGetsTheDownloadWhichThenFails) {
  wire_downloads(*mock, *app);
  fs::create_directories(dir.path() / "home");
  // A regular file in the folder's place makes creating the folder impossible.
  std::ofstream(downloads()) << "a file where the folder should be";
  EXPECT_EQ(requested("report.csv").destination, downloads() / "report.csv");
  // The request is still accepted, so that the engine runs into the failure itself and its
  // finished event tells the user. Refusing here would end the download without a word.
  EXPECT_TRUE(last_answer);
  finished(std::nullopt, false);
  mock->run_posted();
  EXPECT_EQ(mock->notifications(), (Notes{{"Kestrava Zozavo", "The download did not finish. Try again."}}));
  EXPECT_TRUE(mock->dialogs.empty());
}

TEST_F(ConsoleDownloads, OutcomesNotifyOrAskWhereToGo) {
  wire_downloads(*mock, *app);
  // None of these files exists on disk: the outcome is judged by the path and the success flag
  // alone. Without a path there is nothing to show in a folder, so even a success only gets a
  // notification.
  finished(downloads() / "report.csv", false);
  finished(std::nullopt, true);
  EXPECT_EQ(mock->notifications(), (Notes{{"Kestrava Zozavo", "The download of report.csv did not finish. Try again."},
                                          {"Kestrava Zozavo", "Download finished."}}));
  EXPECT_TRUE(mock->dialogs.empty());

  finished(downloads() / "report (1).csv", true);
  ASSERT_EQ(mock->dialogs.size(), 1u);
  // This refers to an element of the mock's list. Answering takes the dialog off that list, so the
  // checks on `spec` come before the answer.
  const auto& spec = mock->dialogs.front().spec;
  EXPECT_EQ(spec.title, "Kestrava Zozavo");
  EXPECT_EQ(spec.message, "Saved report (1).csv to Downloads.");
  EXPECT_EQ(spec.kind, platform::MessageDialogSpec::Kind::info);
  EXPECT_EQ(spec.ok_label, "Show in folder");
  EXPECT_EQ(spec.cancel_label, std::optional<std::string>("OK"));
  EXPECT_EQ(spec.parent, std::optional<std::string>("main"));
  ASSERT_TRUE(mock->answer_dialog(true));
  EXPECT_EQ(mock->revealed_paths, std::vector<fs::path>{downloads() / "report (1).csv"});

  finished(downloads() / "report.csv", true);
  ASSERT_TRUE(mock->answer_dialog(false));  // "OK", or the dialog closed
  // Still the one path from the first dialog: this answer shows nothing.
  EXPECT_EQ(mock->revealed_paths.size(), 1u);
  mock->run_posted();
  EXPECT_TRUE(std::ranges::none_of(logs, [](const std::string& l) { return l.starts_with("WARN"); }));
}

TEST(ConsoleDownloadFailure, TheNotificationNamesTheFileCleaned) {
  const std::string long_name = std::string(300, 'x') + ".csv";
  // File names can come from a server, so the text is cleaned as it is for the saved name. Unlike
  // there, a long name is simply cut after 200 letters and loses its extension. When nothing
  // readable is left, the sentence goes without a name.
  const std::pair<std::string, std::string> cases[] = {
      {"report.csv", "The download of report.csv did not finish. Try again."},
      {"invoice\u202egnp.exe", "The download of invoicegnp.exe did not finish. Try again."},
      {"two\nlines\u2028.txt", "The download of twolines.txt did not finish. Try again."},
      {"bad\xFF.csv", "The download of bad\uFFFD.csv did not finish. Try again."},
      {long_name, "The download of " + std::string(200, 'x') + " did not finish. Try again."},
      {"", "The download did not finish. Try again."},
      {"\x01\x1b", "The download did not finish. Try again."},
  };
  for (const auto& [name, message] : cases) EXPECT_EQ(download_failed_message(name), message) << name;
}

TEST_F(ConsoleDownloads, ARevealThatFailsIsLogged) {
  wire_downloads(*mock, *app);
  finished(downloads() / "report.csv", true);
  // Set before the answer, because the answer is what starts the call that should fail.
  mock->fail_next("reveal_in_folder");
  ASSERT_TRUE(mock->answer_dialog(true));
  mock->run_posted();
  EXPECT_TRUE(logged("WARN could not show the download folder: mock: reveal_in_folder failed"));
}

TEST_F(ConsoleDownloads, ARevealThatFailsTellsWhereTheFileIsOnceAMinute) {
  using namespace std::chrono_literals;
  wire_downloads(*mock, *app);
  // Takes one file from its end to the failed attempt to show it. ASSERT_TRUE needs a lambda that
  // returns nothing, and on failure it leaves only the lambda, not the test.
  const auto show_in_folder = [&](const fs::path& file, platform::Errc code) {
    finished(file, true);
    mock->fail_next_with("reveal_in_folder", code);
    ASSERT_TRUE(mock->answer_dialog(true));
    mock->run_posted();
  };
  const std::string folder = downloads().string();
  show_in_folder(downloads() / "report.csv", platform::Errc::failed);
  // Within a minute of the first failure, so the user is not told again; only the log gets a line.
  show_in_folder(downloads() / "report (1).csv", platform::Errc::failed);
  EXPECT_EQ(
      mock->notifications(),
      (Notes{{"Kestrava Zozavo", "No application on this computer shows folders. report.csv is in " + folder + "."}}));
  // Lets the limit run out. The next failure has another code and gets other words: a file that is
  // gone is reported as such, without a hint at missing applications.
  mock->advance(60s);
  show_in_folder(downloads() / "gone\u202e.csv", platform::Errc::not_found);
  ASSERT_EQ(mock->notifications().size(), 2u);
  EXPECT_EQ(mock->notifications().back().second, "gone.csv is no longer in Downloads.");
  EXPECT_EQ(std::ranges::count_if(
                logs, [](const std::string& l) { return l.starts_with("WARN could not show the download folder: "); }),
            3);
}

TEST_F(ConsoleDownloads, APrintWindowDownloadsAsTheConsoleDoes) {
  // wire_downloads is not called here, so the print window's downloads go through the handler it
  // was given when it was created.
  ASSERT_EQ(console_new_window(*app, popup(origin() + "/dashboard/vizizo/cdrs/print")),
            platform::NewWindowDecision::create);
  std::string print_label;
  // Only the start of the label is known in advance, so the window is searched for by its prefix.
  for (const auto& [label, view] : mock->webviews)
    if (label.starts_with("print-")) print_label = label;
  ASSERT_FALSE(print_label.empty());
  // No request has come in yet to create the folder, and the file below needs it.
  fs::create_directories(downloads());
  std::ofstream(downloads() / "report.csv") << "taken";
  EXPECT_EQ(requested("report.csv", print_label).destination, downloads() / "report (1).csv");
  EXPECT_TRUE(last_answer);
  finished(downloads() / "report (1).csv", true, print_label);
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.front().spec.message, "Saved report (1).csv to Downloads.");
  EXPECT_EQ(started_lines(), 1);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(ConsoleDownloads, AFileOfferedToAFrameOfAnotherSiteWithoutAClickIsNotDownloaded) {
  using namespace std::chrono_literals;
  using platform::FrameKind;
  wire_downloads(*mock, *app);
  struct Row {
    std::string url;
    FrameKind frame;
    bool gesture;
    bool allowed;
  };
  const std::string foreign = "https://ads.example.net/file.bin";
  const std::vector<Row> rows = {
      {foreign, FrameKind::sub, false, false},
      {"http://" + origin().substr(8) + "/files/report", FrameKind::sub, false, false},  // not https
      {"not an address", FrameKind::sub, false, false},
      {foreign, FrameKind::sub, true, true},                      // the user clicked in the frame
      {origin() + "/files/report", FrameKind::sub, false, true},  // the console's own frame
      {foreign, FrameKind::main, false, true},
      {foreign, FrameKind::unknown, false, true},
  };
  for (const auto& row : rows) {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::offered;
    event.url = row.url;
    event.frame = row.frame;
    event.user_gesture = row.gesture;
    EXPECT_EQ(mock->raise_download("main", event), row.allowed) << row.url << " gesture " << row.gesture;
  }
  // Refusals are logged at most once a minute, so a page that keeps offering files cannot fill the
  // log. The offers themselves are still refused each time, as the last one below shows.
  const auto refused_lines = [&] { return std::ranges::count(logs, "INFO " + std::string(download_refused_log)); };
  EXPECT_EQ(refused_lines(), 1);  // three refused, one line
  // A refused offer goes no further: it does not count as started, and the user sees neither a
  // notification nor a dialog.
  EXPECT_EQ(started_lines(), 0);
  EXPECT_TRUE(mock->notifications().empty());
  EXPECT_FALSE(mock->answer_dialog(true));  // no dialog waits
  mock->advance(60s);
  DownloadEvent again;
  again.kind = DownloadEvent::Kind::offered;
  again.url = foreign;
  again.frame = FrameKind::sub;
  EXPECT_FALSE(mock->raise_download("main", again));
  EXPECT_EQ(refused_lines(), 2);
}

TEST_F(ConsoleDownloads, FilesSavedTogetherShareOneDialog) {
  wire_downloads(*mock, *app);
  // With `gather` false no time passes between the three, so they fall into one gathering period.
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) finished(downloads() / name, true, "main", false);
  EXPECT_TRUE(mock->dialogs.empty());  // waiting a moment for more
  mock->advance(saved_gather_window);
  mock->run_posted();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.front().spec.message, "Saved 3 files to Downloads.");
  // Saved while that dialog is open: told together once it closes, not stacked on it.
  finished(downloads() / "d.csv", true, "main", false);
  finished(downloads() / "e.csv", true, "main", false);
  // Far longer than the gathering period, which shows that the open dialog is what holds these two
  // back and not the timer.
  mock->advance(saved_gather_window * 5);
  mock->run_posted();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  ASSERT_TRUE(mock->answer_dialog(true));  // "Show in folder": the last of the three
  // The dialog keeps the files it was opened for: e.csv was saved later but is not the one shown.
  EXPECT_EQ(mock->revealed_paths, std::vector<fs::path>{downloads() / "c.csv"});
  // No time needs to pass here: the waiting files have long been gathered, and the closing dialog
  // makes room for them.
  mock->run_posted();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.front().spec.message, "Saved 2 files to Downloads.");
  ASSERT_TRUE(mock->answer_dialog(false));
  // Shows that nothing is left over to open a third dialog.
  mock->advance(saved_gather_window * 5);
  mock->run_posted();
  EXPECT_TRUE(mock->dialogs.empty());
  // Later, one file alone is named again; a failure is not held back.
  finished(downloads() / "f.csv", false, "main", false);
  // Checked before the clock moves: a failure is told at once, while a saved file waits for
  // others.
  EXPECT_EQ(mock->notifications().size(), 1u);
  finished(downloads() / "f (1).csv", true);
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.front().spec.message, "Saved f (1).csv to Downloads.");
}

TEST(DownloadNames, OneDialogNamesOneFileOrCountsThem) {
  const fs::path downloads = "/home/op/Downloads";
  EXPECT_EQ(saved_files_message({downloads / "a.csv"}, downloads), "Saved a.csv to Downloads.");
  // With files in different folders the message names the folder of the last one, which is also
  // the file that "Show in folder" goes to.
  EXPECT_EQ(saved_files_message({downloads / "a.csv", "/srv/share/b\u202e.csv"}, downloads),
            "Saved 2 files to /srv/share.");
  // No files give an empty text instead of a count of 0.
  EXPECT_EQ(saved_files_message({}, downloads), "");
}

}  // namespace
}  // namespace kv
