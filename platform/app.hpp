// The application builder and the application handle the shell is written against.
//
// The builder collects services (initialised in registration order when the application is
// built), state records, the command handler, the menu-event listener and the setup step. The
// handle owns the backend and the state registry and is reachable from every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/services.hpp"
#include "platform/state.hpp"

namespace kv::platform {

class App;

using SetupStep = std::function<Result<>(App&)>;
using MenuEventListener = std::function<void(App&, const std::string& id)>;
using AppCommandHandler = std::function<CommandResult(App&, const CommandCall&)>;
using BackendLoader = std::function<Result<std::unique_ptr<Backend>>()>;

struct SingleInstanceLock;  // held by the first instance for its lifetime

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Safe anywhere.
  Backend& backend() { return *backend_; }
  StateRegistry& state() { return state_; }
  template <class T>
  T& get() const {
    return state_.get<T>();
  }
  template <class T>
  T* try_get() const {
    return state_.try_get<T>();
  }
  template <class T, class... Args>
  bool manage(Args&&... args) {
    return state_.manage<T>(std::forward<Args>(args)...);
  }
  const Context& context() const { return context_; }
  // The application data folder and the application log folder of this identifier.
  std::filesystem::path data_dir() const;
  std::filesystem::path log_dir() const;
  // The user's download folder (Linux: XDG_DOWNLOAD_DIR, or ~/Downloads); it may not exist yet.
  std::filesystem::path downloads_dir() const;
  // Safe anywhere: requests the orderly exit with this code (window state written first).
  void exit(int code);
  // Safe anywhere: ends the loop like exit(0), writes the window state, then starts the program
  // again in place of this process with the same command line (after an installed update), less
  // every argument equal to one of `dropped` (the program's name is always kept).
  void restart(std::vector<std::string> dropped = {});
  // Safe anywhere: the arguments a requested restart leaves out; nothing while none is requested.
  std::optional<std::vector<std::string>> requested_restart() const;
  // Safe anywhere.
  void post(std::function<void()> task) { backend_->post(std::move(task)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    backend_->post_after(delay, std::move(task));
  }
  void spawn(std::function<void()> task) { backend_->spawn(std::move(task)); }
  MonoTime now() { return backend_->now(); }

  // Start-at-login service (Linux: the XDG autostart entry). Main loop only.
  Result<bool> autostart_enabled() const;
  Result<> set_autostart(bool enabled);

  // Runs the event loop: the setup step once when the loop is ready, then events until an exit
  // is requested. Returns the exit code; a failed setup step ends with a non-zero code.
  int run();

 private:
  friend class AppBuilder;
  App(Context context, std::unique_ptr<Backend> backend);
  // The one gate of the command bridge, whatever the backend: the permission table (caller and
  // page), the framework's two window commands, then the shell's handler. A handler that throws
  // fails its call.
  CommandResult serve_command(const CommandCall& call);
  void window_created(const std::string& label);
  void track_window_event(const std::string& label, const WindowEvent& event);
  Result<> write_window_state();
  struct WindowStateData;
  // The window-state file's placements, or none when it cannot be read.
  static std::unique_ptr<WindowStateData> read_window_state(std::filesystem::path path);

  Context context_;
  std::unique_ptr<Backend> backend_;
  StateRegistry state_;
  SetupStep setup_;
  MenuEventListener menu_listener_;
  AppCommandHandler command_handler_;
  std::optional<WindowStateService> window_state_;
  std::optional<AutostartService> autostart_;
  std::unique_ptr<SingleInstanceLock> instance_lock_;
  std::unique_ptr<WindowStateData> window_state_data_;
  int setup_exit_code_ = 0;
  std::atomic<bool> restart_requested_{false};
  mutable std::mutex restart_lock_;
  std::vector<std::string> restart_dropped_;  // guarded by restart_lock_
};

// `args` (the program's name first) without the arguments after the name that equal one of
// `dropped`. Safe anywhere.
std::vector<std::string> arguments_without(std::vector<std::string> args, const std::vector<std::string>& dropped);

// Ends the process with `code`: the standard streams are flushed (the log writes each line
// through), and the libraries' exit-time destructors are not run. The toolkit's, the engine's
// and the worker threads run up to the end, and one of them may be loading a module just then
// (GIO loads its proxy and TLS modules on a worker's first request, libproxy its PAC runner): a
// module loaded while the loader runs those destructors starts GObject's type system a second
// time, which aborts ("cannot register existing fundamental type"). Safe anywhere.
[[noreturn]] void end_process(int code);

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();

  AppBuilder& service(Service service);
  // Registers a state record before the application exists; refused (false) when a record of
  // the same type is already registered.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    return state_.manage<T>(std::forward<Args>(args)...);
  }
  AppBuilder& commands(AppCommandHandler handler);
  AppBuilder& on_menu_event(MenuEventListener listener);
  AppBuilder& setup(SetupStep step);

  // Initialises the services in registration order, then loads and starts the backend. A second
  // launch never returns from here: the single-instance service ends the process with code 0.
  Result<std::unique_ptr<App>> build(Context context, BackendLoader loader);

 private:
  std::vector<Service> services_;
  StateRegistry state_;
  SetupStep setup_;
  MenuEventListener menu_listener_;
  AppCommandHandler command_handler_;
};

}  // namespace kv::platform
