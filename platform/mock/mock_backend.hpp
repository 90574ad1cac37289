// An in-memory backend for unit tests.
//
// Every backend operation (all but start, run, post, post_after, spawn and now) is recorded in `calls` as one readable
// line ("navigate main https://...", "eval titlebar window.__kv && ...") and acts on plain records of windows,
// webviews, menus and the tray. Nothing happens on its own: a test raises the events a real toolkit would (page loads,
// titles, renderer failures, window events, key presses, menu clicks, dialog answers), moves the clock, and drains the
// main-loop queue and the spawned tasks step by step.
//
// State changes requested through the backend (set_inner_size, maximize, set_zoom, ...) change
// the records but raise no events; a test raises the event it wants to see handled. The one
// exception is navigation: like the engine, the mock asks the webview's navigation handler
// before it loads any address, the first one included.
//
// Every call that returns a Result can be made to fail once with `fail_next("<call name>")`,
// e.g. fail_next("inner_size"); the error is Errc::failed with "mock: <name> failed".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend.hpp"
#include "platform/commands.hpp"

namespace kv::platform::mock {

class MockBackend : public Backend {
 public:
  struct Window {
    WindowSpec spec;
    WindowEventHandler handler;
    PhysicalSize inner;
    PhysicalPosition position;
    double scale = 1.0;
    bool visible = true, focused = false, minimized = false, maximized = false, fullscreen = false;
    bool on_top = false;
    bool urgent = false;  // the urgency hint (set_urgency); the window system never clears it
    std::string title;
    std::vector<KeyBinding> key_bindings;
  };

  struct PendingEval {
    std::string script;
    EvalCallback callback;
  };

  struct Webview {
    std::string window;
    WebviewSpec spec;
    LogicalRect bounds;
    bool visible = true, focused = false;
    std::string url;  // the address currently loaded
    double zoom = 1.0;
    // The renderer's resident size as renderer_resident_bytes reads it; none while the renderer
    // has not told which process it is. end_renderer takes it away (a new renderer tells anew).
    std::optional<std::uint64_t> renderer_resident;
    std::vector<std::string> scripts;  // every script evaluated, in order, with or without result
    std::deque<PendingEval> pending_evals;
    struct PendingCount {
      std::string text;
      unsigned limit = 0;
      std::function<void(Result<unsigned>)> done;
    };
    std::deque<PendingCount> pending_counts;  // count_matches calls waiting for complete_count
    PopupOpener opener_token;
    // The engine controller's side.
    std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
    bool browser_keys_enabled = true;
    std::function<void(const NavigationCompleted&)> on_navigation_completed;
    std::function<void(const ProcessFailed&)> on_process_failed;
    std::function<void(double)> on_zoom_changed;
  };

  struct MenuRecord {
    MenuSpec spec;
    Menu menu;
    std::map<std::string, std::string> details;  // entry id -> the text beside it
  };
  struct CheckRecord {
    MenuId menu;
    std::string id;
    bool checked = false;
    bool enabled = true;
  };

  // The row of menu titles whose menu is open, as popup_menu_bar left it.
  struct MenuBarSession {
    std::string window;
    std::vector<MenuBarTitle> titles;
    std::size_t index = 0;
    std::function<void(std::optional<MenuId>)> shown;
  };

  struct Dialog {
    MessageDialogSpec spec;
    std::function<void(bool)> answered;
    // A dialog takes the keyboard focus when it opens and when dialogs are presented; focusing
    // a window takes it away again (the dialog then stays behind the window).
    bool focused = false;
  };

  // An `run` loop that runs out of work without an exit request ends with this code, so that a
  // test never hangs waiting for events nobody will raise.
  static constexpr int idle_exit = -1;

  MockBackend();
  ~MockBackend() override;

