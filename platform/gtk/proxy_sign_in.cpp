// Proxy sign-in: the user names and passwords proxies ask for, held for the process and, when the
// user asks, in the desktop's keyring (libsecret); and the dialog that asks for them.
//
// The HTTP client and the engine take credentials from the same record, so the probe and the
// pages go out signed in alike. A password the proxy turned down is dropped at once and never
// offered again, so a wrong password can never be retried on its own; the keyring is read once
// per proxy and process, from a worker thread only (a keyring that hangs must not hold the main
// loop). Passwords go nowhere else: not into the log, a file of ours or an error text.
#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";

const SecretSchema* keyring_schema() {
  static const SecretSchema schema = {"org.kestrava.Zozavo.ProxyPassword",
                                      SECRET_SCHEMA_NONE,
                                      {{"proxy", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct Store {
  std::mutex lock;
  std::map<std::string, ProxyCredential> known;  // by "host:port"
  std::set<std::string> keyring_read;            // proxies whose keyring entry was looked up
  std::set<std::string> keyring_turned_down;     // proxies whose keyring password was refused
};

Store& store() {
  static Store instance;
  return instance;
}

std::optional<ProxyCredential> from_keyring(const std::string& proxy) {
  ErrorRef error;
  GList* found = secret_password_search_sync(
      keyring_schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      error.out(), "proxy", proxy.c_str(), nullptr);
  if (error) {
    log::warn(target, "proxy sign-in: the keyring could not be read: " + error.message());
    return std::nullopt;
  }
  std::optional<ProxyCredential> credential;
  for (GList* item = found; item != nullptr && !credential; item = item->next) {
    auto* retrievable = SECRET_RETRIEVABLE(item->data);
    GHashTable* attributes = secret_retrievable_get_attributes(retrievable);
    const auto* user = static_cast<const char*>(g_hash_table_lookup(attributes, "user"));
    SecretValue* value = secret_retrievable_retrieve_secret_sync(retrievable, nullptr, nullptr);
    if (user != nullptr && value != nullptr) {
      const char* text = secret_value_get_text(value);
      if (text != nullptr) credential = ProxyCredential{user, text};
    }
    if (value != nullptr) secret_value_unref(value);
    g_hash_table_unref(attributes);
  }
  g_list_free_full(found, g_object_unref);
  return credential;
}

void on_stored(GObject*, GAsyncResult* result, gpointer) {
  ErrorRef error;
  if (!secret_password_store_finish(result, error.out())) {
    log::warn(target, "proxy sign-in: the keyring did not keep the password: " + (error ? error.message() : "unknown"));
    return;
  }
  log::info(target, "proxy sign-in: the password is kept in the keyring");
}

// ---- the dialog ----

struct Asking {
  std::string proxy;
  std::function<void(bool)> done;
  GtkWidget* user = nullptr;
  GtkWidget* password = nullptr;
  GtkWidget* remember = nullptr;
  bool answered = false;

  void answer(bool signed_in) {
    if (answered) return;
    answered = true;
    auto callback = std::move(done);
    guarded("the proxy sign-in's answer", [&] {
      if (callback) callback(signed_in);
    });
  }
};

constexpr const char* asking_key = "kv-proxy-sign-in";

void on_sign_in_response(GtkDialog* dialog, gint response, gpointer) {
  auto* asking = static_cast<Asking*>(g_object_get_data(G_OBJECT(dialog), asking_key));
  if (asking != nullptr && response == GTK_RESPONSE_OK) {
    ProxyCredential credential{gtk_entry_get_text(GTK_ENTRY(asking->user)),
                               gtk_entry_get_text(GTK_ENTRY(asking->password))};
    const bool remember = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(asking->remember)) != FALSE;
    gtk_entry_set_text(GTK_ENTRY(asking->password), "");
    remember_proxy_credential(asking->proxy, std::move(credential), remember);
    asking->answer(true);
  } else if (asking != nullptr) {
    asking->answer(false);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_sign_in_destroy(GtkWidget* dialog, gpointer) {
  auto* asking = static_cast<Asking*>(g_object_get_data(G_OBJECT(dialog), asking_key));
  if (asking != nullptr) asking->answer(false);
}

GtkWidget* left_label(const char* text, GtkWidget* entry) {
  GtkWidget* label = gtk_label_new_with_mnemonic(text);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  gtk_widget_set_halign(label, GTK_ALIGN_END);
  return label;
}

}  // namespace

std::optional<ProxyCredential> proxy_credential(const std::string& proxy, bool may_read_keyring) {
  {
    auto& s = store();
    std::lock_guard guard(s.lock);
    if (auto it = s.known.find(proxy); it != s.known.end()) return it->second;
    if (!may_read_keyring || s.keyring_read.contains(proxy) || s.keyring_turned_down.contains(proxy)) {
      return std::nullopt;
    }
    s.keyring_read.insert(proxy);
  }
  auto credential = from_keyring(proxy);
  if (!credential) return std::nullopt;
  auto& s = store();
  std::lock_guard guard(s.lock);
  s.known.try_emplace(proxy, *credential);
  return s.known.at(proxy);
}

void turn_down_proxy_credential(const std::string& proxy, const ProxyCredential& offered) {
  auto& s = store();
  std::lock_guard guard(s.lock);
  if (auto it = s.known.find(proxy);
      it != s.known.end() && it->second.user == offered.user && it->second.password == offered.password) {
    s.known.erase(it);
  }
  s.keyring_turned_down.insert(proxy);
}

void remember_proxy_credential(const std::string& proxy, ProxyCredential credential, bool keep_in_keyring) {
  if (keep_in_keyring) {
    const std::string label = "Proxy password for " + proxy;
    secret_password_store(keyring_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), credential.password.c_str(),
                          nullptr, guarded_fn<"proxy password stored", on_stored>(), nullptr, "proxy", proxy.c_str(),
                          "user", credential.user.c_str(), nullptr);
  }
  auto& s = store();
  std::lock_guard guard(s.lock);
  s.known.insert_or_assign(proxy, std::move(credential));
}

void dialogs_proxy_sign_in(GtkWindow* parent, const std::string& proxy, std::function<void(bool)> done) {
  const auto flags =
      parent != nullptr ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags{};
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Proxy sign-in", parent, flags, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Sign in", GTK_RESPONSE_OK, nullptr);
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "dialog-password");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto* asking = box(Asking{proxy, std::move(done)});
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  const std::string question = "The proxy " + proxy + " asks for a user name and password.";
  GtkWidget* text = gtk_label_new(question.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  asking->user = gtk_entry_new();
  asking->password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(asking->password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(asking->password), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(asking->user), TRUE);
  gtk_entry_set_activates_default(GTK_ENTRY(asking->password), TRUE);
  asking->remember = gtk_check_button_new_with_mnemonic("_Remember in the keyring");
  gtk_grid_attach(GTK_GRID(grid), text, 0, 0, 2, 1);
  gtk_grid_attach(GTK_GRID(grid), left_label("_User name", asking->user), 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), asking->user, 1, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), left_label("_Password", asking->password), 0, 2, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), asking->password, 1, 2, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), asking->remember, 1, 3, 1, 1);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
  gtk_widget_show_all(grid);
  gtk_widget_grab_focus(asking->user);

  g_object_set_data_full(G_OBJECT(dialog), asking_key, asking, free_box<Asking>);
  g_signal_connect(dialog, "response", (guarded_callback<"proxy sign-in response", on_sign_in_response>()), nullptr);
  g_signal_connect(dialog, "destroy", (guarded_callback<"proxy sign-in destroy", on_sign_in_destroy>()), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kv::platform::gtk
