#include "src/desktop/autostart.hpp"

#include <string>

#include "src/app/logging.hpp"
#include "src/desktop/state.hpp"

namespace kv {

void toggle_autostart(platform::App& app) {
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
