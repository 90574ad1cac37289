#include "src/console/webview.hpp"

#include <string>
#include <utility>

#include "platform/text.hpp"
#include "src/app/logging.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/downloads.hpp"
#include "src/console/navigation.hpp"
#include "src/console/notifications.hpp"
#include "src/console/probe.hpp"
#include "src/console/state.hpp"

namespace kv {
namespace {

void browser_keys_off(platform::App& app, std::string_view label) {
  app.backend().with_engine(std::string(label), [](platform::Result<platform::Engine*> engine) {
    // A webview without an engine keeps its defaults; nothing is reported.
    if (engine) (void)(*engine)->set_browser_keys_enabled(false);
  });
}

}  // namespace

platform::WebviewSpec console_webview_spec(platform::WebviewHandlers handlers) {
  return platform::WebviewSpec{
      .label = std::string(main_label),
      // The engine set-up's first navigation is to the connecting screen: no blank page before it.
      .url = "",
      .background = {0x0F, 0x0D, 0x0A, 0xFF},
      .init_scripts = {std::string(context_menu_script())},
      .file_drop = true,
      .page_menu = true,
      .page_menu_items = {},
      // The pointer's back and forward buttons go where Alt+Left and Alt+Right go.
      .back_button_id = "back",
      .forward_button_id = "forward",
      .handlers = std::move(handlers),
  };
}

platform::WebviewSpec titlebar_webview_spec() {
  platform::WebviewHandlers handlers;
  // Anything but a packaged page is refused silently; the bar never opens windows.
  handlers.navigation = [](const platform::NavigationRequest& request) { return titlebar_navigation(request.url); };
  handlers.new_window = [](const platform::NewWindowRequest&) { return platform::NewWindowDecision::refuse; };
  return platform::WebviewSpec{
      .label = std::string(titlebar_label),
      .url = platform::asset_origin() + "/titlebar.html",
      .background = {0x15, 0x12, 0x0E, 0xFF},
      .init_scripts = {"window.__KV_OS='linux';"},
      .file_drop = false,
      // A reload from the engine's page menu would wipe the bar's state; the bar is no document.
      .page_menu = false,
      .page_menu_items = {},
      .command_bridge = true,
      .remote_pages = false,
      .above_others = true,
      .handlers = std::move(handlers),
  };
}

std::string console_user_agent(std::string_view engine_default, std::string_view token) {
  std::string agent(platform::trim_ascii(engine_default));
  agent += ' ';
  agent += token;
  return agent;
}

void set_up_console_engine(platform::App& app, ConsoleEngineHandlers handlers) {
  browser_keys_off(app, titlebar_label);
  browser_keys_off(app, main_label);
  const std::string token = config::user_agent_token();
  app.backend().with_engine(std::string(main_label),
                            [&app, token, handlers = std::move(handlers)](platform::Result<platform::Engine*> result) {
                              if (!result) {
                                log_error("WebView2 core unavailable");
                                return;
                              }
                              platform::Engine& engine = **result;
                              // Set before the first real navigation, so every console request carries the token.
                              if (auto current = engine.user_agent()) {
                                const std::string agent = console_user_agent(*current, token);
                                (void)engine.set_user_agent(agent);
                                auto& record = app.get<UserAgent>();
                                std::lock_guard lock(record.lock);
                                record.value = agent;
                              }
                              // A registration that fails is ignored; the console still loads.
                              if (handlers.navigation_completed)
                                (void)engine.on_navigation_completed(handlers.navigation_completed);
                              if (handlers.process_failed) (void)engine.on_process_failed(handlers.process_failed);
                              if (handlers.zoom_changed) (void)engine.on_zoom_changed(handlers.zoom_changed);
                              // The probe runs while the web process starts and the connecting screen loads.
                              start_early_probe(app);
                              (void)app.backend().navigate(std::string(main_label), config::connecting_screen_url());
                            });
}

platform::WebviewHandlers console_handlers(platform::App& app) {
  platform::WebviewHandlers handlers;
  handlers.navigation = [&app](const platform::NavigationRequest& request) { return console_navigation(app, request); };
  handlers.new_window = [&app](const platform::NewWindowRequest& request) { return console_new_window(app, request); };
  handlers.page_load = [&app](const std::string& url, platform::PageLoadEvent event) {
    console_page_load(app, url, event);
  };
  handlers.permission = [&app](platform::PermissionKind kind) { return console_permission(app, kind); };
  handlers.document_title = [&app](const std::string& title) { console_document_title(app, title); };
  handlers.notification = [&app](const platform::WebNotification& notification) {
    console_web_notification(app, notification);
  };
  handlers.download = [&app](platform::DownloadEvent& event) { return handle_download(app, event); };
  return handlers;
}

}  // namespace kv
