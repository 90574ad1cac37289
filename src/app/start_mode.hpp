// The start mode: visible, or hidden because the shell was started at login.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class StartMode { visible, minimised };

// The launch argument of the start-at-login entry.
inline constexpr std::string_view minimized_argument = "--minimized";

// Minimised when "--minimized" appears as a whole argument, spelled exactly so; every other
// argument is ignored. `args` are the arguments after the program name.
StartMode start_mode_from(std::span<const std::string> args);

// This process's arguments after the program name, as the system reports them; empty when they
// cannot be read.
std::vector<std::string> process_arguments();

}  // namespace kv
