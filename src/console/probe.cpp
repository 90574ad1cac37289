#include "src/console/probe.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "src/app/logging.hpp"
#include "src/app/records.hpp"
#include "src/config/config.hpp"
#include "src/console/urls.hpp"

namespace kv {
namespace {

constexpr std::string_view console_label = "main";
constexpr std::chrono::milliseconds request_timeout{8000};
// The health answer is a small JSON object; anything this large is not one.
constexpr std::size_t health_body_cap = 64 * 1024;

std::string probe_user_agent(platform::App& app) {
  std::string user_agent;
  {
    auto& record = app.get<UserAgent>();
    std::lock_guard lock(record.lock);
    user_agent = record.value;
  }
  return user_agent.empty() ? config::user_agent_token() : user_agent;
}

// Passes unless the body is not JSON or is an object whose "success" is the boolean false.
bool health_body_passes(const std::string& body) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return false;
  if (!value.is_object()) return true;
  const auto success = value.find("success");
  return success == value.end() || !success->is_boolean() || success->get<bool>();
}

void report_verdict(platform::App& app, bool up) {
  auto& backend = app.backend();
  const std::string label(console_label);
  if (!backend.has_webview(label)) return;
  // The user may have moved on while the probe ran; only the connecting screen gets the verdict.
  auto current = backend.url(label);
  if (!current || !is_connecting_screen_url(*current)) return;
  (void)backend.eval(label, up ? "window.__kvHealth && window.__kvHealth(true)"
                               : "window.__kvHealth && window.__kvHealth(false)");
}

}  // namespace

bool console_site_up(platform::App& app) {
  const std::string user_agent = probe_user_agent(app);
  const std::string origin = config::console_origin();
  auto& backend = app.backend();

  auto health = backend.http_get({.url = origin + "/api/v1/health",
                                  .user_agent = user_agent,
                                  .timeout = request_timeout,
                                  .max_body_bytes = health_body_cap});
  if (!health || health->status < 200 || health->status > 299 || !health_body_passes(health->body)) return false;

  auto sign_in = backend.http_get({.url = origin + "/desktop/login",
                                   .user_agent = user_agent,
                                   .timeout = request_timeout,
                                   // Only the sign-in page's status matters.
                                   .status_only = true});
  return sign_in && sign_in->status < 500;
}

void console_page_load(platform::App& app, const std::string& url, platform::PageLoadEvent event) {
  if (event != platform::PageLoadEvent::finished) return;
  const auto parsed = parse_url(url);
  const std::string path = parsed ? parsed->path : std::string();
  log_info("page loaded: " + std::string(is_local_asset_url(url) ? "app " : "") + path);
  if (!is_connecting_screen_url(url)) return;
  app.spawn([&app] {
    const bool up = console_site_up(app);
    log_info(up ? "connection check: site up" : "connection check: site unreachable");
    app.post([&app, up] { report_verdict(app, up); });
  });
}

}  // namespace kv
