// Zoom, always on top, full screen and the application menus on the mock backend.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/app/data_files.hpp"
#include "src/app/window.hpp"
#include "src/titlebar/menus.hpp"
#include "src/titlebar/view.hpp"
#include "tests/unit/titlebar_fixture.hpp"

namespace kv::testing {
namespace {

using Calls = std::vector<std::string>;

class TitlebarView : public TitlebarTest {
 protected:
  // Takes the lock that guards index, as ZoomLevel is shared state.
  std::size_t zoom_index() {
    auto& zoom = app->get<ZoomLevel>();
    std::lock_guard lock(zoom.lock);
    return zoom.index;
  }
};

// A number goes to the nearest step and is held to the ends of the range: "5" gives step 10 (200%)
// and "0.1" step 0 (50%). Text that is no finite number gives step 5, actual size. So "1e300" is
// merely large and gives 10, while "1e400" overflows a double and gives 5. "1.375" lies midway
// between 1.25 and 1.5 and takes the lower, step 7.
TEST_F(TitlebarView, RememberedZoomAtStart) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, 5},
      {" 1.3\n", 7},
      {"1.375", 7},
      {"1.2", 7},
      {"5", 10},
      {"0.1", 0},
      {"2", 10},
      {"0.67", 1},
      {"", 5},
      {"garbage", 5},
      {"nan", 5},
      {"inf", 5},
      {"-inf", 5},
      {"1e400", 5},
      {"1e300", 10},
      {"1.25abc", 5},
      {std::string(100000, '1'), 5},
  };
  for (const auto& [text, step] : cases) {
    // Each case needs a new application, because register_zoom_level leaves a ZoomLevel that is
    // already registered alone.
    TearDown();
    SetUp();
    if (text) write_data_file("zoom", *text);
    register_zoom_level(*app);
    // Shortened so that the case of 100000 digits does not flood the failure message.
    EXPECT_EQ(zoom_index(), step) << (text ? text->substr(0, 20) : "no file");
    if (text) {
      // Reading does not tidy the file: " 1.3\n" stays as written although the zoom in use is
      // 1.25.
      EXPECT_EQ(read_data_file("zoom"), *text) << "the file is left as it was";
    }
  }
}

// The level managed first wins: step 9 stays, although the file's 0.5 would mean step 0.
TEST_F(TitlebarView, ZoomLevelIsRegisteredOnlyOnce) {
  app->manage<ZoomLevel>(std::size_t{9});
  write_data_file("zoom", "0.5");
  register_zoom_level(*app);
  EXPECT_EQ(zoom_index(), 9u);
}

TEST_F(TitlebarView, UnreadableZoomFileStartsAtActualSize) {
  std::filesystem::create_directories(data_file("zoom"));  // a folder, not a file
  register_zoom_level(*app);
  EXPECT_EQ(zoom_index(), 5u);
}

// Opening a FIFO for reading waits for a writer, and /dev/zero has no end, so reading either could
// hang the start. The third case links to an ordinary file holding "2": following it would give
// step 10, so the expected 5 shows that links are not followed.
TEST_F(TitlebarView, ZoomFileThatIsNoRegularFileIsNotRead) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"link to a zoom of 2",
       [this](const auto& at) {
         write_data_file("elsewhere", "2");
         std::filesystem::create_symlink(data_file("elsewhere"), at);
       }},
  };
  for (const auto& [what, plant] : cases) {
    TearDown();
    SetUp();
    // Neither mkfifo nor create_symlink makes missing parent folders.
    std::filesystem::create_directories(app->data_dir());
    plant(data_file("zoom"));
    register_zoom_level(*app);  // returns at once: nothing waits on the FIFO
    EXPECT_EQ(zoom_index(), 5u) << what;
  }
}

TEST_F(TitlebarView, StoredZoomIsAppliedOnlyWhenNotActualSize) {
  open_window();
  // A ZoomLevel made without an argument starts at actual size, so there is nothing to apply.
  app->manage<ZoomLevel>();
  apply_stored_zoom(*app);
  EXPECT_EQ(mock->call_log(), Calls{});
  app->get<ZoomLevel>().index = 7;
  apply_stored_zoom(*app);
  EXPECT_EQ(mock->call_log(), Calls{"set_zoom main 1.25"});
}

