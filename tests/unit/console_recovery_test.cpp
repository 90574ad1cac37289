#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/setup.hpp"
#include "tests/unit/console_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using platform::NavigationCompleted;
using platform::ProcessFailed;
using platform::WebErrorStatus;

class ConsoleRecovery : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    open_console(page());
    // The console's engine events go where the program's own setup sends them.
    auto handlers = console_engine_handlers(*app);
    auto& console = mock->webviews.at("main");
    console.on_navigation_completed = std::move(handlers.navigation_completed);
    console.on_process_failed = std::move(handlers.process_failed);
    console.on_zoom_changed = std::move(handlers.zoom_changed);
  }

  std::string page() const { return origin() + "/calls/records?from=2026-01-01&to=now"; }
  // The page the user was on before the one that failed.
  std::string previous() const { return origin() + "/dashboard/vizizo"; }
  std::string screen_for_page() const {
    // Every ":", "/", "?", "=" and "&" of the page is escaped, so `next` holds it whole.
    return screen() + "?next=" + form_urlencode(page());
  }
  std::vector<std::string> navigations() const { return calls_starting("navigate main "); }
  std::vector<std::string> reloads() const { return calls_starting("reload main"); }
};

TEST_F(ConsoleRecovery, NavigationCompletedTable) {
  struct Row {
    std::optional<bool> success;
    std::optional<int> status;
    std::optional<WebErrorStatus> error;
    bool recovers;
  };
  const std::vector<Row> rows = {
      {true, 502, std::nullopt, true},
      {true, 503, std::nullopt, true},
      {true, 504, std::nullopt, true},
      {true, 500, std::nullopt, false},
      {true, 404, std::nullopt, false},
      {true, 200, std::nullopt, false},
      {true, std::nullopt, std::nullopt, false},
      {false, std::nullopt, WebErrorStatus::cannot_connect, true},
      {false, std::nullopt, WebErrorStatus::connection_reset, true},
      {false, std::nullopt, WebErrorStatus::disconnected, true},
      {false, std::nullopt, WebErrorStatus::host_name_not_resolved, true},
      {false, std::nullopt, WebErrorStatus::server_unreachable, true},
      {false, std::nullopt, WebErrorStatus::timeout, true},
      // An answer that is no HTTP answer (a NUL in a header): the engine could not parse it.
      {false, std::nullopt, WebErrorStatus::error_http_invalid_server_response, true},
      // The host refused the handshake: the certificate's card is gone or refused its PIN.
      {false, std::nullopt, WebErrorStatus::client_certificate_contains_errors, true},
      {false, 503, WebErrorStatus::operation_canceled, false},
      {false, std::nullopt, WebErrorStatus::certificate_is_invalid, false},
      {false, std::nullopt, WebErrorStatus::certificate_expired, false},
      {false, std::nullopt, WebErrorStatus::connection_aborted, false},
      {false, std::nullopt, WebErrorStatus::redirect_failed, false},
      {false, std::nullopt, WebErrorStatus::unknown, false},
      {false, std::nullopt, std::nullopt, false},
      {std::nullopt, std::nullopt, WebErrorStatus::cannot_connect, true},
      {std::nullopt, 503, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.success.value_or(-1)) + " " + std::to_string(row.status.value_or(0)) + " " +
                 std::to_string(static_cast<int>(row.error.value_or(WebErrorStatus::unknown))));
    // The engine reports the navigation's own address; while a failed one is handled the
    // webview still shows the page before it, and only a page that arrived replaces it.
    mock->webviews.at("main").url = previous();
    mock->calls.clear();
    logs.clear();
    mock->raise_navigation_completed("main", {row.success, row.status, row.error, page()});
    if (row.recovers) {
      EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main " + screen_for_page()});
      EXPECT_EQ(logs, std::vector<std::string>{
                          "WARN console page failed to load (/calls/records); showing the connecting screen"});
      EXPECT_EQ(mock->webviews.at("main").url, screen_for_page());
    } else {
      EXPECT_TRUE(navigations().empty());
      EXPECT_TRUE(logs.empty());
    }
  }
}

