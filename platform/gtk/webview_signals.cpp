// The engine's webview signals translated into the framework's handlers: navigation and response
// policy, loads and their failures, titles, permissions, renderer failures, zoom and focus.
#include <algorithm>
#include <memory>

#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/gtk/renderer_memory.hpp"
#include "platform/gtk/web_errors.hpp"
#include "platform/gtk/web_process/renderer_report.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

std::string current_uri(WebKitWebView* view) { return text_or_empty(webkit_web_view_get_uri(view)); }

NavigationCause cause_of(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationCause::link;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationCause::form;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationCause::back_forward;
    default:
      return NavigationCause::other;
  }
}

NavigationRequest request_of(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string method = text_or_empty(webkit_uri_request_get_http_method(request));
  return NavigationRequest{
      .url = text_or_empty(webkit_uri_request_get_uri(request)),
      .frame = FrameKind::unknown,
      .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
      .cause = cause_of(webkit_navigation_action_get_navigation_type(action)),
      .has_body = !method.empty() && method != "GET" && method != "HEAD",
  };
}

constexpr std::size_t frame_unknown_limit = 32;

// Content-Disposition: attachment, which the engine's own policy downloads.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (headers == nullptr) return false;
  char* disposition = nullptr;
  if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  const bool attachment = disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// WebKitGTK 4.1 asks for a navigation decision without saying which frame navigates (the main
// frame's "location = ..." and an iframe's src look alike). A handler that needs to know lets the
// load start; it is asked again with the frame when the engine tells: the response policy knows
// the main frame's main resource, and a main-frame load that fails first says so by failing.
NavigationDecision decide_with_frame(WebviewRecord& record, const std::string& uri, FrameKind frame) {
  NavigationRequest request{.url = uri};
  auto& waiting = record.frame_unknown;
  if (auto it = std::ranges::find(waiting, uri, &WebviewRecord::FrameUnknown::uri); it != waiting.end()) {
    request = std::move(it->request);
    waiting.erase(it);
  }
  request.frame = frame;
  if (!record.handlers.navigation) return NavigationDecision::allow;
  auto handler = record.handlers.navigation;
  return handler(request) == NavigationDecision::allow ? NavigationDecision::allow : NavigationDecision::refuse;
}

