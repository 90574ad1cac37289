// The application builder and handle: services in registration order, the backend's callbacks,
// the window-state service and the start-at-login entry.
#include "platform/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/single_instance.hpp"
#include "platform/window_state.hpp"

namespace kv::platform {
namespace {

constexpr std::string_view log_target = "kv_platform";

// The program's own command line, as the kernel holds it.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string current_folder() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

// Writes the file whole: a temporary file in the same folder, then a rename over the old one.
Result<> write_whole(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Errc::io, "could not create " + path.parent_path().string() + ": " + ec.message());
  auto temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return fail(Errc::io, "could not write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail(Errc::io, "could not replace " + path.string() + ": " + ec.message());
  }
  return {};
}

bool is_local_asset_page(const std::string& url) {
  const std::string origin = asset_origin();
  const std::string http_origin = "http://" + std::string(asset_http_host);
  for (const auto& o : {origin, http_origin}) {
    if (url == o || url.starts_with(o + "/")) return true;
  }
  return false;
}

// Desktop-entry Exec quoting: an argument with a reserved character goes in double quotes with
// `"`, `` ` ``, `$` and `\` escaped; `%` is doubled so it is never read as a field code.
std::string exec_argument(const std::string& arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string text;
  for (char c : arg) {
    if (c == '%') {
      text += "%%";
    } else {
      text += c;
    }
  }
  if (!text.empty() && text.find_first_of(reserved) == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The string escapes of a desktop-entry value, applied after the Exec quoting.
std::string entry_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::filesystem::path autostart_entry(const std::string& identifier) {
  return folders::config_home() / "autostart" / (identifier + ".desktop");
}

}  // namespace

// Carries second launches from the listener thread to the main loop. Launches that arrive before
// the backend runs wait here and are posted once it exists.
struct LaunchRelay {
  std::mutex mutex;
  Backend* backend = nullptr;
  std::deque<single_instance::Launch> pending;
  std::function<void(std::vector<std::string>, std::string)> on_second_launch;

  void deliver(single_instance::Launch launch) {
    std::lock_guard lock(mutex);
    if (backend == nullptr) {
      pending.push_back(std::move(launch));
      return;
    }
    post(std::move(launch));
  }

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
    auto callback = on_second_launch;
    if (!callback) return;
    backend->post([callback, launch = std::move(launch)]() mutable {
      callback(std::move(launch.args), std::move(launch.cwd));
    });
  }
};

struct SingleInstanceLock {
  std::shared_ptr<LaunchRelay> relay;
  std::unique_ptr<single_instance::Listener> listener;

  ~SingleInstanceLock() {
    single_instance::release(listener);  // joins the listener thread first
    if (relay) relay->attach(nullptr);
  }
};

// What the window-state service keeps of one window while the program runs.
struct TrackedWindow {
  PhysicalSize normal_size;
  PhysicalPosition normal_position;
  bool maximized = false;
  bool fullscreen = false;
};

struct App::WindowStateData {
  std::filesystem::path path;
  window_state::File saved;
  std::map<std::string, TrackedWindow> windows;
};

// ---- App ----

App::App(Context context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)), backend_(std::move(backend)) {}

App::~App() {
  // The listener thread posts into the backend: stop it while the backend still exists.
  instance_lock_.reset();
}

std::filesystem::path App::data_dir() const { return folders::app_data(context_.identifier); }
std::filesystem::path App::log_dir() const { return folders::app_logs(context_.identifier); }

void App::exit(int code) { backend_->request_exit(code); }

void App::restart() {
  restart_requested_.store(true);
  backend_->request_exit(0);
}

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
  if (auto written = write_window_state(); !written) {
    log::warn(log_target, "could not save the window state: " + written.error().display());
  }
  if (setup_exit_code_ != 0) return setup_exit_code_;
  if (restart_requested_.load()) {
    // The new process must find the instance lock free.
    instance_lock_.reset();
    auto args = own_arguments();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    log::error(log_target, std::string("could not restart: ") + std::strerror(errno));
  }
  return code;
}

