// Native menus: GtkMenu popups built from menu specs, and the window key bindings.
//
// Popups only show accelerator hints; nothing here installs them as keys on a popup. The keys
// live in one GtkAccelGroup per window, which GtkWindow serves before the focused widget (the
// console's web view) sees the press. Main loop only.
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"

namespace kv::platform::gtk {
namespace {

struct Registry {
  MenuHost host;
  std::vector<GtkWidget*> menus;          // MenuId n is menus[n - 1]
  std::vector<GtkCheckMenuItem*> checks;  // CheckItemId n is checks[n - 1]
};

Registry& registry() {
  static Registry instance;
  return instance;
}

void report(const std::string& id) {
  if (registry().host.on_menu_event) registry().host.on_menu_event(id);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// Maps a key name as written after the last "+" to a GDK keyval; 0 when it names no key.
guint keyval_for(std::string_view key) {
  if (key.size() == 1) {
    const auto c = static_cast<unsigned char>(key.front());
    if (g_ascii_isalpha(c)) return GDK_KEY_a + static_cast<guint>(g_ascii_tolower(static_cast<char>(c)) - 'a');
    if (g_ascii_isdigit(c)) return GDK_KEY_0 + static_cast<guint>(c - '0');
    if (c == '=') return GDK_KEY_equal;
    if (c == '-') return GDK_KEY_minus;
    if (c == '+') return GDK_KEY_plus;
    return 0;
  }
  const std::string name = lower(key);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int number = 0;
    for (char c : name.substr(1)) {
      if (!g_ascii_isdigit(c)) return 0;
      number = number * 10 + (c - '0');
    }
    // F1 to F24: GDK's function-key values are consecutive.
    if (number >= 1 && number <= 24) return GDK_KEY_F1 + static_cast<guint>(number - 1);
    return 0;
  }
  struct Named {
    std::string_view name;
    guint keyval;
  };
  static constexpr Named named[] = {
      {"arrowleft", GDK_KEY_Left},
      {"left", GDK_KEY_Left},
      {"arrowright", GDK_KEY_Right},
      {"right", GDK_KEY_Right},
      {"arrowup", GDK_KEY_Up},
      {"up", GDK_KEY_Up},
      {"arrowdown", GDK_KEY_Down},
      {"down", GDK_KEY_Down},
      {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},
      {"enter", GDK_KEY_Return},
      {"return", GDK_KEY_Return},
      {"tab", GDK_KEY_Tab},
      {"space", GDK_KEY_space},
      {"plus", GDK_KEY_plus},
      {"minus", GDK_KEY_minus},
      {"equal", GDK_KEY_equal},
      {"numpadadd", GDK_KEY_KP_Add},
      {"numpadsubtract", GDK_KEY_KP_Subtract},
      {"numpad0", GDK_KEY_KP_0},
  };
  for (const auto& entry : named) {
    if (entry.name == name) return entry.keyval;
  }
  return 0;
}

struct Keys {
  guint keyval = 0;
  GdkModifierType modifiers{};
};

std::optional<Keys> keys_for(const std::string& text) {
  const auto accelerator = parse_accelerator(text);
  if (!accelerator) return std::nullopt;
  const guint keyval = keyval_for(accelerator->key);
  if (keyval == 0) return std::nullopt;
  unsigned modifiers = 0;
  if (accelerator->ctrl) modifiers |= GDK_CONTROL_MASK;
  if (accelerator->alt) modifiers |= GDK_MOD1_MASK;
  if (accelerator->shift) modifiers |= GDK_SHIFT_MASK;
  if (accelerator->super) modifiers |= GDK_SUPER_MASK;
  return Keys{keyval, static_cast<GdkModifierType>(modifiers)};
}

// The hint at the right edge of an entry; it binds nothing.
void show_hint(GtkWidget* item, std::optional<Keys> keys) {
  if (!keys) return;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keys->keyval, keys->modifiers);
}

constexpr const char* id_key = "kv-id";
constexpr const char* detail_key = "kv-detail";
constexpr const char* text_key = "kv-text";

void on_item_activated(GtkMenuItem*, gpointer data) { report(*static_cast<const std::string*>(data)); }

// The one handler every item's click goes through; blocking it by this pointer keeps a mark set
// from the shell from reporting a click.
GCallback item_activated_callback() { return guarded_callback<"menu item activate", on_item_activated>(); }

// Connected after GtkCheckMenuItem's own handler, so the mark is already toggled when reported.
void connect_click(GtkWidget* item, const std::string& id) {
  g_object_set_data_full(G_OBJECT(item), id_key, g_strdup(id.c_str()), g_free);
  g_signal_connect_data(item, "activate", item_activated_callback(), box(id), free_box_closure<std::string>,
                        G_CONNECT_AFTER);
}

struct Standard {
  const char* label;  // the toolkit's stock label, translated through its own catalogue
  guint keyval;
  unsigned modifiers;
  const char* command;  // WebKit editing command; nullptr for About
};

Standard standard_for(MenuStandardItem::Kind kind) {
  using Kind = MenuStandardItem::Kind;
  switch (kind) {
    case Kind::undo:
      return {"_Undo", GDK_KEY_z, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_UNDO};
    case Kind::redo:
      return {"_Redo", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK, WEBKIT_EDITING_COMMAND_REDO};
    case Kind::cut:
      return {"Cu_t", GDK_KEY_x, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_CUT};
    case Kind::copy:
      return {"_Copy", GDK_KEY_c, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_COPY};
    case Kind::paste:
      return {"_Paste", GDK_KEY_v, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_PASTE};
    case Kind::select_all:
      return {"Select _All", GDK_KEY_a, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_SELECT_ALL};
    case Kind::about:
      break;
  }
  return {"_About", 0, 0, nullptr};
}

void on_edit_activated(GtkMenuItem*, gpointer data) {
  const auto* command = static_cast<const char*>(data);
  GtkWidget* target = registry().host.edit_target ? registry().host.edit_target() : nullptr;
  if (target != nullptr && WEBKIT_IS_WEB_VIEW(target)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(target), command);
  }
}

