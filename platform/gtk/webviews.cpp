// Webviews of the GTK backend: WebKitWebViews placed in a window's overlay, the engine signals
// translated into the framework's handlers, popups, downloads, and the engine controller.
#include <cmath>
#include <filesystem>

#include "platform/folders.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/web_errors.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

WebviewRecord* record_of(gpointer data) { return static_cast<WebviewRecord*>(data); }

std::string current_uri(WebKitWebView* view) { return text_or_empty(webkit_web_view_get_uri(view)); }

// The engine controller: the few engine settings and events the shell reaches past the
// framework's own webview operations.
class GtkEngine final : public Engine {
 public:
  explicit GtkEngine(WebviewRecord& record) : record_(record) {}

  Result<std::string> user_agent() override {
    return text_or_empty(webkit_settings_get_user_agent(record_.settings.get()));
  }
  Result<> set_user_agent(const std::string& user_agent) override {
    webkit_settings_set_user_agent(record_.settings.get(), user_agent.c_str());
    return {};
  }
  Result<> set_browser_keys_enabled(bool enabled) override {
    // WebKitGTK has no browser keys of its own; the window's accelerators come first anyway.
    record_.browser_keys = enabled;
    return {};
  }
  Result<std::string> source() override {
    const char* uri = webkit_web_view_get_uri(record_.view);
    if (uri == nullptr) return fail(Errc::not_found, "the webview " + record_.label + " has no address");
    return std::string(uri);
  }
  Result<> on_navigation_completed(std::function<void(const NavigationCompleted&)> handler) override {
    record_.on_navigation_completed = std::move(handler);
    return {};
  }
  Result<> on_process_failed(std::function<void(const ProcessFailed&)> handler) override {
    record_.on_process_failed = std::move(handler);
    return {};
  }
  Result<> on_zoom_changed(std::function<void(double factor)> handler) override {
    record_.on_zoom_changed = std::move(handler);
    return {};
  }

 private:
  WebviewRecord& record_;
};

void report_completion(WebviewRecord& record, const NavigationCompleted& completed) {
  if (record.on_navigation_completed) {
    auto handler = record.on_navigation_completed;
    handler(completed);
  }
}

void report_process_failure(WebviewRecord& record, int kind) {
  if (record.on_process_failed) {
    auto handler = record.on_process_failed;
    handler(ProcessFailed{kind});
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!record.handlers.navigation) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    auto handler = record.handlers.navigation;
    if (handler(uri) == NavigationDecision::refuse) {
      webkit_policy_decision_ignore(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The "create" signal that follows asks the new-window handler.
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A page the engine cannot show is downloaded, as other engines do; WebKit would drop it.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;  // WebKit's default (attachments are downloaded, the rest shown)
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  WebviewRecord& record = *record_of(data);
  GtkBackend* backend = record.backend;
  if (!record.handlers.new_window) return nullptr;
  NewWindowRequest request;
  request.url = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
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
  if (geometry.width > 100 && geometry.height > 100) gtk_window_resize(window->window, geometry.width, geometry.height);
  if (geometry.x != 0 || geometry.y != 0) {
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
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer close_data) -> gboolean {
        auto* close = static_cast<Close*>(close_data);
        if (WindowRecord* window = close->backend->find_window(close->label)) {
          gtk_widget_destroy(GTK_WIDGET(window->window));
        }
        return G_SOURCE_REMOVE;
      },
      new Close{record.backend, record.window_label}, +[](gpointer close_data) { delete static_cast<Close*>(close_data); });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  WebviewRecord& record = *record_of(data);
  const std::string uri = current_uri(view);
  if (event == WEBKIT_LOAD_STARTED && record.error_page_uri && *record.error_page_uri == uri) {
    // WebKit's own error page for the load that just failed: not a navigation of the page's.
    record.error_page_uri.reset();
    record.in_error_page = true;
    return;
  }
  if (record.in_error_page) {
    if (event == WEBKIT_LOAD_FINISHED) record.in_error_page = false;
    if (event != WEBKIT_LOAD_STARTED) return;
    record.in_error_page = false;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    record.error_page_uri.reset();
    record.load_failed = false;
    if (record.handlers.page_load) {
      auto handler = record.handlers.page_load;
      handler(uri, PageLoadEvent::started);
    }
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  GtkBackend* backend = record.backend;
  const std::string label = record.label;
  const bool failed = std::exchange(record.load_failed, false);
  if (!failed) {
    NavigationCompleted completed;
    completed.success = true;
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
      if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
        const guint status = webkit_uri_response_get_status_code(response);
        if (status != 0) completed.http_status = static_cast<int>(status);
      }
    }
    report_completion(record, completed);
  }
  // The record may have gone with a navigation the completion handler started; look again.
  if (WebviewRecord* current = backend->find_webview(label); current != nullptr && current->handlers.page_load) {
    auto handler = current->handlers.page_load;
    handler(current_uri(view), PageLoadEvent::finished);
  }
}

