// The tray icon: a StatusNotifierItem on the session bus whose menu is exported with
// libdbusmenu, mirrored from the GtkMenu the menu spec built (one source for labels, check marks
// and the click handlers).
//
// The icon counts as shown only while a StatusNotifierWatcher has accepted it. The watcher's
// name is watched for the whole run: a tray host that starts later, or restarts, is offered the
// item again, and one that leaves reports the icon as gone. Main loop only.
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// The watcher answers at once when it is well; one that hangs must not hold up the start.
constexpr int register_timeout_ms = 1500;
// Sizes offered to the host, which picks the one closest to its own.
constexpr std::array<int, 5> pixmap_sizes = {16, 22, 24, 32, 48};

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct Pixmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> argb;  // ARGB32 in network byte order, as the protocol wants it
};

struct Tray {
  TraySpec spec;
  std::string title;
  std::string icon_name;  // empty unless the icon theme has it
  std::vector<Pixmap> pixmaps;
  std::vector<Pixmap> attention_pixmaps;  // the same sizes with the attention mark
  bool attention = false;
  std::string tooltip_title, tooltip_body;
  ObjectRef<GDBusConnection> bus;
  std::string bus_name;
  guint registration = 0;
  guint watch = 0;
  ObjectRef<DbusmenuServer> menu_server;
  // The watcher (its unique bus name) that accepted the item; empty while none has.
  std::string accepted_by;
  bool shown = false;
  // Bumped for every watcher seen, so an answer from a watcher that has since gone is dropped.
  std::uint64_t generation = 0;
};

Tray* tray = nullptr;  // built once, lives for the process

void set_shown(bool shown) {
  if (tray->shown == shown) return;
  tray->shown = shown;
  log::info(target, shown ? "the tray host shows the tray icon" : "no tray host shows the tray icon");
  guarded("the tray's shown handler", [&] {
    if (tray->spec.on_shown_changed) tray->spec.on_shown_changed(shown);
  });
}

std::vector<Pixmap> pixmaps_of(GdkPixbuf* icon) {
  std::vector<Pixmap> out;
  if (icon == nullptr) return out;
  for (int size : pixmap_sizes) {
    auto scaled = ObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER));
    if (!scaled || gdk_pixbuf_get_bits_per_sample(scaled.get()) != 8) continue;
    const int channels = gdk_pixbuf_get_n_channels(scaled.get());
    const bool alpha = gdk_pixbuf_get_has_alpha(scaled.get()) != FALSE;
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
    if (channels < 3 || pixels == nullptr) continue;
    Pixmap pixmap{size, size, {}};
    pixmap.argb.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    for (int y = 0; y < size; ++y) {
      const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < size; ++x) {
        const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
        pixmap.argb.push_back(alpha ? p[3] : 0xFF);
        pixmap.argb.push_back(p[0]);
        pixmap.argb.push_back(p[1]);
        pixmap.argb.push_back(p[2]);
      }
    }
    out.push_back(std::move(pixmap));
  }
  return out;
}

// The icon with the attention mark: a filled disc in the top right corner, a ring of the
// background's transparency around it so that it stands off the icon at every size.
constexpr std::array<std::uint8_t, 3> mark_rgb = {0xE0, 0x3B, 0x3B};

std::vector<Pixmap> with_attention_mark(const std::vector<Pixmap>& pixmaps) {
  std::vector<Pixmap> out = pixmaps;
  constexpr int samples = 4;
  for (auto& pixmap : out) {
    const double size = pixmap.width;
    const double radius = size * 0.24;
    const double ring = std::max(1.0, size * 0.06);
    const double cx = size - radius - ring * 0.5;
    const double cy = radius + ring * 0.5;
    for (int y = 0; y < pixmap.height; ++y) {
      for (int x = 0; x < pixmap.width; ++x) {
        int inside = 0, near = 0;
        for (int sy = 0; sy < samples; ++sy) {
          for (int sx = 0; sx < samples; ++sx) {
            const double dx = x + (sx + 0.5) / samples - cx;
            const double dy = y + (sy + 0.5) / samples - cy;
            const double distance = std::sqrt(dx * dx + dy * dy);
            if (distance <= radius)
              ++inside;
            else if (distance <= radius + ring)
              ++near;
          }
        }
        if (inside == 0 && near == 0) continue;
        std::uint8_t* p = &pixmap.argb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(pixmap.width) +
                                        static_cast<std::size_t>(x)) *
                                       4];
        const double disc = double(inside) / (samples * samples);
        const double cut = double(near) / (samples * samples);
        // The ring clears the icon beneath; the disc is drawn over what is left.
        const double kept = double(p[0]) / 255.0 * (1.0 - cut - disc);
        const double alpha = disc + kept;
        for (int c = 0; c < 3; ++c) {
          const double own = alpha > 0 ? (mark_rgb[c] * disc + p[1 + c] * kept) / alpha : 0.0;
          p[1 + c] = static_cast<std::uint8_t>(std::lround(std::clamp(own, 0.0, 255.0)));
        }
        p[0] = static_cast<std::uint8_t>(std::lround(std::clamp(alpha * 255.0, 0.0, 255.0)));
      }
    }
  }
  return out;
}

