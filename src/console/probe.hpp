// The console webview's page-load handler and the health probe behind the connecting screen.
#pragma once

#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/webview.hpp"

namespace kv {

// Main loop only. For each finished load: logs "page loaded: {prefix}{path}"; a blank page goes
// to the start address (`leave_blank_page`), and the connecting screen starts one health probe
// on the asynchronous runtime. The probe's verdict reaches the page through "window.__kvHealth"
// only while the console webview still shows the connecting screen.
//
// A verdict that the proxy asks for a sign-in opens the proxy sign-in dialog (one at a time):
// signed in, the screen loads again and probes with the credential; declined, the screen shows
// its offline state naming the proxy, and its own retries ask no more until the user presses
// "Try again" (the screen's address then carries "signin=ask"). A verdict that the client
// certificate's token asks for its PIN opens the PIN dialog the same way, and one that several
// certificates fit opens the certificate chooser; the choice is kept in the data file
// "client-certificate" and handed to the backend at start. The screen's "Choose a certificate
// file" (its address then carries "certificate=file") opens the file chooser on a verdict that
// is not up; a file chosen is kept the same way and the screen probes again without asking. A
// certificate file that asks for its password opens the password dialog as the PIN does.
void console_page_load(platform::App& app, const std::string& url, platform::PageLoadEvent event);

// Main loop only, once, before the first navigation to the connecting screen: starts the probe
// that serves the connecting screen's first load instead of one of its own. When it finds the
// site up, the console goes on to the start address as soon as the screen's document has
// committed, without waiting for the screen to finish loading. Later calls do nothing.
void start_early_probe(platform::App& app);

// What the health probe found. Not up, with `proxy` set: the way out ended at the proxy (it
// refused, failed, answered the tunnel request itself or never answered), named by its host
// (empty when the proxy settings themselves gave no answer).
// With `sign_in` set as well, the proxy asks for a sign-in no held password answered; it names
// the proxy as "host:port" for the sign-in dialog.
// `certificate_missing`: the host asks for a client certificate this computer does not have
// (`missing_card`: the card whose certificate signed in before and is gone, when known);
// `pin`: the token of the certificate it asks for wants a PIN no held one answered (its label).
struct SiteVerdict {
  bool up = false;
  std::optional<std::string> proxy;
  std::optional<std::string> sign_in;
  bool certificate_missing = false;
  std::string missing_card;
  std::optional<std::string> pin;
  bool choose_certificate = false;  // several fit and the user has not chosen one
  // The certificate file the user chose cannot be presented: why, as Errc::certificate_file says.
  std::optional<std::string> certificate_file;
  // The certificate file the user chose asks for a password no held one opens: its name, cleaned.
  std::optional<std::string> password;
};

// Blocking, worker threads only: asks the console's health endpoint and then its sign-in page.
// Up when both answer as they should; every other outcome counts as unreachable.
SiteVerdict check_console_site(platform::App& app);

// The script that hands `verdict` to the connecting screen's hook "window.__kvHealth".
std::string verdict_script(const SiteVerdict& verdict);

}  // namespace kv
