// The tray icon and its menu, and what follows when a tray host comes or goes.
//
// Main loop only.
#pragma once

#include "platform/app.hpp"
#include "platform/error.hpp"
#include "platform/menu.hpp"

namespace kv {

// The tray menu, top to bottom: the page shortcuts, reload, help, sign-out, the About entry,
// "Start at login" (checked as given; insensitive when the administrator fixed it) and quit.
platform::MenuSpec tray_menu_spec(bool start_at_login, bool fixed = false);

// The tray step of setup: builds the icon and its menu, registers the "Start at login" item and
// sets `TrayAvailable` to whether a tray host shows the icon. Without an application icon there
// is no tray, which is no failure; an entry, the menu or the icon that cannot be built is.
platform::Result<> build_tray(platform::App& app);

// A tray host started or stopped showing the icon. `TrayAvailable` follows it, and a window
// hidden to a tray that is gone comes back at once: the user is never left without both. A host
// that starts showing it gets the console's latest tray message, even one sent without a host.
void tray_shown_changed(platform::App& app, bool shown);

}  // namespace kv
