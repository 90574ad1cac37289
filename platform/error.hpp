// Failures of the framework layer, as values.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kv::platform {

// One line per value; the message carries the detail for logs and for command replies.
enum class Errc {
  not_found,             // no window, webview, menu or file with that name
  unsupported,           // the backend or the engine cannot do this
  refused,               // the window system, the engine or a permission said no
  failed,                // the operation ran and failed (engine error, script threw)
  io,                    // a file or socket operation failed
  parse,                 // text that should have been JSON, a URL or a number was not
  timeout,               // no answer in time
  network,               // a connection or TLS failure
  proxy,                 // the proxy chosen for the address refused, failed or never answered; `subject` its host
  proxy_sign_in,         // the proxy asks for a sign-in no held password answers; `subject` its "host:port"
  client_certificate,    // the host asks for a client certificate and none on this computer matches
  certificate_pin,       // the client certificate's token asks for a PIN no held one answers; `subject` its label
  certificate_choice,    // several client certificates match and the user has not chosen one
  certificate_file,      // the certificate file the user chose cannot be presented; `subject` why (see below)
  certificate_password,  // the certificate file asks for a password no held one opens; `subject` its name
};

struct Error {
  Errc code = Errc::failed;
  std::string message;
  // What failed when it is not the operation's own target: for `proxy`, the proxy's host (empty
  // when the proxy settings themselves gave no answer); for `proxy_sign_in`, "host:port"; for
  // `certificate_pin`, the token's label; for `certificate_password`, the file's name (cleaned);
  // for `certificate_file`, one word: "missing" (no such file), "refused" (a link, a FIFO, a
  // device, a folder), "large" (beyond what a certificate file holds), "unreadable" (the read
  // failed), "invalid" (no certificate with its key in it), "unaccepted" (not one the host
  // accepts, or not valid now); for `client_certificate`, the label of the card whose certificate
  // was presented before and is gone, else empty.
  std::string subject = {};

  // The text shown in logs and returned by commands.
  const std::string& display() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

}  // namespace kv::platform
