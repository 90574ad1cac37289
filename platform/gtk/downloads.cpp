// Downloads: each WebKitDownload is asked of its webview's download handler, which chooses where
// the file lands, hears how far it is and how it ended, and may cancel it by its id.
//
// The engine writes into a private folder made for the download beside its destination, and the
// file is moved to its name only once it is complete, never over another file. WebKit alone would
// not do: it keeps an empty file under the final name while it downloads, renames a body cut
// short (fewer bytes than announced) to the final name as if it were whole, and when it fails it
// deletes whatever is at its destination, even a file it did not write.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/core/folders.hpp"
#include "platform/files.hpp"
#include "platform/gtk/download_checks.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";
constexpr const char* state_key = "kv-download";
// How often a destination taken while the file was on its way is chosen again.
constexpr int destination_attempts = 8;

using DownloadHandler = std::function<bool(DownloadEvent&)>;

// One download in flight, tied to the WebKitDownload's lifetime. The handler is kept, so a print
// window closed while its download runs still hears how it ended.
struct DownloadState {
  std::uint64_t id = 0;
  DownloadHandler handler;
  std::string url;
  std::filesystem::path proposed;     // the engine's proposal, asked again when the name is taken
  std::filesystem::path destination;  // where the file is to land
  std::filesystem::path staging;      // the private folder the engine writes into
  bool decided = false;               // the handler accepted it; it hears the end
  bool failed = false;
  bool cancelled = false;  // by the shell, at the user's word
  std::string error;
};

// The downloads in flight by id, for the shell to cancel; each leaves as it finishes.
std::map<std::uint64_t, WebKitDownload*>& running() {
  static std::map<std::uint64_t, WebKitDownload*> downloads;
  return downloads;
}

DownloadState* state_of(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), state_key));
}

// The handler's answer; an exception must not unwind through WebKit's C frames.
bool ask(const DownloadHandler& handler, DownloadEvent& event) {
  return guarded("the download handler", [&] { return handler && handler(event); });
}

enum class Moved { done, taken, failed };

// Moves `from` to `to` only when nothing is at `to`, atomically where the file system can.
Moved move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Moved::done;
  int code = errno;
  if (code == EEXIST) return Moved::taken;
  if (code == EINVAL || code == ENOSYS || code == ENOTSUP) {
    // A file system without the flag: a new hard link fails when the name is taken.
    if (link(from.c_str(), to.c_str()) == 0) {
      unlink(from.c_str());
      return Moved::done;
    }
    code = errno;
    if (code == EEXIST) return Moved::taken;
    if (code == EPERM || code == ENOTSUP || code == EOPNOTSUPP) {
      // Nor links (FAT): look, then rename; only a file made in between could be lost.
      std::error_code ignored;
      if (std::filesystem::exists(std::filesystem::symlink_status(to, ignored))) return Moved::taken;
      if (std::rename(from.c_str(), to.c_str()) == 0) return Moved::done;
      code = errno;
    }
  }
  error = std::strerror(code);
  return Moved::failed;
}

void remove_staging(const DownloadState& state) {
  if (state.staging.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(state.staging, ignored);
}

// The whole file's length as the engine counts what it wrote (decoded bytes): the response's
// Content-Length, unless the body is encoded, when that counts other bytes; unset when unknown.
std::optional<std::uint64_t> expected_length(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return std::nullopt;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding = headers != nullptr ? soup_message_headers_get_list(headers, "Content-Encoding") : nullptr;
  return comparable_length(encoding != nullptr ? std::optional<std::string_view>(encoding) : std::nullopt,
                           webkit_uri_response_get_content_length(response));
}

void on_received_data(WebKitDownload* download, guint64, gpointer) {
  DownloadState* state = state_of(download);
  if (!state->decided || state->failed) return;
  // Several times for each piece off the network: the shell holds what it shows to a few a second.
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::progress;
  event.id = state->id;
  event.url = state->url;
  event.received = webkit_download_get_received_data_length(download);
  event.expected = expected_length(download);
  (void)ask(state->handler, event);
}

// The engine counts the decoded bytes it wrote; the response's Content-Length the bytes sent.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding = headers != nullptr ? soup_message_headers_get_list(headers, "Content-Encoding") : nullptr;
  return arrived_short(encoding != nullptr ? std::optional<std::string_view>(encoding) : std::nullopt,
                       webkit_uri_response_get_content_length(response),
                       webkit_download_get_received_data_length(download));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadState* state = state_of(download);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::requested;
  event.id = state->id;
  event.url = state->url;
  // Only a name, never a path of the server's choosing.
  event.destination = folders::downloads() / std::filesystem::path(text_or_empty(suggested)).filename();
  state->proposed = event.destination;
  if (!ask(state->handler, event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  state->decided = true;
  state->destination = event.destination;
  const std::filesystem::path folder = state->destination.parent_path();
  const std::string name = state->destination.filename().string();
  if (!state->destination.is_absolute() || name.empty()) {
    state->failed = true;
    state->error = "no usable destination";
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string pattern = (folder / (std::string(files::download_staging_prefix) + "XXXXXX")).string();
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
    // The folder is missing, not writable or full: the download fails and says so.
    state->failed = true;
    state->error = std::string("could not write to the download folder: ") + std::strerror(errno);
    webkit_download_cancel(download);
    return TRUE;
  }
  state->staging = pattern;
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, (state->staging / name).c_str());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  DownloadState* state = state_of(download);
  state->failed = true;
  if (error != nullptr && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER) &&
      state->cancelled) {
    state->error = "cancelled";
  }
  if (state->error.empty() && error != nullptr) state->error = error->message;
}

