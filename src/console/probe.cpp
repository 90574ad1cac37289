#include "src/console/probe.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/app/data_files.hpp"
#include "src/app/log_text.hpp"
#include "src/app/logging.hpp"
#include "src/app/state.hpp"
#include "src/app/text.hpp"
#include "src/app/urls.hpp"
#include "src/config/config.hpp"
#include "src/console/recovery.hpp"
#include "src/console/state.hpp"
#include "src/console/webview.hpp"

namespace kv {
namespace {

constexpr std::chrono::milliseconds request_timeout{8000};
// The health answer is a small JSON object; anything this large is not one.
constexpr std::size_t health_body_cap = 64 * 1024;
// A proxy's host as the connecting screen names it: cleaned and cut.
constexpr std::size_t proxy_name_limit = 100;
// A certificate file's name as the dialog names it: cleaned and cut.
constexpr std::size_t file_name_limit = 80;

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
  if (error.code == platform::Errc::proxy_sign_in) {
    const auto colon = error.subject.rfind(':');
    verdict.proxy = clean_text(error.subject.substr(0, colon), proxy_name_limit);
    verdict.sign_in = error.subject;
  }
  verdict.certificate_missing = error.code == platform::Errc::client_certificate;
  // A token's label, as the card names itself: cleaned and cut like a proxy's name.
  if (verdict.certificate_missing) verdict.missing_card = clean_text(error.subject, proxy_name_limit);
  if (error.code == platform::Errc::certificate_pin) verdict.pin = error.subject;
  verdict.choose_certificate = error.code == platform::Errc::certificate_choice;
  if (error.code == platform::Errc::certificate_file) verdict.certificate_file = error.subject;
  if (error.code == platform::Errc::certificate_password) verdict.password = clean_text(error.subject, file_name_limit);
  return verdict;
}

// The client certificate the user chose, kept between runs: one line, its PKCS#11 address
// ("pkcs11:…") or its certificate file's address ("file://…").
constexpr std::string_view certificate_file = "client-certificate";
constexpr std::size_t certificate_file_limit = 4096;

std::string question_of(const SiteVerdict& verdict) {
  if (verdict.choose_certificate) return "certificate";
  if (verdict.password) return "password " + *verdict.password;
  return verdict.sign_in ? "proxy " + *verdict.sign_in : "pin " + verdict.pin.value_or("");
}

// A verdict about the client certificate: the screen's "Choose a certificate file" shows with it.
bool certificate_verdict(const SiteVerdict& verdict) {
  return verdict.certificate_missing || verdict.pin || verdict.choose_certificate || verdict.certificate_file ||
         verdict.password;
}

// The connecting screen's address without the user's request for the file chooser, so that the
// screen probes again without asking once more.
std::string without_file_request(const std::string& screen) {
  auto page = parse_url(screen);
  if (!page || !page->query) return screen;
  std::string kept;
  std::string_view rest = *page->query;
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const auto item = rest.substr(0, end);
    if (!item.starts_with("certificate=") && !item.empty()) kept += (kept.empty() ? "" : "&") + std::string(item);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (kept.empty()) {
    page->query.reset();
  } else {
    page->query = kept;
  }
  return to_string(*page);
}

ProxySignIn& proxy_sign_in_state(platform::App& app) { return app.get<ProxySignIn>(); }

bool on_connecting_screen(platform::App& app, std::optional<std::string>* query = nullptr) {
  auto current = app.backend().url(std::string(console_label));
  if (!current) return false;
  const auto page = parse_url(*current);
  if (!page || !is_connecting_screen_url(*page)) return false;
  if (query != nullptr && page->query) *query = *page->query;
  return true;
}

// Whether the sign-in or PIN dialog takes this verdict over (one is open, or is opened now).
bool ask_for_sign_in(platform::App& app, const SiteVerdict& verdict, const std::optional<std::string>& query) {
  auto& state = proxy_sign_in_state(app);
  if (state.asking) return true;
  const bool user_asked = query && address_query_value(*query, "signin") == std::optional<std::string>("ask");
  const std::string question = question_of(verdict);
  if (state.declined == question && !user_asked) return false;
  state.asking = true;
  auto answered_with = [&app, verdict, question](bool signed_in) {
    auto& answered = proxy_sign_in_state(app);
    answered.asking = false;
    answered.declined = signed_in ? std::string() : question;
    if (verdict.sign_in) {
      log_info(signed_in ? "proxy sign-in: entered" : "proxy sign-in: declined");
      if (const auto* hook = app.try_get<ProxySignedIn>(); signed_in && hook != nullptr && hook->run) hook->run();
    } else if (verdict.password) {
      log_info(signed_in ? "certificate file password: entered" : "certificate file password: declined");
    } else if (verdict.choose_certificate) {
      log_info(signed_in ? "client certificate: chosen" : "client certificate: none chosen");
    } else {
      log_info(signed_in ? "certificate PIN: entered" : "certificate PIN: declined");
    }
    if (!on_connecting_screen(app)) return;
    const std::string label(console_label);
    if (signed_in) {
      (void)app.backend().reload(label);
    } else {
      (void)app.backend().eval(label, verdict_script(verdict));
    }
  };
  if (verdict.sign_in) {
    app.backend().proxy_sign_in(*verdict.sign_in, std::move(answered_with));
  } else if (verdict.password) {
    app.backend().certificate_password(*verdict.password, std::move(answered_with));
  } else if (verdict.choose_certificate) {
    app.backend().choose_client_certificate(
        [&app, answered = std::move(answered_with)](std::optional<std::string> address) {
          if (address) save_data_file(app, certificate_file, *address + "\n");
          answered(address.has_value());
        });
  } else {
    app.backend().certificate_pin(*verdict.pin, std::move(answered_with));
  }
  return true;
}

// The user pressed "Choose a certificate file": the file chooser (one dialog at a time); a file
// chosen is kept and the screen probes again with it; none leaves the screen on its verdict.
bool ask_for_file(platform::App& app, const SiteVerdict& verdict, const std::string& screen) {
  auto& state = proxy_sign_in_state(app);
  if (state.asking) return true;
  state.asking = true;
  app.backend().choose_certificate_file([&app, verdict, screen](std::optional<std::string> address) {
    proxy_sign_in_state(app).asking = false;
    log_info(address ? "client certificate: a file chosen" : "client certificate: no file chosen");
    if (address) save_data_file(app, certificate_file, *address + "\n");
    const std::string label(console_label);
    auto current = app.backend().url(label);
    if (!current || *current != screen) return;
    if (address) {
      // A password the file asks for is asked for by the next probe.
      proxy_sign_in_state(app).declined.clear();
      (void)app.backend().navigate(label, without_file_request(screen));
    } else {
      (void)app.backend().eval(label, verdict_script(verdict));
    }
  });
  return true;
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
  const bool file_asked =
      page->query && address_query_value(*page->query, "certificate") == std::optional<std::string>("file");
  if (file_asked && certificate_verdict(verdict) && ask_for_file(app, verdict, *current)) return;
  if ((verdict.sign_in || verdict.pin || verdict.choose_certificate || verdict.password) &&
      ask_for_sign_in(app, verdict, page->query))
    return;
  if (verdict.up) note_return(app, *current);
  (void)backend.eval(label, verdict_script(verdict));
}

// What the connecting screen shows when its target has not answered in time: its offline state,
// whose retry starts over.
constexpr std::string_view target_late_script = "window.__kvHealth && window.__kvHealth(false)";
constexpr std::chrono::milliseconds target_limit{20000};

// The site is up and the connecting screen at `screen` is the console webview's document, if only
// just committed. The console goes on to the screen's target at once instead of waiting for the
// screen to finish loading and replace itself; the engine keeps the screen on show until the
// target's page commits. The history step back to the screen this leaves is refused by the
// navigation policy. A target that has not committed within the screen's own limit is given up
// as the screen gives it up when it navigated itself: the load ends and the screen shows its
// offline state (while a navigation is pending the engine does not paint the page it leaves).
void hand_over(platform::App& app, const std::string& screen) {
  auto& backend = app.backend();
  const std::string label(console_label);
  const auto current = backend.url(label);
  if (!current || *current != screen) return;
  note_return(app, screen);
  (void)backend.navigate(label, return_target(screen));
  app.post_after(target_limit, [&app] {
    if (app.get<EarlyProbe>().first_load_over) return;  // the target, or another page, committed
    (void)app.backend().stop_loading(std::string(console_label));
    (void)app.backend().eval(std::string(console_label), std::string(target_late_script));
  });
}

void probe_and_report(platform::App& app, void (*reported)(platform::App&, const SiteVerdict&)) {
  app.spawn([&app, reported] {
    auto verdict = check_console_site(app);
    log_info(verdict.up        ? "connection check: site up"
             : verdict.sign_in ? "connection check: the proxy asks for a sign-in"
             : verdict.proxy   ? "connection check: the proxy does not answer"
             : verdict.certificate_missing
                 ? "connection check: the console asks for a certificate this computer does not have"
             : verdict.pin                ? "connection check: the certificate's card asks for its PIN"
             : verdict.choose_certificate ? "connection check: several certificates fit the console"
             : verdict.password           ? "connection check: the certificate file asks for its password"
             : verdict.certificate_file
                 ? "connection check: the certificate file cannot be used (" + *verdict.certificate_file + ")"
                 : "connection check: site unreachable");
    app.post([&app, verdict = std::move(verdict), reported] { reported(app, verdict); });
  });
}

void deliver_early(platform::App& app, EarlyProbe& early) {
  if (early.delivered || !early.verdict || !early.screen || early.first_load_over) return;
  if (early.verdict->up && !screen_waits_to_retry(*early.screen)) {
    early.delivered = true;
    // Still the screen's document: nothing else has committed since.
    hand_over(app, *early.screen);
  } else if (early.screen_finished) {
    early.delivered = true;
    report_verdict(app, *early.verdict);
  }
}

void early_verdict(platform::App& app, const SiteVerdict& verdict) {
  auto& early = app.get<EarlyProbe>();
  early.verdict = verdict;
  deliver_early(app, early);
}

// Follows the loads of the console webview; true when this finished load of the connecting
// screen is served by the early probe: the first screen's own finish, which the engine reports
// also after the console has gone on from it, as long as no other document has committed since.
bool served_by_early_probe(platform::App& app, const std::string& url, platform::PageLoadEvent event,
                           bool connecting_screen) {
  auto* early = app.try_get<EarlyProbe>();
  if (early == nullptr || !early->started || early->first_load_over) return false;
  if (event == platform::PageLoadEvent::committed) {
    if (early->screen) {
      early->first_load_over = true;
    } else if (connecting_screen) {
      early->screen = url;
      deliver_early(app, *early);
    }
    return false;
  }
  if (event != platform::PageLoadEvent::finished || !connecting_screen || !early->screen || *early->screen != url ||
      early->screen_finished) {
    return false;
  }
  early->screen_finished = true;
  deliver_early(app, *early);
  return true;
}

}  // namespace

