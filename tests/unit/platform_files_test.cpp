// The framework's small-file reader and whole-file writer against real files of every kind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.hpp"
#include "platform_test_support.hpp"

namespace kv::platform::files {
namespace {

using kv::testing::read_text;
using kv::testing::TempDir;
using kv::testing::write_text;

// Counts the names directly inside the folder, hidden files and links included, without entering
// subfolders. The write tests use it to notice a temporary file left behind.
std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(FilesRead, OnlyARegularFileWithinTheLimitIsRead) {
  struct Case {
    const char* what;
    // Puts the thing to be read at `at`; `folder` lets a case place a link's target beside it.
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& folder)> plant;
    // When set, the read must succeed with exactly this text; when empty, it must fail with
    // `error`.
    std::optional<std::string> text;
    Errc error = Errc::failed;
  };
  // The limit is inclusive: a file of exactly this many bytes is read whole, and one more byte
  // fails it.
  const std::string at_limit(default_read_limit, 'x');
  // The codes separate three causes. not_found means nothing has that name, failed here means too
  // large, and refused means the wrong kind of file. A dangling link is refused rather than not
  // found, because the link itself exists, and a link to a good regular file is refused as well. A
  // FIFO without a writer would block a plain open for reading, and /dev/zero would never end.
  const Case cases[] = {
      {"missing", [](auto&, auto&) {}, std::nullopt, Errc::not_found},
      {"empty", [](auto& at, auto&) { write_text(at, ""); }, ""},
      {"text", [](auto& at, auto&) { write_text(at, "{\"main\": {}}\n"); }, "{\"main\": {}}\n"},
      {"at the limit", [&](auto& at, auto&) { write_text(at, at_limit); }, at_limit},
      {"one byte over", [&](auto& at, auto&) { write_text(at, at_limit + "x"); }, std::nullopt, Errc::failed},
      {"FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, std::nullopt, Errc::refused},
      {"link to /dev/zero", [](auto& at, auto&) { std::filesystem::create_symlink("/dev/zero", at); }, std::nullopt,
       Errc::refused},
      {"link to a regular file",
       [](auto& at, auto& folder) {
         write_text(folder / "elsewhere", "2");
         std::filesystem::create_symlink(folder / "elsewhere", at);
       },
       std::nullopt, Errc::refused},
      {"dangling link", [](auto& at, auto& folder) { std::filesystem::create_symlink(folder / "none", at); },
       std::nullopt, Errc::refused},
      {"folder", [](auto& at, auto&) { std::filesystem::create_directory(at); }, std::nullopt, Errc::refused},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so one case's file or link cannot be in the way of the next.
    TempDir dir;
    const auto at = dir.path() / "settings";
    c.plant(at, dir.path());
    auto read = read_small(at);
    if (c.text) {
      ASSERT_TRUE(read) << c.what << ": " << read.error().message;
      EXPECT_EQ(*read, *c.text) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().code, c.error) << c.what << ": " << read.error().message;
      // The message has to name the path, so that a logged failure shows which file it was.
      EXPECT_NE(read.error().message.find(at.string()), std::string::npos) << read.error().message;
    }
  }
}

TEST(FilesRead, AFollowedLinkMustLeadToARegularFileWithinTheLimit) {
  TempDir dir;
  write_text(dir.path() / "target", "XDG_DOWNLOAD_DIR=\"/data\"\n");
  write_text(dir.path() / "large", std::string(default_read_limit + 1, 'x'));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* target;
    std::optional<Errc> error;
  };
  // With Links::follow the target is judged instead of the link. A link to nothing is therefore
  // not_found here, while the default reading refuses it; the size limit and the refusal of FIFOs
  // and devices stay the same.
  const Case cases[] = {
      {"target", std::nullopt},     {"large", Errc::failed},      {"fifo", Errc::refused},
      {"/dev/zero", Errc::refused}, {"missing", Errc::not_found},
  };
  for (const auto& c : cases) {
    const auto link = dir.path() / "link";
    // create_symlink throws if the name is taken, so the previous round's link goes first. Only
    // the link is removed, never its target, and in the first round there is nothing to remove.
    std::filesystem::remove(link);
    // An absolute target such as /dev/zero is used as it is; the other names are placed inside the
    // temporary folder.
    std::filesystem::create_symlink(
        std::string(c.target).starts_with('/') ? std::filesystem::path(c.target) : dir.path() / c.target, link);
    auto read = read_small(link, default_read_limit, Links::follow);
    if (!c.error) {
      // A failed read turns into "?", which shows up as a mismatch instead of an access to a value
      // that is not there.
      EXPECT_EQ(read.value_or("?"), "XDG_DOWNLOAD_DIR=\"/data\"\n") << c.target;
    } else {
      ASSERT_FALSE(read) << c.target;
      EXPECT_EQ(read.error().code, *c.error) << c.target << ": " << read.error().message;
    }
  }
}

