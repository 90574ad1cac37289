#include "src/console/probe.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "src/app/logging.hpp"
#include "src/app/log_text.hpp"
#include "src/app/urls.hpp"
#include "src/config/config.hpp"
#include "src/console/recovery.hpp"
#include "src/console/state.hpp"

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
  if (!current) return;
  const auto page = parse_url(*current);
  if (!page || !is_connecting_screen_url(*page)) return;
  if (up) note_return(app, *current);
  (void)backend.eval(label, up ? "window.__kvHealth && window.__kvHealth(true)"
                               : "window.__kvHealth && window.__kvHealth(false)");
}

// The probe started ahead of the connecting screen's first load, and where it stands. Main loop
// only.
//
// Started before the first navigation to the connecting screen is even issued, its answer is no
// older than that of a probe started when the screen finishes loading, so it stands in for that
// load's own probe: the first finished load of the connecting screen starts none and takes this
// verdict instead, and every later load probes as usual, so each load still gets one verdict. A
// verdict that is back before the page finished loading is held until it has, because the page
// defines its hook only while it loads; it is then evaluated through the same address check as
// any other, so it reaches the console webview only while the connecting screen shows.
struct EarlyProbe {
  enum class Stage { running, page_waiting, verdict_waiting, done };
  Stage stage = Stage::running;
  bool up = false;
};

void probe_and_report(platform::App& app, void (*reported)(platform::App&, bool)) {
  app.spawn([&app, reported] {
    const bool up = console_site_up(app);
    log_info(up ? "connection check: site up" : "connection check: site unreachable");
    app.post([&app, up, reported] { reported(app, up); });
  });
}

void early_verdict(platform::App& app, bool up) {
  auto& early = app.get<EarlyProbe>();
  if (early.stage == EarlyProbe::Stage::running) {
    early.stage = EarlyProbe::Stage::verdict_waiting;
    early.up = up;
    return;
  }
  early.stage = EarlyProbe::Stage::done;
  report_verdict(app, up);
}

// True when this finished load of the connecting screen is served by the early probe.
bool served_by_early_probe(platform::App& app) {
  auto* early = app.try_get<EarlyProbe>();
  if (early == nullptr) return false;
  switch (early->stage) {
    case EarlyProbe::Stage::running:
      early->stage = EarlyProbe::Stage::page_waiting;
      return true;
    case EarlyProbe::Stage::verdict_waiting:
      early->stage = EarlyProbe::Stage::done;
      report_verdict(app, early->up);
      return true;
    case EarlyProbe::Stage::page_waiting:  // a second load before the answer: it probes itself
    case EarlyProbe::Stage::done:
      return false;
  }
  return false;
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
  log_info("page loaded: " + address_for_log(url));
  if (!parsed || !is_connecting_screen_url(*parsed)) return;
  if (served_by_early_probe(app)) return;
  probe_and_report(app, report_verdict);
}

void start_early_probe(platform::App& app) {
  if (app.try_get<EarlyProbe>() != nullptr || !app.manage<EarlyProbe>()) return;
  probe_and_report(app, early_verdict);
}

}  // namespace kv
