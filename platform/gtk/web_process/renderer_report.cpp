// The module the engine loads into each of the console's web processes: it tells the webview of
// every page which process the page runs in, so that the UI process can read that process's
// resident size itself (a few bytes of /proc) instead of the engine's own look at its whole
// memory map. It runs inside the web process: it does nothing else and keeps no state.
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "platform/gtk/web_process/renderer_report.hpp"

namespace {

void report_pid(WebKitWebPage* page) {
  const auto pid = static_cast<guint32>(::getpid());
  WebKitUserMessage* message =
      webkit_user_message_new(kv::platform::gtk::renderer_pid_message, g_variant_new("(u)", pid));
  // Floating: the call takes it. No answer is wanted.
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_document_loaded(WebKitWebPage* page, gpointer) { report_pid(page); }

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  report_pid(page);
  // A page keeps its process; a new document in it is reported again, so that a view whose
  // first report came before it was ready for it still learns the process.
  g_signal_connect(page, "document-loaded", reinterpret_cast<GCallback>(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", reinterpret_cast<GCallback>(on_page_created), nullptr);
}
