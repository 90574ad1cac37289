// The four title-bar commands against the mock backend.
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "src/titlebar/menus.hpp"
#include "tests/unit/titlebar_fixture.hpp"

namespace kv::testing {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Sends commands straight to handle_command and judges them by the mock's whole call log, which
// shows both what ran and that nothing else did.
class TitlebarCommands : public TitlebarTest {
 protected:
  // Builds the call as the bar's page would send it. The from argument changes the webview label
  // only; window and page address stay the same, so a refusal in the permission test can come from
  // nothing but the label.
  platform::CommandResult call(const std::string& command, json args, const std::string& from = "titlebar") {
    platform::CommandCall c;
    c.command = command;
    c.webview_label = from;
    c.window_label = "main";
    c.page_url = platform::asset_origin() + "/titlebar.html";
    c.args = std::move(args);
    return handle_command(*app, c);
  }

  // Popup commands need the menus to exist. The calls made while building them are cleared, so
  // that the tests can compare the log from its beginning.
  void build_menus() {
    ASSERT_TRUE(build_app_menus(*app).has_value());
    mock->calls.clear();
  }
};

// One accepted call for each command. Every entry must leave a trace in the call log, because the
// permission test takes an empty log as proof that a command did not run.
const std::pair<std::string, json> valid_calls[] = {
    {"titlebar_action", {{"id", "minimize"}}},
    {"titlebar_resize", {{"direction", "North"}}},
    {"titlebar_find", {{"query", "abc"}, {"backwards", false}, {"restart", true}}},
    {"titlebar_menu", {{"menu", "file"}, {"x", 10}, {"y", 20}, {"viewportWidth", 1440}}},
};

TEST_F(TitlebarCommands, OnlyTheTitlebarWebviewMayCallThem) {
  open_window();
  build_menus();
  for (const auto& [command, args] : valid_calls) {
    // The label has to match exactly: a capital letter or a trailing space is enough to be
    // refused, as is the console's own label.
    for (std::string from : {"main", "Titlebar", "titlebar ", "", "print-1"}) {
      auto result = call(command, args, from);
      ASSERT_FALSE(result.has_value()) << command << " from " << from;
      EXPECT_EQ(result.error(), "not allowed") << command << " from " << from;
    }
    EXPECT_EQ(mock->call_log(), Calls{}) << command;
    // The same arguments succeed from the title bar, which proves that the refusals above were
    // about the sender and not about the fields.
    EXPECT_TRUE(call(command, args).has_value()) << command;
    EXPECT_FALSE(mock->call_log().empty()) << command;
    mock->calls.clear();
  }
}

TEST_F(TitlebarCommands, FieldsAreDecodedBeforeAnythingRuns) {
  open_window();
  build_menus();
  // Fields are missing, misspelt in case, of the wrong type or not finite. Nothing is converted:
  // the text "10" is not a number, 0 is not a boolean and true is not a coordinate. NaN and
  // infinity are refused here, before any placement is calculated from them.
  const std::pair<std::string, json> bad[] = {
      {"titlebar_action", json::object()},
      {"titlebar_action", {{"id", 5}}},
      {"titlebar_action", {{"ID", "minimize"}}},
      {"titlebar_resize", {{"direction", nullptr}}},
      {"titlebar_find", {{"query", "a"}, {"backwards", false}}},
      {"titlebar_find", {{"query", "a"}, {"backwards", "false"}, {"restart", true}}},
      {"titlebar_find", {{"query", json::array({"a"})}, {"backwards", false}, {"restart", true}}},
      {"titlebar_find", {{"query", "a"}, {"backwards", 0}, {"restart", true}}},
      {"titlebar_menu", {{"menu", "file"}, {"x", 10}, {"y", 20}}},
      {"titlebar_menu", {{"menu", "file"}, {"x", "10"}, {"y", 20}, {"viewportWidth", 1440}}},
      {"titlebar_menu", {{"menu", "file"}, {"x", 10}, {"y", true}, {"viewportWidth", 1440}}},
      {"titlebar_menu", {{"menu", 1}, {"x", 10}, {"y", 20}, {"viewportWidth", 1440}}},
      {"titlebar_menu",
       {{"menu", "file"}, {"x", std::numeric_limits<double>::quiet_NaN()}, {"y", 20}, {"viewportWidth", 1440}}},
      {"titlebar_menu",
       {{"menu", "file"}, {"x", 10}, {"y", 20}, {"viewportWidth", std::numeric_limits<double>::infinity()}}},
  };
  for (const auto& [command, args] : bad) {
    auto result = call(command, args);
    ASSERT_FALSE(result.has_value()) << command << " " << args.dump();
    EXPECT_NE(result.error(), "not allowed");
    EXPECT_FALSE(result.error().empty());
    // From the console webview the same call fails on its fields first, as the framework decodes them.
    EXPECT_EQ(call(command, args, "main").error(), result.error()) << command;
  }
  // Covers the whole loop, the calls from the console included: none of them reached the backend.
  EXPECT_EQ(mock->call_log(), Calls{});
  // Extra fields are ignored.
  EXPECT_TRUE(call("titlebar_action", {{"id", "focus_main"}, {"extra", {1, 2}}}).has_value());
  EXPECT_EQ(mock->call_log(), Calls{"focus_webview main"});
}

// Three of the four ids run here. The fourth, close_tray, has a test of its own below because it
// ends in an exit.
TEST_F(TitlebarCommands, ActionAcceptsOnlyTheFourWindowButtons) {
  open_window();
  // Starts maximised, so the toggle has to come out as unmaximize.
  mock->windows["main"].maximized = true;
  for (auto [id, effect] :
       std::initializer_list<std::pair<const char*, const char*>>{{"minimize", "minimize main"},
                                                                  {"toggle_maximize", "unmaximize main"},
                                                                  {"focus_main", "focus_webview main"}}) {
    mock->calls.clear();
    ASSERT_TRUE(call("titlebar_action", {{"id", id}}).has_value()) << id;
    EXPECT_EQ(mock->call_log(), Calls{effect}) << id;
  }
  mock->calls.clear();
  // Ids are compared exactly, so MINIMIZE is as unknown as any other name, and a word that sounds
  // like an application command gets no further.
  for (auto id : {"quit", "MINIMIZE", "sign_out", "live", "reload", "menu_go", "", "key:F5|reload"}) {
    auto result = call("titlebar_action", {{"id", id}});
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), "unknown action") << id;
  }
  EXPECT_EQ(mock->call_log(), Calls{});
  EXPECT_FALSE(mock->exit_requested());
}

