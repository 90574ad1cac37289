// Every action id of the dispatcher against the mock backend.
#include <string>
#include <vector>

#include "src/app/window.hpp"
#include "src/console/webview.hpp"
#include "src/titlebar/keys.hpp"
#include "src/titlebar/menus.hpp"
#include "src/titlebar/view.hpp"
#include "tests/unit/titlebar_fixture.hpp"

namespace kv::testing {
namespace {

using Calls = std::vector<std::string>;

// Shared setup for the dispatcher tests. Most of them open the mock window, clear its call log,
// dispatch one id and compare the log or the mock's state with what that id should cause. Tests
// about an absent window skip open_window().
class TitlebarDispatch : public TitlebarTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, because the next line already uses app.
    TitlebarTest::SetUp();
    app->manage<ZoomLevel>();
  }
};

// Checks the complete log in order, so navigation must come before the window is brought up. For
// "live" the first entry is "navigate main " + origin() + "/dashboard/vizizo/live", and the focus
// and dialog calls follow.
TEST_F(TitlebarDispatch, ConsolePagesShowTheWindowAtTheirPath) {
  const std::pair<const char*, const char*> pages[] = {
      {"overview", "/dashboard/vizizo"},
      {"live", "/dashboard/vizizo/live"},
      {"cdrs", "/dashboard/vizizo/cdrs"},
      {"trunks", "/dashboard/vizizo/trunks"},
      {"routing", "/dashboard/vizizo/routing"},
      {"customers", "/dashboard/vizizo/customers"},
      {"billing", "/dashboard/vizizo/billing"},
      {"noc", "/dashboard/vizizo/noc"},
      {"marketplace", "/dashboard/marketplace"},
      {"settings", "/dashboard/settings"},
      {"help", "/help"},
      {"status", "/status"},
      {"support", "/dashboard/support"},
  };
  open_window();
  for (auto [id, path] : pages) {
    // Set again on each pass, because the expected log contains "unminimize main" and the pass
    // before has already restored the window.
    mock->windows["main"].minimized = true;
    // Drops what the previous pass logged, so the comparison sees the calls of one action.
    mock->calls.clear();
    dispatch_action(*app, id);
    EXPECT_EQ(mock->call_log(), (Calls{"navigate main " + origin() + path, "unminimize main", "show main", "focus main",
                                       "focus_webview main", "present_dialogs"}))
        << id;
    // The log shows that a navigation was asked for; these two checks show that the mock webview
    // really ended up at the address and with focus.
    EXPECT_EQ(mock->webviews["main"].url, origin() + path);
    EXPECT_TRUE(mock->webviews["main"].focused);
  }
}

TEST_F(TitlebarDispatch, PlainActionsAndTheirEffects) {
  // Exact logs for a window that is not minimized, which is why "open" has no unminimize entry
  // here. "tray_reload" is the four calls of "open" followed by the reload. The find and menu
  // actions run in the titlebar webview, where "window.__kv &&" makes the script do nothing while
  // __kv is undefined.
  const std::pair<const char*, Calls> cases[] = {
      {"open", {"show main", "focus main", "focus_webview main", "present_dialogs"}},
      {"back", {"eval main history.back()"}},
      {"forward", {"eval main history.forward()"}},
      {"reload", {"reload main"}},
      {"tray_reload", {"show main", "focus main", "focus_webview main", "present_dialogs", "reload main"}},
      {"print", {"print main"}},
      {"find", {"focus_webview titlebar", "eval titlebar window.__kv && __kv.openFind()"}},
      {"minimize", {"minimize main"}},
      {"focus_main", {"focus_webview main"}},
      {"menu_file", {"eval titlebar window.__kv && __kv.openMenu(\"file\")"}},
      {"menu_edit", {"eval titlebar window.__kv && __kv.openMenu(\"edit\")"}},
      {"menu_view", {"eval titlebar window.__kv && __kv.openMenu(\"view\")"}},
      {"menu_go", {"eval titlebar window.__kv && __kv.openMenu(\"go\")"}},
      {"menu_help", {"eval titlebar window.__kv && __kv.openMenu(\"help\")"}},
  };
  open_window();
  for (const auto& [id, calls] : cases) {
    mock->calls.clear();
    dispatch_action(*app, id);
    EXPECT_EQ(mock->call_log(), calls) << id;
  }
  // Checked once after the loop, so it covers all the ids in the table.
  EXPECT_FALSE(mock->exit_requested());
}

