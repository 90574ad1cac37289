// The backend interface: what a real window system (GTK 3 + WebKitGTK 4.1) or the in-memory
// mock provides. The shell does not call this directly; it goes through platform::App, which
// owns one backend. Windows and webviews are named by label.
//
// Thread affinity: every call is main-loop only unless it says "safe anywhere".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_types.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/installer.hpp"
#include "platform/menu.hpp"
#include "platform/types.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace kv::platform {

struct TraySpec {
  std::string id;
  std::string tooltip;
  MenuId menu;  // what the tray host offers on the secondary click; the primary click never opens it
  std::function<void()> on_activate;  // the primary click, on the main loop
  // On the main loop, each time a tray host starts or stops showing the icon after it was
  // built (Linux: a StatusNotifierWatcher accepted the item, or left the bus).
  std::function<void(bool shown)> on_shown_changed;
};

struct MessageDialogSpec {
  std::string title;
  std::string message;
  enum class Kind { info, warning, error } kind = Kind::info;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // set: a question with two answers
  // The window it belongs to; unset, or not shown: the active window. An empty label: none.
  std::optional<std::string> parent;
  // With `parent` naming a window: that window even while it is hidden.
  bool parent_when_hidden = false;
};

// Everything the backend calls up into the application with. Set once before `start`.
struct BackendCallbacks {
  std::function<void(const std::string& id)> menu_event;
  std::function<CommandResult(const CommandCall&)> command;
  // Applied to a window built with `remember_state` right after it is created.
  std::function<void(const std::string& window_label)> window_created;
  // Sees every window event before the window's own handler (the window-state service).
  std::function<void(const std::string& window_label, const WindowEvent&)> window_event;
  // The system asked the application to end (Linux: SIGTERM or SIGINT): runs the same orderly
  // exit as quitting. Unset: the backend ends its loop with code 0 by itself.
  std::function<void(int code)> exit_requested;
};

// A desktop notification of the application.
struct NotificationSpec {
  std::string title;
  std::string body;
  // The notification's default action: runs on the main loop each time the user clicks the
  // notification (not its close button). Unset: clicking it does nothing here.
  std::function<void()> clicked = {};
};

// A monitor's work area, physical pixels.
struct MonitorArea {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Starts the toolkit (Linux: gtk_init, the web context, the asset scheme). Called once.
  [[nodiscard]] virtual Result<> start(const Context& context, BackendCallbacks callbacks) = 0;
  // Runs the event loop; `on_ready` runs once on the loop before anything else. Returns the exit
  // code of the exit request.
  virtual int run(std::function<void()> on_ready) = 0;
  // Safe anywhere: ends the loop with this code after the current event.
  virtual void request_exit(int code) = 0;
  // Safe anywhere: runs `task` on the main loop, in the order posted.
  virtual void post(std::function<void()> task) = 0;
  // Main loop only: runs `task` on the main loop once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Safe anywhere: runs `task` on the asynchronous runtime (a worker thread), never the main loop.
  virtual void spawn(std::function<void()> task) = 0;
  // Safe anywhere.
  virtual MonoTime now() = 0;