TEST_F(TitlebarCommands, CloseButtonWithoutATrayQuits) {
  open_window();
  ASSERT_TRUE(call("titlebar_action", {{"id", "close_tray"}}).has_value());
  // Without a tray there is nowhere to put the window away to, so the button asks for an exit with
  // code 0.
  EXPECT_EQ(mock->exit_requested(), 0);
}

TEST_F(TitlebarCommands, ResizeFromTheTopEdgeOnly) {
  open_window();
  const std::pair<const char*, platform::ResizeDirection> accepted[] = {
      {"North", platform::ResizeDirection::north},
      {"NorthEast", platform::ResizeDirection::north_east},
      {"NorthWest", platform::ResizeDirection::north_west}};
  for (auto [direction, value] : accepted) {
    mock->calls.clear();
    ASSERT_TRUE(call("titlebar_resize", {{"direction", direction}}).has_value()) << direction;
    // The mock logs the direction as the number behind the enum value. Casting the expected value
    // in the same way keeps the test independent of the order of the enum.
    EXPECT_EQ(mock->call_log(), Calls{"start_resize_drag main " + std::to_string(static_cast<int>(value))});
  }
  mock->calls.clear();
  // The bar runs along the top of the window, so it may start a resize only at that edge and its
  // two corners. The names are case-sensitive.
  for (auto direction : {"South", "north", "East", "West", "SouthEast", "SouthWest", "NORTH", ""}) {
    EXPECT_EQ(call("titlebar_resize", {{"direction", direction}}).error(), "unknown direction") << direction;
  }
  EXPECT_EQ(mock->call_log(), Calls{});
  // A failure of the backend is returned to the page as the command's own error.
  mock->fail_next("start_resize_drag");
  EXPECT_EQ(call("titlebar_resize", {{"direction", "North"}}).error(), "mock: start_resize_drag failed");
}

