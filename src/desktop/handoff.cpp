/*
 * Makes two decisions from stored times: whether a pending browser hand-off reloads the console,
 * and whether the user may be told about a topic again. When the main window gains the focus,
 * back_from_browser takes the stored time and lets handoff_verdict judge it; tell_no_application
 * asks first_telling_in_a_minute before it notifies. Each record is guarded by its own lock.
 */
#include "src/desktop/handoff.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/app/logging.hpp"
#include "src/app/text.hpp"
#include "src/config/config.hpp"
#include "src/desktop/notifications.hpp"
#include "src/desktop/state.hpp"

namespace kv {
namespace {

// Schemes are short; a longer one is shown cut.
constexpr std::size_t scheme_shown_limit = 40;

}  // namespace

HandoffVerdict handoff_verdict(std::chrono::steady_clock::duration elapsed) {
  using std::chrono::seconds;
  if (elapsed <= seconds(3)) return HandoffVerdict::keep;
  // Fractions are cut before comparing: 14399.9 s counts as 14399 and still reloads, 14400 s is
  // dropped.
  if (std::chrono::duration_cast<seconds>(elapsed).count() < 14400) return HandoffVerdict::reload;
  return HandoffVerdict::drop;
}

bool first_telling_in_a_minute(platform::App& app, std::string_view topic) {
  auto* told = app.try_get<UnopenedTold>();
  if (told == nullptr) return true;  // nothing keeps count: better told twice than never
  const auto now = app.now();
  std::lock_guard lock(told->lock);
  auto found = told->at.find(topic);
  // A refusal leaves the stored time alone, so repeated requests cannot silence a topic: told at 0
  // s, refused at 59 s, told again at 60 s.
  if (found != told->at.end() && now - found->second < std::chrono::minutes(1)) return false;
  told->at.insert_or_assign(std::string(topic), now);
  return true;
}

void tell_no_application(platform::App& app, std::string_view scheme) {
  const std::string shown = clean_text(scheme, scheme_shown_limit);
  if (!first_telling_in_a_minute(app, "scheme:" + shown)) return;
  show_notification(app, std::string(config::product_name),
                    "No application on this computer opens " + shown + ": links.");
}

bool back_from_browser(platform::App& app) {
  auto& handoff = app.get<Handoff>();
  std::optional<platform::MonoTime> at;
  {
    std::lock_guard lock(handoff.lock);
    // Emptied in the same step, so one hand-off is judged once. The lock ends with this block
    // because the keep case takes it again.
    at = std::exchange(handoff.at, std::nullopt);
  }
  if (!at) return false;
  switch (handoff_verdict(app.now() - *at)) {
    case HandoffVerdict::reload:
      log_info("back from the browser; reloading the console");
      return true;
    case HandoffVerdict::keep: {
      std::lock_guard lock(handoff.lock);
      // A newer hand-off recorded meanwhile wins.
      if (!handoff.at) handoff.at = at;
      return false;
    }
    case HandoffVerdict::drop:
      return false;
  }
  return false;
}

}  // namespace kv
