// Platform workarounds of the GTK backend. Each names the trouble it works around, when it can
// go, one small predicate per condition, respects a choice the user has already made, and says
// in the log what it did.
#include "platform/gtk/workarounds.hpp"

#include <dlfcn.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";

// ---- Software rendering -------------------------------------------------------------------
//
// Without a GPU (Xvfb, virtual machines, remote desktops) WebKit's accelerated compositing runs
// on software GL: the first frame came seconds after the load event and an idle page kept a
// large share of a core busy. With the policy "never" WebKit paints on the CPU directly, which
// is far cheaper there. Remove when WebKitGTK picks its non-GL path by itself on software GL.

bool software_gl_forced(const RenderingEnvironment& environment) {
  const char* value = environment.variable("LIBGL_ALWAYS_SOFTWARE");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0" &&
         std::string_view(value) != "false";
}

bool no_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

// An X server without DRI3 (Xvfb, most VNC and remote-desktop servers) cannot hand GPU buffers
// to clients, so GL there is software GL whatever the machine has.
bool x_server_without_dri3() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  // libX11 is already loaded by GDK; look the call up there instead of linking X11 ourselves.
  void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (xlib == nullptr) return false;
  using QueryExtension = int (*)(Display*, const char*, int*, int*, int*);
  auto query = reinterpret_cast<QueryExtension>(dlsym(xlib, "XQueryExtension"));
  bool missing = false;
  if (query != nullptr) {
    int opcode = 0, event = 0, error = 0;
    missing = query(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event, &error) == 0;
  }
  dlclose(xlib);
  return missing;
}

std::optional<WebKitHardwareAccelerationPolicy> user_policy(std::string_view value) {
  if (value == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (value == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (value == "on-demand") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  return std::nullopt;
}

RenderingEnvironment this_machine() {
  return RenderingEnvironment{
      .variable = [](const char* name) -> const char* { return std::getenv(name); },
      .has_render_node = [] { return !no_render_node(); },
      .x_server_without_dri3 = x_server_without_dri3,
  };
}

}  // namespace

AccelerationChoice decide_hardware_acceleration(const RenderingEnvironment& environment) {
  if (const char* value = environment.variable(hardware_acceleration_variable); value != nullptr && *value != '\0') {
    if (auto policy = user_policy(value)) {
      return {policy, std::string("hardware acceleration policy \"") + value + "\" set by " +
                          hardware_acceleration_variable, false};
    }
    return {std::nullopt, std::string("ignoring ") + hardware_acceleration_variable + "=\"" + value +
                              "\" (expected always, never or on-demand)", true};
  }
  const char* reason = nullptr;
  if (software_gl_forced(environment)) {
    reason = "LIBGL_ALWAYS_SOFTWARE is set";
  } else if (!environment.has_render_node()) {
    reason = "no GPU render node in /dev/dri";
  } else if (environment.x_server_without_dri3()) {
    reason = "the X server offers no DRI3";
  }
  if (reason == nullptr) return {};
  return {WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
          std::string("software rendering detected (") + reason + "); hardware acceleration policy \"never\"", false};
}

std::optional<WebKitHardwareAccelerationPolicy> choose_hardware_acceleration_policy() {
  AccelerationChoice choice = decide_hardware_acceleration(this_machine());
  if (choice.warning) {
    log::warn(target, choice.log_line);
  } else if (!choice.log_line.empty()) {
    log::info(target, choice.log_line);
  }
  return choice.policy;
}

namespace {

// ---- The DMA-BUF renderer under the policy "never" ------------------------------------------
//
// WebKit builds its DMA-BUF renderer with the web context: it opens an EGL display, which on
// software GL loads Mesa's llvmpipe and starts its threads, about 140 ms before the first
// webview could exist, and the web processes then set up GL of their own as well. The renderer
// shows composited frames only; under the policy "never" nothing is composited, so it has
// nothing to do. Remove together with the software-rendering workaround.

// Whether this process set WebKit's switch itself; the environment it changed is the process's.
bool dmabuf_switched_off = false;

}  // namespace

bool dmabuf_renderer_unused(const RenderingEnvironment& environment) {
  if (environment.variable(dmabuf_renderer_variable) != nullptr) return false;
  RenderingEnvironment before_display = environment;
  before_display.x_server_without_dri3 = [] { return false; };
  return decide_hardware_acceleration(before_display).policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void switch_off_unused_dmabuf_renderer() {
  if (dmabuf_switched_off || !dmabuf_renderer_unused(this_machine())) return;
  // WebKit's own processes inherit it, as they should.
  g_setenv(dmabuf_renderer_variable, "1", TRUE);
  dmabuf_switched_off = true;
  log::info(target, std::string("hardware acceleration policy \"never\": WebKit's DMA-BUF renderer switched off (") +
                        dmabuf_renderer_variable + "=1)");
}

void keep_workarounds_out_of(GAppLaunchContext* context) {
  if (context != nullptr && dmabuf_switched_off) g_app_launch_context_unsetenv(context, dmabuf_renderer_variable);
}

}  // namespace kv::platform::gtk
