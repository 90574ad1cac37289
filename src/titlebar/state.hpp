// The title bar's state records. The menus, their check items and the zoom step are registered
// during setup, once the menus and the stored zoom step they hold are known; the others with the
// application's records (register_titlebar_state).
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/app.hpp"
#include "platform/menu.hpp"
#include "platform/types.hpp"

namespace kv {

// The five popup menus, in the order File, Edit, View, Go, Help; never changed after setup.
struct BarMenus {
  std::array<platform::MenuId, 5> menus{};
  platform::MenuId file() const { return menus[0]; }
  platform::MenuId edit() const { return menus[1]; }
  platform::MenuId view() const { return menus[2]; }
  platform::MenuId go() const { return menus[3]; }
  platform::MenuId help() const { return menus[4]; }
};

// Index into the zoom table (11 steps, index 5 is 100 %).
struct ZoomLevel {
  explicit ZoomLevel(std::size_t step = 5) : index(step) {}
  std::mutex lock;
  std::size_t index;
};

// Where the find bar stands among the matches of its query: 1-based, 0 while there is none.
struct FindPosition {
  unsigned index = 0;
};

// The View menu's "Always on top" check item.
struct OnTopItem {
  platform::CheckItemId item;
};

// The View menu's "Full screen" check item: marked while the window is in full screen.
struct FullScreenItem {
  platform::CheckItemId item;
};

// When the bar's renderer last failed, and whether a delayed reload is waiting. Main loop only.
struct TitlebarCrashGuard {
  std::optional<platform::MonoTime> last_failure;
  bool reload_waiting = false;
};

inline void register_titlebar_state(platform::AppBuilder& builder) {
  builder.manage<FindPosition>();
  builder.manage<TitlebarCrashGuard>();
}

}  // namespace kv
