// The update flow on the mock backend: one check, the prompt and its two answers, the install
// task, the failure dialog, and the checker thread's schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "src/app/managed.hpp"
#include "src/config/config.hpp"
#include "src/update/checker.hpp"
#include "src/update/state.hpp"
#include "src/update/upgrade.hpp"
#include "tests/unit/deb_builder.hpp"
#include "tests/unit/mock_app.hpp"
#include "tests/unit/platform_test_support.hpp"
#include "tests/unit/update_signing.hpp"

namespace kv {
namespace {

using kv::testing::write_bytes;
using platform::mock::MockBackend;

// The mock's canned answers are filed under this address, so the settings must name the same one.
constexpr const char* endpoint = "https://console.test/downloads/desktop/latest.json";

// Used both in the manifest and for the canned download, so the address that is offered is the one
// that gets answered.
std::string package_url(const std::string& version) {
  return "https://console.test/downloads/kv-switch_" + version + "_amd64.deb";
}

// kit, env and logs are members and live through a TearDown and SetUp called by hand, as the
// stand-down test does. Files in the kit's folder and captured lines therefore carry over, while
// the application, the mock and the settings are new.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a key pair no release can be signed, so there is no point in going on.
    ASSERT_TRUE(kit.ok()) << "minisign could not make a key pair";
    platform::AppBuilder builder;
    builder.manage<UpdateState>();
    platform::Context context;
    context.identifier = "com.kestrava.zozavo.update-test";
    auto built = kv::testing::build_on_mock(builder, std::move(context), mock);
    ASSERT_TRUE(built) << built.error().display();
    app = std::move(*built);
    kv::testing::capture_logs(logs, "kv_vizizo_lib");

    // Starts from the shipped settings and replaces what would reach the real service or depend on
    // this machine's installation. Target and architecture stay "linux" and "x86_64", which with
    // the kind "deb" make up the manifest's platform key "linux-x86_64-deb".
    settings = updater_settings();
    settings.endpoints = {endpoint};
    settings.pubkey = kit.public_key();
    settings.current_version = "0.1.1";
    settings.installer_kind = "deb";
    settings.download_folder = kit.folder() / "updates";
    write_bytes(kit.folder() / "good.deb", good_package);
    // Neither the machine's apt nor its managed settings: each test gives its own.
    env.set("KV_TEST_APT_CACHE", (kit.folder() / "no-apt-cache").string());
    // Names a folder that does not exist until a test creates it, which counts as having no
    // managed settings.
    env.set("KV_TEST_MANAGED_SETTINGS_DIR", (kit.folder() / "managed").string());
  }
  // An apt-cache that answers `policy` with `output` (and fails for anything else).
  void fake_apt_cache(const std::string& output) {
    const auto script = kit.folder() / "apt-cache";
    write_bytes(kit.folder() / "policy.txt", output);
    // The script prints a file instead of holding the output itself, so the policy text needs no
    // shell quoting.
    write_bytes(script, "#!/bin/sh\n[ \"$1\" = policy ] && [ \"$2\" = kv-switch ] || exit 1\nexec cat '" +
                            (kit.folder() / "policy.txt").string() + "'\n");
    // A newly written file is not executable, and the script has to be run as a program.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    env.set("KV_TEST_APT_CACHE", script.string());
  }
  void TearDown() override {
    platform::log::uninstall_sink();
    app.reset();
  }

