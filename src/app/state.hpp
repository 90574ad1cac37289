// The ground layer's state records, registered by the ground layer.
//
// Single flags are atomics; composite fields in the other folders' records sit behind the
// record's own lock, held only for the read, compare and replace of the using code and never
// across a call into the framework.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/types.hpp"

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

// What the title bar has been told to show, latest script per key. Main loop only.
struct TitlebarShown {
  std::vector<std::pair<std::string, std::string>> scripts;
};

// The menu action of "Check for updates…", in the Help menu and the tray menu.
inline constexpr std::string_view check_updates_action = "check_updates";

// "Check for updates…" from a menu: set by the update layer when this build offers updates.
struct CheckForUpdates {
  std::function<void()> run;
};

// A proxy sign-in the user entered in its dialog: set by the set-up step (the update checker
// asks again at once when the proxy refused its check), run by the console's probe on the main
// loop.
struct ProxySignedIn {
  std::function<void()> run;
};

// The actions of the downloads list ("download_cancel:7", "download_show:7", "download_open:7").
inline constexpr std::string_view download_action_prefix = "download_";

// The downloads list under the title bar's indicator: set by the set-up step, run by the bar's
// command (open, at a point of the main window's client area) and the list's entries (act).
struct DownloadListHooks {
  std::function<void(platform::LogicalPosition at)> open;
  std::function<void(std::string_view action)> act;
};

inline void register_app_state(platform::AppBuilder& builder) {
  builder.manage<FullScreen>();
  builder.manage<BarRevealed>();
  builder.manage<TitlebarShown>();
}

}  // namespace kv
