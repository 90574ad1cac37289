// Windows of the GTK backend: GtkWindow toplevels with an overlay that holds the webviews at
// their logical bounds, their events, geometry in physical pixels, and window-system drags.
#include <gdk/gdkx.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"

namespace kv::platform::gtk {
namespace {

// The channels go out as decimal numbers and alpha as a fraction of 255 with four decimals, so an
// alpha of 128 becomes 0.5020. With channels up to 255 the longest text is 24 characters, well
// inside the buffer.
std::string css_colour(const Rgba& colour) {
  char text[64];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.4f)", unsigned{colour.r}, unsigned{colour.g}, unsigned{colour.b},
                colour.a / 255.0);
  return text;
}

GdkWindowEdge edge_of(ResizeDirection direction) {
  switch (direction) {
    case ResizeDirection::north:
      return GDK_WINDOW_EDGE_NORTH;
    case ResizeDirection::north_east:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeDirection::north_west:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeDirection::south:
      return GDK_WINDOW_EDGE_SOUTH;
    case ResizeDirection::south_east:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeDirection::south_west:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeDirection::east:
      return GDK_WINDOW_EDGE_EAST;
    case ResizeDirection::west:
      return GDK_WINDOW_EDGE_WEST;
  }
  // Reached when the value matches none of the enumerators above; the function must still return
  // an edge.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Sets the kind alone. The other fields keep the defaults of WindowEvent, and callers fill in
// those that belong to the kind.
WindowEvent event_of(WindowEvent::Kind kind) {
  WindowEvent event;
  event.kind = kind;
  return event;
}

// Asks GDK for the live state. The GdkWindow exists only while the widget is realized, so without
// one the answer is the state the last window-state-event left in the record.
GdkWindowState window_state_of(const WindowRecord& record) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(record.window));
  return window != nullptr ? gdk_window_get_state(window) : record.state;
}

// Rounds halves away from zero: 301 physical pixels at scale 2 are 150.5 and give 151, and -3
// gives -2. Odd physical values therefore do not survive a round trip at scale 2. The lower limit
// of 1 keeps a scale of zero from dividing.
int logical(std::int64_t physical, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / std::max(scale, 1)));
}

// Places each webview of the overlay at the bounds its record holds.
gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  auto* record = static_cast<WebviewRecord*>(g_object_get_data(G_OBJECT(child), "kv-webview"));
  // FALSE hands the child back to GtkOverlay, which then places it by its alignment and margins.
  // The hint label takes this way, as show_hint attaches no record to it.
  if (record == nullptr) return FALSE;
  allocation->x = static_cast<int>(std::lround(record->bounds.position.x));
  allocation->y = static_cast<int>(std::lround(record->bounds.position.y));
  // An allocation must not be negative, so a negative width or height in the bounds collapses to
  // zero.
  allocation->width = std::max(0, static_cast<int>(std::lround(record->bounds.size.width)));
  allocation->height = std::max(0, static_cast<int>(std::lround(record->bounds.size.height)));
  return TRUE;
}

// Geometry changes are looked at once the window system's burst of events is over, outside
// any size allocation, so the handlers may re-place webviews freely.
void schedule_geometry_check(WindowRecord* record) {
  // One pending check serves a whole burst: ten configure events in a row queue a single idle
  // source. A destroyed window has no geometry worth reading.
  if (record->geometry_check_pending || record->destroyed) return;
  record->geometry_check_pending = true;
  struct Check {
    GtkBackend* backend;
    std::string label;
  };
  // At this priority the check waits until events of GDK_PRIORITY_EVENTS are handled, yet runs
  // ahead of GDK's redraw. The boxed Check belongs to the source and is freed through its destroy
  // notify.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, guarded_fn<"window geometry check">([](gpointer data) -> gboolean {
                    const auto& check = unbox<Check>(data);
                    // The window is looked up by label instead of being held by pointer, because
                    // its record may be gone by the time the idle source runs.
                    if (WindowRecord* window = check.backend->find_window(check.label)) {
                      // Cleared before the check, so that a geometry change made by an event
                      // handler inside check_geometry can queue another one.
                      window->geometry_check_pending = false;
                      check.backend->check_geometry(*window);
                    }
                    return G_SOURCE_REMOVE;
                  }),
                  box(Check{record->backend, record->label}), free_box<Check>);
}