  void serve_release(const std::string& version, const std::string& notes_json = {}) {
    // Always signs good.deb, whatever version is announced. A download passes the signature check
    // only if it has those very bytes.
    const std::string signature = kit.sign(kit.folder() / "good.deb");
    // notes_json goes in as raw JSON, so the caller supplies the quotes and escapes; left empty,
    // the manifest has no "notes" at all. Serving again replaces the earlier answer, which is how
    // tests move on to a newer release.
    mock->respond(endpoint,
                  platform::HttpResponse{200, R"({"version":")" + version + R"(",)" +
                                                  (notes_json.empty() ? "" : R"("notes":)" + notes_json + ",") +
                                                  R"("platforms":{"linux-x86_64-deb":{"url":")" + package_url(version) +
                                                  R"(","signature":")" + signature + R"("}}})"});
  }
  void serve_package(const std::string& version, const std::string& bytes) {
    MockBackend::DownloadAnswer answer;
    // The announced length is taken from the bytes themselves, so a corrupted package is still
    // consistent in size.
    answer.head = platform::HttpDownloadHead{200, bytes.size()};
    answer.chunks = {bytes};
    mock->respond_download(package_url(version), std::move(answer));
  }
  // One scheduled check, then whatever it posted to the main loop.
  void check() {
    run_update_check(*app, settings);
    // Dialogs are opened by work posted to the main loop; without this call the dialog list would
    // still be empty after a check.
    mock->run_posted();
  }
  std::size_t manifest_requests() const { return mock->http_requests().size(); }
  bool busy() { return app->get<UpdateState>().busy.load(); }
  // Returns a copy made under the lock that guards the declined version.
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
  kv::testing::ScopedEnv env;
  std::unique_ptr<platform::App> app;
  MockBackend* mock = nullptr;
  platform::update::UpdaterSettings settings;
  std::vector<std::string> logs;
  // Built as version 0.2.0, the release that most install tests offer, and padded with 50000 bytes
  // to a realistic bulk.
  const std::string good_package = kv::testing::deb_package("0.2.0", std::string(50000, 'k') + "package");
};

// The version served has to differ from the running one to be offered. Busy is cleared when a
// check finds nothing, or later checks would be blocked.
TEST_F(UpdateCheckerTest, TheRunningVersionServedIsUpToDate) {
  serve_release("0.1.1");
  check();
  EXPECT_TRUE(logged("INFO up to date (0.1.1)"));
  EXPECT_TRUE(mock->dialogs.empty());
  EXPECT_FALSE(busy());
}

