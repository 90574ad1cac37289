// The update flow on the mock backend: one check, the prompt and its two answers, the install
// task, the failure dialog, and the checker thread's schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "src/update/state.hpp"
#include "src/config/config.hpp"
#include "src/update/checker.hpp"
#include "tests/unit/deb_builder.hpp"
#include "tests/unit/mock_app.hpp"
#include "tests/unit/update_signing.hpp"

namespace kv {
namespace {

using platform::mock::MockBackend;
using kv::testing::write_bytes;

constexpr const char* endpoint = "https://console.test/downloads/desktop/latest.json";

std::string package_url(const std::string& version) {
  return "https://console.test/downloads/kv-switch_" + version + "_amd64.deb";
}

class UpdateCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kit.ok()) << "minisign could not make a key pair";
    platform::AppBuilder builder;
    builder.manage<UpdateState>();
    platform::Context context;
    context.identifier = "com.kestrava.zozavo.update-test";
    auto built = kv::testing::build_on_mock(builder, std::move(context), mock);
    ASSERT_TRUE(built) << built.error().display();
    app = std::move(*built);
    kv::testing::capture_logs(logs, "kv_vizizo_lib");

    settings = updater_settings();
    settings.endpoints = {endpoint};
    settings.pubkey = kit.public_key();
    settings.current_version = "0.1.1";
    settings.installer_kind = "deb";
    settings.download_folder = kit.folder() / "updates";
    write_bytes(kit.folder() / "good.deb", good_package);
  }
  void TearDown() override {
    platform::log::uninstall_sink();
    app.reset();
  }

  void serve_release(const std::string& version) {
    const std::string signature = kit.sign(kit.folder() / "good.deb");
    mock->respond(endpoint, platform::HttpResponse{200, R"({"version":")" + version +
                                                            R"(","platforms":{"linux-x86_64-deb":{"url":")" +
                                                            package_url(version) + R"(","signature":")" + signature +
                                                            R"("}}})"});
  }
  void serve_package(const std::string& version, const std::string& bytes) {
    MockBackend::DownloadAnswer answer;
    answer.head = platform::HttpDownloadHead{200, bytes.size()};
    answer.chunks = {bytes};
    mock->respond_download(package_url(version), std::move(answer));
  }
  // One scheduled check, then whatever it posted to the main loop.
  void check() {
    run_update_check(*app, settings);
    mock->run_posted();
  }
  std::size_t manifest_requests() const { return mock->http_requests().size(); }
  bool busy() { return app->get<UpdateState>().busy.load(); }
  std::optional<std::string> declined() {
    auto& state = app->get<UpdateState>();
    std::lock_guard lock(state.lock);
    return state.declined_version;
  }
  bool logged(const std::string& line) const { return std::ranges::find(logs, line) != logs.end(); }
  void add_main_window() {
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(mock->create_window(spec, nullptr));
  }

  kv::testing::SigningKit kit;
  std::unique_ptr<platform::App> app;
  MockBackend* mock = nullptr;
  platform::update::UpdaterSettings settings;
  std::vector<std::string> logs;
  const std::string good_package = kv::testing::deb_package("0.2.0", std::string(50000, 'k') + "package");
};

TEST_F(UpdateCheckerTest, TheRunningVersionServedIsUpToDate) {
  serve_release("0.1.1");
  check();
  EXPECT_TRUE(logged("INFO up to date (0.1.1)"));
  EXPECT_TRUE(mock->dialogs.empty());
  EXPECT_FALSE(busy());
}

TEST_F(UpdateCheckerTest, ANewerReleasePromptsModalToTheMainWindowEvenWhenItIsHidden) {
  add_main_window();
  ASSERT_TRUE(mock->hide("main"));
  serve_release("0.2.0");
  check();
  EXPECT_TRUE(logged("INFO update 0.2.0 available"));
  EXPECT_TRUE(busy());
  ASSERT_EQ(mock->dialogs.size(), 1u);
  const auto& spec = mock->dialogs.front().spec;
  EXPECT_EQ(spec.title, "Update available");
  EXPECT_EQ(spec.kind, platform::MessageDialogSpec::Kind::info);
  EXPECT_EQ(spec.ok_label, "Install and restart");
  EXPECT_EQ(spec.cancel_label, "Later");
  EXPECT_EQ(spec.parent, "main");
  EXPECT_EQ(spec.message,
            "Version 0.2.0 of Kestrava Zozavo is ready. You have 0.1.1.\n\nInstall it now? The app closes, updates and "
            "opens again in a few seconds. Calls on the switch are not affected.");
}

TEST_F(UpdateCheckerTest, WithoutAMainWindowThePromptHasNoParent) {
  serve_release("0.2.0");
  check();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.front().spec.parent, "");
}

