// Webviews: what a child webview is built with, the handlers the engine calls, and the engine
// controller reached after creation.
//
// Every handler is called on the main loop. The backend translates engine objects into these
// plain structs and applies the answer; decisions themselves live in the shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/types.hpp"

namespace kv::platform {

// How a navigation came about, as far as the engine says. `back_forward`: a step through the
// webview's history (Back, Forward, the page's own history.back()).
enum class NavigationCause { link, form, back_forward, other };

// Which frame a navigation loads into. Linux: WebKitGTK 4.1 does not say when it asks for the
// decision; the first ask then carries `unknown`, and a handler that answers
// `ask_when_frame_known` is asked again once the engine knows: when the response arrives, or when
// the main frame's load fails before one (an address the engine cannot load itself).
enum class FrameKind { unknown, main, sub };

struct NavigationRequest {
  std::string url;
  FrameKind frame = FrameKind::unknown;
  bool user_gesture = false;  // a click or a key press started it
  NavigationCause cause = NavigationCause::other;
  bool has_body = false;  // a form posting data: loading it sends the data
};

// `ask_when_frame_known` lets the engine start the load and asks again, with the frame known,
// before anything of it is shown; the second answer is allow or refuse.
enum class NavigationDecision { allow, refuse, ask_when_frame_known };
// `committed`: the new document has replaced the one before it; its own scripts may not have run
// yet. `finished`: its load is complete.
enum class PageLoadEvent { started, committed, finished };

// Opaque reference to the webview that asked for a popup; lets a popup window share the
// opener's engine environment (Linux: a related web view in the same web context).
struct PopupOpener {
  std::uint64_t token = 0;
};

struct NewWindowRequest {
  std::string url;
  bool user_gesture = false;
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
  PopupOpener opener;
};

// `create` means: the handler created a popup window for `request.opener` with
// Backend::create_popup_window and the engine loads the requested content into it.
enum class NewWindowDecision { create, refuse };

enum class PermissionKind { microphone, notifications, other };
enum class PermissionDecision { allow, deny, engine_default };

struct DownloadEvent {
  // offered: a frame inside the page answered with a file to save; the handler says whether it
  // may become a download at all (false: the file is not fetched, nothing is asked or told).
  // progress: more of a requested download arrived.
  enum class Kind { offered, requested, progress, finished };
  Kind kind = Kind::requested;
  // The same for every event of one download from `requested` on, never used again for another.
  std::uint64_t id = 0;
  std::string url;
  // offered: which frame the file came to and whether that frame's load followed a user gesture.
  FrameKind frame = FrameKind::unknown;
  bool user_gesture = false;
  // requested: the engine's proposed destination; the handler replaces it with where the file is
  // to land. The backend writes under a temporary name and moves the file there only once it is
  // complete, never over an existing file. When that name was taken meanwhile, the handler is
  // asked again with the same proposal and `taken` set.
  std::filesystem::path destination;
  bool taken = false;
  // finished: where the file went and whether it arrived whole; a download that failed after
  // its destination was chosen names where it was to go.
  std::optional<std::filesystem::path> path;
  bool success = false;
  // finished: the shell cancelled it (Backend::cancel_download); nothing of it was kept.
  bool cancelled = false;
  // progress and finished: the bytes of the file written so far, and the whole file's length in
  // the same bytes when known. Linux: unset for an encoded (gzip) body, whose Content-Length
  // counts the bytes on the wire, and for a body sent without a length.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;
};

// A page's web notification (`new Notification(title, {body})`), its texts as the page gave them.
struct WebNotification {
  std::string title;
  std::string body;
  // Tells the page its notification was clicked (its `onclick` runs). Main loop only; safe after
  // the page went away (then nothing happens). Unset where the engine cannot tell the page.
  std::function<void()> clicked = {};
};

struct WebviewHandlers {
  std::function<NavigationDecision(const NavigationRequest&)> navigation;
  std::function<NewWindowDecision(const NewWindowRequest&)> new_window;
  std::function<void(const std::string& url, PageLoadEvent)> page_load;
  std::function<void(const std::string& title)> document_title;
  // Returns false to cancel a requested download.
  std::function<bool(DownloadEvent&)> download;
  std::function<PermissionDecision(PermissionKind)> permission;
  // Set: the page's web notifications come here and the engine shows none of its own.
  std::function<void(const WebNotification&)> notification;
};

// An entry of our own in a webview's page menu: choosing it reports `id` as a menu event.
struct PageMenuItem {
  std::string id;
  std::string text;
};

struct WebviewSpec {
  std::string label;
  std::string url = "about:blank";  // first address; empty: nothing loads until it is navigated
  Rgba background{0xFF, 0xFF, 0xFF, 0xFF};
  // Run before the page's own scripts in every document of this webview.
  std::vector<std::string> init_scripts;
  bool file_drop = true;
  // false: the engine's page menu (back, forward, reload, ...) never opens on a right click; a
  // text field's editing menu still does.
  bool page_menu = true;
  // With `page_menu`: entries of our own at the end of the page menu, which then opens anywhere on
  // the page; outside a text field and a selection they are its only entries.
  std::vector<PageMenuItem> page_menu_items;
  // true: the page may call commands (`window.__KV_IPC`); only our own packaged page asks for it.
  // A webview without it has no message channel at all, so its pages cannot even post.
  bool command_bridge = false;
  // false: the webview only ever shows our packaged pages (the title bar): its renderer runs in
  // a process of its own, apart from any that runs remote pages, and does not report its
  // resident size (renderer_resident_bytes).
  bool remote_pages = true;
  // true: drawn above the window's other webviews where they overlap (a bar that slides in over
  // the page); otherwise webviews added later are drawn above those added before.
  bool above_others = false;
  // Set: a press of the pointer's back (or forward) button over this view reports the id as a
  // menu event, as a key binding does, and neither the press nor its release reaches the page.
  // Empty: the engine does with the button what it does.
  std::string back_button_id{}, forward_button_id{};
  WebviewHandlers handlers;
};

// Web error statuses reported by a failed navigation, numbered as the engine contract names them.
// Linux: WebKit load failures are mapped onto these (connection refused -> cannot_connect, ...).
enum class WebErrorStatus : int {
  unknown = 0,
  certificate_common_name_incorrect = 1,
  certificate_expired = 2,
  client_certificate_contains_errors = 3,
  certificate_revoked = 4,
  certificate_is_invalid = 5,
  server_unreachable = 6,
  timeout = 7,
  error_http_invalid_server_response = 8,
  connection_aborted = 9,
  connection_reset = 10,
  disconnected = 11,
  cannot_connect = 12,
  host_name_not_resolved = 13,
  operation_canceled = 14,
  redirect_failed = 15,
  unexpected_error = 16,
};

struct NavigationCompleted {
  std::optional<bool> success;              // unset: unreadable
  std::optional<int> http_status;           // unset: the engine gave none
  std::optional<WebErrorStatus> web_error;  // unset: unreadable
  // The address of the navigation that ended; unset when the engine does not say. Linux: while
  // a failed load is reported, the webview's own address is still that of the page before it,
  // so the failing address comes only from here.
  std::optional<std::string> url;
};

// A webview's renderer failed.
struct ProcessFailed {
  enum class Kind {
    ended = 1,         // crashed or over its memory limit
    unresponsive = 2,  // stopped answering
  };
  std::optional<Kind> kind;  // none: a failure the engine did not name
};

// The engine controller of one webview (the native engine beneath the framework's webview).
// Main loop only; valid only inside the closure passed to Backend::with_engine.
class Engine {
 public:
  virtual ~Engine() = default;
  [[nodiscard]] virtual Result<std::string> user_agent() = 0;
  [[nodiscard]] virtual Result<> set_user_agent(const std::string& user_agent) = 0;
  // The engine's own browser keys (find, print, reload, zoom). Linux: WebKitGTK has none of its
  // own; the switch is recorded and the main window's accelerators are served first regardless.
  [[nodiscard]] virtual Result<> set_browser_keys_enabled(bool enabled) = 0;
  [[nodiscard]] virtual Result<std::string> source() = 0;
  [[nodiscard]] virtual Result<> on_navigation_completed(std::function<void(const NavigationCompleted&)> handler) = 0;
  [[nodiscard]] virtual Result<> on_process_failed(std::function<void(const ProcessFailed&)> handler) = 0;
  [[nodiscard]] virtual Result<> on_zoom_changed(std::function<void(double factor)> handler) = 0;
};

// The result of evaluating a script with a result: the value as JSON text, or the error.
using EvalCallback = std::function<void(Result<std::string> json)>;

}  // namespace kv::platform