// Ids must match exactly. The list has wrong case, a trailing space, a menu prefix with no name or
// an unknown one, and a known id with other text in front of it.
TEST_F(TitlebarDispatch, UnknownAndMiscasedIdsDoNothing) {
  open_window();
  for (auto id : {"", "Reload", "RELOAD", "reload ", "Quit", "menu_", "menu_tools", "menu_File", "key:F5|reload",
                  "tray", "zoom", "on-top", "full_screen"}) {
    dispatch_action(*app, id);
  }
  // The log is not cleared after open_window(), so an empty log here also relies on that helper
  // leaving no entries behind.
  EXPECT_EQ(mock->call_log(), Calls{});
  EXPECT_FALSE(mock->exit_requested());
  // An unknown id is dropped silently: it must not write a log line either.
  EXPECT_EQ(logs, std::vector<std::string>{});
}

// open_window() is left out on purpose, so an action that looks up the window or a webview finds
// nothing and must return without a backend call.
TEST_F(TitlebarDispatch, MissingWindowOrWebviewsMakeActionsDoNothing) {
  for (auto id : {"live", "open", "back", "forward", "reload", "tray_reload", "print", "find", "minimize",
                  "toggle_maximize", "focus_main", "menu_go", "fullscreen", "on_top", "sign_out"}) {
    dispatch_action(*app, id);
  }
  EXPECT_EQ(mock->call_log(), Calls{});
}

TEST_F(TitlebarDispatch, ToggleMaximizeFollowsTheWindowState) {
  open_window();
  dispatch_action(*app, "toggle_maximize");
  EXPECT_TRUE(mock->windows["main"].maximized);
  dispatch_action(*app, "toggle_maximize");
  EXPECT_FALSE(mock->windows["main"].maximized);
  // The window is set to maximized so that a successful read would lead to the opposite call.
  // "maximize main" can then only come from the failed read, which counts as not maximized.
  mock->windows["main"].maximized = true;
  mock->fail_next("is_maximized");
  mock->calls.clear();
  dispatch_action(*app, "toggle_maximize");
  EXPECT_EQ(mock->call_log(), Calls{"maximize main"});
}

TEST_F(TitlebarDispatch, QuitExitsWithCodeZero) {
  open_window();
  dispatch_action(*app, "quit");
  // Compares the exit code itself; tests that expect no quit use EXPECT_FALSE on the same call.
  EXPECT_EQ(mock->exit_requested(), 0);
}

// The window is brought up first in all cases, then the page's address decides between running the
// script in place and navigating to the sign-in page. The script uses addresses relative to the
// page, so it must not run on a foreign origin.
TEST_F(TitlebarDispatch, SignOutRunsTheScriptOnlyOnAConsolePage) {
  const std::string sign_in = "navigate main " + origin() + "/desktop/login?next=/dashboard/vizizo";
  const std::string shown[] = {"show main", "focus main", "focus_webview main", "present_dialogs"};
  struct Case {
    std::string page;
    bool script;
  };
  const Case cases[] = {
      {origin() + "/dashboard/vizizo/live", true},
      {"https://www." + origin().substr(8) + "/dashboard", true},
      {"https://" + std::string(config::console_host()) + ":" + std::to_string(config::console_port() + 1) +
           "/dashboard",
       false},
      {"http://" + std::string(config::console_host()) + ":8443/dashboard", false},
      {config::connecting_screen_url() + "?next=x", false},
      {"https://evil.example/dashboard", false},
      {"https://" + std::string(config::console_host()) + ".evil.example/", false},
      {"about:blank", false},
  };
  open_window();
  for (const auto& c : cases) {
    // Written straight into the mock, so no navigation is logged, and renewed on each pass because
    // a sign-in navigation may have replaced it.
    mock->webviews["main"].url = c.page;
    mock->calls.clear();
    dispatch_action(*app, "sign_out");
    Calls expected(std::begin(shown), std::end(shown));
    // The last entry is the one that differs: the script's eval on a console page, the sign-in
    // navigation elsewhere.
    expected.push_back(c.script ? "eval main " + std::string(sign_out_script()) : sign_in);
    EXPECT_EQ(mock->call_log(), expected) << c.page;
  }
  // The address cannot be read: straight to the sign-in page.
  mock->webviews["main"].url = origin() + "/dashboard";
  mock->fail_next("url");
  mock->calls.clear();
  // Called directly instead of through dispatch_action(), so the four calls that bring the window
  // up are not expected.
  sign_out(*app);
  EXPECT_EQ(mock->call_log(), Calls{sign_in});
}