// Failures after which WebKit shows no error page of its own.
bool quiet_failure(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (!quiet_failure(error)) record.error_page_uri = text_or_empty(failing_uri);
  if (record.load_failed) return FALSE;  // already reported (a TLS failure)
  record.load_failed = true;
  NavigationCompleted completed;
  completed.success = false;
  completed.web_error = web_error_status(error);
  report_completion(record, completed);
  return FALSE;  // WebKit's own error page stays
}

gboolean on_load_failed_tls(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags flags, gpointer data) {
  WebviewRecord& record = *record_of(data);
  record.load_failed = true;
  NavigationCompleted completed;
  completed.success = false;
  completed.web_error = certificate_error_status(flags);
  report_completion(record, completed);
  return FALSE;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (!record.handlers.document_title) return;
  auto handler = record.handlers.document_title;
  handler(text_or_empty(webkit_web_view_get_title(view)));
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (!record.handlers.permission) return FALSE;
  PermissionKind kind = PermissionKind::other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media)) {
      kind = PermissionKind::microphone;
    }
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::notifications;
  }
  if (kind == PermissionKind::other) return FALSE;  // WebKit's default
  auto handler = record.handlers.permission;
  switch (handler(kind)) {
    case PermissionDecision::allow:
      webkit_permission_request_allow(request);
      return TRUE;
    case PermissionDecision::deny:
      webkit_permission_request_deny(request);
      return TRUE;
    case PermissionDecision::engine_default:
      return FALSE;
  }
  return FALSE;
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // Crashed or over its memory limit: the renderer ended.
  report_process_failure(*record_of(data), 1);
}

void on_responsive(WebKitWebView* view, GParamSpec*, gpointer data) {
  if (webkit_web_view_get_is_web_process_responsive(view)) return;
  report_process_failure(*record_of(data), 2);
}

void on_zoom(WebKitWebView* view, GParamSpec*, gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (!record.on_zoom_changed) return;
  auto handler = record.on_zoom_changed;
  handler(webkit_web_view_get_zoom_level(view));
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (WindowRecord* window = record.backend->find_window(record.window_label)) {
    window->last_focused_webview = record.label;
  }
  return FALSE;
}

GdkRGBA gdk_colour(const Rgba& colour) {
  return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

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

WebviewRecord* GtkBackend::find_webview(const std::string& label) {
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second.get();
}

WebviewRecord* GtkBackend::find_webview_by_token(std::uint64_t token) {
  for (auto& [label, record] : webviews_) {
    if (record->token == token) return record.get();
  }
  return nullptr;
}

void GtkBackend::connect_webview(WebviewRecord& record) {
  auto connect = [&record](gpointer instance, const char* signal, GCallback callback) {
    record.connections.emplace_back(instance, g_signal_connect(instance, signal, callback, &record));
  };
  WebKitWebView* view = record.view;
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(view, "create", G_CALLBACK(on_create));
  connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show));
  connect(view, "close", G_CALLBACK(on_close));
  connect(view, "load-changed", G_CALLBACK(on_load_changed));
  connect(view, "load-failed", G_CALLBACK(on_load_failed));
  connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls));
  connect(view, "notify::title", G_CALLBACK(on_title));
  connect(view, "permission-request", G_CALLBACK(on_permission));
  connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated));
  connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive));
  connect(view, "notify::zoom-level", G_CALLBACK(on_zoom));
  connect(view, "focus-in-event", G_CALLBACK(on_focus_in));
}

