#include "src/console/probe.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "src/app/logging.hpp"
#include "src/app/log_text.hpp"
#include "src/app/text.hpp"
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
// A proxy's host as the connecting screen names it: cleaned and cut.
constexpr std::size_t proxy_name_limit = 100;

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

// The verdict for a request that failed: at the proxy, or anywhere else.
SiteVerdict failed_verdict(const platform::Error& error) {
  SiteVerdict verdict;
  if (error.code == platform::Errc::proxy) verdict.proxy = clean_text(error.subject, proxy_name_limit);
  return verdict;
}

void report_verdict(platform::App& app, const SiteVerdict& verdict) {
  auto& backend = app.backend();
  const std::string label(console_label);
  if (!backend.has_webview(label)) return;
  // The user may have moved on while the probe ran; only the connecting screen gets the verdict.
  auto current = backend.url(label);
  if (!current) return;
  const auto page = parse_url(*current);
  if (!page || !is_connecting_screen_url(*page)) return;
  if (verdict.up) note_return(app, *current);
  (void)backend.eval(label, verdict_script(verdict));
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
  SiteVerdict verdict;
};

void probe_and_report(platform::App& app, void (*reported)(platform::App&, const SiteVerdict&)) {
  app.spawn([&app, reported] {
    auto verdict = check_console_site(app);
    log_info(verdict.up      ? "connection check: site up"
             : verdict.proxy ? "connection check: the proxy does not answer"
                             : "connection check: site unreachable");
    app.post([&app, verdict = std::move(verdict), reported] { reported(app, verdict); });
  });
}

void early_verdict(platform::App& app, const SiteVerdict& verdict) {
  auto& early = app.get<EarlyProbe>();
  if (early.stage == EarlyProbe::Stage::running) {
    early.stage = EarlyProbe::Stage::verdict_waiting;
    early.verdict = verdict;
    return;
  }
  early.stage = EarlyProbe::Stage::done;
  report_verdict(app, verdict);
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
      report_verdict(app, early->verdict);
      return true;
    case EarlyProbe::Stage::page_waiting:  // a second load before the answer: it probes itself
    case EarlyProbe::Stage::done:
      return false;
  }
  return false;
}

}  // namespace

std::string verdict_script(const SiteVerdict& verdict) {
  if (verdict.up) return "window.__kvHealth && window.__kvHealth(true)";
  if (!verdict.proxy) return "window.__kvHealth && window.__kvHealth(false)";
  const nlohmann::json detail = {{"proxy", *verdict.proxy}};
  return "window.__kvHealth && window.__kvHealth(false, " + detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
}

SiteVerdict check_console_site(platform::App& app) {
  const std::string user_agent = probe_user_agent(app);
  const std::string origin = config::console_origin();
  auto& backend = app.backend();

  auto health = backend.http_get({.url = origin + "/api/v1/health",
                                  .user_agent = user_agent,
                                  .timeout = request_timeout,
                                  .max_body_bytes = health_body_cap});
  if (!health) return failed_verdict(health.error());
  if (health->status < 200 || health->status > 299 || !health_body_passes(health->body)) return {};

  auto sign_in = backend.http_get({.url = origin + "/desktop/login",
                                   .user_agent = user_agent,
                                   .timeout = request_timeout,
                                   // Only the sign-in page's status matters.
                                   .status_only = true});
  if (!sign_in) return failed_verdict(sign_in.error());
  return {.up = sign_in->status < 500, .proxy = std::nullopt};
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
