/*
 * Tests the list of downloads from its texts up to the menu and the title bar indicator. The first
 * tests call the text functions directly with made-up rows. The fixture's tests raise requested,
 * progress and finished events on the mock platform, move its clock and run its posted tasks, then
 * read what came out: scripts sent to the bar, menu entries, notifications, dialogs and log lines.
 * An id ties the events of one download to its row and to the menu actions on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/app/window.hpp"
#include "src/console/download_list.hpp"
#include "src/console/downloads.hpp"
#include "src/titlebar/commands.hpp"
#include "tests/unit/console_fixture.hpp"
#include "tests/unit/platform_test_support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DownloadEvent;
using State = DownloadRow::State;
using Notes = std::vector<std::pair<std::string, std::string>>;

TEST(DownloadList, SizesInDecimalUnitsNeverRoundedUp) {
  // The last digit is cut, not rounded: 1099 is 1.099 kB and shows "1.0 kB", and 999999 stays at
  // "999.9 kB" instead of reaching "1000.0 kB". The largest 64-bit count still has a unit, at 18.4
  // EB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {1099, "1.0 kB"},
      {123456, "123.4 kB"},
      {999999, "999.9 kB"},
      {2'100'000, "2.1 MB"},
      {1'000'000'000, "1.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18.4 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

// The other fields keep their defaults, so this suits only functions that work from the state and
// the byte counts.
DownloadRow row(State state, std::uint64_t received, std::optional<std::uint64_t> expected) {
  DownloadRow r;
  r.state = state;
  r.received = received;
  r.expected = expected;
  return r;
}

TEST(DownloadList, EachRowSaysHowFarItIsOrHowItEnded) {
  // Percentages are cut down to whole numbers and stop at 100. An announced length of 0 counts as
  // no length, so 512 bytes of 0 shows "512 bytes" and not a percentage.
  const std::pair<DownloadRow, std::string> cases[] = {
      {row(State::running, 450'000, 1'000'000), "45% of 1.0 MB"},
      {row(State::running, 0, 2'100'000), "0% of 2.1 MB"},
      {row(State::running, 999'999, 1'000'000), "99% of 1.0 MB"},  // not 100 before the last byte
      {row(State::running, 1'000'000, 1'000'000), "100% of 1.0 MB"},
      {row(State::running, 3'000'000, 1'000'000), "100% of 1.0 MB"},  // more than announced
      {row(State::running, 1'234'567, std::nullopt), "1.2 MB"},       // no length: bytes
      {row(State::running, 512, 0), "512 bytes"},
      {row(State::saved, 10, 10), "Saved"},
      {row(State::failed, 5, 10), "Failed"},
      {row(State::cancelled, 5, 10), "Cancelled"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(download_row_detail(r), text) << text;
}

TEST(DownloadList, TheIndicatorCountsTheRunningOnesAndTheirCombinedProgress) {
  struct Case {
    std::vector<DownloadRow> rows;
    // In order: whether the indicator is shown, how many downloads run, the progress text and the
    // label.
    DownloadIndicator shown;
  };
  // In the row with two very different sizes the sums are 1,000 of 101,000 bytes, just under 1%,
  // so "0%"; the mean of the two percentages would have been about 45%. The next row sums to 2,000
  // of 4,000, which is 50%.
  const std::vector<Case> cases = {
      {{}, {false, 0, "", "Downloads"}},
      {{row(State::running, 250, 1000)}, {true, 1, "25%", "1 download running, 25%"}},
      // Percent of the sums, not the mean of the percents.
      {{row(State::running, 100, 100'000), row(State::running, 900, 1000)}, {true, 2, "0%", "2 downloads running, 0%"}},
      {{row(State::running, 500, 1000), row(State::running, 1500, 3000)}, {true, 2, "50%", "2 downloads running, 50%"}},
      // One without a length: the bytes of all of them.
      {{row(State::running, 500'000, 1'000'000), row(State::running, 700'000, std::nullopt)},
       {true, 2, "1.2 MB", "2 downloads running, 1.2 MB"}},
      // Ended ones count for nothing; they keep the indicator shown.
      {{row(State::saved, 1000, 1000), row(State::failed, 1, std::nullopt), row(State::running, 10, 40)},
       {true, 1, "25%", "1 download running, 25%"}},
      {{row(State::saved, 1000, 1000), row(State::cancelled, 1, 2)}, {true, 0, "", "Downloads"}},
  };
  for (const auto& c : cases) EXPECT_EQ(download_indicator(c.rows), c.shown) << c.shown.label;
}

TEST(DownloadList, RowNamesAreCleanedAndCut) {
  // Control characters, line separators and direction overrides are dropped. With U+202E left in,
  // "gnp.exe" would be drawn backwards and the name would seem to end in ".png". A long name is
  // cut to 59 characters plus an ellipsis and loses its extension, and a name with nothing left
  // becomes "download".
  const std::pair<fs::path, std::string> cases[] = {
      {"/d/report.csv", "report.csv"},
      {"/d/invoice\u202egnp.exe", "invoicegnp.exe"},
      {"/d/two\nlines\u2028\x01.txt", "twolines.txt"},
      {"/d/" + std::string(300, 'x') + ".csv", std::string(59, 'x') + "\u2026"},
      {"/d/\x01", "download"},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(download_row_name(file), name) << file;
}

// Runs the console with a title bar webview beside it, so that the updates sent to the bar can be
// read back from the mock's calls. Files belong under a temporary home folder.
class DownloadListFlow : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    // Both variables are set before the base class starts, so that nothing it starts sees the
    // user's own folders. downloads() below relies on the same HOME.
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    ConsoleTest::SetUp();
    open_console(origin() + "/dashboard/vizizo");
    platform::WebviewSpec bar;
    // bar_updates() and the menu command test look for this label.
    bar.label = "titlebar";
    ASSERT_TRUE(mock->add_webview("main", bar, {}).has_value());
    // Drops the calls made while setting up, so the tests count only their own.
    mock->calls.clear();
  }

  fs::path downloads() const { return dir.path() / "home" / "Downloads"; }

  bool request(std::uint64_t id, const fs::path& proposed) {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::requested;
    event.id = id;
    event.url = origin() + "/files/report";
    event.destination = proposed;
    // Returns the handler's answer, true when the download may go ahead. The destination the
    // handler chose is lost with the local event.
    return mock->raise_download("main", event);
  }

  // `expected` is empty when the server announced no length.
  void progress(std::uint64_t id, std::uint64_t received, std::optional<std::uint64_t> expected) {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::progress;
    event.id = id;
    event.received = received;
    event.expected = expected;
    mock->raise_download("main", event);
  }

  void finish(std::uint64_t id, std::optional<fs::path> path, bool success) {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::finished;
    event.id = id;
    event.path = std::move(path);
    event.success = success;
    mock->raise_download("main", event);
  }

  // Lets the throttle's timer and the saved-file wait pass.
  void settle() {
    // The clock moves first, so that the work of timers that come due is there for run_posted().
    // This one step serves both waits only while saved_gather_window is no shorter than
    // download_view_interval.
    mock->advance(saved_gather_window);
    mock->run_posted();
  }

  // What the bar was sent, oldest first.
  std::vector<std::string> bar_updates() const {
    // The `window.__kv &&` guard makes the script do nothing on a page that has not defined the
    // object yet. It is stripped below, so the tests compare only the call itself.
    std::vector<std::string> sent;
    for (const auto& call : calls_starting("eval titlebar window.__kv && __kv.downloads("))
      sent.push_back(call.substr(std::string("eval titlebar window.__kv && ").size()));
    return sent;
  }

  // Call open_download_list successfully first: without a menu, value() throws.
  const platform::mock::MockBackend::MenuRecord& list_menu() const {
    const auto& list = app->get<DownloadList>();
    return mock->menus.at(list.menu.value().value);
  }

  // The list's entries as "id text [detail]" (insensitive ones marked "-").
  std::vector<std::string> list_entries() const {
    std::vector<std::string> shown;
    const auto& menu = list_menu();
    for (const auto& entry : menu.spec.entries) {
      if (std::holds_alternative<platform::MenuSeparator>(entry)) {
        shown.emplace_back("---");
        continue;
      }
      // Throws for an entry that is neither a separator nor a plain item, so a new kind of entry
      // has to be handled here first.
      const auto& item = std::get<platform::MenuItem>(entry);
      std::string text = (item.enabled ? "" : "-") + item.id + " " + item.text;
      // Details come from the menu's record and not from its entries, because progress changes
      // them without the entries being replaced.
      if (auto detail = menu.details.find(item.id); detail != menu.details.end()) text += " [" + detail->second + "]";
      shown.push_back(text);
    }
    return shown;
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
};

TEST_F(DownloadListFlow, TheBarHearsAFewUpdatesASecondAndAlwaysTheLast) {
  // The first update goes out at once, without the clock moving. It says "0 bytes" because no
  // length is known before the first progress event.
  ASSERT_TRUE(request(1, "a.bin"));
  EXPECT_EQ(
      bar_updates(),
      std::vector<std::string>{
          R"(__kv.downloads({"shown":true,"active":1,"progress":"0 bytes","label":"1 download running, 0 bytes"}))"});
  // The engine reports many pieces at once: none of them goes through while the interval runs.
  for (std::uint64_t n = 1; n <= 100; ++n) progress(1, n * 1000, 100'000);
  EXPECT_EQ(bar_updates().size(), 1u);
  // One millisecond short of the interval still sends nothing. At the full interval a single
  // update carries the last of the hundred reports: 100 × 1,000 of 100,000 bytes is 100%. The
  // download still counts as active, since only the finished event ends it.
  mock->advance(download_view_interval - 1ms);
  mock->run_posted();
  EXPECT_EQ(bar_updates().size(), 1u);
  mock->advance(1ms);
  mock->run_posted();
  ASSERT_EQ(bar_updates().size(), 2u);
  EXPECT_EQ(bar_updates().back(),
            R"(__kv.downloads({"shown":true,"active":1,"progress":"100%","label":"1 download running, 100%"}))");
  // The end arrives even when it comes right after an update.
  progress(1, 50'000, 100'000);
  finish(1, downloads() / "a.bin", true);
  settle();
  EXPECT_EQ(bar_updates().back(), R"(__kv.downloads({"shown":true,"active":0,"progress":"","label":"Downloads"}))");
  // A bar that loads again is sent the latest state.
  const auto sent = bar_updates().size();
  // Sent at once and although the text equals the last one, because a freshly loaded bar knows
  // nothing of what was sent before.
  resend_titlebar_state(*app);
  ASSERT_EQ(bar_updates().size(), sent + 1);
  EXPECT_EQ(bar_updates().back(), R"(__kv.downloads({"shown":true,"active":0,"progress":"","label":"Downloads"}))");
}

TEST_F(DownloadListFlow, TheListShowsEachDownloadNewestFirstWithItsActions) {
  ASSERT_TRUE(request(1, "saved.csv"));
  ASSERT_TRUE(request(2, "broken.csv"));
  ASSERT_TRUE(request(3, "run\u202e\n" + std::string(100, 'y') + ".bin"));
  ASSERT_TRUE(request(4, "open.bin"));
  // The downloads end in a different order from the one they were requested in, and some never
  // end; the list goes by the request, newest first.
  finish(1, downloads() / "saved.csv", true);
  finish(2, downloads() / "broken.csv", false);
  progress(4, 1'500'000, std::nullopt);
  progress(3, 100, 400);
  settle();
  open_download_list(*app, {700, 40});
  EXPECT_EQ(calls_starting("popup_menu"), std::vector<std::string>{"popup_menu main Downloads 700,40"});
  // "run" and 56 letters make the 59 characters that are kept; the override and the line break
  // before them do not count.
  const std::string shown_long = "run" + std::string(56, 'y') + "\u2026";
  // The actions follow the state: a running download offers Cancel, a saved one Show in folder and
  // Open, a failed one nothing. The line naming the download is itself insensitive.
  EXPECT_EQ(list_entries(),
            (std::vector<std::string>{"-download:4 open.bin [1.5 MB]", "download_cancel:4 Cancel", "---",
                                      "-download:3 " + shown_long + " [25% of 400 bytes]", "download_cancel:3 Cancel",
                                      "---", "-download:2 broken.csv [Failed]", "---", "-download:1 saved.csv [Saved]",
                                      "download_show:1 Show in folder", "download_open:1 Open"}));
  // While it is open, progress changes the texts only; a download that ends changes its actions.
  mock->calls.clear();
  progress(3, 300, 400);
  settle();
  // Replacing the menu would rebuild it under the user's pointer, so new progress must reach it as
  // details alone. Entry 3 belongs to download 3, after the title, Cancel and separator of
  // download 4; 300 of 400 bytes is 75%.
  EXPECT_TRUE(calls_starting("replace_menu").empty());
  EXPECT_EQ(list_entries()[3], "-download:3 " + shown_long + " [75% of 400 bytes]");
  finish(4, downloads() / "open.bin", true);
  settle();
  // Here the entries themselves differ, Cancel giving way to two other actions, so one replacement
  // is due.
  EXPECT_EQ(calls_starting("replace_menu").size(), 1u);
  const auto entries = list_entries();
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 3),
            (std::vector<std::string>{"-download:4 open.bin [Saved]", "download_show:4 Show in folder",
                                      "download_open:4 Open"}));
}

TEST_F(DownloadListFlow, CancelStopsARunningDownloadWithoutTellingItFailed) {
  ASSERT_TRUE(request(7, "big.iso"));
  ASSERT_TRUE(request(8, "other.iso"));
  open_download_list(*app, {0, 0});
  download_list_action(*app, "download_cancel:7");
  EXPECT_EQ(calls_starting("cancel_download"), std::vector<std::string>{"cancel_download 7"});
  settle();
  // Download 8 is newer and takes entries 0 to 2, its title, Cancel and the separator, which puts
  // download 7 at 3.
  EXPECT_EQ(list_entries()[3], "-download:7 big.iso [Cancelled]");
  EXPECT_EQ(list_entries().size(), 4u);  // the cancelled one offers nothing
  // The user asked for this end, so it is told neither as a failure nor as a saved file.
  EXPECT_TRUE(mock->notifications().empty());
  EXPECT_TRUE(mock->dialogs.empty());
  EXPECT_EQ(bar_updates().back(),
            R"(__kv.downloads({"shown":true,"active":1,"progress":"0 bytes","label":"1 download running, 0 bytes"}))");
  // Ended, unknown or malformed: nothing is cancelled.
  for (const char* action : {"download_cancel:7", "download_cancel:99", "download_cancel:", "download_cancel:8x",
                             "download_cancel:-8", "download_cancel: 8"}) {
    // The id has to be the whole rest of the action, in digits only. A looser parse would read
    // "8x" or " 8" as 8 and stop a download that is still running. Download 7 has already ended
    // and 99 was never requested.
    download_list_action(*app, action);
  }
  settle();
  EXPECT_EQ(calls_starting("cancel_download").size(), 1u);
  // One the engine ended meanwhile: its end stands as it came.
  finish(8, downloads() / "other.iso", true);
  // The menu may still offer Cancel when the engine has just finished. The late action is dropped
  // without a warning, and the one dialog is the usual one for a saved file.
  download_list_action(*app, "download_cancel:8");
  settle();
  EXPECT_EQ(calls_starting("cancel_download").size(), 1u);
  EXPECT_EQ(mock->dialogs.size(), 1u);
  EXPECT_TRUE(std::ranges::none_of(logs, [](const std::string& l) { return l.starts_with("WARN"); }));
}

TEST_F(DownloadListFlow, OpenAndShowInFolderActOnTheSavedFileAndSayWhenNothingCan) {
  ASSERT_TRUE(request(1, "report.csv"));
  finish(1, downloads() / "report.csv", true);
  ASSERT_TRUE(request(2, "running.csv"));
  settle();
  download_list_action(*app, "download_open:1");
  download_list_action(*app, "download_show:1");
  download_list_action(*app, "download_open:2");  // not saved: nothing to open
  download_list_action(*app, "download_show:2");
  mock->run_posted();
  EXPECT_EQ(mock->opened_files, std::vector<fs::path>{downloads() / "report.csv"});
  EXPECT_EQ(mock->revealed_paths, std::vector<fs::path>{downloads() / "report.csv"});

  // Nothing opens the file: the user is told once a minute, the log each time.
  mock->fail_next_with("open_file", platform::Errc::failed);
  download_list_action(*app, "download_open:1");
  mock->fail_next_with("open_file", platform::Errc::failed);
  download_list_action(*app, "download_open:1");
  EXPECT_EQ(mock->notifications(), (Notes{{"Kestrava Zozavo", "No application on this computer opens report.csv."}}));
  // This message gets through although no time has passed since the last notification, so a file
  // that is gone is not silenced by the limit on failures to open. The log has a line for each of
  // the three.
  mock->fail_next_with("open_file", platform::Errc::not_found);
  download_list_action(*app, "download_open:1");
  ASSERT_EQ(mock->notifications().size(), 2u);
  EXPECT_EQ(mock->notifications().back().second, "report.csv is no longer in Downloads.");
  EXPECT_EQ(std::ranges::count_if(
                logs, [](const std::string& l) { return l.starts_with("WARN could not open a download: "); }),
            3);
  // A failed Show in folder takes the saved-file dialog's path.
  mock->fail_next_with("reveal_in_folder", platform::Errc::failed);
  download_list_action(*app, "download_show:1");
  mock->run_posted();
  EXPECT_TRUE(logged("WARN could not show the download folder: mock: reveal_in_folder failed"));
}

TEST_F(DownloadListFlow, ANameAskedAgainMakesNoSecondRowAndOldEndedRowsLeave) {
  ASSERT_TRUE(request(1, "a.csv"));
  std::ofstream(downloads() / "a.csv") << "taken meanwhile";
  DownloadEvent again;
  again.kind = DownloadEvent::Kind::requested;
  // The same id marks this as a second question about download 1, whose name was taken on disk in
  // the meantime, so its row is reused.
  again.id = 1;
  again.destination = "a.csv";
  again.taken = true;
  ASSERT_TRUE(mock->raise_download("main", again));
  EXPECT_EQ(app->get<DownloadList>().rows.size(), 1u);
  for (std::uint64_t id = 2; id <= download_rows_kept + 5; ++id) {
    ASSERT_TRUE(request(id, "f" + std::to_string(id)));
    // Even ids end as failed and odd ids keep running, which mixes rows that may leave with rows
    // that must stay.
    if (id % 2 == 0) finish(id, downloads() / ("f" + std::to_string(id)), false);
  }
  const auto& rows = app->get<DownloadList>().rows;
  // With a limit of 50, for example, ids 1 to 55 are requested: the 28 odd ones run on, and 5 of
  // the 27 ended ones have to go. The 28 below depends on the limit and changes with it.
  EXPECT_EQ(rows.size(), download_rows_kept);
  // The running ones stay; the oldest ended ones made way.
  EXPECT_EQ(std::ranges::count(rows, State::running, &DownloadRow::state), 28);
  // Rows are stored oldest first, the reverse of the menu. Row 1 is the oldest of them but still
  // running, so it is kept.
  EXPECT_EQ(rows.front().id, 1u);
  EXPECT_EQ(rows.back().id, download_rows_kept + 5);
}

TEST_F(DownloadListFlow, AListTheToolkitCannotBuildOpenOrChangeIsLoggedAndNothingIsLost) {
  ASSERT_TRUE(request(1, "a.bin"));
  mock->fail_next("create_menu");
  open_download_list(*app, {0, 0});
  EXPECT_TRUE(logged("WARN could not build the downloads list: mock: create_menu failed"));
  EXPECT_TRUE(calls_starting("popup_menu").empty());
  mock->fail_next("popup_menu");
  // This call gets as far as the popup, so a list that could not be built is built again the next
  // time it is opened.
  open_download_list(*app, {0, 0});
  EXPECT_TRUE(logged("WARN could not open the downloads list: mock: popup_menu failed"));
  // A change the menu cannot take is tried again with the next update.
  mock->fail_next("replace_menu");
  finish(1, downloads() / "a.bin", true);
  settle();
  EXPECT_TRUE(logged("WARN could not update the downloads list: mock: replace_menu failed"));
  ASSERT_TRUE(request(2, "b.bin"));
  settle();
  // Two entries for the running b.bin, a separator and three for the saved a.bin. Without the
  // second try, a.bin would still show as running with Cancel.
  EXPECT_EQ(list_entries().size(), 6u);
  // A cancel the engine refuses leaves the download running and says why.
  mock->fail_next("cancel_download");
  download_list_action(*app, "download_cancel:2");
  settle();
  EXPECT_TRUE(logged("WARN could not cancel a download: mock: cancel_download failed"));
  // The row changes to cancelled only once the engine has accepted the cancel, so the next attempt
  // below can still succeed.
  EXPECT_EQ(list_entries()[0], "-download:2 b.bin [0 bytes]");
  download_list_action(*app, "download_cancel:2");
  settle();
  EXPECT_EQ(list_entries()[0], "-download:2 b.bin [Cancelled]");
}

TEST_F(DownloadListFlow, TheBarsDownloadsMenuOpensTheListUnderTheIndicator) {
  platform::CommandCall call;
  call.command = "titlebar_menu";
  call.webview_label = "titlebar";
  call.window_label = "main";
  call.args = {{"menu", "downloads"}, {"x", 1300}, {"y", 40}, {"viewportWidth", 1440}};
  // Without the hook there is nothing to open, and the command answers with an error.
  EXPECT_FALSE(handle_command(*app, call).has_value());  // no list wired
  app->manage<DownloadListHooks>(
      DownloadListHooks{[this](platform::LogicalPosition at) { open_download_list(*app, at); }, {}});
  EXPECT_TRUE(handle_command(*app, call).has_value());
  ASSERT_EQ(calls_starting("popup_menu").size(), 1u);
  // Only the start is compared, because the position is worked out from the click and the viewport
  // width.
  EXPECT_TRUE(calls_starting("popup_menu")[0].starts_with("popup_menu main Downloads "));
  // An empty list still opens, with one insensitive entry in place of the rows.
  EXPECT_EQ(list_entries(), std::vector<std::string>{"-download:none No downloads"});
  call.webview_label = "main";  // only the bar may
  EXPECT_FALSE(handle_command(*app, call).has_value());
}

}  // namespace
}  // namespace kv