TEST(FilesRead, DevicesAreRefusedAndTheLimitIsTheCallers) {
  auto zero = read_small("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, Errc::refused);

  TempDir dir;
  write_text(dir.path() / "zoom", "12345");
  // Five bytes pass a limit of 5 and fail a limit of 4.
  EXPECT_EQ(read_small(dir.path() / "zoom", 5).value_or("?"), "12345");
  EXPECT_EQ(read_small(dir.path() / "zoom", 4).error().code, Errc::failed);
}

TEST(FilesWrite, ReplacesTheOldContentAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir.path() / "zoom";
  // The first text is longer on purpose: writing "2" over it in place without truncating would
  // leave its tail behind.
  ASSERT_TRUE(write_whole(path, "1.25 and a much longer first content"));
  ASSERT_TRUE(write_whole(path, "2"));
  EXPECT_EQ(read_text(path), "2");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(FilesWrite, FailuresAreReportedAndKeepTheOldFile) {
  TempDir dir;
  // The missing parent folder is not created by the writer; the call fails.
  EXPECT_FALSE(write_whole(dir.path() / "missing" / "zoom", "1"));
  // A folder where the file should be cannot be replaced by a file.
  std::filesystem::create_directories(dir.path() / "zoom" / "inside");
  // The folder is not empty, so neither a rename over it nor a plain removal could clear the name.
  auto written = write_whole(dir.path() / "zoom", "1");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, Errc::io);
  EXPECT_NE(written.error().message.find("zoom"), std::string::npos) << written.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "zoom" / "inside"));
  // The one entry is the folder `zoom` itself.
  EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left behind";
}

TEST(FilesWrite, WhatIsAtTheNameIsReplacedNeverWrittenThrough) {
  TempDir dir;
  // The planted links all lead here, so a write through any of them would change this text.
  const auto victim = dir.path() / "victim";
  const auto path = dir.path() / ".window-state.json";
  write_text(victim, "keep me");
  // Every name a writer could be expected to use for its temporary file.
  const std::filesystem::path planted[] = {dir.path() / ".window-state.json.tmp",
                                           dir.path() / (".window-state.json.tmp-" + std::to_string(::getpid())),
                                           dir.path() / "..window-state.json.tmp", dir.path() / ".window-state.json~"};
  for (const auto& link : planted) std::filesystem::create_symlink(victim, link);

  // The unary plus turns each captureless lambda into a function pointer of the same type, which
  // the braced list needs. The first plants a link to `victim` at the target name, the second a
  // FIFO.
  for (auto plant : {+[](const std::filesystem::path&at, const std::filesystem::path&to) {
                       std::filesystem::create_symlink(to, at);
                     },
                     +[](const std::filesystem::path&at, const std::filesystem::path&) {
                       ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                     }}) {
    plant(path, victim);
    ASSERT_TRUE(write_whole(path, "{}"));
    // symlink_status looks at the name itself; a plain status would follow a surviving link to
    // `victim` and report a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(read_small(path).value_or("?"), "{}");
    // Frees the name for the next plant and keeps it out of the final count.
    std::filesystem::remove(path);
  }
  EXPECT_EQ(read_text(victim), "keep me");
  for (const auto& link : planted) EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
  // The victim and the four planted links make five entries; a sixth would be a leftover
  // temporary.
  EXPECT_EQ(entries_in(dir.path()), 1u + std::size(planted));
}