  // Windows.
  [[nodiscard]] virtual Result<> create_window(const WindowSpec& spec, WindowEventHandler handler) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::vector<MonitorArea> monitors() = 0;
  [[nodiscard]] virtual Result<> set_window_event_handler(const std::string& label, WindowEventHandler handler) = 0;
  [[nodiscard]] virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  [[nodiscard]] virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  [[nodiscard]] virtual Result<double> scale_factor(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> set_inner_size(const std::string& label, PhysicalSize size) = 0;
  [[nodiscard]] virtual Result<> set_position(const std::string& label, PhysicalPosition position) = 0;
  [[nodiscard]] virtual Result<> set_title(const std::string& label, const std::string& title) = 0;
  [[nodiscard]] virtual Result<> show(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> hide(const std::string& label) = 0;
  [[nodiscard]] virtual Result<bool> is_visible(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> focus(const std::string& label) = 0;  // raise and give the keyboard focus
  // Whether the window holds the keyboard focus now (it became active; asking for the focus
  // with `focus` does not make it so until the window system grants it).
  [[nodiscard]] virtual Result<bool> is_active(const std::string& label) = 0;
  // Asks the window system to draw the user's eye to the window without taking the focus, or
  // stops asking (Linux: the urgency hint). The window system may clear it on its own when the
  // window is focused; the window keeps asking otherwise.
  [[nodiscard]] virtual Result<> set_urgency(const std::string& label, bool urgent) = 0;
  [[nodiscard]] virtual Result<> minimize(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> unminimize(const std::string& label) = 0;
  [[nodiscard]] virtual Result<bool> is_minimized(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> maximize(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> unmaximize(const std::string& label) = 0;
  [[nodiscard]] virtual Result<bool> is_maximized(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> set_fullscreen(const std::string& label, bool on) = 0;
  [[nodiscard]] virtual Result<bool> is_fullscreen(const std::string& label) = 0;
  // Whether the window has native decorations (the window-state file stores it as it is).
  [[nodiscard]] virtual Result<bool> is_decorated(const std::string& label) {
    (void)label;
    return fail(Errc::unsupported, "is_decorated");
  }
  [[nodiscard]] virtual Result<> set_always_on_top(const std::string& label, bool on) = 0;
  [[nodiscard]] virtual Result<> start_resize_drag(const std::string& label, ResizeDirection direction) = 0;
  [[nodiscard]] virtual Result<> start_move_drag(const std::string& label) = 0;
  // The hidden key menu: accelerators served before the focused webview sees the key.
  [[nodiscard]] virtual Result<> set_key_bindings(const std::string& label,
                                                  const std::vector<KeyBinding>& bindings) = 0;
  // Shows `text` for a few seconds centred near the top of the window's content, above its
  // webviews, without taking the pointer or the keyboard; a new hint replaces the one shown.
  [[nodiscard]] virtual Result<> show_hint(const std::string& label, const std::string& text) = 0;
  // Shows a popup menu of the window with its top-left corner at `at` (client-area logical).
  [[nodiscard]] virtual Result<> popup_menu(const std::string& window_label, MenuId menu, LogicalPosition at) = 0;
  // Shows the menu of `titles[index]` as a menu bar's: while one of the row's menus is open, Left
  // and Right open the neighbouring one (wrapping around), and the pointer on another title opens
  // that one. `shown` runs on the main loop with the menu each time one is shown, and once with
  // none when the row's menus have closed (Escape, a click elsewhere, an entry chosen; before the
  // chosen entry's menu event).
  [[nodiscard]] virtual Result<> popup_menu_bar(const std::string& window_label, std::vector<MenuBarTitle> titles,
                                                std::size_t index,
                                                std::function<void(std::optional<MenuId>)> shown) = 0;

  // Child webviews, placed in a window at logical bounds.
  [[nodiscard]] virtual Result<> add_webview(const std::string& window_label, const WebviewSpec& spec,
                                             LogicalRect bounds) = 0;
  // A top-level window holding one webview that becomes the engine's popup for `opener`.
  [[nodiscard]] virtual Result<> create_popup_window(const WindowSpec& window, const WebviewSpec& webview,
                                                     PopupOpener opener) = 0;
  virtual bool has_webview(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> set_webview_bounds(const std::string& label, LogicalRect bounds) = 0;
  [[nodiscard]] virtual Result<> set_webview_visible(const std::string& label, bool visible) = 0;
  [[nodiscard]] virtual Result<> navigate(const std::string& label, const std::string& url) = 0;
  [[nodiscard]] virtual Result<> reload(const std::string& label) = 0;
  // Ends the webview's renderer process, one that stopped answering: a hung page's process takes
  // neither a reload nor a navigation. The webview stays; its next load or reload starts a new
  // renderer. An end asked for here is not reported as a process failure. Linux:
  // webkit_web_view_terminate_web_process (a popup sharing the process ends with it).
  [[nodiscard]] virtual Result<> end_renderer(const std::string& label) = 0;
  // The resident size in bytes of the webview's renderer process, a reading cheap enough to be
  // taken every few seconds. not_found while the renderer has not told which process it is, and
  // once that process has ended. Linux: /proc/PID/statm of the web process, whose number a module
  // the engine loads into the main context's web processes reports per page.
  [[nodiscard]] virtual Result<std::uint64_t> renderer_resident_bytes(const std::string& label) = 0;
  // Ends the load in progress, if any; the webview keeps the document it shows.
  [[nodiscard]] virtual Result<> stop_loading(const std::string& label) = 0;
  [[nodiscard]] virtual Result<std::string> url(const std::string& label) = 0;
  // Fire and forget; fails when the webview is missing or the evaluation cannot be started.
  [[nodiscard]] virtual Result<> eval(const std::string& label, const std::string& script) = 0;
  [[nodiscard]] virtual Result<> eval_with_result(const std::string& label, const std::string& script,
                                                  EvalCallback callback) = 0;
  [[nodiscard]] virtual Result<> focus_webview(const std::string& label) = 0;
  [[nodiscard]] virtual Result<> print(const std::string& label) = 0;
  // Counts the matches of `text` in the page, ignoring case, as the engine's own find does.
  // `done` runs on the main loop with the count, at most `limit`; `limit` + 1 means more.
  // Linux: the find controller's match count.
  virtual void count_matches(const std::string& label, const std::string& text, unsigned limit,
                             std::function<void(Result<unsigned>)> done) = 0;
  [[nodiscard]] virtual Result<> set_zoom(const std::string& label, double factor) = 0;
  [[nodiscard]] virtual Result<double> zoom(const std::string& label) = 0;
  // Runs `body` on the main loop with the webview's engine controller, in the order queued.
  // The engine may be unavailable; `body` then receives the error.
  virtual void with_engine(const std::string& label, std::function<void(Result<Engine*>)> body) = 0;

  // Menus and tray.
  [[nodiscard]] virtual Result<Menu> create_menu(const MenuSpec& spec) = 0;
  // Builds the entries of `menu` anew from `spec` (a menu whose rows change: the downloads).
  // Fails when there is no such menu.
  [[nodiscard]] virtual Result<> replace_menu(MenuId menu, const MenuSpec& spec) = 0;
  [[nodiscard]] virtual Result<bool> is_checked(CheckItemId item) = 0;
  [[nodiscard]] virtual Result<> set_checked(CheckItemId item, bool checked) = 0;
  // A short text shown beside the entry `id` of `menu` (an item or check item), after its own
  // text, which stays as built; empty removes it. Fails when the menu has no such entry.
  [[nodiscard]] virtual Result<> set_menu_item_detail(MenuId menu, const std::string& id,
                                                      const std::string& detail) = 0;
  // Builds the tray icon once; the value says whether a tray host shows it right now (hiding to a
  // tray nobody shows strands the window). Fails only when the icon cannot be built. Linux: a
  // StatusNotifierItem with its menu exported over the session bus; a watcher that appears
  // later, or restarts, is offered the item again; without a session bus it is never shown.
  [[nodiscard]] virtual Result<bool> create_tray(const TraySpec& spec) = 0;
  // The first line of `tooltip` is its title, the rest its body.
  [[nodiscard]] virtual Result<> set_tray_tooltip(const std::string& tooltip) = 0;
  // Shows the tray icon as asking for the user's attention (its attention image: the icon with a
  // mark), or as it normally is. Linux: Status "NeedsAttention" or "Active".
  [[nodiscard]] virtual Result<> set_tray_attention(bool attention) = 0;
  virtual bool has_window_icon() = 0;
  // Whether the window system lets an application keep its window above others. Linux: not on
  // Wayland, where stacking is the compositor's alone.
  virtual bool can_keep_above() = 0;

  // Desktop services.
  [[nodiscard]] virtual Result<> open_url(const std::string& url) = 0;  // the system's default handler
  // Opens the file in the program the system has for its type. Errc::not_found when the file is
  // gone; another failure when nothing on the computer opens it.
  [[nodiscard]] virtual Result<> open_file(const std::filesystem::path& path) = 0;
  // Stops the running download `id` (a webview download's DownloadEvent::id): its handler hears
  // it finished, cancelled, and nothing of the file is kept. Errc::not_found when it is not running.
  [[nodiscard]] virtual Result<> cancel_download(std::uint64_t id) = 0;
  // Opens the file manager on the file's folder with the file selected (Linux: FileManager1
  // ShowItems, falling back to opening the folder). Returns at once; `done` runs on the main loop.
  virtual void reveal_in_folder(const std::filesystem::path& path, std::function<void(Result<>)> done) = 0;
  // The answer (true for OK) arrives on the main loop.
  virtual void message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> answered) = 0;
  // Brings every open dialog of the application (message dialogs, whatever their parent, and the
  // About box) above its windows, oldest first, so that the newest holds the keyboard focus. Call
  // it after a window was brought forward: a dialog modal to that window would otherwise stay
  // behind it, unseen, while it takes the keys typed into the window.
  virtual void present_dialogs() = 0;
  [[nodiscard]] virtual Result<> show_about(const AboutInfo& about) = 0;
  // Safe anywhere. A desktop notification sent as the application (its name, icon and desktop
  // entry), clickable when `spec.clicked` is set (Linux: the "default" action, where the server
  // offers actions; a click is taken only from the server and only for a notification of this
  // process that the server has not closed). Returns at once, so a slow or hung notification
  // server never holds up the caller; `done` runs on the main loop with the outcome.
  virtual void notify(NotificationSpec spec, std::function<void(Result<>)> done) = 0;
  // Safe anywhere, blocking: call it from a worker thread.
  [[nodiscard]] virtual Result<HttpResponse> http_get(const HttpRequest& request) = 0;
  // Asks the user in a native dialog for the user name and password of the proxy `proxy`
  // ("host:port", as an Errc::proxy_sign_in names it), with a choice to remember them in the
  // desktop's keyring. `done(true)` on the main loop once entered: from then on the HTTP client
  // and the engine sign in to that proxy with them; `done(false)` when the user declined. The
  // password never reaches the caller.
  virtual void proxy_sign_in(const std::string& proxy, std::function<void(bool)> done) = 0;
  // Asks the user in a native dialog for the PIN of the token `token` (its label, as an
  // Errc::certificate_pin names it) whose client certificate the console host asks for.
  // `done(true)` on the main loop once entered: from then on the HTTP client and the engine offer
  // it once to each request the token asks it for; `done(false)` when the user declined. The PIN
  // never reaches the caller.
  virtual void certificate_pin(const std::string& token, std::function<void(bool)> done) = 0;
  // Asks the user in a native dialog which of the client certificates that fit (as an
  // Errc::certificate_choice found) to sign in with; `done` on the main loop with the chosen one's
  // address, which the HTTP client and the engine present from then on, or nothing when the user
  // declined. `prefer_client_certificate` hands in the address chosen in an earlier run.
  virtual void choose_client_certificate(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void prefer_client_certificate(const std::string& address) = 0;
  // Asks the user in the desktop's file chooser for a PKCS#12 file (.p12, .pfx) holding the
  // certificate to sign in with; `done` on the main loop with the file's address ("file://…"),
  // which the HTTP client and the engine present from then on (as `prefer_client_certificate`
  // does), or nothing when the user declined. The file is read later, off the main loop.
  virtual void choose_certificate_file(std::function<void(std::optional<std::string>)> done) = 0;
  // Asks the user in a native dialog for the password of the certificate file `file` (its name,
  // as an Errc::certificate_password names it), with a choice to remember it in the desktop's
  // keyring. `done(true)` on the main loop once entered: from then on the HTTP client opens the
  // file with it; `done(false)` when the user declined. The password never reaches the caller.
  virtual void certificate_password(const std::string& file, std::function<void(bool)> done) = 0;

  // Updates.
  // Safe anywhere, blocking: streams a GET's body to `sink`; the answer's status and length.
  [[nodiscard]] virtual Result<HttpDownloadHead> http_download(const HttpDownload& request,
                                                               const HttpDownloadSink& sink) = 0;
  // Safe anywhere, blocking: hands a verified package to the system's package service and waits
  // for the outcome, with a progress window of the backend's own. Linux: kind "deb" goes to
  // PackageKit over the system bus; whatever authorisation the system's policy asks for is the
  // system's to ask.
  [[nodiscard]] virtual Result<> install_package(const InstallRequest& request) = 0;

  // Main loop only: calls `changed` on the main loop whenever an entry of `folder` is created,
  // replaced, changed or removed, for the rest of the program's life (Linux: inotify through a
  // GIO file monitor; nothing polls). Errors: unsupported, io.
  [[nodiscard]] virtual Result<> watch_folder(const std::filesystem::path& folder, std::function<void()> changed) = 0;

  // Safe anywhere, returns at once: the update's progress window follows `progress`.
  virtual void update_progress(const UpdateProgress& progress) = 0;
};

// Loads the real backend. Linux: opens the GTK backend library only now, after the
// single-instance check, so that a second launch never pays for the GUI stack.
Result<std::unique_ptr<Backend>> load_gtk_backend();

}  // namespace kv::platform
