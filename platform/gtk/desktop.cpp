// The desktop's own services: the default handler of an address, showing a file in the file
// manager, and desktop notifications, all through GIO and the session bus.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <system_error>

#include "platform/gtk/parts.hpp"

namespace kv::platform::gtk {
namespace {

constexpr int bus_timeout_ms = 5000;
constexpr gint32 notification_timeout_ms = 6000;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct UnrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, UnrefObject>;

struct UnrefVariant {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, UnrefVariant>;

std::string text_of(const GError* error) { return error != nullptr ? error->message : "unknown failure"; }

// The shared session-bus connection; GDBus connections may be used from any thread.
Result<ConnectionPtr> session_bus() {
  GError* raw = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (connection == nullptr) return fail(Errc::unsupported, "no session bus: " + text_of(error.get()));
  return ConnectionPtr(connection);
}

Result<VariantPtr> call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                        const char* method, GVariant* parameters, const GVariantType* reply_type) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, &raw);
  ErrorPtr error(raw);
  if (reply == nullptr) {
    if (error) g_dbus_error_strip_remote_error(error.get());
    const Errc code = error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? Errc::timeout
                                                                                             : Errc::refused;
    return fail(code, std::string(interface) + "." + method + ": " + text_of(error.get()));
  }
  return VariantPtr(reply);
}

Result<> launch_default(const char* uri) {
  GError* raw = nullptr;
  GdkAppLaunchContext* context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) context = gdk_display_get_app_launch_context(display);
  const gboolean launched =
      g_app_info_launch_default_for_uri(uri, context != nullptr ? G_APP_LAUNCH_CONTEXT(context) : nullptr, &raw);
  if (context != nullptr) g_object_unref(context);
  ErrorPtr error(raw);
  if (!launched) return fail(Errc::failed, "could not open " + std::string(uri) + ": " + text_of(error.get()));
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* raw = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  if (uri == nullptr) return fail(Errc::parse, "not a file path: " + path.string() + ": " + text_of(error.get()));
  std::string text(uri);
  g_free(uri);
  return text;
}

// Whether the notification server reads markup in bodies; such a server must get the text
// escaped, or a body like "calls < 5 & rising" is shown broken.
bool server_reads_markup(GDBusConnection* bus) {
  auto reply = call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
  if (!reply) return false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply->get(), "(as)", &capabilities);
  bool markup = false;
  const char* capability = nullptr;
  while (g_variant_iter_next(capabilities, "&s", &capability)) {
    if (g_strcmp0(capability, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(capabilities);
  return markup;
}

}  // namespace

Result<> desktop_open_url(const std::string& url) {
  if (url.empty()) return fail(Errc::parse, "no address to open");
  return launch_default(url.c_str());
}

Result<> desktop_reveal(const std::filesystem::path& path) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (!std::filesystem::exists(absolute, ignored)) return fail(Errc::not_found, "no such file: " + path.string());
  auto uri = file_uri(absolute);
  if (!uri) return std::unexpected(uri.error());

  // The file manager selects the file when it offers the FileManager1 interface.
  if (auto bus = session_bus()) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri->c_str());
    auto shown = call(bus->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr);
    if (shown) return {};
  }
  // Otherwise the folder opens in whatever handles folders.
  auto folder = file_uri(absolute.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return launch_default(folder->c_str());
}

Result<> desktop_notify(const std::string& app_name, const std::string& title, const std::string& body) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  std::string shown_body = body;
  if (server_reads_markup(bus->get())) {
    char* escaped = g_markup_escape_text(body.c_str(), -1);
    shown_body = escaped;
    g_free(escaped);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));  // normal
  auto reply = call(bus->get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    "org.freedesktop.Notifications", "Notify",
                    g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0U, "", title.c_str(), shown_body.c_str(),
                                  nullptr, &hints, notification_timeout_ms),
                    G_VARIANT_TYPE("(u)"));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace kv::platform::gtk
