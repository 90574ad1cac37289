// The renderers' memory limits, set on the web contexts that start them.
#include "platform/gtk/memory_settings.hpp"

namespace kv::platform::gtk {
namespace {

// Each web process may use 2 GiB. The console is a dashboard of tables and live call lists: a
// heavy session stays well under 1 GiB, so the limit leaves room for it while stopping a page
// that streams without end long before it takes the desktop's memory (4 GB streamed grew a
// renderer past 5 GB in a minute). WebKit starts releasing caches at a third and at half of the
// limit (its own default fractions) and ends the process at the limit itself. It looks every 30
// seconds, its own default: each look reads the whole /proc/self/smaps of the renderer, about
// 20 ms of CPU, which at 5 s was most of an idle window's CPU. A runaway page passes the limit by
// at most what it grows in those 30 s.
constexpr guint renderer_memory_limit_mib = 2048;
constexpr double renderer_memory_poll_seconds = 30;
// The title bar's renderer runs only our own small page, never a remote one, so the look that
// guards against a runaway page is not needed there every 30 s; it keeps the same limit.
constexpr double packaged_memory_poll_seconds = 600;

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

}  // namespace

ObjectRef<WebKitWebContext> web_context_for_pages(WebKitWebsiteDataManager* data) {
  return web_context_with(data, renderer_memory_poll_seconds);
}

ObjectRef<WebKitWebContext> web_context_for_packaged_pages(WebKitWebsiteDataManager* data) {
  return web_context_with(data, packaged_memory_poll_seconds);
}

}  // namespace kv::platform::gtk
