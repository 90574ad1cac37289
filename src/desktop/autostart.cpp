#include "src/desktop/autostart.hpp"

#include <string>

#include "src/app/logging.hpp"
#include "src/app/managed.hpp"
#include "src/desktop/state.hpp"

namespace kv {

std::optional<bool> fixed_start_at_login(const platform::App& app) {
  switch (managed_settings(app).start_at_login) {
    case StartAtLoginPolicy::on:
      return true;
    case StartAtLoginPolicy::off:
      return false;
    case StartAtLoginPolicy::user:
      break;
  }
  return std::nullopt;
}

void apply_managed_start_at_login(platform::App& app) {
  const auto fixed = fixed_start_at_login(app);
  if (!fixed) return;
  const std::string state = *fixed ? "on" : "off";
  log_info("start at login is " + state + ", as the managed settings fix it");
  if (app.autostart_enabled().value_or(!*fixed) == *fixed) return;
  if (auto changed = app.set_autostart(*fixed); !changed) {
    log_warn("could not turn start at login " + state + ": " + changed.error().display());
  }
}

void toggle_autostart(platform::App& app) {
  if (const auto fixed = fixed_start_at_login(app)) {
    // Only the mark can have moved (a click the toolkit let through): it goes back.
    if (const auto* item = app.try_get<AutostartItem>()) {
      (void)app.backend().set_checked(item->item, app.autostart_enabled().value_or(*fixed));
    }
    return;
  }
  const bool target = !app.autostart_enabled().value_or(false);
  auto changed = app.set_autostart(target);
  if (!changed) log_warn("could not change start at login: " + changed.error().display());
  if (const auto* item = app.try_get<AutostartItem>()) {
    // When the service cannot say, the mark shows what was last done to the entry, never a
    // change that failed.
    const bool mark = app.autostart_enabled().value_or(changed ? target : !target);
    (void)app.backend().set_checked(item->item, mark);
  }
}

}  // namespace kv