bool waits_for_frame(const WebviewRecord& record, const std::string& uri) {
  return std::ranges::find(record.frame_unknown, uri, &WebviewRecord::FrameUnknown::uri) != record.frame_unknown.end();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!record.handlers.navigation) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationRequest request = request_of(action);
    if (request.user_gesture) {
      if (record.gesture_uris.size() >= frame_unknown_limit) record.gesture_uris.pop_front();
      record.gesture_uris.push_back(request.url);
    }
    auto handler = record.handlers.navigation;
    switch (handler(request)) {
      case NavigationDecision::allow:
        webkit_policy_decision_use(decision);
        break;
      case NavigationDecision::refuse:
        webkit_policy_decision_ignore(decision);
        break;
      case NavigationDecision::ask_when_frame_known: {
        if (record.frame_unknown.size() >= frame_unknown_limit) record.frame_unknown.pop_front();
        std::string uri = request.url;
        record.frame_unknown.push_back({std::move(uri), std::move(request)});
        webkit_policy_decision_use(decision);
        break;
      }
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The "create" signal that follows asks the new-window handler.
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const bool main_resource = webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE;
    const std::string uri =
        text_or_empty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
    // Every main-frame document is checked again here, whether or not its first decision waited:
    // nothing the navigation policy refuses is ever shown in the main frame.
    if (main_resource || waits_for_frame(record, uri)) {
      if (decide_with_frame(record, uri, main_resource ? FrameKind::main : FrameKind::sub) ==
          NavigationDecision::refuse) {
        if (main_resource) record.refused_load = true;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // A page the engine cannot show is downloaded, as other engines do; WebKit would drop it.
    if (main_resource && !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // A frame inside the page that answers with an attachment would be downloaded without
    // asking anyone: the download handler decides first whether it may.
    if (!main_resource && is_attachment(webkit_response_policy_decision_get_response(response))) {
      DownloadEvent offer;
      offer.kind = DownloadEvent::Kind::offered;
      offer.url = uri;
      offer.frame = FrameKind::sub;
      offer.user_gesture = std::ranges::find(record.gesture_uris, uri) != record.gesture_uris.end();
      auto handler = record.handlers.download;
      if (!handler || !handler(offer)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;  // WebKit's default (attachments are downloaded, the rest shown)
}

// WebKit waits for a response without limit, where other engines give up: a load still without
// a response after this long ends as timed out.
constexpr guint response_timeout_seconds = 30;

gboolean on_response_timeout(gpointer data) {
  WebviewRecord& record = *record_of(data);
  record.response_timer.fired();
  // The page being loaded; the webview's own address is still the page before it.
  std::string uri;
  if (WebKitWebResource* resource = webkit_web_view_get_main_resource(record.view)) {
    uri = text_or_empty(webkit_web_resource_get_uri(resource));
  }
  WebKitWebView* view = record.view;
  record.load_failed = true;  // the cancellation that follows is not reported again
  NavigationCompleted completed;
  completed.success = false;
  completed.web_error = WebErrorStatus::timeout;
  completed.url = uri;
  if (!report_completion(record, completed)) webkit_web_view_stop_loading(view);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  WebviewRecord& record = *record_of(data);
  const std::string uri = current_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    record.response_timer.reset(g_timeout_add_seconds(
        response_timeout_seconds, guarded_fn<"load response time-out", on_response_timeout>(), &record));
  } else if (event != WEBKIT_LOAD_REDIRECTED) {
    record.response_timer.reset();
  }
  // From here on the view holds this document; messages it sends are checked against it.
  if (event == WEBKIT_LOAD_COMMITTED) {
    record.committed_uri = uri;
    record.loads_at_commit = record.loads_requested;
  }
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
    record.refused_load = false;
    if (record.handlers.page_load) {
      auto handler = record.handlers.page_load;
      handler(uri, PageLoadEvent::started);
    }
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (record.handlers.page_load) {
      auto handler = record.handlers.page_load;
      handler(uri, PageLoadEvent::committed);
    }
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The main frame stayed on its page: a load refused once its frame was known ended here.
  if (std::exchange(record.refused_load, false)) {
    record.load_failed = false;
    return;
  }
  GtkBackend* backend = record.backend;
  const std::string label = record.label;
  // The "finished" of a failed load names the page before it, which did not load again.
  if (std::exchange(record.load_failed, false)) return;
  // The shell sent the view on while this document was still loading: the view already names
  // the next address, but what finished is the document that committed.
  const std::string finished_uri = record.loads_requested != record.loads_at_commit ? record.committed_uri : uri;
  bool moved_on = false;
  {
    NavigationCompleted completed;
    completed.success = true;
    completed.url = finished_uri;
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
      if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
        const guint status = webkit_uri_response_get_status_code(response);
        if (status != 0) completed.http_status = static_cast<int>(status);
      }
    }
    // Sent elsewhere (a gateway error goes to the connecting screen), the webview already
    // names the next address: this load is reported under its own.
    moved_on = report_completion(record, completed);
  }
  // The record may have gone with a navigation the completion handler started; look again.
  if (WebviewRecord* current = backend->find_webview(label); current != nullptr && current->handlers.page_load) {
    auto handler = current->handlers.page_load;
    handler(moved_on || finished_uri != uri ? finished_uri : current_uri(view), PageLoadEvent::finished);
  }
}

// Failures after which WebKit shows no error page of its own.
bool quiet_failure(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// A main-frame load that waited for its frame and failed before any response (an address the
// engine cannot load itself, a site that cannot be reached): now the frame is known.
bool refused_once_frame_known(WebviewRecord& record, const char* failing_uri) {
  if (record.refused_load) return true;
  const std::string uri = text_or_empty(failing_uri);
  if (!waits_for_frame(record, uri)) return false;
  if (decide_with_frame(record, uri, FrameKind::main) == NavigationDecision::allow) return false;
  record.refused_load = true;
  return true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  WebviewRecord& record = *record_of(data);
  record.response_timer.reset();
  if (refused_once_frame_known(record, failing_uri)) return TRUE;  // no error page, nothing reported
  const std::string failed = text_or_empty(failing_uri);
  bool moved_on = false;
  if (!record.load_failed) {  // else already reported (a TLS failure)
    record.load_failed = true;
    NavigationCompleted completed;
    completed.success = false;
    completed.web_error = web_error_status(error);
    completed.url = failed;
    moved_on = report_completion(record, completed);
  }
  // A handler that sent the webview elsewhere wants no error page over its own.
  if (moved_on) return TRUE;
  if (!quiet_failure(error)) record.error_page_uri = failed;
  return FALSE;  // WebKit's own error page stays
}

gboolean on_load_failed_tls(WebKitWebView*, gchar* failing_uri, GTlsCertificate*, GTlsCertificateFlags flags,
                            gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (refused_once_frame_known(record, failing_uri)) return TRUE;
  record.load_failed = true;
  NavigationCompleted completed;
  completed.success = false;
  completed.web_error = certificate_error_status(flags);
  completed.url = text_or_empty(failing_uri);
  return report_completion(record, completed) ? TRUE : FALSE;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (!record.handlers.document_title) return;
  auto handler = record.handlers.document_title;
  handler(text_or_empty(webkit_web_view_get_title(view)));
}

// A host asking for a client certificate gets the one the HTTP client presented to it (the probe
// asks before any console page loads, knowing which authorities the host accepts); none cancels,
// so the load fails and the connecting screen takes over. A PIN its token asks for is the one the
// user entered, offered once; a retry (the token refused it) or none asks the user in the PIN
// dialog, so no PIN is tried twice unless typed twice.
void answer_certificate_request(WebKitAuthenticationRequest* request) {
  const auto certificate = held_client_certificate();
  if (!certificate) {
    webkit_authentication_request_cancel(request);
    return;
  }
  WebKitCredential* answer =
      webkit_credential_new_for_certificate(certificate.get(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, answer);
  webkit_credential_free(answer);
}

void answer_with_pin(WebKitAuthenticationRequest* request, const std::string& pin) {
  WebKitCredential* answer = webkit_credential_new_for_certificate_pin(pin.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
  webkit_authentication_request_authenticate(request, answer);
  webkit_credential_free(answer);
}

void answer_pin_request(WebKitWebView* view, WebKitAuthenticationRequest* request) {
  auto pin = certificate_pin();
  const bool retry = webkit_authentication_request_is_retry(request) != FALSE;
  if (pin && retry) {
    turn_down_certificate_pin(*pin);
    pin.reset();
  }
  if (pin) {
    answer_with_pin(request, *pin);
    return;
  }
  auto flags = static_cast<GTlsPasswordFlags>(webkit_authentication_request_get_certificate_pin_flags(request) |
                                              (retry ? G_TLS_PASSWORD_RETRY : 0));
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  g_object_ref(request);
  dialogs_certificate_pin(parent, held_certificate_token(), flags, [request](bool entered) {
    auto entered_pin = entered ? certificate_pin() : std::nullopt;
    if (entered_pin) {
      answer_with_pin(request, *entered_pin);
    } else {
      webkit_authentication_request_cancel(request);
    }
    g_object_unref(request);
  });
}

// A proxy asking the engine for a sign-in gets the credential the HTTP client holds for it (the
// probe asks before any page loads and, when none is held, has the user sign in); one the proxy
// refused, or none, cancels the request, so the load fails and the connecting screen takes over.
// Sign-ins of the sites themselves keep the engine's own handling; client certificate
// requests are answered as above.
gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer) {
  const auto scheme = webkit_authentication_request_get_scheme(request);
  if (scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED) {
    answer_certificate_request(request);
    return TRUE;
  }
  if (scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_PIN_REQUESTED) {
    answer_pin_request(view, request);
    return TRUE;
  }
  if (webkit_authentication_request_is_for_proxy(request) == FALSE) return FALSE;
  const std::string proxy = std::string(webkit_authentication_request_get_host(request)) + ":" +
                            std::to_string(webkit_authentication_request_get_port(request));
  auto credential = proxy_credential(proxy, false);
  if (credential && webkit_authentication_request_is_retry(request) != FALSE) {
    turn_down_proxy_credential(proxy, *credential);
    credential.reset();
  }
  if (!credential) {
    webkit_authentication_request_cancel(request);
    return TRUE;
  }
  WebKitCredential* answer = webkit_credential_new(credential->user.c_str(), credential->password.c_str(),
                                                   WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, answer);
  webkit_credential_free(answer);
  return TRUE;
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

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  WebviewRecord& record = *record_of(data);
  if (!record.handlers.notification) return FALSE;  // WebKit's own
  auto handler = record.handlers.notification;
  // Held for as long as the shell keeps the click: WebKit tells the page about its own
  // notification, or nothing when the page has gone since.
  auto held = std::make_shared<ObjectRef<WebKitNotification>>(
      ObjectRef<WebKitNotification>::adopt(WEBKIT_NOTIFICATION(g_object_ref(notification))));
  handler(WebNotification{text_or_empty(webkit_notification_get_title(notification)),
                          text_or_empty(webkit_notification_get_body(notification)),
                          [held] { webkit_notification_clicked(held->get()); }});
  return TRUE;  // shown (or held back) by the application; the engine shows nothing
}

// A web process told which process it is (the web-process module). The number comes from the
// renderer, which runs the page: it stands only once /proc shows a child of this process under
// it, and its statm is then held open, so the number's later reuse never moves the reading.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (text_or_empty(webkit_user_message_get_name(message)) != renderer_pid_message) return FALSE;
  WebviewRecord& record = *record_of(data);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
    log::warn("kv_platform_gtk", "a web process's report of its number was not of the expected form; ignored");
    return TRUE;
  }
  guint32 pid = 0;
  g_variant_get(parameters, "(u)", &pid);
  if (record.renderer_statm.valid() && record.renderer_pid == pid) return TRUE;
  auto statm = open_child_statm(pid);
  if (!statm) {
    // Told once per webview: a renderer that keeps sending such reports does not fill the log.
    if (std::exchange(record.renderer_report_refused, true)) return TRUE;
    log::warn("kv_platform_gtk", "a web process named itself " + std::to_string(pid) +
                                     ", which is not one it can be (" + statm.error().display() + "); ignored");
    return TRUE;
  }
  record.renderer_statm = std::move(*statm);
  record.renderer_pid = pid;
  return TRUE;
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  WebviewRecord& ended = *record_of(data);
  ended.renderer_statm.reset();
  ended.renderer_pid = 0;
  // Ended on the shell's own request (end_renderer): that failure was handled already.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Crashed or over its memory limit: the renderer ended.
  report_process_failure(*record_of(data), ProcessFailed::Kind::ended);
}

void on_responsive(WebKitWebView* view, GParamSpec*, gpointer data) {
  if (webkit_web_view_get_is_web_process_responsive(view)) return;
  report_process_failure(*record_of(data), ProcessFailed::Kind::unresponsive);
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

}  // namespace

void GtkBackend::connect_webview(WebviewRecord& record) {
  auto connect = [&record](gpointer instance, const char* signal, GCallback callback) {
    record.connections.emplace_back(instance, g_signal_connect(instance, signal, callback, &record));
  };
  WebKitWebView* view = record.view;
  connect(view, "decide-policy", guarded_callback<"webview decide-policy", on_decide_policy>());
  connect(view, "create", guarded_callback<"webview create", on_create>());
  connect(view, "ready-to-show", guarded_callback<"webview ready-to-show", on_ready_to_show>());
  connect(view, "close", guarded_callback<"webview close", on_close>());
  connect(view, "load-changed", guarded_callback<"webview load-changed", on_load_changed>());
  connect(view, "load-failed", guarded_callback<"webview load-failed", on_load_failed>());
  connect(view, "load-failed-with-tls-errors",
          guarded_callback<"webview load-failed-with-tls-errors", on_load_failed_tls>());
  connect(view, "notify::title", guarded_callback<"webview notify::title", on_title>());
  connect(view, "permission-request", guarded_callback<"webview permission-request", on_permission>());
  connect(view, "show-notification", guarded_callback<"webview show-notification", on_show_notification>());
  connect(view, "authenticate", guarded_callback<"webview authenticate", on_authenticate>());
  connect(view, "web-process-terminated", guarded_callback<"webview web-process-terminated", on_process_terminated>());
  connect(view, "user-message-received", guarded_callback<"webview user-message-received", on_user_message>());
  connect(view, "notify::is-web-process-responsive",
          guarded_callback<"webview notify::is-web-process-responsive", on_responsive>());
  connect(view, "notify::zoom-level", guarded_callback<"webview notify::zoom-level", on_zoom>());
  connect(view, "focus-in-event", guarded_callback<"webview focus-in-event", on_focus_in>());
}

}  // namespace kv::platform::gtk