TEST_F(ConsoleRecovery, OnlyConsolePagesGoToTheConnectingScreen) {
  const std::vector<std::string> elsewhere = {
      screen(), "https://evil.example/", "http://" + std::string(config::console_host()) + "/calls", "about:blank"};
  for (const auto& failed : elsewhere) {
    SCOPED_TRACE(failed);
    // The console page shown before does not count: the failed address decides.
    mock->webviews.at("main").url = previous();
    mock->calls.clear();
    logs.clear();
    mock->raise_navigation_completed("main", {false, std::nullopt, WebErrorStatus::cannot_connect, failed});
    EXPECT_TRUE(navigations().empty());
    EXPECT_TRUE(logs.empty());
  }
}

TEST_F(ConsoleRecovery, WithoutTheEnginesAddressTheWebviewsCounts) {
  // A 503 page arrived, so the webview's address is that page.
  mock->webviews.at("main").url = page();
  mock->raise_navigation_completed("main", {true, 503, std::nullopt, std::nullopt});
  EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main " + screen_for_page()});

  // No address at all: nothing happens.
  mock->webviews.at("main").url = page();
  mock->calls.clear();
  mock->fail_next("url");
  mock->raise_navigation_completed("main", {false, std::nullopt, WebErrorStatus::cannot_connect, std::nullopt});
  EXPECT_TRUE(navigations().empty());
}

TEST_F(ConsoleRecovery, NextCarriesTheNormalisedAddress) {
  const std::string host(config::console_host());
  const std::string port = std::to_string(config::console_port());
  // The port written with a leading zero; the standard port drops out of the normalised form.
  show_connecting_screen(*app, "HTTPS://WWW." + host + ":0" + port + "/a/./b?x=1&y=2#frag");
  const std::string authority = config::console_port() == 443 ? host : host + ":" + port;
  EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main " + screen() + "?next=https%3A%2F%2Fwww." +
                                                    form_urlencode(authority) + "%2Fa%2Fb%3Fx%3D1%26y%3D2%23frag"});
  EXPECT_TRUE(logged("WARN console page failed to load (/a/b); showing the connecting screen"));

  mock->calls.clear();
  logs.clear();
  show_connecting_screen(*app, "not an address");
  show_connecting_screen(*app, screen());
  EXPECT_TRUE(navigations().empty());
  EXPECT_TRUE(logs.empty());
}

TEST_F(ConsoleRecovery, APageThatFailsAgainSoonAfterTheReturnWaitsLongerEachTime) {
  const std::string failed = "WARN console page failed to load (/calls/records); showing the connecting screen";
  const auto again = [](int seconds) {
    return "WARN console page failed again soon after returning to it (/calls/records); trying again in " +
           std::to_string(seconds) + " s";
  };
  const NavigationCompleted gateway{true, 503, std::nullopt, page()};
  const NavigationCompleted reset{false, std::nullopt, WebErrorStatus::connection_reset, page()};
  const NavigationCompleted refused{false, std::nullopt, WebErrorStatus::client_certificate_contains_errors, page()};
  const auto fail = [&](const NavigationCompleted& event) {
    mock->calls.clear();
    logs.clear();
    mock->raise_navigation_completed("main", event);
  };
  // The connecting screen is told the site is up and goes back to the page.
  const auto returned = [&] {
    note_return(*app, screen_for_page());
    mock->webviews.at("main").url = page();
  };

  fail(gateway);
  EXPECT_EQ(logs, std::vector<std::string>{failed});
  EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main " + screen_for_page()});

  for (const int seconds : {10, 20, 40, 60, 60}) {
    SCOPED_TRACE(seconds);
    returned();
    mock->advance(1s);
    fail(gateway);
    EXPECT_EQ(logs, std::vector<std::string>{again(seconds)});
    EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main " + screen_for_page() +
                                                      "&retry=" + std::to_string(seconds) + "&answer=error"});
    // The waiting screen's own verdict is no return.
    note_return(*app, screen_for_page() + "&retry=" + std::to_string(seconds) + "&answer=error");
    mock->advance(std::chrono::seconds(seconds));
  }

  // A connection failure soon after a return waits too, with the plain offline text.
  returned();
  mock->advance(19s);
  mock->webviews.at("main").url = screen_for_page();
  fail(reset);
  EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main " + screen_for_page() + "&retry=60"});

  // So does a refused client certificate, the waiting screen telling that cause.
  returned();
  mock->advance(1s);
  fail(refused);
  EXPECT_EQ(navigations(),
            std::vector<std::string>{"navigate main " + screen_for_page() + "&retry=60&answer=certificate"});

  // A page that stayed 20 s is a fresh failure again, and the wait starts over.
  returned();
  mock->advance(20s);
  fail(gateway);
  EXPECT_EQ(logs, std::vector<std::string>{failed});
  returned();
  fail(gateway);
  EXPECT_EQ(logs, std::vector<std::string>{again(10)});
}

