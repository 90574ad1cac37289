// The desktop layer's state records, registered by the desktop layer (the start-at-login item is
// registered when the tray menu is built).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/menu.hpp"
#include "platform/types.hpp"

namespace kv {

// True while a tray host shows the tray icon; false means closing the window quits.
struct TrayAvailable {
  std::atomic<bool> value{false};
};

// The latest tray message from the console: kept while no tray host shows the icon, and shown
// when one does again.
struct TrayMessage {
  std::mutex lock;
  std::optional<std::string> tooltip;
};

// When the shell last sent the user to the system browser with an http(s) address, and the gates
// on addresses handed to the system: without a user gesture at most one a second; with one, one
// per gesture (nothing more within a second of it).
struct Handoff {
  std::mutex lock;
  std::optional<platform::MonoTime> at;
  std::optional<platform::MonoTime> last_without_gesture;
  bool held_back_logged = false;  // since the last one let through
  std::size_t held_back_quietly = 0;
  std::optional<platform::MonoTime> last_with_gesture;
  std::size_t held_back_after_gesture = 0;  // reported in one line a second after the first
};

// When the user was last told that nothing on this computer opens an address of a scheme (or
// shows a folder): they are told at most once a minute each.
struct UnopenedTold {
  std::mutex lock;
  std::map<std::string, platform::MonoTime, std::less<>> at;
};

// Whether the main window and the tray icon ask for the user's attention (an alert came while
// the window was not focused); focusing the window ends it.
struct Attention {
  std::atomic<bool> asked{false};
};

// The tray's "Start at login" check item.
struct AutostartItem {
  platform::CheckItemId item;
};

inline void register_desktop_state(platform::AppBuilder& builder) {
  builder.manage<TrayAvailable>();
  builder.manage<TrayMessage>();
  builder.manage<Handoff>();
  builder.manage<UnopenedTold>();
  builder.manage<Attention>();
}

}  // namespace kv