TEST_F(TitlebarCommands, FindRunsInTheConsoleAndAnswersTheTitlebar) {
  open_window();
  // Holds characters that would end or break a script string if pasted in raw: a quote, a
  // backslash, a line break, the line separator U+2028 and a closing script tag.
  const std::string query = "a \"quoted\"\\ line\nbreak\u2028</script>";
  ASSERT_TRUE(call("titlebar_find", {{"query", query}, {"backwards", true}, {"restart", false}}).has_value());
  // The expected text comes from find_script itself, so this checks that the query and both flags
  // arrive unchanged and in the right order, not what the escaped script looks like.
  EXPECT_EQ(mock->call_log(), Calls{"eval_with_result main " + find_script(query, true, false)});
  // Answers the first search, so that no evaluation is still waiting when the loop completes its
  // own.
  ASSERT_TRUE(mock->complete_eval("main", "false"));

  // Only the JSON value true counts as a match, with white space around it allowed. The quoted
  // text "true" is a string and therefore a miss, and so is an answer that cannot be read.
  const std::pair<std::string, bool> answers[] = {{"true", true}, {" true\n", true}, {"false", false},
                                                  {"", false},    {"null", false},   {"\"true\"", false}};
  for (const auto& [answer, found] : answers) {
    ASSERT_TRUE(call("titlebar_find", {{"query", "x"}, {"backwards", false}, {"restart", true}}).has_value());
    // Removes the search script from the log and leaves just what the answer sets off.
    mock->calls.clear();
    ASSERT_TRUE(mock->complete_eval("main", answer));
    if (!found) {
      EXPECT_EQ(mock->call_log(), Calls{"eval titlebar window.__kv && __kv.findResult(false)"}) << answer;
      continue;
    }
    // A match: the engine counts them before the bar hears of it.
    EXPECT_EQ(mock->call_log(), Calls{"count_matches main x"}) << answer;
    mock->calls.clear();
    // The search restarts forwards, so four matches put it on the first one: "1 of 4".
    ASSERT_TRUE(mock->complete_count("main", 4));
    EXPECT_EQ(mock->call_log(), Calls{"eval titlebar window.__kv && __kv.findResult(true, \"1 of 4\")"}) << answer;
  }
}

TEST_F(TitlebarCommands, FindWalksThroughTheCountedMatches) {
  open_window();
  // The steps build on one another, since the position among the matches is carried from one
  // search to the next. A step cannot be moved or removed without changing the expected status of
  // those after it.
  struct Step {
    const char* query;
    bool backwards, restart;
    const char* answer;
    std::optional<unsigned> count;  // unset: the count fails
    const char* status;             // nullptr: the bar hears of a miss
  };
  // "needle" starts at 1 of 3, goes on to 3 and wraps to 1; backwards it wraps from 1 to 3 and
  // then reaches 2. "needl" restarts backwards and so begins at the last match, 5 of 5. After the
  // miss on "needlz" the position is gone, so "needle" begins at 1 of 2 even without a restart. A
  // count of 5000 is shown as "1000+".
  const Step steps[] = {
      {"needle", false, true, "true", 3, "1 of 3"},  {"needle", false, false, "true", 3, "2 of 3"},
      {"needle", false, false, "true", 3, "3 of 3"}, {"needle", false, false, "true", 3, "1 of 3"},
      {"needle", true, false, "true", 3, "3 of 3"},  {"needle", true, false, "true", 3, "2 of 3"},
      {"needl", true, true, "true", 5, "5 of 5"},    {"needlz", false, true, "false", {}, nullptr},
      {"needle", false, false, "true", 2, "1 of 2"}, {"e", false, true, "true", 5000, "1 of 1000+"},
      {"e", false, false, "true", std::nullopt, ""}, {"e", false, false, "true", 0, ""},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(call("titlebar_find", {{"query", step.query}, {"backwards", step.backwards}, {"restart", step.restart}})
                    .has_value());
    ASSERT_TRUE(mock->complete_eval("main", step.answer));
    mock->calls.clear();
    if (step.status == nullptr) {
      // A miss is reported without asking the engine for a count.
      EXPECT_TRUE(mock->webviews["main"].pending_counts.empty()) << step.query;
      continue;
    }
    ASSERT_EQ(mock->webviews["main"].pending_counts.size(), 1u) << step.query;
    EXPECT_EQ(mock->webviews["main"].pending_counts.front().text, step.query);
    if (step.count) {
      ASSERT_TRUE(mock->complete_count("main", *step.count));
    } else {
      // Takes the entry off the queue before answering it. Left in place, the used entry would be
      // the front one in the next step.
      auto pending = std::move(mock->webviews["main"].pending_counts.front());
      mock->webviews["main"].pending_counts.pop_front();
      pending.done(platform::fail(platform::Errc::failed, "no count"));
    }
    // dump() adds the quotes and the escaping the script needs. When the count fails or says 0,
    // the search itself has still found something, so the bar gets true with an empty status.
    EXPECT_EQ(mock->call_log(), Calls{"eval titlebar window.__kv && __kv.findResult(true, " +
                                      json(std::string(step.status)).dump() + ")"})
        << step.query << " " << step.status;
  }
}

