// Private to the GTK backend: WebKit load failures as the framework's web error statuses.
#pragma once

#include <gio/gio.h>

#include "platform/webview.hpp"

namespace kv::platform::gtk {

// The status of a failed load, from the GError WebKit reported (its domain is WebKit's own, or
// the GIO, resolver, TLS or libsoup domain the network stack failed with).
WebErrorStatus web_error_status(const GError* error);

// The status of a load that failed on the server's certificate.
WebErrorStatus certificate_error_status(GTlsCertificateFlags flags);

}  // namespace kv::platform::gtk