Result<WebviewRecord*> GtkBackend::build_webview(WindowRecord& window, const WebviewSpec& spec, LogicalRect bounds,
                                                 WebKitWebView* related) {
  if (spec.label.empty()) return fail(Errc::refused, "a webview needs a label");
  if (find_webview(spec.label) != nullptr) return fail(Errc::refused, "a webview " + spec.label + " exists already");

  auto record = std::make_unique<WebviewRecord>();
  record->backend = this;
  record->label = spec.label;
  record->window_label = window.label;
  record->handlers = spec.handlers;
  record->bounds = bounds;
  record->token = next_token_++;
  record->popup = related != nullptr;

  record->settings = ObjectRef<WebKitSettings>::adopt(webkit_settings_new());
  WebKitSettings* settings = record->settings.get();
  if (acceleration_policy_) webkit_settings_set_hardware_acceleration_policy(settings, *acceleration_policy_);
  // getUserMedia exists only with media streams on; the permission handler decides who gets it.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Popups are the new-window handler's to decide, as in other engines.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  record->content = ObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Every webview gets its own web process, except a popup, which the engine must put with its
  // opener: the title-bar page never shares a renderer with the remote console.
  // A related view takes its opener's web context.
  auto* widget = static_cast<GtkWidget*>(
      related != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings, "user-content-manager",
                         record->content.get(), nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "settings", settings,
                         "user-content-manager", record->content.get(), nullptr));
  if (widget == nullptr) return fail(Errc::failed, "WebKit could not create the webview " + spec.label);
  record->view = WEBKIT_WEB_VIEW(widget);
  record->view_ref = ObjectRef<WebKitWebView>::share(record->view);
  g_object_set_data(G_OBJECT(widget), "kv-webview", record.get());

  install_bridge(*record);
  for (const auto& source : spec.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content.get(), script);
    webkit_user_script_unref(script);
  }
  const GdkRGBA background = gdk_colour(spec.background);
  webkit_web_view_set_background_color(record->view, &background);
  if (!spec.file_drop) gtk_drag_dest_unset(widget);
  record->engine = std::make_unique<GtkEngine>(*record);
  connect_webview(*record);

  gtk_overlay_add_overlay(GTK_OVERLAY(window.overlay), widget);
  gtk_widget_show(widget);
  WebviewRecord* raw = record.get();
  webviews_[spec.label] = std::move(record);
  return raw;
}

Result<> GtkBackend::add_webview(const std::string& window_label, const WebviewSpec& spec, LogicalRect bounds) {
  WindowRecord* window = find_window(window_label);
  if (window == nullptr) return fail(Errc::not_found, "no window " + window_label);
  auto built = build_webview(*window, spec, bounds, nullptr);
  if (!built) return std::unexpected(built.error());
  webkit_web_view_load_uri((*built)->view, spec.url.c_str());
  return {};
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
      g_signal_connect((*window)->window, "size-allocate", as_callback(+[](GtkWidget* widget, GdkRectangle*, gpointer data) {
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

bool GtkBackend::has_webview(const std::string& label) { return find_webview(label) != nullptr; }

Result<> GtkBackend::set_webview_bounds(const std::string& label, LogicalRect bounds) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  record->bounds = bounds;
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(record->view))) gtk_widget_queue_resize(parent);
  return {};
}

Result<> GtkBackend::set_webview_visible(const std::string& label, bool visible) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  gtk_widget_set_visible(GTK_WIDGET(record->view), visible ? TRUE : FALSE);
  return {};
}

Result<> GtkBackend::navigate(const std::string& label, const std::string& url) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  webkit_web_view_load_uri(record->view, url.c_str());
  return {};
}

Result<> GtkBackend::reload(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  webkit_web_view_reload(record->view);
  return {};
}

Result<std::string> GtkBackend::url(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  const char* uri = webkit_web_view_get_uri(record->view);
  if (uri == nullptr) return fail(Errc::not_found, "the webview " + label + " has no address");
  return std::string(uri);
}

Result<> GtkBackend::eval(const std::string& label, const std::string& script) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<> GtkBackend::eval_with_result(const std::string& label, const std::string& script, EvalCallback callback) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  auto* pending = new EvalCallback(std::move(callback));
  webkit_web_view_evaluate_javascript(
      record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalCallback> done(static_cast<EvalCallback*>(data));
        ErrorRef error;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
        if (value == nullptr) {
          if (*done) (*done)(fail(Errc::failed, error.message()));
          return;
        }
        auto owned = ObjectRef<JSCValue>::adopt(value);
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          if (gchar* text = jsc_value_to_json(value, 0)) json = take_string(text);
        }
        if (*done) (*done)(std::move(json));
      },
      pending);
  return {};
}

Result<> GtkBackend::focus_webview(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  gtk_widget_grab_focus(GTK_WIDGET(record->view));
  if (WindowRecord* window = find_window(record->window_label)) window->last_focused_webview = label;
  return {};
}

Result<> GtkBackend::print(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  WindowRecord* window = find_window(record->window_label);
  auto operation = ObjectRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(record->view));
  webkit_print_operation_run_dialog(operation.get(), window != nullptr ? window->window : nullptr);
  return {};
}

Result<> GtkBackend::set_zoom(const std::string& label, double factor) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  if (!(factor > 0) || !std::isfinite(factor)) return fail(Errc::refused, "a zoom factor must be positive");
  webkit_web_view_set_zoom_level(record->view, factor);
  return {};
}

Result<double> GtkBackend::zoom(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  return webkit_web_view_get_zoom_level(record->view);
}

void GtkBackend::with_engine(const std::string& label, std::function<void(Result<Engine*>)> body) {
  post([this, label, body = std::move(body)] {
    WebviewRecord* record = find_webview(label);
    if (record == nullptr) {
      body(fail(Errc::not_found, "no webview " + label));
      return;
    }
    body(record->engine.get());
  });
}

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
