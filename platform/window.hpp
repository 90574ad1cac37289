// Windows: what a window is built with and the events it reports.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/types.hpp"

namespace kv::platform {

struct WindowSpec {
  std::string label;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;  // unset: centred when `centered`, else the default
  bool centered = false;
  // Linux: an undecorated window keeps client-side shadow and resize borders on all four edges.
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  Rgba background{0xFF, 0xFF, 0xFF, 0xFF};
  std::optional<Theme> theme;
  // Whether the window-state service restores and tracks this window.
  bool remember_state = false;
};

struct WindowEvent {
  enum class Kind {
    resized,
    moved,
    scale_factor_changed,
    close_requested,
    focused,
    unfocused,
    destroyed,
    theme_changed,
    file_drop,
    // Maximised or full screen changed, whoever changed it (the shell, the user through the
    // window manager, the window manager itself); a maximise may leave the size as it was.
    state_changed,
    // The pointer moved over the window's content. Reported only while the window is in full
    // screen, where a shell may bring back what full screen hides.
    pointer_moved,
    // The menu access key (Alt) went down on its own, or up again (also when the window lost the
    // keyboard): a window that draws its own menu titles underlines their access keys meanwhile.
    mnemonic_key,
  };
  Kind kind = Kind::resized;
  PhysicalSize size;          // resized
  PhysicalPosition position;  // moved
  double scale_factor = 1.0;  // scale_factor_changed
  bool maximized = false;     // state_changed: the new state
  bool fullscreen = false;    // state_changed: the new state
  LogicalPosition pointer;    // pointer_moved: where, logical pixels of the client area
  bool held = false;          // mnemonic_key: down (true) or up
  // close_requested: the handler sets this to keep the window open.
  bool prevent_close = false;
};

// Main loop only. Receives every event of one window; may change `prevent_close`.
using WindowEventHandler = std::function<void(WindowEvent&)>;

}  // namespace kv::platform
