// The console webview's page-load handler and the health probe behind the connecting screen.
#pragma once

#include <string>

#include "platform/app.hpp"
#include "platform/webview.hpp"

namespace kv {

// Main loop only. For each finished load: logs "page loaded: {prefix}{path}" and, when the page
// is the connecting screen, starts one health probe on the asynchronous runtime. The probe's
// verdict reaches the page through "window.__kvHealth" only while the console webview still
// shows the connecting screen.
void console_page_load(platform::App& app, const std::string& url, platform::PageLoadEvent event);

// Main loop only, once, before the first navigation to the connecting screen: starts the probe
// whose verdict the connecting screen's first finished load takes instead of starting its own.
// Later calls do nothing.
void start_early_probe(platform::App& app);

// Blocking, worker threads only: asks the console's health endpoint and then its sign-in page.
// True when the site is up; every failure counts as unreachable.
bool console_site_up(platform::App& app);

}  // namespace kv
