// The title-bar page's four commands: titlebar_action, titlebar_find, titlebar_menu and
// titlebar_resize. Only the title-bar webview may call them; each checks that itself as well.
//
// Main loop only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/menu.hpp"
#include "platform/types.hpp"
#include "src/titlebar/state.hpp"

namespace kv {

// The command handler registered with the framework.
platform::CommandResult handle_command(platform::App& app, const platform::CommandCall& call);

// The ids the title-bar page may hand to the dispatcher.
bool is_titlebar_action(std::string_view id);

// "North", "NorthEast" and "NorthWest": only the top edge lives in the page.
std::optional<platform::ResizeDirection> titlebar_resize_direction(std::string_view direction);

// The popup menu named "file", "edit", "view", "go" or "help". The bar's "downloads" menu is
// not one of them: titlebar_menu opens the downloads list for it.
std::optional<platform::MenuId> bar_menu(const BarMenus& menus, std::string_view name);

// The find script for the console page: the find bar's page script called with its arguments as
// JSON, the query a string literal with every character outside ASCII escaped, so it stays one
// inert string whatever it holds.
std::string find_script(std::string_view query, bool backwards, bool restart);

// Whether the find script's value (JSON text) reports a match: exactly "true" once trimmed.
bool find_found(std::string_view json);

// The most matches the find bar counts; past it the total reads "1000+".
inline constexpr unsigned find_count_limit = 1000;

// The match the find bar stands on after a search that found one among `total` (at most
// find_count_limit + 1): the first (or, backwards, the last) on a new query, else the next or
// previous one, wrapping around as the search does. 0 when there is no match.
unsigned next_match_index(unsigned index, unsigned total, bool backwards, bool restart);

// "3 of 12", "3 of 1000+"; empty without a total.
std::string match_status(unsigned index, unsigned total);

// CSS pixels of the title-bar page to logical pixels of the window: the window's logical width
// over the page's viewport width, clamped to 0.25..4; 1 when either width is unknown or unusable.
double popup_ratio(std::optional<platform::PhysicalSize> inner, std::optional<double> scale, double viewport_width);

// Where a popup requested at page point (x, y) goes: scaled by `ratio` and kept inside the
// window's client area `bounds` (or a generous limit when the size is unknown); a coordinate that
// is not a number goes to 0.
platform::LogicalPosition popup_position(double x, double y, double ratio, std::optional<platform::LogicalSize> bounds);

}  // namespace kv
