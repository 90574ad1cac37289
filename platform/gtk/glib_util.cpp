/*
 * Builds an Error from a GError; the HTTP client uses only its code, to spot time-outs.
 */
#include "platform/gtk/glib_util.hpp"

#include <gio/gio.h>

namespace kv::platform::gtk {

Error error_of(const GError* error, Errc otherwise, std::string_view what) {
  // Null, or the same code number in another error domain, yields `otherwise`.
  const bool timed_out = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += error_text(error);
  return Error{timed_out ? Errc::timeout : otherwise, std::move(message)};
}

}  // namespace kv::platform::gtk
