// The "Start at login" switch behind the tray's check item.
//
// Main loop only.
#pragma once

#include "platform/app.hpp"

namespace kv {

// Registers the shell to start at login when it is not registered (or the question fails) and
// unregisters it otherwise; then sets the shared "Start at login" mark to what the service
// reports, or, when it cannot say, to the intended state if the change was made and the old one
// if not. A change that fails is logged as a warning.
void toggle_autostart(platform::App& app);

}  // namespace kv
