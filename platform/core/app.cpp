// The application builder and handle: services in registration order and the backend's
// callbacks. The window-state tracking and the start-at-login entry have files of their own.
#include "platform/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/commands.hpp"
#include "platform/core/folders.hpp"
#include "platform/core/program_path.hpp"
#include "platform/core/single_instance.hpp"
#include "platform/core/window_tracking.hpp"
#include "platform/log.hpp"

namespace kv::platform {
namespace {

constexpr std::string_view log_target = "kv_platform";

// The program's own command line, as the kernel holds it.
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a NUL, so splitting at NUL keeps empty arguments too:
  // "app\0\0x\0" gives "app", "" and "x".
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// A working folder that cannot be read, for example because it was deleted, gives an empty string
// instead of an exception, so a launch can still be handed over.
std::string current_folder() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

}  // namespace

// Carries second launches from the listener thread to the main loop. Launches that arrive before
// the backend runs wait here and are posted once it exists.
struct LaunchRelay {
  // Guards `backend` and `pending`, which the listener thread and the main thread both touch.
  // `on_second_launch` is set in build() before the listener can call in, and is only read after
  // that.
  std::mutex mutex;
  Backend* backend = nullptr;
  std::deque<single_instance::Launch> pending;
  std::function<void(std::vector<std::string>, std::string)> on_second_launch;

  // Runs on the listener thread. Whether to queue or to post is decided under the mutex, so a
  // launch cannot slip into the queue just after attach() has emptied it.
  void deliver(single_instance::Launch launch) {
    std::lock_guard lock(mutex);
    if (backend == nullptr) {
      pending.push_back(std::move(launch));
      return;
    }
    post(std::move(launch));
  }

  // Queued launches are posted before the mutex is let go, so a newer one cannot overtake them. A
  // null target detaches the relay, and later launches go back to waiting in the queue.
  void attach(Backend* target) {
    std::lock_guard lock(mutex);
    backend = target;
    if (backend == nullptr) return;
    while (!pending.empty()) {
      post(std::move(pending.front()));
      pending.pop_front();
    }
  }

 private:
  // Called with the mutex held so that launches keep their order.
  void post(single_instance::Launch launch) {
    // The posted task gets its own copy of the callback and so does not need the relay to be alive
    // when the main loop runs it. Without a callback the launch is dropped.
    auto callback = on_second_launch;
    if (!callback) return;
    backend->post(
        [callback, launch = std::move(launch)]() mutable { callback(std::move(launch.args), std::move(launch.cwd)); });
  }
};

// Holds the listener and the relay it feeds. Destroying it gives up the single-instance lock,
// which App does both on its own destruction and just before a restart.
struct SingleInstanceLock {
  std::shared_ptr<LaunchRelay> relay;
  std::unique_ptr<single_instance::Listener> listener;

  ~SingleInstanceLock() {
    single_instance::release(listener);  // joins the listener thread first
    // The callback given to acquire() shares the relay, so the relay may outlive this object;
    // clearing the pointer keeps it from holding a backend that is about to go.
    if (relay) relay->attach(nullptr);
  }
};

// ---- App ----

App::App(Context context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)), backend_(std::move(backend)) {
  // Taken now, before an update can replace the program file.
  (void)program_path();
}

App::~App() {
  // The listener thread posts into the backend: stop it while the backend still exists.
  instance_lock_.reset();
}

std::filesystem::path App::data_dir() const { return folders::app_data(context_.identifier); }
std::filesystem::path App::log_dir() const { return folders::app_logs(context_.identifier); }
std::filesystem::path App::downloads_dir() const { return folders::downloads(); }

void App::exit(int code) { backend_->request_exit(code); }

// Only records the wish and asks the loop to end; run() replaces the process afterwards. The list
// is stored before the flag is set, so whoever sees the flag also finds the list.
void App::restart(std::vector<std::string> dropped) {
  {
    std::lock_guard lock(restart_lock_);
    restart_dropped_ = std::move(dropped);
  }
  restart_requested_.store(true);
  backend_->request_exit(0);
}