TEST_F(UpdateCheckerTest, WhilePromptingScheduledChecksDoNothing) {
  serve_release("0.2.0");
  check();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  const auto asked = manifest_requests();
  check();
  check();
  EXPECT_EQ(manifest_requests(), asked);
  EXPECT_EQ(mock->dialogs.size(), 1u);
}

TEST_F(UpdateCheckerTest, LaterSuppressesThatReleaseButNotANewerOne) {
  serve_release("0.2.0");
  check();
  ASSERT_TRUE(mock->answer_dialog(false));
  EXPECT_FALSE(busy());
  EXPECT_EQ(declined(), "0.2.0");
  logs.clear();
  check();
  EXPECT_TRUE(mock->dialogs.empty());
  EXPECT_TRUE(logs.empty()) << logs.front();
  EXPECT_FALSE(busy());

  serve_release("0.3.0");
  check();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_TRUE(busy());
  ASSERT_TRUE(mock->answer_dialog(false));
  EXPECT_EQ(declined(), "0.3.0");
}

TEST_F(UpdateCheckerTest, InstallAndRestartHandsOverTheVerifiedPackageAndRestarts) {
  serve_release("0.2.0");
  serve_package("0.2.0", good_package);
  check();
  ASSERT_TRUE(mock->answer_dialog(true));
  EXPECT_TRUE(busy());
  EXPECT_TRUE(mock->installed_packages().empty());  // the install runs on the async runtime
  ASSERT_EQ(mock->run_spawned(), 1u);
  const auto installed = mock->installed_packages();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].bytes, good_package);
  EXPECT_EQ(mock->exit_requested(), 0);
  EXPECT_TRUE(busy());
}

TEST_F(UpdateCheckerTest, ACorruptedPackageShowsTheFailureDialogAndTheReleaseComesBack) {
  add_main_window();
  serve_release("0.2.0");
  std::string corrupted = good_package;
  corrupted[10] = 'X';
  serve_package("0.2.0", corrupted);
  check();
  ASSERT_TRUE(mock->answer_dialog(true));
  mock->run_spawned();
  EXPECT_TRUE(logged("ERROR update failed: The signature verification failed"));
  EXPECT_FALSE(busy());
  EXPECT_EQ(declined(), std::nullopt);
  EXPECT_TRUE(mock->installed_packages().empty());
  EXPECT_FALSE(mock->exit_requested());

  mock->run_posted();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  const auto& failure = mock->dialogs.front().spec;
  EXPECT_EQ(failure.title, "Kestrava Zozavo");
  EXPECT_EQ(failure.ok_label, "OK");
  EXPECT_EQ(failure.cancel_label, std::nullopt);
  EXPECT_EQ(failure.parent, "");
  EXPECT_EQ(failure.message,
            "The update could not be installed. The app will try again later, or you can download it from " +
                std::string(config::console_host()) + ".");
  ASSERT_TRUE(mock->answer_dialog(true));

  // The next scheduled check offers the same release again.
  check();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.front().spec.title, "Update available");
}

TEST_F(UpdateCheckerTest, FailuresAreWarningsAndNothingIsShown) {
  mock->respond(endpoint, platform::HttpResponse{500, "down"});
  check();
  EXPECT_TRUE(logged("WARN update check failed: no update endpoint gave a manifest (last: status 500)"));
  settings.pubkey.clear();
  check();
  EXPECT_TRUE(logged("WARN updater unavailable: no updater public key is configured"));
  EXPECT_TRUE(mock->dialogs.empty());
  EXPECT_FALSE(busy());
}

TEST_F(UpdateCheckerTest, TheThreadChecksAfterTheFirstDelayAndAgainAfterEachInterval) {
  serve_release("0.1.1");
  auto thread = start_update_checker(*app, UpdateTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1)},
                                     settings);
  // Waits for the checks to happen, not for how long they take.
  for (int i = 0; i < 5000 && manifest_requests() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  thread.request_stop();
  thread.join();
  EXPECT_GE(manifest_requests(), 3u);
}

TEST_F(UpdateCheckerTest, TheShippedSettingsAndTimings) {
  const auto shipped = updater_settings();
  EXPECT_EQ(shipped.endpoints, config::update_endpoints());
  EXPECT_EQ(shipped.current_version, "0.1.1");
  EXPECT_EQ(shipped.target, "linux");
  EXPECT_EQ(shipped.arch, "x86_64");
  EXPECT_EQ(shipped.installer_kind, config::installer_kind());
  EXPECT_EQ(shipped.user_agent, "kv-switch-updater/0.1.1");
  const UpdateTimings timings;
  EXPECT_EQ(timings.first_delay, std::chrono::seconds(20));
  EXPECT_EQ(timings.interval, std::chrono::seconds(21600));
}

}  // namespace
}  // namespace kv
