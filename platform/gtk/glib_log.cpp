// GLib, GTK and WebKit messages go into the application's log under their log domain.
#include <string>
#include <string_view>

#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  log::Level mapped = log::Level::info;
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    mapped = log::Level::error;
  } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
    mapped = log::Level::warn;
  } else if ((level & G_LOG_LEVEL_DEBUG) != 0) {
    mapped = log::Level::debug;  // below the file's level: never written
  }
  if (!log::enabled(mapped)) return G_LOG_WRITER_HANDLED;
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key(fields[i].key);
    if (fields[i].value == nullptr) continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    const std::string value =
        fields[i].length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") {
      domain = value;
    } else if (key == "MESSAGE") {
      message = value;
    }
  }
  log::write(mapped, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Installed behind the boundary (guarded_fn): a throw hands the message back to GLib's own writer.
void install_glib_log_writer() {
  g_log_set_writer_func(guarded_fn<"GLib log writer", write_glib_log>(), nullptr, nullptr);
}

}  // namespace kv::platform::gtk
