/*
 * Answers the title-bar page: handle_command picks a function by command name, and that function
 * reads its arguments, refuses a call from another webview, then acts through the backend or
 * dispatch_action. The reply says only whether the request was accepted; search results and the
 * open menu's name travel back later as scripts run in the title bar. Searches share FindPosition,
 * which keeps the current match between calls. Menu requests turn page coordinates into window
 * coordinates, first with popup_ratio for the scale, then with popup_position for each point.
 */
#include "src/titlebar/commands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/state.hpp"
#include "src/app/window.hpp"
#include "src/titlebar/dispatch.hpp"

namespace kv {

namespace {

const std::string main_id(main_label);

// Where a popup may go when the window's size is unknown: far beyond any screen, yet a value
// every toolkit converts to its integer coordinates without overflow.
constexpr double popup_coordinate_limit = 100000.0;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

platform::CommandResult done() { return nlohmann::json(nullptr); }

// Turns a backend result into a command reply: the error's display text on failure, JSON null on
// success.
platform::CommandResult platform_failure(const platform::Result<>& result) {
  if (!result) return refuse(result.error().display());
  return done();
}

bool from_titlebar(const platform::CommandCall& call) { return call.webview_label == titlebar_label; }

// The page's gap between a title's bottom edge and its menu, CSS pixels.
constexpr double menu_gap = 4;
// More titles than the bar could ever hold is no row of ours.
constexpr std::size_t titles_limit = 16;

// The bar's titles as the page measured them ([{menu, x, y, width, height}, ...], CSS pixels) in
// the window's logical pixels, each menu placed `menu_gap` under its title. Unset when the list
// is not one: not an array, too long, an entry without its numbers, or naming no menu of the bar.
std::optional<std::vector<platform::MenuBarTitle>> bar_titles(const BarMenus& menus, const nlohmann::json& titles,
                                                              double ratio,
                                                              std::optional<platform::LogicalSize> bounds) {
  // An empty array counts as no list, and the length is checked before an entry is read. One bad
  // entry rejects the whole row, so the indexes of a returned row match those of the page's array.
  if (!titles.is_array() || titles.empty() || titles.size() > titles_limit) return std::nullopt;
  std::vector<platform::MenuBarTitle> row;
  for (const auto& title : titles) {
    if (!title.is_object()) return std::nullopt;
    auto name = platform::arg_string(title, "menu");
    auto x = platform::arg_number(title, "x");
    auto y = platform::arg_number(title, "y");
    auto width = platform::arg_number(title, "width");
    auto height = platform::arg_number(title, "height");
    if (!name || !x || !y || !width || !height) return std::nullopt;
    auto menu = bar_menu(menus, *name);
    if (!menu) return std::nullopt;
    // Both corners are scaled and clamped separately and the size is their difference, so the
    // rectangle stays inside the window. With x 10, width 50 and ratio 1.5 the edges are 15 and
    // 75, width 60; in a window 70 wide the right edge stops at 70 and the width is 55. A negative
    // width or height counts as 0.
    const auto top_left = popup_position(*x, *y, ratio, bounds);
    const auto bottom_right = popup_position(*x + std::max(0.0, *width), *y + std::max(0.0, *height), ratio, bounds);
    const platform::LogicalRect rect{top_left, {bottom_right.x - top_left.x, bottom_right.y - top_left.y}};
    // The gap is added before scaling, so it grows with the page: y 0, height 30 and ratio 1.5 put
    // the menu at (0 + 30 + 4) * 1.5 = 51.
    row.push_back({*menu, rect, popup_position(*x, *y + std::max(0.0, *height) + menu_gap, ratio, bounds)});
  }
  return row;
}

// Indexed in step with BarMenus::menus, which build_app_menus fills in the order of
// app_menu_specs. Reordering one without the other would mark the wrong title.
constexpr std::array<const char*, 5> menu_names{"file", "edit", "view", "go", "help"};

// A menu of the bar opened, moved to its neighbour or closed: the bar marks the open title; once
// they close, the keyboard goes back to the console.
void on_bar_menu_shown(platform::App& app, std::optional<platform::MenuId> shown) {
  // Stays empty when the bar has closed or the id is none of its menus; the page then receives an
  // empty name.
  std::string name;
  if (const auto* menus = app.try_get<BarMenus>(); menus != nullptr && shown) {
    for (std::size_t i = 0; i < menus->menus.size(); ++i) {
      if (menus->menus[i] == *shown) name = menu_names[i];
    }
  }
  // Plain quoting is enough here because the name is either empty or one of the fixed words in
  // menu_names.
  eval_in_titlebar(app, "__kv.menuShown(\"" + name + "\")");
  if (!shown && app.backend().has_webview(main_id)) (void)app.backend().focus_webview(main_id);
}

// dispatch_action reports nothing back, so an accepted id is answered with success even if the
// action itself had no effect.
platform::CommandResult titlebar_action(platform::App& app, const platform::CommandCall& call) {
  auto id = platform::arg_string(call.args, "id");
  if (!id) return refuse(id.error());
  if (!from_titlebar(call)) return refuse("not allowed");
  if (!is_titlebar_action(*id)) return refuse("unknown action");
  dispatch_action(app, *id);
  return done();
}

platform::CommandResult titlebar_resize(platform::App& app, const platform::CommandCall& call) {
  auto direction = platform::arg_string(call.args, "direction");
  if (!direction) return refuse(direction.error());
  if (!from_titlebar(call)) return refuse("not allowed");
  auto resize = titlebar_resize_direction(*direction);
  if (!resize) return refuse("unknown direction");
  // The drag applies to the window the call came from, taken from the call and not from main_id.
  return platform_failure(app.backend().start_resize_drag(call.window_label, *resize));
}

// Starts a search in the console and returns at once with whether the script could be started. The
// outcome reaches the page through __kv.findResult.
platform::CommandResult titlebar_find(platform::App& app, const platform::CommandCall& call) {
  auto query = platform::arg_string(call.args, "query");
  if (!query) return refuse(query.error());
  auto backwards = platform::arg_bool(call.args, "backwards");
  if (!backwards) return refuse(backwards.error());
  auto restart = platform::arg_bool(call.args, "restart");
  if (!restart) return refuse(restart.error());
  if (!from_titlebar(call)) return refuse("not allowed");
  // Without a console there is nothing to search: the command succeeds and no findResult follows.
  if (!app.backend().has_webview(main_id)) return done();
  // Two callbacks in a row: the first learns whether there is a match, the second counts the
  // matches. The query and flags are captured by value because the locals end with this function;
  // app is held by reference and has to outlive both callbacks.
  auto started = app.backend().eval_with_result(
      main_id, find_script(*query, *backwards, *restart),
      [&app, query = *query, backwards = *backwards, restart = *restart](platform::Result<std::string> value) {
        // A failed evaluation is treated as no match. With the position back at 0, the next
        // successful forward search starts at match 1.
        if (!(value && find_found(*value))) {
          app.get<FindPosition>().index = 0;
          eval_in_titlebar(app, "__kv.findResult(false)");
          return;
        }
        app.backend().count_matches(
            main_id, query, find_count_limit, [&app, backwards, restart](platform::Result<unsigned> total) {
              auto& position = app.get<FindPosition>();
              // A failed count becomes 0, which makes the position 0 and the status empty, so the
              // page still hears that a match was found, only without numbers.
              const unsigned count = total.value_or(0);
              position.index = next_match_index(position.index, count, backwards, restart);
              eval_in_titlebar(
                  app, "__kv.findResult(true, " + nlohmann::json(match_status(position.index, count)).dump() + ")");
            });
      });
  return platform_failure(started);
}

// Opens the menu a title asks for. Geometry is worked out first because the downloads list, a
// single popup and a whole menu row all use it.
platform::CommandResult titlebar_menu(platform::App& app, const platform::CommandCall& call) {
  auto menu = platform::arg_string(call.args, "menu");
  if (!menu) return refuse(menu.error());
  auto x = platform::arg_number(call.args, "x");
  if (!x) return refuse(x.error());
  auto y = platform::arg_number(call.args, "y");
  if (!y) return refuse(y.error());
  auto viewport_width = platform::arg_number(call.args, "viewportWidth");
  if (!viewport_width) return refuse(viewport_width.error());
  if (!from_titlebar(call)) return refuse("not allowed");

  // Either query may fail; its value then stays unset, popup_ratio falls back to 1 and the bounds
  // stay unknown.
  std::optional<platform::PhysicalSize> inner;
  if (auto size = app.backend().inner_size(main_id)) inner = *size;
  std::optional<double> scale;
  if (auto factor = app.backend().scale_factor(main_id)) scale = *factor;
  double ratio = popup_ratio(inner, scale, *viewport_width);
  std::optional<platform::LogicalSize> bounds;
  // The scale is tested again because a ratio of 1 does not tell whether it was usable. An inner
  // width of 1920 at scale 1.5 gives a logical width of 1280.
  if (inner && scale && std::isfinite(*scale) && *scale > 0) {
    bounds = platform::LogicalSize{inner->width / *scale, inner->height / *scale};
  }

  // Handled before BarMenus is looked up, so the downloads list does not depend on the bar's menus
  // being built.
  if (*menu == "downloads") {
    const auto* list = app.try_get<DownloadListHooks>();
    if (list == nullptr || !list->open) return refuse("no downloads list");
    list->open(popup_position(*x, *y, ratio, bounds));
    return done();
  }
  const auto* menus = app.try_get<BarMenus>();
  if (menus == nullptr) return refuse("menus not built");
  auto id = bar_menu(*menus, *menu);
  if (!id) return refuse("unknown menu");
  // Unset means the page sent no titles and a single popup is shown. Titles that are present but
  // unreadable are refused; they do not fall back to the single popup.
  std::optional<std::vector<platform::MenuBarTitle>> row;
  if (call.args.contains("titles")) {
    row = bar_titles(*menus, call.args["titles"], ratio, bounds);
    if (!row) return refuse("unreadable titles");
  }
  std::optional<std::size_t> index;
  // Finds which title opens first. If a menu is listed twice, the earlier entry wins.
  if (row) {
    for (std::size_t i = 0; i < row->size() && !index; ++i) {
      if ((*row)[i].menu == *id) index = i;
    }
    if (!index) return refuse("the menu is not among the titles");
  }
  // The Edit menu's standard items act on the focused webview, which must be the console.
  if (*menu == "edit") (void)app.backend().focus_webview(main_id);
  const auto at = popup_position(*x, *y, ratio, bounds);
  // With a row, the requested menu opens at the point the page asked for, while its neighbours
  // keep the places bar_titles computed under their titles.
  if (!row) return platform_failure(app.backend().popup_menu(main_id, *id, at));
  (*row)[*index].popup = at;
  return platform_failure(
      app.backend().popup_menu_bar(main_id, std::move(*row), *index,
                                   [&app](std::optional<platform::MenuId> shown) { on_bar_menu_shown(app, shown); }));
}

}  // namespace

platform::CommandResult handle_command(platform::App& app, const platform::CommandCall& call) {
  if (call.command == "titlebar_action") return titlebar_action(app, call);
  if (call.command == "titlebar_find") return titlebar_find(app, call);
  if (call.command == "titlebar_menu") return titlebar_menu(app, call);
  if (call.command == "titlebar_resize") return titlebar_resize(app, call);
  return refuse("unknown command " + call.command);
}

// Deliberately narrower than dispatch_action: ids such as "quit" or "sign_out" are refused when
// they come from the page's buttons.
bool is_titlebar_action(std::string_view id) {
  return id == "minimize" || id == "toggle_maximize" || id == "close_tray" || id == "focus_main";
}

std::optional<platform::ResizeDirection> titlebar_resize_direction(std::string_view direction) {
  if (direction == "North") return platform::ResizeDirection::north;
  if (direction == "NorthEast") return platform::ResizeDirection::north_east;
  if (direction == "NorthWest") return platform::ResizeDirection::north_west;
  return std::nullopt;
}

std::optional<platform::MenuId> bar_menu(const BarMenus& menus, std::string_view name) {
  if (name == "file") return menus.file();
  if (name == "edit") return menus.edit();
  if (name == "view") return menus.view();
  if (name == "go") return menus.go();
  if (name == "help") return menus.help();
  return std::nullopt;
}

// For the query abc, forwards and restarting, the array dumps as ["abc",false,true]; dropping the
// outer brackets leaves the argument list. Invalid UTF-8 in the query is replaced, where the
// default handler would throw.
std::string find_script(std::string_view query, bool backwards, bool restart) {
  // The page script as it is, then its arguments as JSON: nothing of the query is ever spliced
  // into script text.
  const std::string arguments = nlohmann::json::array({std::string(query), backwards, restart})
                                    .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return std::string(find_in_page_script()) + "(" + arguments.substr(1, arguments.size() - 2) + ")";
}

// Blank text is no match, and neither is the JSON string "true", since its quotes stay after
// trimming.
bool find_found(std::string_view json) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = json.find_first_not_of(space);
  if (first == std::string_view::npos) return false;
  auto last = json.find_last_not_of(space);
  return json.substr(first, last - first + 1) == "true";
}

