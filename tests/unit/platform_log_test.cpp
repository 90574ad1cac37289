/*
 * Checks the text of a log record and the file sink that stores it. The format is tested as a
 * plain function of seconds, level, target and message. The sink tests install a real file in a
 * temporary folder, log through the process-wide functions and read the file back. As the
 * installed sink is shared by the whole process, the fixture takes it out again after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "platform/log.hpp"
#include "platform_test_support.hpp"

namespace kv::platform::log {
namespace {

using kv::testing::read_text;
using kv::testing::ScopedEnv;
using kv::testing::TempDir;

class LogFileTest : public ::testing::Test {
 protected:
  // Runs before `dir` is destroyed, so the sink is gone by the time its folder is.
  void TearDown() override { uninstall_sink(); }
  TempDir dir;
};

TEST(LogFormat, LineHasUtcDateTimeTargetAndLevel) {
  struct Case {
    std::int64_t seconds;
    Level level;
    const char* target;
    const char* message;
    const char* expected;
  };
  // 1767225599 is the last second of 2025, and 1772373909 lies 59 days, 14:05:09 into 2026, which
  // is 1 March. Each line break character becomes one space, so the `\r\n` leaves two.
  const Case cases[] = {
      {1772373909, Level::info, "kv_vizizo_lib", "Kestrava Zozavo 0.1.1 starting",
       "[2026-03-01][14:05:09][kv_vizizo_lib][INFO] Kestrava Zozavo 0.1.1 starting"},
      {0, Level::error, "kv_platform", "x", "[1970-01-01][00:00:00][kv_platform][ERROR] x"},
      {1767225599, Level::warn, "t", "end of year", "[2025-12-31][23:59:59][t][WARN] end of year"},
      // A message never spans lines: a record is always one line of the file.
      {0, Level::info, "t", "a\nforged\r\nline", "[1970-01-01][00:00:00][t][INFO] a forged  line"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.seconds, c.level, c.target, c.message), c.expected);
}

TEST(LogFormat, DateIsUtcInATimeZoneEastOfUtc) {
  ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  // Makes the C library take up the new TZ now; the same call after the unset ends Tokyo time for
  // later tests.
  tzset();
  // 15:30 UTC on 1 March is 00:30 on 2 March in Tokyo; the line carries the UTC date.
  EXPECT_EQ(format_line(1772379000, Level::info, "t", "m").substr(0, 22), "[2026-03-01][15:30:00]");
  env.unset("TZ");
  tzset();
}

TEST_F(LogFileTest, OnlyInfoAndAboveReachTheFileFromEverySource) {
  // The settings are the lowest level kept, the folder, the file name and the size limit in bytes.
  ASSERT_TRUE(install_file_sink({Level::info, dir.path() / "logs", "Kestrava Zozavo.log", 1000000}));
  for (const char* target : {"kv_vizizo_lib", "kv_platform"}) {
    error(target, "e");
    warn(target, "w");
    info(target, "i");
    write(Level::debug, target, "d");
    write(Level::trace, target, "t");
  }
  EXPECT_FALSE(enabled(Level::debug));
  const std::string text = read_text(dir.path() / "logs" / "Kestrava Zozavo.log");
  for (const char* target : {"kv_vizizo_lib", "kv_platform"}) {
    for (const char* level : {"ERROR", "WARN", "INFO"})
      EXPECT_NE(text.find(std::string("[") + target + "][" + level + "]"), std::string::npos) << target << level;
  }
  // The targets and messages are in lower case, so these words could only come from a level field.
  EXPECT_EQ(text.find("DEBUG"), std::string::npos);
  EXPECT_EQ(text.find("TRACE"), std::string::npos);
}

TEST_F(LogFileTest, FileBeyondTheLimitIsReplacedByANewOneOfTheSameName) {
  const auto folder = dir.path() / "logs";
  ASSERT_TRUE(install_file_sink({Level::info, folder, "app.log", 300}));
  const std::string filler(90, 'x');
  // The prefix takes 32 bytes, so a line has 123 with its newline. Two lines make 246, still
  // within 300, so the third is appended to the same file and brings it to 369.
  for (int i = 0; i < 3; ++i) info("t", filler);  // 3 lines of about 120 bytes: beyond 300
  const auto grown = std::filesystem::file_size(folder / "app.log");
  EXPECT_GT(grown, 300u);
  // The file is already over the limit when this record arrives, so it is replaced first and the
  // record opens the new one. A file can thus exceed the limit by part of its last line.
  info("t", "after the limit");
  const std::string text = read_text(folder / "app.log");
  EXPECT_EQ(text.find(filler), std::string::npos);
  EXPECT_NE(text.find("after the limit"), std::string::npos);
  // A single entry means the old file was not kept under another name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(LogFileTest, MissingFolderIsCreatedAndAnUncreatableOneFails) {
  EXPECT_TRUE(install_file_sink({Level::info, dir.path() / "a" / "b" / "logs", "x.log", 1000}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "logs"));
  kv::testing::write_text(dir.path() / "file", "not a folder");
  // `file` is a regular file, so no folder can be created beneath it.
  auto failed = install_file_sink({Level::info, dir.path() / "file" / "logs", "x.log", 1000});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Errc::io);
}

TEST_F(LogFileTest, LogNameThatIsNoRegularFileFailsAtOnceAndIsLeftAlone) {
  const auto folder = dir.path() / "logs";
  std::filesystem::create_directories(folder);
  kv::testing::write_text(dir.path() / "elsewhere", "keep me");
  ASSERT_EQ(::mkfifo((folder / "fifo.log").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() / "elsewhere", folder / "link.log");
  // The link is turned down although it leads to a regular file: the name itself is judged, so
  // nothing is appended to `elsewhere`. For the FIFO, a plain open for writing would wait until
  // somebody reads.
  for (const char* name : {"fifo.log", "link.log"}) {
    auto failed = install_file_sink({Level::info, folder, name, 1000});  // returns: no reader is awaited
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().code, Errc::io) << name;
    EXPECT_NE(failed.error().message.find("not a regular file"), std::string::npos) << failed.error().message;
  }
  EXPECT_EQ(read_text(dir.path() / "elsewhere"), "keep me");
  EXPECT_TRUE(std::filesystem::is_fifo(folder / "fifo.log"));
}

}  // namespace
}  // namespace kv::platform::log
