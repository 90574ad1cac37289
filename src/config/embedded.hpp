// The packaged pages and the default window icon, embedded at build time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/context.hpp"

namespace kv::config {

std::vector<platform::Asset> embedded_assets();
std::span<const std::uint8_t> embedded_window_icon();

}  // namespace kv::config
