// Window moves asked for by a page: the process-wide GDK event hook remembers the button press
// that began them and starts the move once the held button moves.
#include <cmath>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/guard.hpp"

namespace kv::platform::gtk {
namespace {

// The backend the event hook reports to.
GtkBackend* watching_backend = nullptr;

// Every GDK event passes here first; button presses are remembered so that a drag started later
// through the command bridge can name the press that began it. The event is delivered whatever
// happens to the watch.
void on_gdk_event(GdkEvent* event, gpointer) {
  guarded("GDK event hook", [event] {
    if (watching_backend != nullptr) watching_backend->watch_pointer(*event);
  });
  gtk_main_do_event(event);
}

}  // namespace

void install_event_hook(GtkBackend& backend) {
  watching_backend = &backend;
  gdk_event_handler_set(on_gdk_event, nullptr, nullptr);
}

void forget_event_hook(GtkBackend& backend) {
  if (watching_backend == &backend) watching_backend = nullptr;
}

void GtkBackend::watch_pointer(const GdkEvent& event) {
  switch (event.type) {
    case GDK_BUTTON_PRESS:
      last_press_ = PressRecord{event.button.button, event.button.x_root, event.button.y_root, event.button.time};
      pending_move_.reset();
      return;
    case GDK_BUTTON_RELEASE:
      pending_move_.reset();
      return;
    case GDK_MOTION_NOTIFY: {
      if (!pending_move_) return;
      const PressRecord press = pending_move_->press;
      const guint held = press.button >= 1 && press.button <= 5 ? (GDK_BUTTON1_MASK << (press.button - 1)) : 0;
      if ((event.motion.state & held) == 0) {
        pending_move_.reset();
        return;
      }
      int threshold = 8;
      g_object_get(gtk_settings_get_default(), "gtk-dnd-drag-threshold", &threshold, nullptr);
      const double dx = event.motion.x_root - press.x_root, dy = event.motion.y_root - press.y_root;
      if (dx * dx + dy * dy < double(threshold) * threshold) return;
      WindowRecord* window = find_window(pending_move_->window_label);
      pending_move_.reset();
      if (window == nullptr) return;
      gtk_window_begin_move_drag(window->window, static_cast<int>(press.button),
                                 static_cast<int>(std::lround(press.x_root)),
                                 static_cast<int>(std::lround(press.y_root)), event.motion.time);
      return;
    }
    default:
      return;
  }
}

}  // namespace kv::platform::gtk