// Walks up three steps, resets, and then walks down past the lowest. The last zoom_out cannot go
// below 0.5, yet it is still applied and saved.
TEST_F(TitlebarView, ZoomStepsAreAppliedAndSavedEveryTime) {
  open_window();
  register_zoom_level(*app);
  struct Step {
    const char* action;
    double factor;
    const char* saved;
  };
  const Step steps[] = {
      {"zoom_in", 1.1, "1.1"},  {"zoom_in", 1.25, "1.25"}, {"zoom_in", 1.5, "1.5"},    {"zoom_reset", 1.0, "1"},
      {"zoom_out", 0.9, "0.9"}, {"zoom_out", 0.8, "0.8"},  {"zoom_out", 0.75, "0.75"}, {"zoom_out", 0.67, "0.67"},
      {"zoom_out", 0.5, "0.5"}, {"zoom_out", 0.5, "0.5"},
  };
  for (const auto& step : steps) {
    // Removed before each step, so a file found afterwards was written by that step and is not
    // left over from the one before.
    std::filesystem::remove(data_file("zoom"));
    dispatch_action(*app, step.action);
    EXPECT_DOUBLE_EQ(mock->webviews["main"].zoom, step.factor) << step.action;
    EXPECT_EQ(read_data_file("zoom"), step.saved) << step.action;
  }
  // The same at the top: step 10 stays and "2" is saved.
  app->get<ZoomLevel>().index = 10;
  dispatch_action(*app, "zoom_in");
  EXPECT_EQ(zoom_index(), 10u);
  EXPECT_EQ(read_data_file("zoom"), "2");
}

// When the page changes its own zoom, the program records it without setting it back: 1.2 is
// remembered as step 7, "1.25", and shown in the bar, but no set_zoom call follows.
TEST_F(TitlebarView, ObservedZoomRemembersTheNearestStep) {
  open_window();
  register_zoom_level(*app);
  on_zoom_changed(*app, 1.2);
  EXPECT_EQ(zoom_index(), 7u);
  EXPECT_EQ(read_data_file("zoom"), "1.25");
  EXPECT_EQ(mock->call_log(), Calls{"eval titlebar window.__kv && __kv.zoomLevel(\"125%\")"})
      << "the page keeps its own zoom";
  // The same step again saves nothing.
  std::filesystem::remove(data_file("zoom"));
  // 1.26 is still nearest to step 7, so the removed file must not come back.
  on_zoom_changed(*app, 1.26);
  EXPECT_FALSE(read_data_file("zoom"));
  // Not a number: nothing to remember.
  on_zoom_changed(*app, std::numeric_limits<double>::quiet_NaN());
  // nearest_zoom_step turns NaN into step 5, so NaN has to be dropped beforehand or the remembered
  // 7 would be lost.
  EXPECT_EQ(zoom_index(), 7u);
  // Steps from the remembered level, 7 to 8, which is 1.5, and not from the 1.2 that was observed.
  dispatch_action(*app, "zoom_in");
  EXPECT_DOUBLE_EQ(mock->webviews["main"].zoom, 1.5);
}

TEST_F(TitlebarView, ZoomLevelShowsBesideActualSizeAndBrieflyInTheBar) {
  open_window();
  write_data_file("zoom", "0.67");
  register_zoom_level(*app);
  ASSERT_TRUE(build_app_menus(*app).has_value());
  // Held by reference, so the details read further down are the current ones and not a copy from
  // the start.
  const auto& view = mock->menus[app->get<BarMenus>().view().value];
  EXPECT_EQ(view.details.at("zoom_reset"), "67%");
  EXPECT_FALSE(mock->was_called("eval titlebar window.__kv && __kv.zoomLevel(\"67%\")")) << "nothing changed at start";

  const std::pair<std::function<void()>, std::string> changes[] = {
      {[&] { dispatch_action(*app, "zoom_reset"); }, "100%"},
      {[&] { dispatch_action(*app, "zoom_in"); }, "110%"},
      {[&] { on_zoom_changed(*app, 1.2); }, "125%"},
      {[&] {
         // Already at the top, so the step cannot change, but a user who asked to zoom in still
         // gets the level shown.
         app->get<ZoomLevel>().index = 10;
         dispatch_action(*app, "zoom_in");
       },
       "200%"},
  };
  for (const auto& [change, text] : changes) {
    mock->calls.clear();
    change();
    EXPECT_EQ(view.details.at("zoom_reset"), text);
    EXPECT_TRUE(mock->was_called("eval titlebar window.__kv && __kv.zoomLevel(\"" + text + "\")")) << text;
  }
  // The page zooming within the same step changes nothing to show.
  mock->calls.clear();
  // 1.98 is nearest to step 10, where the level already is; unlike the zoom_in before it, this
  // must stay silent.
  on_zoom_changed(*app, 1.98);
  EXPECT_EQ(mock->call_log(), Calls{});
}

