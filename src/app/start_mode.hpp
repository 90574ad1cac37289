// The start mode: visible, or hidden because the shell was started at login.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kv {

enum class StartMode { visible, minimised };

// The launch argument of the start-at-login entry.
inline constexpr std::string_view minimized_argument = "--minimized";

// Minimised when "--minimized" appears as a whole argument, spelled exactly so; every other
// argument is ignored. `args` are the arguments after the program name.
StartMode start_mode_from(std::span<const std::string> args);

}  // namespace kv
