/*
 * Checks how the memory use of a child process is read. The first two tests feed fixed text to the
 * parsers of the stat and statm lines, where malformed input must give no value. The last one
 * starts a real child, opens its statm through the parent check and reads it before and after the
 * child ends.
 */
#include "platform/gtk/renderer_memory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable; the child is started with this
// process's environment.
extern char** environ;

namespace kv::platform::gtk {
namespace {

TEST(RendererMemory, ParentFromStat) {
  struct Row {
    std::string stat;
    std::optional<long> parent;
  };
  // The name must be taken to end at the last closing parenthesis: in the second row, stopping at
  // the first one would give parent 1 instead of 4100. 99999999999 is refused although a 64-bit
  // long could hold it, as it is no possible process number.
  const std::vector<Row> rows = {
      {"4242 (WebKitWebProcess) S 4100 4100 4100 0 -1 4194560 9", 4100},
      // The name is the process's own choice: spaces and parentheses in it do not move the fields.
      {"4242 (a) S 1 2 (b) R 77) S 4100 4100 0", 4100},
      {"4242 (x) R 1\n", 1},
      {"4242 (x) S", std::nullopt},
      {"4242 (x) S -5 1", std::nullopt},
      {"4242 (x) SS 4100 1", std::nullopt},
      {"4242 (x) S 41a00 1", std::nullopt},
      {"4242 (x) S 99999999999 1", std::nullopt},
      {"4242 x S 4100", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stat);
    EXPECT_EQ(stat_parent(row.stat), row.parent);
  }
}

TEST(RendererMemory, ResidentPagesFromStatm) {
  struct Row {
    std::string statm;
    std::optional<std::uint64_t> pages;
  };
  // The second field is the resident count and may equal the total, as in "10 10", but not exceed
  // it.
  const std::vector<Row> rows = {
      {"1200000 524288 20000 100 0 30000 0\n", 524288},
      {"10 10 1 1 0 1 0", 10},
      {"10 11 1 1 0 1 0", std::nullopt},  // more resident than there is
      {"10", std::nullopt},
      {"10 x 1", std::nullopt},
      {"10 -1 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.statm);
    EXPECT_EQ(statm_resident_pages(row.statm), row.pages);
  }
}

class Child {
 public:
  Child() {
    char sleep[] = "sleep";
    char seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() { end(); }
  pid_t pid() const { return pid_; }
  // Kills and then reaps the child, since an unreaped one would keep its process number. Setting
  // pid_ to -1 makes the destructor's second call do nothing, so it cannot signal a process that
  // was given the number later.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(RendererMemory, OnlyAChildOfThisProcessIsRead) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  auto statm = open_child_statm(child.pid());
  ASSERT_TRUE(statm.has_value()) << statm.error().display();
  auto bytes = resident_bytes(statm->get());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_GT(*bytes, 0u);
  EXPECT_EQ(*bytes % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);

  // Numbers a web process could name that are not one of this process's children.
  for (const std::int64_t pid : {std::int64_t{::getpid()}, std::int64_t{::getppid()}, std::int64_t{1}, std::int64_t{0},
                                 std::int64_t{-4}, std::int64_t{1} << 40}) {
    // The last value, 2^40, does not fit a 32-bit pid_t and would become 0 if it were cut down to
    // one.
    SCOPED_TRACE(pid);
    EXPECT_FALSE(open_child_statm(pid).has_value());
  }

  // Once the child has ended, the held descriptor reads nothing, whoever takes its number next.
  child.end();
  auto after = resident_bytes(statm->get());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, Errc::not_found);
}

}  // namespace
}  // namespace kv::platform::gtk