GVariant* pixmap_variant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pixmap : pixmaps) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), sizeof(std::uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                       gpointer) {
  const std::string property(name);
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(tray->spec.id.c_str());
  if (property == "Title") return g_variant_new_string(tray->title.c_str());
  if (property == "Status") return g_variant_new_string(tray->attention ? "NeedsAttention" : "Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string(tray->icon_name.c_str());
  if (property == "IconPixmap") return pixmap_variant(tray->pixmaps);
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tray->tooltip_title.c_str(), tray->tooltip_body.c_str());
  }
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(menu_path);
  if (property == "AttentionIconPixmap") return pixmap_variant(tray->attention_pixmaps);
  if (property == "OverlayIconPixmap") return no_pixmaps();
  if (property == "IconThemePath" || property == "OverlayIconName" || property == "AttentionIconName" ||
      property == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  // Answer first: the host must not wait for the window to come up.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The primary click brings the window; the menu is the host's, on the secondary click.
  if (g_strcmp0(method, "Activate") == 0) {
    if (tray->spec.on_activate) tray->spec.on_activate();
  }
}

constexpr GDBusInterfaceVTable item_vtable = {
    guarded_fn<"tray item method", call_method>(), guarded_fn<"tray item property", get_property>(), nullptr, {}};

void emit(const char* signal) {
  if (!tray || !tray->bus) return;
  g_dbus_connection_emit_signal(tray->bus.get(), nullptr, item_path, item_interface, signal, nullptr, nullptr);
}

// ---- the menu, mirrored from the GtkMenu ----

std::string without_mnemonics(const char* label) {
  std::string out;
  for (const char* c = label; c != nullptr && *c != '\0'; ++c) {
    if (*c == '_') out += '_';  // a literal underscore, not a mnemonic
    out += *c;
  }
  return out;
}

void on_exported_activated(DbusmenuMenuitem*, guint, gpointer data) {
  // The GtkMenuItem's own handlers report the id, toggle a check mark or open the About box.
  gtk_menu_item_activate(GTK_MENU_ITEM(data));
}

void on_check_toggled(GtkCheckMenuItem* check, gpointer data) {
  dbusmenu_menuitem_property_set_int(DBUSMENU_MENUITEM(data), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                     gtk_check_menu_item_get_active(check) ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                                           : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

Result<ObjectRef<DbusmenuMenuitem>> mirror_menu(GtkWidget* menu) {
  if (menu == nullptr || !GTK_IS_MENU_SHELL(menu)) return fail(Errc::not_found, "the tray menu does not exist");
  auto root = ObjectRef<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* node = children; node != nullptr; node = node->next) {
    GtkWidget* widget = GTK_WIDGET(node->data);
    auto item = ObjectRef<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else if (GTK_IS_MENU_ITEM(widget)) {
      const std::string label = without_mnemonics(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)));
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
      dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, gtk_widget_get_sensitive(widget));
      if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
        on_check_toggled(GTK_CHECK_MENU_ITEM(widget), item.get());
        // Both live for the process, so the connection is never undone.
        g_signal_connect(widget, "toggled", (guarded_callback<"tray check toggled", on_check_toggled>()), item.get());
      }
      g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       (guarded_callback<"tray item activated", on_exported_activated>()), widget);
    } else {
      continue;
    }
    dbusmenu_menuitem_child_append(root.get(), item.get());  // the parent keeps its own reference
  }
  g_list_free(children);
  return root;
}

// ---- the watcher ----

// Whether the watcher accepted the item; logs why not.
bool accepted(const VariantRef& reply, GError* error) {
  if (reply) return true;
  if (error != nullptr) {
    g_dbus_error_strip_remote_error(error);
    log::warn(target, std::string("the tray host refused the tray icon: ") + error->message);
  }
  return false;
}

struct PendingRegistration {
  std::uint64_t generation;
  std::string watcher;
};

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PendingRegistration> pending(static_cast<PendingRegistration*>(data));
  ErrorRef error;
  const bool ok = accepted(
      VariantRef::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out())), error.get());
  if (tray != nullptr && pending->generation == tray->generation && ok) {
    tray->accepted_by = pending->watcher;
    set_shown(true);
  }
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
  if (tray == nullptr || tray->accepted_by == owner) return;  // already registered with this one
  ++tray->generation;
  g_dbus_connection_call(bus, owner, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         register_timeout_ms, nullptr, guarded_fn<"tray registration", on_registered>(),
                         new PendingRegistration{tray->generation, owner});
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  if (tray == nullptr) return;
  ++tray->generation;
  tray->accepted_by.clear();
  set_shown(false);
}

