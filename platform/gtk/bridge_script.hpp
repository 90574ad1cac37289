// Private to the GTK backend: the page side of the command bridge. The script itself is
// scripts/bridge.js, embedded at build time.
#pragma once

#include <string_view>

namespace kv::platform::gtk {

inline constexpr const char* bridge_handler_name = "kvipc";

// The bytes of scripts/bridge.js (not NUL-terminated).
std::string_view bridge_script();

}  // namespace kv::platform::gtk