  // ---- what the backend holds; tests read these directly ----
  std::map<std::string, Window> windows;
  std::map<std::string, Webview> webviews;
  std::map<std::uint32_t, MenuRecord> menus;
  std::map<std::uint32_t, CheckRecord> check_items;
  std::optional<TraySpec> tray;
  bool tray_attention = false;             // set_tray_attention
  std::optional<MenuBarSession> menu_bar;  // while a menu of a row of titles is open
  std::deque<Dialog> dialogs;              // waiting for an answer, oldest first
  // Proxy sign-in dialogs waiting for an answer, oldest first: the proxy each names.
  std::deque<std::pair<std::string, std::function<void(bool)>>> proxy_sign_ins;
  // PIN dialogs waiting for an answer, oldest first: the token each names.
  std::deque<std::pair<std::string, std::function<void(bool)>>> certificate_pins;
  // Certificate choosers waiting for an answer, oldest first; the address handed in as preferred.
  std::deque<std::function<void(std::optional<std::string>)>> certificate_choosers;
  std::string preferred_certificate;
  // Certificate file choosers and certificate file password dialogs waiting for an answer, oldest
  // first; each password dialog with the file it names.
  std::deque<std::function<void(std::optional<std::string>)>> certificate_file_choosers;
  std::deque<std::pair<std::string, std::function<void(bool)>>> certificate_passwords;
  std::vector<AboutInfo> about_boxes;
  std::vector<std::string> opened_urls;
  std::vector<std::filesystem::path> revealed_paths;
  std::vector<std::filesystem::path> opened_files;
  std::optional<Context> started_with;  // set by `start`
  BackendCallbacks callbacks;

  // ---- settings a test may change before or during a run ----
  std::vector<MonitorArea> monitor_areas{{0, 0, 1920, 1080}};
  double default_scale = 1.0;  // scale factor of new windows
  bool tray_host = true;       // whether a tray host shows the icon; change it with set_tray_host
  bool window_icon = true;
  bool keep_above = true;  // what can_keep_above answers
  bool engine_available = true;
  std::function<bool()> on_idle;  // runs when the loop has no work; true: it raised more

  // ---- the call log (written under a lock; read it while no spawned task runs) ----
  std::vector<std::string> calls;
  std::vector<std::string> call_log() const;
  bool was_called(const std::string& line) const;  // an exact line of `calls`

  // ---- control surface ----
  void fail_next(const std::string& call);
  void fail_next_with(const std::string& call, Errc code);  // the same, failing with `code`
  // Moves the clock; tasks of post_after whose time has come join the main-loop queue.
  void advance(std::chrono::milliseconds by);

  // Main-loop queue: runs the oldest posted task; false when there is none.
  bool run_next_posted();
  // Runs posted tasks until the queue is empty (tasks posted meanwhile included); the count.
  std::size_t run_posted();
  std::size_t posted_count() const;
  // Runs spawned tasks on the calling thread until none is queued; the count.
  std::size_t run_spawned();
  std::size_t spawned_count() const;
  std::optional<int> exit_requested() const;

  // Window events: updates the window's record (size, position, scale, focus), then calls the
  // application's window_event callback and the window's own handler. A close request nobody
  // prevented closes the window and its webviews. Returns the event as the handlers left it.
  WindowEvent raise_window_event(const std::string& label, WindowEvent event);

