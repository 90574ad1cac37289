// The desktop's own services: the default handler of an address, showing a file in the file
// manager, and desktop notifications, through GIO and the session bus.
//
// Showing a file and notifying never wait on the main loop: each is a chain of asynchronous
// calls whose outcome reaches the caller's callback on the main loop. A notification server
// that hangs costs a time-out per call, never a frozen window. Clicks on the application's
// notifications come back as the server's signals, on the main loop too.
#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/gtk/workarounds.hpp"

namespace kv::platform::gtk {
namespace {

// Long enough for a loaded desktop, short enough that a hung server's failure is logged soon.
constexpr int bus_timeout_ms = 5000;
constexpr gint32 notification_timeout_ms = 6000;

constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";
constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";

// Runs the caller's callback; an exception must not unwind through GLib's C frames.
void finish(const std::function<void(Result<>)>& done, Result<> outcome) {
  if (!done) return;
  guarded("a desktop call's answer", [&] { done(std::move(outcome)); });
}

Error bus_error(const char* what, GError* error) {
  if (error != nullptr) g_dbus_error_strip_remote_error(error);
  return error_of(error, Errc::refused, what);
}

// The server is not there at all, or stopped answering: no point asking it anything more.
bool server_unavailable(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  ErrorRef error;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, error.out());
  if (uri == nullptr) return fail(Errc::parse, "not a file path: " + error.message());
  return take_string(uri);
}

GAppLaunchContext* launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GAppLaunchContext* context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  keep_workarounds_out_of(context);
  return context;
}

Result<> launch_default(const char* uri) {
  ErrorRef error;
  GAppLaunchContext* context = launch_context();
  const gboolean launched = g_app_info_launch_default_for_uri(uri, context, error.out());
  if (context != nullptr) g_object_unref(context);
  if (!launched) return fail(Errc::failed, "no handler could open it: " + error.message());
  return {};
}

// ---- reveal in folder ----

struct RevealCall {
  std::string file_uri;
  std::string folder_uri;
  std::function<void(Result<>)> done;
};

void reveal_folder_opened(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  ErrorRef error;
  if (!g_app_info_launch_default_for_uri_finish(result, error.out())) {
    finish(call->done, fail(Errc::failed, "could not open the folder: " + error.message()));
    return;
  }
  finish(call->done, {});
}

// Without a file manager that selects files, the folder opens in whatever handles folders.
void reveal_open_folder(std::unique_ptr<RevealCall> call) {
  GAppLaunchContext* context = launch_context();
  const std::string uri = call->folder_uri;
  g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr,
                                          guarded_fn<"reveal folder opened", reveal_folder_opened>(), call.release());
  if (context != nullptr) g_object_unref(context);
}

void reveal_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  ErrorRef error;
  if (VariantRef::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()))) {
    finish(call->done, {});
    return;
  }
  reveal_open_folder(std::move(call));
}

void reveal_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  ErrorRef error;
  auto bus = ObjectRef<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
  if (!bus) {
    reveal_open_folder(std::move(call));
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", call->file_uri.c_str());
  // No auto-start: a file manager that is not running is not started just to be told to open.
  g_dbus_connection_call(bus.get(), file_manager_name, file_manager_path, file_manager_name, "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr,
                         guarded_fn<"reveal shown", reveal_shown>(), call.release());
}

// ---- notifications ----

struct NotifyCall {
  NotificationIdentity identity;
  NotificationSpec spec;
  std::function<void(Result<>)> done;
  ObjectRef<GDBusConnection> bus;
};

// ---- clicks on our notifications ----
//
// The server reports a click as ActionInvoked(id, "default"), to us or to the whole bus (servers
// differ), and a notification gone from the screen as NotificationClosed(id, reason). Only the
// server's own signals count, and only for ids it gave this process for a clickable
// notification and has not closed since: the clicks on other applications' notifications, or on
// one of an earlier run of ours, are none of ours. The ids are the server's: a server that
// restarts counts again from the start, so its old ids are forgotten.

