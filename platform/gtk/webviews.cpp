// Webviews of the GTK backend: WebKitWebViews built into a window's overlay, and the backend's
// operations on them.
#include <cmath>
#include <string_view>

#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/gtk/renderer_memory.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

// A console page keeps its timers while the window is hidden in the tray: live pages poll for
// their alerts every second or so, and the engine's throttling of a hidden page's timers (to
// once a second, aligned) held an alert back by more than the page's own timer. Painting and
// animations of a hidden page stay suspended.
void keep_hidden_page_timers(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  if (!found) log::warn("kv_platform_gtk", "this engine has no switch for a hidden page's timers; they are throttled");
}

}  // namespace

namespace {

GdkRGBA gdk_colour(const Rgba& colour) {
  return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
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

namespace {

// Tells the webview's window where the pointer is, while the window is in full screen.
void report_pointer(WebviewRecord& owner, GtkWidget* view, double view_x, double view_y) {
  WindowRecord* holder = owner.backend->find_window(owner.window_label);
  if (holder == nullptr || (holder->state & GDK_WINDOW_STATE_FULLSCREEN) == 0) return;
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(view, holder->overlay, static_cast<int>(view_x), static_cast<int>(view_y), &x,
                                        &y)) {
    return;
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::pointer_moved;
  event.pointer = LogicalPosition{double(x), double(y)};
  owner.backend->dispatch_window_event(*holder, event);
}

struct PageMenuChoice {
  GtkBackend* backend;
  std::string id;
};

void on_page_menu_choice(GSimpleAction*, GVariant*, gpointer data) {
  const auto& choice = unbox<PageMenuChoice>(data);
  choice.backend->report_menu_event(choice.id);
}

// Our entries go at the end of the engine's menu; outside a text field and a selection the
// engine's own entries (back, forward, reload, links) are not this page's to offer.
gboolean on_page_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  auto& record = *static_cast<WebviewRecord*>(data);
  const bool editing =
      webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit);
  if (!editing) webkit_context_menu_remove_all(menu);
  if (webkit_context_menu_get_n_items(menu) > 0)
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  for (const auto& entry : record.page_menu_items) {
    GSimpleAction* action = g_simple_action_new("kv-page-menu-entry", nullptr);
    g_signal_connect_data(action, "activate", (guarded_callback<"page menu entry", on_page_menu_choice>()),
                          box(PageMenuChoice{record.backend, entry.id}), free_box_closure<PageMenuChoice>,
                          GConnectFlags{});
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), entry.text.c_str(), nullptr));
    g_object_unref(action);
  }
  return FALSE;
}

// A popup shares its opener's user scripts, and the console's script keeps the engine's menu
// shut outside text fields and selections. There a right click gets a menu of our entries alone,
// built natively; over a text field or a selection the engine's menu opens and takes them too.
void on_hover_target(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer data) {
  static_cast<WebviewRecord*>(data)->pointer_on_editing =
      webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit);
}

void on_own_menu_item(GtkMenuItem*, gpointer data) {
  const auto& choice = unbox<PageMenuChoice>(data);
  choice.backend->report_menu_event(choice.id);
}

gboolean on_page_menu_press(GtkWidget* view, GdkEventButton* button, gpointer data) {
  auto& record = *static_cast<WebviewRecord*>(data);
  if (button->type != GDK_BUTTON_PRESS || button->button != GDK_BUTTON_SECONDARY || record.pointer_on_editing)
    return FALSE;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : record.page_menu_items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    g_signal_connect_data(item, "activate", (guarded_callback<"own page menu entry", on_own_menu_item>()),
                          box(PageMenuChoice{record.backend, entry.id}), free_box_closure<PageMenuChoice>,
                          GConnectFlags{});
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_attach_to_widget(GTK_MENU(menu), view, nullptr);
  dark_look(gtk_widget_get_toplevel(menu));
  // Gone once closed, after the chosen entry's activation.
  g_signal_connect(menu, "deactivate", guarded_callback<"own page menu closed">([](GtkMenuShell* shell, gpointer) {
                     g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                                     guarded_fn<"own page menu destroy">([](gpointer widget) -> gboolean {
                                       gtk_widget_destroy(GTK_WIDGET(widget));
                                       return G_SOURCE_REMOVE;
                                     }),
                                     g_object_ref(shell), g_object_unref);
                   }),
                   nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(button));
  return TRUE;
}

