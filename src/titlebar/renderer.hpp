// The title bar's renderer: when it ends or stops answering the bar would stay an empty strip,
// and a frameless window without its bar can no longer be moved or closed with the mouse.
//
// Main loop only.
#pragma once

#include "platform/app.hpp"
#include "platform/webview.hpp"

namespace kv {

// Registers `on_titlebar_process_failed` with the title-bar webview's engine.
void watch_titlebar_renderer(platform::App& app);

// Renderer ended or unresponsive: reload the bar and log it. A failure fewer than 20 s after the
// previous one (the console's guard window) reloads only once those 20 s have passed, so a bar
// that keeps failing cannot spin. Other kinds are only logged.
void on_titlebar_process_failed(platform::App& app, const platform::ProcessFailed& event);

}  // namespace kv