// Each handler gets the address of the record as its data, so the record must stay where it is on
// the heap; moving its unique_ptr into windows_ does not change that address. The handler ids are
// kept in the record together with the window they belong to. Apart from delete-event, the event
// handlers return FALSE, so GTK's own handling goes on.
void connect_window(WindowRecord& record) {
  auto connect = [&record](const char* signal, GCallback callback) {
    record.connections.emplace_back(record.window, g_signal_connect(record.window, signal, callback, &record));
  };
  connect("configure-event",
          guarded_callback<"window configure-event">([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            schedule_geometry_check(static_cast<WindowRecord*>(data));
            return FALSE;
          }));
  // Nothing is dispatched from here, since a handler that re-places webviews would do so in the
  // middle of a size allocation. This signal and configure-event share the same pending check.
  connect("size-allocate", guarded_callback<"window size-allocate">([](GtkWidget*, GdkRectangle*, gpointer data) {
            schedule_geometry_check(static_cast<WindowRecord*>(data));
          }));
  connect("notify::scale-factor",
          guarded_callback<"window notify::scale-factor">([](GObject*, GParamSpec*, gpointer data) {
            auto* window = static_cast<WindowRecord*>(data);
            // Stored before the dispatch, so code called from the event already finds the new
            // scale in the record.
            window->scale = gtk_widget_get_scale_factor(GTK_WIDGET(window->window));
            WindowEvent event = event_of(WindowEvent::Kind::scale_factor_changed);
            event.scale_factor = double(window->scale);
            window->backend->dispatch_window_event(*window, event);
            // Physical geometry follows the scale even when the logical size stays put: a window
            // 800 wide goes from 800 to 1600 physical pixels when the scale changes from 1 to 2,
            // and the check then reports a resize.
            schedule_geometry_check(window);
          }));
  connect("window-state-event", guarded_callback<"window window-state-event">([](GtkWidget*, GdkEventWindowState* event,
                                                                                 gpointer data) -> gboolean {
            auto* window = static_cast<WindowRecord*>(data);
            // Kept for every state change, also those not reported below, because window_state_of
            // falls back on it.
            window->state = event->new_window_state;
            const auto watched = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
            // Changes to other bits, such as minimizing or gaining focus, raise no state_changed
            // event.
            if ((event->changed_mask & watched) != 0) {
              WindowEvent changed = event_of(WindowEvent::Kind::state_changed);
              // Both flags are taken from the new state, not from the changed bits, so a window
              // that leaves fullscreen but is still maximized reports maximized true and
              // fullscreen false.
              changed.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
              changed.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
              window->backend->dispatch_window_event(*window, changed);
            }
            return FALSE;
          }));
  connect("delete-event", guarded_callback<"window delete-event">([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* window = static_cast<WindowRecord*>(data);
            WindowEvent event = event_of(WindowEvent::Kind::close_requested);
            window->backend->dispatch_window_event(*window, event);
            // The event went to the dispatch by reference, so prevent_close holds the answer
            // written there. TRUE keeps the window open; FALSE lets GTK's default handler destroy
            // it, which leads to the destroy handler below.
            return event.prevent_close ? TRUE : FALSE;
          }));
  connect("focus-in-event",
          guarded_callback<"window focus-in-event">([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* window = static_cast<WindowRecord*>(data);
            WindowEvent event = event_of(WindowEvent::Kind::focused);
            window->backend->dispatch_window_event(*window, event);
            return FALSE;
          }));
  // The access key: seen here before the focused webview, whichever has the keyboard. A popup
  // menu's grab may take the release, so every press and release is told, not only changes.
  connect("key-press-event",
          guarded_callback<"window key-press-event">([](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
            auto* window = static_cast<WindowRecord*>(data);
            const auto others = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK);
            // The state of a key event describes the modifiers before that key. Shift followed by
            // Alt is therefore ignored, while Alt followed by Shift has already been reported when
            // Shift goes down.
            if ((key->keyval == GDK_KEY_Alt_L || key->keyval == GDK_KEY_Alt_R) && (key->state & others) == 0) {
              window->mnemonic_key_held = true;
              WindowEvent event = event_of(WindowEvent::Kind::mnemonic_key);
              event.held = true;
              window->backend->dispatch_window_event(*window, event);
            }
            return FALSE;
          }));
  connect("key-release-event",
          guarded_callback<"window key-release-event">([](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
            auto* window = static_cast<WindowRecord*>(data);
            // The other modifiers are not looked at here: a key that was reported as held must be
            // released even if Shift or Control went down in the meantime.
            if (key->keyval == GDK_KEY_Alt_L || key->keyval == GDK_KEY_Alt_R) {
              window->mnemonic_key_held = false;
              WindowEvent event = event_of(WindowEvent::Kind::mnemonic_key);
              window->backend->dispatch_window_event(*window, event);
            }
            return FALSE;
          }));
  connect("focus-out-event",
          guarded_callback<"window focus-out-event">([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* window = static_cast<WindowRecord*>(data);
            // Once the focus is gone, the release of the key goes to another window, so it is
            // reported here instead. The exchange makes that happen once, and only if the key was
            // held; listeners hear of it before the unfocused event.
            if (std::exchange(window->mnemonic_key_held, false)) {
              WindowEvent released = event_of(WindowEvent::Kind::mnemonic_key);
              window->backend->dispatch_window_event(*window, released);
            }
            WindowEvent event = event_of(WindowEvent::Kind::unfocused);
            window->backend->dispatch_window_event(*window, event);
            return FALSE;
          }));
  connect("destroy", guarded_callback<"window destroy">([](GtkWidget*, gpointer data) {
            auto* window = static_cast<WindowRecord*>(data);
            // GTK may emit destroy more than once for a widget; the flag lets the event and the
            // clean-up happen a single time.
            if (window->destroyed) return;
            // Set before the dispatch: from here on find_window treats the window as absent, and
            // dispatch_window_event reaches the handler through the record itself.
            window->destroyed = true;
            WindowEvent event = event_of(WindowEvent::Kind::destroyed);
            window->backend->dispatch_window_event(*window, event);
            // Comes last, because the dispatch above still needs the record in place.
            window->backend->forget_window(window->label);
          }));
}

}  // namespace