// Notifications that stay on screen are few; a server that never reports them closed must not
// make the list grow without end.
constexpr std::size_t clickable_limit = 64;

struct Clickable {
  guint32 id = 0;
  std::function<void()> clicked;
};

struct NotificationClicks {
  ObjectRef<GDBusConnection> bus;
  guint invoked = 0, closed = 0, watch = 0;
  std::string server;          // the unique name of the server the ids belong to
  std::deque<Clickable> open;  // oldest first
};

NotificationClicks* clicks = nullptr;  // made with the first clickable notification, lives for the process

void forget_clickable(guint32 id) {
  std::erase_if(clicks->open, [id](const Clickable& entry) { return entry.id == id; });
}

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer) {
  if (clicks == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  if (g_strcmp0(action, "default") != 0) return;
  const auto found = std::ranges::find(clicks->open, id, &Clickable::id);
  if (found == clicks->open.end() || !found->clicked) return;
  auto clicked = found->clicked;  // the handler may send another notification meanwhile
  guarded("a notification's click", [&] { clicked(); });
}

void on_notification_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer) {
  if (clicks == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
  guint32 id = 0, reason = 0;
  g_variant_get(parameters, "(uu)", &id, &reason);
  forget_clickable(id);
}

void on_server_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer) {
  if (clicks == nullptr) return;
  if (clicks->server != owner) clicks->open.clear();
  clicks->server = owner;
}

void on_server_vanished(GDBusConnection*, const gchar*, gpointer) {
  if (clicks == nullptr) return;
  clicks->open.clear();
  clicks->server.clear();
}

// Subscribes once, before the first clickable notification is sent, so that no click on it can
// come before the subscription.
void listen_for_clicks(GDBusConnection* bus) {
  if (clicks != nullptr) return;
  clicks = new NotificationClicks();
  clicks->bus = ObjectRef<GDBusConnection>::adopt(G_DBUS_CONNECTION(g_object_ref(bus)));
  clicks->invoked = g_dbus_connection_signal_subscribe(
      bus, notifications_name, notifications_name, "ActionInvoked", notifications_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, guarded_fn<"notification action invoked", on_action_invoked>(), nullptr, nullptr);
  clicks->closed = g_dbus_connection_signal_subscribe(
      bus, notifications_name, notifications_name, "NotificationClosed", notifications_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, guarded_fn<"notification closed", on_notification_closed>(), nullptr, nullptr);
  clicks->watch = g_bus_watch_name_on_connection(bus, notifications_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 guarded_fn<"notification server appeared", on_server_appeared>(),
                                                 guarded_fn<"notification server vanished", on_server_vanished>(),
                                                 nullptr, nullptr);
}

void remember_clickable(guint32 id, std::function<void()> clicked) {
  if (clicks == nullptr) return;
  forget_clickable(id);  // a server may give an id again once it was closed
  clicks->open.push_back(Clickable{id, std::move(clicked)});
  while (clicks->open.size() > clickable_limit) clicks->open.pop_front();
}

// The icon as pixels, for servers that cannot find the application's icon by name.
GVariant* image_data(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int bits = gdk_pixbuf_get_bits_per_sample(pixbuf);
  // The last row need not be padded to the full stride.
  const gsize length = gsize(stride) * gsize(height - 1) + gsize(width) * gsize((channels * bits + 7) / 8);
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(pixbuf), length, 1);
  return g_variant_new("(iiibii@ay)", width, height, stride, gdk_pixbuf_get_has_alpha(pixbuf), bits, channels, bytes);
}

void notify_sent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  ErrorRef error;
  const auto reply = VariantRef::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (!reply) {
    finish(call->done, std::unexpected(bus_error("Notify", error.get())));
    return;
  }
  if (call->spec.clicked) {
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    remember_clickable(id, std::move(call->spec.clicked));
  }
  finish(call->done, {});
}

