// A mock application for the title-bar tests: the main window with the title-bar webview and the
// console webview, the menu-event listener and the command handler wired as at start-up, a
// private application data folder, and the shell's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/log.hpp"
#include "platform/mock/mock_backend.hpp"
#include "src/app/state.hpp"
#include "src/config/config.hpp"
#include "src/desktop/state.hpp"
#include "src/titlebar/commands.hpp"
#include "src/titlebar/dispatch.hpp"
#include "src/titlebar/state.hpp"
#include "tests/unit/mock_app.hpp"

namespace kv::testing {

// Tests can call TearDown and SetUp by hand to restart the application in mid-test. Files under
// root and the mock then start afresh, but logs is a plain member that neither method empties, so
// clear it where old lines would confuse a check.
class TitlebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name together keep test processes running side by side out of
    // each other's folders.
    root = std::filesystem::temp_directory_path() /
           ("kv-titlebar-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name());
    // A run that was killed can leave a folder of the same name behind, and its files would be
    // read as stored settings.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // Copied into a string before the override, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_config_home = old;
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    // Installed before the application is built, so the lines logged during start-up are captured
    // too.
    capture_logs(logs);
    platform::AppBuilder builder;
    builder.service(platform::AutostartService{{"--minimized"}});
    register_app_state(builder);
    register_titlebar_state(builder);
    builder.manage<TrayAvailable>();
    builder.commands(handle_command);
    builder.on_menu_event(on_menu_event);
    platform::Context context;
    context.product_name = std::string(config::product_name);
    context.version = std::string(config::version());
    context.identifier = "com.kestrava.zozavo.titlebar-test";
    auto built = build_on_mock(builder, std::move(context), mock);
    // A failed build ends SetUp with app still null; TearDown copes, since resetting a null
    // pointer does nothing.
    ASSERT_TRUE(built.has_value()) << built.error().message;
    app = std::move(*built);
    mock->calls.clear();
  }

  void TearDown() override {
    platform::log::uninstall_sink();
    app.reset();
    if (saved_config_home) {
      ::setenv("XDG_CONFIG_HOME", saved_config_home->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The main window of 1440 x 900 logical pixels with the title-bar webview and the console
  // webview on a console page; the call log starts empty afterwards.
  void open_window(bool titlebar = true, bool console = true) {
    platform::WindowSpec window;
    window.label = "main";
    window.title = "Kestrava Zozavo";
    window.inner_size = {1440, 900};
    // A failing ASSERT returns from this helper, not from the test that called it.
    ASSERT_TRUE(mock->create_window(window, {}).has_value());
    if (titlebar) {
      platform::WebviewSpec spec;
      spec.label = "titlebar";
      spec.url = platform::asset_origin() + "/titlebar.html";
      // The bar takes the top 36 pixels and the console the other 864, together the window's 900.
      ASSERT_TRUE(mock->add_webview("main", spec, {{0, 0}, {1440, 36}}).has_value());
    }
    if (console) {
      platform::WebviewSpec spec;
      spec.label = "main";
      spec.url = origin() + "/dashboard/vizizo";
      ASSERT_TRUE(mock->add_webview("main", spec, {{0, 36}, {1440, 864}}).has_value());
    }
    mock->calls.clear();
  }

  std::filesystem::path data_file(std::string_view name) const { return app->data_dir() / name; }

  void write_data_file(std::string_view name, std::string_view text) const {
    std::filesystem::create_directories(app->data_dir());
    std::ofstream(data_file(name), std::ios::binary) << text;
  }

  // A missing file gives nullopt and an empty file an empty string, so tests can tell "not saved"
  // from "saved empty".
  std::optional<std::string> read_data_file(std::string_view name) const {
    std::ifstream in(data_file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Matches a whole line with its level in front, such as "INFO ...", not a part of one.
  bool logged(const std::string& line) const { return std::ranges::find(logs, line) != logs.end(); }

  std::string origin() const { return config::console_origin(); }

  platform::mock::MockBackend* mock = nullptr;
  std::unique_ptr<platform::App> app;
  std::vector<std::string> logs;
  std::filesystem::path root;
  // Stays nullopt when the variable was unset, so TearDown unsets it again instead of leaving it
  // empty.
  std::optional<std::string> saved_config_home;
};

}  // namespace kv::testing
