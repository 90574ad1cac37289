// Private to the GTK backend: the backend class and the records it keeps per window and webview.
//
// Everything here is main-loop only, except post(), spawn(), request_exit(), now(), notify()
// http_get(), http_download() and install_package(), which are safe anywhere.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/core/fd.hpp"
#include "platform/gtk/glib_util.hpp"

namespace kv::platform::gtk {

class GtkBackend;

struct WindowRecord {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;  // the toplevel; GTK owns it, `window_ref` keeps it addressable
  ObjectRef<GtkWindow> window_ref;
  GtkWidget* overlay = nullptr;  // holds the webviews at their bounds
  ObjectRef<GtkCssProvider> css;
  WindowEventHandler handler;
  PhysicalSize size;
  PhysicalPosition position;
  int scale = 1;
  GdkWindowState state = GdkWindowState(0);
  bool geometry_check_pending = false;
  bool destroyed = false;
  std::string last_focused_webview;
  bool show_when_ready = false;    // a popup shown once the engine says its content is ready
  bool placed = false;             // built with a position of its own: a page's wish does not move it
  GtkWidget* hint = nullptr;       // the hint label in the overlay, once one was shown
  SourceId hint_timer;             // hides the hint
  bool mnemonic_key_held = false;  // Alt went down on its own and is not known to be up again
  std::deque<SignalConnection> connections;
};

struct WebviewRecord {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;
  ObjectRef<WebKitWebView> view_ref;
  ObjectRef<WebKitUserContentManager> content;
  ObjectRef<WebKitSettings> settings;
  WebviewHandlers handlers;
  LogicalRect bounds;
  std::uint64_t token = 0;
  bool popup = false;
  bool above_others = false;
  bool browser_keys = true;
  std::vector<PageMenuItem> page_menu_items;  // our own entries at the end of the page menu
  bool pointer_on_editing = false;            // the pointer is over a text field or a selection
  // Menu events of the pointer's back and forward buttons; empty: the engine's own handling.
  std::string back_button_id, forward_button_id;
  // Set once the current load was reported as failed, so its "finished" reports nothing more.
  bool load_failed = false;
  // WebKit's error page for a failed load is loaded under the failing address; its load events
  // are not the page's and are not reported.
  std::optional<std::string> error_page_uri;
  bool in_error_page = false;
  // Navigations let through until the engine tells which frame they load into; the decision is
  // asked again then. A few at most: the oldest go first.
  struct FrameUnknown {
    std::string uri;
    NavigationRequest request;
  };
  std::deque<FrameUnknown> frame_unknown;
  // The latest addresses navigated to on a user gesture, so a response can tell whether its
  // load followed one. Only gestures are kept: a page cannot push them out on its own.
  std::deque<std::string> gesture_uris;
  // A main-frame load refused once its frame was known: its failure and its finish are not the
  // page's and are not reported.
  bool refused_load = false;
  // Counts the navigations and reloads asked for through the backend, so a signal handler can
  // tell whether the shell sent the webview elsewhere while it ran.
  std::uint64_t loads_requested = 0;
  // The address of the document the view holds since its last committed load. During a
  // navigation the view already names the next address while the old document still runs.
  std::string committed_uri;
  std::uint64_t loads_at_commit = 0;  // loads_requested when that document committed
  // Runs while a load waits for its response (webview_signals.cpp).
  SourceId response_timer;
  std::function<void(const NavigationCompleted&)> on_navigation_completed;
  std::function<void(const ProcessFailed&)> on_process_failed;
  std::function<void(double)> on_zoom_changed;
  // Waiting for the find controller's match counts, oldest first; the controller answers in order.
  struct CountWaiter {
    unsigned limit = 0;
    std::function<void(Result<unsigned>)> done;
  };
  std::deque<CountWaiter> count_waiters;
  bool counting_connected = false;
  std::unique_ptr<Engine> engine;
  // The renderer's /proc/PID/statm, once its web process told which one it is (the web-process
  // module of the main context); `renderer_pid` the number it told.
  UniqueFd renderer_statm;
  std::int64_t renderer_pid = 0;
  bool renderer_report_refused = false;  // a report was refused (and logged) already
  std::deque<SignalConnection> connections;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<> start(const Context& context, BackendCallbacks callbacks) override;
  int run(std::function<void()> on_ready) override;
  void request_exit(int code) override;
  void post(std::function<void()> task) override;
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
  void update_progress(const UpdateProgress& progress) override;

