// Message dialogs answered through a callback, and the About box. Main loop only.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"

namespace kv::platform::gtk {
namespace {

// Owned by the dialog; the answer is given exactly once, by a button, by closing the dialog, or
// (as "no") when the dialog goes away with its parent.
struct Pending {
  std::function<void(bool)> answered;
  bool done = false;

  void answer(bool ok) {
    if (done) return;
    done = true;
    auto callback = std::move(answered);
    guarded("a dialog's answer", [&] {
      if (callback) callback(ok);
    });
  }
};

constexpr const char* pending_key = "kv-pending-answer";
// Each dialog's place in the order the dialogs were opened, so they are brought forward oldest first.
constexpr const char* order_key = "kv-dialog-order";
std::uintptr_t opened_dialogs = 0;

void number(GtkWidget* dialog) {
  g_object_set_data(G_OBJECT(dialog), order_key, reinterpret_cast<gpointer>(++opened_dialogs));
}

std::uintptr_t order_of(GtkWindow* window) {
  return reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(window), order_key));
}

void on_response(GtkDialog* dialog, gint response, gpointer) {
  auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(dialog), pending_key));
  if (pending != nullptr) pending->answer(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget* dialog, gpointer) {
  auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(dialog), pending_key));
  if (pending != nullptr) pending->answer(false);
}

struct KindLook {
  GtkMessageType type;
  const char* icon;
};

KindLook look_for(MessageDialogSpec::Kind kind) {
  switch (kind) {
    case MessageDialogSpec::Kind::warning:
      return {GTK_MESSAGE_WARNING, "dialog-warning"};
    case MessageDialogSpec::Kind::error:
      return {GTK_MESSAGE_ERROR, "dialog-error"};
    case MessageDialogSpec::Kind::info:
      break;
  }
  return {GTK_MESSAGE_INFO, "dialog-information"};
}

GtkWidget* about_box = nullptr;  // the open About box, if any

void on_about_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

// GtkAboutDialog shows the default window icon when it is given no logo; an About box that is
// to show none gets its logo image hidden instead.
void hide_images(GtkWidget* widget, gpointer) {
  if (GTK_IS_IMAGE(widget)) {
    gtk_widget_hide(widget);
    gtk_widget_set_no_show_all(widget, TRUE);
  } else if (GTK_IS_CONTAINER(widget) && !GTK_IS_BUTTON(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), hide_images, nullptr);
  }
}

constexpr const char* dark_key = "kv-dark-look";

void add_dark_look(GtkWidget* widget, gpointer provider) {
  if (g_object_get_data(G_OBJECT(widget), dark_key) == nullptr) {
    g_object_set_data(G_OBJECT(widget), dark_key, provider);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), add_dark_look, provider);
}

// A pixbuf logo is drawn one pixel per logical pixel, blurred on a scaled screen; drawn from the
// large logo at the scale's pixel size into a surface that knows its scale, it stays sharp.
void sharp_logo(GtkWidget* dialog, GtkWindow* parent, GdkPixbuf* icon, GdkPixbuf* large) {
  if (large == nullptr) return;
  const int scale = std::max(1, gtk_widget_get_scale_factor(parent != nullptr ? GTK_WIDGET(parent) : dialog));
  const int logical = gdk_pixbuf_get_width(icon);
  if (scale == 1 && gdk_pixbuf_get_width(large) == logical) return;
  GObject* image = gtk_widget_get_template_child(dialog, GTK_TYPE_ABOUT_DIALOG, "logo_image");
  if (image == nullptr || !GTK_IS_IMAGE(image)) return;
  auto pixels =
      ObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(large, logical * scale, logical * scale, GDK_INTERP_HYPER));
  if (!pixels) return;
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixels.get(), scale, nullptr);
  if (surface == nullptr) return;
  gtk_image_set_from_surface(GTK_IMAGE(image), surface);
  cairo_surface_destroy(surface);
}

}  // namespace