// Gives the time stamp that presenting a window needs. Window managers that guard against focus
// stealing may ignore a request without a real time, so outside of event handling the X server is
// asked for its current one. On other window systems, or before the window is realized,
// GDK_CURRENT_TIME is returned as it is.
guint32 presentation_time(GtkWindow* window) {
  guint32 time = gtk_get_current_event_time();
  GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (time == GDK_CURRENT_TIME && gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    time = gdk_x11_get_server_time(gdk_window);
  }
  return time;
}

// A window counts as absent from the moment its destroy handler starts, even while its record is
// still in the map. The pointer is borrowed and should not be kept across calls that can run
// handlers; look it up again by label, as the methods here do.
WindowRecord* GtkBackend::find_window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->destroyed ? nullptr : it->second.get();
}

// The lookup for methods that need just the GtkWindow. They pass its not_found error on unchanged;
// methods that need stored state use find_window.
Result<GtkWindow*> GtkBackend::window_of(const std::string& label) {
  WindowRecord* record = find_window(label);
  if (record == nullptr) return fail(Errc::not_found, "no window " + label);
  return record->window;
}

// Tells the backend-wide callback first and the window's own handler second, both with the same
// event, so what the first writes into it is seen by the second. The window is looked up again in
// between, as the first callee may have ended it.
void GtkBackend::dispatch_window_event(WindowRecord& record, WindowEvent& event) {
  // Copies: either callee may replace the handler or end the window.
  const std::string label = record.label;
  if (callbacks_.window_event) callbacks_.window_event(label, event);
  if (WindowRecord* current = find_window(label); current != nullptr && current->handler) {
    auto handler = current->handler;
    handler(event);
  } else if (event.kind == WindowEvent::Kind::destroyed && record.handler) {
    auto handler = record.handler;
    handler(event);
  }
}

