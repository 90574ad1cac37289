#include "src/shell/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/thread.hpp"
#include "src/app/start_mode.hpp"
#include "src/app/state.hpp"
#include "src/config/config.hpp"
#include "src/console/state.hpp"
#include "src/desktop/state.hpp"
#include "src/desktop/window.hpp"
#include "src/shell/setup.hpp"
#include "src/titlebar/commands.hpp"
#include "src/titlebar/dispatch.hpp"
#include "src/titlebar/state.hpp"
#include "src/update/state.hpp"

namespace kv {
namespace {

constexpr std::size_t context_stack_size = 8u * 1024u * 1024u;
// A start-up failure ends the process the way an unrecoverable error does.
constexpr int fatal_exit_code = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  platform::end_process(fatal_exit_code);
}

}  // namespace

std::vector<platform::Service> shell_services(std::function<void()> on_second_launch) {
  const std::string log_file = std::string(config::product_name) + ".log";
  return {
      // The second launch's arguments and folder are not used: it only brings the window forward.
      platform::SingleInstanceService{
          .on_second_launch =
              [second = std::move(on_second_launch)](std::vector<std::string>, std::string) {
                if (second) second();
              }},
      platform::LogService{.level = platform::log::Level::info, .file_name = log_file, .size_limit = 1000000},
      platform::WindowStateService{.file_name = ".window-state.json",
                                   .size = true,
                                   .position = true,
                                   .maximized = true,
                                   .fullscreen = true,
                                   .visible = false,
                                   .decorations = false},
      platform::AutostartService{.args = {std::string(minimized_argument)}},
      platform::OpenerService{},
      platform::DialogService{},
      platform::NotificationService{},
      platform::UpdaterService{},
  };
}

void assemble(platform::AppBuilder& builder, std::function<void()> on_second_launch) {
  for (auto& service : shell_services(std::move(on_second_launch))) builder.service(std::move(service));

  register_app_state(builder);
  register_desktop_state(builder);
  register_console_state(builder);
  register_titlebar_state(builder);
  register_update_state(builder);

  builder.commands(handle_command);
  builder.on_menu_event(on_menu_event);
  builder.setup(setup_step);
}

platform::Result<platform::Context> load_context() {
  std::optional<platform::Context> context;
  // A context that throws while it is built stays unset and is reported below.
  auto ran = platform::run_with_stack(context_stack_size, [&context] { context = config::application_context(); });
  if (!ran && ran.error().code == platform::Errc::unsupported) {
    return platform::fail(platform::Errc::failed, "unable to create thread with 8MiB stack");
  }
  if (!context) return platform::fail(platform::Errc::failed, "the application context could not be built");
  return std::move(*context);
}

void run_shell() {
  // Second launches arrive on the main loop, which runs only once the application exists.
  auto running = std::make_shared<platform::App*>(nullptr);
  platform::AppBuilder builder;
  assemble(builder, [running] {
    // The running instance comes forward when the program is launched again.
    if (*running != nullptr) show_main_window(**running, std::nullopt);
  });

  auto context = load_context();
  if (!context) fatal(context.error().display());

  auto app = builder.build(std::move(*context), platform::load_gtk_backend);
  if (!app) fatal("error while running Kestrava Zozavo: " + app.error().display());
  *running = app->get();

  // The process ends here: the application lives until the exit, and the threads of the toolkit,
  // the engine and the workers run up to it (see end_process).
  platform::end_process((*app)->run());
}

}  // namespace kv
