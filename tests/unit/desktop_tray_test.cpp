/*
 * Drives the tray icon, its menu, the start-at-login item, notification clicks and the reload
 * after a browser hand-off through a mock backend. A test builds the application, bends the mock
 * or the files on disk if its case needs that, and then runs set_up, which reads both. From there
 * it raises window, tray or page events on the mock and reads the outcome from the mock's windows,
 * menus and call list, the application's stored state and the log lines. Time moves when a test
 * advances the mock's clock. Tests that loop over cases call TearDown and SetUp themselves, so
 * that one case leaves nothing for the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/config/config.hpp"
#include "src/console/downloads.hpp"
#include "src/desktop/autostart.hpp"
#include "src/desktop/handoff.hpp"
#include "src/desktop/state.hpp"
#include "src/desktop/tray.hpp"
#include "src/shell/setup.hpp"
#include "tests/unit/spine_fixture.hpp"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;
using Kind = platform::WindowEvent::Kind;

// What one tray menu entry is, in words a table can hold.
std::string describe(const platform::MenuEntry& entry) {
  // One overload for each kind of entry, chosen by std::visit; an entry kind without an overload
  // would not compile. Marks such as " keys" or " disabled" are added when they apply, so an
  // expected string without them also claims that the entry has no accelerator.
  struct Describe {
    std::string operator()(const platform::MenuItem& item) const {
      return "item " + item.id + " " + item.text + (item.enabled ? "" : " disabled") +
             (item.accelerator ? " keys" : "");
    }
    // Leaves out whether the check item is enabled. The test of the managed settings reads that
    // from the entry itself.
    std::string operator()(const platform::MenuCheckItem& item) const {
      return "check " + item.id + " " + item.text + (item.checked ? " on" : " off") + (item.accelerator ? " keys" : "");
    }
    std::string operator()(const platform::MenuSeparator&) const { return "separator"; }
    std::string operator()(const platform::MenuStandardItem& item) const {
      // An About entry without a text becomes "about ?", which fails the comparison with a
      // readable difference instead of throwing from an empty optional.
      return item.kind == platform::MenuStandardItem::Kind::about ? "about " + item.text.value_or("?") : "standard";
    }
  };
  return std::visit(Describe{}, entry);
}

// Compares whole lists, so a missing, extra or moved entry fails, separators included. The
// positions matter to other tests too: counting from zero with the separators, About is 11 and the
// check item is 12.
TEST(DesktopTrayMenu, FourteenEntriesInOrderWithTheCheckMarkAsGiven) {
  const std::vector<std::string> expected = {
      "item open Open Zozavo",
      "separator",
      "item live Live calls",
      "item cdrs Call records",
      "item noc NOC",
      "item billing Billing",
      "separator",
      "item tray_reload Reload",
      "item help Help",
      "item sign_out Sign out",
      "separator",
      "about About Kestrava Zozavo",
      "check autostart Start at login off",
      "item quit Quit Kestrava Zozavo",
  };
  // Both values run against the same list, with entry 12 alone rewritten for true. This shows that
  // the argument changes the mark and nothing else in the menu.
  for (const bool registered : {false, true}) {
    const auto spec = tray_menu_spec(registered);
    std::vector<std::string> got;
    for (const auto& entry : spec.entries) got.push_back(describe(entry));
    auto want = expected;
    if (registered) want[12] = "check autostart Start at login on";
    EXPECT_EQ(got, want);
    // The About entry carries the Help menu's About information.
    const auto& about = std::get<platform::MenuStandardItem>(spec.entries[11]);
    // Has to stop the test when it fails, because the next lines dereference the optional.
    ASSERT_TRUE(about.about.has_value());
    EXPECT_EQ(about.about->name, "Kestrava Zozavo");
    EXPECT_EQ(about.about->website, config::console_origin() + "/");
  }
}

// Pins both edges of the reload range: 3 s itself still keeps the hand-off, one nanosecond more
// reloads, and 14400 s, which is four hours, drops it. The rows just inside the edges would catch
// an elapsed time cut to whole seconds: 3 s + 1 ns would become 3 s and be kept.
TEST(DesktopHandoff, MoreThanThreeSecondsAndUnderFourHoursReloads) {
  struct Case {
    // Needs nanosecond precision for the 3s + 1ns row, since a duration does not convert
    // implicitly to a coarser one.
    std::chrono::steady_clock::duration elapsed;
    HandoffVerdict verdict;
  };
  const Case cases[] = {
      {0s, HandoffVerdict::keep},
      {2999ms, HandoffVerdict::keep},
      {3s, HandoffVerdict::keep},  // exactly 3 s is too early
      {3s + 1ns, HandoffVerdict::reload},
      {10s, HandoffVerdict::reload},
      {14399s + 999ms, HandoffVerdict::reload},  // 14399 whole seconds
      {14400s, HandoffVerdict::drop},
      {5h, HandoffVerdict::drop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handoff_verdict(c.elapsed), c.verdict) << std::chrono::duration<double>(c.elapsed).count() << " s";
  }
}

// Adds tray helpers to the shared fixture, whose app, mock, logs and temporary directory they use.
// They read through those members at each call, so they go on working after a test has replaced
// the fixture's contents with TearDown and SetUp.
class DesktopTray : public SpineTest {
 protected:
  // The application as start-up builds it, set up in `mode`.
  void start(StartMode mode = StartMode::visible) {
    // A failed ASSERT in here returns from start() alone and the calling test carries on. Tests
    // that must change the mock between building and setting up make these two calls themselves.
    build_assembled();
    ASSERT_TRUE(app);
    ASSERT_TRUE(set_up(*app, mode));
  }
  // Reads what the program concluded, not the mock's tray_host, so a test can set the one and
  // check the other.
  bool tray_available() { return app->get<TrayAvailable>().value.load(); }
  const platform::mock::MockBackend::Window& main_window() { return mock->windows.at("main"); }
  // XDG_CONFIG_HOME is a plain folder name here, inside the test's temporary directory, so entries
  // written or removed by a test stay out of the user's real configuration.
  std::filesystem::path autostart_entry() const {
    return dir.path() / "XDG_CONFIG_HOME" / "autostart" / (identifier + ".desktop");
  }
  // Clears the call list first, so the result tells whether this one focus event caused a reload;
  // a reload from an earlier focus does not count. Calls recorded before it are lost to the test.
  bool focus_main() {
    mock->calls.clear();
    mock->raise_window_event("main", window_event(Kind::focused));
    return mock->was_called("reload main");
  }
  // Stamps the hand-off with the mock's clock, so a later advance() is exactly the elapsed time
  // the verdict sees. The lock is held because `at` belongs to state shared under it.
  void hand_off() {
    std::lock_guard lock(app->get<Handoff>().lock);
    app->get<Handoff>().at = mock->now();
  }
  // Matches whole lines, level word included, so a line with anything added counts as a different
  // one.
  int logged(const std::string& line) const { return static_cast<int>(std::ranges::count(logs, line)); }
  // The console shows one of its pages, where it may raise alerts.
  void on_console_page() { mock->webviews.at("main").url = config::console_origin() + "/dashboard/vizizo/live"; }
  // Sends the alert the way the page does, as a title with a fixed prefix followed by JSON. The
  // body is the same each time, so two alerts differ by their title alone, and a repeated title
  // makes a repeated alert. The page must be on the console's origin for the alert to be shown.
  void console_alert(const std::string& title) {
    ASSERT_TRUE(mock->raise_title(
        "main", "\xE2\x81\xA3kvd:" + nlohmann::json{{"k", "alert"}, {"title", title}, {"body", "b"}}.dump()));
  }
  // Needs at least one notification: with none, the unsigned subtraction wraps to a huge index.
  // The result moves with each new notification, so keep it in a variable to refer to an older
  // one.
  std::size_t last_notification() const { return mock->notifications().size() - 1; }
};

TEST_F(DesktopTray, BuiltAtSetupWithItsMenuAndAvailableWhenAHostShowsIt) {
  start();
  ASSERT_TRUE(mock->tray.has_value());
  EXPECT_EQ(mock->tray->id, "main");
  EXPECT_EQ(mock->tray->tooltip, "Kestrava Zozavo");
  const auto& menu = mock->menus.at(mock->tray->menu.value);
  EXPECT_EQ(menu.spec.entries.size(), 14u);
  ASSERT_NE(app->try_get<AutostartItem>(), nullptr);
  // The stored handle must be the one in the menu, or the tests that look up check_items by this
  // handle would read the mark of some other item.
  EXPECT_EQ(app->get<AutostartItem>().item, menu.menu.check_items.front());
  EXPECT_TRUE(tray_available());
  // The tray comes after the window and its handler, so its events find them.
  EXPECT_GT(call_index("create_tray"), call_index("set_webview_bounds main"));
}

// The mark follows the file and not who wrote it: an entry that runs another program still shows
// as on, while Hidden=true or the GNOME key set to false shows as off although the file exists.
TEST_F(DesktopTray, StartAtLoginMarkShowsTheEntryAsItIsOnDisk) {
  struct Case {
    const char* what;
    std::string contents;  // empty: no entry
    bool checked;
  };
  const Case cases[] = {
      {"no entry", "", false},
      {"an entry written by hand", "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/other --x\n", true},
      {"an entry switched off", "[Desktop Entry]\nType=Application\nExec=kv-switch\nHidden=true\n", false},
      {"an entry switched off the GNOME way", "[Desktop Entry]\nExec=kv-switch\nX-GNOME-Autostart-enabled=false\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // The entry must be on disk before start(), because the menu is built there with the mark
    // found at that moment.
    if (!c.contents.empty()) {
      std::filesystem::create_directories(autostart_entry().parent_path());
      std::ofstream(autostart_entry()) << c.contents;
    }
    start();
    const auto& item = app->get<AutostartItem>().item;
    EXPECT_EQ(mock->check_items.at(item.value).checked, c.checked);
  }
}

// The two entry texts differ in the X-KV-Switch-Written line, which marks an entry as the
// program's own. With the setting fixed to "off", the marked entry is deleted, while the unmarked
// one stays, keeps the mark on and brings a warning. In each fixed case the item is insensitive,
// whatever the mark shows.
TEST_F(DesktopTray, AStartAtLoginTheManagedSettingsFixIsAppliedAndShownAsAnInsensitiveItem) {
  const std::string ours = "[Desktop Entry]\nType=Application\nExec=kv-switch --minimized\nX-KV-Switch-Written=true\n";
  const std::string by_hand = "[Desktop Entry]\nType=Application\nName=Mine\nExec=kv-switch\n";
  struct Case {
    const char* what;
    // Written to managed.json as it stands, so a row can hold broken JSON. The last row lacks its
    // closing brace: nothing is fixed, no entry is written and the item stays enabled.
    std::string managed;
    std::string entry_before;  // empty: none
    bool checked;              // the entry there afterwards, and the mark
    bool enabled;
    // Each line must be logged exactly once. "{entry}" stands for the path of the entry, which is
    // not known until the fixture has made its directory.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"fixed on: the entry is written",
       R"({"start_at_login": "on"})",
       "",
       true,
       false,
       {"INFO start at login is on, as the managed settings fix it"}},
      {"fixed off: our entry goes",
       R"({"start_at_login": "off"})",
       ours,
       false,
       false,
       {"INFO start at login is off, as the managed settings fix it"}},
      {"fixed on and already there",
       R"({"start_at_login": "on"})",
       ours,
       true,
       false,
       {"INFO start at login is on, as the managed settings fix it"}},
      {"fixed off: an entry written by hand is the user's, stays and shows",
       R"({"start_at_login": "off"})",
       by_hand,
       true,
       false,
       {"INFO start at login is off, as the managed settings fix it",
        "WARN could not turn start at login off: the start-at-login entry is written by hand ({entry}) and switched "
        "on; "
        "it is left as it is"}},
      {"each user decides", R"({"start_at_login": "user"})", ours, true, true, {}},
      {"a hostile file decides nothing", "{\"start_at_login\": \"on\"", "", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    logs.clear();
    // Gives each row a start without an entry. Removing a file that does not exist returns false
    // here and does not throw.
    std::filesystem::remove(autostart_entry());
    std::filesystem::create_directories(dir.path() / "managed");
    std::ofstream(dir.path() / "managed" / "managed.json") << c.managed;
    if (!c.entry_before.empty()) {
      std::filesystem::create_directories(autostart_entry().parent_path());
      std::ofstream(autostart_entry()) << c.entry_before;
    }
    start();
    EXPECT_EQ(std::filesystem::exists(autostart_entry()), c.checked);
    const auto& item = app->get<AutostartItem>().item;
    EXPECT_EQ(mock->check_items.at(item.value).checked, c.checked);
    const auto& entries = mock->menus.at(mock->tray->menu.value).spec.entries;
    const auto& check = std::get<platform::MenuCheckItem>(entries[12]);
    EXPECT_EQ(check.enabled, c.enabled);
    // Takes a copy, because the placeholder is replaced in place; 7 is the length of "{entry}".
    for (auto line : c.lines) {
      if (const auto at = line.find("{entry}"); at != std::string::npos)
        line.replace(at, 7, autostart_entry().string());
      EXPECT_EQ(logged(line), 1) << line;
    }
    // The row where the user decides and the row with broken JSON end here. The rest checks that a
    // fixed setting holds against a click and against a direct toggle.
    if (c.enabled) continue;
    // The toolkit lets no click through; a toggle that reaches the program anyway changes nothing.
    EXPECT_FALSE(mock->click_menu_item("autostart"));
    toggle_autostart(*app);
    EXPECT_EQ(mock->check_items.at(item.value).checked, c.checked);
    EXPECT_EQ(std::filesystem::exists(autostart_entry()), c.checked);
  }
}

// Puts an obstacle in the way of the entry in two places, then clicks the item. The mark has to
// return to what is true on disk, and the user's click must leave one warning behind.
TEST_F(DesktopTray, AnEntryThatCannotBeReadOrWrittenLeavesTheMarkTrueAndIsLogged) {
  struct Case {
    const char* what;
    bool folder_as_entry;  // otherwise a file stands where the autostart folder should be
  };
  for (const Case c : {Case{"the entry is a folder", true}, Case{"the autostart folder is a file", false}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.folder_as_entry) {
      // The inner folder keeps the entry's folder from being empty; an empty one could be deleted
      // by an ordinary file removal, and the obstacle would be gone.
      std::filesystem::create_directories(autostart_entry() / "inside");
    } else {
      // Two levels up is the configuration folder. It has to exist so that a file can take the
      // autostart folder's name, after which no entry can be created beneath it.
      std::filesystem::create_directories(autostart_entry().parent_path().parent_path());
      std::ofstream(autostart_entry().parent_path()) << "not a folder";
    }
    start();
    const auto item = app->get<AutostartItem>().item;
    EXPECT_FALSE(mock->check_items.at(item.value).checked);
    logs.clear();
    ASSERT_TRUE(mock->click_menu_item("autostart"));  // the toolkit flips the mark on the click
    // The mark is judged after the posted work has run, since the click alone leaves it flipped to
    // on.
    mock->run_posted();
    EXPECT_FALSE(mock->check_items.at(item.value).checked) << "nothing starts at login";
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("WARN could not change start at login: ")) << logs[0];
  }
}

// The host is taken away between building and setting up, so set_up already finds none. The icon
// is still created, which lets a host that appears later show it; availability is tracked apart
// from the icon's existence.
TEST_F(DesktopTray, BuiltButUnavailableWithoutAHost) {
  build_assembled();
  mock->tray_host = false;
  ASSERT_TRUE(set_up(*app, StartMode::visible));
  EXPECT_TRUE(mock->tray.has_value());
  EXPECT_FALSE(tray_available());
  // Closing then quits rather than hiding to nowhere.
  mock->raise_window_event("main", window_event(Kind::close_requested));
  // Zero is the exit code of a quit that was asked for. Where no quit is expected, the tests use
  // EXPECT_FALSE on the same call, which wants an empty result.
  EXPECT_EQ(mock->exit_requested(), 0);
  EXPECT_TRUE(main_window().visible);
}

// A missing icon does not fail the start: set_up succeeds without a tray. As the start is
// minimised, a window left hidden would have nothing to bring it back, so it must be shown.
TEST_F(DesktopTray, NoIconMeansNoTrayAndOneWarning) {
  build_assembled();
  mock->window_icon = false;
  ASSERT_TRUE(set_up(*app, StartMode::minimised));
  EXPECT_FALSE(mock->tray.has_value());
  EXPECT_FALSE(called("create_tray"));
  EXPECT_FALSE(tray_available());
  EXPECT_EQ(logged("WARN no app icon available for the tray"), 1);
  // Started hidden with no tray: the window is shown after all.
  EXPECT_TRUE(main_window().visible);
}

// Calls build_tray directly to see the error of each of its two backend calls, then goes through
// set_up to show that the error is passed on. That differs from a missing icon, which is logged
// and tolerated.
TEST_F(DesktopTray, AMenuOrIconThatCannotBeBuiltFailsTheTrayStep) {
  for (const char* step : {"create_menu", "create_tray"}) {
    SCOPED_TRACE(step);
    TearDown();
    SetUp();
    build_assembled();
    ASSERT_TRUE(app);
    mock->fail_next(step);
    EXPECT_FALSE(build_tray(*app).has_value());
  }
  // Through the setup step, a failed tray ends the start.
  TearDown();
  SetUp();
  build_assembled();
  mock->fail_next("create_tray");
  EXPECT_FALSE(set_up(*app, StartMode::visible).has_value());
}

TEST_F(DesktopTray, PrimaryClickBringsTheWindowBackWithoutChangingThePage) {
  start();
  mock->raise_window_event("main", window_event(Kind::close_requested));
  ASSERT_FALSE(main_window().visible);
  // Hidden and minimised at once, so the click has to undo both; a window shown but still
  // minimised would not be back for the user.
  mock->windows.at("main").minimized = true;
  const std::string page = mock->webviews.at("main").url;
  // Drops the calls made during start-up, so a navigation recorded by then is not taken for one
  // caused by the click.
  mock->calls.clear();
  ASSERT_TRUE(mock->click_tray());
  EXPECT_TRUE(main_window().visible);
  EXPECT_FALSE(main_window().minimized);
  EXPECT_TRUE(main_window().focused);
  EXPECT_TRUE(mock->webviews.at("main").focused);
  EXPECT_EQ(mock->webviews.at("main").url, page);
  EXPECT_FALSE(called("navigate"));
}

// Runs the same scene for each way back to the window: hidden in the tray, with two dialogs open
// and neither focused. The focus must end on the newest dialog and not on the window, which would
// otherwise cover a question waiting for an answer.
TEST_F(DesktopTray, BringingTheWindowBackPresentsItsOpenDialogsAboveItWithTheFocus) {
  const std::vector<std::pair<std::string, std::function<bool(platform::mock::MockBackend&)>>> ways = {
      {"tray click", [](platform::mock::MockBackend& m) { return m.click_tray(); }},
      {"a console alert clicked",
       [](platform::mock::MockBackend& m) {
         m.webviews.at("main").url = config::console_origin() + "/dashboard/vizizo/live";
         if (!m.raise_title("main", "\xE2\x81\xA3kvd:{\"k\":\"alert\",\"title\":\"Trunk down\",\"body\":\"T1\"}"))
           return false;
         return m.click_notification(m.notifications().size() - 1);
       }},
      {"Open in the tray menu", [](platform::mock::MockBackend& m) { return m.click_menu_item("open"); }},
      {"a host that goes away",
       [](platform::mock::MockBackend& m) {
         m.set_tray_host(false);
         return true;
       }},
  };
  for (const auto& [way, bring_back] : ways) {
    SCOPED_TRACE(way);
    start();
    mock->raise_window_event("main", window_event(Kind::close_requested));
    ASSERT_FALSE(main_window().visible);
    // A download finishes while the window is in the tray (its saved-file dialog), and another
    // dialog of the window opens after it.
    platform::DownloadEvent done;
    done.kind = platform::DownloadEvent::Kind::finished;
    done.success = true;
    done.path = dir.path() / "a.csv";
    ASSERT_TRUE(mock->raise_download("main", done));
    // The saved-file dialog waits for the gathering time to pass, so the clock moves before the
    // posted work runs. Opening the other dialog afterwards fixes the order: the saved-file dialog
    // is at the front of the list and the newest at the back.
    mock->advance(saved_gather_window);
    mock->run_posted();
    platform::MessageDialogSpec other;
    other.message = "Another question";
    other.parent = "main";
    app->backend().message_dialog(other, [](bool) {});
    mock->run_posted();
    ASSERT_EQ(mock->dialogs.size(), 2u);
    // Focused meanwhile, the window would hide its dialogs.
    (void)mock->focus("main");
    // Checks the starting point: if the newest dialog still had the focus, the final expectation
    // would hold without the window's return having done anything.
    ASSERT_FALSE(mock->dialogs.back().focused);

    ASSERT_TRUE(bring_back(*mock));
    mock->run_posted();
    EXPECT_TRUE(main_window().visible);
    EXPECT_FALSE(main_window().focused) << "the window came above its dialogs";
    EXPECT_FALSE(mock->dialogs.front().focused);
    EXPECT_TRUE(mock->dialogs.back().focused) << "the newest dialog holds the focus";
    // Renews the fixture at the end of the round, because the first round uses the one the
    // framework set up. After the last round a fresh fixture is left for the framework's own
    // TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(DesktopTray, AClickOnAConsoleAlertBringsTheWindowForwardWithTheConsoleFocused) {
  start();
  on_console_page();
  mock->raise_window_event("main", window_event(Kind::close_requested));
  ASSERT_FALSE(main_window().visible);
  // Closing to the tray has just shown the hint, so it is the last notification. Its index is kept
  // before the alert adds another.
  const std::size_t hint = last_notification();
  EXPECT_FALSE(mock->click_notification(hint)) << "the tray hint takes no click";
  mock->windows.at("main").minimized = true;
  const std::string page = mock->webviews.at("main").url;
  console_alert("Queue full <secret>");
  mock->calls.clear();
  ASSERT_TRUE(mock->click_notification(last_notification()));
  EXPECT_TRUE(main_window().visible);
  EXPECT_FALSE(main_window().minimized);
  EXPECT_TRUE(main_window().focused);
  EXPECT_TRUE(mock->webviews.at("main").focused) << "the keys go to the console";
  EXPECT_EQ(mock->webviews.at("main").url, page) << "the page stays as it is";
  EXPECT_TRUE(called("present_dialogs"));
  EXPECT_EQ(logged("INFO notification clicked; bringing the window forward"), 1);
  // The log may say that a notification was clicked but must not repeat its title, which is text
  // from the console.
  EXPECT_TRUE(std::ranges::none_of(logs, [](const std::string& l) {
    return l.find("notification clicked") != std::string::npos && l.find("Queue") != std::string::npos;
  }));
  // A click again (the server shows it still) does the same; once it is closed, nothing.
  mock->windows.at("main").visible = false;
  ASSERT_TRUE(mock->click_notification(last_notification()));
  EXPECT_TRUE(main_window().visible);
  mock->close_notification(last_notification());
  // Hidden directly and not by a close request, so no hint can be added and last_notification()
  // still points at the closed alert.
  mock->windows.at("main").visible = false;
  EXPECT_FALSE(mock->click_notification(last_notification()));
  EXPECT_FALSE(main_window().visible);
}

TEST_F(DesktopTray, AClickOnAWebNotificationBringsTheWindowThenTellsThePage) {
  start();
  on_console_page();
  mock->raise_window_event("main", window_event(Kind::close_requested));
  std::vector<std::string> seen;
  // The callback records whether the window is visible at the moment it runs, so one string proves
  // the order: the window first, then the page. It holds references to locals and must not run
  // after the test has ended.
  platform::WebNotification note{
      "Call from 100", "Sales",
      [&] { seen.push_back(main_window().visible ? "page told, window shown" : "page told, window hidden"); }};
  ASSERT_TRUE(mock->raise_web_notification("main", note));
  ASSERT_TRUE(mock->click_notification(last_notification()));
  EXPECT_EQ(seen, std::vector<std::string>{"page told, window shown"});
  EXPECT_TRUE(mock->webviews.at("main").focused);
  // Held back (the same within the repeat window): no notification, no click to keep.
  const auto shown = mock->notifications().size();
  // The mock's return value is true for a notification that is held back too, so the unchanged
  // count is what shows that nothing appeared. The clock has not moved since the first one.
  ASSERT_TRUE(mock->raise_web_notification("main", note));
  EXPECT_EQ(mock->notifications().size(), shown);
  // Away from the console's pages nothing is shown, so nothing can be clicked.
  mock->webviews.at("main").url = "about:blank";
  ASSERT_TRUE(mock->raise_web_notification("main", {"Other", "x", [&] { seen.push_back("foreign page told"); }}));
  EXPECT_EQ(mock->notifications().size(), shown);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DesktopTray, AnAlertWhileTheWindowIsNotFocusedAsksForAttentionUntilItIsFocused) {
  struct Row {
    std::string where;
    // Puts the window in the row's state. The row that was never focused sets the mock's field
    // without raising an event, so the program cannot rely on focus events alone and has to ask
    // for the present state.
    std::function<void(platform::mock::MockBackend&)> put;
    bool asks;
  };
  const std::vector<Row> rows = {
      {"in the tray",
       [](platform::mock::MockBackend& m) { m.raise_window_event("main", window_event(Kind::close_requested)); }, true},
      {"behind another window",
       [](platform::mock::MockBackend& m) { m.raise_window_event("main", window_event(Kind::unfocused)); }, true},
      {"never focused since the start", [](platform::mock::MockBackend& m) { m.windows.at("main").focused = false; },
       true},
      {"focused", [](platform::mock::MockBackend& m) { m.raise_window_event("main", window_event(Kind::focused)); },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    start();
    on_console_page();
    row.put(*mock);
    mock->calls.clear();
    console_alert("Trunk down");
    EXPECT_EQ(main_window().urgent, row.asks);
    EXPECT_EQ(mock->tray_attention, row.asks);
    // Another alert while it asks changes nothing; focusing the window takes both back, once.
    console_alert("Queue full");
    EXPECT_EQ(main_window().urgent, row.asks);
    mock->calls.clear();
    mock->raise_window_event("main", window_event(Kind::focused));
    EXPECT_FALSE(main_window().urgent);
    EXPECT_FALSE(mock->tray_attention);
    // The request is withdrawn if one was made: a row that asked must show the call, and the
    // focused row must show none.
    EXPECT_EQ(called("set_urgency main off"), row.asks);
    mock->calls.clear();
    // A second round of losing and gaining focus, with no alert between, must leave the urgency
    // alone, which shows that the first focus cleared the program's own record of having asked.
    mock->raise_window_event("main", window_event(Kind::unfocused));
    mock->raise_window_event("main", window_event(Kind::focused));
    EXPECT_FALSE(called("set_urgency")) << "nothing to take back";
    TearDown();
    SetUp();
  }
}

TEST_F(DesktopTray, OnlyAlertsAskForAttentionAndOnlyWhenShown) {
  start();
  on_console_page();
  mock->raise_window_event("main", window_event(Kind::close_requested));  // the tray hint: no alert
  EXPECT_FALSE(main_window().urgent);
  // Alerts held back or raised outside the console's pages ask for nothing.
  console_alert("Trunk down");
  // The first alert did ask, as the window was in the tray. Focusing takes that back, and
  // unfocusing restores a state in which a new alert would ask. With the clock unmoved, the same
  // title is a repeat and is held back, so the window stays calm.
  mock->raise_window_event("main", window_event(Kind::focused));
  mock->raise_window_event("main", window_event(Kind::unfocused));
  console_alert("Trunk down");  // the same within the repeat window
  EXPECT_FALSE(main_window().urgent);
  mock->webviews.at("main").url = "about:blank";
  console_alert("Elsewhere");
  EXPECT_FALSE(main_window().urgent);
  EXPECT_FALSE(mock->tray_attention);
  // A window whose focus cannot be read counts as not focused; a tray that refuses does not stop the hint.
  on_console_page();
  mock->fail_next("is_active");
  mock->fail_next("set_tray_attention");
  // The window really is focused at this point, so the urgency expected below can come from
  // nothing but the failed read.
  mock->raise_window_event("main", window_event(Kind::focused));
  console_alert("Unreadable focus");
  EXPECT_TRUE(main_window().urgent);
}

// Losing the host would strand a hidden window, so the program shows and focuses it by itself,
// without a click, and from then on treats a close as a quit.
TEST_F(DesktopTray, AHostThatGoesAwayWhileTheWindowIsHiddenBringsItBack) {
  start(StartMode::minimised);
  ASSERT_FALSE(main_window().visible);
  mock->set_tray_host(false);
  EXPECT_FALSE(tray_available());
  EXPECT_TRUE(main_window().visible);
  EXPECT_TRUE(main_window().focused);
  EXPECT_EQ(logged("INFO the tray icon is gone; showing the window"), 1);
  // Without a host, closing quits.
  mock->raise_window_event("main", window_event(Kind::close_requested));
  EXPECT_EQ(mock->exit_requested(), 0);
}

TEST_F(DesktopTray, AHostThatComesLaterMakesTheTrayAvailable) {
  build_assembled();
  mock->tray_host = false;
  ASSERT_TRUE(set_up(*app, StartMode::visible));
  ASSERT_FALSE(tray_available());
  mock->set_tray_host(true);
  EXPECT_TRUE(tray_available());
  mock->raise_window_event("main", window_event(Kind::close_requested));
  EXPECT_FALSE(mock->exit_requested());
  EXPECT_FALSE(main_window().visible);
  // A visible window stays as it is when the host goes; a restart brings the tray back.
  mock->windows.at("main").visible = true;
  // The window is visible during this round trip, so the loss of the host must not log that the
  // window is being shown. Availability still has to follow the host back.
  mock->set_tray_host(false);
  mock->set_tray_host(true);
  EXPECT_TRUE(tray_available());
  EXPECT_EQ(logged("INFO the tray icon is gone; showing the window"), 0);
}

// Tray messages that arrive without a host are remembered, not applied: the second replaces the
// first and the tooltip stays as built. When a host appears, the remembered text is set below the
// application's name, so "3 calls waiting" shows and "2 calls waiting" never does.
TEST_F(DesktopTray, ATrayMessageSentWithoutAHostIsShownWhenOneComesBack) {
  build_assembled();
  mock->tray_host = false;
  ASSERT_TRUE(set_up(*app, StartMode::visible));
  mock->webviews.at("main").url = config::console_origin() + "/dashboard/vizizo/live";
  const auto tray_message = [&](const std::string& tip) {
    ASSERT_TRUE(mock->raise_title("main", "\xE2\x81\xA3kvd:" + nlohmann::json{{"k", "tray"}, {"tip", tip}}.dump()));
  };
  tray_message("2 calls waiting");
  tray_message("3 calls waiting");  // only the latest counts
  EXPECT_EQ(mock->tray->tooltip, "Kestrava Zozavo");
  EXPECT_FALSE(called("set_tray_tooltip"));
  mock->set_tray_host(true);
  EXPECT_EQ(mock->tray->tooltip, "Kestrava Zozavo\n3 calls waiting");
  // The host goes and comes back: it is shown the latest again, one sent meanwhile included.
  mock->set_tray_host(false);
  tray_message("4 calls waiting");
  mock->set_tray_host(true);
  EXPECT_EQ(mock->tray->tooltip, "Kestrava Zozavo\n4 calls waiting");
}

// Follows one hand-off along the clock. At 2 s it is too early and is kept; at 2 + 8 = 10 s it
// reloads and is used up; at 20 s, still within the reload range, nothing happens because none is
// left. A second one, first looked at after four hours, is dropped without a reload, so the log
// line still counts one.
TEST_F(DesktopTray, ReturningFromTheBrowserReloadsOnceAfterThreeSeconds) {
  start();
  EXPECT_FALSE(focus_main()) << "no hand-off, no reload";
  hand_off();
  mock->advance(2s);
  EXPECT_FALSE(focus_main()) << "too soon";
  mock->advance(8s);
  EXPECT_TRUE(focus_main()) << "the hand-off was kept for a later focus";
  EXPECT_EQ(logged("INFO back from the browser; reloading the console"), 1);
  mock->advance(10s);
  EXPECT_FALSE(focus_main()) << "used up";
  hand_off();
  mock->advance(4h);
  EXPECT_FALSE(focus_main()) << "stale";
  mock->advance(10s);
  EXPECT_FALSE(focus_main()) << "a stale hand-off is dropped";
  EXPECT_EQ(logged("INFO back from the browser; reloading the console"), 1);
}

}  // namespace
}  // namespace kv::testing