TEST(TitlebarZoomText, EveryStepAsAPercentage) {
  // One text for each entry of zoom_factors, in the same order; a new step needs its text here, or
  // the loop reads past the array.
  const char* texts[] = {"50%", "67%", "75%", "80%", "90%", "100%", "110%", "125%", "150%", "175%", "200%"};
  for (std::size_t step = 0; step < zoom_factors.size(); ++step) EXPECT_EQ(zoom_level_text(step), texts[step]);
}

// A zoom that cannot be saved is a warning and not an error: the page is zoomed to 1.1 all the
// same.
TEST_F(TitlebarView, FailedZoomSaveIsLoggedAndTheZoomStillApplies) {
  open_window();
  register_zoom_level(*app);
  std::filesystem::create_directories(app->data_dir().parent_path());
  // A regular file at the data folder's own path makes it impossible to create anything below it.
  std::ofstream(app->data_dir()) << "not a folder";
  dispatch_action(*app, "zoom_in");
  EXPECT_DOUBLE_EQ(mock->webviews["main"].zoom, 1.1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("WARN could not save zoom: ")) << logs[0];
}

TEST_F(TitlebarView, MenusAreRegisteredWithTheStoredOnTopMark) {
  for (bool stored : {false, true}) {
    TearDown();
    SetUp();
    if (stored) write_data_file("always-on-top", "1");
    ASSERT_TRUE(build_app_menus(*app).has_value());
    // The number after each title counts entries with separators: File has six items and three
    // separators, 9 in all.
    EXPECT_EQ(mock->call_log(), (Calls{"create_menu File 9", "create_menu Edit 9", "create_menu View 8",
                                       "create_menu Go 13", "create_menu Help 5"}));
    const auto& bar = app->get<BarMenus>();
    const char* titles[] = {"File", "Edit", "View", "Go", "Help"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(mock->menus[bar.menus[i].value].spec.title, titles[i]);
    const auto& item = mock->check_items[app->get<OnTopItem>().item.value];
    EXPECT_EQ(item.id, "on_top");
    EXPECT_EQ(item.menu, bar.view());
    EXPECT_EQ(item.checked, stored);
  }
}

TEST_F(TitlebarView, WithoutKeepAboveAlwaysOnTopIsInsensitiveAndSaidOnce) {
  // Set before the menus are built, because that is where the entry is made insensitive.
  mock->keep_above = false;
  open_window();
  write_data_file("always-on-top", "1");
  ASSERT_TRUE(build_app_menus(*app).has_value());
  const auto& item = mock->check_items[app->get<OnTopItem>().item.value];
  EXPECT_FALSE(item.enabled);
  EXPECT_FALSE(item.checked) << "a mark the window cannot follow";
  EXPECT_FALSE(mock->click_menu_item("on_top"));
  const std::string said =
      "INFO always on top is unavailable: this window system does not let an application keep its window above others";
  EXPECT_EQ(std::ranges::count(logs, said), 1);
  mock->calls.clear();
  // The marker file exists, yet no call to the window is made, since it could not be followed.
  apply_stored_on_top(*app);
  EXPECT_EQ(mock->call_log(), Calls{});
  EXPECT_EQ(read_data_file("always-on-top"), "1") << "kept for a session that can";
  // Where the window system can, nothing is said.
  TearDown();
  // logs outlives TearDown, so without this the line from the first half would still be counted.
  logs.clear();
  // Builds a new mock, and with it keep_above is back at its default.
  SetUp();
  ASSERT_TRUE(build_app_menus(*app).has_value());
  EXPECT_TRUE(mock->check_items[app->get<OnTopItem>().item.value].enabled);
  EXPECT_EQ(std::ranges::count(logs, said), 0);
}

// Nothing may be registered halfway: with no BarMenus or OnTopItem managed, try_get returns null
// and later code does not find handles to menus that were never made.
TEST_F(TitlebarView, MenuFailureStopsBeforeAnythingIsRegistered) {
  mock->fail_next("create_menu");
  auto built = build_app_menus(*app);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display(), "mock: create_menu failed");
  EXPECT_EQ(app->try_get<BarMenus>(), nullptr);
  EXPECT_EQ(app->try_get<OnTopItem>(), nullptr);
}

TEST_F(TitlebarView, AlwaysOnTopFollowsTheCheckMarkAndItsMarker) {
  ASSERT_TRUE(build_app_menus(*app).has_value());
  open_window();
  // The click flips the mark, and the handler then follows it: on writes the marker "1", off
  // deletes the file.
  ASSERT_TRUE(mock->click_menu_item("on_top"));
  EXPECT_TRUE(mock->windows["main"].on_top);
  EXPECT_EQ(read_data_file("always-on-top"), "1");
  ASSERT_TRUE(mock->click_menu_item("on_top"));
  EXPECT_FALSE(mock->windows["main"].on_top);
  EXPECT_FALSE(std::filesystem::exists(data_file("always-on-top")));
  // A mark that cannot be read counts as off; deleting a missing marker is no error.
  mock->fail_next("is_checked");
  dispatch_action(*app, "on_top");
  EXPECT_FALSE(mock->windows["main"].on_top);
  EXPECT_EQ(logs, std::vector<std::string>{});
}