// The index counts from 1, and 0 means that there is no position.
TEST(TitlebarFindPosition, NextMatchWrapsAroundLikeTheSearch) {
  struct Case {
    unsigned index, total;
    bool backwards, restart;
    unsigned next;
  };
  // No matches give 0. A restart goes to the first match, or to the last when searching backwards.
  // Otherwise the index moves by one and wraps: 4 of 4 goes on to 1, and 1 of 4 goes back to 4. An
  // index of 9 among 4 matches, as after the page has changed, and an index of 0 both lead to 1
  // forwards and to 4 backwards.
  const Case cases[] = {
      {0, 0, false, true, 0},  {3, 0, false, false, 0}, {0, 4, false, true, 1},  {2, 4, true, true, 4},
      {1, 4, false, false, 2}, {4, 4, false, false, 1}, {1, 4, true, false, 4},  {3, 4, true, false, 2},
      {9, 4, false, false, 1}, {9, 4, true, false, 4},  {0, 4, false, false, 1}, {0, 4, true, false, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_match_index(c.index, c.total, c.backwards, c.restart), c.next)
        << c.index << " of " << c.total << (c.backwards ? " back" : " on") << (c.restart ? " restart" : "");
  }
  EXPECT_EQ(match_status(2, 7), "2 of 7");
  // One above the limit is enough for the plus sign, so an engine may stop counting there.
  EXPECT_EQ(match_status(1, find_count_limit + 1), "1 of 1000+");
  EXPECT_EQ(match_status(0, 7), "");
}

TEST_F(TitlebarCommands, FindFailuresAndMissingWebviews) {
  open_window();
  ASSERT_TRUE(call("titlebar_find", {{"query", "x"}, {"backwards", false}, {"restart", true}}).has_value());
  mock->calls.clear();
  ASSERT_TRUE(mock->fail_eval("main", {platform::Errc::failed, "script threw"}));
  // The command had already returned when the script threw, so the failure can reach the bar only
  // as a search without a match.
  EXPECT_EQ(mock->call_log(), Calls{"eval titlebar window.__kv && __kv.findResult(false)"});

  mock->fail_next("eval_with_result");
  // Here the search could not even be started, so the caller gets the error directly.
  EXPECT_EQ(call("titlebar_find", {{"query", "x"}, {"backwards", false}, {"restart", true}}).error(),
            "mock: eval_with_result failed");

  // The title bar went away before the answer came: nothing to tell.
  ASSERT_TRUE(call("titlebar_find", {{"query", "x"}, {"backwards", false}, {"restart", true}}).has_value());
  // Removed between the command and its answer. Both callbacks still have to run: the count is
  // requested and completed as usual, and only the final message to the bar falls away.
  mock->webviews.erase("titlebar");
  mock->calls.clear();
  ASSERT_TRUE(mock->complete_eval("main", "true"));
  ASSERT_TRUE(mock->complete_count("main", 1));
  EXPECT_EQ(mock->call_log(), Calls{"count_matches main x"});
}

// The second argument of open_window leaves the console out. The command still answers with
// success, and not even the bar is sent a result.
TEST_F(TitlebarCommands, FindWithoutAConsoleWebviewSucceedsWithoutEffect) {
  open_window(true, false);
  EXPECT_TRUE(call("titlebar_find", {{"query", "x"}, {"backwards", false}, {"restart", true}}).has_value());
  EXPECT_EQ(mock->call_log(), Calls{});
}

