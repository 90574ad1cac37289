#include "src/desktop/notifications.hpp"

#include "src/app/logging.hpp"

namespace kv {

void show_notification(platform::App& app, const std::string& title, const std::string& body) {
  if (auto shown = app.backend().notify(title, body); !shown) {
    log_warn("notification failed: " + shown.error().display());
  }
}

}  // namespace kv