struct ServerOffers {
  bool markup = false;   // reads markup in bodies
  bool actions = false;  // shows actions (and so takes clicks)
};

void notify_send(std::unique_ptr<NotifyCall> call, ServerOffers offers) {
  std::string body = call->spec.body;
  // A server that reads markup in bodies must get the text escaped, or "calls < 5 & rising"
  // shows broken.
  if (offers.markup) body = take_string(g_markup_escape_text(call->spec.body.c_str(), -1));
  const NotificationIdentity& who = call->identity;
  const bool clickable = offers.actions && call->spec.clicked;
  if (!clickable) call->spec.clicked = nullptr;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (clickable) {
    // The default action is what a click on the notification does; servers show no button for it.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    listen_for_clicks(call->bus.get());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));  // normal
  if (!who.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(who.desktop_entry.c_str()));
  }
  if (who.image != nullptr) g_variant_builder_add(&hints, "{sv}", "image-data", image_data(who.image));
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", who.app_name.c_str(), 0U, who.icon_name.c_str(), call->spec.title.c_str(),
                    body.c_str(), &actions, &hints, notification_timeout_ms);
  GDBusConnection* bus = call->bus.get();
  g_dbus_connection_call(bus, notifications_name, notifications_path, notifications_name, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr,
                         guarded_fn<"notification sent", notify_sent>(), call.release());
}

void notify_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  ErrorRef error;
  const auto reply = VariantRef::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (!reply) {
    if (server_unavailable(error.get())) {
      finish(call->done, std::unexpected(bus_error("GetCapabilities", error.get())));
      return;
    }
    notify_send(std::move(call), ServerOffers{});
    return;
  }
  ServerOffers offers;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply.get(), "(as)", &capabilities);
  const char* capability = nullptr;
  while (g_variant_iter_next(capabilities, "&s", &capability)) {
    if (g_strcmp0(capability, "body-markup") == 0) offers.markup = true;
    if (g_strcmp0(capability, "actions") == 0) offers.actions = true;
  }
  g_variant_iter_free(capabilities);
  notify_send(std::move(call), offers);
}

void notify_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  ErrorRef error;
  call->bus = ObjectRef<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
  if (!call->bus) {
    finish(call->done, fail(Errc::unsupported, "no session bus: " + error.message()));
    return;
  }
  GDBusConnection* bus = call->bus.get();
  g_dbus_connection_call(bus, notifications_name, notifications_path, notifications_name, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr,
                         guarded_fn<"notification capabilities", notify_capabilities>(), call.release());
}

}  // namespace

Result<> desktop_open_url(const std::string& url) {
  if (url.empty()) return fail(Errc::parse, "no address to open");
  return launch_default(url.c_str());
}

Result<> desktop_open_file(const std::filesystem::path& path) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) return fail(Errc::not_found, "the file is no longer there");
  auto uri = file_uri(std::filesystem::absolute(path, ignored));
  if (!uri) return std::unexpected(uri.error());
  return launch_default(uri->c_str());
}

void desktop_reveal(const std::filesystem::path& path, std::function<void(Result<>)> done) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (!std::filesystem::exists(absolute, ignored)) {
    finish(done, fail(Errc::not_found, "the file is no longer there"));
    return;
  }
  auto uri = file_uri(absolute);
  auto folder = file_uri(absolute.parent_path());
  if (!uri || !folder) {
    finish(done, std::unexpected(!uri ? uri.error() : folder.error()));
    return;
  }
  auto* call = new RevealCall{std::move(*uri), std::move(*folder), std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, guarded_fn<"reveal bus ready", reveal_bus_ready>(), call);
}

void desktop_notify(NotificationIdentity identity, NotificationSpec spec, std::function<void(Result<>)> done) {
  auto* call = new NotifyCall{std::move(identity), std::move(spec), std::move(done), {}};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, guarded_fn<"notification bus ready", notify_bus_ready>(), call);
}

}  // namespace kv::platform::gtk
