// The window-state file: parse, serialize, and make a saved entry safe to apply.
#include "platform/core/window_state.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace kv::platform::window_state {
namespace {

using nlohmann::json;

template <class Int>
bool read_int(const json& object, const char* name, Int& out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(value);
    return true;
  }
  const auto value = it->get<std::int64_t>();
  if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
    return false;
  }
  out = static_cast<Int>(value);
  return true;
}

bool read_bool(const json& object, const char* name, bool& out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<Entry> read_entry(const json& object) {
  if (!object.is_object()) return std::nullopt;
  Entry e;
  if (read_int(object, "width", e.width) && read_int(object, "height", e.height) && read_int(object, "x", e.x) &&
      read_int(object, "y", e.y) && read_int(object, "prev_x", e.prev_x) && read_int(object, "prev_y", e.prev_y) &&
      read_bool(object, "maximized", e.maximized) && read_bool(object, "visible", e.visible) &&
      read_bool(object, "decorated", e.decorated) && read_bool(object, "fullscreen", e.fullscreen)) {
    return e;
  }
  return std::nullopt;
}

// The strip of the window a user grabs to move it: it must be reachable on some monitor.
constexpr std::int64_t grab_strip_height = 64;
constexpr std::int64_t min_visible_height = 16;
constexpr std::int64_t min_visible_width = 100;
// With no monitor known there is nothing to clamp to; keep sizes within what toolkits accept.
constexpr std::uint32_t largest_size_without_monitors = 16384;

bool top_strip_reachable(std::int32_t x, std::int32_t y, PhysicalSize size, const MonitorArea& m) {
  const std::int64_t left = std::max<std::int64_t>(x, m.x);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + size.width, std::int64_t{m.x} + m.width);
  const std::int64_t top = std::max<std::int64_t>(y, m.y);
  const std::int64_t strip = std::min<std::int64_t>(grab_strip_height, size.height);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + strip, std::int64_t{m.y} + m.height);
  const std::int64_t need_width = std::min<std::int64_t>(min_visible_width, size.width);
  const std::int64_t need_height = std::min<std::int64_t>(min_visible_height, strip);
  return right - left >= need_width && bottom - top >= need_height && right > left && bottom > top;
}

}  // namespace

File parse(const std::string& text) {
  File file;
  auto root = json::parse(text, nullptr, false);
  if (!root.is_object()) return file;
  for (const auto& [label, value] : root.items()) {
    if (auto entry = read_entry(value)) file.emplace(label, *entry);
  }
  return file;
}

std::string serialize(const File& file) {
  if (file.empty()) return "{}";
  // Written entry by entry: an ordered JSON object finds each new key by a linear search, which
  // makes a file of many entries quadratic to build.
  std::string text = "{";
  for (const auto& [label, e] : file) {
    // ordered_json keeps the fields in the file's order.
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["width"] = e.width;
    entry["height"] = e.height;
    entry["x"] = e.x;
    entry["y"] = e.y;
    entry["prev_x"] = e.prev_x;
    entry["prev_y"] = e.prev_y;
    entry["maximized"] = e.maximized;
    entry["visible"] = e.visible;
    entry["decorated"] = e.decorated;
    entry["fullscreen"] = e.fullscreen;
    text += text.size() == 1 ? "\n  " : ",\n  ";
    text += json(label).dump(-1, ' ', false, json::error_handler_t::replace);
    text += ": ";
    // The entry one level in: every line after its first gains two spaces.
    for (char c : entry.dump(2, ' ', false, json::error_handler_t::replace)) {
      text += c;
      if (c == '\n') text += "  ";
    }
  }
  text += "\n}";
  return text;
}

Placement sanitize(const Entry& entry, PhysicalSize min_size, const std::vector<MonitorArea>& monitors) {
  std::uint32_t max_width = 0, max_height = 0;
  for (const auto& m : monitors) {
    max_width = std::max(max_width, m.width);
    max_height = std::max(max_height, m.height);
  }
  if (max_width == 0 || max_height == 0) {
    max_width = max_height = largest_size_without_monitors;
  }
  Placement placement;
  placement.size.width = std::max(std::min(entry.width, max_width), min_size.width);
  placement.size.height = std::max(std::min(entry.height, max_height), min_size.height);
  // A maximized or full-screen window goes back to where it was before, on the same monitor.
  const bool restored_elsewhere = entry.maximized || entry.fullscreen;
  const std::int32_t x = restored_elsewhere ? entry.prev_x : entry.x;
  const std::int32_t y = restored_elsewhere ? entry.prev_y : entry.y;
  for (const auto& m : monitors) {
    if (top_strip_reachable(x, y, placement.size, m)) {
      placement.position = PhysicalPosition{x, y};
      break;
    }
  }
  placement.maximized = entry.maximized;
  placement.fullscreen = entry.fullscreen;
  return placement;
}

}  // namespace kv::platform::window_state