// The pointer's back and forward buttons as GDK numbers them (X11 buttons 8 and 9; on Wayland
// the side and extra buttons).
constexpr guint back_button = 8, forward_button = 9;

const std::string* history_button_id(const WebviewRecord& owner, guint button) {
  const std::string* id = button == back_button      ? &owner.back_button_id
                          : button == forward_button ? &owner.forward_button_id
                                                     : nullptr;
  return id != nullptr && !id->empty() ? id : nullptr;
}

// A press of a history button reports its menu event; the press, the toolkit's double and triple
// presses and the release all stay away from the page, where they would be clicks of their own.
gboolean on_history_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  const auto& owner = *static_cast<const WebviewRecord*>(data);
  const std::string* id = history_button_id(owner, event->button);
  if (id == nullptr) return FALSE;
  if (event->type == GDK_BUTTON_PRESS) owner.backend->report_menu_event(*id);
  return TRUE;
}

}  // namespace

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
  if (spec.remote_pages) keep_hidden_page_timers(settings);

  record->content = ObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Every webview gets its own web process, except a popup, which the engine must put with its
  // opener: the title-bar page never shares a renderer with the remote console.
  // A related view takes its opener's web context.
  WebKitWebContext* web_context = spec.remote_pages ? web_context_.get() : packaged_context_.get();
  auto* widget = static_cast<GtkWidget*>(
      related != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                        "user-content-manager", record->content.get(), nullptr)
                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                        "user-content-manager", record->content.get(), nullptr));
  if (widget == nullptr) return fail(Errc::failed, "WebKit could not create the webview " + spec.label);
  record->view = WEBKIT_WEB_VIEW(widget);
  record->view_ref = ObjectRef<WebKitWebView>::share(record->view);
  g_object_set_data(G_OBJECT(widget), "kv-webview", record.get());

  if (spec.command_bridge) install_bridge(*record);
  for (const auto& source : spec.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content.get(), script);
    webkit_user_script_unref(script);
  }
  const GdkRGBA background = gdk_colour(spec.background);
  webkit_web_view_set_background_color(record->view, &background);
  if (!spec.file_drop) gtk_drag_dest_unset(widget);
  if (!spec.page_menu) {
    record->connections.emplace_back(
        widget, g_signal_connect(widget, "context-menu",
                                 guarded_callback<"page menu">([](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                                  WebKitHitTestResult* hit, gpointer) -> gboolean {
                                   // TRUE: no menu at all; only a text field keeps its editing menu.
                                   return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
                                 }),
                                 nullptr));
  }
  if (spec.page_menu && !spec.page_menu_items.empty()) {
    record->page_menu_items = spec.page_menu_items;
    record->connections.emplace_back(
        widget, g_signal_connect(widget, "context-menu", (guarded_callback<"page menu entries", on_page_menu>()),
                                 record.get()));
    record->connections.emplace_back(
        widget, g_signal_connect(widget, "mouse-target-changed",
                                 (guarded_callback<"page menu target", on_hover_target>()), record.get()));
    record->connections.emplace_back(
        widget, g_signal_connect(widget, "button-press-event",
                                 (guarded_callback<"page menu press", on_page_menu_press>()), record.get()));
  }
  record->engine = make_engine(*record);
  connect_webview(*record);

  // In full screen the pointer's moves are the window's news (what full screen hides may come back
  // at an edge); the page still gets every move. Entering a webview counts as a move: a pointer
  // that jumps from one webview to another may bring no motion of its own.
  record->connections.emplace_back(
      widget, g_signal_connect(widget, "motion-notify-event",
                               guarded_callback<"webview motion">(
                                   [](GtkWidget* view, GdkEventMotion* motion, gpointer data) -> gboolean {
                                     report_pointer(*static_cast<WebviewRecord*>(data), view, motion->x, motion->y);
                                     return FALSE;
                                   }),
                               record.get()));
  record->connections.emplace_back(
      widget, g_signal_connect(widget, "enter-notify-event",
                               guarded_callback<"webview enter">(
                                   [](GtkWidget* view, GdkEventCrossing* crossing, gpointer data) -> gboolean {
                                     report_pointer(*static_cast<WebviewRecord*>(data), view, crossing->x, crossing->y);
                                     return FALSE;
                                   }),
                               record.get()));
  record->above_others = spec.above_others;
  record->back_button_id = spec.back_button_id;
  record->forward_button_id = spec.forward_button_id;
  if (!spec.back_button_id.empty() || !spec.forward_button_id.empty()) {
    const GCallback on_button = guarded_callback<"webview history button", on_history_button>();
    for (const char* signal : {"button-press-event", "button-release-event"}) {
      record->connections.emplace_back(widget, g_signal_connect(widget, signal, on_button, record.get()));
    }
  }

  gtk_overlay_add_overlay(GTK_OVERLAY(window.overlay), widget);
  gtk_widget_show(widget);
  WebviewRecord* raw = record.get();
  webviews_[spec.label] = std::move(record);
  // A webview added later goes above those before it, except the ones that stay above all.
  for (const auto& [label, other] : webviews_) {
    if (other->above_others && other->window_label == window.label) {
      gtk_overlay_reorder_overlay(GTK_OVERLAY(window.overlay), GTK_WIDGET(other->view), -1);
    }
  }
  if (window.hint != nullptr) gtk_overlay_reorder_overlay(GTK_OVERLAY(window.overlay), window.hint, -1);
  return raw;
}

