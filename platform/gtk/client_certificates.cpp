// Client certificates: the certificate a host that asks for one gets, from the user's PKCS#11
// tokens (the modules p11-kit is configured with, through GnuTLS), and the PIN that unlocks its
// key; and the dialog that asks the user for that PIN.
//
// The HTTP client picks the certificate when a host asks for one, from the authorities the host
// accepts; the engine, which is not told those authorities, presents the same one. The PIN the
// user entered is held for the process and offered once to each request that needs it; one the
// token refuses is dropped at once, so no PIN is ever tried twice unless the user types it
// again (a card that locks after a few wrong PINs is never locked by us). It goes nowhere else:
// not into the log, a file of ours or an error text.
#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";

struct Held {
  std::mutex lock;
  GTlsCertificate* certificate = nullptr;  // owned; the one last presented
  ClientCertificate chosen;
  std::string preferred;                              // the address of the one the user chose
  std::vector<ClientCertificate> choices;             // what matched when the user had to choose
  std::optional<std::string> pin;                     // for the chosen certificate's token
  GTlsPasswordFlags pin_flags = G_TLS_PASSWORD_NONE;  // how the token asked for it last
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
      const std::string issuer = raw_issuer(certificate);
      const bool accepted =
          accepted_issuers.empty() || std::ranges::find(accepted_issuers, issuer) != accepted_issuers.end();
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

Result<GTlsCertificate*> client_certificate_for(const std::vector<std::string>& accepted_issuers) {
  auto candidates = client_certificates_on_tokens(accepted_issuers);
  if (candidates.empty()) {
    return fail(Errc::client_certificate,
                "no certificate on this computer's tokens is issued by an authority the host accepts");
  }
  auto& h = held();
  std::lock_guard guard(h.lock);
  // The user's choice when it fits, else the one presented before while it fits, else the only one.
  auto pick = std::ranges::find(candidates, h.preferred, &ClientCertificate::uri);
  if (pick == candidates.end() && h.certificate != nullptr) {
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
  if (h.certificate != nullptr && pick->uri == h.chosen.uri) return G_TLS_CERTIFICATE(g_object_ref(h.certificate));
  ErrorRef error;
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_pkcs11_uris(pick->uri.c_str(), key_uri_of(pick->uri).c_str(), error.out());
  if (certificate == nullptr) return std::unexpected(error_of(error.get(), Errc::failed, "client certificate"));
  if (h.chosen.token != pick->token) h.pin.reset();
  if (h.certificate != nullptr) g_object_unref(h.certificate);
  h.certificate = G_TLS_CERTIFICATE(g_object_ref(certificate));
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

GTlsCertificate* held_client_certificate() {
  auto& h = held();
  std::lock_guard guard(h.lock);
  return h.certificate != nullptr ? G_TLS_CERTIFICATE(g_object_ref(h.certificate)) : nullptr;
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
namespace {

struct AskingPin {
  std::function<void(bool)> done;
  GtkWidget* entry = nullptr;
  bool answered = false;

  void answer(bool entered) {
    if (answered) return;
    answered = true;
    auto callback = std::move(done);
    guarded("the PIN dialog's answer", [&] {
      if (callback) callback(entered);
    });
  }
};

constexpr const char* asking_pin_key = "kv-certificate-pin";

void on_pin_response(GtkDialog* dialog, gint response, gpointer) {
  auto* asking = static_cast<AskingPin*>(g_object_get_data(G_OBJECT(dialog), asking_pin_key));
  if (asking != nullptr && response == GTK_RESPONSE_OK) {
    std::string pin = gtk_entry_get_text(GTK_ENTRY(asking->entry));
    gtk_entry_set_text(GTK_ENTRY(asking->entry), "");
    remember_certificate_pin(std::move(pin));
    asking->answer(true);
  } else if (asking != nullptr) {
    asking->answer(false);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_pin_destroy(GtkWidget* dialog, gpointer) {
  auto* asking = static_cast<AskingPin*>(g_object_get_data(G_OBJECT(dialog), asking_pin_key));
  if (asking != nullptr) asking->answer(false);
}

void delete_asking_pin(gpointer data) { delete static_cast<AskingPin*>(data); }

}  // namespace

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
  const auto dialog_flags =
      parent != nullptr ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags{};
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Card PIN", parent, dialog_flags, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Unlock", GTK_RESPONSE_OK, nullptr);
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "dialog-password");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto* asking = new AskingPin{std::move(done)};
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  GtkWidget* text = gtk_label_new(pin_question(token, flags).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 50);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  asking->entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(asking->entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(asking->entry), GTK_INPUT_PURPOSE_PIN);
  gtk_entry_set_activates_default(GTK_ENTRY(asking->entry), TRUE);
  GtkWidget* label = gtk_label_new_with_mnemonic("_PIN");
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), asking->entry);
  gtk_widget_set_halign(label, GTK_ALIGN_END);
  gtk_grid_attach(GTK_GRID(grid), text, 0, 0, 2, 1);
  gtk_grid_attach(GTK_GRID(grid), label, 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), asking->entry, 1, 1, 1, 1);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
  gtk_widget_show_all(grid);
  gtk_widget_grab_focus(asking->entry);

  g_object_set_data_full(G_OBJECT(dialog), asking_pin_key, asking, delete_asking_pin);
  g_signal_connect(dialog, "response", (guarded_callback<"PIN dialog response", on_pin_response>()), nullptr);
  g_signal_connect(dialog, "destroy", (guarded_callback<"PIN dialog destroy", on_pin_destroy>()), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---- the certificate chooser ----
namespace {

struct Choosing {
  std::function<void(std::optional<std::string>)> done;
  std::vector<ClientCertificate> choices;
  std::vector<GtkWidget*> buttons;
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

}  // namespace kv::platform::gtk