void on_about_activated(GtkMenuItem*, gpointer data) {
  const auto* about = static_cast<const AboutInfo*>(data);
  if (registry().host.on_about) registry().host.on_about(*about);
}

GtkWidget* build_standard(const MenuStandardItem& entry) {
  const Standard standard = standard_for(entry.kind);
  GtkWidget* item = entry.text ? gtk_menu_item_new_with_label(entry.text->c_str())
                               : gtk_menu_item_new_with_mnemonic(g_dpgettext2("gtk30", "Stock label", standard.label));
  if (standard.command != nullptr) {
    if (standard.keyval != 0) show_hint(item, Keys{standard.keyval, static_cast<GdkModifierType>(standard.modifiers)});
    g_signal_connect(item, "activate", (guarded_callback<"edit item activate", on_edit_activated>()),
                     const_cast<char*>(standard.command));
  } else {
    g_signal_connect_data(item, "activate", guarded_callback<"about item activate", on_about_activated>(),
                          box(entry.about.value_or(AboutInfo{})), free_box_closure<AboutInfo>, GConnectFlags{});
  }
  return item;
}

struct EntryBuilder {
  std::vector<CheckItemId>& check_items;

  GtkWidget* operator()(const MenuItem& entry) const {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.accelerator) show_hint(item, keys_for(*entry.accelerator));
    connect_click(item, entry.id);
    return item;
  }
  GtkWidget* operator()(const MenuCheckItem& entry) const {
    GtkWidget* item = gtk_check_menu_item_new_with_label(entry.text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.accelerator) show_hint(item, keys_for(*entry.accelerator));
    connect_click(item, entry.id);
    auto& checks = registry().checks;
    checks.push_back(GTK_CHECK_MENU_ITEM(g_object_ref(item)));
    check_items.push_back(CheckItemId{static_cast<std::uint32_t>(checks.size())});
    return item;
  }
  GtkWidget* operator()(const MenuSeparator&) const { return gtk_separator_menu_item_new(); }
  GtkWidget* operator()(const MenuStandardItem& entry) const { return build_standard(entry); }
};

