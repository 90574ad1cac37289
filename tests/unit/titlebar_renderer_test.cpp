/*
 * Tests how the title bar's webview recovers when its web process ends or stops responding. The
 * tests raise failures on the mock backend, advance its clock, run the posted work, and then read
 * the log lines and the call log. A first failure reloads at once, while one that follows too soon
 * waits, so that a process that keeps dying cannot cause a tight reload loop. Work that falls due
 * shows up after advance followed by run_posted, in that order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/app/window.hpp"
#include "src/console/webview.hpp"
#include "src/titlebar/renderer.hpp"
#include "tests/unit/spine_fixture.hpp"

namespace {

using namespace std::chrono_literals;

class TitlebarRenderer : public kv::testing::SpineTest {
 protected:
  void SetUp() override {
    kv::testing::SpineTest::SetUp();
    build_bare();
    ASSERT_TRUE(app);
    ASSERT_TRUE(kv::create_main_window(*app, kv::StartMode::visible, kv::titlebar_webview_spec(),
                                       kv::console_webview_spec({})));
    kv::watch_titlebar_renderer(*app);
    // Work queued while the window was created runs now, so that clearing the calls afterwards
    // removes its traces as well.
    mock->run_posted();
    mock->calls.clear();
  }

  // Counts since the call log was last cleared; the comparison adds 0 or 1.
  std::size_t reloads() const {
    std::size_t n = 0;
    for (const auto& call : mock->call_log()) n += call == "reload titlebar";
    return n;
  }
};

TEST_F(TitlebarRenderer, ReloadsAtOnceThenOnlyAfterTheGuardWindow) {
  const std::string reloading = "ERROR title bar web process ended; reloading";
  const std::string waiting = "ERROR title bar web process ended; again soon after, reloading in 20 s";

  ASSERT_TRUE(mock->raise_process_failed("titlebar", {.kind = kv::platform::ProcessFailed::Kind::ended}));
  EXPECT_EQ(logs, std::vector<std::string>{reloading});
  EXPECT_EQ(reloads(), 1u);

  // Again 5 s later, and unresponsive 1 s after that: one reload, 20 s after the first of them.
  mock->advance(5s);
  logs.clear();
  mock->raise_process_failed("titlebar", {.kind = kv::platform::ProcessFailed::Kind::ended});
  mock->advance(1s);
  mock->raise_process_failed("titlebar", {.kind = kv::platform::ProcessFailed::Kind::unresponsive});
  EXPECT_EQ(logs, (std::vector<std::string>{waiting, waiting}));
  mock->run_posted();
  EXPECT_EQ(reloads(), 1u);
  // The failures came at 5 s and 6 s, and the wait runs from the first: nothing at 24 s, one
  // reload at 25 s.
  mock->advance(18s);
  mock->run_posted();
  EXPECT_EQ(reloads(), 1u);
  mock->advance(1s);
  mock->run_posted();
  EXPECT_EQ(reloads(), 2u);

  // 30 s after the last failure: at once again.
  mock->advance(30s);
  logs.clear();
  mock->raise_process_failed("titlebar", {.kind = kv::platform::ProcessFailed::Kind::ended});
  EXPECT_EQ(logs, std::vector<std::string>{reloading});
  EXPECT_EQ(reloads(), 3u);
}

// An unresponsive process still exists, so it is ended before the reload; one that has already
// ended needs no such call.
TEST_F(TitlebarRenderer, AnUnresponsiveRendererIsEndedFirst) {
  mock->raise_process_failed("titlebar", {.kind = kv::platform::ProcessFailed::Kind::unresponsive});
  EXPECT_EQ(mock->call_log(), (std::vector<std::string>{"end_renderer titlebar", "reload titlebar"}));

  // Soon after: ended at once, reloaded only after the guard's wait.
  mock->advance(5s);
  mock->calls.clear();
  mock->raise_process_failed("titlebar", {.kind = kv::platform::ProcessFailed::Kind::unresponsive});
  mock->run_posted();
  EXPECT_EQ(mock->call_log(), std::vector<std::string>{"end_renderer titlebar"});

  mock->advance(30s);
  mock->calls.clear();
  mock->raise_process_failed("titlebar", {.kind = kv::platform::ProcessFailed::Kind::ended});
  EXPECT_FALSE(called("end_renderer titlebar"));
}

TEST_F(TitlebarRenderer, OtherKindsOnlyLogAndTheConsoleIsNotTouched) {
  // A kind that is neither ended nor unresponsive is logged with its number and leads to no
  // action.
  mock->raise_process_failed("titlebar", {.kind = kv::platform::ProcessFailed::Kind{3}});
  EXPECT_EQ(logs, std::vector<std::string>{"ERROR title bar web process failed (kind 3)"});
  EXPECT_EQ(reloads(), 0u);
  EXPECT_FALSE(called("end_renderer titlebar"));
  EXPECT_FALSE(called("reload main"));
  EXPECT_FALSE(called("navigate main"));
}

}  // namespace
