// Popups: the handshake in which the new-window handler creates the popup's window during the
// engine's "create" signal, the popup's requested geometry, and window.close().
#include <algorithm>

#include "platform/gtk/guard.hpp"
#include "platform/gtk/webview_parts.hpp"

namespace kv::platform::gtk {

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  WebviewRecord& record = *record_of(data);
  GtkBackend* backend = record.backend;
  if (!record.handlers.new_window) return nullptr;
  NewWindowRequest request;
  request.url = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  request.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  // WebKit hands over the popup's features only once the new view exists (ready-to-show);
  // they are applied to the popup window then.
  request.opener = PopupOpener{record.token};
  backend->pending_popup.reset();
  auto handler = record.handlers.new_window;
  const NewWindowDecision decision = handler(request);
  auto pending = std::exchange(backend->pending_popup, std::nullopt);
  if (decision != NewWindowDecision::create || !pending || pending->opener != request.opener.token) {
    if (pending) {
      if (WindowRecord* window = backend->find_window(pending->label)) gtk_widget_destroy(GTK_WIDGET(window->window));
    }
    return nullptr;
  }
  WebviewRecord* popup = backend->find_webview(pending->label);
  if (popup == nullptr) return nullptr;
  gtk_widget_realize(GTK_WIDGET(popup->view));
  // WebKit takes the returned reference.
  return GTK_WIDGET(g_object_ref(popup->view));
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
  WebviewRecord& record = *record_of(data);
  WindowRecord* window = record.backend->find_window(record.window_label);
  if (window == nullptr) return;
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  // WebKit reports its 100-pixel floor when it could not work the requested size out (it does
  // not know the screen of a view that was never shown); the popup then keeps its own size.
  if (geometry.width > 100 && geometry.height > 100) {
    int width = geometry.width, height = geometry.height;
    GtkWidget* widget = GTK_WIDGET(window->window);
    GdkMonitor* monitor =
        gtk_widget_get_window(widget) != nullptr
            ? gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gtk_widget_get_window(widget))
            : nullptr;
    if (monitor != nullptr) {
      // Never larger than the work area, whatever size the page asks for.
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      width = std::min(width, area.width);
      height = std::min(height, area.height);
    }
    if (window->placed) {
      // Keep the centre the shell chose.
      int x = 0, y = 0, old_width = 0, old_height = 0;
      gtk_window_get_position(window->window, &x, &y);
      gtk_window_get_size(window->window, &old_width, &old_height);
      gtk_window_move(window->window, std::max(0, x + (old_width - width) / 2),
                      std::max(0, y + (old_height - height) / 2));
    }
    gtk_window_resize(window->window, width, height);
  }
  if (!window->placed && (geometry.x != 0 || geometry.y != 0)) {
    gtk_window_set_position(window->window, GTK_WIN_POS_NONE);
    gtk_window_move(window->window, geometry.x, geometry.y);
  }
  if (std::exchange(window->show_when_ready, false)) gtk_widget_show(GTK_WIDGET(window->window));
}

// window.close() from the page: the popup's window goes, once this emission is over.
void on_close(WebKitWebView*, gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (!record.popup) return;
  struct Close {
    GtkBackend* backend;
    std::string label;
  };
  g_idle_add_full(G_PRIORITY_DEFAULT, guarded_fn<"popup close">([](gpointer close_data) -> gboolean {
                    const auto& close = unbox<Close>(close_data);
                    if (WindowRecord* window = close.backend->find_window(close.label)) {
                      gtk_widget_destroy(GTK_WIDGET(window->window));
                    }
                    return G_SOURCE_REMOVE;
                  }),
                  box(Close{record.backend, record.window_label}), free_box<Close>);
}

Result<> GtkBackend::create_popup_window(const WindowSpec& window_spec, const WebviewSpec& webview_spec,
                                         PopupOpener opener) {
  WebviewRecord* opener_record = find_webview_by_token(opener.token);
  if (opener_record == nullptr) return fail(Errc::not_found, "the popup's opener is gone");
  if (pending_popup) return fail(Errc::refused, "a popup was created already for this request");
  auto window = build_window(window_spec, {}, false);
  if (!window) return std::unexpected(window.error());
  (*window)->show_when_ready = window_spec.visible;
  const int scale = std::max(1, (*window)->scale);
  const LogicalRect bounds{{0, 0}, {double((*window)->size.width) / scale, double((*window)->size.height) / scale}};
  auto webview = build_webview(**window, webview_spec, bounds, opener_record->view);
  if (!webview) {
    gtk_widget_destroy(GTK_WIDGET((*window)->window));
    return std::unexpected(webview.error());
  }
  // The popup fills its window whatever size the window takes.
  WebviewRecord* popup = *webview;
  popup->connections.emplace_back(
      (*window)->window,
      g_signal_connect((*window)->window, "size-allocate",
                       guarded_callback<"popup size-allocate">([](GtkWidget* widget, GdkRectangle*, gpointer data) {
                         auto* record = static_cast<WebviewRecord*>(data);
                         int width = 0, height = 0;
                         gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
                         if (record->bounds.size.width != width || record->bounds.size.height != height) {
                           record->bounds = {{0, 0}, {double(width), double(height)}};
                           if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(record->view))) {
                             gtk_widget_queue_resize(parent);
                           }
                         }
                       }),
                       popup));
  // No first navigation: the engine loads the requested content into the popup.
  pending_popup = PendingPopup{opener.token, window_spec.label};
  return {};
}

}  // namespace kv::platform::gtk