TEST_F(UpdateCheckerTest, ANewerReleasePromptsModalToTheMainWindowEvenWhenItIsHidden) {
  add_main_window();
  // Hidden, as when the program sits in the tray; the window still serves as the prompt's parent.
  ASSERT_TRUE(mock->hide("main"));
  serve_release("0.2.0");
  check();
  EXPECT_TRUE(logged("INFO update 0.2.0 available"));
  // Stays set for as long as the prompt is open.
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

// The version table lists an https source for the package besides dpkg's own status file; that
// source is the repository.
constexpr const char* policy_with_repository =
    "kv-switch:\n  Installed: 0.1.1\n  Candidate: 0.1.2\n  Version table:\n     0.1.2 500\n"
    "        500 https://apt.kestrava.example/fleet stable/main amd64 Packages\n *** 0.1.1 100\n"
    "        100 /var/lib/dpkg/status\n";
// Here dpkg's status file is the one source listed, which means the package is installed but no
// repository offers it.
constexpr const char* policy_installed_by_hand =
    "kv-switch:\n  Installed: 0.1.1\n  Candidate: 0.1.1\n  Version table:\n *** 0.1.1 100\n"
    "        100 /var/lib/dpkg/status\n";

// Managed settings can switch updates off for any kind of installation, whereas the apt question
// is asked for "deb" alone: the same repository output stands the checker down for "deb" and
// leaves it running for "unknown".
TEST_F(UpdateCheckerTest, WhereTheSystemOwnsTheUpdatesNoCheckRunsAndTheLogSaysWhyOnce) {
  struct Case {
    const char* what;
    std::string managed;  // managed.json, empty for none
    std::string policy;   // apt-cache policy output, empty for no apt-cache at all
    std::string installer_kind;
    std::optional<std::string> line;  // the stand-down line, nothing when the check runs
  };
  const Case cases[] = {
      {"an apt repository provides the package", "", policy_with_repository, "deb",
       "INFO not checking for updates: an apt repository provides kv-switch"},
      {"the managed settings turn updates off", R"({"updates": "off"})", "", "deb",
       "INFO not checking for updates: the managed settings turn them off"},
      {"off also for a plain build", R"({"updates": "off"})", "", "unknown",
       "INFO not checking for updates: the managed settings turn them off"},
      {"the package installed by hand", "", policy_installed_by_hand, "deb", std::nullopt},
      {"no apt at all", "", "", "deb", std::nullopt},
      {"a plain build does not ask apt", "", policy_with_repository, "unknown", std::nullopt},
      {"updates self", R"({"updates": "self"})", policy_installed_by_hand, "deb", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // stood_down lives in UpdateState, so each case needs a new application. SetUp also points the
    // apt variable back at a missing file, undoing the fake of the case before.
    TearDown();
    SetUp();
    logs.clear();
    // The kit's folder is not renewed by SetUp, so the previous case's managed.json would still
    // apply.
    std::filesystem::remove_all(kit.folder() / "managed");
    if (!c.managed.empty()) {
      std::filesystem::create_directories(kit.folder() / "managed");
      write_bytes(kit.folder() / "managed" / "managed.json", c.managed);
    }
    // Has to come after managed.json is written and before the first check, which relies on the
    // loaded settings.
    load_managed_settings(*app);
    if (!c.policy.empty()) fake_apt_cache(c.policy);
    // Set after SetUp, which puts the kind back to "deb".
    settings.installer_kind = c.installer_kind;
    serve_release("0.2.0");
    // Run twice, so that a line logged at each check would be counted as 2.
    check();
    check();
    if (c.line) {
      // The decision falls before the network is used: not even the manifest is fetched.
      EXPECT_EQ(manifest_requests(), 0u);
      EXPECT_TRUE(mock->dialogs.empty());
      EXPECT_EQ(std::ranges::count(logs, *c.line), 1) << "once, however many checks";
      EXPECT_TRUE(app->get<UpdateState>().stood_down.load());
    } else {
      // The exact number does not matter. The first check opens the prompt for 0.2.0, and the
      // second then finds the flow busy.
      EXPECT_GT(manifest_requests(), 0u);
      EXPECT_FALSE(app->get<UpdateState>().stood_down.load());
    }
  }
}

TEST_F(UpdateCheckerTest, AnotherVersionInstalledUnderTheProgramAsksToRestartOncePerVersion) {
  add_main_window();
  const auto folder = kit.folder() / "installed";
  std::filesystem::create_directories(folder);
  // The installed version equals the running one, so there is nothing to ask at the start.
  write_bytes(folder / "version", "0.1.1\n");
  // The mock records the watched folder, and folder_changed then plays a change in it without
  // waiting for the file system.
  watch_installation(*app, folder);
  ASSERT_EQ(mock->watched_folders.size(), 1u);
  EXPECT_EQ(mock->watched_folders.front().first, folder);

  // Changes that leave this version installed, or no readable one mid-upgrade, ask nothing.
  ASSERT_TRUE(mock->folder_changed(folder));
  std::filesystem::remove(folder / "version");
  ASSERT_TRUE(mock->folder_changed(folder));
  write_bytes(folder / "version", "0.2.0\n\n");  // not one line: half written
  ASSERT_TRUE(mock->folder_changed(folder));
  EXPECT_TRUE(mock->dialogs.empty());

  write_bytes(folder / "version", "0.2.0\n");
  // The file is now complete and names a version other than the running 0.1.1, so the question is
  // asked.
  ASSERT_TRUE(mock->folder_changed(folder));
  ASSERT_TRUE(mock->folder_changed(folder));  // the rest of the upgrade stacks no second question
  ASSERT_EQ(mock->dialogs.size(), 1u);
  const auto& spec = mock->dialogs.front().spec;
  EXPECT_EQ(spec.title, "Kestrava Zozavo");
  EXPECT_EQ(spec.message, "Kestrava Zozavo was updated. Restart now?");
  EXPECT_EQ(spec.ok_label, "Restart");
  EXPECT_EQ(spec.cancel_label, "Later");
  EXPECT_EQ(spec.parent, "main");
  EXPECT_TRUE(logged("INFO version 0.2.0 was installed under the running 0.1.1; asking to restart"));

  // Later: the program runs on and that version is not asked about again; a newer one is.
  ASSERT_TRUE(mock->answer_dialog(false));
  mock->run_posted();
  EXPECT_EQ(mock->exit_requested(), std::nullopt);
  ASSERT_TRUE(mock->folder_changed(folder));
  EXPECT_TRUE(mock->dialogs.empty());
  // The answer "Later" holds for 0.2.0 alone; 0.3.0 is a different version and is asked about.
  write_bytes(folder / "version", "0.3.0\n");
  ASSERT_TRUE(mock->folder_changed(folder));
  ASSERT_EQ(mock->dialogs.size(), 1u);

  // Restart: as an installed update restarts.
  ASSERT_TRUE(mock->answer_dialog(true));
  mock->run_posted();
  EXPECT_EQ(mock->exit_requested(), 0);
  EXPECT_TRUE(logged("INFO restarting into version 0.3.0"));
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
  // Taken after the prompt opened, so the comparison covers just the two checks that follow.
  const auto asked = manifest_requests();
  check();
  check();
  EXPECT_EQ(manifest_requests(), asked);
  EXPECT_EQ(mock->dialogs.size(), 1u);
}

// "Later" stores the version and ends the busy state, so checks go on but skip that one release.
TEST_F(UpdateCheckerTest, LaterSuppressesThatReleaseButNotANewerOne) {
  serve_release("0.2.0");
  check();
  ASSERT_TRUE(mock->answer_dialog(false));
  EXPECT_FALSE(busy());
  EXPECT_EQ(declined(), "0.2.0");
  logs.clear();
  check();
  EXPECT_TRUE(mock->dialogs.empty());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(logs.empty()) << logs.front();
  EXPECT_FALSE(busy());

  serve_release("0.3.0");
  check();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_TRUE(busy());
  ASSERT_TRUE(mock->answer_dialog(false));
  // One version is remembered at a time: the new refusal takes the place of 0.2.0.
  EXPECT_EQ(declined(), "0.3.0");
}

TEST_F(UpdateCheckerTest, InstallAndRestartHandsOverTheVerifiedPackageAndRestarts) {
  serve_release("0.2.0");
  serve_package("0.2.0", good_package);
  check();
  ASSERT_TRUE(mock->answer_dialog(true));
  // Busy goes on from the prompt into the install, so no scheduled check can slip in between.
  EXPECT_TRUE(busy());
  EXPECT_TRUE(mock->installed_packages().empty());  // the install runs on the async runtime
  ASSERT_EQ(mock->run_spawned(), 1u);
  const auto installed = mock->installed_packages();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].bytes, good_package);
  EXPECT_EQ(mock->exit_requested(), 0);
  // Started hidden at login or not, the program comes back shown.
  EXPECT_EQ(app->requested_restart(), std::optional<std::vector<std::string>>({"--minimized"}));
  // Not cleared on success, since the program is about to exit and a further check would serve
  // nothing.
  EXPECT_TRUE(busy());
}

