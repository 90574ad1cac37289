/*
 * Brings the title bar back after its web process ends or hangs. watch_titlebar_renderer hooks the
 * failure handler to the bar's engine, and the handler uses TitlebarCrashGuard to choose between
 * an immediate reload and one delayed by 20 s. Both paths check that the webview still exists.
 */
#include "src/titlebar/renderer.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "src/app/logging.hpp"
#include "src/app/renderer_guard.hpp"
#include "src/app/window.hpp"
#include "src/titlebar/state.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

const std::string titlebar_id(titlebar_label);

TitlebarCrashGuard& crash_guard(platform::App& app) { return app.get<TitlebarCrashGuard>(); }

}  // namespace

void watch_titlebar_renderer(platform::App& app) {
  app.backend().with_engine(titlebar_id, [&app](platform::Result<platform::Engine*> engine) {
    if (!engine) return;
    (void)(*engine)->on_process_failed(
        [&app](const platform::ProcessFailed& event) { on_titlebar_process_failed(app, event); });
  });
}

void on_titlebar_process_failed(platform::App& app, const platform::ProcessFailed& event) {
  using Kind = platform::ProcessFailed::Kind;
  const auto kind = event.kind;
  // An event without a kind also lands here and is logged as 0.
  if (kind != Kind::ended && kind != Kind::unresponsive) {
    log_error("title bar web process failed (kind " + std::to_string(kind ? static_cast<int>(*kind) : 0) + ")");
    return;
  }
  if (!app.backend().has_webview(titlebar_id)) return;
  auto& guard = crash_guard(app);
  const auto now = app.now();
  const bool soon = renderer_failed_soon(guard.last_failure, now);
  // Stored for early repeats too, so the next failure is measured from this one, not from the last
  // reload.
  guard.last_failure = now;
  if (kind == Kind::unresponsive) {
    // A hung renderer takes no reload; ended, the bar's next load starts a new one.
    (void)app.backend().end_renderer(titlebar_id);
  }
  if (!soon) {
    log_error("title bar web process ended; reloading");
    (void)app.backend().reload(titlebar_id);
    return;
  }
  log_error("title bar web process ended; again soon after, reloading in 20 s");
  // While one delayed reload is pending, further failures add no second timer.
  if (std::exchange(guard.reload_waiting, true)) return;
  app.post_after(20s, [&app] {
    // Cleared before the reload, so a later failure can schedule another.
    crash_guard(app).reload_waiting = false;
    if (app.backend().has_webview(titlebar_id)) (void)app.backend().reload(titlebar_id);
  });
}

}  // namespace kv
