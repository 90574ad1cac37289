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
#include "platform/gtk/secret_dialog.hpp"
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
  SecretDialogSpec spec{
      .title = "Proxy sign-in",
      .question = "The proxy " + proxy + " asks for a user name and password.",
      .fields = {{.label = "_User name"},
                 {.label = "_Password", .secret = true, .purpose = GTK_INPUT_PURPOSE_PASSWORD}},
      .remember = "_Remember in the keyring",
      .accept = "_Sign in",
      .place = "the proxy sign-in's answer",
  };
  secret_dialog(parent, std::move(spec), [proxy, done = std::move(done)](std::optional<SecretAnswer> answer) {
    if (answer) {
      remember_proxy_credential(proxy, ProxyCredential{std::move(answer->values[0]), std::move(answer->values[1])},
                                answer->remember);
    }
    if (done) done(answer.has_value());
  });
}

}  // namespace kv::platform::gtk
