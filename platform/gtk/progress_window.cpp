// The installation's progress window: a title, one line of what is happening and a bar. It has
// no buttons: the installation belongs to the system's package service once it has started.
#include <gtk/gtk.h>

#include "platform/gtk/guard.hpp"
#include "platform/gtk/packagekit.hpp"
#include "platform/gtk/parts.hpp"

namespace kv::platform::gtk {
namespace {

// The window owns the other three widgets, so destroying it ends them too and these pointers must
// not outlive it. A null window means that none is open.
struct ProgressWindow {
  GtkWidget* window = nullptr;
  GtkWidget* heading = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* bar = nullptr;
  // The GLib source id of the pulse timer; 0 while no timer runs, as GLib gives no source that id.
  guint pulse = 0;
};

// One window at a time, shared by the functions below without a lock.
ProgressWindow current;

// Returning G_SOURCE_CONTINUE keeps the timer going until stop_pulse removes it.
gboolean pulse_bar(gpointer) {
  if (current.bar != nullptr) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(current.bar));
  return G_SOURCE_CONTINUE;
}

// Setting the id back to 0 lets this be called again at no cost; g_source_remove complains about
// an id that is no longer there.
void stop_pulse() {
  if (current.pulse != 0) g_source_remove(current.pulse);
  current.pulse = 0;
}

}  // namespace

// Whatever is open is closed first: overwriting the record would leave the old window on screen
// and its timer running with no id to stop it.
void progress_window_open(const std::string& title, const std::string& heading) {
  progress_window_close();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 420, -1);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  // Closing it would not stop the installation, so it stays until the outcome is known.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  GtkWidget* label = gtk_label_new(heading.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  GtkWidget* status = gtk_label_new("Starting the installation");
  gtk_label_set_xalign(GTK_LABEL(status), 0.0f);
  gtk_style_context_add_class(gtk_widget_get_style_context(status), "dim-label");
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), status, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  current = ProgressWindow{window, label, status, bar, 0};
  // The share done is not known yet, so the bar moves to and fro every 120 ms until a percentage
  // arrives.
  current.pulse = g_timeout_add(120, guarded_fn<"progress pulse", pulse_bar>(), nullptr);
  dark_look(window);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

// With a window already open only the title and heading change; the bar and the status line keep
// what they show.
void progress_window_show(const std::string& title, const std::string& heading) {
  if (current.window == nullptr) {
    progress_window_open(title, heading);
    return;
  }
  gtk_window_set_title(GTK_WINDOW(current.window), title.c_str());
  gtk_label_set_text(GTK_LABEL(current.heading), heading.c_str());
}

// A negative percentage means unknown and brings the pulse back; the check on the id keeps
// repeated calls from stacking timers. From 0 up the pulse ends first, or its next tick would put
// the bar back in motion: 45 then sets the fraction 0.45.
void progress_window_percent(int percent) {
  if (current.window == nullptr) return;
  if (percent < 0) {
    if (current.pulse == 0) current.pulse = g_timeout_add(120, guarded_fn<"progress pulse", pulse_bar>(), nullptr);
    return;
  }
  stop_pulse();
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(current.bar), percent / 100.0);
}

void progress_window_status(const std::string& text) {
  if (current.window != nullptr) gtk_label_set_text(GTK_LABEL(current.status), text.c_str());
}

// Does no harm when nothing is open. The reset leaves no pointer to a destroyed widget, so later
// percent and status calls do nothing.
void progress_window_close() {
  stop_pulse();
  if (current.window != nullptr) gtk_widget_destroy(current.window);
  current = ProgressWindow{};
}

}  // namespace kv::platform::gtk
