// Downloads: each WebKitDownload is asked of the webview's download handler, which may choose its
// destination, and the handler hears when it ends.
#include <filesystem>

#include "platform/core/folders.hpp"
#include "platform/gtk/webview_parts.hpp"

namespace kv::platform::gtk {
namespace {

// One download in flight, tied to the WebKitDownload's lifetime.
struct DownloadState {
  GtkBackend* backend = nullptr;
  std::string webview_label;
  std::string url;
  std::filesystem::path destination;
  bool failed = false;
};

DownloadState* download_state(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "kv-download"));
}

}  // namespace

void GtkBackend::handle_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* record = view != nullptr ? static_cast<WebviewRecord*>(g_object_get_data(G_OBJECT(view), "kv-webview")) : nullptr;
  if (record == nullptr || !record->handlers.download) {
    // Nobody would learn where the file went.
    webkit_download_cancel(download);
    return;
  }
  auto* tracked = new DownloadState{this, record->label, {}, {}, false};
  tracked->url = text_or_empty(webkit_uri_request_get_uri(webkit_download_get_request(download)));
  g_object_set_data_full(G_OBJECT(download), "kv-download", tracked,
                         +[](gpointer data) { delete static_cast<DownloadState*>(data); });

  g_signal_connect(download, "decide-destination",
                   as_callback(+[](WebKitDownload* item, gchar* suggested, gpointer) -> gboolean {
                     DownloadState* state = download_state(item);
                     WebviewRecord* owner = state->backend->find_webview(state->webview_label);
                     if (owner == nullptr || !owner->handlers.download) {
                       webkit_download_cancel(item);
                       return TRUE;
                     }
                     // Only a file name, never a path of the server's choosing.
                     std::string name = std::filesystem::path(text_or_empty(suggested)).filename().string();
                     if (name.empty() || name == "." || name == "..") name = "download";
                     DownloadEvent event;
                     event.kind = DownloadEvent::Kind::requested;
                     event.url = state->url;
                     event.destination = folders::downloads() / name;
                     auto handler = owner->handlers.download;
                     if (!handler(event)) {
                       webkit_download_cancel(item);
                       return TRUE;
                     }
                     state->destination = event.destination;
                     webkit_download_set_destination(item, event.destination.c_str());
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(download, "failed", as_callback(+[](WebKitDownload* item, GError*, gpointer) {
                     download_state(item)->failed = true;
                   }),
                   nullptr);
  g_signal_connect(download, "finished", as_callback(+[](WebKitDownload* item, gpointer) {
                     DownloadState* state = download_state(item);
                     WebviewRecord* owner = state->backend->find_webview(state->webview_label);
                     if (owner == nullptr || !owner->handlers.download || state->destination.empty()) return;
                     DownloadEvent event;
                     event.kind = DownloadEvent::Kind::finished;
                     event.url = state->url;
                     const char* written = webkit_download_get_destination(item);
                     event.path = written != nullptr ? std::filesystem::path(written) : state->destination;
                     event.success = !state->failed;
                     auto handler = owner->handlers.download;
                     (void)handler(event);
                   }),
                   nullptr);
}

}  // namespace kv::platform::gtk
