// Private to the framework core: what the window-state service keeps while the program runs.
// Main loop only.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/app.hpp"
#include "platform/core/window_state.hpp"

namespace kv::platform {

// What the window-state service keeps of one window while the program runs.
struct TrackedWindow {
  PhysicalSize normal_size;
  PhysicalPosition normal_position;
  bool maximized = false;
  bool fullscreen = false;
};

struct App::WindowStateData {
  std::filesystem::path path;
  window_state::File saved;
  std::map<std::string, TrackedWindow> windows;
};

}  // namespace kv::platform