  // ---- shared between the backend's own files ----
  const Context& context() const { return context_; }
  const BackendCallbacks& callbacks() const { return callbacks_; }
  WindowRecord* find_window(const std::string& label);
  WebviewRecord* find_webview(const std::string& label);
  WebviewRecord* find_webview_by_token(std::uint64_t token);
  // Delivers one window event: the application's observer first, then the window's handler.
  void dispatch_window_event(WindowRecord& record, WindowEvent& event);
  // Reports a menu event on the main loop, as a click on a menu entry does.
  void report_menu_event(const std::string& id);
  // Compares the window's size, position and scale with the last seen and reports changes.
  void check_geometry(WindowRecord& record);
  void forget_window(const std::string& label);
  // The command bridge of one webview (bridge.cpp).
  void install_bridge(WebviewRecord& record);
  // The webview's signals (webviews.cpp).
  void connect_webview(WebviewRecord& record);
  // The asset scheme on one web context (assets.cpp).
  void register_asset_scheme(WebKitWebContext* context);
  // Called from the global event hook with every event, before GTK handles it: remembers the
  // last button press for window drags and starts a pending move once the pointer moves
  // (drag_watch.cpp).
  void watch_pointer(const GdkEvent& event);

  // A popup built by create_popup_window while the engine's "create" signal is being answered.
  struct PendingPopup {
    std::uint64_t opener = 0;
    std::string label;
  };
  std::optional<PendingPopup> pending_popup;

 private:
  struct PressRecord {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
  };

  Result<WindowRecord*> build_window(const WindowSpec& spec, WindowEventHandler handler, bool show_now);
  Result<WebviewRecord*> build_webview(WindowRecord& window, const WebviewSpec& spec, LogicalRect bounds,
                                       WebKitWebView* related);
  Result<GtkWindow*> window_of(const std::string& label);
  GtkWindow* dialog_parent();
  void drain_posted();
  void handle_download(WebKitDownload* download);

  Context context_;
  BackendCallbacks callbacks_;
  bool started_ = false;
  MainLoopRef loop_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};

  std::mutex posted_lock_;
  std::deque<std::function<void()>> posted_;
  bool drain_scheduled_ = false;  // guarded by posted_lock_

  ObjectRef<WebKitWebsiteDataManager> data_manager_;
  ObjectRef<WebKitWebContext> web_context_;
  // Renderers of webviews that show only packaged pages: the same data, processes of their own.
  ObjectRef<WebKitWebContext> packaged_context_;
  ObjectRef<GdkPixbuf> window_icon_;
  ObjectRef<GdkPixbuf> about_logo_;  // the large logo, loaded the first time the About box opens
  std::optional<WebKitHardwareAccelerationPolicy> acceleration_policy_;

  std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
  std::map<std::string, std::unique_ptr<WebviewRecord>> webviews_;
  std::uint64_t next_token_ = 1;
  std::string popup_window_label_;  // the window whose popup menu is open, for edit commands
  std::optional<PressRecord> last_press_;
  // A move asked for by the page, begun only once the held button moves: a press that ends
  // without moving stays the page's, so its double click still reaches it.
  struct PendingMove {
    std::string window_label;
    PressRecord press;
  };
  std::optional<PendingMove> pending_move_;
  guint signal_sources_[2] = {0, 0};
};

// ---- drag_watch.cpp: the process-wide GDK event hook ----
// Every GDK event passes `backend.watch_pointer` before GTK handles it, until the backend is
// forgotten.
void install_event_hook(GtkBackend& backend);
void forget_event_hook(GtkBackend& backend);

}  // namespace kv::platform::gtk
