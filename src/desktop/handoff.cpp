#include "src/desktop/handoff.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "src/app/logging.hpp"
#include "src/desktop/state.hpp"

namespace kv {

HandoffVerdict handoff_verdict(std::chrono::steady_clock::duration elapsed) {
  using std::chrono::seconds;
  if (elapsed <= seconds(3)) return HandoffVerdict::keep;
  if (std::chrono::duration_cast<seconds>(elapsed).count() < 14400) return HandoffVerdict::reload;
  return HandoffVerdict::drop;
}

bool back_from_browser(platform::App& app) {
  auto& handoff = app.get<Handoff>();
  std::optional<platform::MonoTime> at;
  {
    std::lock_guard lock(handoff.lock);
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
