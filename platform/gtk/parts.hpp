// Private to the GTK backend: the pieces the backend class delegates to, each in its own file.
// Main loop only unless a function says "safe anywhere".
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/gtk/glib_util.hpp"

namespace kv::platform::gtk {

// ---- menus.cpp: GtkMenu popups, check items, standard items, window accelerators ----

// Builds native menus and keeps them alive for the process. Clicks on items and check items
// report their id through `on_menu_event`; standard edit items run the editing command on the
// webview returned by `edit_target` (the console webview when the Edit popup was opened for
// it); the About item calls `on_about`.
struct MenuHost {
  std::function<void(const std::string& id)> on_menu_event;
  std::function<GtkWidget*()> edit_target;  // a WebKitWebView, or nullptr
  std::function<void(const AboutInfo&)> on_about;
};
void menus_init(MenuHost host);
Result<Menu> menus_create(const MenuSpec& spec);
Result<bool> menus_is_checked(CheckItemId item);
Result<> menus_set_checked(CheckItemId item, bool checked);
Result<> menus_set_detail(MenuId menu, const std::string& id, const std::string& detail);
// Removes the menu's entries and builds them anew from `spec`.
Result<> menus_replace(MenuId menu, const MenuSpec& spec);
GtkWidget* menus_widget(MenuId menu);  // the GtkMenu, or nullptr
// Pops the menu up with its top-left corner at `at` (logical, relative to `window`'s client area).
Result<> menus_popup(GtkWindow* window, MenuId menu, LogicalPosition at);
// Pops the menu of `titles[index]` up as a menu bar's (Left/Right and the pointer on another title
// open the neighbour); `shown` is told each menu shown, then none once the row closed.
Result<> menus_popup_bar(GtkWindow* window, std::vector<MenuBarTitle> titles, std::size_t index,
                         std::function<void(std::optional<MenuId>)> shown);
// Replaces the window's key bindings (a GtkAccelGroup of its own): each press reports the
// binding's id through `on_menu_event`. Bindings whose text does not parse are skipped.
Result<> menus_set_key_bindings(GtkWindow* window, const std::vector<KeyBinding>& bindings);

// ---- dialogs.cpp: message dialogs and the About box ----
// Gives `widget` and everything inside it the dark look that matches the bar, whatever the GTK
// theme: for our menus (their popup window included) and dialogs. Call it again after adding
// children; widgets that have it keep it.
void dark_look(GtkWidget* widget);
// From now on every menu the process shows gets the dark look, the engine's own menus included.
void dark_look_for_menus_and_dialogs();
void dialogs_message(GtkWindow* parent, const MessageDialogSpec& spec, std::function<void(bool)> answered);
// `icon` gives the logo's size; `large`, when given, is what it is drawn from at the screen's
// scale, so that it stays sharp on a scaled screen.
Result<> dialogs_about(GtkWindow* parent, const AboutInfo& about, GdkPixbuf* icon, GdkPixbuf* large);
// Presents every open message dialog and the About box, oldest first.
void dialogs_present();

// ---- windows.cpp ----
// The user time to present `window` with: the current event's, or the X server's when no event
// is being handled (a D-Bus call, a second launch). Window managers refuse focus requests that
// carry none.
guint32 presentation_time(GtkWindow* window);

// ---- desktop.cpp: opener, reveal in folder, notifications ----
Result<> desktop_open_url(const std::string& url);
// The regular file `path` in the system's default program for its type; Errc::not_found when
// it is gone.
Result<> desktop_open_file(const std::filesystem::path& path);
// Both return at once; `done` runs later on the main loop with the outcome.
void desktop_reveal(const std::filesystem::path& path, std::function<void(Result<>)> done);
// Who a notification comes from: the application's name, its icon by name and its desktop entry
// (the identifier), and its icon as pixels for a server that cannot find the name (an
// uninstalled build); `image` may be null and must outlive the call.
struct NotificationIdentity {
  std::string app_name;
  std::string icon_name;
  std::string desktop_entry;
  GdkPixbuf* image = nullptr;
};
// Main loop only. With `spec.clicked` set, the notification carries the default action where the
// server offers actions; the server's ActionInvoked for it runs `clicked` until the server closes
// it. Clicks on notifications of others (or of an earlier run) are ignored.
void desktop_notify(NotificationIdentity identity, NotificationSpec spec, std::function<void(Result<>)> done);

// ---- tray.cpp: the StatusNotifierItem and its exported menu ----

// Builds the tray icon once from `spec`, exporting the items of `menu` (a GtkMenu built by
// menus_create) and `icon` at the tray's sizes; `icon_name` is announced only when the icon
// theme has it. The value says whether a tray host shows the icon now.
Result<bool> tray_create(const TraySpec& spec, GtkWidget* menu, GdkPixbuf* icon, const std::string& title,
                         const std::string& icon_name);
Result<> tray_set_tooltip(const std::string& tooltip);
// Status "NeedsAttention" with the attention image (the icon with a mark), or "Active".
Result<> tray_set_attention(bool attention);

// ---- proxy_sign_in.cpp: proxy credentials and the dialog asking for them ----

// Proxies are named "host:port". Safe anywhere unless said otherwise.
struct ProxyCredential {
  std::string user;
  std::string password;
};
// The credential for `proxy`: the one entered in this run, else (with `may_read_keyring`, worker
// threads only) the keyring's, read once per proxy and process.
std::optional<ProxyCredential> proxy_credential(const std::string& proxy, bool may_read_keyring);
// The proxy refused `offered`: it is forgotten (if it is still the one held) and the keyring's is
// not read again.
void turn_down_proxy_credential(const std::string& proxy, const ProxyCredential& offered);
// Holds `credential` for `proxy` from now on; with `keep_in_keyring` also stores it in the
// desktop's keyring (main loop only then; the outcome is logged without the password).
void remember_proxy_credential(const std::string& proxy, ProxyCredential credential, bool keep_in_keyring);
// Main loop only: the dialog naming the proxy; `done(true)` once the user signed in (the
// credential is then held, and in the keyring when the user asked), `done(false)` otherwise.
void dialogs_proxy_sign_in(GtkWindow* parent, const std::string& proxy, std::function<void(bool)> done);

// ---- glib_log.cpp: GLib, GTK and WebKit messages in the application's log ----
void install_glib_log_writer();

// ---- client_certificates.cpp: client certificates from PKCS#11 tokens and PKCS#12 files ----

// Safe anywhere unless said otherwise.
struct ClientCertificate {
  std::string uri;    // the certificate's PKCS#11 address
  std::string label;  // its subject's common name
  std::string token;  // the token's label
};
// What decides whether a certificate can be presented: its subject's common name, its raw
// issuer name, and whether it can stand for a user (no authority, valid now, made for signatures
// when it says what it is for).
struct CertificateFacts {
  std::string label;
  std::string issuer;
  bool usable = false;
};
CertificateFacts certificate_facts(GTlsCertificate* certificate);

// A certificate file is never larger than this.
inline constexpr std::size_t certificate_file_limit = 1024 * 1024;
// The address a certificate file is remembered by ("file://…"), and the path of such an address
// (nothing for any other address: a token's PKCS#11 address, a file:// address with a host).
std::string certificate_file_address(const std::string& path);
std::optional<std::string> certificate_file_path(const std::string& address);
// Worker threads: the content of the certificate file at `path`: a regular file, not a link,
// opened without waiting, at most certificate_file_limit bytes. Errors: certificate_file with the
// reason in `subject` ("missing", "refused", "large", "unreadable"; see Errc).
Result<std::string> read_certificate_file(const std::string& path);
// The certificate and key of a PKCS#12 file's content, opened with `password` (nullptr: none).
// Errors: certificate_password (the password does not open it), certificate_file "invalid".
Result<ObjectRef<GTlsCertificate>> open_certificate_file(const std::string& content, const char* password);

// Worker threads: the certificates on the tokens of p11-kit's modules that can sign the user in
// and are issued by one of `accepted_issuers` (raw distinguished names, as the host sent them;
// any issuer when it sent none).
std::vector<ClientCertificate> client_certificates_on_tokens(const std::vector<std::string>& accepted_issuers);
// Worker threads: the certificate to present to a host that accepts `accepted_issuers` (owned by
// the caller): the one presented before while it is still there and accepted, else the first
// that matches, which is held from then on for the engine. Errc::client_certificate when none
// matches; its `subject` the label of the card whose certificate was presented before, when that
// certificate is on none of the tokens any more (the card was taken out).
// Errc::certificate_choice when several match and the user chose none of them: they are kept for
// the chooser. `prefer_client_certificate` sets the user's choice (a PKCS#11 address, or a
// certificate file's address). A chosen file is read and opened here (its password: the one the
// user entered, none, or the keyring's); it is presented while it fits; one that does not fit
// or cannot be read gives way to the tokens' certificates, and when none of those fits either,
// the file's Errc::certificate_file is the answer. A file no password opens answers
// Errc::certificate_password, naming the file.
Result<ObjectRef<GTlsCertificate>> client_certificate_for(const std::vector<std::string>& accepted_issuers);
void prefer_client_certificate(const std::string& uri);
std::vector<ClientCertificate> client_certificate_choices();
// The certificate last presented, or none; and its token's label (a file's: its name).
ObjectRef<GTlsCertificate> held_client_certificate();
std::string held_certificate_token();
// The PIN the user entered for the held certificate's token, if any; one the token refused
// (`offered`, if it is still the one held) is dropped; a new one replaces it.
std::optional<std::string> certificate_pin();
void turn_down_certificate_pin(const std::string& offered);
void remember_certificate_pin(std::string pin);
// How the token asked for its PIN last (wrong before, last try, several tries left).
void note_certificate_pin_asked(GTlsPasswordFlags flags);
GTlsPasswordFlags certificate_pin_flags();
// The dialog's question for the token `token` asking as `flags` say.
std::string pin_question(const std::string& token, GTlsPasswordFlags flags);
// Main loop only: the dialog asking for the PIN of `token`; `done(true)` once entered (the PIN
// is then held), `done(false)` when the user declined.
void dialogs_certificate_pin(GtkWindow* parent, const std::string& token, GTlsPasswordFlags flags,
                             std::function<void(bool)> done);
// Main loop only: the chooser among the certificates that matched last; `done` gets the chosen
// one's address (then preferred from now on), or nothing when the user declined.
// The chooser offers a certificate file too: chosen, the file chooser follows.
void dialogs_choose_client_certificate(GtkWindow* parent, std::function<void(std::optional<std::string>)> done);
// Main loop only: the file chooser for a certificate file; `done` gets its address (then
// preferred from now on), or nothing when the user declined.
void dialogs_choose_certificate_file(GtkWindow* parent, std::function<void(std::optional<std::string>)> done);
// Main loop only: the dialog asking for the password of the chosen certificate file, named
// `file`; `done(true)` once entered (the password is then held, and in the keyring when the user
// asked), `done(false)` when the user declined.
void dialogs_certificate_password(GtkWindow* parent, const std::string& file, std::function<void(bool)> done);
// The password the user entered for the chosen certificate file, held for the process (and kept
// in the keyring under the file's path when `keep_in_keyring`); the dialog's question.
void remember_certificate_file_password(std::string password, bool keep_in_keyring);
std::string certificate_password_question(const std::string& file, bool entered_refused, bool kept_refused);

// ---- http.cpp: libsoup 3 client ----
Result<HttpResponse> http_get(const HttpRequest& request);  // safe anywhere, blocking
Result<HttpDownloadHead> http_download(const HttpDownload& request, const HttpDownloadSink& sink);  // the same

}  // namespace kv::platform::gtk
