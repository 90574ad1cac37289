// Platform workarounds of the GTK backend. Each names the trouble it works around, when it can
// go, one small predicate per condition, respects a choice the user has already made, and says
// in the log what it did.
#include "platform/gtk/workarounds.hpp"

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/gtk/glib_util.hpp"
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
  return value != nullptr && *value != '\0' && std::string_view(value) != "0" && std::string_view(value) != "false";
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
      return {policy,
              std::string("hardware acceleration policy \"") + value + "\" set by " + hardware_acceleration_variable,
              false};
    }
    return {std::nullopt,
            std::string("ignoring ") + hardware_acceleration_variable + "=\"" + value +
                "\" (expected always, never or on-demand)",
            true};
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

// ---- Font families this machine lacks --------------------------------------------------------
//
// Pages name the families of other systems first (system-ui, Segoe UI, Roboto, ...). For each one
// the machine lacks, WebKit asks fontconfig for a full match, finds the answer is a family that is
// no alias of the one asked for, and tries the page's next name: on a realistic sign-in page most
// of the engine's extra start-up time. Made a strong alias of the family fontconfig falls back to
// anyway, the first lookup stands: the page is drawn as before, sooner. Only missing families get
// an alias; the web processes read it through FONTCONFIG_FILE, which includes the configuration
// the user has. Remove when WebKit keeps the outcome of a family lookup that failed.

namespace {

constexpr const char* fontconfig_file_variable = "FONTCONFIG_FILE";

// Where the shell pointed FONTCONFIG_FILE, and what the user had there (unset: nothing).
struct FontAliasState {
  std::filesystem::path path;
  std::string include;
  std::optional<std::string> users_file;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::string sans_family;
};
std::optional<FontAliasState> font_aliases;

std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool family_installed(const std::string& family) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  const bool found = fonts != nullptr && fonts->nfont > 0;
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

// The family fontconfig draws `name` with (a family or a generic name such as "sans-serif").
std::string resolved_family(const std::string& name) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str()));
  if (pattern == nullptr) return {};
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string family;
  FcChar8* value = nullptr;
  if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch && value != nullptr) {
    family = reinterpret_cast<const char*>(value);
  }
  if (match != nullptr) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return family;
}

bool write_font_aliases(const FontAliasState& state) {
  const std::string text = font_alias_config(state.include, state.aliases);
  ErrorRef error;
  // Written whole under another name, then renamed over the old one.
  if (!g_file_set_contents(state.path.c_str(), text.c_str(), static_cast<gssize>(text.size()), error.out())) {
    log::warn(target,
              "could not write the web processes' font aliases: " + (error ? error.message() : "unknown error"));
    return false;
  }
  return true;
}

// "Segoe UI, Roboto as DejaVu Sans; system-ui as Cantarell".
std::string alias_list(const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::vector<std::pair<std::string, std::string>> groups;  // target, families
  for (const auto& [family, target_family] : aliases) {
    auto group = std::ranges::find(groups, target_family, &std::pair<std::string, std::string>::first);
    if (group == groups.end()) {
      groups.emplace_back(target_family, family);
    } else {
      group->second += ", " + family;
    }
  }
  std::string text;
  for (const auto& [target_family, families] : groups) {
    if (!text.empty()) text += "; ";
    text += families + " as " + target_family;
  }
  return text;
}

}  // namespace

const std::vector<std::string>& commonly_requested_families() {
  static const std::vector<std::string> families = {
      "system-ui",      "-apple-system", "BlinkMacSystemFont", "Segoe UI", "Segoe UI Variable Text", "Roboto",
      "Helvetica Neue", "Inter",
  };
  return families;
}

std::vector<std::pair<std::string, std::string>> missing_family_aliases(
    const std::vector<std::string>& requested, const std::function<bool(const std::string&)>& installed,
    const std::string& sans_family, const std::string& interface_family) {
  std::vector<std::pair<std::string, std::string>> aliases;
  if (sans_family.empty()) return aliases;
  for (const auto& family : requested) {
    if (installed(family)) continue;
    const std::string& target_family =
        family == "system-ui" && !interface_family.empty() ? interface_family : sans_family;
    if (target_family != family) aliases.emplace_back(family, target_family);
  }
  return aliases;
}

std::string font_alias_config(const std::string& include,
                              const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
  text += "  <include ignore_missing=\"yes\">" + xml_text(include) + "</include>\n";
  for (const auto& [family, target_family] : aliases) {
    text += "  <alias binding=\"same\"><family>" + xml_text(family) + "</family><prefer><family>" +
            xml_text(target_family) + "</family></prefer></alias>\n";
  }
  text += "</fontconfig>\n";
  return text;
}

void alias_missing_font_families(const std::filesystem::path& path) {
  if (font_aliases) return;
  // Loads the configuration the user has into this process first: GTK goes on using it.
  if (FcInit() == FcFalse) return;
  FontAliasState state;
  state.path = path;
  if (const char* users = std::getenv(fontconfig_file_variable); users != nullptr) state.users_file = users;
  if (FcChar8* file = FcConfigGetFilename(nullptr, nullptr); file != nullptr) {
    state.include = reinterpret_cast<const char*>(file);
    FcStrFree(file);
  }
  if (state.include.empty()) return;
  state.sans_family = resolved_family("sans-serif");
  state.aliases = missing_family_aliases(commonly_requested_families(), family_installed, state.sans_family, {});
  if (state.aliases.empty() || !write_font_aliases(state)) return;
  g_setenv(fontconfig_file_variable, state.path.c_str(), TRUE);
  log::info(target, "web pages' font families this machine lacks are looked up as: " + alias_list(state.aliases));
  font_aliases = std::move(state);
}

void settle_interface_font_alias() {
  if (!font_aliases) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (name == nullptr) return;
  PangoFontDescription* description = pango_font_description_from_string(name);
  g_free(name);
  std::string family;
  if (const char* named = pango_font_description_get_family(description); named != nullptr) {
    family = resolved_family(named);
  }
  pango_font_description_free(description);
  if (family.empty()) return;
  bool changed = false;
  for (auto& [requested, target_family] : font_aliases->aliases) {
    if (requested == "system-ui" && target_family != family) {
      target_family = family;
      changed = true;
    }
  }
  if (changed && write_font_aliases(*font_aliases)) {
    log::info(target, "system-ui is looked up in web pages as the desktop's interface font, " + family);
  }
}

void keep_workarounds_out_of(GAppLaunchContext* context) {
  if (context == nullptr) return;
  if (dmabuf_switched_off) g_app_launch_context_unsetenv(context, dmabuf_renderer_variable);
  if (font_aliases) {
    if (font_aliases->users_file) {
      g_app_launch_context_setenv(context, fontconfig_file_variable, font_aliases->users_file->c_str());
    } else {
      g_app_launch_context_unsetenv(context, fontconfig_file_variable);
    }
  }
}

}  // namespace kv::platform::gtk