// Compares what GTK reports now with the values stored at the last check and sends an event for
// each difference. A check that finds nothing new sends nothing, so it may be scheduled freely.
void GtkBackend::check_geometry(WindowRecord& record) {
  if (record.destroyed) return;
  const std::string label = record.label;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(record.window, &width, &height);
  gtk_window_get_position(record.window, &x, &y);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record.window));
  // GTK counts in logical pixels and its scale is a whole number: 400 by 300 at scale 2 is stored
  // and reported as 800 by 600.
  const PhysicalSize size{static_cast<std::uint32_t>(std::max(0, width * scale)),
                          static_cast<std::uint32_t>(std::max(0, height * scale))};
  const PhysicalPosition position{x * scale, y * scale};
  record.scale = scale;
  const bool resized = size.width != record.size.width || size.height != record.size.height;
  const bool moved = position.x != record.position.x || position.y != record.position.y;
  // Both values are stored before the first event goes out, so a check that follows from a
  // handler's own changes compares with these and does not report them twice.
  record.size = size;
  record.position = position;
  if (resized) {
    WindowEvent event = event_of(WindowEvent::Kind::resized);
    event.size = size;
    dispatch_window_event(record, event);
  }
  if (moved) {
    // The handler of the resize may have destroyed the window; the move is then dropped.
    if (WindowRecord* current = find_window(label)) {
      WindowEvent event = event_of(WindowEvent::Kind::moved);
      event.position = position;
      dispatch_window_event(*current, event);
    }
  }
}

void GtkBackend::forget_window(const std::string& label) {
  for (auto it = webviews_.begin(); it != webviews_.end();) {
    // Webviews go with their window. Erasing returns the next valid iterator, which keeps the loop
    // going while entries are removed.
    it = it->second->window_label == label ? webviews_.erase(it) : std::next(it);
  }
  // The record goes once the destroy emission is over; handlers may still be on the stack.
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Released before the map entry is erased: the destroy handler passes the record's own label in
  // here, and that string must outlive the erase.
  auto* record = it->second.release();
  windows_.erase(it);
  // The callback itself does nothing. The record is freed by the destroy notify of the source,
  // which GLib runs when the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, record, free_box<WindowRecord>);
}

