// The "Start at login" switch behind the tray's check item.
//
// Main loop only.
#pragma once

#include <optional>

#include "platform/app.hpp"

namespace kv {

// Whether the shell starts at login when the administrator's managed settings fix it; nothing
// when each user decides.
std::optional<bool> fixed_start_at_login(const platform::App& app);

// At start: brings the start-at-login registration to what the managed settings fix (the entry
// written or removed) and logs the fixed state once. Does nothing when each user decides.
void apply_managed_start_at_login(platform::App& app);

// Registers the shell to start at login when it is not registered (or the question fails) and
// unregisters it otherwise; then sets the shared "Start at login" mark to what the service
// reports, or, when it cannot say, to the intended state if the change was made and the old one
// if not. A change that fails is logged as a warning. Changes nothing where the managed settings
// fix the state (the item is insensitive then).
void toggle_autostart(platform::App& app);

}  // namespace kv
