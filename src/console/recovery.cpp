#include "src/console/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "src/app/log_text.hpp"
#include "src/app/logging.hpp"
#include "src/app/urls.hpp"
#include "src/config/config.hpp"
#include "src/console/state.hpp"
#include "src/console/webview.hpp"

namespace kv {
namespace {

using platform::WebErrorStatus;

constexpr std::string_view start_path = "/desktop/login?next=/dashboard/vizizo";
constexpr std::chrono::seconds crash_window{20};
// The connecting screen's own retry waits this long after a return that failed again, doubling
// with each further one up to the longest wait.
constexpr int first_retry_seconds = 10;
constexpr int longest_retry_seconds = 60;

ReturnWatch& return_watch(platform::App& app) { return app.get<ReturnWatch>(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_urldecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of the query parameter `name`, decoded.
std::optional<std::string> query_value(const std::string& query, std::string_view name) {
  std::string_view rest(query);
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const auto equals = pair.find('=');
    if (form_urldecode(pair.substr(0, equals)) == name) {
      return equals == std::string_view::npos ? std::string() : form_urldecode(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string normalised(const std::string& url) {
  auto parsed = parse_url(url);
  return parsed ? to_string(*parsed) : url;
}

// 10 s after the first failed return, doubling up to 60 s.
int retry_seconds(int failed_returns) {
  int seconds = first_retry_seconds;
  for (int i = 1; i < failed_returns && seconds < longest_retry_seconds; ++i) seconds *= 2;
  return std::min(seconds, longest_retry_seconds);
}

bool is_gateway_failure(int status) { return status == 502 || status == 503 || status == 504; }

// The failures that mean the site could not be reached, or answered with something that is no
// HTTP answer (a broken gateway or proxy on the way); the server's certificate errors, cancelled navigations
// (a refused navigation ends that way) and the rest are left on screen.
bool is_connection_failure(WebErrorStatus status) {
  switch (status) {
    case WebErrorStatus::error_http_invalid_server_response:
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

std::optional<std::string> address_query_value(const std::string& query, std::string_view name) {
  return query_value(query, name);
}

std::string connecting_screen_for(const std::string& url) {
  auto parsed = parse_url(url);
  return config::connecting_screen_url() + "?next=" + form_urlencode(parsed ? to_string(*parsed) : url);
}

std::string connecting_screen_retrying(const std::string& url, int seconds, PageFailure failure) {
  std::string screen = connecting_screen_for(url) + "&retry=" + std::to_string(seconds);
  if (failure == PageFailure::error_answer) screen += "&answer=error";
  if (failure == PageFailure::client_certificate) screen += "&answer=certificate";
  return screen;
}

std::string return_target(const std::string& screen_url) {
  auto parsed = parse_url(screen_url);
  if (parsed && parsed->query) {
    if (auto next = query_value(*parsed->query, "next")) {
      if (auto target = parse_url(*next); target && is_console_url(*target)) return normalised(*next);
    }
  }
  return normalised(config::console_origin() + std::string(start_path));
}

bool screen_waits_to_retry(const std::string& screen_url) {
  auto parsed = parse_url(screen_url);
  return parsed && parsed->query && query_value(*parsed->query, "retry");
}

void leave_blank_page(platform::App& app, const std::string& url) {
  auto parsed = parse_url(url);
  // An address that does not parse is no page at all; every about: page is the engine's own.
  if (parsed && parsed->scheme != "about") return;
  log_warn("console webview left on a blank page; going to the start address through the connecting screen");
  auto& backend = app.backend();
  const std::string label(console_label);
  if (backend.has_webview(label)) (void)backend.navigate(label, config::connecting_screen_url());
}

void note_return(platform::App& app, const std::string& screen_url) {
  // A screen that waits to retry takes no verdict; its retry loads the screen without the wait.
  if (screen_waits_to_retry(screen_url)) return;
  auto& watch = return_watch(app);
  const std::string target = return_target(screen_url);
  if (target != watch.page) watch.failed_returns = 0;
  watch.page = target;
  watch.returned_at = app.now();
}

void show_connecting_screen(platform::App& app, const std::string& url, PageFailure failure) {
  auto parsed = parse_url(url);
  if (!parsed || !is_console_url(*parsed)) return;
  // A page the connecting screen has just returned to that fails again soon after would send
  // the two round in a loop: the screen then waits before it tries again, longer each time.
  auto& watch = return_watch(app);
  const auto now = app.now();
  const bool failed_again = watch.returned_at && watch.page == to_string(*parsed) && now >= *watch.returned_at &&
                            now - *watch.returned_at < crash_window;
  watch.returned_at.reset();
  watch.failed_returns = failed_again ? watch.failed_returns + 1 : 0;
  std::string screen;
  if (failed_again) {
    const int seconds = retry_seconds(watch.failed_returns);
    log_warn("console page failed again soon after returning to it (" + text_for_log(parsed->path) +
             "); trying again in " + std::to_string(seconds) + " s");
    screen = connecting_screen_retrying(url, seconds, failure);
  } else {
    log_warn("console page failed to load (" + text_for_log(parsed->path) + "); showing the connecting screen");
    screen = connecting_screen_for(url);
  }
  auto& backend = app.backend();
  const std::string label(console_label);
  if (backend.has_webview(label)) (void)backend.navigate(label, screen);
}

void on_navigation_completed(platform::App& app, const platform::NavigationCompleted& event) {
  // The engine names the navigation's own address; the webview's address during a failed load
  // may still be the page before it.
  auto source = event.url ? platform::Result<std::string>(*event.url) : app.backend().url(std::string(console_label));
  if (!source) return;
  if (event.success.value_or(false)) {
    if (event.http_status && is_gateway_failure(*event.http_status)) {
      show_connecting_screen(app, *source, PageFailure::error_answer);
    }
    return;
  }
  const auto error = event.web_error.value_or(WebErrorStatus::unknown);
  if (is_connection_failure(error)) {
    show_connecting_screen(app, *source, PageFailure::connection);
  } else if (error == WebErrorStatus::client_certificate_contains_errors) {
    // The host refused the handshake for want of a client certificate the engine could present
    // (the card was taken out since the pages signed in, or its PIN was refused): the probe
    // finds out which and says so, where the engine would leave its bare error page.
    show_connecting_screen(app, *source, PageFailure::client_certificate);
  }
}

namespace {

// The console's renderer has ended, or is to be ended first (`end_first`: one that stopped
// answering or grew past its memory limit): the page reloads in a new renderer, or, when the
// previous failure was soon before, the connecting screen comes up instead.
void recover_console_renderer(platform::App& app, bool end_first) {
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
  // A renderer that is ended takes no reload of its own: the reload or the connecting screen
  // below starts a new one.
  if (end_first) (void)backend.end_renderer(label);
  if (soon) {
    log_error("console web process ended; again soon after, showing the connecting screen");
  } else {
    log_error("console web process ended; reloading");
  }
  const auto page = current ? parse_url(*current) : std::unexpected(current.error());
  if (soon && page && is_console_url(*page)) {
    show_connecting_screen(app, *current, PageFailure::connection);
  } else {
    (void)backend.reload(label);
  }
}

std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / (1024 * 1024); }

void schedule_memory_check(platform::App& app, std::chrono::milliseconds delay) {
  app.post_after(delay, [&app] { schedule_memory_check(app, check_renderer_memory(app)); });
}

}  // namespace

void on_process_failed(platform::App& app, const platform::ProcessFailed& event) {
  using Kind = platform::ProcessFailed::Kind;
  const auto kind = event.kind;
  if (kind != Kind::ended && kind != Kind::unresponsive) {
    log_error("WebView2 process failed (kind " + std::to_string(kind ? static_cast<int>(*kind) : 0) + ")");
    return;
  }
  // A renderer that stopped answering (a page looping forever) is ended first.
  recover_console_renderer(app, kind == Kind::unresponsive);
}

std::chrono::milliseconds check_renderer_memory(platform::App& app) {
  auto& backend = app.backend();
  const std::string label(console_label);
  if (!backend.has_webview(label)) return renderer_memory_interval;
  // Not known yet (the renderer has not told which process it is) or ended: nothing to measure.
  auto resident = backend.renderer_resident_bytes(label);
  if (!resident) return renderer_memory_interval;
  if (*resident > renderer_memory_limit) {
    log_error("console web process uses " + std::to_string(whole_mib(*resident)) + " MiB, over its limit of " +
              std::to_string(whole_mib(renderer_memory_limit)) + " MiB; ending it");
    recover_console_renderer(app, true);
    return renderer_memory_interval;
  }
  // A page that grows fast passes the rest of the way in a few seconds: past half the limit it
  // is read more often.
  return *resident >= renderer_memory_limit / 2 ? renderer_memory_interval_near_limit : renderer_memory_interval;
}

void watch_renderer_memory(platform::App& app) { schedule_memory_check(app, renderer_memory_interval); }

}  // namespace kv