// Makes the window and registers it, and shows it only if both show_now and the spec ask for that.
// The three refusals come first, before any widget exists. A label becomes free again as soon as
// its window's destruction has begun. The returned record stays owned by windows_.
Result<WindowRecord*> GtkBackend::build_window(const WindowSpec& spec, WindowEventHandler handler, bool show_now) {
  if (!started_) return fail(Errc::refused, "the GTK backend is not started");
  if (spec.label.empty()) return fail(Errc::refused, "a window needs a label");
  if (find_window(spec.label) != nullptr) return fail(Errc::refused, "a window " + spec.label + " exists already");

  auto record = std::make_unique<WindowRecord>();
  record->backend = this;
  record->label = spec.label;
  record->handler = std::move(handler);
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = GTK_WINDOW(widget);
  record->window_ref = ObjectRef<GtkWindow>::share(record->window);
  gtk_window_set_title(record->window, spec.title.c_str());
  // The spec gives logical pixels, which GTK takes directly. set_inner_size, in contrast, gets
  // physical pixels and has to divide by the scale.
  gtk_window_set_default_size(record->window, static_cast<int>(std::lround(spec.inner_size.width)),
                              static_cast<int>(std::lround(spec.inner_size.height)));
  if (!spec.decorations) {
    // Client-side decorations with a titlebar that is never shown: the window keeps GTK's
    // shadow and its resize borders on all four edges, and shows no caption.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(titlebar, TRUE);
    // is_decorated relies on this titlebar: a window that has one is reported as undecorated.
    gtk_window_set_titlebar(record->window, titlebar);
  }
  if (spec.theme == Theme::dark) {
    // GTK 3 knows the dark variant only application-wide; no window of ours asks for light.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // That does nothing under a theme forced through GTK_THEME or one without a dark variant: the
    // window's own frame takes the toolkit's dark look as well (its background stays ours, below).
    dark_look(widget);
  }
  record->css = ObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  const std::string css = "window { background-color: " + css_colour(spec.background) + "; }";
  gtk_css_provider_load_from_data(record->css.get(), css.c_str(), -1, nullptr);
  // The provider is added to the style context of this one widget, so the colour does not spread
  // to its children or to other windows. Application priority puts it above the theme.
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(record->css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  record->overlay = gtk_overlay_new();
  // The empty box is the main child that fills the overlay. Webviews lie above it as overlay
  // children, and it is for those that get-child-position is emitted.
  gtk_container_add(GTK_CONTAINER(record->overlay), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  g_signal_connect(record->overlay, "get-child-position",
                   (guarded_callback<"overlay get-child-position", on_child_position>()), nullptr);
  gtk_container_add(GTK_CONTAINER(widget), record->overlay);
  if (spec.min_inner_size) {
    // The minimum belongs to the content, not the toplevel: geometry hints on the toplevel count
    // GTK's own resize border (drawn inside the X window without a compositor) as content.
    gtk_widget_set_size_request(record->overlay, static_cast<int>(std::lround(spec.min_inner_size->width)),
                                static_cast<int>(std::lround(spec.min_inner_size->height)));
  }
  // Shows the content but not the toplevel, so that a plain gtk_widget_show later brings up the
  // complete window.
  gtk_widget_show_all(record->overlay);

  // Tells whether the spec named a position. A named position wins over centring when both are
  // given.
  record->placed = spec.position.has_value();
  if (spec.position) {
    gtk_window_move(record->window, static_cast<int>(std::lround(spec.position->x)),
                    static_cast<int>(std::lround(spec.position->y)));
  } else if (spec.centered) {
    gtk_window_set_position(record->window, GTK_WIN_POS_CENTER);
  }
  // Realizing creates the GdkWindow without putting it on the screen, so the window has a real
  // state and scale before it is shown.
  gtk_widget_realize(widget);
  record->scale = gtk_widget_get_scale_factor(widget);
  int width = 0, height = 0;
  gtk_window_get_size(record->window, &width, &height);
  // Gives check_geometry a starting size, so the first check does not report a resize if nothing
  // changed. A window of 800 by 600 at scale 2 starts as 1600 by 1200.
  record->size = {static_cast<std::uint32_t>(width * record->scale),
                  static_cast<std::uint32_t>(height * record->scale)};

  // Connected after the set-up, so signals raised by the steps above are not reported as events.
  connect_window(*record);
  WindowRecord* raw = record.get();
  windows_[spec.label] = std::move(record);
  // By now the callback can reach the window by its label, and it runs before the window is shown,
  // so geometry it sets applies before anything appears on the screen.
  if (spec.remember_state && callbacks_.window_created) callbacks_.window_created(spec.label);
  // The callback may have closed the window; the lookup tells, and the earlier pointer must not be
  // used without it.
  raw = find_window(spec.label);
  if (raw == nullptr) return fail(Errc::failed, "the window " + spec.label + " went away while it was created");
  if (show_now && spec.visible) gtk_widget_show(widget);
  return raw;
}

Result<> GtkBackend::create_window(const WindowSpec& spec, WindowEventHandler handler) {
  auto built = build_window(spec, std::move(handler), true);
  if (!built) return std::unexpected(built.error());
  return {};
}

bool GtkBackend::has_window(const std::string& label) { return find_window(label) != nullptr; }

// Lists the work areas, which leave out space reserved for panels and docks, in physical pixels.
// Each area is multiplied by the scale of its own monitor: one that starts at x 1920 with scale 2
// is reported at 3840. Without a display the list is empty.
std::vector<MonitorArea> GtkBackend::monitors() {
  std::vector<MonitorArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return areas;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    areas.push_back({area.x * scale, area.y * scale, static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                     static_cast<std::uint32_t>(std::max(0, area.height * scale))});
  }
  return areas;
}

Result<> GtkBackend::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  WindowRecord* record = find_window(label);
  if (record == nullptr) return fail(Errc::not_found, "no window " + label);
  // May be called from within the handler being replaced: dispatch_window_event runs a copy, so
  // the running function stays alive.
  record->handler = std::move(handler);
  return {};
}

// Reads GTK directly rather than the record, whose size is brought up to date only when the idle
// check runs.
Result<PhysicalSize> GtkBackend::inner_size(const std::string& label) {
  WindowRecord* record = find_window(label);
  if (record == nullptr) return fail(Errc::not_found, "no window " + label);
  int width = 0, height = 0;
  gtk_window_get_size(record->window, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window));
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                      static_cast<std::uint32_t>(std::max(0, height * scale))};
}

Result<PhysicalPosition> GtkBackend::outer_position(const std::string& label) {
  WindowRecord* record = find_window(label);
  if (record == nullptr) return fail(Errc::not_found, "no window " + label);
  int x = 0, y = 0;
  gtk_window_get_position(record->window, &x, &y);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window));
  // Not cut off at zero, unlike sizes: coordinates can be negative.
  return PhysicalPosition{x * scale, y * scale};
}

Result<double> GtkBackend::scale_factor(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
}

