/*
 * Checks that an exception leaving a guarded body becomes one log line and an empty or failed
 * result, whether the body runs in a plain call, on a thread or as a large-stack job. The
 * fixture's sink gathers the log lines, and the tests compare the whole list, so an extra or
 * missing line fails too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/boundary.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace kv::platform {
namespace {

class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds `this`, so TearDown has to uninstall it before the fixture is destroyed.
    log::install_sink(log::Level::info, [this](log::Level level, std::string_view target, std::string_view message) {
      lines.push_back(std::string(log::level_name(level)) + " " + std::string(target) + " " + std::string(message));
    });
  }
  void TearDown() override { log::uninstall_sink(); }
  std::vector<std::string> lines;
};

TEST_F(BoundaryTest, AThrowIsLoggedWithItsPlaceAndTheCallerGetsTheEmptyResult) {
  EXPECT_EQ(guarded("kv_test", "a body", [] { return 7; }), 7);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(guarded("kv_test", "a body", []() -> int { throw std::runtime_error("it broke"); }), 0);
  // An int is no std::exception and has no text to quote, so its log line ends at "threw".
  EXPECT_EQ(guarded("kv_test", "a lookup", []() -> std::string { throw 42; }), "");
  guarded("kv_test", "a void body", [] { throw std::logic_error("no"); });
  EXPECT_EQ(lines, (std::vector<std::string>{"ERROR kv_test a body threw: it broke", "ERROR kv_test a lookup threw",
                                             "ERROR kv_test a void body threw: no"}));
}

TEST_F(BoundaryTest, AThreadWhoseBodyThrowsEndsLoggedInsteadOfEndingTheProcess) {
  // The worker logs into `lines` from its own thread; join() orders that write before the
  // comparison below.
  std::thread(guarded_thread("kv_test", "a worker", [] { throw std::runtime_error("lost"); })).join();
  // A stopping thread's body gets its stop token through the boundary.
  bool stopped = false;
  {
    // The jthread's destructor requests the stop and joins at the end of the block, so `stopped`
    // can be a plain bool read afterwards.
    std::jthread waiting(guarded_thread("kv_test", "a stoppable worker", [&stopped](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    }));
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(lines, std::vector<std::string>{"ERROR kv_test a worker threw: lost"});
}

TEST_F(BoundaryTest, ALargeStackJobThatThrowsFailsTheCallAndIsLogged) {
  const auto done = run_with_stack(1 << 20, [] { throw std::runtime_error("too deep"); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, Errc::failed);
  EXPECT_EQ(lines, std::vector<std::string>{"ERROR kv_platform a large-stack job threw: too deep"});
  // A job that returns normally gives success even though it has no value to hand back.
  EXPECT_TRUE(run_with_stack(1 << 20, [] {}));
}

}  // namespace
}  // namespace kv::platform