GtkCheckMenuItem* check_item(CheckItemId id) {
  const auto& checks = registry().checks;
  if (id.value == 0 || id.value > checks.size()) return nullptr;
  return checks[id.value - 1];
}

gboolean on_key_binding(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  report(*static_cast<const std::string*>(data));
  return TRUE;
}

constexpr const char* bindings_key = "kv-key-bindings";

// A popup needs an event to take its grab from. Outside any event (a command from a page's
// script handler, a posted task) stand in a press of the pointer on the window.
GdkEvent* trigger_event(GdkWindow* window) {
  if (GdkEvent* current = gtk_get_current_event()) {
    switch (gdk_event_get_event_type(current)) {
      case GDK_BUTTON_PRESS:
      case GDK_BUTTON_RELEASE:
      case GDK_KEY_PRESS:
      case GDK_KEY_RELEASE:
        return current;
      default:
        gdk_event_free(current);
    }
  }
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = gtk_get_current_event_time();
  event->button.button = GDK_BUTTON_PRIMARY;
  if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window))) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_event_set_device(event, pointer);
  }
  return event;
}

GtkWidget* find_item(GtkWidget* menu, const std::string& id) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(child->data), id_key));
    if (item_id != nullptr && id == item_id) found = GTK_WIDGET(child->data);
  }
  g_list_free(children);
  return found;
}

// The first time an entry gets a detail, its accelerator label makes way for a row of three:
// the entry's own text, the detail dimmed beside it, and the accelerator hint at the right edge.
GtkLabel* detail_label(GtkWidget* item) {
  if (auto* label = static_cast<GtkLabel*>(g_object_get_data(G_OBJECT(item), detail_key))) return label;
  GtkWidget* old_child = gtk_bin_get_child(GTK_BIN(item));
  if (!GTK_IS_ACCEL_LABEL(old_child)) return nullptr;
  guint keyval = 0;
  GdkModifierType modifiers{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(old_child), &keyval, &modifiers);
  const std::string text = gtk_label_get_text(GTK_LABEL(old_child));

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* own = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(own), 0.0F);
  GtkWidget* detail = gtk_label_new(nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(detail), "dim-label");
  gtk_widget_set_margin_start(detail, 12);
  GtkWidget* hint = gtk_accel_label_new("");
  gtk_widget_set_hexpand(hint, TRUE);
  gtk_label_set_xalign(GTK_LABEL(hint), 1.0F);
  if (keyval != 0) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(hint), keyval, modifiers);
  gtk_box_pack_start(GTK_BOX(row), own, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), detail, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), hint, TRUE, TRUE, 0);
  gtk_container_remove(GTK_CONTAINER(item), old_child);
  gtk_container_add(GTK_CONTAINER(item), row);
  gtk_widget_show_all(row);
  if (AtkObject* accessible = gtk_widget_get_accessible(item)) atk_object_set_name(accessible, text.c_str());
  g_object_set_data_full(G_OBJECT(item), text_key, g_strdup(text.c_str()), g_free);
  g_object_set_data(G_OBJECT(item), detail_key, detail);
  return GTK_LABEL(detail);
}

// The row of titles whose menu is open: one at a time, as the pointer and keyboard grab allows.
struct BarSession {
  GtkWindow* window = nullptr;
  std::vector<MenuBarTitle> titles;
  std::size_t index = 0;
  std::function<void(std::optional<MenuId>)> shown;
  bool switching = false;  // a menu of the row goes down only to make way for its neighbour
};

std::optional<BarSession>& bar_session() {
  static std::optional<BarSession> session;
  return session;
}

constexpr const char* bar_hooks_key = "kv-bar-hooks";

// The client-area origin inside the window's surface (client-side decorations add a margin).
void client_origin(GtkWindow* window, int& x, int& y) {
  x = 0;
  y = 0;
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window))) {
    int cx = 0, cy = 0;
    if (gtk_widget_translate_coordinates(content, GTK_WIDGET(window), 0, 0, &cx, &cy)) {
      x = cx;
      y = cy;
    }
  }
}

