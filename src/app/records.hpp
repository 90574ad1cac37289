// The shell's shared state records, one instance each in the application's state registry.
//
// Single flags are atomics; composite fields sit behind the record's own lock, held only for the
// read, compare and replace of the using code and never across a call into the framework.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/menu.hpp"
#include "platform/types.hpp"

namespace kv {

// When the console's renderer last failed.
struct CrashGuard {
  std::mutex lock;
  std::optional<platform::MonoTime> last_failure;
};

// True while the main window is in full screen; the layout reads this, not the window.
struct FullScreen {
  std::atomic<bool> value{false};
};

struct UpdateState {
  std::atomic<bool> busy{false};
  std::mutex lock;
  std::optional<std::string> declined_version;
};

// True once the tray icon exists; false means closing the window quits.
struct TrayAvailable {
  std::atomic<bool> value{false};
};

// When the shell last sent the user to the system browser with an http(s) address.
struct Handoff {
  std::mutex lock;
  std::optional<platform::MonoTime> at;
};

// The five popup menus, in the order File, Edit, View, Go, Help; never changed after setup.
struct BarMenus {
  std::array<platform::MenuId, 5> menus{};
  platform::MenuId file() const { return menus[0]; }
  platform::MenuId edit() const { return menus[1]; }
  platform::MenuId view() const { return menus[2]; }
  platform::MenuId go() const { return menus[3]; }
  platform::MenuId help() const { return menus[4]; }
};

// The last alert shown for the console page: its key and when.
struct AlertGate {
  std::mutex lock;
  std::optional<std::pair<std::string, platform::MonoTime>> last;
};

// The console webview's full user agent; empty until its native set-up has run.
struct UserAgent {
  std::mutex lock;
  std::string value;
};

// Index into the zoom table (11 steps, index 5 is 100 %).
struct ZoomLevel {
  explicit ZoomLevel(std::size_t step = 5) : index(step) {}
  std::mutex lock;
  std::size_t index;
};

// The shared check items: the View menu's "Always on top" and the tray's "Start at login".
struct OnTopItem {
  platform::CheckItemId item;
};
struct AutostartItem {
  platform::CheckItemId item;
};

}  // namespace kv
