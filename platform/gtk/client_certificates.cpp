// Client certificates: the certificate a host that asks for one gets, from the user's PKCS#11
// tokens (the modules p11-kit is configured with, through GnuTLS) or from a PKCS#12 file the user
// chose, and the PIN or password that unlocks its key; and the dialogs that ask for them.
//
// The HTTP client picks the certificate when a host asks for one, from the authorities the host
// accepts; the engine, which is not told those authorities, presents the same one. The PIN the
// user entered is held for the process and offered once to each request that needs it; one the
// token refuses is dropped at once, so no PIN is ever tried twice unless the user types it
// again (a card that locks after a few wrong PINs is never locked by us). A certificate file is
// remembered by its address and read off the main loop (a regular file only, never through a
// link, never more than a certificate file holds); its password is the one the user entered
// this session, else the keyring's when the user asked to remember it, else none at all (files
// exported without one). PINs and passwords go nowhere else: not into the log, a file of ours
// or an error text.
#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>
#include <gnutls/x509.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/files.hpp"
#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/gtk/secret_dialog.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";

// Why the password dialog asks again: the password offered last did not open the file.
enum class PasswordRefused { no, entered, kept };

// The certificate file the user chose: its certificate once it opened, and how it was opened.
struct ChosenFile {
  std::string address;  // "file://…"; empty while none is chosen
  ObjectRef<GTlsCertificate> certificate;
  std::optional<std::string> password;  // the one the user entered this session
  bool keyring_read = false;            // the keyring's password was looked up
  PasswordRefused refused = PasswordRefused::no;
};

struct Held {
  std::mutex lock;
  ObjectRef<GTlsCertificate> certificate;  // the one last presented
  ClientCertificate chosen;
  std::string preferred;                              // the address of the one the user chose
  std::vector<ClientCertificate> choices;             // what matched when the user had to choose
  std::optional<std::string> pin;                     // for the chosen certificate's token
  GTlsPasswordFlags pin_flags = G_TLS_PASSWORD_NONE;  // how the token asked for it last
  ChosenFile file;
};

Held& held() {
  static Held instance;
  return instance;
}

