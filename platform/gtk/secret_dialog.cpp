// The dialog that asks for a secret. The dialog owns its record; the answer is given exactly once
// (the first of a button, closing the dialog, or the dialog going away), and the secret entries
// are emptied as soon as they are read, so that the secret lives on only where the answer takes it.
#include "platform/gtk/secret_dialog.hpp"

#include <utility>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"

namespace kv::platform::gtk {
namespace {

// The state of one open dialog, attached to it as object data and freed with it. The entries and
// the secret flags run in parallel: the flag at an index belongs to the entry at that index.
struct Asking {
  std::function<void(std::optional<SecretAnswer>)> answered;
  std::string place;
  std::vector<GtkWidget*> entries = {};
  std::vector<bool> secret = {};
  GtkWidget* remember = nullptr;
  bool done = false;

  // The flag is set before the callback runs, so a second call, even one made from within the
  // callback, returns at once. The callback is moved into a local, which lets go of what it
  // captured when this returns.
  void answer(std::optional<SecretAnswer> given) {
    if (done) return;
    done = true;
    auto callback = std::move(answered);
    guarded(place.c_str(), [&] {
      if (callback) callback(std::move(given));
    });
  }

  // What the entries hold.
  SecretAnswer read() const {
    // The values come in the order of the spec's fields, which is how a caller tells them apart:
    // with a user name and a password, index 0 is the name and index 1 the password.
    SecretAnswer given;
    for (GtkWidget* entry : entries) given.values.emplace_back(gtk_entry_get_text(GTK_ENTRY(entry)));
    if (remember != nullptr) given.remember = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(remember)) != FALSE;
    return given;
  }

  // Entries not marked secret, such as a user name, keep their text.
  void empty_secrets() const {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (secret[i]) gtk_entry_set_text(GTK_ENTRY(entries[i]), "");
    }
  }
};

constexpr const char* asking_key = "kv-secret-dialog";

// The order matters: the entries are read before they are emptied, and emptied before the callback
// runs, which may take its time or throw. Any response but OK, closing the window included,
// answers with none. Destroying the dialog then brings on_destroy, whose own answer finds the flag
// set and does nothing.
void on_response(GtkDialog* dialog, gint response, gpointer) {
  auto* asking = static_cast<Asking*>(g_object_get_data(G_OBJECT(dialog), asking_key));
  if (asking != nullptr) {
    std::optional<SecretAnswer> given;
    if (response == GTK_RESPONSE_OK) given = asking->read();
    asking->empty_secrets();
    asking->answer(std::move(given));
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Answers for a dialog that goes without a response, as when its parent is destroyed. A connected
// handler runs before GTK's own cleanup takes the children down, so the entries can still be
// emptied here.
void on_destroy(GtkWidget* dialog, gpointer) {
  auto* asking = static_cast<Asking*>(g_object_get_data(G_OBJECT(dialog), asking_key));
  if (asking != nullptr) {
    asking->empty_secrets();
    asking->answer(std::nullopt);
  }
}

}  // namespace

GtkWidget* secret_dialog(GtkWindow* parent, SecretDialogSpec spec,
                         std::function<void(std::optional<SecretAnswer>)> answered) {
  // Without a parent there is nothing to be modal to or to be destroyed with, so no flag is set.
  const auto flags =
      parent != nullptr ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags{};
  GtkWidget* dialog = gtk_dialog_new_with_buttons(spec.title.c_str(), parent, flags, spec.cancel.c_str(),
                                                  GTK_RESPONSE_CANCEL, spec.accept.c_str(), GTK_RESPONSE_OK, nullptr);
  gtk_window_set_icon_name(GTK_WINDOW(dialog), spec.icon.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  // Only the callback and the place leave the spec here; the label texts and fields are still read
  // from it below.
  auto* asking = box(Asking{std::move(answered), std::move(spec.place)});
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  GtkWidget* text = gtk_label_new(spec.question.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), spec.question_width);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_grid_attach(GTK_GRID(grid), text, 0, 0, 2, 1);
  // Row 0 holds the question across both columns, so fields start at row 1: two fields take rows 1
  // and 2, and the check, if there is one, row 3.
  gint row = 1;
  for (const SecretField& field : spec.fields) {
    GtkWidget* entry = gtk_entry_new();
    if (field.secret) gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), field.purpose);
    // Enter in an entry sets off the default response, which is OK, just as the accept button
    // does.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    GtkWidget* label = gtk_label_new_with_mnemonic(field.label.c_str());
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), entry, 1, row, 1, 1);
    // Both lists grow together, which empty_secrets relies on when it indexes one by the other.
    asking->entries.push_back(entry);
    asking->secret.push_back(field.secret);
    ++row;
  }
  if (spec.remember) {
    asking->remember = gtk_check_button_new_with_mnemonic(spec.remember->c_str());
    gtk_grid_attach(GTK_GRID(grid), asking->remember, 1, row, 1, 1);
  }
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
  // Shows the contents only; the dialog itself appears with the present call at the end, once its
  // handlers are connected.
  gtk_widget_show_all(grid);
  if (!asking->entries.empty()) gtk_widget_grab_focus(asking->entries.front());

  // From here the dialog owns the record and frees it when it is finalized, after the destroy
  // handler has run. Both handlers find the record by this key, so it is set before they are
  // connected.
  g_object_set_data_full(G_OBJECT(dialog), asking_key, asking, free_box<Asking>);
  g_signal_connect(dialog, "response", (guarded_callback<"secret dialog response", on_response>()), nullptr);
  g_signal_connect(dialog, "destroy", (guarded_callback<"secret dialog destroy", on_destroy>()), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}

}  // namespace kv::platform::gtk