void dark_look(GtkWidget* widget) {
  if (widget == nullptr) return;
  // The toolkit's own dark theme, which it always carries, whatever theme the desktop chose:
  // asking for the dark variant application-wide does nothing under a theme without one, or
  // under a theme forced through GTK_THEME.
  GtkCssProvider* provider = gtk_css_provider_get_named("Adwaita", "dark");
  if (provider == nullptr) return;
  add_dark_look(widget, provider);
}

namespace {

// Every menu and dialog shown in the process: ours, and those the engine builds itself (a text
// field's editing menu, the print dialog's own windows), which no call of ours ever sees.
gboolean on_widget_shown(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count == 0) return TRUE;
  auto* shown = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (shown != nullptr && (GTK_IS_MENU(shown) || GTK_IS_DIALOG(shown))) {
    dark_look(gtk_widget_get_toplevel(GTK_WIDGET(shown)));
  }
  return TRUE;
}

}  // namespace

void dark_look_for_menus_and_dialogs() {
  static bool hooked = false;
  if (std::exchange(hooked, true)) return;
  g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0,
                             guarded_fn<"menu or dialog shown", on_widget_shown>(), nullptr, nullptr);
}

void dialogs_message(GtkWindow* parent, const MessageDialogSpec& spec, std::function<void(bool)> answered) {
  const KindLook look = look_for(spec.kind);
  const auto flags =
      parent != nullptr ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags{};
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, look.type, GTK_BUTTONS_NONE, "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  // The kind names the window's icon; the text stands alone, with no picture beside it, as in
  // the desktop's own message dialogs.
  gtk_window_set_icon_name(GTK_WINDOW(dialog), look.icon);
  if (spec.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The confirming button has the focus, so Enter confirms and Escape declines.
  gtk_widget_grab_focus(ok);

  g_object_set_data_full(G_OBJECT(dialog), pending_key, box(Pending{std::move(answered)}), free_box<Pending>);
  number(dialog);
  g_signal_connect(dialog, "response", (guarded_callback<"dialog response", on_response>()), nullptr);
  g_signal_connect(dialog, "destroy", (guarded_callback<"dialog destroy", on_destroy>()), nullptr);
  dark_look(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

Result<> dialogs_about(GtkWindow* parent, const AboutInfo& about, GdkPixbuf* icon, GdkPixbuf* large) {
  // One About box at a time: a second request brings the open one forward.
  if (about_box != nullptr) {
    gtk_window_present(GTK_WINDOW(about_box));
    return {};
  }
  GtkWidget* dialog = gtk_about_dialog_new();
  if (dialog == nullptr) return fail(Errc::failed, "could not create the About box");
  GtkAboutDialog* box = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(box, about.name.c_str());
  gtk_about_dialog_set_version(box, about.version.c_str());
  gtk_about_dialog_set_comments(box, about.comments.c_str());
  gtk_about_dialog_set_copyright(box, about.copyright.c_str());
  gtk_about_dialog_set_website(box, about.website.c_str());
  gtk_about_dialog_set_website_label(box, about.website_label.c_str());
  if (icon != nullptr) {
    gtk_about_dialog_set_logo(box, icon);
    sharp_logo(dialog, parent, icon, large);
  } else {
    gtk_about_dialog_set_logo(box, nullptr);
    hide_images(dialog, nullptr);
  }
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  about_box = dialog;
  number(dialog);
  g_signal_connect(dialog, "destroy",
                   guarded_callback<"about box destroy">([](GtkWidget*, gpointer) { about_box = nullptr; }), nullptr);
  g_signal_connect(dialog, "response", (guarded_callback<"about box response", on_about_response>()), nullptr);
  dark_look(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return {};
}

void dialogs_present() {
  std::vector<GtkWindow*> open;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (order_of(window) != 0 && gtk_widget_get_visible(GTK_WIDGET(window))) open.push_back(window);
  }
  g_list_free(toplevels);
  std::ranges::sort(open, {}, order_of);
  for (GtkWindow* window : open) gtk_window_present_with_time(window, presentation_time(window));
}

}  // namespace kv::platform::gtk
