// Private to the GTK backend: platform workarounds, each decided once at start.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace kv::platform::gtk {

// The variable through which a user chooses WebKit's hardware-acceleration policy:
// "always", "never" or "on-demand". Any other value is ignored (with a log line).
inline constexpr const char* hardware_acceleration_variable = "KV_HARDWARE_ACCELERATION";

// What the software-rendering decision looks at, so that it can be made for any machine: an
// environment variable's value (nullptr when unset), whether /dev/dri has a GPU render node, and
// whether the X server lacks DRI3 (asked only when the first two did not decide).
struct RenderingEnvironment {
  std::function<const char*(const char*)> variable;
  std::function<bool()> has_render_node;
  std::function<bool()> x_server_without_dri3;
};

// The policy chosen (unset: WebKit's own default) and the log line that says why (empty: none;
// `warning` for a value that was ignored).
struct AccelerationChoice {
  std::optional<WebKitHardwareAccelerationPolicy> policy;
  std::string log_line;
  bool warning = false;
};

// The user's choice through the variable when it is one of the three values; otherwise "never"
// when software GL is forced, no render node exists or the X server offers no DRI3.
AccelerationChoice decide_hardware_acceleration(const RenderingEnvironment& environment);

// The hardware-acceleration policy every webview gets, or unset for WebKit's own default.
// Call after gtk_init (it looks at the display). Logs what it chose and why.
std::optional<WebKitHardwareAccelerationPolicy> choose_hardware_acceleration_policy();

// WebKit's own switch for its DMA-BUF renderer, read once while the web context is built.
inline constexpr const char* dmabuf_renderer_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// True when the DMA-BUF renderer can be switched off: the policy will be "never" on grounds
// known before the display is open (the user's choice, forced software GL, no render node), and
// the user has not set WebKit's switch either way. An X server without DRI3 is not asked: the
// decision is made before gtk_init.
bool dmabuf_renderer_unused(const RenderingEnvironment& environment);

// Switches the DMA-BUF renderer off for this process when it is unused (logged). Call before
// gtk_init, while GLib has started no thread that could read the environment meanwhile.
void switch_off_unused_dmabuf_renderer();

// Removes from a launched program's environment what the workarounds added to the shell's own,
// so that a browser or file manager started for the user runs as the user set it up.
void keep_workarounds_out_of(GAppLaunchContext* context);

}  // namespace kv::platform::gtk