std::string info_of(gnutls_pkcs11_obj_t object, gnutls_pkcs11_obj_info_t what) {
  char buffer[512];
  size_t size = sizeof buffer;
  if (gnutls_pkcs11_obj_get_info(object, what, buffer, &size) < 0) return {};
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::string common_name(gnutls_x509_crt_t certificate) {
  char buffer[256];
  size_t size = sizeof buffer;
  if (gnutls_x509_crt_get_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buffer, &size) < 0) return {};
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

// Whether a certificate can stand for the user: no authority, in its validity, made for
// signatures when it says what it is for.
bool usable_for_sign_in(gnutls_x509_crt_t certificate) {
  unsigned int is_authority = 0;
  if (gnutls_x509_crt_get_basic_constraints(certificate, nullptr, &is_authority, nullptr) >= 0 && is_authority != 0) {
    return false;
  }
  const std::time_t now = std::time(nullptr);
  if (gnutls_x509_crt_get_activation_time(certificate) > now ||
      gnutls_x509_crt_get_expiration_time(certificate) < now) {
    return false;
  }
  unsigned int usage = 0;
  if (gnutls_x509_crt_get_key_usage(certificate, &usage, nullptr) >= 0 && (usage & GNUTLS_KEY_DIGITAL_SIGNATURE) == 0) {
    return false;
  }
  return true;
}

std::string raw_issuer(gnutls_x509_crt_t certificate) {
  gnutls_datum_t dn{};
  if (gnutls_x509_crt_get_raw_issuer_dn(certificate, &dn) < 0) return {};
  std::string issuer(reinterpret_cast<const char*>(dn.data), dn.size);
  gnutls_free(dn.data);
  return issuer;
}

CertificateFacts facts_of(gnutls_x509_crt_t certificate) {
  return {common_name(certificate), raw_issuer(certificate), usable_for_sign_in(certificate)};
}

bool accepted_by(const std::vector<std::string>& accepted_issuers, const std::string& issuer) {
  return accepted_issuers.empty() || std::ranges::find(accepted_issuers, issuer) != accepted_issuers.end();
}

// The PKCS#11 address of the private key beside the certificate at `uri`: the same token and
// id, of the private-key type. Given explicitly, so that the certificate carries it wherever it
// is handed on (the engine's network process opens the key itself).
std::string key_uri_of(const std::string& uri) {
  const auto path_end = uri.find('?');
  std::string path = uri.substr(0, path_end);
  std::string key;
  std::size_t start = std::string("pkcs11:").size();
  while (start <= path.size()) {
    const auto end = std::min(path.find(';', start), path.size());
    const std::string attribute = path.substr(start, end - start);
    if (!attribute.empty() && !attribute.starts_with("type=") && !attribute.starts_with("object=")) {
      key += (key.empty() ? "" : ";") + attribute;
    }
    start = end + 1;
  }
  return "pkcs11:" + key + (key.empty() ? "" : ";") + "type=private";
}

const SecretSchema* password_schema() {
  static const SecretSchema schema = {
      "org.kestrava.Zozavo.CertificateFilePassword",
      SECRET_SCHEMA_NONE,
      {{"path", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

// Worker threads only: a keyring that hangs must not hold the main loop.
std::optional<std::string> password_from_keyring(const std::string& path) {
  ErrorRef error;
  GList* found = secret_password_search_sync(
      password_schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      error.out(), "path", path.c_str(), nullptr);
  if (error) {
    log::warn(target, "certificate file: the keyring could not be read: " + error.message());
    return std::nullopt;
  }
  std::optional<std::string> password;
  for (GList* item = found; item != nullptr && !password; item = item->next) {
    SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(item->data), nullptr, nullptr);
    if (value == nullptr) continue;
    if (const char* text = secret_value_get_text(value); text != nullptr) password = text;
    secret_value_unref(value);
  }
  g_list_free_full(found, g_object_unref);
  return password;
}

void on_password_stored(GObject*, GAsyncResult* result, gpointer) {
  ErrorRef error;
  if (!secret_password_store_finish(result, error.out())) {
    log::warn(target,
              "certificate file: the keyring did not keep the password: " + (error ? error.message() : "unknown"));
    return;
  }
  log::info(target, "certificate file: the password is kept in the keyring");
}

std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

ObjectRef<GTlsCertificate> keep_opened(const std::string& address, ObjectRef<GTlsCertificate> certificate,
                                       const std::optional<std::string>& password) {
  auto& h = held();
  std::lock_guard guard(h.lock);
  if (h.file.address == address) {
    h.file.certificate = ObjectRef<GTlsCertificate>::share(certificate.get());
    if (password) h.file.password = password;
    h.file.refused = PasswordRefused::no;
  }
  return certificate;
}

// Worker threads: the chosen file's certificate, read and opened once for the process. The
// password tried: the one the user entered, else none (an empty one, then none at all), then
// the keyring's, looked up once. One that does not open the file is dropped; the answer is then
// Errc::certificate_password, and the dialog says why it asks again.
Result<ObjectRef<GTlsCertificate>> open_chosen_file(const std::string& address, const std::string& path) {
  auto& h = held();
  std::optional<std::string> entered;
  bool keyring_read = false;
  {
    std::lock_guard guard(h.lock);
    if (h.file.address != address) {
      h.file = ChosenFile{};
      h.file.address = address;
    }
    if (h.file.certificate) return ObjectRef<GTlsCertificate>::share(h.file.certificate.get());
    entered = h.file.password;
    keyring_read = h.file.keyring_read;
    h.file.keyring_read = true;
  }
  auto content = read_certificate_file(path);
  if (!content) return std::unexpected(content.error());

  PasswordRefused refused = PasswordRefused::no;
  if (entered) {
    auto opened = open_certificate_file(*content, entered->c_str());
    if (opened) return keep_opened(address, std::move(*opened), std::nullopt);
    if (opened.error().code != Errc::certificate_password) return opened;
    refused = PasswordRefused::entered;
  } else {
    auto opened = open_certificate_file(*content, "");
    if (opened) return keep_opened(address, std::move(*opened), std::nullopt);
    if (opened.error().code != Errc::certificate_password) return opened;
    // No password at all: a file without a MAC. Only a success counts: a file that has a
    // password may also decrypt into garbage without one.
    if (auto unprotected = open_certificate_file(*content, nullptr)) {
      return keep_opened(address, std::move(*unprotected), std::nullopt);
    }
  }
  if (!keyring_read) {
    if (auto kept = password_from_keyring(path)) {
      auto opened = open_certificate_file(*content, kept->c_str());
      if (opened) return keep_opened(address, std::move(*opened), kept);
      if (opened.error().code != Errc::certificate_password) return opened;
      refused = PasswordRefused::kept;
    }
  }
  {
    std::lock_guard guard(h.lock);
    if (h.file.address == address) {
      if (refused == PasswordRefused::entered && h.file.password == entered) h.file.password.reset();
      h.file.refused = refused;
    }
  }
  Error error{Errc::certificate_password,
              refused == PasswordRefused::no ? "the certificate file asks for a password"
                                             : "the password offered does not open the certificate file",
              file_name_of(path)};
  return std::unexpected(std::move(error));
}

}  // namespace

std::vector<ClientCertificate> client_certificates_on_tokens(const std::vector<std::string>& accepted_issuers) {
  std::vector<ClientCertificate> found;
  gnutls_pkcs11_obj_t* objects = nullptr;
  unsigned int count = 0;
  const int listed = gnutls_pkcs11_obj_list_import_url4(&objects, &count, "pkcs11:", GNUTLS_PKCS11_OBJ_FLAG_CRT);
  if (listed < 0) {
    log::warn(target, std::string("client certificates: the tokens could not be listed: ") + gnutls_strerror(listed));
    return found;
  }
  for (unsigned int i = 0; i < count; ++i) {
    gnutls_x509_crt_t certificate = nullptr;
    if (gnutls_x509_crt_init(&certificate) < 0) continue;
    if (gnutls_x509_crt_import_pkcs11(certificate, objects[i]) >= 0 && usable_for_sign_in(certificate)) {
      const bool accepted = accepted_by(accepted_issuers, raw_issuer(certificate));
      char* url = nullptr;
      if (accepted && gnutls_pkcs11_obj_export_url(objects[i], GNUTLS_PKCS11_URL_GENERIC, &url) >= 0) {
        found.push_back({url, common_name(certificate), info_of(objects[i], GNUTLS_PKCS11_OBJ_TOKEN_LABEL)});
        gnutls_free(url);
      }
    }
    gnutls_x509_crt_deinit(certificate);
    gnutls_pkcs11_obj_deinit(objects[i]);
  }
  gnutls_free(objects);
  return found;
}

CertificateFacts certificate_facts(GTlsCertificate* certificate) {
  CertificateFacts facts;
  GByteArray* der = nullptr;
  g_object_get(certificate, "certificate", &der, nullptr);
  if (der == nullptr) return facts;
  gnutls_x509_crt_t parsed = nullptr;
  const gnutls_datum_t data{der->data, der->len};
  if (gnutls_x509_crt_init(&parsed) >= 0) {
    if (gnutls_x509_crt_import(parsed, &data, GNUTLS_X509_FMT_DER) >= 0) facts = facts_of(parsed);
    gnutls_x509_crt_deinit(parsed);
  }
  g_byte_array_unref(der);
  return facts;
}

std::string certificate_file_address(const std::string& path) {
  return take_string(g_filename_to_uri(path.c_str(), nullptr, nullptr));
}

std::optional<std::string> certificate_file_path(const std::string& address) {
  if (!address.starts_with("file:")) return std::nullopt;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(address.c_str(), &host, nullptr);
  const bool local = host == nullptr;
  g_free(host);
  std::string result = take_string(path);
  if (!local || result.empty() || !result.starts_with('/')) return std::nullopt;
  return result;
}

Result<std::string> read_certificate_file(const std::string& path) {
  auto content = files::read_small(path, certificate_file_limit, files::Links::refuse);
  if (content) return content;
  // The message names the file by its name only.
  std::string why = content.error().message;
  if (why.starts_with(path)) why = why.substr(path.size());
  const char* reason = "unreadable";
  switch (content.error().code) {
    case Errc::not_found:
      reason = "missing";
      break;
    case Errc::refused:
      reason = "refused";
      break;
    case Errc::failed:
      reason = "large";
      why = " is larger than a certificate file";
      break;
    default:
      break;
  }
  return std::unexpected(Error{Errc::certificate_file, "the certificate file " + file_name_of(path) + why, reason});
}

Result<ObjectRef<GTlsCertificate>> open_certificate_file(const std::string& content, const char* password) {
  ErrorRef error;
  auto certificate = ObjectRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_pkcs12(
      reinterpret_cast<const guint8*>(content.data()), content.size(), password, error.out()));
  if (certificate) return certificate;
  if (g_error_matches(error.get(), G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE_PASSWORD)) {
    return std::unexpected(Error{Errc::certificate_password, "the password does not open the certificate file"});
  }
  return std::unexpected(Error{
      Errc::certificate_file, "the certificate file holds no certificate with its key: " + error.message(), "invalid"});
}

Result<ObjectRef<GTlsCertificate>> client_certificate_for(const std::vector<std::string>& accepted_issuers) {
  auto& h = held();
  std::string preferred;
  {
    std::lock_guard guard(h.lock);
    preferred = h.preferred;
  }
  std::optional<Error> file_problem;
  if (const auto path = certificate_file_path(preferred)) {
    auto opened = open_chosen_file(preferred, *path);
    if (!opened && opened.error().code == Errc::certificate_password) return std::unexpected(opened.error());
    if (opened) {
      const auto facts = certificate_facts(opened->get());
      if (facts.usable && accepted_by(accepted_issuers, facts.issuer)) {
        std::lock_guard guard(h.lock);
        if (h.chosen.uri != preferred) log::info(target, "client certificate: presenting the one of the chosen file");
        h.certificate = ObjectRef<GTlsCertificate>::share(opened->get());
        h.chosen = {preferred, facts.label, file_name_of(*path)};
        h.pin.reset();
        return std::move(*opened);
      }
      file_problem = Error{Errc::certificate_file,
                           facts.usable ? "the chosen certificate file's authority is not one the host accepts"
                                        : "the chosen certificate file's certificate cannot sign in now",
                           "unaccepted"};
    } else {
      file_problem = opened.error();
    }
    log::info(target, "client certificate: the chosen file is not presented: " + file_problem->message);
  }

  auto candidates = client_certificates_on_tokens(accepted_issuers);
  if (candidates.empty()) {
    if (file_problem) return std::unexpected(*file_problem);
    Error none{Errc::client_certificate,
               "no certificate on this computer's tokens is issued by an authority the host accepts"};
    // The card of the certificate presented before, when it is no longer there at all: named.
    ClientCertificate presented;
    {
      std::lock_guard guard(h.lock);
      if (h.certificate) presented = h.chosen;
    }
    if (presented.uri.starts_with("pkcs11:")) {
      const auto all = client_certificates_on_tokens({});
      if (std::ranges::find(all, presented.uri, &ClientCertificate::uri) == all.end()) none.subject = presented.token;
    }
    return std::unexpected(none);
  }
  std::lock_guard guard(h.lock);
  // The user's choice when it fits, else the one presented before while it fits, else the only one.
  auto pick = std::ranges::find(candidates, h.preferred, &ClientCertificate::uri);
  if (pick == candidates.end() && h.certificate) {
    pick = std::ranges::find(candidates, h.chosen.uri, &ClientCertificate::uri);
  }
  if (pick == candidates.end() && candidates.size() > 1) {
    // In the order the chooser lists them: by name, then by card (the tokens list in no order).
    std::ranges::sort(candidates, {}, [](const ClientCertificate& c) { return std::tie(c.label, c.token, c.uri); });
    h.choices = std::move(candidates);
    return fail(Errc::certificate_choice,
                std::to_string(h.choices.size()) + " certificates on this computer's tokens fit; the user chooses one");
  }
  if (pick == candidates.end()) pick = candidates.begin();
  if (h.certificate && pick->uri == h.chosen.uri) return ObjectRef<GTlsCertificate>::share(h.certificate.get());
  ErrorRef error;
  auto certificate = ObjectRef<GTlsCertificate>::adopt(
      g_tls_certificate_new_from_pkcs11_uris(pick->uri.c_str(), key_uri_of(pick->uri).c_str(), error.out()));
  if (!certificate) return std::unexpected(error_of(error.get(), Errc::failed, "client certificate"));
  if (h.chosen.token != pick->token) h.pin.reset();
  h.certificate = ObjectRef<GTlsCertificate>::share(certificate.get());
  h.chosen = *pick;
  log::info(target, candidates.size() > 1 ? "client certificate: presenting the one the user chose"
                                          : "client certificate: presenting the only one that fits");
  return certificate;
}

void prefer_client_certificate(const std::string& uri) {
  auto& h = held();
  std::lock_guard guard(h.lock);
  h.preferred = uri;
}

std::vector<ClientCertificate> client_certificate_choices() {
  auto& h = held();
  std::lock_guard guard(h.lock);
  return h.choices;
}

ObjectRef<GTlsCertificate> held_client_certificate() {
  auto& h = held();
  std::lock_guard guard(h.lock);
  return ObjectRef<GTlsCertificate>::share(h.certificate.get());
}

std::string held_certificate_token() {
  auto& h = held();
  std::lock_guard guard(h.lock);
  return h.chosen.token;
}

std::optional<std::string> certificate_pin() {
  auto& h = held();
  std::lock_guard guard(h.lock);
  return h.pin;
}

void turn_down_certificate_pin(const std::string& offered) {
  auto& h = held();
  std::lock_guard guard(h.lock);
  if (h.pin == offered) h.pin.reset();
}

void note_certificate_pin_asked(GTlsPasswordFlags flags) {
  auto& h = held();
  std::lock_guard guard(h.lock);
  h.pin_flags = flags;
}

GTlsPasswordFlags certificate_pin_flags() {
  auto& h = held();
  std::lock_guard guard(h.lock);
  return h.pin_flags;
}

void remember_certificate_pin(std::string pin) {
  auto& h = held();
  std::lock_guard guard(h.lock);
  h.pin = std::move(pin);
}

// ---- the PIN dialog ----

std::string pin_question(const std::string& token, GTlsPasswordFlags flags) {
  std::string text = "Enter the PIN of " + (token.empty() ? std::string("the card") : "“" + token + "”") +
                     " to sign in to Kestrava with its certificate.";
  if ((flags & G_TLS_PASSWORD_RETRY) != 0) text += " The PIN entered last was wrong.";
  if ((flags & G_TLS_PASSWORD_FINAL_TRY) != 0) {
    text += " This is the last try: another wrong PIN locks the card.";
  } else if ((flags & G_TLS_PASSWORD_MANY_TRIES) != 0) {
    text += " Several wrong PINs lock the card.";
  }
  return text;
}

void dialogs_certificate_pin(GtkWindow* parent, const std::string& token, GTlsPasswordFlags flags,
                             std::function<void(bool)> done) {
  SecretDialogSpec spec{
      .title = "Card PIN",
      .question = pin_question(token, flags),
      .question_width = 50,
      .fields = {{.label = "_PIN", .secret = true, .purpose = GTK_INPUT_PURPOSE_PIN}},
      .accept = "_Unlock",
      .place = "the PIN dialog's answer",
  };
  secret_dialog(parent, std::move(spec), [done = std::move(done)](std::optional<SecretAnswer> answer) {
    if (answer) remember_certificate_pin(std::move(answer->values[0]));
    if (done) done(answer.has_value());
  });
}

// ---- the certificate chooser ----
namespace {

struct Choosing {
  std::function<void(std::optional<std::string>)> done;
  std::vector<ClientCertificate> choices;
  std::vector<GtkWidget*> buttons;
  GtkWidget* file_button = nullptr;
  bool answered = false;

  void answer(std::optional<std::string> uri) {
    if (answered) return;
    answered = true;
    auto callback = std::move(done);
    guarded("the certificate chooser's answer", [&] {
      if (callback) callback(std::move(uri));
    });
  }
};

constexpr const char* choosing_key = "kv-certificate-chooser";

void on_choice_response(GtkDialog* dialog, gint response, gpointer) {
  auto* choosing = static_cast<Choosing*>(g_object_get_data(G_OBJECT(dialog), choosing_key));
  if (choosing != nullptr && response == GTK_RESPONSE_OK && choosing->file_button != nullptr &&
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(choosing->file_button)) != FALSE) {
    // The file chooser answers in the chooser's place.
    choosing->answered = true;
    auto done = std::move(choosing->done);
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    dialogs_choose_certificate_file(parent, std::move(done));
    return;
  }
  if (choosing != nullptr && response == GTK_RESPONSE_OK) {
    for (std::size_t i = 0; i < choosing->buttons.size(); ++i) {
      if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(choosing->buttons[i])) != FALSE) {
        prefer_client_certificate(choosing->choices[i].uri);
        choosing->answer(choosing->choices[i].uri);
      }
    }
  }
  if (choosing != nullptr) choosing->answer(std::nullopt);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_choice_destroy(GtkWidget* dialog, gpointer) {
  auto* choosing = static_cast<Choosing*>(g_object_get_data(G_OBJECT(dialog), choosing_key));
  if (choosing != nullptr) choosing->answer(std::nullopt);
}

void delete_choosing(gpointer data) { delete static_cast<Choosing*>(data); }

}  // namespace

