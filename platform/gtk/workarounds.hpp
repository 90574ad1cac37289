// Private to the GTK backend: platform workarounds, each decided once at start.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// ---- Font families this machine lacks ----

// The families web pages commonly ask for first, ours included.
const std::vector<std::string>& commonly_requested_families();

// For each family of `requested` that is not installed, the family it is to be looked up as:
// `interface_family` for "system-ui", `sans_family` for the rest.
std::vector<std::pair<std::string, std::string>> missing_family_aliases(
    const std::vector<std::string>& requested, const std::function<bool(const std::string&)>& installed,
    const std::string& sans_family, const std::string& interface_family);

// A fontconfig configuration that includes `include` (the configuration the user has, with the
// user's and the system's own files) and then makes each alias's family a strong alias of its
// target.
std::string font_alias_config(const std::string& include,
                              const std::vector<std::pair<std::string, std::string>>& aliases);

// Call before gtk_init, while no other thread runs: when families of `commonly_requested_families`
// are missing, writes the alias configuration to `path` and points FONTCONFIG_FILE at it for the
// web processes to come (logged). This process keeps the configuration it has loaded already.
void alias_missing_font_families(const std::filesystem::path& path);

// Call after gtk_init, before any web process starts: looks "system-ui" up as the desktop's
// interface font (GTK's font setting) instead of the sans-serif family, when the two differ.
void settle_interface_font_alias();

// Removes from a launched program's environment what the workarounds added to the shell's own,
// so that a browser or file manager started for the user runs as the user set it up.
void keep_workarounds_out_of(GAppLaunchContext* context);

}  // namespace kv::platform::gtk