TEST_F(UpdateCheckerTest, ACorruptedPackageShowsTheFailureDialogAndTheReleaseComesBack) {
  add_main_window();
  serve_release("0.2.0");
  std::string corrupted = good_package;
  // Changes one byte and keeps the length, so the download itself succeeds and the signature check
  // is what stops it.
  corrupted[10] = 'X';
  serve_package("0.2.0", corrupted);
  check();
  ASSERT_TRUE(mock->answer_dialog(true));
  mock->run_spawned();
  EXPECT_TRUE(logged("ERROR update failed: The signature verification failed"));
  EXPECT_FALSE(busy());
  // A failed install is no refusal by the user; were the version stored as declined, the release
  // would not be offered again.
  EXPECT_EQ(declined(), std::nullopt);
  EXPECT_TRUE(mock->installed_packages().empty());
  EXPECT_FALSE(mock->exit_requested());

  // The failure is found in the spawned task, but its dialog is posted to the main loop and
  // appears only now.
  mock->run_posted();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  const auto& failure = mock->dialogs.front().spec;
  EXPECT_EQ(failure.title, "Kestrava Zozavo");
  EXPECT_EQ(failure.ok_label, "OK");
  // No second button: there is nothing to choose, only something to acknowledge.
  EXPECT_EQ(failure.cancel_label, std::nullopt);
  EXPECT_EQ(failure.parent, "");
  EXPECT_EQ(failure.message,
            "The update could not be installed. The app will try again later, or you can download it from " +
                std::string(config::console_host()) + ".");
  // Closes the failure dialog, so the next count of one can be the new prompt alone.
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
  // An empty key makes the updater unavailable, which is logged in other words than a check that
  // was made and failed.
  settings.pubkey.clear();
  check();
  EXPECT_TRUE(logged("WARN updater unavailable: no updater public key is configured"));
  EXPECT_TRUE(mock->dialogs.empty());
  // Both failures have to release the busy state, or one bad answer would end checking until the
  // next start.
  EXPECT_FALSE(busy());
}

