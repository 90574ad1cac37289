/*
 * Turns action ids into effects on the console webview, the main window, the title bar and the
 * application. Menu events enter through on_menu_event, which reduces the id first, while other
 * callers hand a bare id to dispatch_action. That function tries the console paths, then a chain
 * of comparisons where the first match wins. Backend results are discarded, and webviews or
 * windows are checked for existence before they are used here.
 */
#include "src/titlebar/dispatch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/app/state.hpp"
#include "src/app/urls.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/desktop/autostart.hpp"
#include "src/desktop/window.hpp"
#include "src/titlebar/view.hpp"

namespace kv {

namespace {

const std::string main_id(main_label);
const std::string titlebar_id(titlebar_label);

constexpr std::string_view sign_in_path = "/desktop/login?next=/dashboard/vizizo";

// Searched before the other actions, so an id listed here never reaches the later branches of
// dispatch_action. The array size must equal the number of rows: a spare element would have an
// empty id and match the empty text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> console_paths{{
    {"overview", "/dashboard/vizizo"},
    {"live", "/dashboard/vizizo/live"},
    {"cdrs", "/dashboard/vizizo/cdrs"},
    {"trunks", "/dashboard/vizizo/trunks"},
    {"routing", "/dashboard/vizizo/routing"},
    {"customers", "/dashboard/vizizo/customers"},
    {"billing", "/dashboard/vizizo/billing"},
    {"noc", "/dashboard/vizizo/noc"},
    {"marketplace", "/dashboard/marketplace"},
    {"settings", "/dashboard/settings"},
    {"help", "/help"},
    {"status", "/status"},
    {"support", "/dashboard/support"},
}};

// The full list of ids that open a menu by keyboard; another id starting with "menu_" does
// nothing.
constexpr std::array<std::string_view, 5> menu_actions{"menu_file", "menu_edit", "menu_view", "menu_go", "menu_help"};

void eval_in_console(platform::App& app, const std::string& script) {
  if (app.backend().has_webview(main_id)) (void)app.backend().eval(main_id, script);
}

void reload_console(platform::App& app) {
  if (app.backend().has_webview(main_id)) (void)app.backend().reload(main_id);
}

void toggle_maximize(platform::App& app) {
  auto& backend = app.backend();
  if (!backend.has_window(main_id)) return;
  // A state that cannot be read counts as not maximized, so the window is then maximized.
  if (backend.is_maximized(main_id).value_or(false)) {
    (void)backend.unmaximize(main_id);
  } else {
    (void)backend.maximize(main_id);
  }
}

void open_find(platform::App& app) {
  // Focus moves to the title bar before the find bar opens, so typing goes there and not to the
  // console page.
  if (!app.backend().has_webview(titlebar_id)) return;
  (void)app.backend().focus_webview(titlebar_id);
  eval_in_titlebar(app, "__kv.openFind()");
}

}  // namespace

// "key:Ctrl+R|reload" gives "reload". Cutting at the last "|" keeps the action intact even if the
// accelerator text contains one, so an action id must not contain it. The result points into the
// given text and is valid only as long as that text.
std::string_view reduce_menu_id(std::string_view id) {
  constexpr std::string_view key_prefix = "key:";
  if (!id.starts_with(key_prefix)) return id;
  std::string_view rest = id.substr(key_prefix.size());
  auto bar = rest.rfind('|');
  return bar == std::string_view::npos ? rest : rest.substr(bar + 1);
}

// The returned path is a view of a literal in the table, so it does not depend on the lifetime of
// the id.
std::optional<std::string_view> console_path(std::string_view id) {
  for (const auto& [action, path] : console_paths) {
    if (action == id) return path;
  }
  return std::nullopt;
}

std::string open_menu_script(std::string_view menu) {
  return "__kv.openMenu(" +
         nlohmann::json(std::string(menu)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
}

void sign_out(platform::App& app) {
  auto& backend = app.backend();
  if (!backend.has_webview(main_id)) return;
  const auto address = backend.url(main_id);
  // A failed address query is carried on as an error, so an unreadable address, an unparsable one
  // and a page outside the console all end in the navigation below.
  const auto page = address ? parse_url(*address) : std::unexpected(address.error());
  // The script sends the console's token; it may only run where that token belongs.
  if (page && is_console_url(*page)) {
    (void)backend.eval(main_id, std::string(sign_out_script()));
    // Returns without navigating, because the script itself brings up the sign-in page once it has
    // used the token.
    return;
  }
  (void)backend.navigate(main_id, config::console_origin() + std::string(sign_in_path));
}

void dispatch_action(platform::App& app, std::string_view id) {
  auto& backend = app.backend();
  if (auto path = console_path(id)) {
    show_main_window(app, *path);
  } else if (id == "open") {
    show_main_window(app, std::nullopt);
  } else if (id == "back") {
    eval_in_console(app, "history.back()");
  } else if (id == "forward") {
    eval_in_console(app, "history.forward()");
  } else if (id == "reload") {
    reload_console(app);
  } else if (id == "tray_reload") {
    // Unlike plain "reload", the tray's version brings the window up first, so the reloaded page
    // can be seen.
    show_main_window(app, std::nullopt);
    reload_console(app);
  } else if (id == "print") {
    if (backend.has_webview(main_id)) (void)backend.print(main_id);
  } else if (id.starts_with(print_window_action_prefix)) {
    // Only a print window's own page; the console prints through "print".
    const std::string label(id.substr(print_window_action_prefix.size()));
    if (label.starts_with("print-") && backend.has_webview(label)) (void)backend.print(label);
  } else if (id == "find") {
    open_find(app);
  } else if (id == "sign_out") {
    // The window is shown before signing out, so the user sees the sign-in page that follows.
    show_main_window(app, std::nullopt);
    sign_out(app);
  } else if (id == "zoom_in") {
    zoom_step(app, +1);
  } else if (id == "zoom_out") {
    zoom_step(app, -1);
  } else if (id == "zoom_reset") {
    zoom_step(app, 0);
  } else if (id == "fullscreen") {
    toggle_full_screen(app);
  } else if (id == "on_top") {
    apply_on_top(app);
  } else if (id == "minimize") {
    if (backend.has_window(main_id)) (void)backend.minimize(main_id);
  } else if (id == "toggle_maximize") {
    toggle_maximize(app);
  } else if (id == "close_tray") {
    hide_to_tray(app);
  } else if (id == "focus_main") {
    if (backend.has_webview(main_id)) (void)backend.focus_webview(main_id);
  } else if (std::find(menu_actions.begin(), menu_actions.end(), id) != menu_actions.end()) {
    // Cuts the prefix so that "menu_file" becomes "file", the same name bar_menu understands.
    eval_in_titlebar(app, open_menu_script(id.substr(std::string_view("menu_").size())));
  } else if (id == "autostart") {
    toggle_autostart(app);
  } else if (id == check_updates_action) {
    // Both the registered state and its callback may be absent; the action then does nothing.
    if (const auto* check = app.try_get<CheckForUpdates>(); check != nullptr && check->run) check->run();
  } else if (id.starts_with(download_action_prefix)) {
    // The list receives the whole id, prefix included, and has to take it apart itself.
    if (const auto* list = app.try_get<DownloadListHooks>(); list != nullptr && list->act) list->act(id);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_menu_event(platform::App& app, const std::string& id) { dispatch_action(app, reduce_menu_id(id)); }

}  // namespace kv
