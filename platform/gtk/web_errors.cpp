/*
 * Turns the error of a failed load into the status the navigation handlers see. A GError's code
 * has meaning only within its domain, so the domain is matched first and GIO and TLS codes then go
 * through tables of their own. Certificate failures that arrive as flags instead of a GError take
 * a separate path. Nothing here keeps state, and a GError without a match still gets a status.
 */
#include "platform/gtk/web_errors.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace kv::platform::gtk {
namespace {

WebErrorStatus io_error_status(int code) {
  switch (code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
      return WebErrorStatus::cannot_connect;
    case G_IO_ERROR_TIMED_OUT:
      return WebErrorStatus::timeout;
    // G_IO_ERROR_BROKEN_PIPE has the same value, so a case of its own would not compile.
    case G_IO_ERROR_CONNECTION_CLOSED:  // also "broken pipe" and "connection reset by peer"
    case G_IO_ERROR_PARTIAL_INPUT:      // libsoup: the connection closed before the response
      return WebErrorStatus::connection_reset;
    case G_IO_ERROR_NOT_CONNECTED:
      return WebErrorStatus::disconnected;
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return WebErrorStatus::server_unreachable;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return WebErrorStatus::host_name_not_resolved;
    case G_IO_ERROR_CANCELLED:
      return WebErrorStatus::operation_canceled;
    default:
      return WebErrorStatus::unknown;
  }
}

// Falls back to certificate_is_invalid where the other mappings fall back to unknown.
WebErrorStatus tls_error_status(int code) {
  switch (code) {
    case G_TLS_ERROR_CERTIFICATE_REQUIRED:
    case G_TLS_ERROR_BAD_CERTIFICATE_PASSWORD:
      return WebErrorStatus::client_certificate_contains_errors;
    case G_TLS_ERROR_EOF:
      return WebErrorStatus::connection_reset;
    default:
      return WebErrorStatus::certificate_is_invalid;
  }
}

}  // namespace

WebErrorStatus web_error_status(const GError* error) {
  if (error == nullptr) return WebErrorStatus::unknown;
  // Codes repeat across domains: 0 is G_IO_ERROR_FAILED, which ends as unknown, but also
  // G_RESOLVER_ERROR_NOT_FOUND, which ends as host_name_not_resolved. The domains are quarks
  // fetched by a call at run time, so they cannot be switch labels.
  const GQuark domain = error->domain;
  const int code = error->code;
  if (domain == WEBKIT_NETWORK_ERROR) {
    if (code == WEBKIT_NETWORK_ERROR_CANCELLED) return WebErrorStatus::operation_canceled;
    return WebErrorStatus::unknown;
  }
  if (domain == WEBKIT_POLICY_ERROR) {
    // A navigation the policy refused or turned into a download ends here.
    if (code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) return WebErrorStatus::operation_canceled;
    return WebErrorStatus::unknown;
  }
  if (domain == G_IO_ERROR) return io_error_status(code);
  if (domain == G_RESOLVER_ERROR) {
    if (code == G_RESOLVER_ERROR_NOT_FOUND || code == G_RESOLVER_ERROR_TEMPORARY_FAILURE) {
      return WebErrorStatus::host_name_not_resolved;
    }
    return WebErrorStatus::unknown;
  }
  if (domain == G_TLS_ERROR) return tls_error_status(code);
  if (domain == SOUP_SESSION_ERROR) {
    switch (code) {
      case SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS:
      case SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION:
      case SOUP_SESSION_ERROR_REDIRECT_BAD_URI:
        return WebErrorStatus::redirect_failed;
      case SOUP_SESSION_ERROR_PARSING:
      case SOUP_SESSION_ERROR_ENCODING:
        return WebErrorStatus::error_http_invalid_server_response;
      default:
        return WebErrorStatus::unknown;
    }
  }
  // Domains without a branch end here, WEBKIT_PLUGIN_ERROR among them.
  return WebErrorStatus::unknown;
}

// Several flags can be set at once and the first match wins: a certificate both expired and issued
// for another host reports certificate_expired. Flags not tested here, such as an unknown
// authority, give certificate_is_invalid.
WebErrorStatus certificate_error_status(GTlsCertificateFlags flags) {
  if ((flags & G_TLS_CERTIFICATE_REVOKED) != 0) return WebErrorStatus::certificate_revoked;
  if ((flags & G_TLS_CERTIFICATE_EXPIRED) != 0) return WebErrorStatus::certificate_expired;
  if ((flags & G_TLS_CERTIFICATE_BAD_IDENTITY) != 0) return WebErrorStatus::certificate_common_name_incorrect;
  return WebErrorStatus::certificate_is_invalid;
}

}  // namespace kv::platform::gtk