bool is_bar_menu(GtkWidget* menu) {
  auto& session = bar_session();
  return session && session->index < session->titles.size() &&
         menus_widget(session->titles[session->index].menu) == menu;
}

void tell_shown(std::optional<MenuId> menu) {
  auto& session = bar_session();
  if (session && session->shown) session->shown(menu);
}

// Takes the open menu of the row down and shows the one at `index` under its title; with
// `by_key` its first entry is selected, as a menu bar does when the keyboard moves on.
void switch_bar_menu(std::size_t index, bool by_key) {
  auto& session = bar_session();
  if (!session || index >= session->titles.size() || index == session->index) return;
  GtkWidget* current = menus_widget(session->titles[session->index].menu);
  GtkWidget* next = menus_widget(session->titles[index].menu);
  if (next == nullptr) return;
  session->switching = true;
  if (current != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(current));
  session->index = index;
  const auto shown = menus_popup(session->window, session->titles[index].menu, session->titles[index].popup);
  session->switching = false;
  if (!shown) {
    // Without its grab the neighbour cannot open; the row is closed then.
    auto ended = std::exchange(session, std::nullopt);
    if (ended->shown) ended->shown(std::nullopt);
    return;
  }
  if (by_key) gtk_menu_shell_select_first(GTK_MENU_SHELL(next), TRUE);
  tell_shown(session->titles[index].menu);
}

// Left and Right: GtkMenu turns them into "move-current" towards the parent or a child menu;
// our popups have neither, so they move along the row instead (the row reads left to right
// whatever the text direction of the menus).
void on_bar_move_current(GtkMenuShell* shell, GtkMenuDirectionType direction, gpointer) {
  if (!is_bar_menu(GTK_WIDGET(shell))) return;
  if (direction != GTK_MENU_DIR_PARENT && direction != GTK_MENU_DIR_CHILD) return;
  if (direction == GTK_MENU_DIR_CHILD) {
    GtkWidget* selected = gtk_menu_shell_get_selected_item(shell);
    if (selected != nullptr && GTK_IS_MENU_ITEM(selected) &&
        gtk_menu_item_get_submenu(GTK_MENU_ITEM(selected)) != nullptr)
      return;
  }
  const bool rtl = gtk_widget_get_direction(GTK_WIDGET(shell)) == GTK_TEXT_DIR_RTL;
  const bool towards_start = (direction == GTK_MENU_DIR_PARENT) != rtl;
  g_signal_stop_emission_by_name(shell, "move-current");
  auto& session = bar_session();
  switch_bar_menu(menu_bar_neighbour(session->index, session->titles.size(), towards_start ? -1 : +1), true);
}

// While the menu holds the pointer grab, the pointer's moves over the window come to the menu.
gboolean on_bar_motion(GtkWidget* menu, GdkEventMotion* motion, gpointer) {
  if (!is_bar_menu(menu)) return FALSE;
  auto& session = bar_session();
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(session->window));
  GdkDevice* device = gdk_event_get_device(reinterpret_cast<GdkEvent*>(motion));
  if (surface == nullptr || device == nullptr) return FALSE;
  int px = 0, py = 0;
  gdk_window_get_device_position(surface, device, &px, &py, nullptr);
  int ox = 0, oy = 0;
  client_origin(session->window, ox, oy);
  const auto under = menu_bar_title_at(session->titles, LogicalPosition{double(px - ox), double(py - oy)});
  if (under && *under != session->index) switch_bar_menu(*under, false);
  return FALSE;
}

void on_bar_deactivate(GtkMenuShell* shell, gpointer) {
  auto& session = bar_session();
  if (!is_bar_menu(GTK_WIDGET(shell)) || session->switching) return;
  auto ended = std::exchange(session, std::nullopt);
  if (ended->shown) ended->shown(std::nullopt);
}