TEST_F(UpdateCheckerTest, ThePromptShowsTheReleaseNotesCleanedAndCapped) {
  // The escapes are JSON's and are decoded by the parser. Of the line breaks one blank line is
  // left, the direction override U+202E and the bell character U+0007 are removed, and the "<b>"
  // tags stay visible as plain text.
  serve_release("0.2.0", R"("Faster call records.\r\n\n\n<b>Trunk</b> view \u202efixed\u0007.")");
  check();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(
      mock->dialogs.front().spec.message,
      "Version 0.2.0 of Kestrava Zozavo is ready. You have 0.1.1.\n\nFaster call records.\n\n<b>Trunk</b> view "
      "fixed.\n\nInstall it now? The app closes, updates and opens again in a few seconds. Calls on the switch are "
      "not affected.");
}

TEST(ReleaseNotes, PlainLinesCappedInLinesAndCharacters) {
  const struct {
    std::string notes;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"\n \n\t\n", ""},
      {"one\ntwo", "one\ntwo"},
      {"one\n\n\n\ntwo\n\n", "one\n\ntwo"},
      {"tab\there\r", "tabhere"},
      {"\xE2\x80\xAE"
       "evil\xE2\x80\xA8"
       "line",
       "evilline"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\u2026"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12"},
      {std::string(900, 'x'), std::string(800, 'x') + "\u2026"},
      {std::string(799, 'x') + "\xC3\xA9\xC3\xA9", std::string(799, 'x') + "\xC3\xA9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(release_notes_text(c.notes), c.shown) << c.notes;
}

// A check started by the user ends in a dialog whatever the outcome, while the same outcomes stay
// silent on the schedule. Each dialog is answered before the next check, so every count of one
// refers to a new dialog.
TEST_F(UpdateCheckerTest, ACheckTheUserAskedForAlwaysAnswers) {
  add_main_window();
  // Nothing new: said so.
  serve_release("0.1.1");
  run_update_check(*app, settings, CheckAsked::by_user);
  mock->run_posted();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.back().spec.message, "Kestrava Zozavo 0.1.1 is up to date.");
  EXPECT_EQ(mock->dialogs.back().spec.parent, "main");
  ASSERT_TRUE(mock->answer_dialog(true));
  // A release put off with "Later" is offered again when asked for.
  serve_release("0.2.0");
  check();
  ASSERT_TRUE(mock->answer_dialog(false));
  ASSERT_EQ(declined(), "0.2.0");
  check();
  EXPECT_TRUE(mock->dialogs.empty()) << "the schedule keeps it put off";
  // Asking by hand passes over the stored refusal of 0.2.0, which the scheduled check just before
  // respected.
  run_update_check(*app, settings, CheckAsked::by_user);
  mock->run_posted();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.back().spec.title, "Update available");
  ASSERT_TRUE(mock->answer_dialog(false));
  // A failed check: said so too, besides the warning.
  mock->respond(endpoint, platform::HttpResponse{500, ""});
  run_update_check(*app, settings, CheckAsked::by_user);
  mock->run_posted();
  ASSERT_EQ(mock->dialogs.size(), 1u);
  EXPECT_EQ(mock->dialogs.back().spec.message,
            "Could not check for updates. Check the connection and try again later.");
  ASSERT_TRUE(mock->answer_dialog(true));
  // The schedule's own checks stay silent.
  check();
  EXPECT_TRUE(mock->dialogs.empty());
}

TEST_F(UpdateCheckerTest, TheThreadChecksAfterTheFirstDelayAndAgainAfterEachInterval) {
  // The running version, so that no prompt opens; a prompt would keep the flow busy and stop
  // further requests.
  serve_release("0.1.1");
  auto thread =
      start_update_checker(*app, UpdateTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1)}, settings);
  // Waits for the checks to happen, not for how long they take.
  for (int i = 0; i < 5000 && manifest_requests() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The thread works with the application, so it has to be stopped and joined before TearDown
  // destroys that.
  thread.request_stop();
  thread.join();
  EXPECT_GE(manifest_requests(), 3u);
}

