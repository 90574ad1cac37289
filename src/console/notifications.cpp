#include "src/console/notifications.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/app/logging.hpp"
#include "src/app/text.hpp"
#include "src/app/urls.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/state.hpp"
#include "src/desktop/notifications.hpp"
#include "src/desktop/state.hpp"
#include "src/desktop/window.hpp"

namespace kv {
namespace {

// A member that is missing or not a string counts as empty text.
std::string text_member(const nlohmann::json& message, const char* name) {
  const auto found = message.find(name);
  if (found == message.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

bool console_page_shown(platform::App& app) {
  auto& backend = app.backend();
  const std::string label(main_label);
  if (!backend.has_webview(label)) return false;
  const auto address = backend.url(label);
  if (!address) return false;
  const auto page = parse_url(*address);
  return page && is_console_url(*page);
}

std::string held_back_summary_title(std::size_t held_back) {
  return std::to_string(held_back) + (held_back == 1 ? " more console alert" : " more console alerts");
}

std::string held_back_summary_body() {
  return "They came too fast to show one by one. Open " + std::string(config::product_name) +
         " to see them in the console.";
}

// The burst is over: one line says how many alerts it held back, and one notification tells the
// user they came (an operator must never miss that alerts arrived). The notification is the
// shell's own: at most one per burst window, so it needs no gate of its own.
void log_held_back(platform::App& app) {
  std::size_t held_back = 0;
  {
    auto& gate = app.get<AlertGate>();
    std::lock_guard lock(gate.lock);
    held_back = std::exchange(gate.held_back, 0);
  }
  if (held_back == 0) return;
  log_warn("held back " + std::to_string(held_back) + (held_back == 1 ? " page alert" : " page alerts") +
           ": more than " + std::to_string(alert_burst_limit) + " within " +
           std::to_string(alert_burst_window.count()) + " seconds");
  show_notification(app, held_back_summary_title(held_back), held_back_summary_body(),
                    [&app] { notification_clicked(app); });
  ask_for_attention(app);
}

// An alert of the page, raised through its title or as a web notification: cleaned and cut,
// held back when it repeats the last one, and held to the burst limit.
// `page_clicked` tells the page its own notification was clicked (web notifications).
void raise_alert(platform::App& app, std::string_view raw_title, std::string_view raw_body,
                 std::function<void()> page_clicked = {}) {
  const std::string title = limit_text(raw_title, alert_title_limit);
  const std::string body = limit_text(raw_body, alert_body_limit);
  if (title.empty()) return;
  std::string key = title + '\n' + body;
  const platform::MonoTime now = app.now();
  auto& gate = app.get<AlertGate>();
  std::optional<platform::MonoTime::duration> burst_left;
  bool admitted = false;
  {
    std::lock_guard lock(gate.lock);
    if (gate.last && gate.last->first == key &&
        std::chrono::duration_cast<std::chrono::seconds>(now - gate.last->second) < alert_repeat_window) {
      return;  // the same alert was shown less than the repeat window ago
    }
    while (!gate.recent.empty() && now - gate.recent.front() >= alert_burst_window) gate.recent.pop_front();
    if (gate.recent.size() >= alert_burst_limit) {
      // A storm of different alerts: the first one held back times the burst's end, when the
      // oldest alert leaves the window and room opens again.
      if (gate.held_back++ == 0) burst_left = gate.recent.front() + alert_burst_window - now;
    } else {
      gate.recent.push_back(now);
      gate.last.emplace(std::move(key), now);
      admitted = true;
    }
  }
  if (burst_left)
    app.post_after(std::chrono::ceil<std::chrono::milliseconds>(*burst_left), [&app] { log_held_back(app); });
  if (!admitted) return;
  log_info("page alert: " + title);
  show_notification(app, title, body, [&app, page_clicked = std::move(page_clicked)] {
    notification_clicked(app);
    if (page_clicked) page_clicked();
  });
  ask_for_attention(app);
}

// Sends the tooltip held back, if it still differs from the one shown.
void flush_tray_tip(platform::App& app) {
  auto& gate = app.get<TrayTipThrottle>();
  std::string tooltip;
  {
    std::lock_guard lock(gate.lock);
    gate.flush_due = false;
    if (!gate.held || *gate.held == gate.sent) {
      gate.held.reset();
      return;
    }
    tooltip = std::move(*gate.held);
    gate.held.reset();
    gate.sent = tooltip;
    gate.sent_at = app.now();
  }
  const auto* tray = app.try_get<TrayAvailable>();
  if (tray == nullptr || !tray->value.load()) return;
  (void)app.backend().set_tray_tooltip(tooltip);
}

void set_tray_status(platform::App& app, const nlohmann::json& message) {
  std::string tooltip(config::product_name);
  const std::string tip = limit_text(text_member(message, "tip"), tray_tip_limit);
  if (!tip.empty()) tooltip += '\n' + tip;
  // Kept for a tray host that comes back (the tray shows it then).
  if (auto* kept = app.try_get<TrayMessage>()) {
    std::lock_guard lock(kept->lock);
    kept->tooltip = tooltip;
  }
  const auto* tray = app.try_get<TrayAvailable>();
  if (tray == nullptr || !tray->value.load()) return;
  // A page that changes its status in a loop must not flood the tray host: a few changes a
  // second reach it, the latest one always.
  auto& gate = app.get<TrayTipThrottle>();
  const platform::MonoTime now = app.now();
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(gate.lock);
    if (gate.flush_due) {
      gate.held = std::move(tooltip);
      return;
    }
    if (gate.sent_at && now - *gate.sent_at < tray_tip_interval) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(tray_tip_interval - (now - *gate.sent_at));
      gate.held = std::move(tooltip);
      gate.flush_due = true;
    } else {
      gate.sent = tooltip;
      gate.sent_at = now;
    }
  }
  if (wait.count() > 0) {
    app.post_after(wait, [&app] { flush_tray_tip(app); });
    return;
  }
  (void)app.backend().set_tray_tooltip(tooltip);
}

void handle_console_message(platform::App& app, std::string_view text) {
  if (!console_page_shown(app)) return;
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const auto kind = message.find("k");
  if (kind == message.end() || !kind->is_string()) return;
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "alert") {
    raise_alert(app, text_member(message, "title"), text_member(message, "body"));
  } else if (name == "tray") {
    set_tray_status(app, message);
  }
}

}  // namespace

std::string limit_text(std::string_view text, std::size_t limit) { return clean_text(text, limit); }

std::string json_string_literal(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void console_web_notification(platform::App& app, const platform::WebNotification& notification) {
  if (!console_page_shown(app)) return;
  raise_alert(app, notification.title, notification.body, notification.clicked);
}

void console_document_title(platform::App& app, const std::string& title) {
  if (!title.starts_with(console_message_marker)) {
    set_titlebar_state(app, "title", "__kv.title(" + json_string_literal(limit_text(title, bar_title_limit)) + ")");
    return;
  }
  // A console message is never shown in the title bar.
  handle_console_message(app, std::string_view(title).substr(console_message_marker.size()));
}

}  // namespace kv