// Looks for fixed pieces of the script text without running it. Addresses that begin with "/" are
// resolved by the browser against the page the script runs in.
TEST_F(TitlebarDispatch, SignOutScriptTalksOnlyToItsOwnOrigin) {
  auto script = sign_out_script();
  EXPECT_NE(script.find("\"vorn_token\""), std::string_view::npos);
  EXPECT_NE(script.find("fetch(\"/api/v1/auth/logout\""), std::string_view::npos);
  EXPECT_NE(script.find("location.replace(\"/desktop/login?next=/dashboard/vizizo\")"), std::string_view::npos);
  EXPECT_EQ(script.find("://"), std::string_view::npos) << "no absolute address in the script";
}

TEST_F(TitlebarDispatch, CloseToTrayHidesAndHintsOnce) {
  open_window();
  // Set by hand; without it close_tray takes the quitting path tested in the next test.
  app->get<TrayAvailable>().value = true;
  dispatch_action(*app, "close_tray");
  EXPECT_FALSE(mock->windows["main"].visible);
  // This marker file is what limits the hint to one showing, since it outlasts the single call.
  EXPECT_EQ(read_data_file("tray-hint-shown"), "1");
  const std::pair<std::string, std::string> hint{
      "Kestrava Zozavo", "Kestrava Zozavo is still running in the tray. Use Quit in the tray menu to close it."};
  EXPECT_EQ(mock->notifications(), (std::vector<std::pair<std::string, std::string>>{hint}));
  // Shown again by hand, so that the second close has something to hide.
  mock->windows["main"].visible = true;
  dispatch_action(*app, "close_tray");
  EXPECT_FALSE(mock->windows["main"].visible);
  // Still one: the marker from the first close suppresses a second hint.
  EXPECT_EQ(mock->notifications().size(), 1u);
  EXPECT_FALSE(mock->exit_requested());
}

// With TrayAvailable left as the fixture sets it, close_tray asks for an exit instead of hiding.
// The window stays visible, and neither marker nor hint is produced, so a later close to a real
// tray can still show the hint.
TEST_F(TitlebarDispatch, CloseWithoutATrayQuits) {
  open_window();
  dispatch_action(*app, "close_tray");
  EXPECT_EQ(mock->exit_requested(), 0);
  EXPECT_TRUE(logged("INFO no tray available; closing the window quits"));
  EXPECT_TRUE(mock->windows["main"].visible);
  EXPECT_FALSE(read_data_file("tray-hint-shown"));
  EXPECT_TRUE(mock->notifications().empty());
}

// Two failures at once: the marker cannot be saved and the notification fails. Each must end in
// its own warning, and the first must not stop the second step from being tried.
TEST_F(TitlebarDispatch, UnwritableHintMarkerIsLoggedAndTheHintShownAnyway) {
  open_window();
  app->get<TrayAvailable>().value = true;
  mock->fail_next("notify");
  // A file where the data folder should be: the marker cannot be written.
  std::filesystem::create_directories(app->data_dir().parent_path());
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // close_tray runs.
  std::ofstream(app->data_dir()) << "not a folder";
  dispatch_action(*app, "close_tray");
  // Compares just the start of the line, leaving the reason after the colon open.
  EXPECT_TRUE(std::ranges::any_of(
      logs, [](const std::string& line) { return line.starts_with("WARN could not save tray-hint-shown: "); }));
  // The notification's failure is looked for after the posted tasks have run, so they must be run
  // before the log is checked.
  mock->run_posted();
  EXPECT_TRUE(logged("WARN notification failed: mock: notify failed"));
}

TEST_F(TitlebarDispatch, KeysReachTheDispatcherThroughTheMenuEventListener) {
  open_window();
  ASSERT_TRUE(install_key_menu(*app).has_value());
  // One binding for each row of key_table; a row that fails to bind shows up as a smaller count.
  EXPECT_EQ(mock->windows["main"].key_bindings.size(), key_table.size());
  const std::pair<std::string, std::string> presses[] = {
      {"Ctrl+R", "reload main"},
      {"F5", "reload main"},
      {"Ctrl+P", "print main"},
      {"Alt+ArrowLeft", "eval main history.back()"},
      {"Alt+ArrowRight", "eval main history.forward()"},
      {"Alt+G", "eval titlebar window.__kv && __kv.openMenu(\"go\")"},
      {"Ctrl+L", "navigate main " + origin() + "/dashboard/vizizo/live"},
  };
  for (const auto& [keys, effect] : presses) {
    mock->calls.clear();
    ASSERT_TRUE(mock->press_key("main", keys)) << keys;
    auto calls = mock->call_log();
    // Stops the test before calls[1] could read past the end. The effect is the second entry, and
    // "Ctrl+L" logs more after it, so the whole log is not compared.
    ASSERT_GE(calls.size(), 2u) << keys;
    EXPECT_EQ(calls[1], effect) << keys;
  }
  mock->calls.clear();
  ASSERT_TRUE(mock->press_key("main", "Ctrl+Q"));
  EXPECT_EQ(mock->exit_requested(), 0);
}