// With 12 matches, forwards goes 3 to 4 and 12 to 1, backwards goes 3 to 2 and 1 to 12. An index
// left over from a larger total wraps too: 9 of 5 becomes 1 forwards and 5 backwards.
unsigned next_match_index(unsigned index, unsigned total, bool backwards, bool restart) {
  if (total == 0) return 0;
  if (restart) return backwards ? total : 1;
  if (backwards) return index <= 1 || index > total ? total : index - 1;
  return index >= total ? 1 : index + 1;
}

std::string match_status(unsigned index, unsigned total) {
  if (total == 0 || index == 0) return {};
  std::string text = std::to_string(index) + " of ";
  text += total > find_count_limit ? std::to_string(find_count_limit) + "+" : std::to_string(total);
  return text;
}

// An inner width of 1920 at scale 1.5 is 1280 logical pixels; over a viewport of 1024 that gives
// 1.25. The negated comparison also rejects a viewport width that is not a number.
double popup_ratio(std::optional<platform::PhysicalSize> inner, std::optional<double> scale, double viewport_width) {
  if (!inner || !scale || !std::isfinite(*scale) || *scale <= 0 || !(viewport_width > 0)) return 1.0;
  double ratio = (inner->width / *scale) / viewport_width;
  // Infinity over infinity ends here; std::clamp would hand a NaN straight back.
  if (std::isnan(ratio)) return 1.0;
  return std::clamp(ratio, 0.25, 4.0);
}

platform::LogicalPosition popup_position(double x, double y, double ratio,
                                         std::optional<platform::LogicalSize> bounds) {
  // NaN is caught first because clamping would let it through. A negative or non-finite limit is
  // replaced, since std::clamp needs its lower bound not to exceed its upper one. In a window 1000
  // wide, 1125 becomes 1000 and -5 becomes 0.
  auto place = [](double value, double limit) {
    if (std::isnan(value)) return 0.0;
    if (!std::isfinite(limit) || limit < 0) limit = popup_coordinate_limit;
    return std::clamp(value, 0.0, std::min(limit, popup_coordinate_limit));
  };
  double width_limit = bounds ? bounds->width : popup_coordinate_limit;
  double height_limit = bounds ? bounds->height : popup_coordinate_limit;
  return {place(x * ratio, width_limit), place(y * ratio, height_limit)};
}

}  // namespace kv
