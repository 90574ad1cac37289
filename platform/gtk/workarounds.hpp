// Private to the GTK backend: platform workarounds, each decided once at start.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>

namespace kv::platform::gtk {

// The variable through which a user chooses WebKit's hardware-acceleration policy:
// "always", "never" or "on-demand". Any other value is ignored (with a log line).
inline constexpr const char* hardware_acceleration_variable = "KV_HARDWARE_ACCELERATION";

// The hardware-acceleration policy every webview gets, or unset for WebKit's own default.
// Call after gtk_init (it looks at the display). Logs what it chose and why.
std::optional<WebKitHardwareAccelerationPolicy> choose_hardware_acceleration_policy();

}  // namespace kv::platform::gtk
