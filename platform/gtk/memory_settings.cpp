// The renderers' memory limits, set on the web contexts that start them.
#include "platform/gtk/memory_settings.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/gtk/web_process/renderer_report.hpp"
#include "platform/installation.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";

// Each web process may use 2 GiB, WebKit's own limit here: it starts releasing caches at a third
// and at half of it (its own default fractions) and ends the process at the limit itself. But
// each of its looks reads the whole /proc/self/smaps of the renderer, about 20 ms of CPU, which
// was most of an idle window's CPU even at its default of one look every 30 s, and a page growing
// at 500 MB/s passed the limit by 10 GB before the next look. The console's renderer is watched
// by the shell instead, which reads its resident size from /proc/PID/statm (a few bytes) every
// few seconds (renderer_resident_bytes); WebKit's look stays only as a last resort, as rarely as
// it goes: once a day. The title bar's renderer runs only our own small page, never a remote one.
constexpr guint renderer_memory_limit_mib = 2048;
constexpr double renderer_memory_poll_seconds = 24 * 60 * 60;

WebKitMemoryPressureSettings* renderer_memory_settings(double poll_seconds) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, renderer_memory_limit_mib);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(settings, poll_seconds);
  return settings;
}

ObjectRef<WebKitWebContext> web_context_with(WebKitWebsiteDataManager* data, double poll_seconds) {
  WebKitMemoryPressureSettings* memory = renderer_memory_settings(poll_seconds);
  auto context = ObjectRef<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr)));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

// The context's web processes load the module that tells each page's webview which process it
// runs in. The module's folder holds nothing else: the engine loads every module it finds there.
void load_renderer_report(WebKitWebContext* context) {
  auto folder = installation::private_folder();
  if (!folder) {
    log::warn(target, "the console renderer's memory is not watched: " + folder.error().display());
    return;
  }
  const auto modules = *folder / renderer_module_folder;
  std::error_code error;
  if (!std::filesystem::is_regular_file(modules / renderer_module_file, error)) {
    log::warn(target, "the console renderer's memory is not watched: " + (modules / renderer_module_file).string() +
                          " is missing");
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, modules.c_str());
}

}  // namespace

ObjectRef<WebKitWebContext> web_context_for_pages(WebKitWebsiteDataManager* data) {
  auto context = web_context_with(data, renderer_memory_poll_seconds);
  load_renderer_report(context.get());
  return context;
}

ObjectRef<WebKitWebContext> web_context_for_packaged_pages(WebKitWebsiteDataManager* data) {
  return web_context_with(data, renderer_memory_poll_seconds);
}

}  // namespace kv::platform::gtk