void dialogs_choose_client_certificate(GtkWindow* parent, std::function<void(std::optional<std::string>)> done) {
  auto* choosing = new Choosing{std::move(done), client_certificate_choices(), {}};
  if (choosing->choices.empty()) {
    choosing->answer(std::nullopt);
    delete choosing;
    return;
  }
  const auto dialog_flags =
      parent != nullptr ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags{};
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Choose a certificate", parent, dialog_flags, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Sign in", GTK_RESPONSE_OK, nullptr);
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "dialog-password");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  GtkWidget* text = gtk_label_new(
      "The console asks for a certificate. Choose the one to sign in with; it is used "
      "from now on.");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 50);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  GtkWidget* first = nullptr;
  for (const auto& choice : choosing->choices) {
    const std::string name = (choice.label.empty() ? std::string("(no name)") : choice.label) +
                             (choice.token.empty() ? std::string() : " (" + choice.token + ")");
    GtkWidget* button = first == nullptr
                            ? gtk_radio_button_new_with_label(nullptr, name.c_str())
                            : gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(first), name.c_str());
    if (first == nullptr) first = button;
    choosing->buttons.push_back(button);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  // Last: a certificate file instead; the file chooser follows.
  choosing->file_button =
      gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(first), "A certificate _file…");
  gtk_box_pack_start(GTK_BOX(box), choosing->file_button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box);
  gtk_widget_show_all(box);
  g_object_set_data_full(G_OBJECT(dialog), choosing_key, choosing, delete_choosing);
  g_signal_connect(dialog, "response", (guarded_callback<"certificate chooser response", on_choice_response>()),
                   nullptr);
  g_signal_connect(dialog, "destroy", (guarded_callback<"certificate chooser destroy", on_choice_destroy>()), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
  // The first certificate has the keyboard (arrow keys choose another), not the default button.
  gtk_window_set_focus(GTK_WINDOW(dialog), first);
}