void App::window_created(const std::string& label) {
  if (!window_state_ || !window_state_data_) return;
  auto& data = *window_state_data_;
  const WindowStateService& service = *window_state_;
  TrackedWindow tracked;
  if (auto size = backend_->inner_size(label)) tracked.normal_size = *size;
  if (auto position = backend_->outer_position(label)) tracked.normal_position = *position;

  if (auto saved = data.saved.find(label); saved != data.saved.end()) {
    // The toolkit keeps the window at or above its minimum size, so the floor here only keeps a
    // hostile zero out.
    const auto placement = window_state::sanitize(saved->second, PhysicalSize{1, 1}, backend_->monitors());
    if (service.size && backend_->set_inner_size(label, placement.size)) {
      if (auto size = backend_->inner_size(label)) tracked.normal_size = *size;
    }
    if (service.position && placement.position && backend_->set_position(label, *placement.position)) {
      tracked.normal_position = *placement.position;
    }
    if (service.maximized && placement.maximized && backend_->maximize(label)) tracked.maximized = true;
    if (service.fullscreen && placement.fullscreen && backend_->set_fullscreen(label, true)) {
      tracked.fullscreen = true;
    }
    if (service.visible) {
      if (saved->second.visible) {
        (void)backend_->show(label);
      } else {
        (void)backend_->hide(label);
      }
    }
  }
  data.windows[label] = tracked;
}

void App::track_window_event(const std::string& label, const WindowEvent& event) {
  if (!window_state_data_) return;
  auto it = window_state_data_->windows.find(label);
  if (it == window_state_data_->windows.end()) return;
  TrackedWindow& tracked = it->second;
  if (event.kind != WindowEvent::Kind::resized && event.kind != WindowEvent::Kind::moved) return;
  tracked.maximized = backend_->is_maximized(label).value_or(tracked.maximized);
  tracked.fullscreen = backend_->is_fullscreen(label).value_or(tracked.fullscreen);
  // Only a normal window's geometry is worth restoring; a maximized one comes back maximized.
  if (tracked.maximized || tracked.fullscreen) return;
  if (event.kind == WindowEvent::Kind::resized) {
    tracked.normal_size = event.size;
    if (auto position = backend_->outer_position(label)) tracked.normal_position = *position;
  } else {
    tracked.normal_position = event.position;
  }
}

Result<> App::write_window_state() {
  if (!window_state_ || !window_state_data_) return {};
  auto& data = *window_state_data_;
  if (data.windows.empty()) return {};
  // Windows not created in this run keep what the file said about them.
  window_state::File file = data.saved;
  for (auto& [label, tracked] : data.windows) {
    if (!backend_->has_window(label)) continue;
    const bool maximized = backend_->is_maximized(label).value_or(tracked.maximized);
    const bool fullscreen = backend_->is_fullscreen(label).value_or(tracked.fullscreen);
    const auto position = backend_->outer_position(label);
    if (!maximized && !fullscreen) {
      if (auto size = backend_->inner_size(label)) tracked.normal_size = *size;
      if (position) tracked.normal_position = *position;
    }
    window_state::Entry entry;
    if (auto old = data.saved.find(label); old != data.saved.end()) entry = old->second;
    entry.width = tracked.normal_size.width;
    entry.height = tracked.normal_size.height;
    const PhysicalPosition current = position.value_or(tracked.normal_position);
    entry.x = current.x;
    entry.y = current.y;
    entry.prev_x = tracked.normal_position.x;
    entry.prev_y = tracked.normal_position.y;
    entry.maximized = maximized;
    entry.fullscreen = fullscreen;
    entry.visible = backend_->is_visible(label).value_or(entry.visible);
    entry.decorated = backend_->is_decorated(label).value_or(entry.decorated);
    file[label] = entry;
  }
  return write_whole(data.path, window_state::serialize(file));
}

Result<bool> App::autostart_enabled() const {
  if (!autostart_) return fail(Errc::unsupported, "the start-at-login service is not registered");
  const auto path = autostart_entry(context_.identifier);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return fail(Errc::io, path.string() + ": " + ec.message());
    return false;
  }
  std::ifstream in(path);
  if (!in) return fail(Errc::io, "could not read " + path.string());
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
  }
  return true;
}