TEST_F(TitlebarDispatch, PointerBackAndForwardButtonsOverTheConsoleGoWhereItsKeysGo) {
  // Opened without the helper's webviews, so that the test can add its own from the program's
  // webview specs.
  open_window(false, false);
  auto console = console_webview_spec({});
  console.url = origin() + "/dashboard/vizizo";
  // The bar takes the top 36 units and the console the 864 below it, 900 in total.
  ASSERT_TRUE(mock->add_webview("main", titlebar_webview_spec(), {{0, 0}, {1440, 36}}).has_value());
  ASSERT_TRUE(mock->add_webview("main", console, {{0, 36}, {1440, 864}}).has_value());
  const std::pair<unsigned, std::string> presses[] = {
      {8, "eval main history.back()"},
      {9, "eval main history.forward()"},
  };
  for (const auto& [button, effect] : presses) {
    mock->calls.clear();
    ASSERT_TRUE(mock->press_pointer_button("main", button)) << button;
    auto calls = mock->call_log();
    ASSERT_GE(calls.size(), 2u) << button;
    EXPECT_EQ(calls[1], effect) << button;
  }
  // Other buttons, and any button over the bar, are the engine's: no action runs.
  for (const auto& [label, button] : {std::pair{"main", 1u}, {"main", 3u}, {"titlebar", 8u}, {"titlebar", 9u}}) {
    mock->calls.clear();
    // A false result means the press was not taken. The single log entry is the press itself, with
    // no action after it.
    EXPECT_FALSE(mock->press_pointer_button(label, button)) << label << " " << button;
    EXPECT_EQ(mock->call_log().size(), 1u) << label << " " << button;
  }
}

TEST_F(TitlebarDispatch, PrintWindowActionPrintsOnlyThatPrintWindow) {
  open_window();
  platform::WindowSpec window;
  window.label = "print-3";
  platform::WebviewSpec webview;
  webview.label = "print-3";
  // The popup is tied to the main webview through that webview's opener token, so open_window()
  // has to come first.
  ASSERT_TRUE(mock->create_popup_window(window, webview, platform::PopupOpener{mock->webviews["main"].opener_token}));
  mock->calls.clear();
  // The key id and the plain "print_window:" id must both end in the same single print call.
  on_menu_event(*app, print_window_key_id("print-3"));
  EXPECT_EQ(mock->call_log(), Calls{"print print-3"});
  // Its page menu's "Print…" reports the action itself.
  mock->calls.clear();
  on_menu_event(*app, "print_window:print-3");
  EXPECT_EQ(mock->call_log(), Calls{"print print-3"});
  // Nothing but an existing print window: not the console, not the bar, not a window gone.
  for (const char* label : {"main", "titlebar", "print-4", ""}) {
    mock->calls.clear();
    // "main" exists but is no print window, so finding the label is not enough; "print-4" has the
    // right form but was not created.
    dispatch_action(*app, std::string("print_window:") + label);
    EXPECT_EQ(mock->call_log(), Calls{}) << label;
  }
}

// Without open_window() there is no window to attach the keys to, and the result holds no value.
TEST_F(TitlebarDispatch, KeyMenuNeedsTheMainWindow) { EXPECT_FALSE(install_key_menu(*app).has_value()); }

TEST_F(TitlebarDispatch, AutostartTogglesAndMarksTheTrayItem) {
  platform::MenuSpec tray{"tray", {platform::MenuCheckItem{"autostart", "Start at login", false, true, {}}}};
  auto menu = mock->create_menu(tray);
  ASSERT_TRUE(menu.has_value());
  // Hands the created item's id to the app, which lets the action mark that item in the tray menu.
  app->manage<AutostartItem>(AutostartItem{menu->check_items.front()});
  ASSERT_EQ(app->autostart_enabled(), false);
  dispatch_action(*app, "autostart");
  // The setting and the check mark are compared after both toggles, as they must change together.
  EXPECT_EQ(app->autostart_enabled(), true);
  EXPECT_TRUE(mock->check_items[menu->check_items.front().value].checked);
  dispatch_action(*app, "autostart");
  EXPECT_EQ(app->autostart_enabled(), false);
  EXPECT_FALSE(mock->check_items[menu->check_items.front().value].checked);
}

}  // namespace
}  // namespace kv::testing