// ---- the certificate file chooser ----
namespace {

struct ChoosingFile {
  std::function<void(std::optional<std::string>)> done;
  bool answered = false;

  void answer(std::optional<std::string> address) {
    if (answered) return;
    answered = true;
    auto callback = std::move(done);
    guarded("the certificate file chooser's answer", [&] {
      if (callback) callback(std::move(address));
    });
  }
};

constexpr const char* choosing_file_key = "kv-certificate-file-chooser";

void on_file_response(GtkDialog* dialog, gint response, gpointer) {
  auto* choosing = static_cast<ChoosingFile*>(g_object_get_data(G_OBJECT(dialog), choosing_file_key));
  if (choosing != nullptr && response == GTK_RESPONSE_ACCEPT) {
    const std::string path = take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    const std::string address = path.empty() ? std::string() : certificate_file_address(path);
    if (!address.empty()) {
      prefer_client_certificate(address);
      log::info(target, "client certificate: a certificate file was chosen");
      choosing->answer(address);
    }
  }
  if (choosing != nullptr) choosing->answer(std::nullopt);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_destroy(GtkWidget* dialog, gpointer) {
  auto* choosing = static_cast<ChoosingFile*>(g_object_get_data(G_OBJECT(dialog), choosing_file_key));
  if (choosing != nullptr) choosing->answer(std::nullopt);
}

void add_filter(GtkFileChooser* chooser, const char* name, std::initializer_list<const char*> patterns) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name);
  for (const char* pattern : patterns) gtk_file_filter_add_pattern(filter, pattern);
  gtk_file_chooser_add_filter(chooser, filter);
}

}  // namespace

