/*
 * Passes the notification to the backend and logs a failure when the result arrives; the result
 * callback captures nothing, so it does not depend on this call's arguments.
 */
#include "src/desktop/notifications.hpp"

#include <utility>

#include "src/app/logging.hpp"

namespace kv {

void show_notification(platform::App& app, const std::string& title, const std::string& body,
                       std::function<void()> clicked) {
  app.backend().notify(platform::NotificationSpec{title, body, std::move(clicked)},
                       [](const platform::Result<>& shown) {
                         if (!shown) log_warn("notification failed: " + shown.error().display());
                       });
}

}  // namespace kv
