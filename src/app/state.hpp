// The ground layer's state record, registered by the ground layer.
//
// Single flags are atomics; composite fields in the other folders' records sit behind the
// record's own lock, held only for the read, compare and replace of the using code and never
// across a call into the framework.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "platform/app.hpp"

namespace kv {

// True while the main window is in full screen; the layout reads this, not the window.
struct FullScreen {
  std::atomic<bool> value{false};
};

// True while the title bar is brought back over the console in full screen, because the
// pointer went to the top edge.
struct BarRevealed {
  std::atomic<bool> value{false};
};

// The menu action of "Check for updates…", in the Help menu and the tray menu.
inline constexpr std::string_view check_updates_action = "check_updates";

// "Check for updates…" from a menu: set by the update layer when this build offers updates.
struct CheckForUpdates {
  std::function<void()> run;
};

inline void register_app_state(platform::AppBuilder& builder) {
  builder.manage<FullScreen>();
  builder.manage<BarRevealed>();
}

}  // namespace kv
