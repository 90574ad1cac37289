/*
 * Turns the built application into the running shell: settings and menus first, then the window
 * with its two webviews, then engine events, keys, window events, tray, updates and clean-up.
 * Later steps use the window and the records that earlier ones create, so the order matters. A
 * failure to build the menus, the window, the key menu, the window-event handler or the tray stops
 * the set-up and goes back to the caller. The event closures hold the application by reference, so
 * it must outlive them.
 */
#include "src/shell/setup.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/update.hpp"

#include "src/app/logging.hpp"
#include "src/app/managed.hpp"
#include "src/app/state.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/download_list.hpp"
#include "src/console/downloads.hpp"
#include "src/console/navigation.hpp"
#include "src/console/notifications.hpp"
#include "src/console/probe.hpp"
#include "src/console/recovery.hpp"
#include "src/console/webview.hpp"
#include "src/desktop/autostart.hpp"
#include "src/desktop/handoff.hpp"
#include "src/desktop/state.hpp"
#include "src/desktop/tray.hpp"
#include "src/desktop/window.hpp"
#include "src/titlebar/dispatch.hpp"
#include "src/titlebar/keys.hpp"
#include "src/titlebar/menus.hpp"
#include "src/titlebar/renderer.hpp"
#include "src/titlebar/view.hpp"
#include "src/update/checker.hpp"
#include "src/update/upgrade.hpp"

