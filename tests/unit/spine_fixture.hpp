// A mock application for the start-up tests: private XDG folders, the shell's log lines captured,
// and either the application exactly as start-up assembles it or a bare one with the records the
// main window needs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/log.hpp"
#include "platform/mock/mock_backend.hpp"
#include "src/app/state.hpp"
#include "src/console/state.hpp"
#include "src/desktop/state.hpp"
#include "src/shell/run.hpp"
#include "src/titlebar/state.hpp"
#include "tests/unit/mock_app.hpp"
#include "tests/unit/platform_test_support.hpp"

namespace kv::testing {

// A window event of `kind`; a resize carries `size`.
inline platform::WindowEvent window_event(platform::WindowEvent::Kind kind, platform::PhysicalSize size = {}) {
  platform::WindowEvent event;
  event.kind = kind;
  event.size = size;
  return event;
}

class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(dir.path() / name);
      env.set(name, (dir.path() / name).string());
    }
    // Never the machine's own managed settings.
    env.set("KV_TEST_MANAGED_SETTINGS_DIR", (dir.path() / "managed").string());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Tests run side by side as processes; each needs an instance lock of its own.
    identifier = "com.kestrava.zozavo.spine-" + std::to_string(::getpid()) + "-" + test->name();
  }

  void TearDown() override {
    platform::log::uninstall_sink();
    app.reset();
  }

  // The application as start-up assembles it: services, records, handlers and setup step, with
  // the compiled-in context under a test identifier.
  void build_assembled() {
    platform::AppBuilder builder;
    assemble(builder, [this] { ++second_launches; });
    auto context = load_context();
    ASSERT_TRUE(context.has_value()) << context.error().display();
    context->identifier = identifier;
    finish(builder, std::move(*context));
  }

  // No services: the records the main window and the console webview read, nothing else.
  void build_bare() {
    platform::AppBuilder builder;
    register_app_state(builder);
    register_titlebar_state(builder);
    builder.manage<TrayAvailable>();
    builder.manage<UserAgent>();
    builder.manage<EarlyProbe>();
    platform::Context context;
    context.identifier = identifier;
    finish(builder, std::move(context));
  }

  std::filesystem::path data_dir() const { return dir.path() / "XDG_CONFIG_HOME" / identifier; }

  // Index of the first recorded call that starts with `prefix`, or npos.
  std::size_t call_index(std::string_view prefix) const {
    const auto calls = mock->call_log();
    const auto found = std::ranges::find_if(calls, [&](const std::string& line) { return line.starts_with(prefix); });
    return found == calls.end() ? std::string::npos : static_cast<std::size_t>(found - calls.begin());
  }
  bool called(std::string_view prefix) const { return call_index(prefix) != std::string::npos; }

  TempDir dir;
  ScopedEnv env;
  std::string identifier;
  std::unique_ptr<platform::App> app;
  platform::mock::MockBackend* mock = nullptr;
  std::vector<std::string> logs;  // "LEVEL message" of the shell's own lines
  int second_launches = 0;

 private:
  void finish(platform::AppBuilder& builder, platform::Context context) {
    auto built = build_on_mock(builder, std::move(context), mock);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    app = std::move(*built);
    // Replaces the file sink of the logging service.
    capture_logs(logs, "kv_vizizo_lib");
  }
};

}  // namespace kv::testing