  // Webview events; false (or the engine's default) when the webview or its handler is missing.
  // A navigation the page starts. Like WebKitGTK, the mock first asks with the frame unknown; a
  // handler that answers ask_when_frame_known is asked again with `request.frame` (main when left
  // unknown), as the engine does once the response is in. A main frame allowed loads the address.
  NavigationDecision raise_navigation(const std::string& label, NavigationRequest request);
  NavigationDecision raise_navigation(const std::string& label, const std::string& url) {
    return raise_navigation(label, NavigationRequest{.url = url});
  }
  NewWindowDecision raise_new_window(const std::string& label, NewWindowRequest request);
  bool raise_page_load(const std::string& label, const std::string& url, PageLoadEvent event);
  bool raise_title(const std::string& label, const std::string& title);
  PermissionDecision raise_permission(const std::string& label, PermissionKind kind);
  // A page's web notification; false without the webview or its handler (the engine's own).
  bool raise_web_notification(const std::string& label, const WebNotification& notification);
  // A page's command call, as the GTK bridge hands it on: refused when the webview has no command
  // bridge or no grant names it; otherwise the gate gets it with the webview's current address.
  CommandResult raise_page_command(const std::string& label, const std::string& command,
                                   nlohmann::json args = nlohmann::json::object());
  // A webview download's event, as the engine reports it. A `requested` one the handler accepts
  // is running until its `finished` is raised; cancel_download ends a running one the way the
  // engine does: its handler hears `finished` with `cancelled` set, through the main-loop queue.
  bool raise_download(const std::string& label, DownloadEvent& event);
  // A successful navigation with an address makes it the webview's address; a failed one keeps
  // the address of the page before it, as WebKitGTK reports it while the failure is handled.
  bool raise_navigation_completed(const std::string& label, const NavigationCompleted& event);
  bool raise_process_failed(const std::string& label, const ProcessFailed& event);
  bool raise_zoom_changed(const std::string& label, double factor);  // also sets the zoom
  // Completes the oldest pending eval_with_result of the webview.
  bool complete_eval(const std::string& label, const std::string& json);
  bool fail_eval(const std::string& label, Error error);
  // Answers the oldest pending count_matches of the webview with `count`, capped as the engine
  // caps it (limit + 1 means more).
  bool complete_count(const std::string& label, unsigned count);

  // Presses keys in a window: a key binding with an equal accelerator reports its id as a menu
  // event. False when no binding matches.
  bool press_key(const std::string& window_label, const std::string& accelerator);
  // Presses the pointer's back (8) or forward (9) button over a webview: the id its spec gives
  // that button is reported as a menu event. False when it gives none (the engine's own).
  bool press_pointer_button(const std::string& webview_label, unsigned button);
  // Clicks a menu entry by id; a check item flips its mark first, as the toolkit does. False
  // when no enabled entry has that id.
  bool click_menu_item(const std::string& id);
  bool click_tray();
  // Chooses one of our own entries in a webview's page menu; false when it has none with that id.
  bool choose_page_menu_item(const std::string& label, const std::string& id);
  // While a menu bar's menu is open, as the toolkit does: Left (-1) or Right (+1) opens the
  // neighbouring menu; the pointer at `point` on another title opens that one; Escape (or a click
  // elsewhere) closes the row. Each tells the row's `shown`; false when no row is open (or, for
  // the pointer, it is on no other title).
  bool move_in_menu_bar(int step);
  bool hover_menu_bar(LogicalPosition point);
  bool close_menu_bar();
  // A tray host appears (true) or goes away (false): tells the tray's owner when the icon exists
  // and the answer changes, as the toolkit does.
  void set_tray_host(bool shown);
  // Answers the oldest open message dialog; false when none is open.
  bool answer_dialog(bool ok);
  // Answers the oldest open proxy sign-in dialog (true: the user signed in); false when none is open.
  bool answer_proxy_sign_in(bool signed_in);
  // Answers the oldest open PIN dialog (true: the user entered a PIN); false when none is open.
  bool answer_certificate_pin(bool entered);
  // The oldest certificate file chooser gets `address` (nothing: declined); false when none waits.
  bool answer_certificate_file_chooser(std::optional<std::string> address);
  bool answer_certificate_password(bool entered);
  // Answers the oldest open certificate chooser with `address` (nothing: declined).
  bool answer_certificate_chooser(std::optional<std::string> address);

  // HTTP: every request to `url` gets this answer until scripted again; an unscripted address
  // fails as a network error.
  void respond(const std::string& url, HttpResponse response);
  void respond_error(const std::string& url, Error error);
  std::vector<HttpRequest> http_requests() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;  // title, body
  // The user clicks the notification shown `index`-th (counting from 0 over the run), as the
  // notification server reports it: its `clicked` runs at once. False when there is no such
  // notification, it has no click, or the server closed it.
  bool click_notification(std::size_t index);
  // The server closes the notification shown `index`-th (it timed out or was dismissed).
  void close_notification(std::size_t index);

