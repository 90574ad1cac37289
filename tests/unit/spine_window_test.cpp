/*
 * Checks the main window: its creation with a title bar webview above a console webview, the
 * layout of the two for size, scale and full screen, and the way window events reach the layout,
 * the hooks and the bar's page. open() creates the window on the mock; a test then changes the
 * mock window or raises events and reads back bounds, visibility, scripts and calls. The
 * FullScreen record links the parts, as the event handler updates it and the layout reads it.
 * open() installs no event handler, so a test that raises events has to set one first.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/app/state.hpp"
#include "src/app/window.hpp"
#include "src/console/webview.hpp"
#include "tests/unit/spine_fixture.hpp"

namespace {

using kv::platform::LogicalRect;
using kv::platform::PhysicalSize;
using kv::platform::WindowEvent;

// Compares the values exactly, with no tolerance. That works because the expected sizes come out
// whole at the scales used: 2160 / 1.5 is 1440 and 1350 / 1.5 is 900.
bool same_rect(const LogicalRect& a, const LogicalRect& b) {
  return a.position.x == b.position.x && a.position.y == b.position.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}

// Gives failure messages a readable form, position first and then size. std::to_string writes
// doubles with six decimals, so a height of 36 appears as 36.000000.
std::string text(const LogicalRect& r) {
  return std::to_string(r.position.x) + "," + std::to_string(r.position.y) + " " + std::to_string(r.size.width) + "x" +
         std::to_string(r.size.height);
}

class SpineWindow : public kv::testing::SpineTest {
 protected:
  // Starts again from build_bare(), so a loop can call it once for each case. An ASSERT that fails
  // in here returns from open() only; the calling test goes on with the failure recorded.
  void open(kv::StartMode mode = kv::StartMode::visible) {
    build_bare();
    ASSERT_TRUE(app);
    auto created = kv::create_main_window(*app, mode, kv::titlebar_webview_spec(), kv::console_webview_spec({}));
    ASSERT_TRUE(created.has_value()) << created.error().display();
  }
  // Returns an empty string when nothing has been sent, because back() on an empty list is
  // undefined.
  std::string last_titlebar_script() const {
    const auto& scripts = mock->webviews.at("titlebar").scripts;
    return scripts.empty() ? std::string() : scripts.back();
  }
};

TEST_F(SpineWindow, MainWindowIsCreatedFramelessCentredWithBothWebviewsBelowEachOther) {
  open();
  const auto& window = mock->windows.at("main");
  const auto& spec = window.spec;
  EXPECT_EQ(spec.title, "Kestrava Zozavo");
  EXPECT_EQ(spec.inner_size.width, 1440);
  EXPECT_EQ(spec.inner_size.height, 900);
  // Reading an empty optional through the arrow is undefined, so the test stops here if no minimum
  // size is set.
  ASSERT_TRUE(spec.min_inner_size.has_value());
  EXPECT_EQ(spec.min_inner_size->width, 1024);
  EXPECT_EQ(spec.min_inner_size->height, 560);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.shadow);
  EXPECT_TRUE(spec.centered);
  // The window is centred, so the spec must not carry a fixed position as well.
  EXPECT_FALSE(spec.position.has_value());
  EXPECT_TRUE(spec.visible);
  EXPECT_EQ(spec.background.r, 0x15);
  EXPECT_EQ(spec.background.g, 0x12);
  EXPECT_EQ(spec.background.b, 0x0E);
  EXPECT_EQ(spec.background.a, 0xFF);
  EXPECT_EQ(spec.theme, kv::platform::Theme::dark);
  EXPECT_TRUE(spec.remember_state);

  // The title bar first, then the console below it.
  EXPECT_LT(call_index("add_webview main titlebar"), call_index("add_webview main main"));
  EXPECT_TRUE(same_rect(mock->webviews.at("titlebar").bounds, {{0, 0}, {1440, 36}}))
      << text(mock->webviews.at("titlebar").bounds);
  // The console gets what the bar leaves over: it starts at 36 and is 900 - 36 = 864 high.
  EXPECT_TRUE(same_rect(mock->webviews.at("main").bounds, {{0, 36}, {1440, 864}}))
      << text(mock->webviews.at("main").bounds);
}

// Creation needs the size and the scale for its first layout, so a failure to read either is an
// error here, whereas layout_webviews later just leaves everything as it is.
TEST_F(SpineWindow, CreationFailsWithTheFirstFailingStep) {
  for (const char* step : {"create_window", "inner_size", "scale_factor", "add_webview"}) {
    build_bare();
    // Hits the next call of that name. For add_webview this is the title bar's, which comes first,
    // so the console must not be added after it.
    mock->fail_next(step);
    auto created =
        kv::create_main_window(*app, kv::StartMode::visible, kv::titlebar_webview_spec(), kv::console_webview_spec({}));
    EXPECT_FALSE(created.has_value()) << step;
    EXPECT_FALSE(mock->webviews.contains("main")) << step;
  }
}

TEST_F(SpineWindow, LayoutFollowsSizeScaleAndFullScreen) {
  // Sizes go in as physical pixels and the expected rectangles are logical. At scale 1.5 a window
  // of 2160 x 1350 is 1440 x 900 logical, which leaves the console 900 - 36 = 864. At a height of
  // 20 the remainder would be -16, and the console gets 0 instead of a negative height.
  struct Case {
    const char* name;
    PhysicalSize inner;
    double scale;
    bool full_screen;
    bool maximized;
    LogicalRect titlebar;  // after the layout
    bool titlebar_visible;
    LogicalRect console;
    const char* hook;
  };
  const LogicalRect created_bar{{0, 0}, {1440, 36}};
  const Case cases[] = {
      {"normal",
       {1440, 900},
       1.0,
       false,
       false,
       {{0, 0}, {1440, 36}},
       true,
       {{0, 36}, {1440, 864}},
       "window.__kv && __kv.state({maximized:false})"},
      {"minimum size",
       {1024, 560},
       1.0,
       false,
       false,
       {{0, 0}, {1024, 36}},
       true,
       {{0, 36}, {1024, 524}},
       "window.__kv && __kv.state({maximized:false})"},
      // 36 logical pixels of bar at 150 % are 54 physical pixels.
      {"scale 1.5",
       {2160, 1350},
       1.5,
       false,
       false,
       {{0, 0}, {1440, 36}},
       true,
       {{0, 36}, {1440, 864}},
       "window.__kv && __kv.state({maximized:false})"},
      {"shorter than the bar",
       {1024, 20},
       1.0,
       false,
       false,
       {{0, 0}, {1024, 36}},
       true,
       {{0, 36}, {1024, 0}},
       "window.__kv && __kv.state({maximized:false})"},
      // Full screen hides the bar and leaves its bounds as they were.
      {"full screen",
       {1920, 1080},
       1.0,
       true,
       false,
       created_bar,
       false,
       {{0, 0}, {1920, 1080}},
       "window.__kv && __kv.state({maximized:false})"},
      {"maximized",
       {1920, 1050},
       1.0,
       false,
       true,
       {{0, 0}, {1920, 36}},
       true,
       {{0, 36}, {1920, 1014}},
       "window.__kv && __kv.state({maximized:true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    auto& window = mock->windows.at("main");
    // Writes to the mock window directly and raises no event, so the explicit call below is the
    // only layout that sees these values.
    window.inner = c.inner;
    window.scale = c.scale;
    window.maximized = c.maximized;
    app->get<kv::FullScreen>().value.store(c.full_screen);

    kv::layout_webviews(*app);

    const auto& bar = mock->webviews.at("titlebar");
    EXPECT_TRUE(same_rect(bar.bounds, c.titlebar)) << text(bar.bounds);
    EXPECT_EQ(bar.visible, c.titlebar_visible);
    EXPECT_TRUE(same_rect(mock->webviews.at("main").bounds, c.console)) << text(mock->webviews.at("main").bounds);
    // Each layout also tells the bar's page whether the window is maximised, in full screen too,
    // although the bar is hidden then.
    EXPECT_EQ(last_titlebar_script(), c.hook);
  }
}

TEST_F(SpineWindow, LeavingFullScreenGivesTheBarBack) {
  open();
  app->get<kv::FullScreen>().value.store(true);
  // Hides the bar first. Changing the record alone moves nothing, so the second layout below is
  // what has to show the bar again and push the console down.
  kv::layout_webviews(*app);
  app->get<kv::FullScreen>().value.store(false);
  kv::layout_webviews(*app);
  EXPECT_TRUE(mock->webviews.at("titlebar").visible);
  EXPECT_TRUE(same_rect(mock->webviews.at("main").bounds, {{0, 36}, {1440, 864}}));
}

TEST_F(SpineWindow, LayoutChangesNothingWhenTheWindowCannotBeMeasured) {
  for (const char* call : {"inner_size", "scale_factor"}) {
    open();
    // Creating the window already set bounds, so those calls are dropped before the failing layout
    // is looked at.
    mock->calls.clear();
    mock->fail_next(call);
    kv::layout_webviews(*app);
    // A failed measurement ends the layout before its first change, so the webviews keep their
    // last good bounds and no script is sent.
    EXPECT_FALSE(called("set_webview_bounds")) << call;
    EXPECT_FALSE(called("set_webview_visible")) << call;
    EXPECT_FALSE(called("eval")) << call;
  }
}

TEST_F(SpineWindow, TitlebarScriptsAreGuardedAndNeedTheTitlebarWebview) {
  build_bare();
  kv::eval_in_titlebar(*app, "__kv.openFind()");  // nothing exists yet: nothing happens
  EXPECT_FALSE(called("eval"));

  ASSERT_TRUE(
      kv::create_main_window(*app, kv::StartMode::visible, kv::titlebar_webview_spec(), kv::console_webview_spec({})));
  kv::eval_in_titlebar(*app, "__kv.openFind()");
  // The prefix makes the script stop quietly in a page that has not defined __kv, where the bare
  // call would throw.
  EXPECT_TRUE(mock->was_called("eval titlebar window.__kv && __kv.openFind()"));
  EXPECT_TRUE(mock->webviews.at("main").scripts.empty());
}

TEST_F(SpineWindow, WindowEventsReachLayoutCloseAndFocusHooks) {
  // What one kind of event must cause. Just resized, scale_factor_changed and state_changed lay
  // out the webviews; the last is there because full screen can change without any resize.
  struct Case {
    WindowEvent::Kind kind;
    bool lays_out;
    bool closes;
    bool focuses;
  };
  const Case cases[] = {
      {WindowEvent::Kind::resized, true, false, false},
      {WindowEvent::Kind::scale_factor_changed, true, false, false},
      {WindowEvent::Kind::close_requested, false, true, false},
      {WindowEvent::Kind::focused, false, false, true},
      {WindowEvent::Kind::unfocused, false, false, false},
      {WindowEvent::Kind::moved, false, false, false},
      {WindowEvent::Kind::theme_changed, false, false, false},
      {WindowEvent::Kind::state_changed, true, false, false},
  };
  for (const Case& c : cases) {
    open();
    int closes = 0, focuses = 0;
    kv::MainWindowHooks hooks{.close_requested = [&](kv::platform::App&) { ++closes; },
                              .focused = [&](kv::platform::App&) { ++focuses; },
                              .full_screen_changed = {}};
    ASSERT_TRUE(app->backend().set_window_event_handler("main", kv::main_window_event_handler(*app, hooks)));
    // Drops the bounds set by open(), so that a layout found below was caused by the event.
    mock->calls.clear();
    // Returns the event as the handler left it, which is how prevent_close can be read afterwards.
    const WindowEvent after = mock->raise_window_event("main", kv::testing::window_event(c.kind, {1440, 900}));
    // Printed as a number, so that a failure tells which row of the table it came from.
    const int kind = static_cast<int>(c.kind);
    EXPECT_EQ(called("set_webview_bounds main"), c.lays_out) << kind;
    EXPECT_EQ(closes, c.closes ? 1 : 0) << kind;
    EXPECT_EQ(focuses, c.focuses ? 1 : 0) << kind;
    // A close request is always cancelled: the window lives until the process ends.
    if (c.kind == WindowEvent::Kind::close_requested) {
      // Must be set although a hook is installed: the handler cancels the close itself and leaves
      // the hook to decide what happens instead.
      EXPECT_TRUE(after.prevent_close);
    }
    EXPECT_TRUE(mock->windows.contains("main")) << kind;
  }
}

TEST_F(SpineWindow, StateChangesMadeElsewhereReachTheBar) {
  open();
  ASSERT_TRUE(app->backend().set_window_event_handler("main", kv::main_window_event_handler(*app, {})));
  auto& full_screen = app->get<kv::FullScreen>().value;
  WindowEvent state = kv::testing::window_event(WindowEvent::Kind::state_changed);

  // Full screen entered by the shell, then left through the window manager: the bar returns.
  full_screen.store(true);
  // Record and bar are put into the full-screen state by hand and without a layout, so that the
  // event alone has to bring both back.
  mock->webviews.at("titlebar").visible = false;
  state.fullscreen = false;
  mock->raise_window_event("main", state);
  // The event's value wins over the record, which still said true when the event arrived.
  EXPECT_FALSE(full_screen.load());
  EXPECT_TRUE(mock->webviews.at("titlebar").visible);
  EXPECT_EQ(mock->webviews.at("main").bounds.position.y, 36);

  // Full screen entered by the window manager: the bar goes.
  state.fullscreen = true;
  mock->raise_window_event("main", state);
  EXPECT_TRUE(full_screen.load());
  EXPECT_FALSE(mock->webviews.at("titlebar").visible);
  EXPECT_EQ(mock->webviews.at("main").bounds.position.y, 0);

  // A maximise that kept the size: no resize, yet the bar's button learns it.
  state.fullscreen = false;
  state.maximized = true;
  mock->raise_window_event("main", state);
  EXPECT_EQ(last_titlebar_script(), "window.__kv && __kv.state({maximized:true})");
}

TEST_F(SpineWindow, FullScreenFromTheWindowManagerShowsTheHintOnceAndTellsTheHook) {
  open();
  int changes = 0;
  kv::MainWindowHooks hooks;
  hooks.full_screen_changed = [&](kv::platform::App&) { ++changes; };
  ASSERT_TRUE(app->backend().set_window_event_handler("main", kv::main_window_event_handler(*app, hooks)));
  WindowEvent state = kv::testing::window_event(WindowEvent::Kind::state_changed);
  const std::string hint = "show_hint main Press F11 to leave full screen";
  // Each pair is the reported state and the number of hook calls in total after it. Repeating a
  // state adds nothing, so true, true, false, false, true gives 1, 1, 2, 2, 3.
  const std::pair<bool, int> steps[] = {{true, 1}, {true, 1}, {false, 2}, {false, 2}, {true, 3}};
  int hints = 0;
  for (const auto& [full, expected_changes] : steps) {
    // Read before the event is raised, because the handler updates the record and the change could
    // not be seen afterwards.
    const bool entering = full && !app->get<kv::FullScreen>().value.load();
    mock->calls.clear();
    state.fullscreen = full;
    mock->raise_window_event("main", state);
    if (entering) ++hints;
    // Leaving full screen calls the hook but shows no hint, and neither does a repeated report of
    // full screen.
    EXPECT_EQ(mock->was_called(hint), entering) << full << " " << expected_changes;
    EXPECT_EQ(changes, expected_changes);
  }
  // Two of the five events enter full screen, the first and the last.
  EXPECT_EQ(hints, 2);
}

TEST_F(SpineWindow, InFullScreenTheBarComesOverTheConsoleAtTheTopEdge) {
  open();
  ASSERT_TRUE(app->backend().set_window_event_handler("main", kv::main_window_event_handler(*app, {})));
  WindowEvent state = kv::testing::window_event(WindowEvent::Kind::state_changed);
  WindowEvent pointer = kv::testing::window_event(WindowEvent::Kind::pointer_moved);
  // Only the height matters in these moves; x stays at 700, in the middle of the bar.
  auto move_to = [&](double y) {
    pointer.pointer = {700, y};
    mock->raise_window_event("main", pointer);
  };
  const auto& bar = mock->webviews.at("titlebar");
  const auto& console = mock->webviews.at("main");

  // Outside full screen the pointer changes nothing.
  move_to(0);
  EXPECT_TRUE(bar.visible);
  EXPECT_EQ(console.bounds.position.y, 36);

  state.fullscreen = true;
  mock->raise_window_event("main", state);
  EXPECT_FALSE(bar.visible);
  // (y, bar shown afterwards): it comes at the top edge, stays on the bar, goes below it.
  const std::pair<double, bool> moves[] = {{300, false}, {20, false}, {1, true},   {30, true},
                                           {35.5, true}, {36, false}, {10, false}, {0, true}};
  // The answer depends on whether the bar is already out. At 20 a hidden bar stays hidden, while
  // at 30 a shown one stays. It goes at 36, the first position below its 36 pixels, though 35.5
  // still keeps it, and after that 10 is not near enough to the edge to bring it back.
  for (const auto& [y, shown] : moves) {
    move_to(y);
    EXPECT_EQ(bar.visible, shown) << y;
    // The console keeps the whole screen; the bar lies over its top.
    EXPECT_EQ(console.bounds.position.y, 0) << y;
    EXPECT_EQ(console.bounds.size.height, 900) << y;
    if (shown) {
      EXPECT_EQ(bar.bounds.position.y, 0);
      EXPECT_EQ(bar.bounds.size.height, 36);
    }
  }
  // In full screen the two webviews overlap, so the bar has to be stacked above the console or it
  // would be covered while shown.
  EXPECT_TRUE(bar.spec.above_others);
  EXPECT_FALSE(console.spec.above_others);

  // Leaving full screen with the bar shown: it is back in its place, and comes no more at the edge.
  state.fullscreen = false;
  mock->raise_window_event("main", state);
  EXPECT_EQ(console.bounds.position.y, 36);
  // The last move at 0 left the bar revealed, so leaving full screen has to clear the record as
  // well as restore the layout.
  EXPECT_FALSE(app->get<kv::BarRevealed>().value.load());
}

TEST_F(SpineWindow, TheBarUnderlinesTheAccessKeysWhileAltIsHeld) {
  open();
  ASSERT_TRUE(app->backend().set_window_event_handler("main", kv::main_window_event_handler(*app, {})));
  WindowEvent alt = kv::testing::window_event(WindowEvent::Kind::mnemonic_key);
  // The repeated true is passed on like the others, as the handler keeps no memory of the last
  // state it sent.
  for (bool held : {true, false, true, true, false}) {
    mock->calls.clear();
    alt.held = held;
    mock->raise_window_event("main", alt);
    // Compares the whole call log, so a layout or any other call beside the one script would fail
    // the test.
    EXPECT_EQ(mock->call_log(), std::vector<std::string>{std::string("eval titlebar window.__kv && __kv.mnemonics(") +
                                                         (held ? "true" : "false") + ")"})
        << held;
  }
}

TEST_F(SpineWindow, TheTitleBarHasNoPageMenuTheConsoleKeepsItsOwn) {
  open();
  EXPECT_FALSE(mock->webviews.at("titlebar").spec.page_menu);
  EXPECT_TRUE(mock->webviews.at("main").spec.page_menu);
}

TEST_F(SpineWindow, CloseWithoutACloseHookQuitsWithCodeZero) {
  open();
  ASSERT_TRUE(app->backend().set_window_event_handler("main", kv::main_window_event_handler(*app, {})));
  const WindowEvent after =
      mock->raise_window_event("main", kv::testing::window_event(WindowEvent::Kind::close_requested));
  // The close is cancelled even though the application quits: it ends through the exit request,
  // not by losing its window.
  EXPECT_TRUE(after.prevent_close);
  EXPECT_EQ(mock->exit_requested(), 0);
  // The complete list is compared, so this has to be the one line logged.
  EXPECT_EQ(logs, std::vector<std::string>{"INFO no tray available; closing the window quits"});
}

}  // namespace
