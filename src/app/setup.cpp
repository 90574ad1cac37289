/*
 * Brings up the main window in a fixed order: create it with its title bar and console webviews,
 * set up the console's engine, record the full-screen state, lay the webviews out, then attach the
 * window's event handler. A failure to create the window or attach the handler ends the set-up and
 * goes back to the caller.
 */
#include "src/app/setup.hpp"

#include <string>

#include "src/app/logging.hpp"
#include "src/app/records.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/webview.hpp"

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

platform::WebviewHandlers console_handlers(platform::App&) {
  platform::WebviewHandlers handlers;
  return handlers;
}

ConsoleEngineHandlers console_engine_handlers(platform::App&) {
  ConsoleEngineHandlers handlers;
  return handlers;
}

MainWindowHooks main_window_hooks() {
  MainWindowHooks hooks;
  return hooks;
}

}  // namespace

platform::Result<> setup_step(platform::App& app) {
  const auto args = process_arguments();
  return set_up(app, start_mode_from(args));
}

platform::Result<> set_up(platform::App& app, StartMode mode) {
  log_info(start_line(mode));

  const platform::WebviewSpec console = console_webview_spec(console_handlers(app));
  if (auto created = create_main_window(app, mode, titlebar_webview_spec(), console); !created) return created;

  set_up_console_engine(app, console_engine_handlers(app));

  // The window-state service may have brought the window back in full screen.
  auto& backend = app.backend();
  const std::string main_window(main_label);
  // Stored before `layout_webviews`, because the layout reads this record and would otherwise
  // arrange a restored full-screen window as a normal one. If the state cannot be queried, the
  // window counts as not full screen.
  app.get<FullScreen>().value.store(backend.is_fullscreen(main_window).value_or(false));
  layout_webviews(app);
  // Attached only after the record and the first layout are in place, so the handler starts from a
  // settled state.
  if (auto handled = backend.set_window_event_handler(main_window, main_window_event_handler(app, main_window_hooks()));
      !handled) {
    return handled;
  }

  // Started hidden with nowhere to come back from: show the window after all.
  if (mode == StartMode::minimised && !app.get<TrayAvailable>().value.load()) (void)backend.show(main_window);
  return {};
}

}  // namespace kv
