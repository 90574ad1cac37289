// The five application menus shown as popups under the title-bar labels.
#pragma once

#include <array>

#include "platform/app.hpp"
#include "platform/menu.hpp"

namespace kv {

// File, Edit, View, Go and Help, in that order; "Always on top" starts with `on_top` as its mark.
// `on_top_possible` false: "Always on top" is shown insensitive.
std::array<platform::MenuSpec, 5> app_menu_specs(bool on_top, bool on_top_possible = true);

// Builds the five menus, then registers `BarMenus` and the "Always on top" item (`OnTopItem`).
// The first failure of the menu toolkit is returned and the setup step stops.
platform::Result<> build_app_menus(platform::App& app);

}  // namespace kv
