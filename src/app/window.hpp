// The main window, its two webviews and their layout.
//
// Main loop only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/types.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"
#include "src/app/start_mode.hpp"

namespace kv {

// Labels of the main window and its webviews; the console webview shares the window's label.
inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view titlebar_label = "titlebar";

// Print windows are labelled "print-" and a number. The action that prints the page of the print
// window `label` is this prefix followed by the label; its Ctrl+P binding carries it.
inline constexpr std::string_view print_window_action_prefix = "print_window:";
inline std::string print_window_key_id(std::string_view label) {
  return "key:Ctrl+P|" + std::string(print_window_action_prefix) + std::string(label);
}

// Height of the title-bar strip in logical pixels, outside full screen.
inline constexpr double bar_height = 36.0;

// Created hidden in the minimised start mode.
platform::WindowSpec main_window_spec(StartMode mode);

// Where the two webviews go for a window of `inner` physical pixels at `scale`.
struct WebviewLayout {
  platform::LogicalRect titlebar;  // applied only while the bar is visible
  platform::LogicalRect console;
  bool bar_visible = true;
};
// In full screen with `bar_revealed` the bar comes back over the top of the console, which keeps
// the whole window.
WebviewLayout compute_layout(platform::PhysicalSize inner, double scale, bool full_screen, bool bar_revealed = false);

// What full screen says as it begins.
inline constexpr std::string_view full_screen_hint = "Press F11 to leave full screen";
// Shows that hint over the main window.
void show_full_screen_hint(platform::App& app);

// Whether the bar is to be shown over the console in full screen with the pointer at `y`
// (logical pixels from the top): it comes at the top edge and stays while the pointer is on it.
bool bar_reveal_wanted(double y, bool shown);

// Creates the main window, then adds the title-bar webview and the console webview to it. The
// first placement always reserves the bar; the first `layout_webviews` corrects it for full
// screen. Fails with the error of the first step that failed.
platform::Result<> create_main_window(platform::App& app, StartMode mode, const platform::WebviewSpec& titlebar,
                                      const platform::WebviewSpec& console);

// Places both webviews for the window's current size, scale factor and `FullScreen`, then
// tells the title-bar page whether the window is maximized. Never fails: a size or scale that
// cannot be read leaves everything as it was, and refused changes are ignored.
void layout_webviews(platform::App& app);

// Runs `script` in the title-bar page behind the guard "window.__kv && ", so nothing happens
// before the page has defined its hooks. Fire and forget; nothing happens without the webview.
void eval_in_titlebar(platform::App& app, std::string_view script);

// Like `eval_in_titlebar`, for what the bar shows (the console's page title, the maximised
// button): the latest script of each `key` is kept, so that a bar that loads again (its renderer
// ended and was reloaded) is sent its state anew by `resend_titlebar_state`.
void set_titlebar_state(platform::App& app, std::string_view key, std::string script);
// Runs every kept state script again, each key once, in the order the keys were first set.
void resend_titlebar_state(platform::App& app);

// Behaviour of other parts of the shell behind the main window's events.
struct MainWindowHooks {
  // After the close has been cancelled. Unset: closing quits with exit code 0, which is what
  // closing does when no tray exists.
  std::function<void(platform::App&)> close_requested;
  std::function<void(platform::App&)> focused;
  // After the window entered or left full screen through the window manager.
  std::function<void(platform::App&)> full_screen_changed;
};

// The main window's event handler: resizes and scale changes lay the webviews out again; a close
// request is always cancelled first and then handed to `hooks.close_requested`.
platform::WindowEventHandler main_window_event_handler(platform::App& app, MainWindowHooks hooks);

}  // namespace kv
