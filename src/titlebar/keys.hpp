// The hidden "Keys" menu: the shell's shortcuts as accelerators of the main window, served while
// the console webview has the keyboard focus. No menu bar is ever shown.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/menu.hpp"

namespace kv {

struct KeyEntry {
  std::string_view accelerator;
  std::string_view action;
};

// The first 19 are the shell's own shortcuts (F10 opens the first menu, as in a menu bar); the
// last four are the other zoom keys people press (the plus sign itself, and the keypad's plus,
// minus and zero).
inline constexpr std::array<KeyEntry, 23> key_table{{
    {"Ctrl+R", "reload"},
    {"F5", "reload"},
    {"Ctrl+L", "live"},
    {"Ctrl+P", "print"},
    {"Alt+ArrowLeft", "back"},
    {"Alt+ArrowRight", "forward"},
    {"Ctrl+=", "zoom_in"},
    {"Ctrl+-", "zoom_out"},
    {"Ctrl+0", "zoom_reset"},
    {"F11", "fullscreen"},
    {"Ctrl+F", "find"},
    {"Ctrl+W", "close_tray"},
    {"Ctrl+Q", "quit"},
    {"Alt+F", "menu_file"},
    {"Alt+E", "menu_edit"},
    {"Alt+V", "menu_view"},
    {"Alt+G", "menu_go"},
    {"Alt+H", "menu_help"},
    {"F10", "menu_file"},
    {"Ctrl+Plus", "zoom_in"},
    {"Ctrl+NumpadAdd", "zoom_in"},
    {"Ctrl+NumpadSubtract", "zoom_out"},
    {"Ctrl+Numpad0", "zoom_reset"},
}};

// "key:" + accelerator + "|" + action id; the menu-event handler keeps what follows the last "|".
std::string key_binding_id(const KeyEntry& entry);

// The bindings in table order.
std::vector<platform::KeyBinding> key_bindings();

// Attaches the bindings to the main window. Fails when an accelerator does not parse or the
// window refuses them; the setup step then stops.
platform::Result<> install_key_menu(platform::App& app);

}  // namespace kv