Result<> GtkBackend::set_inner_size(const std::string& label, PhysicalSize size) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(*window));
  // gtk_window_resize accepts only positive sizes, so zero becomes 1. At scale 2 a width of 1601
  // is rounded to 801 logical pixels, which inner_size then reports as 1602.
  gtk_window_resize(*window, std::max(1, logical(size.width, scale)), std::max(1, logical(size.height, scale)));
  return {};
}

Result<> GtkBackend::set_position(const std::string& label, PhysicalPosition position) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  // An explicit place replaces the centring of a window not shown yet.
  if (!gtk_widget_get_mapped(GTK_WIDGET(*window))) gtk_window_set_position(*window, GTK_WIN_POS_NONE);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(*window));
  gtk_window_move(*window, logical(position.x, scale), logical(position.y, scale));
  return {};
}

Result<> GtkBackend::set_title(const std::string& label, const std::string& title) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  gtk_window_set_title(*window, title.c_str());
  return {};
}

Result<> GtkBackend::show(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  gtk_widget_show(GTK_WIDGET(*window));
  return {};
}

Result<> GtkBackend::hide(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  gtk_widget_hide(GTK_WIDGET(*window));
  return {};
}

Result<bool> GtkBackend::is_visible(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  // This is the widget's own visible flag, so a minimized window still counts as visible.
  return gtk_widget_get_visible(GTK_WIDGET(*window)) != FALSE;
}

Result<> GtkBackend::focus(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  // Presenting also shows a hidden window and restores a minimized one, beyond asking for the
  // keyboard focus.
  gtk_window_present_with_time(*window, presentation_time(*window));
  return {};
}

Result<bool> GtkBackend::is_active(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  return gtk_window_is_active(*window) != FALSE;
}

Result<> GtkBackend::set_urgency(const std::string& label, bool urgent) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  // X11: the UrgencyHint of WM_HINTS, which window managers show (and may turn into
  // _NET_WM_STATE_DEMANDS_ATTENTION). A hidden window gets it when it is mapped again.
  gtk_window_set_urgency_hint(*window, urgent ? TRUE : FALSE);
  return {};
}

Result<> GtkBackend::minimize(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  // A request to the window manager, which acts on it later or not at all. is_minimized may
  // therefore still say false right after this call; the same delay applies to maximizing and
  // fullscreen.
  gtk_window_iconify(*window);
  return {};
}

Result<> GtkBackend::unminimize(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  gtk_window_deiconify(*window);
  return {};
}

Result<bool> GtkBackend::is_minimized(const std::string& label) {
  WindowRecord* record = find_window(label);
  if (record == nullptr) return fail(Errc::not_found, "no window " + label);
  return (window_state_of(*record) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<> GtkBackend::maximize(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  gtk_window_maximize(*window);
  return {};
}

Result<> GtkBackend::unmaximize(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  gtk_window_unmaximize(*window);
  return {};
}

Result<bool> GtkBackend::is_maximized(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  return gtk_window_is_maximized(*window) != FALSE;
}

Result<> GtkBackend::set_fullscreen(const std::string& label, bool on) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  if (on) {
    // The state_changed event follows when the window manager has really made the change, not from
    // this call.
    gtk_window_fullscreen(*window);
  } else {
    gtk_window_unfullscreen(*window);
  }
  return {};
}

Result<bool> GtkBackend::is_fullscreen(const std::string& label) {
  WindowRecord* record = find_window(label);
  if (record == nullptr) return fail(Errc::not_found, "no window " + label);
  return (window_state_of(*record) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<bool> GtkBackend::is_decorated(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  // An undecorated window of ours is a client-side decorated one with an empty titlebar.
  return gtk_window_get_titlebar(*window) == nullptr && gtk_window_get_decorated(*window) != FALSE;
}

Result<> GtkBackend::set_always_on_top(const std::string& label, bool on) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  gtk_window_set_keep_above(*window, on ? TRUE : FALSE);
  return {};
}

Result<> GtkBackend::start_resize_drag(const std::string& label, ResizeDirection direction) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  // The window manager continues a drag from a real button press and needs its button, root
  // coordinates and time stamp. Without a recorded press there is nothing to continue.
  if (!last_press_) return fail(Errc::refused, "no mouse button press to drag with");
  gtk_window_begin_resize_drag(*window, edge_of(direction), static_cast<int>(last_press_->button),
                               static_cast<int>(std::lround(last_press_->x_root)),
                               static_cast<int>(std::lround(last_press_->y_root)), last_press_->time);
  return {};
}

Result<> GtkBackend::start_move_drag(const std::string& label) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  if (!last_press_) return fail(Errc::refused, "no mouse button press to drag with");
  // Only notes the move; no drag begins in this call. The press is copied, so a later one does not
  // alter it, and a second call replaces the earlier note.
  pending_move_ = PendingMove{label, *last_press_};
  return {};
}