TEST_F(TitlebarView, StoredOnTopIsAppliedAtStart) {
  open_window();
  apply_stored_on_top(*app);
  EXPECT_EQ(mock->call_log(), Calls{});
  // The marker counts by being there, whatever it holds: an empty file turns the setting on too.
  write_data_file("always-on-top", "");
  apply_stored_on_top(*app);
  EXPECT_EQ(mock->call_log(), Calls{"set_always_on_top main true"});
}

TEST_F(TitlebarView, FullScreenSaysHowToLeaveAndTheViewMenuShowsIt) {
  open_window();
  ASSERT_TRUE(build_app_menus(*app).has_value());
  // A reference to the mock's live item, so the checks below see its mark change.
  const auto& item = mock->check_items[app->get<FullScreenItem>().item.value];
  EXPECT_EQ(item.id, "fullscreen");
  EXPECT_EQ(item.menu, app->get<BarMenus>().view());
  EXPECT_FALSE(item.checked);
  mock->calls.clear();
  dispatch_action(*app, "fullscreen");
  EXPECT_TRUE(item.checked);
  EXPECT_TRUE(mock->was_called("show_hint main Press F11 to leave full screen"));
  mock->calls.clear();
  // The click toggles the mark itself first, as the toolkit does; the mark ends as the window is.
  ASSERT_TRUE(mock->click_menu_item("fullscreen"));
  EXPECT_FALSE(app->get<FullScreen>().value.load());
  EXPECT_FALSE(item.checked);
  EXPECT_FALSE(mock->was_called("show_hint main Press F11 to leave full screen")) << "leaving says nothing";
  // The window manager's own change reaches the mark as well.
  app->get<FullScreen>().value.store(true);
  show_full_screen_mark(*app);
  EXPECT_TRUE(item.checked);
}

// Two limits keep the bar from flickering. Hidden, it appears when the pointer is above 2; shown,
// it stays until the pointer reaches 36, the bar's height. So y = 20 keeps a shown bar but does
// not bring a hidden one. A negative y counts as the top edge, and NaN leaves the bar as it is.
TEST(TitlebarFullScreenReveal, TopEdgeBringsTheBarWhichStaysWhileThePointerIsOnIt) {
  const std::tuple<double, bool, bool> cases[] = {
      {0, false, true},
      {1.9, false, true},
      {2, false, false},
      {-5, false, true},
      {20, true, true},
      {35.9, true, true},
      {36, true, false},
      {500, true, false},
      {20, false, false},
      {std::numeric_limits<double>::quiet_NaN(), true, true},
      {std::numeric_limits<double>::quiet_NaN(), false, false},
  };
  for (const auto& [y, shown, wanted] : cases) EXPECT_EQ(kv::bar_reveal_wanted(y, shown), wanted) << y << " " << shown;
}

TEST_F(TitlebarView, FullScreenHidesTheBarAndBringsItBack) {
  open_window();
  dispatch_action(*app, "fullscreen");
  EXPECT_TRUE(app->get<FullScreen>().value.load());
  EXPECT_TRUE(mock->windows["main"].fullscreen);
  EXPECT_FALSE(mock->webviews["titlebar"].visible);
  // With the bar hidden the console moves up from 36 to 0 and grows from 864 to the full 900;
  // leaving full screen restores both.
  EXPECT_DOUBLE_EQ(mock->webviews["main"].bounds.position.y, 0);
  EXPECT_DOUBLE_EQ(mock->webviews["main"].bounds.size.height, 900);
  dispatch_action(*app, "fullscreen");
  EXPECT_FALSE(app->get<FullScreen>().value.load());
  EXPECT_FALSE(mock->windows["main"].fullscreen);
  EXPECT_TRUE(mock->webviews["titlebar"].visible);
  EXPECT_DOUBLE_EQ(mock->webviews["main"].bounds.position.y, 36);
  EXPECT_DOUBLE_EQ(mock->webviews["main"].bounds.size.height, 864);
  // The window refuses: the flag still flips and the layout follows it.
  mock->fail_next("set_fullscreen");
  dispatch_action(*app, "fullscreen");
  EXPECT_TRUE(app->get<FullScreen>().value.load());
  EXPECT_FALSE(mock->webviews["titlebar"].visible);
}

}  // namespace
}  // namespace kv::testing
