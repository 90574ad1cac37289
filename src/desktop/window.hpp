// Bringing the main window forward and closing it to the tray.
//
// Main loop only.
#pragma once

#include <optional>
#include <string_view>

#include "platform/app.hpp"

namespace kv {

inline constexpr std::string_view tray_hint_file = "tray-hint-shown";

// The one way to bring the main window forward (tray, second launch, menus, notifications).
// Navigates the console webview to the console origin followed by `path` when one is given,
// then restores, shows and focuses the main window, gives the console webview the keyboard
// focus and presents every open dialog above the window, the newest holding the focus. Every
// failure is ignored.
void show_main_window(platform::App& app, std::optional<std::string_view> path);

// A click on one of the console's notifications: logged (never with the page's text) and the
// main window brought forward with `show_main_window`, from the tray too.
void notification_clicked(platform::App& app);

// Something the user should see arrived (a console alert). While the main window does not hold
// the focus (hidden in the tray, behind another window, minimised), its urgency hint is set and
// the tray icon asks for attention; `attention_given` takes both back. Nothing while it is
// focused.
void ask_for_attention(platform::App& app);
// The main window was focused: it and the tray icon stop asking for attention.
void attention_given(platform::App& app);

// Hides the main window to the tray, telling the user once where it went. Without a tray,
// closing the window quits with exit code 0 instead: hiding it would strand it.
void hide_to_tray(platform::App& app);

// The main window's close request, after the window-event handler has cancelled the close.
void close_requested(platform::App& app);

}  // namespace kv
