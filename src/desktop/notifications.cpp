#include "src/desktop/notifications.hpp"

#include "src/app/logging.hpp"

namespace kv {

void show_notification(platform::App& app, const std::string& title, const std::string& body) {
  app.backend().notify(title, body, [](const platform::Result<>& shown) {
    if (!shown) log_warn("notification failed: " + shown.error().display());
  });
}

}  // namespace kv
