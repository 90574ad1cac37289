/*
 * Describes the tray menu, creates the icon with it and reacts when a tray host appears or
 * vanishes. build_tray reads the start-at-login state, passes it to tray_menu_spec and keeps the
 * check item that toggle_autostart marks later. The icon's callbacks lead to show_main_window and
 * tray_shown_changed. They share TrayAvailable, which hide_to_tray reads to choose between hiding
 * the window and quitting.
 */
#include "src/desktop/tray.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "src/app/logging.hpp"
#include "src/app/state.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/desktop/about.hpp"
#include "src/desktop/autostart.hpp"
#include "src/desktop/state.hpp"
#include "src/desktop/window.hpp"

namespace kv {

namespace {

using platform::MenuCheckItem;
using platform::MenuItem;
using platform::MenuSeparator;
using platform::MenuStandardItem;

constexpr std::string_view tray_id = "main";
constexpr std::string_view autostart_action = "autostart";

MenuItem item(std::string id, std::string text) { return MenuItem{std::move(id), std::move(text), true, std::nullopt}; }

}  // namespace

platform::MenuSpec tray_menu_spec(bool start_at_login, bool fixed) {
  const std::string product(config::product_name);
  platform::MenuSpec spec{
      "Tray",
      {
          item("open", "Open Zozavo"),
          MenuSeparator{},
          item("live", "Live calls"),
          item("cdrs", "Call records"),
          item("noc", "NOC"),
          item("billing", "Billing"),
          MenuSeparator{},
          item("tray_reload", "Reload"),
          item("help", "Help"),
          item("sign_out", "Sign out"),
          MenuSeparator{},
          MenuStandardItem{MenuStandardItem::Kind::about, about_text(), about_info()},
          MenuCheckItem{std::string(autostart_action), "Start at login", start_at_login, !fixed, std::nullopt},
          item("quit", "Quit " + product),
      }};
  // The search relies on the "help" entry in the list above: without it, find_if would give end()
  // and help + 1 would be no valid position. The new entry lands between Help and Sign out.
  if (config::updates_offered()) {
    const auto help = std::find_if(spec.entries.begin(), spec.entries.end(), [](const platform::MenuEntry& entry) {
      const auto* standard = std::get_if<MenuItem>(&entry);
      return standard != nullptr && standard->id == "help";
    });
    spec.entries.insert(help + 1, item(std::string(check_updates_action), "Check for updates\u2026"));
  }
  return spec;
}

platform::Result<> build_tray(platform::App& app) {
  auto& available = app.get<TrayAvailable>().value;
  auto& backend = app.backend();
  if (!backend.has_window_icon()) {
    log_warn("no app icon available for the tray");
    // With false stored, closing the window quits instead of hiding it.
    available.store(false);
    return {};
  }
  // A registration that cannot be read counts as none (as fixed, where the administrator fixed
  // it). A fixed one shows what is on disk all the same: an entry written by hand may stand.
  const auto fixed = fixed_start_at_login(app);
  // A readable registration wins over the policy. If it cannot be read, a policy of "on" gives a
  // checked mark, and "off" or no policy an unchecked one.
  const bool registered = app.autostart_enabled().value_or(fixed.value_or(false));
  auto menu = backend.create_menu(tray_menu_spec(registered, fixed.has_value()));
  if (!menu) return std::unexpected(menu.error());
  // The menu has one check item, so the first is "Start at login". toggle_autostart finds it
  // through this record and leaves the mark alone when there is none.
  if (!menu->check_items.empty()) app.manage<AutostartItem>(AutostartItem{menu->check_items.front()});

  platform::TraySpec spec;
  spec.id = std::string(tray_id);
  spec.tooltip = std::string(config::product_name);
  spec.menu = menu->id;
  // The callbacks hold the application by reference, so it must outlive the icon.
  spec.on_activate = [&app] { show_main_window(app, std::nullopt); };
  spec.on_shown_changed = [&app](bool shown) { tray_shown_changed(app, shown); };
  auto shown = backend.create_tray(spec);
  if (!shown) return std::unexpected(shown.error());
  available.store(*shown);
  return {};
}

void tray_shown_changed(platform::App& app, bool shown) {
  app.get<TrayAvailable>().value.store(shown);
  if (shown) {
    // The console's latest message, which may have come while no host showed the icon.
    std::optional<std::string> tooltip;
    if (auto* kept = app.try_get<TrayMessage>()) {
      std::lock_guard lock(kept->lock);
      // Copied out so that the backend is called without the lock held.
      tooltip = kept->tooltip;
    }
    if (tooltip) (void)app.backend().set_tray_tooltip(*tooltip);
    return;
  }
  const std::string main_window(main_label);
  auto& backend = app.backend();
  // A window whose visibility cannot be read counts as visible and is left as it is.
  if (backend.has_window(main_window) && !backend.is_visible(main_window).value_or(true)) {
    log_info("the tray icon is gone; showing the window");
    show_main_window(app, std::nullopt);
  }
}

}  // namespace kv
