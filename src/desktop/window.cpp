#include "src/desktop/window.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "src/app/data_files.hpp"
#include "src/app/logging.hpp"
#include "src/app/urls.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/desktop/notifications.hpp"
#include "src/desktop/state.hpp"

namespace kv {

namespace {

const std::string main_id(main_label);

// The tray hint; a failure to show it is only worth a line in the log.
void show_tray_hint(platform::App& app) {
  std::string title(config::product_name);
  std::string body = title + " is still running in the tray. Use Quit in the tray menu to close it.";
  show_notification(app, title, body);
}

}  // namespace

void show_main_window(platform::App& app, std::optional<std::string_view> path) {
  auto& backend = app.backend();
  if (path) {
    std::string address = config::console_origin() + std::string(*path);
    if (parse_url(address) && backend.has_webview(main_id)) (void)backend.navigate(main_id, address);
  }
  if (backend.has_window(main_id)) {
    // A window whose state cannot be read is restored anyway: the user asked to see it.
    if (backend.is_minimized(main_id).value_or(true)) (void)backend.unminimize(main_id);
    (void)backend.show(main_id);
    (void)backend.focus(main_id);
  }
  if (backend.has_webview(main_id)) (void)backend.focus_webview(main_id);
  // A prompt that came while the window was away must not stay behind it: it would take the keys
  // typed into the window unseen.
  if (backend.has_window(main_id)) backend.present_dialogs();
}

void notification_clicked(platform::App& app) {
  log_info("notification clicked; bringing the window forward");
  show_main_window(app, std::nullopt);
}

void ask_for_attention(platform::App& app) {
  auto& backend = app.backend();
  if (!backend.has_window(main_id)) return;
  // A window whose focus cannot be read counts as not focused: better one hint too many than an
  // alert nobody notices.
  if (backend.is_active(main_id).value_or(false)) return;
  app.get<Attention>().asked.store(true);
  (void)backend.set_urgency(main_id, true);
  // Also while no tray host shows the icon: one that comes back reads the status then.
  (void)backend.set_tray_attention(true);
}

void attention_given(platform::App& app) {
  if (!app.get<Attention>().asked.exchange(false)) return;
  auto& backend = app.backend();
  (void)backend.set_urgency(main_id, false);
  (void)backend.set_tray_attention(false);
}

void hide_to_tray(platform::App& app) {
  const auto* tray = app.try_get<TrayAvailable>();
  if (tray == nullptr || !tray->value.load()) {
    log_info("no tray available; closing the window quits");
    app.exit(0);
    return;
  }
  if (app.backend().has_window(main_id)) (void)app.backend().hide(main_id);
  auto marker = data_file_path(app, tray_hint_file);
  if (!marker) return;
  std::error_code ec;
  if (std::filesystem::exists(*marker, ec)) return;  // the hint was shown before
  save_data_file(app, tray_hint_file, "1");
  show_tray_hint(app);
}

void close_requested(platform::App& app) { hide_to_tray(app); }

}  // namespace kv
