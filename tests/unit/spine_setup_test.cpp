/*
 * Checks how the application is put together: the start mode read from the arguments, the services
 * handed to the platform, and what the setup step builds on a mock backend. The fixture tests
 * build an app, then either run the mock loop or call set_up directly, and afterwards read the
 * mock's recorded calls, its windows and webviews, and the collected log lines. Work that setup
 * only queues shows up after run_posted, and background work after run_spawned, so the order of
 * these calls decides what a test can see.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "src/app/start_mode.hpp"
#include "src/app/state.hpp"
#include "src/config/config.hpp"
#include "src/console/state.hpp"
#include "src/desktop/state.hpp"
#include "src/shell/run.hpp"
#include "src/shell/setup.hpp"
#include "src/titlebar/state.hpp"
#include "src/update/state.hpp"
#include "tests/unit/spine_fixture.hpp"

namespace {

namespace platform = kv::platform;

// The match is on a whole argument and is case-sensitive. A trailing space, an attached value or
// the other spelling leaves the window visible, while a flag that is repeated or comes after other
// arguments still counts.
TEST(SpineStartMode, OnlyTheExactWholeArgumentStartsMinimised) {
  struct Case {
    std::vector<std::string> args;
    kv::StartMode mode;
  };
  const Case cases[] = {
      {{}, kv::StartMode::visible},
      {{"--minimized"}, kv::StartMode::minimised},
      {{"--verbose", "x", "--minimized", "--minimized"}, kv::StartMode::minimised},
      {{"--Minimized"}, kv::StartMode::visible},
      {{"-minimized"}, kv::StartMode::visible},
      {{"--minimized=1"}, kv::StartMode::visible},
      {{"--minimized "}, kv::StartMode::visible},
      {{"--minimised"}, kv::StartMode::visible},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::start_mode_from(c.args), c.mode) << testing::PrintToString(c.args);
  }
}

TEST(SpineServices, EightServicesInOrderWithTheirSettings) {
  int second = 0;
  auto services = kv::shell_services([&] { ++second; });
  // Stops the test here on a shorter list, because the indexed accesses below would read past its
  // end.
  ASSERT_EQ(services.size(), 8u);
  // The variant lists the kinds in the order they must be registered.
  for (std::size_t i = 0; i < services.size(); ++i) EXPECT_EQ(services[i].index(), i);

  // std::get throws if the variant holds another kind, so the order checked above matters here.
  // The second launch passes the minimised flag and the callback must still run.
  std::get<platform::SingleInstanceService>(services[0]).on_second_launch({"--minimized"}, "/tmp");
  EXPECT_EQ(second, 1);
  const auto& log = std::get<platform::LogService>(services[1]);
  EXPECT_EQ(log.level, platform::log::Level::info);
  EXPECT_EQ(log.file_name, "Kestrava Zozavo.log");
  EXPECT_EQ(log.size_limit, 1000000u);
  const auto& state = std::get<platform::WindowStateService>(services[2]);
  EXPECT_EQ(state.file_name, ".window-state.json");
  EXPECT_TRUE(state.size && state.position && state.maximized && state.fullscreen);
  // The two flags are joined with OR, so either one being set fails the check.
  EXPECT_FALSE(state.visible || state.decorations);
  // The autostart entry passes the same flag that start_mode_from accepts, so an automatic start
  // comes up minimised.
  EXPECT_EQ(std::get<platform::AutostartService>(services[3]).args, std::vector<std::string>{"--minimized"});
}

class SpineSetup : public kv::testing::SpineTest {};

TEST_F(SpineSetup, StartUpRecordsComeBeforeTheLoopAndSetupBuildsEverythingInOrder) {
  build_assembled();
  ASSERT_TRUE(app);
  // try_get answers null for a record that is not registered, so each record can be probed before
  // the loop runs. ZoomLevel and BarMenus must still be null at this point and are looked up again
  // after run().
  EXPECT_NE(app->try_get<kv::FullScreen>(), nullptr);
  EXPECT_NE(app->try_get<kv::TrayAvailable>(), nullptr);
  EXPECT_NE(app->try_get<kv::UserAgent>(), nullptr);
  EXPECT_NE(app->try_get<kv::Handoff>(), nullptr);
  EXPECT_NE(app->try_get<kv::UpdateState>(), nullptr);
  EXPECT_NE(app->try_get<kv::AlertGate>(), nullptr);
  EXPECT_NE(app->try_get<kv::CrashGuard>(), nullptr);
  EXPECT_NE(app->try_get<kv::BarRevealed>(), nullptr);
  EXPECT_NE(app->try_get<kv::TitlebarShown>(), nullptr);
  EXPECT_NE(app->try_get<kv::FindPosition>(), nullptr);
  EXPECT_NE(app->try_get<kv::TitlebarCrashGuard>(), nullptr);
  EXPECT_NE(app->try_get<kv::ProxySignIn>(), nullptr);
  EXPECT_NE(app->try_get<kv::ReturnWatch>(), nullptr);
  // Registered by the setup step.
  EXPECT_EQ(app->try_get<kv::ZoomLevel>(), nullptr);
  EXPECT_EQ(app->try_get<kv::BarMenus>(), nullptr);

  // No exit is requested, so the mock loop ends once it runs out of work.
  EXPECT_EQ(app->run(), platform::mock::MockBackend::idle_exit);

  EXPECT_NE(app->try_get<kv::ZoomLevel>(), nullptr);
  EXPECT_NE(app->try_get<kv::BarMenus>(), nullptr);
  EXPECT_NE(app->try_get<kv::OnTopItem>(), nullptr);
  // front() on an empty vector is undefined, hence the ASSERT.
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front(), "INFO Kestrava Zozavo 0.1.1 starting");

  const char* order[] = {
      "create_menu",                      // the application menus
      "create_window main visible=true",  // the main window,
      "add_webview main titlebar",        // the title bar,
      "add_webview main main  ",          // the console, empty
      "set_key_bindings main",            // the hidden key menu
      "set_webview_bounds main",          // the first layout
      "eval titlebar window.__kv && __kv.state(",
      // The engine's closures run queued, once the setup step has returned.
      "set_browser_keys_enabled titlebar false",  // browser keys off in both
      "set_browser_keys_enabled main false",
      "set_user_agent main ",  // the console's native set-up
      "navigate main kvapp://localhost/index.html",
  };
  // Begins at zero, so the first step may stand anywhere in the call log. From then on each step's
  // index must not be smaller than the one before it; calls that are not listed may come in
  // between.
  std::size_t previous = 0;
  for (const char* step : order) {
    const std::size_t at = call_index(step);
    // npos is the largest possible index. Without this check a missing call would pass the order
    // comparison and make the later steps fail in its place.
    ASSERT_NE(at, std::string::npos) << step;
    EXPECT_GE(at, previous) << step;
    previous = at;
  }
  EXPECT_FALSE(app->get<kv::FullScreen>().value.load());
  EXPECT_TRUE(mock->windows.at("main").visible);

  // The window-event handler is in place: a resize lays the webviews out again.
  mock->raise_window_event("main", kv::testing::window_event(platform::WindowEvent::Kind::resized, {1024, 560}));
  // 524 is the new height of 560 less the 36 logical pixels of the title bar.
  EXPECT_EQ(mock->webviews.at("main").bounds.size.height, 524);
}

TEST_F(SpineSetup, OnlyTheTitleBarHasTheCommandBridge) {
  build_assembled();
  ASSERT_TRUE(app);
  (void)app->run();
  const nlohmann::json maximize = {{"id", "toggle_maximize"}};
  const auto from_bar = mock->raise_page_command("titlebar", "titlebar_action", maximize);
  // The conditional keeps error() from being read on a success, which has no error to give.
  EXPECT_TRUE(from_bar) << (from_bar ? "" : from_bar.error());
  EXPECT_TRUE(mock->windows.at("main").maximized);
  // The console's pages (its connecting screen included) have no channel to post on at all.
  for (const auto& page : {std::string("kvapp://localhost/index.html"), std::string("https://console.example/")}) {
    // Just the mock's recorded address changes and no page is loaded. The refusal has to be the
    // same for the app's own page and for a remote one.
    mock->webviews.at("main").url = page;
    const auto from_console = mock->raise_page_command("main", "titlebar_action", maximize);
    ASSERT_FALSE(from_console) << page;
    EXPECT_EQ(from_console.error(), "the command bridge is unavailable") << page;
  }
}

TEST_F(SpineSetup, MinimisedStartCreatesTheWindowHiddenAndShowsItOnlyWithoutATray) {
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    build_assembled();
    ASSERT_TRUE(app);
    // Drops what was logged while the app was built, so that front() below is the first line
    // written by set_up.
    logs.clear();
    // Has to be set before set_up runs, since TrayAvailable is expected to hold what the mock
    // reports by then.
    mock->tray_host = tray;
    ASSERT_TRUE(kv::set_up(*app, kv::StartMode::minimised));
    EXPECT_EQ(app->get<kv::TrayAvailable>().value.load(), tray);
    EXPECT_TRUE(called("create_window main visible=false"));
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), "INFO Kestrava Zozavo 0.1.1 starting minimised");
    // With a tray the window stays hidden. Without one nothing would be left to open it from, so
    // the setup shows it even though it was created hidden.
    EXPECT_EQ(mock->windows.at("main").visible, !tray);
    // Shown only at the very end, after everything else is built.
    if (!tray) {
      EXPECT_GT(call_index("show main"), call_index("set_key_bindings main"));
    }
    // The console loads all the same, once the engine's queued set-up has run.
    EXPECT_EQ(mock->webviews.at("main").url, "");
    // set_up was called without a running loop, so the queued set-up of the engine waits until it
    // is run by hand here.
    mock->run_posted();
    EXPECT_EQ(mock->webviews.at("main").url, "kvapp://localhost/index.html");
  }
}

TEST_F(SpineSetup, ABarThatLoadsAgainIsSentThePageTitleAndTheWindowStateAgain) {
  build_assembled();
  ASSERT_TRUE(app);
  ASSERT_TRUE(kv::set_up(*app, kv::StartMode::visible));
  mock->run_posted();
  auto& console = mock->webviews.at("main");
  // Stops before the calls below if the console was given no title handler.
  ASSERT_TRUE(console.spec.handlers.document_title);
  console.spec.handlers.document_title("Trunks");
  console.spec.handlers.document_title("Live calls");
  auto& bar = mock->webviews.at("titlebar");
  // Forgets the scripts sent during the setup and for the two titles, so that what is compared
  // below comes from the reload alone.
  bar.scripts.clear();
  ASSERT_TRUE(mock->raise_page_load("titlebar", bar.url, platform::PageLoadEvent::started));
  // Nothing is sent when the load starts, as the new page may not have defined __kv yet and the
  // guarded script would then do nothing.
  EXPECT_TRUE(bar.scripts.empty());
  ASSERT_TRUE(mock->raise_page_load("titlebar", bar.url, platform::PageLoadEvent::finished));
  // The latest of each, once.
  EXPECT_EQ(bar.scripts, (std::vector<std::string>{"window.__kv && __kv.state({maximized:false})",
                                                   "window.__kv && __kv.title(\"Live calls\")"}));
}

TEST_F(SpineSetup, LeftoversOfAnEarlierRunAreRemovedOffTheMainLoopAfterSetup) {
  namespace fs = std::filesystem;
  // Set before the app is built, so that the Downloads folder searched by the cleanup lies inside
  // the test's own directory.
  env.set("HOME", (dir.path() / "home").string());
  const fs::path downloads = dir.path() / "home" / "Downloads";
  // Where the update checker puts its packages: the compiled-in identifier's cache folder.
  const fs::path updates = dir.path() / "XDG_CACHE_HOME" / std::string(kv::config::identifier()) / "updates";
  fs::create_directories(downloads / ".kv-download-Ab12Cd");
  fs::create_directories(downloads / ".kv-download-Ef34Gh");
  fs::create_directories(updates);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before its time is changed further down.
  std::ofstream(updates / "package-Xy56Zw") << "half";
  std::ofstream(downloads / "report.csv") << "the user's";
  // Creating the entries gives them the current time, so their dates are put back two hours only
  // after all of them exist.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const fs::path& p :
       {downloads / ".kv-download-Ab12Cd", downloads / ".kv-download-Ef34Gh", updates / "package-Xy56Zw"})
    fs::last_write_time(p, old);
  build_assembled();
  ASSERT_TRUE(app);
  ASSERT_TRUE(kv::set_up(*app, kv::StartMode::visible));
  EXPECT_TRUE(fs::exists(downloads / ".kv-download-Ab12Cd")) << "not on the main loop";
  // Runs the background work by hand. The folder checked just before was still there, which shows
  // that set_up had left the removal to this step.
  mock->run_spawned();
  EXPECT_FALSE(fs::exists(downloads / ".kv-download-Ab12Cd"));
  EXPECT_FALSE(fs::exists(downloads / ".kv-download-Ef34Gh"));
  EXPECT_FALSE(fs::exists(updates / "package-Xy56Zw"));
  // report.csv lies in the same folder but lacks the .kv-download- prefix, and its date was not
  // put back.
  EXPECT_TRUE(fs::exists(downloads / "report.csv"));
  // Two folders and one package were planted. Each kind is summed up in a single line, not one
  // line for each entry.
  EXPECT_EQ(std::ranges::count(logs, std::string("INFO removed 2 unfinished download folders left by an earlier run")),
            1);
  EXPECT_EQ(std::ranges::count(logs, std::string("INFO removed 1 update package left by an earlier run")), 1);
}

TEST_F(SpineSetup, WindowRestoredInFullScreenStartsWithoutTheBar) {
  // Must be in place before set_up creates the window, because the saved state is applied then.
  kv::testing::write_text(data_dir() / ".window-state.json", R"({
  "main": {
    "width": 1920, "height": 1080, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
    "maximized": false, "visible": true, "decorated": false, "fullscreen": true
  }
})");
  build_assembled();
  ASSERT_TRUE(app);
  ASSERT_TRUE(kv::set_up(*app, kv::StartMode::visible));
  // The record has to follow the restored window. The layout reads it, so a value left at false
  // would keep the bar visible and the console 36 pixels down.
  EXPECT_TRUE(app->get<kv::FullScreen>().value.load());
  EXPECT_FALSE(mock->webviews.at("titlebar").visible);
  EXPECT_EQ(mock->webviews.at("main").bounds.position.y, 0);
}

TEST_F(SpineSetup, AFailingStepEndsTheSetupWithItsError) {
  for (const char* step :
       {"create_menu", "create_window", "add_webview", "set_key_bindings", "set_window_event_handler"}) {
    // Builds the app again for each step, so that no half-finished setup is carried over into the
    // next case.
    build_assembled();
    ASSERT_TRUE(app);
    mock->fail_next(step);
    auto done = kv::set_up(*app, kv::StartMode::visible);
    ASSERT_FALSE(done.has_value()) << step;
    // The backend's message must come through unchanged, for example "mock: create_menu failed",
    // so that the caller can tell which step ended the setup.
    EXPECT_EQ(done.error().message, "mock: " + std::string(step) + " failed") << step;
  }
}

}  // namespace