TEST_F(TitlebarCommands, MenuPlacementScalesPageCoordinates) {
  open_window();
  build_menus();
  struct Case {
    std::uint32_t width;  // physical, scale 1
    double x, y, viewport;
    const char* placed;
  };
  // Page coordinates are multiplied by the logical window width over the viewport width: 1250 /
  // 1000 is 1.25, so 100,30 becomes 125,37.5. A viewport of zero or less means a factor of 1. The
  // factor is held between 0.25 and 4, so 2000 / 100 counts as 4 and gives 40,20, and a huge
  // viewport gives 25,7.5. The result is then kept inside the window, from 0,0 to 1250,900, even
  // where the product overflows.
  const Case cases[] = {
      {1250, 100, 30, 1000, "125,37.5"}, {1250, 100, 30, 0, "100,30"}, {1250, 100, 30, -5, "100,30"},
      {2000, 10, 5, 100, "40,20"},       {1250, -40, -3, 1250, "0,0"}, {1250, 1e308, 1e308, 1e-300, "1250,900"},
      {1250, 100, 30, 1e308, "25,7.5"},
  };
  for (const auto& c : cases) {
    mock->windows["main"].inner = {c.width, 900};
    mock->calls.clear();
    ASSERT_TRUE(
        call("titlebar_menu", {{"menu", "go"}, {"x", c.x}, {"y", c.y}, {"viewportWidth", c.viewport}}).has_value());
    EXPECT_EQ(mock->call_log(), Calls{std::string("popup_menu main Go ") + c.placed}) << c.x << " " << c.viewport;
  }
  // A window at scale 2: 2500 physical pixels are 1250 logical ones.
  mock->windows["main"].inner = {2500, 1800};
  // The logical width is the same as in the first case, so the expected place is also the same.
  mock->windows["main"].scale = 2.0;
  mock->calls.clear();
  ASSERT_TRUE(call("titlebar_menu", {{"menu", "help"}, {"x", 100}, {"y", 30}, {"viewportWidth", 1000}}).has_value());
  EXPECT_EQ(mock->call_log(), Calls{"popup_menu main Help 125,37.5"});
  // Size or scale unreadable: page coordinates as they are.
  mock->fail_next("scale_factor");
  mock->calls.clear();
  ASSERT_TRUE(call("titlebar_menu", {{"menu", "view"}, {"x", 100}, {"y", 30}, {"viewportWidth", 1000}}).has_value());
  EXPECT_EQ(mock->call_log(), Calls{"popup_menu main View 100,30"});
}

TEST_F(TitlebarCommands, MenuNamesAndTheEditFocus) {
  open_window();
  build_menus();
  // The page's names are lower case and compared exactly, so the titles as the user reads them are
  // refused.
  for (auto name : {"Edit", "FILE", "tools", "", "menu_go"}) {
    EXPECT_EQ(call("titlebar_menu", {{"menu", name}, {"x", 1}, {"y", 1}, {"viewportWidth", 1440}}).error(),
              "unknown menu")
        << name;
  }
  EXPECT_EQ(mock->call_log(), Calls{});
  ASSERT_TRUE(call("titlebar_menu", {{"menu", "edit"}, {"x", 60}, {"y", 36}, {"viewportWidth", 1440}}).has_value());
  // The console is focused before the Edit menu opens, so that the entries act on the console's
  // text and not on the bar. The File menu below does without it. The extra parentheses keep the
  // comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(mock->call_log(), (Calls{"focus_webview main", "popup_menu main Edit 60,36"}));
  EXPECT_TRUE(mock->webviews["main"].focused);
  mock->calls.clear();
  ASSERT_TRUE(call("titlebar_menu", {{"menu", "file"}, {"x", 10}, {"y", 36}, {"viewportWidth", 1440}}).has_value());
  EXPECT_EQ(mock->call_log(), Calls{"popup_menu main File 10,36"});
  mock->fail_next("popup_menu");
  EXPECT_EQ(call("titlebar_menu", {{"menu", "file"}, {"x", 10}, {"y", 36}, {"viewportWidth", 1440}}).error(),
            "mock: popup_menu failed");
}

// The bar's five titles as the page measures them, 40 CSS pixels apart from x = 38.
json bar_titles_json() {
  json titles = json::array();
  int x = 38;
  for (auto name : {"file", "edit", "view", "go", "help"}) {
    // A width of 36 in steps of 40 leaves a gap of 4 pixels between titles, which the hover test
    // aims at.
    titles.push_back({{"menu", name}, {"x", x}, {"y", 5}, {"width", 36}, {"height", 26}});
    // The titles begin at 38, 78, 118, 158 and 198, so View is at 118 and Go at 158.
    x += 40;
  }
  return titles;
}

