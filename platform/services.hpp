// Settings of the platform services the application registers, in the order it registers them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/log.hpp"

namespace kv::platform {

// Keyed by the identifier; checked before the GUI stack is loaded. A second launch hands its
// arguments and working folder to the first instance, whose callback runs on its main loop, and
// then ends with exit code 0 without doing anything else.
struct SingleInstanceService {
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_launch;
};

struct LogService {
  log::Level level = log::Level::info;
  std::string file_name;  // in the application log folder
  std::uintmax_t size_limit = 1000000;
};

// Remembers the geometry of windows built with `remember_state` in `file_name` in the
// application data folder: read once at start, applied at creation, written whole at exit.
struct WindowStateService {
  std::string file_name = ".window-state.json";
  bool size = true, position = true, maximized = true, fullscreen = true;
  bool visible = false, decorations = false;  // never restored unless asked for
};

// Linux: an XDG autostart entry whose Exec is the program followed by `args`.
struct AutostartService {
  std::vector<std::string> args;
};

struct OpenerService {};
struct DialogService {};
struct NotificationService {};
struct UpdaterService {};

using Service = std::variant<SingleInstanceService, LogService, WindowStateService, AutostartService, OpenerService,
                             DialogService, NotificationService, UpdaterService>;

}  // namespace kv::platform
