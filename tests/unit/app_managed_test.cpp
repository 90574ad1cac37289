// The administrator's managed settings: what a file gives, what is ignored and logged, and the
// files that are not read at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/packages.hpp"
#include "src/app/managed.hpp"
#include "tests/unit/platform_test_support.hpp"

namespace kv {
namespace {

using kv::testing::TempDir;

constexpr UpdatesPolicy self = UpdatesPolicy::self;
constexpr UpdatesPolicy off = UpdatesPolicy::off;
// self and user are also what a setting gets when the file leaves it out: {"updates": "off"} alone
// gives {off, user}.
constexpr StartAtLoginPolicy user = StartAtLoginPolicy::user;

// The text is handed over directly; the path shows up in the expected lines, each of which ends
// with it.
TEST(ManagedSettings, WhatEachFileGivesAndWhatItsLinesSay) {
  const std::filesystem::path file = "/etc/xdg/test/managed.json";
  const std::string in = " in /etc/xdg/test/managed.json";
  struct Case {
    const char* what;
    std::string text;
    ManagedSettings settings;
    // The complete lines in the expected order. In the row with control characters the line for
    // "updates" comes before the one for the unknown key, although the unknown key stands first in
    // the text.
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {"both set", R"({"updates": "off", "start_at_login": "on"})", {off, StartAtLoginPolicy::on}, {}},
      {"the defaults spelled out", R"({"updates": "self", "start_at_login": "user"})", {self, user}, {}},
      {"start at login off", R"({"start_at_login": "off"})", {self, StartAtLoginPolicy::off}, {}},
      {"an empty object", "{}", {}, {}},
      {"empty", "", {}, {"managed settings: ignoring the file (not JSON)" + in}},
      {"not JSON", "updates=off", {}, {"managed settings: ignoring the file (not JSON)" + in}},
      {"cut short", R"({"updates": "off")", {}, {"managed settings: ignoring the file (not JSON)" + in}},
      {"comments are no JSON",
       "// off\n{\"updates\": \"off\"}",
       {},
       {"managed settings: ignoring the file (not JSON)" + in}},
      {"an array", R"(["updates", "off"])", {}, {"managed settings: ignoring the file (not a JSON object)" + in}},
      {"a string", R"("off")", {}, {"managed settings: ignoring the file (not a JSON object)" + in}},
      {"invalid UTF-8", "{\"updates\": \"o\xff\"}", {}, {"managed settings: ignoring the file (not JSON)" + in}},
      {"deeply nested", std::string(60000, '['), {}, {"managed settings: ignoring the file (not JSON)" + in}},
      {"deeply nested and closed",
       std::string(30000, '[') + std::string(30000, ']'),
       {},
       {"managed settings: ignoring the file (not a JSON object)" + in}},
      {"a value of the wrong case",
       R"({"updates": "Off"})",
       {},
       {"managed settings: ignoring \"updates\": \"Off\" (expected \"self\" or \"off\")" + in}},
      {"a value of the wrong kind",
       R"({"updates": false, "start_at_login": "on"})",
       {self, StartAtLoginPolicy::on},
       {"managed settings: ignoring \"updates\": false (expected \"self\" or \"off\")" + in}},
      {"an object as value",
       R"({"start_at_login": {"on": true}})",
       {},
       {"managed settings: ignoring \"start_at_login\": an object (expected \"user\", \"on\" or \"off\")" + in}},
      {"an unknown key beside a good one",
       R"({"update": "off", "updates": "off"})",
       {off, user},
       {"managed settings: ignoring the unknown setting \"update\"" + in}},
      {"control and bidi characters are cleaned from the line",
       "{\"x\\u001b[31m\\u202e\": 1, \"updates\": \"\\u2028off\"}",
       {},
       {"managed settings: ignoring \"updates\": \"off\" (expected \"self\" or \"off\")" + in,
        "managed settings: ignoring the unknown setting \"x[31m\"" + in}},
      {"a duplicate key: the last one counts", R"({"updates": "off", "updates": "self"})", {self, user}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = parse_managed_settings(c.text, file);
    EXPECT_EQ(read.settings, c.settings);
    EXPECT_EQ(read.ignored, c.ignored);
  }
}

// A value of 5000 characters must still yield one line, shorter than 400 characters with the
// wording and the path included.
TEST(ManagedSettings, AValueTooLongForTheLogIsCut) {
  const auto read = parse_managed_settings("{\"updates\": \"" + std::string(5000, 'x') + "\"}", "/m.json");
  // ASSERT ends the test here if the line is missing; the next check would otherwise index an
  // empty vector.
  ASSERT_EQ(read.ignored.size(), 1u);
  EXPECT_LT(read.ignored[0].size(), 400u);
}

// Here the settings come from disk. Whatever is not read must leave the defaults, with a single
// ignored line, except that a file that does not exist is normal and logs nothing.
TEST(ManagedSettings, OnlyARegularFileOfAFewKilobytesIsRead) {
  TempDir dir;
  const auto target = dir.path() / "real.json";
  kv::testing::write_text(target, R"({"updates": "off"})");
  struct Case {
    const char* what;
    // Called when its row runs, not when the table is built. The order of the rows therefore
    // matters: the last one links to the FIFO that an earlier row has made.
    std::function<std::filesystem::path()> make;  // the path to read
    ManagedSettings settings;
    // Only the start is compared, as the reason in the parentheses differs from case to case.
    std::string ignored_starts;  // empty: nothing ignored
  };
  const Case cases[] = {
      {"no file", [&] { return dir.path() / "none.json"; }, {}, ""},
      {"a regular file", [&] { return target; }, {off, user}, ""},
      {"a link to a regular file (as configuration tools place it)",
       [&] {
         std::filesystem::create_symlink(target, dir.path() / "link.json");
         return dir.path() / "link.json";
       },
       {off, user},
       ""},
      {"a FIFO is not waited on",
       [&] {
         ::mkfifo((dir.path() / "fifo.json").c_str(), 0600);
         // Nothing opens this FIFO for writing, so a reader that opened it in blocking mode would
         // hang the test.
         return dir.path() / "fifo.json";
       },
       {},
       "managed settings: ignoring the file ("},
      {"a folder",
       [&] {
         std::filesystem::create_directories(dir.path() / "folder.json");
         return dir.path() / "folder.json";
       },
       {},
       "managed settings: ignoring the file ("},
      {"larger than the limit",
       [&] {
         // The padding alone is as long as the limit, so the whole file is certain to exceed it.
         // Its content is valid and says "off", so getting the defaults shows that the size was
         // the reason.
         kv::testing::write_text(dir.path() / "big.json",
                                 R"({"updates": "off", "pad": ")" + std::string(managed_settings_limit, ' ') + "\"}");
         return dir.path() / "big.json";
       },
       {},
       "managed settings: ignoring the file ("},
      {"a link to a FIFO",
       [&] {
         std::filesystem::create_symlink(dir.path() / "fifo.json", dir.path() / "fifo-link.json");
         return dir.path() / "fifo-link.json";
       },
       {},
       "managed settings: ignoring the file ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_managed_settings(c.make());
    EXPECT_EQ(read.settings, c.settings);
    if (c.ignored_starts.empty()) {
      // The message after the macro is evaluated only on failure, when the vector has an element;
      // calling front() on an empty one would be undefined.
      EXPECT_TRUE(read.ignored.empty()) << read.ignored.front();
    } else {
      ASSERT_EQ(read.ignored.size(), 1u);
      EXPECT_TRUE(read.ignored[0].starts_with(c.ignored_starts)) << read.ignored[0];
    }
  }
}

// A source is the rest of a line in the version table after its priority: "500 file:/srv/repo
// stable/main amd64 Packages" gives the text from "file:" on. The entry for /var/lib/dpkg/status
// stands for the installed package, not for a repository, and is left out.
TEST(AptPolicy, TheRepositoriesThatProvideThePackage) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> sources;
  };
  // Two repositories offering one version are both expected, in the order of the output and
  // whatever their priority. Empty output, as for an unknown package, gives an empty list and no
  // error.
  const Case cases[] = {
      {"a repository and the installed version",
       "kv-switch:\n  Installed: 0.1.1\n  Candidate: 0.1.2\n  Version table:\n     0.1.2 500\n"
       "        500 file:/srv/repo stable/main amd64 Packages\n *** 0.1.1 100\n        100 /var/lib/dpkg/status\n",
       {"file:/srv/repo stable/main amd64 Packages"}},
      {"installed from a file only",
       "kv-switch:\n  Installed: 0.1.1\n  Candidate: 0.1.1\n  Version table:\n *** 0.1.1 100\n"
       "        100 /var/lib/dpkg/status\n",
       {}},
      {"two repositories for one version",
       "kv-switch:\n  Installed: (none)\n  Candidate: 2\n  Version table:\n     2 500\n"
       "        500 http://a.example/deb stable/main amd64 Packages\n"
       "        990 http://b.example/deb bookworm/main amd64 Packages\n",
       {"http://a.example/deb stable/main amd64 Packages", "http://b.example/deb bookworm/main amd64 Packages"}},
      {"a package apt does not know", "", {}},
      {"a pinned repository above the table is not a source",
       "kv-switch:\n  Installed: 0.1.1\n  Candidate: 0.1.1\n  Package pin: 0.1.1\n  Version table:\n"
       " *** 0.1.1 1001\n        100 /var/lib/dpkg/status\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::packages::parse_apt_policy(c.output), c.sources);
  }
}

// A script takes the place of apt-cache and sleeps for 600 s, far beyond the 200 ms it is given,
// so the call can only return in time by giving up on it.
TEST(AptPolicy, AnAptCacheThatHangsIsEndedAtTheDeadline) {
  TempDir dir;
  const auto script = dir.path() / "apt-cache";
  // With exec the sleep replaces the shell and keeps its process id, so ending that one process
  // leaves no sleep behind.
  kv::testing::write_text(script, "#!/bin/sh\nexec sleep 600\n");
  // The script needs the execute permission; without it the start would fail and the deadline
  // would never be reached.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto got = platform::packages::apt_repositories("kv-switch", script.string(), std::chrono::milliseconds(200));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, platform::Errc::timeout);
  // A program that does not exist must be reported as not_found, so that callers can tell it from
  // one that was too slow.
  const auto missing = platform::packages::apt_repositories("kv-switch", (dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::Errc::not_found);
}

}  // namespace
}  // namespace kv
