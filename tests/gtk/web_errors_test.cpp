/*
 * Checks the translation of load failures into WebErrorStatus values with two tables. The first
 * builds a GError for each pair of domain and code and compares the status, covering the engine,
 * I/O, resolver, TLS and HTTP library domains. The second passes sets of certificate flags
 * straight to certificate_error_status, where several problems can be present at once and one
 * status has to be chosen.
 */
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/web_errors.hpp"

namespace kv::platform::gtk {
namespace {

TEST(WebErrorStatuses, EachEngineAndNetworkErrorHasItsStatus) {
  // Domain and code are only meaningful together, because every domain numbers its codes on its
  // own. G_RESOLVER_ERROR_NOT_FOUND and SOUP_SESSION_ERROR_PARSING are both 0, yet one is an
  // unresolved host name and the other an invalid server response.
  struct Case {
    GQuark domain;
    int code;
    WebErrorStatus status;
  };
  // The rows expecting `unknown` pin the fallback: codes without a status of their own inside a
  // domain that is otherwise translated, and G_FILE_ERROR_NOENT from a domain with no other row
  // here.
  const Case cases[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, WebErrorStatus::operation_canceled},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, WebErrorStatus::unknown},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
       WebErrorStatus::operation_canceled},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, WebErrorStatus::unknown},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, WebErrorStatus::cannot_connect},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, WebErrorStatus::timeout},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, WebErrorStatus::connection_reset},
      {G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, WebErrorStatus::connection_reset},
      {G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, WebErrorStatus::disconnected},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, WebErrorStatus::server_unreachable},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, WebErrorStatus::server_unreachable},
      {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, WebErrorStatus::host_name_not_resolved},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, WebErrorStatus::operation_canceled},
      {G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, WebErrorStatus::unknown},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, WebErrorStatus::host_name_not_resolved},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, WebErrorStatus::host_name_not_resolved},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_INTERNAL, WebErrorStatus::unknown},
      {G_TLS_ERROR, G_TLS_ERROR_CERTIFICATE_REQUIRED, WebErrorStatus::client_certificate_contains_errors},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE_PASSWORD, WebErrorStatus::client_certificate_contains_errors},
      {G_TLS_ERROR, G_TLS_ERROR_EOF, WebErrorStatus::connection_reset},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, WebErrorStatus::certificate_is_invalid},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, WebErrorStatus::redirect_failed},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION, WebErrorStatus::redirect_failed},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_REDIRECT_BAD_URI, WebErrorStatus::redirect_failed},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, WebErrorStatus::error_http_invalid_server_response},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_ENCODING, WebErrorStatus::error_http_invalid_server_response},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_MESSAGE_ALREADY_IN_QUEUE, WebErrorStatus::unknown},
      {G_FILE_ERROR, G_FILE_ERROR_NOENT, WebErrorStatus::unknown},
  };
  for (const Case& c : cases) {
    // The holder takes over the new error and frees it at the end of each round. EXPECT lets the
    // remaining rows run after a mismatch, and the domain and code printed with it tell which row
    // it was.
    const ErrorRef error(g_error_new_literal(c.domain, c.code, "failure"));
    EXPECT_EQ(web_error_status(error.get()), c.status) << g_quark_to_string(c.domain) << " " << c.code;
  }
  EXPECT_EQ(web_error_status(nullptr), WebErrorStatus::unknown);
}

TEST(WebErrorStatuses, ACertificateFailureNamesItsWorstFlag) {
  struct Case {
    int flags;
    WebErrorStatus status;
  };
  // Each of the first rows drops the worst flag of the row before, which pins the order: revoked,
  // then expired, then wrong identity, then the general invalid status. The first row has all
  // three named problems and must report the revocation. An unknown authority gives the general
  // status only when nothing worse is set, and so does an empty set of flags.
  const Case cases[] = {
      {G_TLS_CERTIFICATE_REVOKED | G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_BAD_IDENTITY,
       WebErrorStatus::certificate_revoked},
      {G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_BAD_IDENTITY, WebErrorStatus::certificate_expired},
      {G_TLS_CERTIFICATE_BAD_IDENTITY | G_TLS_CERTIFICATE_UNKNOWN_CA,
       WebErrorStatus::certificate_common_name_incorrect},
      {G_TLS_CERTIFICATE_UNKNOWN_CA, WebErrorStatus::certificate_is_invalid},
      {0, WebErrorStatus::certificate_is_invalid},
  };
  for (const Case& c : cases) {
    // Joining the flags with | gives an int in C++, so the table stores ints and they are cast
    // back here.
    EXPECT_EQ(certificate_error_status(static_cast<GTlsCertificateFlags>(c.flags)), c.status) << c.flags;
  }
}

}  // namespace
}  // namespace kv::platform::gtk