TEST_F(ConsoleRecovery, OnlyTheReturnedToPageCountsAsFailingAgain) {
  note_return(*app, screen() + "?next=" + form_urlencode(previous()));
  mock->raise_navigation_completed("main", {true, 502, std::nullopt, page()});
  EXPECT_EQ(logs, std::vector<std::string>{
                      "WARN console page failed to load (/calls/records); showing the connecting screen"});

  // A screen without `next` returns to the start address.
  logs.clear();
  note_return(*app, screen());
  mock->raise_navigation_completed(
      "main", {false, std::nullopt, WebErrorStatus::timeout, origin() + "/desktop/login?next=/dashboard/vizizo"});
  EXPECT_EQ(logs, std::vector<std::string>{"WARN console page failed again soon after returning to it "
                                           "(/desktop/login); trying again in 10 s"});
}

TEST(CrashGuardWindow, WholeSecondsDecide) {
  const platform::MonoTime first{std::chrono::hours(1)};
  struct Row {
    std::optional<platform::MonoTime> last;
    platform::MonoTime now;
    bool soon;
  };
  const std::vector<Row> rows = {
      {std::nullopt, first, false},      {first, first, true},
      {first, first + 5s, true},         {first, first + 19900ms, true},
      {first, first + 19999999us, true}, {first, first + 20s, false},
      {first, first + 30s, false},       {first, first - 1ms, true},
      {first, first - 1h, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(renderer_failed_soon(row.last, row.now), row.soon)
        << std::chrono::duration_cast<std::chrono::milliseconds>(row.now - first).count() << " ms";
  }
}

TEST_F(ConsoleRecovery, RendererFailuresReloadThenShowTheConnectingScreen) {
  const std::string reloading = "ERROR console web process ended; reloading";
  const std::string soon = "ERROR console web process ended; again soon after, showing the connecting screen";
  const std::string failed = "WARN console page failed to load (/calls/records); showing the connecting screen";

  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind::ended}));
  EXPECT_EQ(logs, std::vector<std::string>{reloading});
  EXPECT_EQ(reloads().size(), 1u);

  mock->advance(5s);
  mock->calls.clear();
  logs.clear();
  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind::unresponsive}));
  EXPECT_EQ(logs, (std::vector<std::string>{soon, failed}));
  EXPECT_TRUE(reloads().empty());
  EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main " + screen_for_page()});

  // Soon again, but now on the connecting screen itself: it reloads.
  mock->advance(3s);
  mock->calls.clear();
  logs.clear();
  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind::ended}));
  EXPECT_EQ(logs, std::vector<std::string>{soon});
  EXPECT_EQ(reloads().size(), 1u);
  EXPECT_TRUE(navigations().empty());

  // 30 s after the last one: reload.
  mock->webviews.at("main").url = page();
  mock->advance(30s);
  mock->calls.clear();
  logs.clear();
  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind::ended}));
  EXPECT_EQ(logs, std::vector<std::string>{reloading});
  EXPECT_EQ(reloads().size(), 1u);

  // Soon, with an unreadable address: reload.
  mock->advance(1s);
  mock->calls.clear();
  logs.clear();
  mock->fail_next("url");
  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind::ended}));
  EXPECT_EQ(logs, std::vector<std::string>{soon});
  EXPECT_EQ(reloads().size(), 1u);
}