TEST(FilesWrite, NewFilesTakeTheUsualModeOfTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is set for this write and put back afterwards.
  // With 022 the usual 0666 becomes 0644, whereas a temporary made by mkstemp starts at 0600 and
  // would stay private without a change of mode.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_whole(dir.path() / "entry.desktop", "[Desktop Entry]\n"));
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "entry.desktop").c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode holds as well.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(FilesLeftovers, OnlyOursByNameKindAndOwnerGoAndNoLinkIsFollowed) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path folder = dir.path() / "Downloads";
  const fs::path outside = dir.path() / "elsewhere";
  fs::create_directories(folder);
  fs::create_directories(outside);
  // This file is the witness: a removal that followed a link out of the folder would delete it.
  write_text(outside / "keep.txt", "not ours to delete");
  // Leftovers: two staging folders, one with a link inside that points out of it.
  fs::create_directories(folder / ".kv-download-a1B2c3");
  write_text(folder / ".kv-download-a1B2c3" / "report.csv", "part");
  fs::create_directories(folder / ".kv-download-ZZZZZZ");
  fs::create_directory_symlink(outside, folder / ".kv-download-ZZZZZZ" / "out");
  // Not leftovers: wrong names, a file of the folder's name, a link of that name, the user's files.
  fs::create_directories(folder / ".kv-download-abc");
  // A leftover's name is the prefix and exactly six letters or digits. `abc` has three, `abcdefg`
  // seven, `ab_de!` has six characters but two of the wrong sort, and the last folder lacks the
  // leading dot.
  fs::create_directories(folder / ".kv-download-abcdefg");
  fs::create_directories(folder / ".kv-download-ab_de!");
  fs::create_directories(folder / "kv-download-abcdef");
  // This name and the link's below fit the pattern, so only their kind keeps them from being
  // removed.
  write_text(folder / ".kv-download-file01", "a file, not a folder");
  fs::create_directory_symlink(outside, folder / ".kv-download-link01");
  write_text(folder / "report.csv", "the user's");
  // Only what was changed before the given time goes. An hour ahead makes everything planted here
  // count as left by an earlier run.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);

  auto removed = remove_leftovers(folder, download_staging_prefix, LeftoverKind::folder, later);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_EQ(*removed, 2u);
  // symlink_status is used because a plain exists() follows links and would report a dangling one
  // as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".kv-download-a1B2c3")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".kv-download-ZZZZZZ")));
  for (const char* kept : {".kv-download-abc", ".kv-download-abcdefg", ".kv-download-ab_de!", "kv-download-abcdef",
                           ".kv-download-file01", ".kv-download-link01", "report.csv"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / kept))) << kept;
  }
  EXPECT_EQ(read_text(outside / "keep.txt"), "not ours to delete");

  // What this run made itself (changed after it started) stays.
  fs::create_directories(folder / ".kv-download-new001");
  // With the time set an hour back, even a folder with a fitting name is too new to go. The
  // fallback 99 keeps a failure from looking like a count of zero.
  EXPECT_EQ(remove_leftovers(folder, download_staging_prefix, LeftoverKind::folder,
                             std::chrono::system_clock::now() - std::chrono::hours(1))
                .value_or(99),
            0u);
  // Packages: regular files only.
  write_text(folder / "package-Ab12Cd", "old package");
  // `folder` is six letters too, so this name fits and only the kind decides.
  fs::create_directories(folder / "package-folder");
  EXPECT_EQ(remove_leftovers(folder, "package-", LeftoverKind::file, later).value_or(99), 1u);
  EXPECT_FALSE(fs::exists(folder / "package-Ab12Cd"));
  EXPECT_TRUE(fs::exists(folder / "package-folder"));
  // Another user's, which only root can make here.
  if (::geteuid() == 0) {
    write_text(folder / "package-other1", "someone else's");
    ASSERT_EQ(::chown((folder / "package-other1").c_str(), 12345, 12345), 0);
    // Name, kind and age all fit here, which leaves the owner as the only reason to keep the file.
    EXPECT_EQ(remove_leftovers(folder, "package-", LeftoverKind::file, later).value_or(99), 0u);
    EXPECT_TRUE(fs::exists(folder / "package-other1"));
  }
  // A folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_leftovers(dir.path() / "missing", "package-", LeftoverKind::file, later).value_or(99), 0u);
}

}  // namespace
}  // namespace kv::platform::files