namespace kv {
namespace {

std::string start_line(StartMode mode) {
  std::string line(config::product_name);
  line += ' ';
  line += config::version();
  line += " starting";
  if (mode == StartMode::minimised) line += " minimised";
  return line;
}

// These hooks tie window events to the desktop layer. main_window_event_handler receives them near
// the end of set_up, once the window exists.
MainWindowHooks main_window_hooks() {
  MainWindowHooks hooks;
  hooks.close_requested = close_requested;
  hooks.focused = [](platform::App& app) {
    attention_given(app);
    // back_from_browser uses up the hand-off when it returns true, so one trip to the browser
    // gives at most one reload, however often the focus changes afterwards.
    if (back_from_browser(app)) dispatch_action(app, "reload");
  };
  hooks.full_screen_changed = show_full_screen_mark;
  return hooks;
}

// What a run that ended before it could clean up (a crash, a kill) left behind: the private
// folders downloads are written into and downloaded update packages. Off the main loop, since
// the download folder may hold many files.
void remove_leftovers(platform::App& app) {
  namespace files = platform::files;
  // The two log texts are views of string literals, so they stay valid in the worker after this
  // function has returned.
  struct Place {
    std::filesystem::path folder;
    std::string_view prefix;
    files::LeftoverKind kind;
    std::string_view one, many;  // what it is, for the log
  };
  std::vector<Place> places = {
      {app.downloads_dir(), files::download_staging_prefix, files::LeftoverKind::folder, "unfinished download folder",
       "unfinished download folders"},
      {platform::update::package_folder(updater_settings()), platform::update::package_file_prefix,
       files::LeftoverKind::file, "update package", "update packages"},
  };
  // The time is read while the closure is built, not when the worker runs it, so a worker that
  // starts late still passes on the moment of start-up. The folders are worked out beforehand too,
  // which leaves the worker without any use of the application object.
  app.spawn([places = std::move(places), started = std::chrono::system_clock::now()] {
    for (const Place& place : places) {
      // An empty path names no folder to search, so that place is passed over.
      if (place.folder.empty()) continue;
      auto removed = files::remove_leftovers(place.folder, place.prefix, place.kind, started);
      if (!removed) {
        // A failure is only logged, and the loop goes on: an unreadable download folder does not
        // keep the update packages from being looked at.
        log_warn("could not look for leftovers of an earlier run: " + removed.error().display());
      } else if (*removed > 0) {
        // The count picks the wording: 1 gives "removed 1 update package left by an earlier run",
        // 3 gives "removed 3 update packages". Zero logs nothing.
        log_info("removed " + std::to_string(*removed) + " " + std::string(*removed == 1 ? place.one : place.many) +
                 " left by an earlier run");
      }
    }
  });
}

}  // namespace

ConsoleEngineHandlers console_engine_handlers(platform::App& app) {
  return ConsoleEngineHandlers{
      .navigation_completed =
          [&app](const platform::NavigationCompleted& event) { on_navigation_completed(app, event); },
      .process_failed = [&app](const platform::ProcessFailed& event) { on_process_failed(app, event); },
      .zoom_changed = [&app](double factor) { on_zoom_changed(app, factor); },
  };
}

// Only the start mode is taken from the process arguments; set_up receives it as a value, so it
// can be run in either mode without a command line.
platform::Result<> setup_step(platform::App& app) {
  const auto args = process_arguments();
  return set_up(app, start_mode_from(args));
}

platform::Result<> set_up(platform::App& app, StartMode mode) {
  log_info(start_line(mode));
  // Must come before apply_managed_start_at_login and build_tray, which both ask these settings
  // whether start at login is fixed.
  load_managed_settings(app);
  register_zoom_level(app);
  if (auto menus = build_app_menus(app); !menus) return menus;

  const platform::WebviewSpec console = console_webview_spec(console_handlers(app));
  platform::WebviewSpec bar = titlebar_webview_spec();
  // A bar that loads again (its renderer was reloaded) knows nothing of the page or the window.
  bar.handlers.page_load = [&app](const std::string&, platform::PageLoadEvent event) {
    // Acts on the finished event only, so one load resends the state once. The handler is put in
    // the spec before the window is created, which lets it cover the bar's first load too.
    if (event == platform::PageLoadEvent::finished) resend_titlebar_state(app);
  };
  if (auto created = create_main_window(app, mode, bar, console); !created) return created;

  apply_stored_zoom(app);
  set_up_console_engine(app, console_engine_handlers(app));
  watch_titlebar_renderer(app);
  watch_renderer_memory(app);
  apply_stored_on_top(app);
  if (auto keys = install_key_menu(app); !keys) return keys;

  // The window-state service may have brought the window back in full screen.
  auto& backend = app.backend();
  const std::string main_window(main_label);
  // A state that cannot be read counts as not full screen.
  app.get<FullScreen>().value.store(backend.is_fullscreen(main_window).value_or(false));
  layout_webviews(app);
  show_full_screen_mark(app);
  if (auto handled = backend.set_window_event_handler(main_window, main_window_event_handler(app, main_window_hooks()));
      !handled) {
    return handled;
  }

  // Runs before the tray is built, because build_tray reads the registration for its check mark.
  // With a policy of "on" and no entry yet, the other order would show the item unchecked.
  apply_managed_start_at_login(app);
  if (auto tray = build_tray(app); !tray) return tray;
  // Started hidden with nowhere to come back from: show the window after all.
  if (mode == StartMode::minimised && !app.get<TrayAvailable>().value.load()) (void)backend.show(main_window);
  // A shown window starts with the keyboard in the console, also where no window manager hands
  // out the focus.
  if (backend.is_visible(main_window).value_or(false)) {
    (void)backend.focus(main_window);
    (void)backend.focus_webview(main_window);
  }

  app.manage<UpdateChecker>(start_update_checker(app, configured_update_timings(), updater_settings()));
  app.manage<ProxySignedIn>(ProxySignedIn{[&app] { proxy_signed_in(app); }});
  watch_installation(app);
  remove_leftovers(app);
  app.manage<DownloadListHooks>(
      DownloadListHooks{[&app](platform::LogicalPosition at) { open_download_list(app, at); },
                        [&app](std::string_view action) { download_list_action(app, action); }});
  // The same condition adds the "Check for updates" entry to the tray menu, so the entry and the
  // record behind the action exist together.
  if (config::updates_offered()) {
    app.manage<CheckForUpdates>(CheckForUpdates{[&app] { check_for_updates_now(app, updater_settings()); }});
  }
  return {};
}

}  // namespace kv
