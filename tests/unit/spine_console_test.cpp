/*
 * Covers how the two webviews are described and how the console's engine is started. The plain
 * tests inspect the specifications and call their handlers directly, without an application. The
 * `SpineConsoleEngine` tests build a bare application on the mock backend, call
 * `set_up_console_engine`, run the posted work and then compare the recorded calls, the stored
 * user agent and the log lines. That order matters, as the effects are checked only after
 * `run_posted`.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/state.hpp"
#include "src/console/webview.hpp"
#include "tests/unit/spine_fixture.hpp"

namespace {

using kv::platform::NavigationDecision;

TEST(SpineConsoleWebview, ContextMenuScriptIsEmbeddedByteForByte) {
  const std::string_view script = kv::context_menu_script();
  // Both the length and the text are pinned, so an edit to the script file needs this number
  // changed as well.
  EXPECT_EQ(script.size(), 367u);
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.front(), '\n');
  EXPECT_EQ(script.back(), '\n');
  EXPECT_EQ(script,
            kv::testing::read_text(std::filesystem::path(KV_SOURCE_DIR) / "src/console/scripts/context_menu.js"));
}

TEST(SpineConsoleWebview, ConsoleStartsEmptyOnTheConnectingScreenColourWithOnlyTheMenuScript) {
  int navigations = 0;
  kv::platform::WebviewHandlers handlers;
  // A counting handler, used at the end to prove that the specification carries the caller's own
  // handler and not a replacement.
  handlers.navigation = [&](const kv::platform::NavigationRequest&) {
    ++navigations;
    return NavigationDecision::allow;
  };
  const auto spec = kv::console_webview_spec(handlers);
  EXPECT_EQ(spec.label, "main");
  // Nothing before the connecting screen, which the engine set-up loads first.
  EXPECT_EQ(spec.url, "");
  EXPECT_EQ(spec.background.r, 0x0F);
  EXPECT_EQ(spec.background.g, 0x0D);
  EXPECT_EQ(spec.background.b, 0x0A);
  EXPECT_EQ(spec.background.a, 0xFF);
  EXPECT_EQ(spec.init_scripts, std::vector<std::string>{std::string(kv::context_menu_script())});
  // Its renderer runs the remote console, in processes apart from the title bar's.
  EXPECT_TRUE(spec.remote_pages);
  ASSERT_TRUE(spec.handlers.navigation);
  spec.handlers.navigation({.url = "about:blank"});
  EXPECT_EQ(navigations, 1);
}

TEST(SpineConsoleWebview, TitlebarStaysOnPackagedPagesAndOpensNothing) {
  const auto spec = kv::titlebar_webview_spec();
  EXPECT_EQ(spec.label, "titlebar");
  EXPECT_EQ(spec.url, "kvapp://localhost/titlebar.html");
  EXPECT_EQ(spec.init_scripts, std::vector<std::string>{"window.__KV_OS='linux';"});
  EXPECT_FALSE(spec.file_drop);
  EXPECT_FALSE(spec.remote_pages);
  EXPECT_EQ(spec.background.r, 0x15);
  EXPECT_EQ(spec.background.g, 0x12);
  EXPECT_EQ(spec.background.b, 0x0E);
  // The title bar has no use for these events, so their handlers must stay empty; only navigation
  // and new windows are decided, both below.
  EXPECT_FALSE(spec.handlers.page_load || spec.handlers.document_title || spec.handlers.download ||
               spec.handlers.permission);
  struct Case {
    const char* url;
    NavigationDecision decision;
  };
  // The fourth address only looks local: everything before the @ is user information, and the host
  // is elsewhere.example. A check on the beginning of the text could be misled by it.
  for (const Case& c : {Case{"kvapp://localhost/titlebar.html", NavigationDecision::allow},
                        Case{"http://kvapp.localhost/titlebar.html", NavigationDecision::refuse},
                        Case{"https://localhost:8443/dashboard", NavigationDecision::refuse},
                        Case{"http://kvapp.localhost@elsewhere.example/", NavigationDecision::refuse},
                        Case{"about:blank", NavigationDecision::refuse}}) {
    EXPECT_EQ(spec.handlers.navigation({.url = c.url}), c.decision) << c.url;
  }
  // Even a packaged page may not open as a new window, so the refusal does not depend on the
  // address.
  kv::platform::NewWindowRequest popup;
  popup.url = "kvapp://localhost/index.html";
  EXPECT_EQ(spec.handlers.new_window(popup), kv::platform::NewWindowDecision::refuse);
}

TEST(SpineConsoleWebview, UserAgentIsTheTrimmedDefaultOneSpaceAndTheToken) {
  struct Case {
    const char* engine_default;
    const char* expected;
  };
  // White space is removed from both ends of the default, then one space joins the token. Without
  // the trimming, the second default would carry its carriage return and line feed into a request
  // header.
  for (const Case& c :
       {Case{"Mozilla/5.0 (X11) Safari/605.1.15", "Mozilla/5.0 (X11) Safari/605.1.15 ROVivozuZeriroz/0.1.1"},
        Case{"  Mozilla/5.0 Safari \t\r\n", "Mozilla/5.0 Safari ROVivozuZeriroz/0.1.1"},
        Case{"Mozilla/5.0   ", "Mozilla/5.0 ROVivozuZeriroz/0.1.1"}}) {
    EXPECT_EQ(kv::console_user_agent(c.engine_default, kv::config::user_agent_token()), c.expected) << c.engine_default;
  }
}

// Starts each test with the window and both webviews already created but the engine not yet set
// up, so the tests can watch the set-up step by itself.
class SpineConsoleEngine : public kv::testing::SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    build_bare();
    // A fatal assertion inside `build_bare` returns only from that helper, so the pointer is
    // checked again before it is dereferenced.
    ASSERT_TRUE(app);
    ASSERT_TRUE(kv::create_main_window(*app, kv::StartMode::visible, kv::titlebar_webview_spec(),
                                       kv::console_webview_spec({})));
    // The trailing space shows whether the set-up trims the engine's default before adding the
    // token.
    mock->webviews.at("main").user_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 ";
    // Drops the calls made while creating the window, leaving the log with just those of the
    // set-up under test.
    mock->calls.clear();
  }
  std::string user_agent() const {
    auto& record = app->get<kv::UserAgent>();
    std::lock_guard lock(record.lock);
    return record.value;
  }
};

TEST_F(SpineConsoleEngine, KeysOffInBothThenUserAgentEventsAndTheConnectingScreen) {
  int completed = 0, failed = 0;
  double zoom = 0;
  kv::set_up_console_engine(*app,
                            {.navigation_completed = [&](const kv::platform::NavigationCompleted&) { ++completed; },
                             .process_failed = [&](const kv::platform::ProcessFailed&) { ++failed; },
                             .zoom_changed = [&](double factor) { zoom = factor; }});
  mock->run_posted();

  const std::string agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 ROVivozuZeriroz/0.1.1";
  // The whole sequence is compared, so order counts: keys are turned off in both webviews first,
  // and the user agent is set before the navigation so that the first page load already uses it.
  EXPECT_EQ(mock->call_log(),
            (std::vector<std::string>{"set_browser_keys_enabled titlebar false", "set_browser_keys_enabled main false",
                                      "set_user_agent main " + agent, "navigate main kvapp://localhost/index.html"}));
  EXPECT_EQ(user_agent(), agent);
  EXPECT_EQ(mock->webviews.at("main").url, "kvapp://localhost/index.html");

  // Raised by hand on the mock to show that the three callbacks are connected to the console
  // webview. The factor 1.25 is exact in binary, so comparing it for equality is sound.
  mock->raise_navigation_completed(
      "main", {.success = true, .http_status = 200, .web_error = std::nullopt, .url = std::nullopt});
  mock->raise_process_failed("main", {.kind = kv::platform::ProcessFailed::Kind::ended});
  mock->raise_zoom_changed("main", 1.25);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(zoom, 1.25);
  EXPECT_TRUE(logs.empty());
}

TEST_F(SpineConsoleEngine, WithoutAnEngineTheConsoleStaysEmptyAndTheFailureIsLogged) {
  mock->engine_available = false;
  kv::set_up_console_engine(*app, {});
  mock->run_posted();
  // Without an engine nothing else may happen: one error line, no navigation, no user agent and an
  // empty record.
  EXPECT_EQ(logs, std::vector<std::string>{"ERROR WebView2 core unavailable"});
  EXPECT_FALSE(called("navigate"));
  EXPECT_FALSE(called("set_user_agent"));
  EXPECT_EQ(mock->webviews.at("main").url, "");
  EXPECT_EQ(user_agent(), "");
}

TEST_F(SpineConsoleEngine, UnreadableDefaultUserAgentLeavesTheRecordEmptyAndTheConsoleStillLoads) {
  // Makes the reading of the default user agent fail. The failure is tolerated: the engine keeps
  // its own agent, the record stays empty, nothing is logged, and the connecting screen is still
  // loaded.
  mock->fail_next("user_agent");
  kv::set_up_console_engine(*app, {});
  mock->run_posted();
  EXPECT_EQ(user_agent(), "");
  EXPECT_FALSE(called("set_user_agent"));
  EXPECT_TRUE(mock->was_called("navigate main kvapp://localhost/index.html"));
  EXPECT_TRUE(logs.empty());
}

}  // namespace