Result<> GtkBackend::add_webview(const std::string& window_label, const WebviewSpec& spec, LogicalRect bounds) {
  WindowRecord* window = find_window(window_label);
  if (window == nullptr) return fail(Errc::not_found, "no window " + window_label);
  auto built = build_webview(*window, spec, bounds, nullptr);
  if (!built) return std::unexpected(built.error());
  if (!spec.url.empty()) webkit_web_view_load_uri((*built)->view, spec.url.c_str());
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
  ++record->loads_requested;
  webkit_web_view_load_uri(record->view, url.c_str());
  return {};
}

Result<> GtkBackend::reload(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  ++record->loads_requested;
  webkit_web_view_reload(record->view);
  return {};
}

Result<> GtkBackend::end_renderer(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  webkit_web_view_terminate_web_process(record->view);
  return {};
}

Result<std::uint64_t> GtkBackend::renderer_resident_bytes(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  if (!record->renderer_statm.valid())
    return fail(Errc::not_found, "the renderer of " + label + " has not told its process");
  auto bytes = resident_bytes(record->renderer_statm.get());
  if (!bytes && bytes.error().code == Errc::not_found) {
    record->renderer_statm.reset();
    record->renderer_pid = 0;
  }
  return bytes;
}

Result<> GtkBackend::stop_loading(const std::string& label) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) return fail(Errc::not_found, "no webview " + label);
  webkit_web_view_stop_loading(record->view);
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
      guarded_fn<"script result">([](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalCallback> done(static_cast<EvalCallback*>(data));
        ErrorRef error;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
        if (value == nullptr) {
          if (*done) (*done)(std::unexpected(error_of(error.get(), Errc::failed)));
          return;
        }
        auto owned = ObjectRef<JSCValue>::adopt(value);
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          if (gchar* text = jsc_value_to_json(value, 0)) json = take_string(text);
        }
        if (*done) (*done)(std::move(json));
      }),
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

void GtkBackend::count_matches(const std::string& label, const std::string& text, unsigned limit,
                               std::function<void(Result<unsigned>)> done) {
  WebviewRecord* record = find_webview(label);
  if (record == nullptr) {
    post([done = std::move(done), label] { done(fail(Errc::not_found, "no webview " + label)); });
    return;
  }
  WebKitFindController* controller = webkit_web_view_get_find_controller(record->view);
  if (!record->counting_connected) {
    record->counting_connected = true;
    record->connections.emplace_back(
        G_OBJECT(controller),
        g_signal_connect(controller, "counted-matches",
                         guarded_callback<"counted matches">([](WebKitFindController*, guint count, gpointer data) {
                           auto* owner = static_cast<WebviewRecord*>(data);
                           if (owner->count_waiters.empty()) return;
                           auto waiter = std::move(owner->count_waiters.front());
                           owner->count_waiters.pop_front();
                           // Past the limit the engine reports G_MAXUINT.
                           waiter.done(count > waiter.limit ? waiter.limit + 1 : count);
                         }),
                         record));
  }
  record->count_waiters.push_back({limit, std::move(done)});
  webkit_find_controller_count_matches(controller, text.c_str(), WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE, limit);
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

}  // namespace kv::platform::gtk
