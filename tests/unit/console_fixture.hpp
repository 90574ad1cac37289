// A mock application with the console webview wired by the same handlers the setup step uses,
// and the shell's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/log.hpp"
#include "platform/mock/mock_backend.hpp"
#include "src/app/state.hpp"
#include "src/app/urls.hpp"
#include "src/config/config.hpp"
#include "src/console/navigation.hpp"
#include "src/console/probe.hpp"
#include "src/console/recovery.hpp"
#include "src/console/state.hpp"
#include "src/console/webview.hpp"
#include "src/desktop/state.hpp"
#include "src/titlebar/state.hpp"
#include "tests/unit/mock_app.hpp"

namespace kv::testing {

// Derived fixtures call open_console themselves, so SetUp leaves the app built but without a main
// window. GoogleTest creates a new fixture object for each test, so the app, the mock and the
// captured lines never carry over.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capture starts before the app is built, so lines logged during the build land in `logs` too.
    capture_logs(logs);
    platform::AppBuilder builder;
    register_app_state(builder);
    register_desktop_state(builder);
    register_console_state(builder);
    register_titlebar_state(builder);
    platform::Context context;
    context.product_name = std::string(config::product_name);
    context.version = std::string(config::version());
    context.identifier = std::string(config::identifier());
    // Fills in `mock` along with the result. The check below has to stop on a failed build,
    // because `*built` needs a value.
    auto built = build_on_mock(builder, std::move(context), mock);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    app = std::move(*built);
  }

  // The sink writes to `logs`, a member, so it has to go before the fixture object is destroyed.
  void TearDown() override { platform::log::uninstall_sink(); }

  // The main window with the console webview, showing `url`.
  void open_console(const std::string& url) {
    platform::WindowSpec window;
    window.label = "main";
    ASSERT_TRUE(mock->create_window(window, {}).has_value());
    // The webview exactly as the setup step builds it.
    ASSERT_TRUE(mock->add_webview("main", console_webview_spec(console_handlers(*app)), {}).has_value());
    ASSERT_TRUE(mock->navigate("main", url).has_value());
    // Drops the calls made by this setup, so was_called and calls_starting see just what the test
    // itself causes.
    mock->calls.clear();
  }

  // Leaves user_gesture at its default; a test that means a click sets it on the returned request.
  static platform::NewWindowRequest popup(std::string url, std::optional<platform::LogicalSize> size = std::nullopt,
                                          std::optional<platform::LogicalPosition> position = std::nullopt) {
    platform::NewWindowRequest request;
    request.url = std::move(url);
    request.size = size;
    request.position = position;
    return request;
  }

  // Compares whole lines, level included, so part of a message does not match.
  bool logged(const std::string& line) const { return std::ranges::find(logs, line) != logs.end(); }

  std::vector<std::string> calls_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& call : mock->call_log())
      if (call.starts_with(prefix)) found.push_back(call);
    return found;
  }

  std::string origin() const { return config::console_origin(); }
  // Another port of the console host: another server, never the console.
  std::string other_port() const {
    return "https://" + std::string(config::console_host()) + ":" + std::to_string(config::console_port() + 1);
  }
  std::string screen() const { return config::connecting_screen_url(); }

  // Set by SetUp and null until then; the fixture never deletes it.
  platform::mock::MockBackend* mock = nullptr;
  std::unique_ptr<platform::App> app;
  std::vector<std::string> logs;
};

}  // namespace kv::testing