void hook_bar_menu(GtkWidget* menu) {
  if (g_object_get_data(G_OBJECT(menu), bar_hooks_key) != nullptr) return;
  g_object_set_data(G_OBJECT(menu), bar_hooks_key, GINT_TO_POINTER(1));
  g_signal_connect(menu, "move-current", (guarded_callback<"bar menu move-current", on_bar_move_current>()), nullptr);
  g_signal_connect(menu, "motion-notify-event", (guarded_callback<"bar menu motion", on_bar_motion>()), nullptr);
  g_signal_connect(menu, "deactivate", (guarded_callback<"bar menu deactivate", on_bar_deactivate>()), nullptr);
}

}  // namespace

void menus_init(MenuHost host) { registry().host = std::move(host); }

Result<Menu> menus_create(const MenuSpec& spec) {
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail(Errc::failed, "could not create the menu \"" + spec.title + "\"");
  g_object_ref_sink(menu);  // lives for the process
  if (AtkObject* accessible = gtk_widget_get_accessible(menu)) atk_object_set_name(accessible, spec.title.c_str());

  Menu result;
  EntryBuilder builder{result.check_items};
  for (const auto& entry : spec.entries) {
    GtkWidget* item = std::visit(builder, entry);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  auto& menus = registry().menus;
  menus.push_back(menu);
  result.id = MenuId{static_cast<std::uint32_t>(menus.size())};
  return result;
}

Result<> menus_replace(MenuId menu_id, const MenuSpec& spec) {
  GtkWidget* menu = menus_widget(menu_id);
  if (menu == nullptr) return fail(Errc::not_found, "no menu " + std::to_string(menu_id.value));
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    gtk_container_remove(GTK_CONTAINER(menu), GTK_WIDGET(child->data));
  }
  g_list_free(children);
  std::vector<CheckItemId> check_items;
  EntryBuilder builder{check_items};
  for (const auto& entry : spec.entries) {
    GtkWidget* item = std::visit(builder, entry);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return {};
}

Result<bool> menus_is_checked(CheckItemId item) {
  GtkCheckMenuItem* check = check_item(item);
  if (check == nullptr) return fail(Errc::not_found, "no check item " + std::to_string(item.value));
  return gtk_check_menu_item_get_active(check) != FALSE;
}

Result<> menus_set_checked(CheckItemId item, bool checked) {
  GtkCheckMenuItem* check = check_item(item);
  if (check == nullptr) return fail(Errc::not_found, "no check item " + std::to_string(item.value));
  // GTK changes the mark by activating the item; a change made here is no click to report.
  const auto handler = reinterpret_cast<gpointer>(item_activated_callback());
  g_signal_handlers_block_matched(check, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
  gtk_check_menu_item_set_active(check, checked);
  g_signal_handlers_unblock_matched(check, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
  return {};
}

Result<> menus_set_detail(MenuId menu_id, const std::string& id, const std::string& detail) {
  GtkWidget* menu = menus_widget(menu_id);
  if (menu == nullptr) return fail(Errc::not_found, "no menu " + std::to_string(menu_id.value));
  GtkWidget* item = find_item(menu, id);
  if (item == nullptr) return fail(Errc::not_found, "no entry " + id + " in menu " + std::to_string(menu_id.value));
  GtkLabel* label = detail_label(item);
  if (label == nullptr) return fail(Errc::unsupported, "the entry " + id + " has no text to add to");
  gtk_label_set_text(label, detail.c_str());
  gtk_widget_set_visible(GTK_WIDGET(label), !detail.empty());
  // A screen reader reads the detail with the entry's text.
  if (AtkObject* accessible = gtk_widget_get_accessible(item)) {
    const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(item), text_key));
    std::string name = own != nullptr ? own : "";
    if (!detail.empty()) name += ", " + detail;
    atk_object_set_name(accessible, name.c_str());
  }
  return {};
}

GtkWidget* menus_widget(MenuId menu) {
  const auto& menus = registry().menus;
  if (menu.value == 0 || menu.value > menus.size()) return nullptr;
  return menus[menu.value - 1];
}

Result<> menus_popup(GtkWindow* window, MenuId menu_id, LogicalPosition at) {
  GtkWidget* menu = menus_widget(menu_id);
  if (menu == nullptr) return fail(Errc::not_found, "no menu " + std::to_string(menu_id.value));
  if (window == nullptr) return fail(Errc::not_found, "no window for the popup menu");
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) {
    return fail(Errc::refused, "the window is not shown");
  }
  // With client-side decorations the window's surface includes the shadow margin; the client
  // area starts where the window's content child does.
  int origin_x = 0, origin_y = 0;
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window))) {
    int x = 0, y = 0;
    if (gtk_widget_translate_coordinates(content, GTK_WIDGET(window), 0, 0, &x, &y)) {
      origin_x = x;
      origin_y = y;
    }
  }
  const GdkRectangle rect{origin_x + static_cast<int>(std::lround(at.x)),
                          origin_y + static_cast<int>(std::lround(at.y)), 1, 1};
  // The menu is attached to no widget, so tell its popup window whose it is (Wayland needs a
  // parent for a popup surface; X11 stacking follows it too).
  gtk_menu_set_screen(GTK_MENU(menu), gtk_window_get_screen(window));
  GtkWidget* popup_window = gtk_widget_get_toplevel(menu);
  if (GTK_IS_WINDOW(popup_window)) gtk_window_set_transient_for(GTK_WINDOW(popup_window), window);
  // The popup window exists once the menu does; entries given a detail since last time get the look too.
  dark_look(gtk_widget_get_toplevel(menu));
  GdkEvent* trigger = trigger_event(surface);
  gtk_menu_popup_at_rect(GTK_MENU(menu), surface, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // GTK hides the menu again when it cannot take the pointer and keyboard grab.
  if (!gtk_widget_get_visible(menu)) return fail(Errc::refused, "the popup menu could not take the input grab");
  return {};
}

