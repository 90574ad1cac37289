#include "src/update/checker.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/boundary.hpp"
#include "platform/packages.hpp"
#include "src/app/logging.hpp"
#include "src/app/managed.hpp"
#include "src/app/start_mode.hpp"
#include "src/app/text.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/config/test_settings.hpp"
#include "src/update/state.hpp"

namespace kv {
namespace {

constexpr std::string_view prompt_title = "Update available";
constexpr std::string_view install_label = "Install and restart";
constexpr std::string_view later_label = "Later";

void show_failure_dialog(platform::App& app) {
  platform::MessageDialogSpec spec;
  spec.title = std::string(config::product_name);
  spec.message = update_failure_message();
  spec.kind = platform::MessageDialogSpec::Kind::info;
  spec.ok_label = "OK";
  spec.parent = "";  // none: the main window may be on its way out or hidden
  app.backend().message_dialog(spec, [](bool) {});
}

// On the async runtime: download, verify and install as one platform operation.
void install_update(platform::App& app, const platform::update::UpdateClient& client,
                    const platform::update::Update& update) {
  auto installed = platform::update::download_and_install(app.backend(), client, update);
  if (installed) {
    // The prompt promised the program opens again: it comes back shown even when it was started
    // hidden at login.
    app.restart({std::string(minimized_argument)});
    return;
  }
  log_error("update failed: " + installed.error().display());
  // The declined version stays as it is, so the next scheduled check offers this release again.
  app.get<UpdateState>().busy.store(false);
  app.post([&app] { show_failure_dialog(app); });
}

// Main loop.
void show_prompt(platform::App& app, platform::update::UpdateClient client, platform::update::Update update) {
  platform::MessageDialogSpec spec;
  spec.title = std::string(prompt_title);
  spec.message = update_prompt_message(update.version, update.current_version, update.notes.value_or(""));
  spec.kind = platform::MessageDialogSpec::Kind::info;
  spec.ok_label = std::string(install_label);
  spec.cancel_label = std::string(later_label);
  // Modal to the main window whenever it exists, hidden in the tray or not.
  const std::string main_window(main_label);
  spec.parent = app.backend().has_window(main_window) ? main_window : std::string();
  spec.parent_when_hidden = true;
  app.backend().message_dialog(spec, [&app, client = std::move(client), update = std::move(update)](bool install) {
    if (install) {
      app.spawn([&app, client, update] { install_update(app, client, update); });
      return;
    }
    auto& state = app.get<UpdateState>();
    {
      std::lock_guard lock(state.lock);
      state.declined_version = update.version;
    }
    state.busy.store(false);
  });
}

// Main loop: the answer to a check the user asked for that found nothing to offer.
void show_check_answer(platform::App& app, std::string message) {
  platform::MessageDialogSpec spec;
  spec.title = std::string(config::product_name);
  spec.message = std::move(message);
  spec.kind = platform::MessageDialogSpec::Kind::info;
  spec.ok_label = "OK";
  const std::string main_window(main_label);
  spec.parent = app.backend().has_window(main_window) ? main_window : std::string();
  spec.parent_when_hidden = true;
  app.backend().message_dialog(spec, [](bool) {});
}

}  // namespace

UpdateTimings configured_update_timings() {
  UpdateTimings timings;
  if (auto delay = config::test::update_first_delay()) timings.first_delay = *delay;
  if (auto interval = config::test::update_interval()) timings.interval = *interval;
  return timings;
}

platform::update::UpdaterSettings updater_settings() {
  platform::update::UpdaterSettings settings;
  settings.endpoints = config::update_endpoints();
  settings.pubkey = std::string(config::updater_pubkey());
  settings.current_version = std::string(config::version());
  settings.installer_kind = std::string(config::installer_kind());
  settings.user_agent = std::string(config::package_name) + "-updater/" + std::string(config::version());
  settings.product_name = std::string(config::product_name);
  settings.identifier = std::string(config::identifier());
  return settings;
}

std::string release_notes_text(std::string_view notes) {
  const auto characters = [](std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  std::string text;
  std::size_t lines = 0;
  std::size_t left = release_notes_limit;
  bool gap = false;  // a run of empty lines, kept as one between lines of text
  bool cut = false;
  for (std::size_t at = 0; at <= notes.size();) {
    const auto end = std::min(notes.find('\n', at), notes.size());
    // Control, separator and direction characters go (a tab too): plain text only.
    const std::string line = clean_text(notes.substr(at, end - at));
    at = end + 1;
    if (line.find_first_not_of(' ') == std::string::npos) {
      gap = !text.empty();
      continue;
    }
    if (lines == release_notes_lines || left == 0) {
      cut = true;
      break;
    }
    const std::string piece = clean_text(line, left);
    cut = piece.size() < line.size();
    left -= characters(piece);
    if (!text.empty()) text += gap ? "\n\n" : "\n";
    text += piece;
    gap = false;
    ++lines;
    if (cut) break;
  }
  if (cut) text += "\u2026";
  return text;
}

std::string up_to_date_message(std::string_view running_version) {
  return std::string(config::product_name) + " " + std::string(running_version) + " is up to date.";
}

std::string update_prompt_message(std::string_view new_version, std::string_view running_version,
                                  std::string_view notes) {
  std::string message = "Version ";
  message += new_version;
  message += " of ";
  message += config::product_name;
  message += " is ready. You have ";
  message += running_version;
  message += ".";
  if (const std::string shown = release_notes_text(notes); !shown.empty()) message += "\n\n" + shown;
  message +=
      "\n\nInstall it now? The app closes, updates and opens again in a few seconds. Calls on the switch are "
      "not affected.";
  return message;
}

std::string update_failure_message() {
  return "The update could not be installed. The app will try again later, or you can download it from " +
         std::string(config::console_host()) + ".";
}

std::optional<std::string> stand_down_reason(const platform::App& app,
                                             const platform::update::UpdaterSettings& settings) {
  if (managed_settings(app).updates == UpdatesPolicy::off) return "the managed settings turn them off";
  if (settings.installer_kind != "deb") return std::nullopt;
  const std::string apt_cache(config::test::apt_cache_program().value_or("apt-cache"));
  auto repositories = platform::packages::apt_repositories(config::package_name, apt_cache);
  // Without an answer from apt the program keeps updating itself: nothing else would.
  if (!repositories || repositories->empty()) return std::nullopt;
  return "an apt repository provides " + std::string(config::package_name);
}

CheckEnd run_update_check(platform::App& app, const platform::update::UpdaterSettings& settings, CheckAsked asked) {
  auto& state = app.get<UpdateState>();
  std::lock_guard checking(state.checking);
  const bool by_user = asked == CheckAsked::by_user;
  // A release already offered or being installed: its dialog or progress window is the answer.
  if (state.busy.load()) return CheckEnd::done;
  const auto answer = [&app, by_user](std::string message) {
    if (by_user)
      app.post([&app, message = std::move(message)]() mutable { show_check_answer(app, std::move(message)); });
  };
  if (auto reason = stand_down_reason(app, settings)) {
    // The first time only: every later check ends here as quietly.
    if (!state.stood_down.exchange(true)) log_info("not checking for updates: " + *reason);
    answer(std::string(system_updates_message));
    return CheckEnd::done;
  }

  auto client = platform::update::build_update_client(settings);
  if (!client) {
    log_warn("updater unavailable: " + client.error().display());
    answer("Updates cannot be checked in this build of " + std::string(config::product_name) + ".");
    return CheckEnd::done;
  }
  auto found = platform::update::check_for_update(app.backend(), *client);
  if (!found) {
    log_warn("update check failed: " + found.error().display());
    answer("Could not check for updates. Check the connection and try again later.");
    return found.error().code == platform::Errc::proxy_sign_in ? CheckEnd::proxy_sign_in : CheckEnd::done;
  }
  if (!*found) {
    log_info("up to date (" + std::string(config::version()) + ")");
    answer(up_to_date_message(config::version()));
    return CheckEnd::done;
  }
  platform::update::Update update = std::move(**found);
  if (!by_user) {
    std::lock_guard lock(state.lock);
    if (state.declined_version == update.version) return CheckEnd::done;
  }
  state.busy.store(true);
  log_info("update " + update.version + " available");
  app.post([&app, client = std::move(*client), update = std::move(update)]() mutable {
    show_prompt(app, std::move(client), std::move(update));
  });
  return CheckEnd::done;
}

void proxy_signed_in(platform::App& app) {
  auto& wake = *app.get<UpdateState>().wake;
  {
    std::lock_guard lock(wake.lock);
    ++wake.proxy_sign_ins;
  }
  wake.signed_in.notify_all();
}

void check_for_updates_now(platform::App& app, platform::update::UpdaterSettings settings) {
  log_info("update check asked for");
  app.spawn([&app, settings = std::move(settings)] { run_update_check(app, settings, CheckAsked::by_user); });
}

std::jthread start_update_checker(platform::App& app, UpdateTimings timings,
                                  platform::update::UpdaterSettings settings) {
  return std::jthread(platform::guarded_thread(
      log_target, "the update checker",
      // Taken here: the thread may not run before the application is torn down again, as in tests.
      [&app, timings, settings = std::move(settings), wake = app.get<UpdateState>().wake](std::stop_token stop) {
        const auto sign_ins = [&wake] {
          std::lock_guard lock(wake->lock);
          return wake->proxy_sign_ins;
        };
        // Waits `duration`, or until a proxy sign-in after the `counted`-th one; true when the
        // wait ended because the thread is to stop.
        const auto sleep = [&](std::chrono::milliseconds duration, std::optional<std::uint64_t> counted) {
          std::unique_lock lock(wake->lock);
          const bool signed_in = wake->signed_in.wait_for(lock, stop, duration,
                                                          [&] { return counted && wake->proxy_sign_ins != *counted; });
          if (signed_in && !stop.stop_requested()) log_info("update check: again after the proxy sign-in");
          return stop.stop_requested();
        };
        if (sleep(timings.first_delay, std::nullopt)) return;
        for (;;) {
          // Counted before the check, so that a sign-in entered while it ran still ends the wait.
          const auto counted = sign_ins();
          const bool refused = run_update_check(app, settings) == CheckEnd::proxy_sign_in;
          if (sleep(timings.interval, refused ? std::optional(counted) : std::nullopt)) return;
        }
      }));
}

}  // namespace kv