Result<> App::set_autostart(bool enabled) {
  if (!autostart_) return fail(Errc::unsupported, "the start-at-login service is not registered");
  const auto path = autostart_entry(context_.identifier);
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(Errc::io, "could not remove " + path.string() + ": " + ec.message());
    return {};
  }
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Errc::io, "could not find the program: " + ec.message());
  std::string exec = exec_argument(program.string());
  for (const auto& arg : autostart_->args) exec += " " + exec_argument(arg);
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << entry_value(context_.product_name) << "\n"
        << "Exec=" << entry_value(exec) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return write_whole(path, entry.str());
}

// ---- AppBuilder ----

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::service(Service service) {
  services_.push_back(std::move(service));
  return *this;
}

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

Result<std::unique_ptr<App>> AppBuilder::build(Context context, BackendLoader loader) {
  std::unique_ptr<SingleInstanceLock> instance_lock;
  std::optional<WindowStateService> window_state_service;
  std::unique_ptr<App::WindowStateData> window_state_data;
  std::optional<AutostartService> autostart_service;
  std::optional<Error> single_instance_problem;

  for (auto& service : services_) {
    if (auto* single = std::get_if<SingleInstanceService>(&service)) {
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
        std::fflush(nullptr);
        std::_Exit(0);
      }
      if (!outcome) {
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
      window_state_data = std::make_unique<App::WindowStateData>();
      window_state_data->path = folders::app_data(context.identifier) / window_state->file_name;
      std::ifstream in(window_state_data->path, std::ios::binary);
      if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        window_state_data->saved = window_state::parse(text.str());
      }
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
  if (!*backend) return fail(Errc::failed, "the backend loader returned nothing");

  std::unique_ptr<App> app(new App(std::move(context), std::move(*backend)));
  app->state_.adopt(state_);
  app->setup_ = std::move(setup_);
  app->menu_listener_ = std::move(menu_listener_);
  app->command_handler_ = std::move(command_handler_);
  app->window_state_ = window_state_service;
  app->window_state_data_ = std::move(window_state_data);
  app->autostart_ = autostart_service;

  App* self = app.get();
  BackendCallbacks callbacks;
  callbacks.menu_event = [self](const std::string& id) {
    if (self->menu_listener_) self->menu_listener_(*self, id);
  };
  callbacks.command = [self](const CommandCall& call) -> CommandResult {
    if (!command_allowed(self->context_.permissions, call.command, call.webview_label, call.window_label,
                         is_local_asset_page(call.page_url))) {
      return std::unexpected("command " + call.command + " not allowed");
    }
    // The framework's own window commands behind a title bar's drag area.
    if (call.command == command_start_dragging) {
      if (auto done = self->backend_->start_move_drag(call.window_label); !done) {
        return std::unexpected(done.error().display());
      }
      return nlohmann::json();
    }
    if (call.command == command_toggle_maximize) {
      auto maximized = self->backend_->is_maximized(call.window_label);
      if (!maximized) return std::unexpected(maximized.error().display());
      auto done = *maximized ? self->backend_->unmaximize(call.window_label)
                             : self->backend_->maximize(call.window_label);
      if (!done) return std::unexpected(done.error().display());
      return nlohmann::json();
    }
    if (!self->command_handler_) return std::unexpected("command " + call.command + " not found");
    return self->command_handler_(*self, call);
  };
  callbacks.window_created = [self](const std::string& label) { self->window_created(label); };
  callbacks.window_event = [self](const std::string& label, const WindowEvent& event) {
    self->track_window_event(label, event);
  };
  if (auto started = app->backend_->start(app->context_, std::move(callbacks)); !started) {
    return std::unexpected(started.error());
  }
  if (instance_lock) {
    instance_lock->relay->attach(app->backend_.get());
    app->instance_lock_ = std::move(instance_lock);
  }
  return app;
}

}  // namespace kv::platform
