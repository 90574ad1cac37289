// Printing a webview: the print dialog is shown without a nested main loop, so posted work
// (probe verdicts, a second launch, keys, the exit on SIGTERM) keeps running while it is open;
// WebKit's own dialog call would block in it until it closes.
#include <gtk/gtkunixprint.h>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";

// Owned by the dialog; the operation stays referenced until printing has finished.
struct PrintRequest {
  ObjectRef<WebKitPrintOperation> operation;
};

void on_print_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<PrintRequest*>(data);
  if (response == GTK_RESPONSE_OK) {
    auto* chooser = GTK_PRINT_UNIX_DIALOG(dialog);
    GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(chooser);
    if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(chooser)) {
      gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
    }
    WebKitPrintOperation* operation = request->operation.get();
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, gtk_print_unix_dialog_get_page_setup(chooser));
    g_object_unref(settings);
    // The reference taken here goes when the job has been handed to the printer (or failed).
    g_signal_connect(
        g_object_ref(operation), "finished",
        guarded_callback<"print job finished">([](WebKitPrintOperation* done, gpointer) { g_object_unref(done); }),
        nullptr);
    g_signal_connect(operation, "failed",
                     guarded_callback<"print job failed">([](WebKitPrintOperation*, GError* error, gpointer) {
                       log::warn(target, std::string("printing failed: ") + (error != nullptr ? error->message : "?"));
                     }),
                     nullptr);
    webkit_print_operation_print(operation);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

Result<> GtkBackend::print(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  WindowRecord* window = find_window(record->window_label);
  GtkWindow* parent = window != nullptr ? window->window : nullptr;
  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, parent);
  auto* chooser = GTK_PRINT_UNIX_DIALOG(dialog);
  gtk_print_unix_dialog_set_embed_page_setup(chooser, TRUE);
  gtk_print_unix_dialog_set_manual_capabilities(
      chooser,
      GtkPrintCapabilities(GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                           GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_NUMBER_UP |
                           GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  auto* request = box(PrintRequest{ObjectRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(record->view))});
  g_object_set_data_full(G_OBJECT(dialog), "kv-print", request, free_box<PrintRequest>);
  g_signal_connect(dialog, "response", (guarded_callback<"print dialog answer", on_print_response>()), request);
  gtk_widget_show(dialog);
  return {};
}

}  // namespace kv::platform::gtk