TEST_F(ConsoleRecovery, AnUnresponsiveRendererIsEndedBeforeTheReloadOrTheConnectingScreen) {
  // What follows the failure, in order: a hung renderer takes no reload until it is ended.
  const auto renderer_calls = [&] {
    std::vector<std::string> found;
    for (const auto& call : mock->call_log())
      if (call.starts_with("end_renderer ") || call.starts_with("reload ") || call.starts_with("navigate "))
        found.push_back(call);
    return found;
  };
  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind::unresponsive}));
  EXPECT_EQ(renderer_calls(), (std::vector<std::string>{"end_renderer main", "reload main"}));

  mock->advance(5s);
  mock->calls.clear();
  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind::unresponsive}));
  EXPECT_EQ(renderer_calls(), (std::vector<std::string>{"end_renderer main", "navigate main " + screen_for_page()}));

  // A renderer that ended by itself is not ended again.
  mock->advance(30s);
  mock->webviews.at("main").url = page();
  mock->calls.clear();
  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind::ended}));
  EXPECT_EQ(renderer_calls(), std::vector<std::string>{"reload main"});
}

constexpr std::uint64_t mib = 1024 * 1024;

TEST_F(ConsoleRecovery, RendererMemoryReadingsTable) {
  // What one reading does: the renderer's resident size against its 2 GiB limit.
  struct Row {
    std::optional<std::uint64_t> resident;
    std::chrono::milliseconds next;
    bool ended;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 4000ms, false},  // the renderer has not told its process yet
      {300 * mib, 4000ms, false},     {1024 * mib - 1, 4000ms, false},
      {1024 * mib, 500ms, false},  // from half the limit on, read more often
      {2048 * mib, 500ms, false},  // at the limit, not past it
      {2048 * mib + 1, 4000ms, true}, {9000 * mib, 4000ms, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.resident ? std::to_string(*row.resident) : "none");
    mock->advance(60s);  // no failure soon before
    mock->webviews.at("main").url = page();
    mock->webviews.at("main").renderer_resident = row.resident;
    mock->calls.clear();
    logs.clear();
    EXPECT_EQ(check_renderer_memory(*app), row.next);
    EXPECT_EQ(calls_starting("end_renderer main").size(), row.ended ? 1u : 0u);
    EXPECT_EQ(reloads().size(), row.ended ? 1u : 0u);
    if (row.ended) {
      EXPECT_EQ(logs,
                (std::vector<std::string>{"ERROR console web process uses " + std::to_string(*row.resident / mib) +
                                              " MiB, over its limit of 2048 MiB; ending it",
                                          "ERROR console web process ended; reloading"}));
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }
}

TEST_F(ConsoleRecovery, ARendererPastItsMemoryLimitFollowsTheCrashRules) {
  const auto renderer_calls = [&] {
    std::vector<std::string> found;
    for (const auto& call : mock->call_log())
      if (call.starts_with("end_renderer ") || call.starts_with("reload ") || call.starts_with("navigate "))
        found.push_back(call);
    return found;
  };
  auto& view = mock->webviews.at("main");
  view.renderer_resident = 2100 * mib;
  (void)check_renderer_memory(*app);
  EXPECT_EQ(renderer_calls(), (std::vector<std::string>{"end_renderer main", "reload main"}));
  // The ended renderer is not read again: the new one tells its own process.
  mock->calls.clear();
  (void)check_renderer_memory(*app);
  EXPECT_TRUE(renderer_calls().empty());

  // The reloaded page grows past the limit again soon after: the connecting screen, which returns
  // to the page once the site answers.
  mock->advance(8s);
  view.renderer_resident = 2500 * mib;
  mock->calls.clear();
  (void)check_renderer_memory(*app);
  EXPECT_EQ(renderer_calls(), (std::vector<std::string>{"end_renderer main", "navigate main " + screen_for_page()}));

  // A crash soon after an end for memory counts as soon too.
  mock->advance(3s);
  view.url = page();
  mock->calls.clear();
  on_process_failed(*app, {ProcessFailed::Kind::ended});
  EXPECT_EQ(renderer_calls(), std::vector<std::string>{"navigate main " + screen_for_page()});

  // No console webview: nothing is read or ended.
  mock->webviews.erase("main");
  mock->calls.clear();
  EXPECT_EQ(check_renderer_memory(*app), 4000ms);
  EXPECT_TRUE(renderer_calls().empty());
}