TEST_F(TitlebarCommands, MenusOpenAsAMenuBarThatMovesAlongTheRowAndGivesTheKeyboardBack) {
  open_window();
  build_menus();
  // 1250 logical pixels for a 1000-pixel viewport: page coordinates grow by 1.25.
  mock->windows["main"].inner = {1250, 900};
  // The titles make the difference: with them the menu opens as part of a row through
  // popup_menu_bar, without them as a single popup. The click at 118,35 becomes 147.5,43.75.
  ASSERT_TRUE(call("titlebar_menu",
                   {{"menu", "view"}, {"x", 118}, {"y", 35}, {"viewportWidth", 1000}, {"titles", bar_titles_json()}})
                  .has_value());
  // The script that marks a title in the bar. An empty name takes the mark away.
  const auto shown = [](const char* name) {
    return std::string("eval titlebar window.__kv && __kv.menuShown(\"") + name + "\")";
  };
  EXPECT_EQ(mock->call_log(), (Calls{"popup_menu_bar main View 147.5,43.75", shown("view")}));
  ASSERT_TRUE(mock->menu_bar.has_value());
  const auto& row = mock->menu_bar->titles;
  // The row is indexed below, so the test stops here if its length is wrong.
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(row[3].menu, app->get<BarMenus>().go());
  EXPECT_DOUBLE_EQ(row[3].title.position.x, 197.5);  // 158 * 1.25
  // 36 * 1.25 is 45 and 26 * 1.25 is 32.5: sizes are scaled like positions.
  EXPECT_DOUBLE_EQ(row[3].title.size.width, 45);
  EXPECT_DOUBLE_EQ(row[3].title.size.height, 32.5);
  // Each neighbour's menu goes 4 page pixels under its title, as the one clicked.
  EXPECT_DOUBLE_EQ(row[3].popup.x, 197.5);
  // The title ends at 5 + 26 = 31 in the page; 4 more make 35, and 35 * 1.25 is 43.75, the same
  // height as the menu that was clicked.
  EXPECT_DOUBLE_EQ(row[3].popup.y, 43.75);

  // Right and Left walk the row and wrap; the bar marks each title whose menu is open.
  const std::pair<int, const char*> moves[] = {{+1, "go"}, {+1, "help"}, {+1, "file"}, {-1, "help"}, {-1, "go"}};
  // Starts from View. The third step wraps from Help to File, and the fourth goes back over the
  // same end.
  for (const auto& [step, name] : moves) {
    mock->calls.clear();
    ASSERT_TRUE(mock->move_in_menu_bar(step));
    EXPECT_TRUE(mock->was_called(shown(name))) << step << " " << name;
  }
  // The pointer on Edit's title opens Edit; between the titles nothing changes.
  mock->calls.clear();
  // Edit spans 97.5 to 142.5 after scaling and View begins at 147.5, so 144.5 lies in the gap
  // between them.
  EXPECT_FALSE(mock->hover_menu_bar({row[1].title.position.x + row[1].title.size.width + 2, 20}));
  EXPECT_TRUE(mock->hover_menu_bar({row[1].title.position.x + 3, 20}));
  EXPECT_TRUE(mock->was_called(shown("edit")));
  // While the row is open the keyboard must stay with it. Handing focus to the console waits for
  // the row to close, even when Edit is the menu shown.
  EXPECT_FALSE(mock->was_called("focus_webview main"));

  // Closed (Escape, a click elsewhere, an entry chosen): no title marked, the console has the keys.
  mock->webviews["main"].focused = false;
  mock->calls.clear();
  ASSERT_TRUE(mock->close_menu_bar());
  // The order is fixed: the row closes, the mark goes, and then the console gets the focus.
  EXPECT_EQ(mock->call_log(), (Calls{"menu bar closed", shown(""), "focus_webview main"}));
  EXPECT_TRUE(mock->webviews["main"].focused);
}