  // Downloads: every download of `url` gets this answer until scripted again; an unscripted
  // address fails as a network error. The body arrives in the given chunks; `error_after`, when
  // set, ends the download with that error after the chunks (a connection cut off mid-way).
  struct DownloadAnswer {
    HttpDownloadHead head;
    std::vector<std::string> chunks;
    std::optional<Error> error_after;
    std::chrono::milliseconds gap_before_each{0};  // the clock is advanced by this before each chunk
  };
  void respond_download(const std::string& url, DownloadAnswer answer);
  std::vector<HttpDownload> download_requests() const;

  // Packages handed to install_package: the request and the file's bytes at that moment.
  struct InstalledPackage {
    InstallRequest request;
    std::string bytes;
    unsigned mode = 0;  // the file's permission bits
  };
  std::vector<InstalledPackage> installed_packages() const;
  // The outcome of the next install_package calls (success unless set).
  void set_install_result(Result<> result);

  // ---- Backend ----
  Result<> start(const Context& context, BackendCallbacks callbacks) override;
  int run(std::function<void()> on_ready) override;
  void request_exit(int code) override;
  void post(std::function<void()> task) override;
  // Held until the clock is advanced past the delay, then queued as if posted.
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void spawn(std::function<void()> task) override;
  MonoTime now() override;