std::string verdict_script(const SiteVerdict& verdict) {
  if (verdict.up) return "window.__kvHealth && window.__kvHealth(true)";
  if (verdict.certificate_missing && verdict.missing_card.empty())
    return R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"missing"}))";
  if (verdict.certificate_missing) {
    const nlohmann::json detail = {{"certificate", "missing"}, {"card", verdict.missing_card}};
    return "window.__kvHealth && window.__kvHealth(false, " +
           detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
  }
  if (verdict.pin) return R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"pin"}))";
  if (verdict.choose_certificate) return R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"choose"}))";
  if (verdict.password) return R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"password"}))";
  if (verdict.certificate_file) {
    const nlohmann::json detail = {{"certificate", "file"}, {"problem", *verdict.certificate_file}};
    return "window.__kvHealth && window.__kvHealth(false, " +
           detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
  }
  if (!verdict.proxy) return "window.__kvHealth && window.__kvHealth(false)";
  nlohmann::json detail = {{"proxy", *verdict.proxy}};
  if (verdict.sign_in) detail["sign_in"] = true;
  return "window.__kvHealth && window.__kvHealth(false, " +
         detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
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
  return {.up = sign_in->status < 500,
          .proxy = std::nullopt,
          .sign_in = std::nullopt,
          .certificate_missing = false,
          .missing_card = {},
          .pin = std::nullopt,
          .choose_certificate = false,
          .certificate_file = std::nullopt,
          .password = std::nullopt};
}

void console_page_load(platform::App& app, const std::string& url, platform::PageLoadEvent event) {
  const auto parsed = parse_url(url);
  const bool connecting_screen = parsed && is_connecting_screen_url(*parsed);
  const bool served = served_by_early_probe(app, url, event, connecting_screen);
  if (event != platform::PageLoadEvent::finished) return;
  log_info("page loaded: " + address_for_log(url));
  if (!connecting_screen) {
    leave_blank_page(app, url);
    return;
  }
  if (!served) probe_and_report(app, report_verdict);
}

void start_early_probe(platform::App& app) {
  if (std::exchange(app.get<EarlyProbe>().started, true)) return;
  if (auto chosen = read_data_file(app, certificate_file, certificate_file_limit)) {
    const auto end = chosen->find_last_not_of(" \t\r\n");
    if (end != std::string::npos) app.backend().prefer_client_certificate(chosen->substr(0, end + 1));
  }
  probe_and_report(app, early_verdict);
}

}  // namespace kv
