// Private to the GTK backend: what the webview files (building, signals, popups, downloads and
// the engine controller) share. Main loop only.
#pragma once

#include <memory>

#include "platform/gtk/backend.hpp"

namespace kv::platform::gtk {

inline WebviewRecord* record_of(gpointer data) { return static_cast<WebviewRecord*>(data); }

// ---- popups.cpp: the engine signals of the popup handshake ----
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
void on_ready_to_show(WebKitWebView* view, gpointer data);
void on_close(WebKitWebView* view, gpointer data);

// ---- engine.cpp: the engine controller and the reports of its events ----
std::unique_ptr<Engine> make_engine(WebviewRecord& record);
// Reports the end of a navigation; true when the handler navigated or reloaded the webview.
bool report_completion(WebviewRecord& record, const NavigationCompleted& completed);
void report_process_failure(WebviewRecord& record, ProcessFailed::Kind kind);

}  // namespace kv::platform::gtk
