// The shell's own log lines carry this target.
#pragma once

#include <string_view>

#include "platform/log.hpp"

namespace kv {

inline constexpr std::string_view log_target = "kv_vizizo_lib";

inline void log_error(std::string_view message) { platform::log::error(log_target, message); }
inline void log_warn(std::string_view message) { platform::log::warn(log_target, message); }
inline void log_info(std::string_view message) { platform::log::info(log_target, message); }

}  // namespace kv