// A check the proxy refused for want of a sign-in waits for the user's next sign-in, not for the
// interval (an hour here: nothing else could end the wait); each sign-in brings one check more,
// and only after such a refusal.
TEST_F(UpdateCheckerTest, ACheckTheProxyRefusedForWantOfASignInIsMadeAgainOnceTheUserSignsIn) {
  const platform::Error refused{platform::Errc::proxy_sign_in, "the proxy proxy.corp.example asks for a sign-in",
                                "proxy.corp.example:3128"};
  // Stays in force until serve_release replaces it, so the first check and the one after the first
  // sign-in are both refused.
  mock->respond_error(endpoint, refused);
  auto thread =
      start_update_checker(*app, UpdateTimings{std::chrono::milliseconds(1), std::chrono::hours(1)}, settings);
  const auto requests = [this](std::size_t count) {
    // Gives up after 5000 waits of 2 ms, about 10 s, and returns the count seen, so the caller's
    // check fails with a number instead of hanging.
    for (int i = 0; i < 5000 && manifest_requests() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return manifest_requests();
  };
  // Time for a checker that took a sign-in it should not have to ask; nothing is measured.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  ASSERT_EQ(requests(1), 1u);
  // Refused again after the first sign-in (a wrong password): the next sign-in asks once more.
  proxy_signed_in(*app);
  ASSERT_EQ(requests(2), 2u);
  // Must be served before the next sign-in, which wakes the checker at once; the other way round
  // it could meet the old refusal.
  serve_release("0.1.1");
  proxy_signed_in(*app);
  ASSERT_EQ(requests(3), 3u);
  // Done: a later sign-in is no reason to ask again before the interval.
  proxy_signed_in(*app);
  settle();
  EXPECT_EQ(manifest_requests(), 3u);
  thread.request_stop();
  // Joined before logs is read, because the thread writes to it too.
  thread.join();
  EXPECT_TRUE(logged("INFO up to date (0.1.1)"));
  // Three sign-ins but two lines: the third followed a successful check and found nothing waiting.
  EXPECT_EQ(std::ranges::count(logs, std::string("INFO update check: again after the proxy sign-in")), 2);
  // Nor is a failure of any other kind.
  for (const auto& other :
       {platform::Error{platform::Errc::proxy, "the proxy proxy.corp.example answered 502", "proxy.corp.example"},
        platform::Error{platform::Errc::network, "connection refused"}}) {
    // Two kinds of failure that a sign-in cannot cure. The first also comes from the proxy, which
    // shows that the error code decides and not the host.
    SCOPED_TRACE(other.message);
    mock->respond_error(endpoint, other);
    // Requests from the first half are still counted, so this part measures from here.
    const auto before = manifest_requests();
    auto again =
        start_update_checker(*app, UpdateTimings{std::chrono::milliseconds(1), std::chrono::hours(1)}, settings);
    ASSERT_EQ(requests(before + 1), before + 1);
    proxy_signed_in(*app);
    settle();
    EXPECT_EQ(manifest_requests(), before + 1);
    again.request_stop();
    // Ends this round's thread before the next round changes the answer and starts its own.
    again.join();
  }
}

TEST_F(UpdateCheckerTest, TheShippedSettingsAndTimings) {
  const auto shipped = updater_settings();
  EXPECT_EQ(shipped.endpoints, config::update_endpoints());
  // The version stands here and again inside the user agent below, so a new version changes both
  // lines.
  EXPECT_EQ(shipped.current_version, "0.1.1");
  EXPECT_EQ(shipped.target, "linux");
  EXPECT_EQ(shipped.arch, "x86_64");
  EXPECT_EQ(shipped.installer_kind, config::installer_kind());
  EXPECT_EQ(shipped.user_agent, "kv-switch-updater/0.1.1");
  const UpdateTimings timings;
  EXPECT_EQ(timings.first_delay, std::chrono::seconds(20));
  // 21600 s are 6 hours.
  EXPECT_EQ(timings.interval, std::chrono::seconds(21600));
}

}  // namespace
}  // namespace kv
