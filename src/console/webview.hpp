// How the console webview and the title-bar webview are built, and the engine-level set-up
// done once they exist.
//
// Main loop only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/webview.hpp"
#include "src/app/window.hpp"

namespace kv {

// The console webview shares the main window's label.
inline constexpr std::string_view console_label = main_label;

// The script injected into every console document (and print window): the engine's context
// menu opens only on editable elements or over selected text. Embedded from
// src/console/scripts/context_menu.js at build time.
std::string_view context_menu_script();

// The console webview, label "main": nothing loaded until the engine set-up navigates it to the
// connecting screen, the connecting screen's background, the context-menu script and `handlers`.
platform::WebviewSpec console_webview_spec(platform::WebviewHandlers handlers);

// The console webview's handlers, wired to the console's policies: navigation, popups, page
// loads (the health probe), permissions, document titles and downloads. The setup step and the
// console tests both build the webview with these.
platform::WebviewHandlers console_handlers(platform::App& app);

// The title-bar webview, label "titlebar": the packaged title-bar page, kept on packaged pages,
// no popups, no file drop.
platform::WebviewSpec titlebar_webview_spec();

// The console's user agent: the engine's default without surrounding white space, one space,
// then `token`.
std::string console_user_agent(std::string_view engine_default, std::string_view token);

// Engine events of the console webview; an unset one is not registered.
struct ConsoleEngineHandlers {
  std::function<void(const platform::NavigationCompleted&)> navigation_completed;
  std::function<void(const platform::ProcessFailed&)> process_failed;
  std::function<void(double factor)> zoom_changed;
};

// Queues, in this order: browser keys off in the title-bar webview, then in the console webview,
// then the console's user agent (stored in `UserAgent`), its engine events and its first
// navigation to the connecting screen. Without an engine for the console the last step logs
// "WebView2 core unavailable" and leaves the console empty.
void set_up_console_engine(platform::App& app, ConsoleEngineHandlers handlers);

}  // namespace kv