// Registers once, synchronously, while the application sets up: whether the icon is shown
// decides how a hidden start goes on.
void register_now() {
  ErrorRef owner_error;
  const auto owner = VariantRef::adopt(g_dbus_connection_call_sync(
      tray->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, register_timeout_ms, nullptr,
      owner_error.out()));
  if (!owner) {
    log::info(target, "no tray host (StatusNotifierWatcher) on the session bus");
    return;
  }
  const gchar* unique = nullptr;
  g_variant_get(owner.get(), "(&s)", &unique);
  const std::string watcher(unique);

  ErrorRef error;
  const auto reply = VariantRef::adopt(
      g_dbus_connection_call_sync(tray->bus.get(), watcher.c_str(), watcher_path, watcher_name,
                                  "RegisterStatusNotifierItem", g_variant_new("(s)", tray->bus_name.c_str()), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, register_timeout_ms, nullptr, error.out()));
  if (!accepted(reply, error.get())) return;
  tray->accepted_by = watcher;
  tray->shown = true;
  log::info(target, "the tray host shows the tray icon");
}

Result<> own_item_name() {
  tray->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  ErrorRef error;
  const auto reply = VariantRef::adopt(g_dbus_connection_call_sync(
      tray->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", tray->bus_name.c_str(), 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, register_timeout_ms, nullptr, error.out()));
  if (!reply) return fail(Errc::failed, "could not name the tray icon on the bus: " + error.message());
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  if (answer != 1 && answer != 4) return fail(Errc::refused, "the tray icon's bus name is taken: " + tray->bus_name);
  return {};
}

}  // namespace

Result<bool> tray_create(const TraySpec& spec, GtkWidget* menu, GdkPixbuf* icon, const std::string& title,
                         const std::string& icon_name) {
  if (tray != nullptr) return fail(Errc::refused, "the tray icon exists");
  auto root = mirror_menu(menu);
  if (!root) return std::unexpected(root.error());

  ErrorRef error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (bus == nullptr) {
    // No bus, no tray host that could ever show the icon: the window simply has no tray.
    log::warn(target, "no session bus for the tray icon: " + error.message());
    return false;
  }

  auto* built = new Tray();
  built->spec = spec;
  built->title = title;
  built->bus = ObjectRef<GDBusConnection>::adopt(bus);
  built->pixmaps = pixmaps_of(icon);
  built->attention_pixmaps = with_attention_mark(built->pixmaps);
  // Hosts that look icons up by name find ours only where it is installed.
  if (!icon_name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name.c_str())) {
    built->icon_name = icon_name;
  }
  tray = built;
  (void)tray_set_tooltip(spec.tooltip);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, error.out());
  if (node == nullptr) return fail(Errc::failed, "the tray icon's interface does not parse: " + error.message());
  tray->registration = g_dbus_connection_register_object(bus, item_path, node->interfaces[0], &item_vtable, nullptr,
                                                         nullptr, error.out());
  g_dbus_node_info_unref(node);
  if (tray->registration == 0) return fail(Errc::failed, "could not export the tray icon: " + error.message());

  tray->menu_server = ObjectRef<DbusmenuServer>::adopt(dbusmenu_server_new(menu_path));
  dbusmenu_server_set_root(tray->menu_server.get(), root->get());

  if (auto named = own_item_name(); !named) return std::unexpected(named.error());
  register_now();
  tray->watch = g_bus_watch_name_on_connection(
      bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, guarded_fn<"tray watcher appeared", on_watcher_appeared>(),
      guarded_fn<"tray watcher vanished", on_watcher_vanished>(), nullptr, nullptr);
  return tray->shown;
}

Result<> tray_set_tooltip(const std::string& tooltip) {
  if (tray == nullptr) return fail(Errc::not_found, "no tray icon");
  const auto newline = tooltip.find('\n');
  tray->tooltip_title = tooltip.substr(0, newline);
  // The protocol reads the body as markup: page text must show as text.
  tray->tooltip_body = newline == std::string::npos
                           ? std::string()
                           : take_string(g_markup_escape_text(tooltip.c_str() + newline + 1, -1));
  emit("NewToolTip");
  return {};
}

Result<> tray_set_attention(bool attention) {
  if (tray == nullptr) return fail(Errc::not_found, "no tray icon");
  if (tray->attention == attention) return {};
  tray->attention = attention;
  if (tray->bus) {
    g_dbus_connection_emit_signal(tray->bus.get(), nullptr, item_path, item_interface, "NewStatus",
                                  g_variant_new("(s)", attention ? "NeedsAttention" : "Active"), nullptr);
  }
  if (attention) emit("NewAttentionIcon");
  return {};
}

}  // namespace kv::platform::gtk
