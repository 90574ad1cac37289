// The window-state file: what is remembered of each window, how it is read and written.
//
// Pure functions, safe anywhere. Reading never fails loudly: a missing, broken or hostile file
// yields no saved state for the windows it cannot describe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/types.hpp"

namespace kv::platform::window_state {

// One window's entry, fields in the file's order; sizes and positions in physical pixels.
struct Entry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = false;
  bool fullscreen = false;
};

using File = std::map<std::string, Entry>;  // keyed by window label

// Parses the file's text. Entries with a missing field or a field of the wrong type or range
// are dropped; text that is not a JSON object yields an empty map.
File parse(const std::string& text);

// Two-space indented JSON, fields in the order of Entry.
std::string serialize(const File& file);

// Makes an entry safe to apply: the size is clamped to [min_size, the largest monitor], and a
// position that would leave the window's top strip off every monitor is dropped (unset), so the
// window is centred instead.
struct Placement {
  PhysicalSize size;
  std::optional<PhysicalPosition> position;
  bool maximized = false;
  bool fullscreen = false;
};
Placement sanitize(const Entry& entry, PhysicalSize min_size, const std::vector<MonitorArea>& monitors);

}  // namespace kv::platform::window_state