TEST_F(ConsoleRecovery, TheMemoryWatchReadsEveryFewSecondsAndOftenerNearTheLimit) {
  auto& view = mock->webviews.at("main");
  const auto ended = [&] { return calls_starting("end_renderer main").size(); };
  watch_renderer_memory(*app);
  view.renderer_resident = 3000 * mib;
  mock->advance(3999ms);
  mock->run_posted();
  EXPECT_EQ(ended(), 0u);
  mock->advance(1ms);
  mock->run_posted();
  EXPECT_EQ(ended(), 1u);

  // It goes on after an end: the next renderer, near the limit, is read every half second.
  mock->advance(60s);
  mock->run_posted();
  view.renderer_resident = 1500 * mib;
  mock->advance(4s);
  mock->run_posted();
  EXPECT_EQ(ended(), 1u);
  view.renderer_resident = 2200 * mib;
  mock->advance(500ms);
  mock->run_posted();
  EXPECT_EQ(ended(), 2u);

  // A failed reading (the process gone between two readings) leaves the watch running.
  mock->advance(60s);
  mock->run_posted();
  view.renderer_resident = 2200 * mib;
  mock->fail_next_with("renderer_resident_bytes", platform::Errc::not_found);
  mock->advance(4s);
  mock->run_posted();
  EXPECT_EQ(ended(), 2u);
  mock->advance(4s);
  mock->run_posted();
  EXPECT_EQ(ended(), 3u);
}

TEST_F(ConsoleRecovery, APageGrowingFastIsEndedWellBeforeFourGigabytes) {
  // A page that starts to grow at a steady rate at any moment between two of the watch's slow
  // readings: its renderer is ended at the first reading past the limit, before it holds 4 GB.
  struct Row {
    std::uint64_t bytes_per_second;
    std::chrono::milliseconds growth_after_reading;
  };
  const std::vector<Row> rows = {
      {100'000'000, 0ms},    {100'000'000, 3900ms}, {500'000'000, 0ms},
      {500'000'000, 1100ms}, {500'000'000, 2500ms}, {500'000'000, 3990ms},
  };
  auto& view = mock->webviews.at("main");
  const auto ended = [&] { return calls_starting("end_renderer main").size(); };
  watch_renderer_memory(*app);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.bytes_per_second) + " B/s from " +
                 std::to_string(row.growth_after_reading.count()) + " ms after a reading");
    // Long after any earlier end (no failure soon before); a reading of the quiet page now.
    view.renderer_resident = 200 * mib;
    mock->advance(60s);
    mock->run_posted();
    mock->advance(row.growth_after_reading);
    mock->run_posted();
    const auto before = ended();
    std::uint64_t held_at_end = 0;
    for (std::uint64_t ms = 0; ms <= 60'000 && held_at_end == 0; ms += 10) {
      view.renderer_resident = 200 * mib + row.bytes_per_second * ms / 1000;
      const std::uint64_t held = *view.renderer_resident;
      mock->advance(10ms);
      mock->run_posted();
      if (ended() > before) held_at_end = held;
    }
    EXPECT_EQ(ended(), before + 1);
    EXPECT_GT(held_at_end, renderer_memory_limit);
    EXPECT_LT(held_at_end, std::uint64_t{4'000'000'000});
  }
}

TEST_F(ConsoleRecovery, OtherKindsAndAMissingConsoleOnlyLog) {
  const auto last = [&] {
    auto& guard = app->get<CrashGuard>();
    std::lock_guard lock(guard.lock);
    return guard.last_failure;
  };
  ASSERT_TRUE(mock->raise_process_failed("main", {ProcessFailed::Kind{3}}));
  ASSERT_TRUE(mock->raise_process_failed("main", {std::nullopt}));
  EXPECT_EQ(logs, (std::vector<std::string>{"ERROR WebView2 process failed (kind 3)",
                                            "ERROR WebView2 process failed (kind 0)"}));
  EXPECT_FALSE(last().has_value());

  // A failure that arrives once the console is gone.
  const auto late = console_engine_handlers(*app).process_failed;
  mock->webviews.erase("main");
  logs.clear();
  late({ProcessFailed::Kind::ended});
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(last().has_value());
  EXPECT_TRUE(reloads().empty());
  EXPECT_TRUE(calls_starting("end_renderer").empty());
}

}  // namespace
}  // namespace kv