// No value means that no restart was asked for; an empty list means a restart that keeps all the
// arguments.
std::optional<std::vector<std::string>> App::requested_restart() const {
  if (!restart_requested_.load()) return std::nullopt;
  std::lock_guard lock(restart_lock_);
  return restart_dropped_;
}

// Removes every exact match and keeps the order of the rest: {"app", "--hidden", "x", "--hidden"}
// without {"--hidden"} gives {"app", "x"}. The first element is the program's name and stays even
// when it is listed in `dropped`.
std::vector<std::string> arguments_without(std::vector<std::string> args, const std::vector<std::string>& dropped) {
  if (args.empty()) return args;
  const auto first = std::next(args.begin());
  const auto kept_end = std::remove_if(
      first, args.end(), [&](const std::string& arg) { return std::ranges::find(dropped, arg) != dropped.end(); });
  args.erase(kept_end, args.end());
  return args;
}

// Setup runs inside the backend's loop, and everything after it waits for the loop to end. A setup
// failure outranks both the loop's own code and a requested restart, so a program that cannot set
// itself up does not start itself again and again.
int App::run() {
  const int code = backend_->run([this] {
    if (!setup_) return;
    auto done = setup_(*this);
    if (!done) {
      std::fprintf(stderr, "error while running %s: %s\n", context_.product_name.c_str(),
                   done.error().display().c_str());
      setup_exit_code_ = 1;
      backend_->request_exit(1);
    }
  });
  // Saved before the restart branch, because a successful execv never comes back. A failed save is
  // only logged and leaves the exit code as it is.
  if (auto written = write_window_state(); !written) {
    log::warn(log_target, "could not save the window state: " + written.error().display());
  }
  if (setup_exit_code_ != 0) return setup_exit_code_;
  if (restart_requested_.load()) {
    // The new process must find the instance lock free.
    instance_lock_.reset();
    std::vector<std::string> dropped;
    {
      std::lock_guard lock(restart_lock_);
      dropped = restart_dropped_;
    }
    auto args = arguments_without(own_arguments(), dropped);
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must stay unchanged until execv has
    // read them. execv finds the end of the list by the null pointer added last.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The installed path, so that an updated program starts rather than the replaced one.
    ::execv(program_path().c_str(), argv.data());
    // Reached only when execv failed. The process then ends normally with the loop's code, its
    // instance lock already given up.
    log::error(log_target, std::string("could not restart: ") + std::strerror(errno));
  }
  return code;
}

// _Exit runs no destructors or atexit handlers and need not write out buffered streams, hence the
// flush of all of them first.
void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// ---- AppBuilder ----

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;

// The order of calls matters: build() handles the services in this order, so a second launch ends
// before any service registered after the single-instance one is touched.
AppBuilder& AppBuilder::service(Service service) {
  services_.push_back(std::move(service));
  return *this;
}

