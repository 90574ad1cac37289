/*
 * These tests build the application on a mock backend and check what its services, command gate
 * and login entry do to files, locks, windows and the log. The fixture points the configuration,
 * state and runtime folders at a temporary directory, and its loader publishes the mock backend
 * through `mock` while the builder runs. Control goes in two stages: building starts the services
 * and loads the backend, then `run()` performs the setup and the main loop. Tests therefore plant
 * files and hooks before building, and read `mock` only afterwards, while the returned app is
 * still held.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/app.hpp"
#include "platform/core/folders.hpp"
#include "platform/core/single_instance.hpp"
#include "platform/core/window_state.hpp"
#include "platform/log.hpp"
#include "platform/mock/mock_backend.hpp"
#include "platform_test_support.hpp"

namespace kv::platform {
namespace {

using kv::testing::read_text;
using kv::testing::write_text;
using mock::MockBackend;

// A type used by no other code, so the state registry test decides alone whether a record of it
// exists.
struct Counter {
  int value = 0;
};

// A death test forks without exec. A thread that is inside the allocator at that moment leaves
// its lock held in the child for good (glibc's malloc guards fork, the sanitizers' allocators do
// not): wait until every other thread of this process sleeps in poll, where the listener waits.
void wait_until_other_threads_poll() {
  // The entries of /proc/self/task are named by kernel thread id, so this must be `gettid()`. The
  // calling thread is running, not polling, and would keep the loop going until the deadline if it
  // were not skipped.
  const auto self = std::to_string(::gettid());
  // Reaching the deadline is not reported: the function simply returns and the caller goes on to
  // fork.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      // `wchan` names the kernel function a thread sleeps in. A thread that is running has no such
      // name, so it counts as not ready and the whole list is read again after 5 ms.
      if (read_text(task.path() / "wchan").find("poll") == std::string::npos) all = false;
    }
    if (all || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The kernel ends each argument with a NUL, the last one included, so splitting at NUL leaves no
// extra empty element: "a\0--b\0" gives {"a", "--b"}. An empty argument in the middle is kept.
std::vector<std::string> own_command_line() {
  std::vector<std::string> args;
  std::string arg;
  std::istringstream in(read_text("/proc/self/cmdline"));
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

WindowEvent moved_to(std::int32_t x, std::int32_t y) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::moved;
  event.position = {x, y};
  return event;
}

WindowEvent resized_to(std::uint32_t width, std::uint32_t height) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::resized;
  event.size = {width, height};
  return event;
}

class AppTest : public ::testing::Test {
 protected:
  // The folders must be set before a test builds, because the services work in them during the
  // build. Both permission entries name the webview "titlebar"; `command_start_dragging` is left
  // out on purpose, as the command test needs a framework command that is not granted.
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    env.set("XDG_STATE_HOME", (dir.path() / "state").string());
    env.set("XDG_RUNTIME_DIR", (dir.path() / "runtime").string());
    context.product_name = "Kestrava Zozavo";
    context.version = "0.1.1";
    context.identifier = "com.kestrava.apptest";
    context.permissions = {{"titlebar_action", {{"titlebar"}, {}, true}},
                           {std::string(command_toggle_maximize), {{"titlebar"}, {}, true}}};
  }
  // The sink is installed through a free function, not through an app, so it would carry over into
  // the next test. One test's sink also writes to a vector local to its body.
  void TearDown() override { log::uninstall_sink(); }

  // The hook runs before the mock exists, so it sees the state the services have reached by then.
  // `mock` is set while the builder calls the loader and stays null when the build fails earlier.
  BackendLoader loader() {
    return [this]() -> Result<std::unique_ptr<Backend>> {
      if (before_backend) before_backend();
      auto backend = std::make_unique<MockBackend>();
      mock = backend.get();
      return backend;
    };
  }

  // A failed build is reported without stopping the test and gives null, so callers need their own
  // `ASSERT_TRUE(app)` before they use the app or `mock`.
  std::unique_ptr<App> build(AppBuilder& builder) {
    auto built = builder.build(context, loader());
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    return built ? std::move(*built) : nullptr;
  }

  // Computed from `context.identifier` on each call, so a test that changes the identifier moves
  // this path along with it.
  std::filesystem::path state_file() const { return dir.path() / "config" / context.identifier / ".window-state.json"; }

  // Runs the window-state service over the saved state `saved` with the main window created at
  // setup; the main loop has run once it returns.
  std::unique_ptr<App> run_with_saved_state(const std::string& saved) {
    return run_with_state_file([&](const std::filesystem::path& at) { write_text(at, saved); });
  }

  // Likewise with whatever `plant` puts at the state file's name.
  std::unique_ptr<App> run_with_state_file(const std::function<void(const std::filesystem::path&)>& plant) {
    // Neither `mkfifo` nor `create_symlink` makes missing parent folders, so the folder has to
    // exist before `plant` runs.
    std::filesystem::create_directories(state_file().parent_path());
    plant(state_file());
    AppBuilder builder;
    builder.service(WindowStateService{});
    builder.setup([](App& app) { return app.backend().create_window(main_window(), {}); });
    auto app = build(builder);
    // The app is returned after its loop has ended because it keeps the backend alive: callers
    // still look at `mock->windows` and the call log.
    if (app) app->run();
    return app;
  }

  // The expected numbers in the geometry tests come from here: 1440 is the width when no saved
  // state applies, 560 the lowest height a saved one can get. `remember_state` is what makes the
  // window take part in saving at all.
  static WindowSpec main_window() {
    WindowSpec spec;
    spec.label = "main";
    spec.inner_size = {1440, 900};
    spec.min_inner_size = LogicalSize{1024, 560};
    spec.centered = true;
    spec.decorations = false;
    spec.remember_state = true;
    return spec;
  }

  kv::testing::TempDir dir;
  kv::testing::ScopedEnv env;
  Context context;
  // Does not own the backend; it refers to the one from the latest build and is valid only as long
  // as that app lives.
  MockBackend* mock = nullptr;
  // Optional; runs inside `build()`, after the services have started and just before the mock is
  // created.
  std::function<void()> before_backend;
};

TEST_F(AppTest, ServicesStartInOrderBeforeTheBackendIsLoaded) {
  bool locked_first = false, logging_before_backend = false;
  before_backend = [&] {
    // A second launch at this moment finds the running instance and hands over.
    std::unique_ptr<single_instance::Listener> none;
    // The folder and identifier must be those of the service registered below, or this call would
    // become a first instance of its own instead of finding one.
    auto second = single_instance::acquire(
        dir.path() / "runtime", context.identifier, {{"kv-switch", "--minimized"}, "/somewhere"}, [](auto) {}, none);
    locked_first = second && *second == single_instance::Outcome::handed_over;
    // Checking that debug is off as well shows that the level of the log service is in force, not
    // merely that something accepts log lines.
    logging_before_backend = log::enabled(log::Level::info) && !log::enabled(log::Level::debug);
  };
  std::vector<std::vector<std::string>> launches;
  AppBuilder builder;
  builder.service(SingleInstanceService{[&](std::vector<std::string> args, std::string) { launches.push_back(args); }})
      .service(LogService{log::Level::info, "Kestrava Zozavo.log", 1000000})
      .service(WindowStateService{})
      .service(AutostartService{{"--minimized"}});
  auto app = build(builder);
  ASSERT_TRUE(app);
  EXPECT_TRUE(locked_first);
  EXPECT_TRUE(logging_before_backend);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / context.identifier / "logs" / "Kestrava Zozavo.log"));
  EXPECT_TRUE(mock->started_with);
  // Building alone asks nothing of the backend; windows are created only once the loop runs the
  // setup.
  EXPECT_TRUE(mock->call_log().empty());
  // The launch that came while the backend did not exist yet reaches the main loop now.
  EXPECT_TRUE(launches.empty());
  // Runs the posted tasks without entering the main loop, so the empty list above and the single
  // entry below differ by this step alone.
  mock->run_posted();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], (std::vector<std::string>{"kv-switch", "--minimized"}));
}

TEST_F(AppTest, SecondLaunchEndsWithExitCodeZeroBeforeAnythingElse) {
  // The callback runs on the listener's thread while the test body reads `launches`, so both sides
  // take this lock.
  std::mutex mutex;
  std::vector<single_instance::Launch> launches;
  std::unique_ptr<single_instance::Listener> first;
  // The parent process plays the running instance here, and the child forked below is the second
  // launch.
  ASSERT_TRUE(single_instance::acquire(
      dir.path() / "runtime", context.identifier, {},
      [&](single_instance::Launch l) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(l));
      },
      first));
  // Forked without exec, so the child sees this test's folders.
  GTEST_FLAG_SET(death_test_style, "fast");
  wait_until_other_threads_poll();
  // Code 0 can only come from inside `build()`: if it returned, the child would end with 3.
  // `_Exit` skips destructors and exit handlers, so the child does not clean up objects it shares
  // with the parent's test, such as the temporary folder.
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.service(SingleInstanceService{}).service(LogService{log::Level::info, "Kestrava Zozavo.log", 1000000});
        (void)builder.build(context, loader());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));  // nothing was logged
  std::lock_guard lock(mutex);
  ASSERT_EQ(launches.size(), 1u);
  // A forked child keeps its parent's command line, so the arguments handed over equal those of
  // this process.
  EXPECT_EQ(launches[0].args, own_command_line());
}

TEST_F(AppTest, LaunchFindingTheLockHeldAndNoAnswerEndsWithAMessage) {
  std::filesystem::create_directories(dir.path() / "runtime");
  // Sets mode 0700 whatever the umask, which is the mode a runtime directory is required to have.
  std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all);
  const auto lock_path = dir.path() / "runtime" / (context.identifier + ".lock");
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  // Holding the lock without any listener imitates an instance that hangs. The child inherits this
  // descriptor, but a lock taken with `flock` belongs to the open file description, so the child's
  // own opening of the file still conflicts. `LOCK_NB` makes an unexpected holder fail the test
  // instead of blocking it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  GTEST_FLAG_SET(death_test_style, "fast");
  // The three codes tell the outcomes apart: 0 is a handover, 1 a refusal with a message, and 3 a
  // build that returned.
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.service(SingleInstanceService{}).service(LogService{log::Level::info, "Kestrava Zozavo.log", 1000000});
        (void)builder.build(context, loader());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1),
      "Kestrava Zozavo is already running but does not answer; not starting a second instance");
  ::close(held);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));  // nothing was logged
}

TEST_F(AppTest, LogFolderThatCannotBeCreatedFailsTheBuildBeforeTheBackend) {
  // A regular file in the folder's place makes creation fail for root too, which withdrawn
  // permissions would not.
  write_text(dir.path() / "state", "a file where the folder should be");
  bool loaded = false;
  before_backend = [&] { loaded = true; };
  AppBuilder builder;
  builder.service(LogService{log::Level::info, "Kestrava Zozavo.log", 1000000});
  auto built = builder.build(context, loader());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code, Errc::io);
  EXPECT_FALSE(loaded);
}

TEST_F(AppTest, StateRegistryRefusesASecondRecordOfTheSameType) {
  AppBuilder builder;
  // The first record stays: 8 is refused before the build and 9 after it, and the value read is
  // still 7. A type that was never registered gives null from `try_get`.
  EXPECT_TRUE(builder.manage<Counter>(Counter{7}));
  EXPECT_FALSE(builder.manage<Counter>(Counter{8}));
  auto app = build(builder);
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->manage<Counter>(Counter{9}));
  EXPECT_EQ(app->get<Counter>().value, 7);
  EXPECT_EQ(app->try_get<std::string>(), nullptr);
}

TEST_F(AppTest, SavedGeometryIsAppliedAtCreationButNeverHiddenOrDecorated) {
  // For a maximized window the saved x and y are those of the maximized state, here -8,-8, so the
  // position applied is `prev_x`, `prev_y`: 200,100. The saved `visible` and `decorated`
  // contradict what the window should be, to show that they are not followed.
  auto app = run_with_saved_state(R"({"main":{"width":1600,"height":1000,"x":-8,"y":-8,"prev_x":200,"prev_y":100,
    "maximized":true,"visible":false,"decorated":true,"fullscreen":false}})");
  ASSERT_TRUE(app);
  const auto& w = mock->windows.at("main");
  EXPECT_EQ(w.inner.width, 1600u);
  EXPECT_EQ(w.position.x, 200);
  EXPECT_EQ(w.position.y, 100);
  EXPECT_TRUE(w.maximized);
  EXPECT_TRUE(w.visible);
  // The final visibility would not reveal a window that was hidden and shown again, so the call
  // log is checked too.
  EXPECT_FALSE(mock->was_called("hide main"));
}

TEST_F(AppTest, HostileSavedGeometryIsMadeSafe) {
  // Each value breaks a different bound: the width 99999 comes down to 1920, the height 3 goes up
  // to 560, and the position 50000,50000 is dropped instead of being moved to an edge.
  auto app = run_with_saved_state(R"({"main":{"width":99999,"height":3,"x":50000,"y":50000,"prev_x":0,"prev_y":0,
    "maximized":false,"visible":true,"decorated":false,"fullscreen":false}})");
  ASSERT_TRUE(app);
  const auto& w = mock->windows.at("main");
  EXPECT_EQ(w.inner.width, 1920u);
  EXPECT_EQ(w.inner.height, 560u);  // the window's own minimum
  EXPECT_FALSE(mock->was_called("set_position main 50000,50000"));
  // That is 240, from the width 1440 at creation: the later change to 1920 leaves the position
  // alone.
  EXPECT_EQ(w.position.x, (1920 - 1440) / 2);  // centred as created
}

TEST_F(AppTest, StateFileThatIsNoSmallRegularFileIsIgnoredAndReplacedAtExit) {
  // A valid state that would visibly change the window, so a width of 1440 and no move to 200,100
  // prove that it was not used.
  const std::string saved = R"({"main":{"width":1600,"height":1000,"x":200,"y":100,"prev_x":200,"prev_y":100,
    "maximized":false,"visible":true,"decorated":false,"fullscreen":false}})";
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends. The last two
  // cases hold a valid state: the padding is whitespace, which JSON permits, so only the link or
  // the size can be the reason for ignoring them.
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"link to a saved state",
       [&](const auto& at) {
         write_text(at.parent_path() / "elsewhere.json", saved);
         std::filesystem::create_symlink(at.parent_path() / "elsewhere.json", at);
       }},
      {"larger than 64 KiB", [&](const auto& at) { write_text(at, saved + std::string(64 * 1024, ' ')); }},
  };
  int n = 0;
  for (const auto& [what, plant] : cases) {
    context.identifier = "com.kestrava.apptest" + std::to_string(++n);  // a data folder of its own
    auto app = run_with_state_file(plant);  // returns: nothing waited on the FIFO or read the device
    ASSERT_TRUE(app) << what;
    EXPECT_FALSE(mock->was_called("set_position main 200,100")) << what;
    EXPECT_EQ(mock->windows.at("main").inner.width, 1440u) << what;
    // The save at the exit put a regular file in its place.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(state_file()))) << what;
    EXPECT_TRUE(window_state::parse(read_text(state_file())).contains("main")) << what;
  }
  // The save replaced the link itself and did not touch what the link pointed at.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/zero"));
}

TEST_F(AppTest, LastNormalGeometryIsWrittenWholeAtExitForRememberedWindowsOnly) {
  // An entry for a window that this run never opens; saving must carry it over.
  write_text(state_file(), R"({"gone":{"width":800,"height":600,"x":1,"y":2,"prev_x":1,"prev_y":2,
    "maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
  AppBuilder builder;
  builder.service(WindowStateService{});
  builder.setup([](App& app) -> Result<> {
    if (auto made = app.backend().create_window(main_window(), {}); !made) return made;
    WindowSpec other;
    other.label = "print-1";
    return app.backend().create_window(other, {});
  });
  // Lets the script below run once; later idle calls return false.
  bool drove = false;
  App* handle = nullptr;
  auto app = build(builder);
  ASSERT_TRUE(app);
  handle = app.get();
  mock->on_idle = [&] {
    if (drove) return false;
    drove = true;
    mock->raise_window_event("main", moved_to(30, 40));
    mock->raise_window_event("main", resized_to(1300, 800));
    // Maximized: the size it reports then is not the one to come back to.
    (void)mock->maximize("main");
    // The order matters: these two events come after `maximize`, so they must not overwrite the
    // normal geometry of 1300x800 at 30,40 reported before it.
    mock->raise_window_event("main", resized_to(1920, 1080));
    mock->raise_window_event("main", moved_to(0, 0));
    handle->exit(0);
    return true;
  };
  EXPECT_EQ(app->run(), 0);
  const auto file = window_state::parse(read_text(state_file()));
  ASSERT_TRUE(file.contains("main"));
  EXPECT_FALSE(file.contains("print-1"));
  EXPECT_TRUE(file.contains("gone"));
  // Size and position are treated differently: the width stays at the normal 1300, while x follows
  // the last move to 0 and the normal position 30,40 is kept in `prev_x` and `prev_y`.
  const auto& e = file.at("main");
  EXPECT_EQ(e.width, 1300u);
  EXPECT_EQ(e.height, 800u);
  EXPECT_EQ(e.x, 0);
  EXPECT_EQ(e.prev_x, 30);
  EXPECT_EQ(e.prev_y, 40);
  EXPECT_TRUE(e.maximized);
  EXPECT_TRUE(e.visible);
  EXPECT_FALSE(e.decorated);
  // Parsing and serializing again gives the same bytes, so the file holds nothing beyond what the
  // parser understood.
  EXPECT_EQ(read_text(state_file()), window_state::serialize(file));
  // Written whole: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AppTest, FailedSetupEndsTheLoopWithExitCodeOneAndSaysWhy) {
  AppBuilder builder;
  bool after_setup = false;
  builder.setup([&](App& app) -> Result<> {
    // Posted before the setup fails, so it would run if the loop went on for even one round.
    app.post([&] { after_setup = true; });
    return fail(Errc::unsupported, "the web engine is not available");
  });
  auto app = build(builder);
  ASSERT_TRUE(app);
  ::testing::internal::CaptureStderr();
  const int code = app->run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  // Compared in full, so any other output to stderr during `run()` fails the test as well.
  EXPECT_EQ(err, "error while running Kestrava Zozavo: the web engine is not available\n");
  EXPECT_FALSE(after_setup);
}

TEST_F(AppTest, CommandsAreCheckedAgainstThePermissionsBeforeTheHandler) {
  std::vector<std::string> served;
  AppBuilder builder;
  builder.commands([&](App&, const CommandCall& call) -> CommandResult {
    served.push_back(call.command);
    return nlohmann::json(true);
  });
  auto app = build(builder);
  ASSERT_TRUE(app);
  WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(mock->create_window(spec, {}));
  // Enters through the callback that the app gave the backend, so the permission check is part of
  // the path. The window stays "main"; only command, webview and address vary.
  auto call = [&](std::string command, std::string webview, std::string url) {
    return mock->callbacks.command(CommandCall{command, webview, "main", url, nlohmann::json::object()});
  };
  EXPECT_TRUE(call("titlebar_action", "titlebar", asset_origin() + "/titlebar.html"));
  const auto from_console = call("titlebar_action", "main", "https://console.example/dashboard");
  ASSERT_FALSE(from_console);
  EXPECT_EQ(from_console.error(), "command titlebar_action not allowed");
  EXPECT_FALSE(call("titlebar_action", "titlebar", "https://kvapp://localhost/"));
  // The page test is the one the address table pins; look-alikes of the asset origin fail it.
  EXPECT_FALSE(call("titlebar_action", "titlebar", "kvappx://localhost/titlebar.html"));
  EXPECT_FALSE(call("titlebar_action", "titlebar", "http://kvapp.localhost.evil.example/titlebar.html"));
  // Nothing serves the packaged pages over http(s): that host name is some local web server.
  EXPECT_FALSE(call("titlebar_action", "titlebar", "http://kvapp.localhost/titlebar.html"));
  // Only the first call reached the handler; the refused ones were stopped before it.
  EXPECT_EQ(served, std::vector<std::string>{"titlebar_action"});
  // The framework's own window command behind the drag area.
  EXPECT_TRUE(call(std::string(command_toggle_maximize), "titlebar", asset_origin() + "/titlebar.html"));
  // The framework carries out this command itself, which is why the window had to be created
  // first.
  EXPECT_TRUE(mock->windows.at("main").maximized);
  // Right webview and right page, yet refused, because the permission table has no entry for this
  // command.
  EXPECT_FALSE(call(std::string(command_start_dragging), "titlebar", asset_origin() + "/titlebar.html"));
}

TEST_F(AppTest, TheGateRefusesOtherFrameworkCommandsAndFailsAThrowingHandler) {
  // Has to happen before the build, which takes the context.
  context.permissions.push_back({"window|close", {{"titlebar"}, {}, true}});
  context.permissions.push_back({"throws", {{"titlebar"}, {}, true}});
  std::vector<std::string> served;
  AppBuilder builder;
  builder.commands([&](App&, const CommandCall& call) -> CommandResult {
    served.push_back(call.command);
    if (call.command == "throws") throw std::runtime_error("broken");
    return nlohmann::json(true);
  });
  auto app = build(builder);
  ASSERT_TRUE(app);
  std::vector<std::string> logged;
  // Installed after the build, so start-up lines stay out and the list can be compared exactly. It
  // also shows that the refused command logs nothing at info or above.
  log::install_sink(log::Level::info, [&logged](log::Level level, std::string_view target, std::string_view message) {
    logged.push_back(std::string(log::level_name(level)) + " " + std::string(target) + " " + std::string(message));
  });
  auto call = [&](std::string command) {
    return mock->callbacks.command(
        CommandCall{command, "titlebar", "main", asset_origin() + "/titlebar.html", nlohmann::json::object()});
  };
  // Granted in the table, yet no framework command the gate knows: never reaches the shell.
  const auto close = call("window|close");
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error(), "command window|close not allowed");
  const auto thrown = call("throws");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "command throws failed");
  EXPECT_EQ(served, std::vector<std::string>{"throws"});
  // What the handler threw is in the log, not only the page's answer.
  EXPECT_EQ(logged, std::vector<std::string>{"ERROR kv_platform command throws threw: broken"});
}

TEST_F(AppTest, StartAtLoginIsAnAutostartEntryOfTheProgramWithItsArguments) {
  AppBuilder builder;
  // A percent sign starts a field code in the Exec line of a desktop entry, so a literal one must
  // be doubled: "100%" is written as "100%%".
  builder.service(AutostartService{{"--minimized", "100%"}});
  auto app = build(builder);
  ASSERT_TRUE(app);
  const auto entry = dir.path() / "config" / "autostart" / (context.identifier + ".desktop");
  // The fallback is the opposite of the expected value, so an error fails the check instead of
  // passing for the answer. The later checks do the same.
  EXPECT_EQ(app->autostart_enabled().value_or(true), false);
  ASSERT_TRUE(app->set_autostart(true));
  EXPECT_EQ(app->autostart_enabled().value_or(false), true);
  const std::string text = read_text(entry);
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // The line breaks at both ends make this match the whole Exec line, so an extra argument would
  // be noticed.
  EXPECT_NE(text.find("\nExec=" + program + " --minimized 100%%\n"), std::string::npos) << text;
  // `Hidden=true` switches an entry off while its file stays, so the existence of the file is not
  // enough to count as enabled.
  write_text(entry, text + "Hidden=true\n");
  EXPECT_EQ(app->autostart_enabled().value_or(true), false);
  ASSERT_TRUE(app->set_autostart(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(app->autostart_enabled().value_or(true), false);
}

TEST_F(AppTest, StartAtLoginLeavesTheUsersOwnEntryAsItIs) {
  AppBuilder builder;
  builder.service(AutostartService{{"--minimized"}});
  auto app = build(builder);
  ASSERT_TRUE(app);
  const auto entry = dir.path() / "config" / "autostart" / (context.identifier + ".desktop");
  const auto dotfile = dir.path() / "dotfiles" / "mine.desktop";
  const std::string on = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/kv-switch --x\n";
  const std::string off = on + "Hidden=true\n";
  // `shown` is the state reported to the user. In each case below, asking for that same state
  // succeeds and asking for the opposite is refused.
  struct Case {
    const char* what;
    std::string text;
    bool linked;
    bool shown;
    bool tick_refused;    // asked to start at login
    bool untick_refused;  // asked not to
  };
  const Case cases[] = {
      {"a link to an entry that starts", on, true, true, false, true},
      {"a link to an entry switched off", off, true, false, true, false},
      {"a file switched off by hand", off, false, false, true, false},
      {"a file switched off the GNOME way", on + "X-GNOME-Autostart-enabled=false\n", false, false, true, false},
      {"a file of the user's that starts", on, false, true, false, true},
      {"a link into nothing", "", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are cleared, or a link or target left by the previous case would change the
    // next one.
    std::filesystem::remove_all(entry.parent_path());
    std::filesystem::remove_all(dotfile.parent_path());
    if (c.linked) {
      // With empty text the target is never written, which leaves a dangling link.
      if (!c.text.empty()) write_text(dotfile, c.text);
      std::filesystem::create_directories(entry.parent_path());
      std::filesystem::create_symlink(dotfile, entry);
    } else {
      write_text(entry, c.text);
    }
    EXPECT_EQ(app->autostart_enabled().value_or(!c.shown), c.shown);
    // Both requests run against the same entry without a reset, which works only because neither
    // may change it.
    for (const bool wanted : {true, false}) {
      const auto changed = app->set_autostart(wanted);
      EXPECT_EQ(!changed, wanted ? c.tick_refused : c.untick_refused) << wanted;
      if (!changed) {
        EXPECT_EQ(changed.error().code, Errc::refused);
        EXPECT_NE(changed.error().message.find(entry.string()), std::string::npos) << changed.error().message;
      }
      // `is_symlink` looks at the name itself, so a link replaced by a regular file is caught, and
      // a dangling link still counts.
      EXPECT_EQ(std::filesystem::is_symlink(entry), c.linked);
      if (!c.text.empty()) {
        // For a link this reads the target, which catches a write that went through the link.
        EXPECT_EQ(read_text(c.linked ? dotfile : entry), c.text);
      }
    }
  }
}

TEST_F(AppTest, StartAtLoginTakesBackItsOwnEarlierUnmarkedEntry) {
  AppBuilder builder;
  builder.service(AutostartService{{"--minimized"}});
  auto app = build(builder);
  ASSERT_TRUE(app);
  const auto entry = dir.path() / "config" / "autostart" / (context.identifier + ".desktop");
  // The program path here is not that of the running test, so the entry has to be recognised
  // without an equal path. Its name and arguments are the application's own, unlike the entries in
  // the test before.
  write_text(entry,
             "[Desktop Entry]\nType=Application\nName=Kestrava Zozavo\nExec=/usr/bin/kv-switch --minimized\n"
             "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(app->set_autostart(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(AppRestart, TheCommandLineLessTheDroppedArgumentsTheNameAlwaysKept) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args, dropped, expected;
  };
  // An argument is dropped only when it matches exactly, with case and any "=1" suffix counting,
  // and then at each position after the first. The first element is kept even if it equals a
  // dropped argument, and an empty list stays empty.
  const Case cases[] = {
      {{"/usr/bin/kv-switch", "--minimized"}, {"--minimized"}, {"/usr/bin/kv-switch"}},
      {{"/usr/bin/kv-switch", "--minimized", "x", "--minimized"}, {"--minimized"}, {"/usr/bin/kv-switch", "x"}},
      {{"/usr/bin/kv-switch", "--minimized=1", "--Minimized"},
       {"--minimized"},
       {"/usr/bin/kv-switch", "--minimized=1", "--Minimized"}},
      {{"--minimized"}, {"--minimized"}, {"--minimized"}},  // the name, however it reads
      {{"/usr/bin/kv-switch", "--minimized"}, {}, {"/usr/bin/kv-switch", "--minimized"}},
      {{}, {"--minimized"}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(arguments_without(c.args, c.dropped), c.expected) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace kv::platform