TEST_F(TitlebarCommands, TitlesThatAreNoRowOfTheBarAreRefused) {
  open_window();
  build_menus();
  // Each broken list is a copy of the good one with a single change, so no other flaw can be the
  // reason for its refusal.
  json unknown = bar_titles_json();
  unknown[2]["menu"] = "tools";
  json without_number = bar_titles_json();
  without_number[1].erase("height");
  json text_number = bar_titles_json();
  text_number[0]["x"] = "38";
  json without_view = bar_titles_json();
  // Removes the entry for View, the menu the call asks for. The four that remain are readable.
  without_view.erase(2);
  json too_many = json::array();
  // Seventeen good entries for the requested menu, so it is the number alone that is refused.
  for (int i = 0; i < 17; ++i) too_many.push_back(bar_titles_json()[2]);
  const std::pair<const char*, json> cases[] = {
      {"not a list", json{{"menu", "view"}}},
      {"empty", json::array()},
      {"an entry not an object", json::array({"view"})},
      {"unknown menu", unknown},
      {"a number missing", without_number},
      {"a number as text", text_number},
      {"too many", too_many},
      {"the menu asked for missing", without_view},
  };
  for (const auto& [what, titles] : cases) {
    auto result =
        call("titlebar_menu", {{"menu", "view"}, {"x", 118}, {"y", 35}, {"viewportWidth", 1440}, {"titles", titles}});
    ASSERT_FALSE(result.has_value()) << what;
    // The list without View can be read in full and fails only when the requested menu is looked
    // up, hence its own message.
    EXPECT_EQ(result.error(), without_view == titles ? "the menu is not among the titles" : "unreadable titles")
        << what;
  }
  // A refused list opens nothing; there is no falling back to a single popup.
  EXPECT_EQ(mock->call_log(), Calls{});
  EXPECT_FALSE(mock->menu_bar.has_value());
  // The row cannot open: the failure is the caller's, and no title stays marked.
  mock->fail_next("popup_menu_bar");
  EXPECT_EQ(call("titlebar_menu",
                 {{"menu", "view"}, {"x", 118}, {"y", 35}, {"viewportWidth", 1440}, {"titles", bar_titles_json()}})
                .error(),
            "mock: popup_menu_bar failed");
  // An empty log shows that no menuShown script was sent for a row that did not open.
  EXPECT_EQ(mock->call_log(), Calls{});
}

TEST(MenuBarRow, NeighboursWrapAroundAndTitlesAreFoundByTheirRectangles) {
  // Index, count, step and expected neighbour. From 0 of 5 a step of -1 gives 4, although the
  // index is unsigned. An index beyond the end wraps as well: 7 + 1 is 8, which is 3 among 5. With
  // no titles the answer is 0 and nothing is divided by the count.
  const std::tuple<std::size_t, std::size_t, int, std::size_t> steps[] = {
      {0, 5, +1, 1}, {4, 5, +1, 0}, {0, 5, -1, 4}, {3, 5, -1, 2},
      {2, 5, 0, 2},  {0, 1, +1, 0}, {0, 0, -1, 0}, {7, 5, +1, 3},
  };
  for (const auto& [index, count, step, expected] : steps) {
    EXPECT_EQ(platform::menu_bar_neighbour(index, count, step), expected) << index << " of " << count << " by " << step;
  }
  // The first title covers 10 to 40 across and 5 to 25 down, the second 41 to 71, which leaves a
  // gap of one pixel.
  const std::vector<platform::MenuBarTitle> row{
      {platform::MenuId{1}, {{10, 5}, {30, 20}}, {10, 29}},
      {platform::MenuId{2}, {{41, 5}, {30, 20}}, {41, 29}},
  };
  // All edges belong to the title: 40,25 is still on the first and 71,25 on the second, while 40.5
  // falls into the gap and 71.01 is past the end. The place where the menu pops up plays no part.
  const std::pair<platform::LogicalPosition, std::optional<std::size_t>> points[] = {
      {{10, 5}, 0},
      {{40, 25}, 0},
      {{40.5, 10}, std::nullopt},
      {{41, 10}, 1},
      {{71, 25}, 1},
      {{71.01, 25}, std::nullopt},
      {{20, 4.9}, std::nullopt},
      {{20, 26}, std::nullopt},
  };
  for (const auto& [point, expected] : points) {
    EXPECT_EQ(platform::menu_bar_title_at(row, point), expected) << point.x << "," << point.y;
  }
  // An empty row has no title at any point, and the lookup must not touch a first element.
  EXPECT_EQ(platform::menu_bar_title_at({}, {0, 0}), std::nullopt);
}

}  // namespace
}  // namespace kv::testing