void dialogs_choose_certificate_file(GtkWindow* parent, std::function<void(std::optional<std::string>)> done) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new("Choose a certificate file", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  if (parent != nullptr) {
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // Patterns match case by case.
  add_filter(chooser, "Certificate files (*.p12, *.pfx)", {"*.p12", "*.P12", "*.pfx", "*.PFX"});
  add_filter(chooser, "All files", {"*"});
  g_object_set_data_full(G_OBJECT(dialog), choosing_file_key, box(ChoosingFile{std::move(done)}),
                         free_box<ChoosingFile>);
  g_signal_connect(dialog, "response", (guarded_callback<"certificate file chooser response", on_file_response>()),
                   nullptr);
  g_signal_connect(dialog, "destroy", (guarded_callback<"certificate file chooser destroy", on_file_destroy>()),
                   nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void remember_certificate_file_password(std::string password, bool keep_in_keyring) {
  auto& h = held();
  std::string path;
  {
    std::lock_guard guard(h.lock);
    path = certificate_file_path(h.file.address).value_or("");
    h.file.password = password;
  }
  if (keep_in_keyring && !path.empty()) {
    const std::string label = "Certificate file password for " + file_name_of(path);
    secret_password_store(password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                          guarded_fn<"certificate file password stored", on_password_stored>(), nullptr, "path",
                          path.c_str(), nullptr);
  }
}

std::string certificate_password_question(const std::string& file, bool entered_refused, bool kept_refused) {
  std::string text = "Enter the password of the certificate file " +
                     (file.empty() ? std::string("you chose") : "“" + file + "”") +
                     " to sign in to Kestrava with its certificate.";
  if (entered_refused) text += " The password entered last was wrong.";
  if (kept_refused) text += " The password kept in the keyring does not open it.";
  return text;
}

// ---- the certificate file's password dialog ----

void dialogs_certificate_password(GtkWindow* parent, const std::string& file, std::function<void(bool)> done) {
  PasswordRefused refused = PasswordRefused::no;
  {
    auto& h = held();
    std::lock_guard guard(h.lock);
    refused = h.file.refused;
  }
  SecretDialogSpec spec{
      .title = "Certificate password",
      .question =
          certificate_password_question(file, refused == PasswordRefused::entered, refused == PasswordRefused::kept),
      .question_width = 50,
      .fields = {{.label = "_Password", .secret = true, .purpose = GTK_INPUT_PURPOSE_PASSWORD}},
      .remember = "_Remember the password",
      .accept = "_Unlock",
      .place = "the certificate password's answer",
  };
  secret_dialog(parent, std::move(spec), [done = std::move(done)](std::optional<SecretAnswer> answer) {
    if (answer) remember_certificate_file_password(std::move(answer->values[0]), answer->remember);
    if (done) done(answer.has_value());
  });
}

}  // namespace kv::platform::gtk
