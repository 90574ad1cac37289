#include "src/console/recovery.hpp"

#include <chrono>
#include <mutex>

#include "src/app/logging.hpp"
#include "src/app/urls.hpp"
#include "src/config/config.hpp"
#include "src/console/state.hpp"

namespace kv {
namespace {

using platform::WebErrorStatus;

constexpr std::string_view console_label = "main";
constexpr std::chrono::seconds crash_window{20};

bool is_gateway_failure(int status) { return status == 502 || status == 503 || status == 504; }

// The failures that mean the site could not be reached; certificate errors, cancelled
// navigations (a refused navigation ends that way) and the rest are left on screen.
bool is_connection_failure(WebErrorStatus status) {
  switch (status) {
    case WebErrorStatus::cannot_connect:
    case WebErrorStatus::connection_reset:
    case WebErrorStatus::disconnected:
    case WebErrorStatus::host_name_not_resolved:
    case WebErrorStatus::server_unreachable:
    case WebErrorStatus::timeout:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string connecting_screen_for(const std::string& url) {
  auto parsed = parse_url(url);
  return config::connecting_screen_url() + "?next=" + form_urlencode(parsed ? to_string(*parsed) : url);
}

void show_connecting_screen(platform::App& app, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || !is_console_url(url)) return;
  log_warn("console page failed to load (" + parsed->path + "); showing the connecting screen");
  auto& backend = app.backend();
  const std::string label(console_label);
  if (backend.has_webview(label)) (void)backend.navigate(label, connecting_screen_for(url));
}

void on_navigation_completed(platform::App& app, const platform::NavigationCompleted& event) {
  auto source = app.backend().url(std::string(console_label));
  if (!source) return;
  if (event.success.value_or(false)) {
    if (event.http_status && is_gateway_failure(*event.http_status)) show_connecting_screen(app, *source);
    return;
  }
  if (is_connection_failure(event.web_error.value_or(WebErrorStatus::unknown))) show_connecting_screen(app, *source);
}

bool renderer_failed_soon(std::optional<platform::MonoTime> last, platform::MonoTime now) {
  if (!last) return false;
  if (now < *last) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) < crash_window;
}

void on_process_failed(platform::App& app, const platform::ProcessFailed& event) {
  const int kind = event.kind.value_or(0);
  if (kind != 1 && kind != 2) {
    log_error("WebView2 process failed (kind " + std::to_string(kind) + ")");
    return;
  }
  auto& backend = app.backend();
  const std::string label(console_label);
  if (!backend.has_webview(label)) return;

  const auto now = app.now();
  bool soon = false;
  {
    auto& guard = app.get<CrashGuard>();
    std::lock_guard lock(guard.lock);
    soon = renderer_failed_soon(guard.last_failure, now);
    guard.last_failure = now;
  }
  auto current = backend.url(label);
  if (soon) {
    log_error("console web process ended; again soon after, showing the connecting screen");
  } else {
    log_error("console web process ended; reloading");
  }
  if (soon && current && is_console_url(*current)) {
    show_connecting_screen(app, *current);
  } else {
    (void)backend.reload(label);
  }
}

}  // namespace kv