Result<> GtkBackend::set_key_bindings(const std::string& label, const std::vector<KeyBinding>& bindings) {
  auto window = window_of(label);
  if (!window) return std::unexpected(window.error());
  return menus_set_key_bindings(*window, bindings);
}

namespace {
constexpr guint hint_seconds = 4;
constexpr const char* hint_css =
    "label { background-color: rgba(21, 18, 14, 0.94); color: #E9E2D2; border-radius: 8px;"
    " padding: 10px 18px; border: 1px solid #2A251D; }";
}  // namespace

Result<> GtkBackend::show_hint(const std::string& label, const std::string& text) {
  WindowRecord* record = find_window(label);
  if (record == nullptr) return fail(Errc::not_found, "no window " + label);
  // The label is made on the first hint and reused afterwards; later calls change its text and
  // start its time again.
  if (record->hint == nullptr) {
    GtkWidget* hint = gtk_label_new(nullptr);
    gtk_widget_set_halign(hint, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(hint, GTK_ALIGN_START);
    gtk_widget_set_margin_top(hint, 48);
    auto css = ObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), hint_css, -1, nullptr);
    // The style context takes its own reference to the provider, so the local one may go at the
    // end of this block.
    gtk_style_context_add_provider(gtk_widget_get_style_context(hint), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Keeps a show_all on the overlay from bringing up a hint whose time is over.
    gtk_widget_set_no_show_all(hint, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(record->overlay), hint);
    // Pointer events go through the hint to the webview beneath it, so it never blocks a click.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(record->overlay), hint, TRUE);
    record->hint = hint;
  }
  // Above every webview, also those added after the first hint.
  gtk_overlay_reorder_overlay(GTK_OVERLAY(record->overlay), record->hint, -1);
  // Set as plain text, so markup characters in it appear literally.
  gtk_label_set_text(GTK_LABEL(record->hint), text.c_str());
  gtk_widget_show(record->hint);
  // Resetting the timer gives a new hint its full time instead of what was left of the previous
  // one. The callback receives the bare record, so the timer must not outlive it.
  record->hint_timer.reset(g_timeout_add_seconds(hint_seconds,
                                                 guarded_fn<"hint time-out">([](gpointer data) -> gboolean {
                                                   auto* window = static_cast<WindowRecord*>(data);
                                                   // Returning G_SOURCE_REMOVE ends this source, after
                                                   // which its id is no longer valid. The timer is told
                                                   // first, so that it does not try to remove that id
                                                   // later.
                                                   window->hint_timer.fired();
                                                   if (window->hint != nullptr) gtk_widget_hide(window->hint);
                                                   return G_SOURCE_REMOVE;
                                                 }),
                                                 record));
  return {};
}

Result<> GtkBackend::popup_menu(const std::string& window_label, MenuId menu, LogicalPosition at) {
  auto window = window_of(window_label);
  if (!window) return std::unexpected(window.error());
  // Set before the menu opens, and only for a window that exists; an unknown label leaves the
  // earlier value in place.
  popup_window_label_ = window_label;
  return menus_popup(*window, menu, at);
}

Result<> GtkBackend::popup_menu_bar(const std::string& window_label, std::vector<MenuBarTitle> titles,
                                    std::size_t index, std::function<void(std::optional<MenuId>)> shown) {
  auto window = window_of(window_label);
  if (!window) return std::unexpected(window.error());
  popup_window_label_ = window_label;
  // The shell hears of each change on the loop, after the toolkit's own handling of the event.
  auto told = [this, shown = std::move(shown)](std::optional<MenuId> menu) {
    // Each post carries its own copy of the callback, so it can be told several times and a queued
    // call still works after the menu code has dropped its function.
    post([shown, menu] {
      if (shown) shown(menu);
    });
  };
  return menus_popup_bar(*window, std::move(titles), index, std::move(told));
}

}  // namespace kv::platform::gtk
