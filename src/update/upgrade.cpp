/*
 * Carries a changed installation through to a restart: a folder watch reports a change, the
 * installed version is compared with the running one, and a new difference opens a dialog. The
 * answer travels back to the main loop, is recorded, and may restart the program. One
 * InstallationWatch record in the application links these steps and holds back repeated questions.
 */
#include "src/update/upgrade.hpp"

#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/installation.hpp"
#include "src/app/logging.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"

namespace kv {
namespace {

// Main loop only.
struct InstallationWatch {
  std::filesystem::path folder;
  bool asking = false;
  // Empty until the first answer, then overwritten by each later one, so it holds a single
  // version.
  std::optional<std::string> answered;  // the installed version last asked about
};

void ask(platform::App& app, std::string version) {
  auto& watch = app.get<InstallationWatch>();
  // Set before the dialog opens, so a change arriving meanwhile returns early in
  // installation_changed.
  watch.asking = true;
  log_info("version " + version + " was installed under the running " + std::string(config::version()) +
           "; asking to restart");
  platform::MessageDialogSpec spec;
  spec.title = std::string(config::product_name);
  spec.message = std::string(restart_question);
  spec.kind = platform::MessageDialogSpec::Kind::info;
  spec.ok_label = "Restart";
  spec.cancel_label = "Later";
  const std::string main_window(main_label);
  spec.parent = app.backend().has_window(main_window) ? main_window : std::string();
  spec.parent_when_hidden = true;
  app.backend().message_dialog(spec, [&app, version = std::move(version)](bool restart) {
    // The answer may arrive off the main loop; the record is the main loop's.
    app.post([&app, version, restart] {
      auto& state = app.get<InstallationWatch>();
      state.asking = false;
      state.answered = version;
      if (restart) {
        log_info("restarting into version " + version);
        app.restart();
      }
    });
  });
}

}  // namespace

void watch_installation(platform::App& app) {
  auto folder = platform::installation::private_folder();
  if (!folder) {
    log_warn("not watching for a newer installation: " + folder.error().display());
    return;
  }
  watch_installation(app, *folder);
}

void watch_installation(platform::App& app, const std::filesystem::path& folder) {
  // Managed before the watch starts, because the watch's callback looks this record up.
  app.manage<InstallationWatch>(InstallationWatch{.folder = folder, .asking = false, .answered = std::nullopt});
  if (auto watched = app.backend().watch_folder(folder, [&app] { installation_changed(app); }); !watched) {
    log_warn("not watching for a newer installation: " + watched.error().display());
  }
}

void installation_changed(platform::App& app) {
  auto* watch = app.try_get<InstallationWatch>();
  if (watch == nullptr || watch->asking) return;
  // Mid-upgrade the file may be gone or half there: the next change reads it again.
  auto version = platform::installation::installed_version(watch->folder);
  // Compares for inequality, not order. Running 1.4.0 with 1.5.0 installed goes on to ask; after
  // "Later", `answered` holds 1.5.0 and the next change stops here.
  if (!version || *version == config::version() || watch->answered == *version) return;
  ask(app, std::move(*version));
}

}  // namespace kv
