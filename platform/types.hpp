// Small value types shared by every part of the framework layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kv::platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

// Logical pixels are physical pixels divided by the window's scale factor.
struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};
struct LogicalRect {
  LogicalPosition position;
  LogicalSize size;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};

// A reading of the monotonic clock; immune to wall-clock changes.
using MonoTime = std::chrono::steady_clock::time_point;

enum class Theme { light, dark };

enum class ResizeDirection { north, north_east, north_west, south, south_east, south_west, east, west };

}  // namespace kv::platform