// A later call replaces the handler. Without one, App::serve_command answers that the command was
// not found.
AppBuilder& AppBuilder::commands(AppCommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_menu_event(MenuEventListener listener) {
  menu_listener_ = std::move(listener);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

// Handles the services, loads the backend, fills in the App, starts the backend and only then lets
// second launches through. The setup step and the handlers are moved out, so a builder is good for
// one build. On an early error return the local instance lock is released again.
Result<std::unique_ptr<App>> AppBuilder::build(Context context, BackendLoader loader) {
  std::unique_ptr<SingleInstanceLock> instance_lock;
  std::optional<WindowStateService> window_state_service;
  std::unique_ptr<App::WindowStateData> window_state_data;
  std::optional<AutostartService> autostart_service;
  std::optional<Error> single_instance_problem;

  for (auto& service : services_) {
    if (auto* single = std::get_if<SingleInstanceService>(&service)) {
      // Shared because the listener's callback may run on its own thread before the App or the
      // backend exists, and needs somewhere to leave the launch.
      auto relay = std::make_shared<LaunchRelay>();
      relay->on_second_launch = single->on_second_launch;
      auto lock = std::make_unique<SingleInstanceLock>();
      lock->relay = relay;
      const single_instance::Launch launch{own_arguments(), current_folder()};
      auto outcome = single_instance::acquire(
          folders::runtime_dir(), context.identifier, launch,
          [relay](single_instance::Launch later) { relay->deliver(std::move(later)); }, lock->listener);
      if (outcome && *outcome == single_instance::Outcome::handed_over) {
        // The running instance has the launch; this process ends before doing anything else.
        if (single_instance::fit_launch(launch).cut) {
          std::fprintf(stderr, "%s: the launch arguments were too long to hand over and were cut short\n",
                       context.product_name.c_str());
        }
        std::fflush(nullptr);
        // Leaves at once, without unwinding build() or running exit handlers, which is why stderr
        // is flushed by hand just above.
        std::_Exit(0);
      }
      if (outcome && *outcome == single_instance::Outcome::unanswered) {
        // Never a second instance on the same profile, log and state file.
        std::fprintf(stderr,
                     "%s is already running but does not answer; not starting a second instance "
                     "(the lock %s is held)\n",
                     context.product_name.c_str(), (folders::runtime_dir() / (context.identifier + ".lock")).c_str());
        std::fflush(nullptr);
        std::_Exit(1);
      }
      if (!outcome) {
        // Not fatal: the program starts without the service, and `instance_lock` stays null. The
        // log service may be registered later in the list, so the warning waits until the loop is
        // done.
        single_instance_problem = outcome.error();  // logged once the log is up
      } else {
        instance_lock = std::move(lock);
      }
    } else if (auto* logging = std::get_if<LogService>(&service)) {
      log::FileSinkConfig config;
      config.level = logging->level;
      config.folder = folders::app_logs(context.identifier);
      config.file_name = logging->file_name;
      config.size_limit = logging->size_limit;
      if (auto installed = log::install_file_sink(config); !installed) return std::unexpected(installed.error());
    } else if (auto* window_state = std::get_if<WindowStateService>(&service)) {
      window_state_service = *window_state;
      window_state_data = App::read_window_state(folders::app_data(context.identifier) / window_state->file_name);
    } else if (auto* autostart = std::get_if<AutostartService>(&service)) {
      autostart_service = *autostart;
    }
    // The opener, dialog, notification and updater services are the backend's own calls.
  }
  if (single_instance_problem) {
    log::warn(log_target, "single instance unavailable: " + single_instance_problem->display());
  }

  if (!loader) return fail(Errc::not_found, "no backend loader");
  auto backend = loader();
  if (!backend) return std::unexpected(backend.error());
  // A loader can succeed and still hand over a null pointer, which the start() call below would
  // dereference.
  if (!*backend) return fail(Errc::failed, "the backend loader returned nothing");

  std::unique_ptr<App> app(new App(std::move(context), std::move(*backend)));
  app->state_.adopt(state_);
  app->setup_ = std::move(setup_);
  app->menu_listener_ = std::move(menu_listener_);
  app->command_handler_ = std::move(command_handler_);
  app->window_state_ = window_state_service;
  app->window_state_data_ = std::move(window_state_data);
  app->autostart_ = autostart_service;

  // The callbacks hold a plain pointer. It stays valid when the unique_ptr is returned, since the
  // App itself does not move, and the App owns the backend that receives them.
  App* self = app.get();
  BackendCallbacks callbacks;
  callbacks.menu_event = [self](const std::string& id) {
    if (self->menu_listener_) self->menu_listener_(*self, id);
  };
  callbacks.command = [self](const CommandCall& call) { return self->serve_command(call); };
  callbacks.window_created = [self](const std::string& label) { self->window_created(label); };
  callbacks.window_event = [self](const std::string& label, const WindowEvent& event) {
    self->track_window_event(label, event);
  };
  // Callbacks may arrive from here on, so the handlers and the window state have to be in place
  // before this call.
  if (auto started = app->backend_->start(app->context_, std::move(callbacks)); !started) {
    return std::unexpected(started.error());
  }
  if (instance_lock) {
    // Launches that came in while the backend was being loaded and started are posted now.
    instance_lock->relay->attach(app->backend_.get());
    app->instance_lock_ = std::move(instance_lock);
  }
  return app;
}

}  // namespace kv::platform