void on_finished(WebKitDownload* download, gpointer) {
  DownloadState* state = state_of(download);
  running().erase(state->id);
  if (!state->decided) return;
  DownloadEvent outcome;
  outcome.kind = DownloadEvent::Kind::finished;
  outcome.id = state->id;
  outcome.url = state->url;
  outcome.cancelled = state->cancelled;
  // A cancel the engine met only as the file was complete keeps nothing all the same.
  if (state->cancelled) state->failed = true;
  outcome.received = webkit_download_get_received_data_length(download);
  outcome.expected = expected_length(download);
  if (!state->failed && cut_short(download)) {
    state->failed = true;
    state->error = "the connection ended before the whole file arrived";
  }
  const std::filesystem::path written = state->staging / state->destination.filename();
  std::error_code missing;
  if (!state->failed && !std::filesystem::is_regular_file(std::filesystem::symlink_status(written, missing))) {
    state->failed = true;
    state->error = "the engine wrote no file";
  }
  for (int attempt = 0; !state->failed && attempt < destination_attempts; ++attempt) {
    std::string error;
    const Moved moved = move_to_free_name(written, state->destination, error);
    if (moved == Moved::done) {
      outcome.path = state->destination;
      outcome.success = true;
      break;
    }
    if (moved == Moved::failed) {
      state->failed = true;
      state->error = "could not move the file to its name: " + error;
      break;
    }
    // Something took the name while the file was on its way: a free one is chosen again.
    DownloadEvent again;
    again.kind = DownloadEvent::Kind::requested;
    again.id = state->id;
    again.url = state->url;
    again.destination = state->proposed;
    again.taken = true;
    if (!ask(state->handler, again) || again.destination.parent_path() != state->destination.parent_path()) {
      state->failed = true;
      state->error = "no free name for the file";
      break;
    }
    state->destination = again.destination;
  }
  if (!outcome.success && !state->failed) state->error = "no free name for the file";
  if (!outcome.success && !state->destination.empty()) outcome.path = state->destination;
  remove_staging(*state);
  if (!outcome.success && !state->cancelled) log::warn(target, "download failed: " + state->error);
  (void)ask(state->handler, outcome);
}

}  // namespace

void GtkBackend::handle_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* record =
      view != nullptr ? static_cast<WebviewRecord*>(g_object_get_data(G_OBJECT(view), "kv-webview")) : nullptr;
  if (record == nullptr || !record->handlers.download) {
    // Nobody would learn where the file went.
    webkit_download_cancel(download);
    return;
  }
  static std::uint64_t last_id = 0;
  DownloadState state;
  state.id = ++last_id;
  state.handler = record->handlers.download;
  state.url = text_or_empty(webkit_uri_request_get_uri(webkit_download_get_request(download)));
  const std::uint64_t id = state.id;
  g_object_set_data_full(G_OBJECT(download), state_key, box(std::move(state)), free_box<DownloadState>);
  g_signal_connect(download, "decide-destination",
                   (guarded_callback<"download decide-destination", on_decide_destination>()), nullptr);
  g_signal_connect(download, "received-data", (guarded_callback<"download received-data", on_received_data>()),
                   nullptr);
  g_signal_connect(download, "failed", (guarded_callback<"download failed", on_failed>()), nullptr);
  g_signal_connect(download, "finished", (guarded_callback<"download finished", on_finished>()), nullptr);
  running()[id] = download;
  // An object gone without its end reported leaves nothing to cancel behind.
  g_object_weak_ref(G_OBJECT(download), guarded_fn<"download gone">([](gpointer data, GObject*) {
                      running().erase(unbox<std::uint64_t>(data));
                      free_box<std::uint64_t>(data);
                    }),
                    box(id));
}

Result<> GtkBackend::cancel_download(std::uint64_t id) {
  const auto found = running().find(id);
  if (found == running().end()) return fail(Errc::not_found, "no download " + std::to_string(id) + " is running");
  WebKitDownload* download = found->second;
  state_of(download)->cancelled = true;
  // The engine reports it failed, then finished: the private folder with the partial file goes.
  webkit_download_cancel(download);
  return {};
}

}  // namespace kv::platform::gtk