  Result<> create_window(const WindowSpec& spec, WindowEventHandler handler) override;
  bool has_window(const std::string& label) override;
  std::vector<MonitorArea> monitors() override;
  Result<> set_window_event_handler(const std::string& label, WindowEventHandler handler) override;
  Result<PhysicalSize> inner_size(const std::string& label) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<> set_inner_size(const std::string& label, PhysicalSize size) override;
  Result<> set_position(const std::string& label, PhysicalPosition position) override;
  Result<> set_title(const std::string& label, const std::string& title) override;
  Result<> show(const std::string& label) override;
  Result<> hide(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<> focus(const std::string& label) override;
  // Whether the window holds the focus: `focus` and a `focused` event give it, an `unfocused`
  // event or focusing another window take it.
  Result<bool> is_active(const std::string& label) override;
  Result<> set_urgency(const std::string& label, bool urgent) override;
  Result<> minimize(const std::string& label) override;
  Result<> unminimize(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Result<> maximize(const std::string& label) override;
  Result<> unmaximize(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override;
  Result<> set_fullscreen(const std::string& label, bool on) override;
  Result<bool> is_fullscreen(const std::string& label) override;
  Result<bool> is_decorated(const std::string& label) override;
  Result<> set_always_on_top(const std::string& label, bool on) override;
  Result<> start_resize_drag(const std::string& label, ResizeDirection direction) override;
  Result<> start_move_drag(const std::string& label) override;
  Result<> set_key_bindings(const std::string& label, const std::vector<KeyBinding>& bindings) override;
  Result<> popup_menu(const std::string& window_label, MenuId menu, LogicalPosition at) override;
  Result<> popup_menu_bar(const std::string& window_label, std::vector<MenuBarTitle> titles, std::size_t index,
                          std::function<void(std::optional<MenuId>)> shown) override;
  Result<> show_hint(const std::string& label, const std::string& text) override;

  Result<> add_webview(const std::string& window_label, const WebviewSpec& spec, LogicalRect bounds) override;
  Result<> create_popup_window(const WindowSpec& window, const WebviewSpec& webview, PopupOpener opener) override;
  bool has_webview(const std::string& label) override;
  Result<> set_webview_bounds(const std::string& label, LogicalRect bounds) override;
  Result<> set_webview_visible(const std::string& label, bool visible) override;
  Result<> navigate(const std::string& label, const std::string& url) override;
  Result<> reload(const std::string& label) override;
  Result<> end_renderer(const std::string& label) override;
  Result<std::uint64_t> renderer_resident_bytes(const std::string& label) override;
  Result<> stop_loading(const std::string& label) override;
  Result<std::string> url(const std::string& label) override;
  Result<> eval(const std::string& label, const std::string& script) override;
  Result<> eval_with_result(const std::string& label, const std::string& script, EvalCallback callback) override;
  Result<> focus_webview(const std::string& label) override;
  Result<> print(const std::string& label) override;
  void count_matches(const std::string& label, const std::string& text, unsigned limit,
                     std::function<void(Result<unsigned>)> done) override;
  Result<> set_zoom(const std::string& label, double factor) override;
  Result<double> zoom(const std::string& label) override;
  void with_engine(const std::string& label, std::function<void(Result<Engine*>)> body) override;

  Result<Menu> create_menu(const MenuSpec& spec) override;
  Result<> replace_menu(MenuId menu, const MenuSpec& spec) override;
  Result<bool> is_checked(CheckItemId item) override;
  Result<> set_checked(CheckItemId item, bool checked) override;
  Result<> set_menu_item_detail(MenuId menu, const std::string& id, const std::string& detail) override;
  Result<bool> create_tray(const TraySpec& spec) override;
  Result<> set_tray_tooltip(const std::string& tooltip) override;
  Result<> set_tray_attention(bool attention) override;
  bool has_window_icon() override;
  bool can_keep_above() override;

  Result<> open_url(const std::string& url) override;
  Result<> open_file(const std::filesystem::path& path) override;
  Result<> cancel_download(std::uint64_t id) override;
  void reveal_in_folder(const std::filesystem::path& path, std::function<void(Result<>)> done) override;
  void message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> answered) override;
  void present_dialogs() override;
  void proxy_sign_in(const std::string& proxy, std::function<void(bool)> done) override;
  void certificate_pin(const std::string& token, std::function<void(bool)> done) override;
  void choose_client_certificate(std::function<void(std::optional<std::string>)> done) override;
  void prefer_client_certificate(const std::string& address) override;
  void choose_certificate_file(std::function<void(std::optional<std::string>)> done) override;
  void certificate_password(const std::string& file, std::function<void(bool)> done) override;
  Result<> show_about(const AboutInfo& about) override;
  void notify(NotificationSpec spec, std::function<void(Result<>)> done) override;
  Result<HttpResponse> http_get(const HttpRequest& request) override;
  Result<HttpDownloadHead> http_download(const HttpDownload& request, const HttpDownloadSink& sink) override;
  Result<> install_package(const InstallRequest& request) override;
  Result<> watch_folder(const std::filesystem::path& folder, std::function<void()> changed) override;

  // ---- folder watches ----
  // The folders watched and their callbacks; `folder_changed` runs the callbacks of one, as a
  // change under the real monitor does (on the main loop).
  std::vector<std::pair<std::filesystem::path, std::function<void()>>> watched_folders;
  bool folder_changed(const std::filesystem::path& folder);
  void update_progress(const UpdateProgress& progress) override;

 private:
  class MockEngine;

  void record(std::string line);
  // The scripted failure of `call`, consumed; success when none is scripted.
  Result<> check(const std::string& call);
  Result<Window*> window(const std::string& label);
  Result<Webview*> webview(const std::string& label);
  // Asks the navigation handler and loads the address when allowed.
  void load(Webview& view, const std::string& url);

  mutable std::mutex mutex_;  // guards the call log, failures, queues, clock, HTTP and notifications
  std::map<std::string, std::deque<Errc>> failures_;
  std::deque<std::function<void()>> posted_;
  std::multimap<MonoTime, std::function<void()>> delayed_;
  std::deque<std::function<void()>> spawned_;
  std::optional<int> exit_code_;
  MonoTime clock_;
  std::map<std::string, Result<HttpResponse>> http_answers_;
  std::vector<HttpRequest> http_requests_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::function<void()>> notification_clicks_;  // per notification shown; empty: none or closed
  std::map<std::string, Result<DownloadAnswer>> download_answers_;
  std::map<std::uint64_t, std::string> running_downloads_;  // id -> the webview's label
  std::vector<HttpDownload> download_requests_;
  std::vector<InstalledPackage> installed_;
  Result<> install_result_;
  std::uint32_t next_menu_id_ = 1;
  std::uint32_t next_check_id_ = 1;
  std::uint64_t next_opener_token_ = 1;
};

}  // namespace kv::platform::mock
