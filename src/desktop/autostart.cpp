#include "src/desktop/autostart.hpp"

#include "src/desktop/state.hpp"

namespace kv {

void toggle_autostart(platform::App& app) {
  bool target = !app.autostart_enabled().value_or(false);
  (void)app.set_autostart(target);
  if (const auto* item = app.try_get<AutostartItem>()) {
    bool mark = app.autostart_enabled().value_or(target);
    (void)app.backend().set_checked(item->item, mark);
  }
}

}  // namespace kv