Result<> menus_popup_bar(GtkWindow* window, std::vector<MenuBarTitle> titles, std::size_t index,
                         std::function<void(std::optional<MenuId>)> shown) {
  if (index >= titles.size()) return fail(Errc::not_found, "no title " + std::to_string(index) + " in the row");
  for (const auto& title : titles) {
    if (menus_widget(title.menu) == nullptr)
      return fail(Errc::not_found, "no menu " + std::to_string(title.menu.value));
  }
  for (const auto& title : titles) hook_bar_menu(menus_widget(title.menu));
  auto& session = bar_session();
  // A row already open makes way without telling its end: the new one takes over.
  if (session) {
    session->switching = true;
    if (GtkWidget* open = menus_widget(session->titles[session->index].menu))
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(open));
    session.reset();
  }
  const MenuId menu = titles[index].menu;
  const LogicalPosition at = titles[index].popup;
  session = BarSession{window, std::move(titles), index, std::move(shown), false};
  if (auto popped = menus_popup(window, menu, at); !popped) {
    session.reset();
    return popped;
  }
  tell_shown(menu);
  return {};
}

Result<> menus_set_key_bindings(GtkWindow* window, const std::vector<KeyBinding>& bindings) {
  if (window == nullptr) return fail(Errc::not_found, "no window for the key bindings");
  if (auto* previous = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), bindings_key))) {
    gtk_window_remove_accel_group(window, previous);
  }
  GtkAccelGroup* group = gtk_accel_group_new();
  for (const auto& binding : bindings) {
    const auto keys = keys_for(binding.accelerator);
    if (!keys) continue;
    GClosure* closure = g_cclosure_new(guarded_callback<"key binding", on_key_binding>(), box(binding.id),
                                       free_box_closure<std::string>);
    gtk_accel_group_connect(group, keys->keyval, keys->modifiers, GTK_ACCEL_VISIBLE, closure);
  }
  gtk_window_add_accel_group(window, group);
  // The window keeps the group; replacing it releases the previous one.
  g_object_set_data_full(G_OBJECT(window), bindings_key, group, g_object_unref);
  return {};
}

}  // namespace kv::platform::gtk
