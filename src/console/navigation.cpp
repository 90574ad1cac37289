#include "src/console/navigation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/app/log_text.hpp"
#include "src/app/logging.hpp"
#include "src/app/text.hpp"
#include "src/app/urls.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/downloads.hpp"
#include "src/console/notifications.hpp"
#include "src/console/webview.hpp"
#include "src/desktop/handoff.hpp"
#include "src/desktop/state.hpp"

namespace kv {
namespace {

using platform::NavigationDecision;
using platform::NewWindowDecision;
using platform::PermissionDecision;

// WebKitGTK hands over at most 1000 characters of a document title anyway.
constexpr std::size_t window_title_limit = 1000;

bool is_inline_scheme(std::string_view scheme) { return scheme == "about" || scheme == "blob" || scheme == "data"; }

bool is_external_scheme(std::string_view scheme) {
  return scheme == "mailto" || scheme == "tel" || scheme == "http" || scheme == "https";
}

// Length in bytes of a white-space character (ASCII or Unicode White_Space) at the start of
// `text`, or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) return 1;
  constexpr std::array<std::string_view, 18> spaces = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE3\x80\x80"};
  for (auto space : spaces)
    if (text.starts_with(space)) return space.size();
  if (text.starts_with("\xE2\x81\x9F")) return 3;  // U+205F
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (text.size() < length) break;
    if (leading_space(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

std::string_view trimmed(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// The hand-off itself, for an address its caller has parsed already.
bool hand_to_system(platform::App& app, const Url& parsed, std::string_view url) {
  if (!is_external_scheme(parsed.scheme)) return false;
  if (auto opened = app.backend().open_url(std::string(url)); !opened) {
    log_warn("could not open " + parsed.scheme + " externally: " + error_for_log(opened.error().display(), url));
    tell_no_application(app, parsed.scheme);
  }
  return true;
}

std::uint64_t next_print_window_number() {
  // Process-wide and taken at every attempt, so a label is never used twice.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

}  // namespace

NavigationDecision console_navigation(platform::App& app, const platform::NavigationRequest& request) {
  const std::string& url = request.url;
  const auto parsed = parse_url(url);
  if (!parsed) return NavigationDecision::refuse;
  // The history holds the connecting screen and, at times, pages of the engine's own before the
  // first console page; a step back or forward stays on console pages.
  if (request.cause == platform::NavigationCause::back_forward && request.frame != platform::FrameKind::sub &&
      !is_console_url(*parsed)) {
    return NavigationDecision::refuse;
  }
  if (is_local_asset_page(*parsed)) {
    // Packaged pages load in the main frame only: a console page must not show the shell's own
    // screens inside itself. (WebKitGTK ignores frame-ancestors on the asset scheme's answers.)
    switch (request.frame) {
      case platform::FrameKind::main:
        return NavigationDecision::allow;
      case platform::FrameKind::sub:
        return NavigationDecision::refuse;
      case platform::FrameKind::unknown:
        return NavigationDecision::ask_when_frame_known;
    }
  }
  if (is_console_url(*parsed)) return NavigationDecision::allow;
  const std::string& scheme = parsed->scheme;
  if (is_inline_scheme(scheme)) return NavigationDecision::allow;
  const bool web = scheme == "http" || scheme == "https";
  if (request.frame == platform::FrameKind::sub) {
    // A frame of a console page loads what the page embeds, under the page's own policy; it is
    // the page's, never the user's way out, so nothing of it goes to the system.
    return web ? NavigationDecision::allow : NavigationDecision::refuse;
  }
  if (!is_external_scheme(scheme)) return NavigationDecision::refuse;
  // Without a click on a link or a form the engine cannot yet say whether the page or one of its
  // frames navigates; it asks again once it knows. Loading sends nothing the page could not send
  // anyway (no form data), and nothing of it is shown before the second answer.
  if (request.frame == platform::FrameKind::unknown && request.cause == platform::NavigationCause::other &&
      !request.has_body) {
    return NavigationDecision::ask_when_frame_known;
  }
  if (may_hand_off(app, request.user_gesture, scheme)) {
    hand_to_system(app, *parsed, url);
    if (web) {
      const auto moment = app.now();
      auto& handoff = app.get<Handoff>();
      std::lock_guard lock(handoff.lock);
      handoff.at = moment;
    }
  }
  return NavigationDecision::refuse;
}

namespace {

// One user gesture hands over one address: a click handler that opens hundreds of addresses
// (window.open or mailto: links in a loop) must not flood the system's handlers. What follows
// within a second of the last one let through is held back, and counted in one line a second
// after the first of them.
bool gesture_may_hand_off(platform::App& app, platform::MonoTime now) {
  auto& handoff = app.get<Handoff>();
  {
    std::lock_guard lock(handoff.lock);
    if (!handoff.last_with_gesture || now - *handoff.last_with_gesture >= std::chrono::seconds(1)) {
      handoff.last_with_gesture = now;
      return true;
    }
    if (handoff.held_back_after_gesture++ > 0) return false;
  }
  app.post_after(std::chrono::seconds(1), [&app] {
    auto& record = app.get<Handoff>();
    std::size_t count = 0;
    {
      std::lock_guard lock(record.lock);
      count = std::exchange(record.held_back_after_gesture, 0);
    }
    if (count == 0) return;
    log_warn("held back " + std::to_string(count) + (count == 1 ? " address" : " addresses") +
             " for the system: one user gesture hands over one");
  });
  return false;
}

}  // namespace

bool may_hand_off(platform::App& app, bool user_gesture, std::string_view scheme) {
  const auto now = app.now();
  if (user_gesture) return gesture_may_hand_off(app, now);
  auto& handoff = app.get<Handoff>();
  bool allowed = false;
  bool log_held_back = false;
  std::size_t held_back_before = 0;
  {
    std::lock_guard lock(handoff.lock);
    if (!handoff.last_without_gesture || now - *handoff.last_without_gesture >= std::chrono::seconds(1)) {
      allowed = true;
      handoff.last_without_gesture = now;
      held_back_before = std::exchange(handoff.held_back_quietly, 0);
      handoff.held_back_logged = false;
    } else if (!std::exchange(handoff.held_back_logged, true)) {
      log_held_back = true;
    } else {
      // One line for the first address held back, a count for the rest: a looping page does not
      // flood the log.
      ++handoff.held_back_quietly;
    }
  }
  if (held_back_before > 0)
    log_warn("held back " + std::to_string(held_back_before) + " more addresses for the system without a user gesture");
  if (log_held_back)
    log_warn("held back a " + std::string(scheme) +
             " address for the system: no user gesture, and one went less than a second ago");
  return allowed;
}

bool open_externally(platform::App& app, std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && hand_to_system(app, *parsed, url);
}

NewWindowDecision console_new_window(platform::App& app, const platform::NewWindowRequest& request) {
  const auto parsed = parse_url(request.url);
  if (!parsed) return NewWindowDecision::refuse;
  if (parsed->scheme == "blob") return open_print_window(app, request);
  if (is_console_url(*parsed)) {
    if (parsed->path.ends_with("/print")) return open_print_window(app, request);
    // The console itself, not the window that asked, follows a console link.
    auto& backend = app.backend();
    if (backend.has_webview(std::string(console_label)))
      (void)backend.navigate(std::string(console_label), request.url);
    return NewWindowDecision::refuse;
  }
  if (is_external_scheme(parsed->scheme) && may_hand_off(app, request.user_gesture, parsed->scheme)) {
    hand_to_system(app, *parsed, request.url);
  }
  return NewWindowDecision::refuse;
}

PrintWindowPlacement place_print_window(platform::LogicalSize wanted, std::optional<platform::LogicalRect> main,
                                        std::optional<platform::LogicalRect> work_area) {
  PrintWindowPlacement placement{wanted, std::nullopt};
  if (work_area) {
    // The size is the content's; the window manager's frame comes around it.
    placement.size.width = std::max(std::min(wanted.width, work_area->size.width - print_frame_allowance), 1.0);
    placement.size.height = std::max(std::min(wanted.height, work_area->size.height - print_frame_allowance), 1.0);
  }
  const auto& around = main ? main : work_area;
  if (!around) return placement;
  double x = around->position.x + (around->size.width - placement.size.width) / 2;
  double y = around->position.y + (around->size.height - placement.size.height) / 2;
  if (work_area) {
    x = std::clamp(x, work_area->position.x, work_area->position.x + work_area->size.width - placement.size.width);
    y = std::clamp(y, work_area->position.y, work_area->position.y + work_area->size.height - placement.size.height);
  }
  placement.position = platform::LogicalPosition{std::round(x), std::round(y)};
  return placement;
}

namespace {

// The main window's place and the work area of the monitor it is on (the first one when it is
// on none), logical pixels at the main window's scale.
std::pair<std::optional<platform::LogicalRect>, std::optional<platform::LogicalRect>> print_window_surroundings(
    platform::App& app) {
  auto& backend = app.backend();
  const std::string main(main_label);
  const double scale = backend.scale_factor(main).value_or(1.0);
  const double unit = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  std::optional<platform::LogicalRect> main_rect;
  auto where = backend.outer_position(main);
  auto size = backend.inner_size(main);
  if (where && size) {
    main_rect = platform::LogicalRect{{where->x / unit, where->y / unit}, {size->width / unit, size->height / unit}};
  }
  std::optional<platform::LogicalRect> work;
  for (const auto& monitor : backend.monitors()) {
    const platform::LogicalRect area{{monitor.x / unit, monitor.y / unit},
                                     {monitor.width / unit, monitor.height / unit}};
    const bool holds_main = main_rect && main_rect->position.x + main_rect->size.width / 2 >= area.position.x &&
                            main_rect->position.x + main_rect->size.width / 2 < area.position.x + area.size.width &&
                            main_rect->position.y + main_rect->size.height / 2 >= area.position.y &&
                            main_rect->position.y + main_rect->size.height / 2 < area.position.y + area.size.height;
    if (!work || holds_main) work = area;
    if (holds_main) break;
  }
  return {main_rect, work};
}

}  // namespace

NewWindowDecision open_print_window(platform::App& app, const platform::NewWindowRequest& request) {
  const std::string label = "print-" + std::to_string(next_print_window_number());

  platform::WindowSpec window;
  window.label = label;
  window.title = std::string(config::product_name);
  const auto [main_rect, work_area] = print_window_surroundings(app);
  const auto placement =
      place_print_window(request.size.value_or(platform::LogicalSize{900, 1000}), main_rect, work_area);
  window.inner_size = placement.size;
  window.min_inner_size = platform::LogicalSize{480, 400};
  window.position = placement.position;

  platform::WebviewSpec webview;
  webview.label = label;
  webview.url = "about:blank";
  webview.init_scripts = {std::string(context_menu_script())};
  // Its page menu offers "Print…" anywhere on the page, beside a text field's editing entries.
  webview.page_menu_items = {{std::string(print_window_action_prefix) + label, "Print\u2026"}};
  webview.handlers.navigation = [&app](const platform::NavigationRequest& navigation) {
    return console_navigation(app, navigation);
  };
  webview.handlers.new_window = [&app](const platform::NewWindowRequest& popup) {
    return console_new_window(app, popup);
  };
  webview.handlers.document_title = [&app, label](const std::string& title) {
    (void)app.backend().set_title(label, print_window_title(title));
  };
  webview.handlers.download = [&app](platform::DownloadEvent& event) { return handle_download(app, event); };
  // A print window shares the console's origin and its permissions: its web notifications take
  // the console's path, never the engine's own.
  webview.handlers.notification = [&app](const platform::WebNotification& notification) {
    console_web_notification(app, notification);
  };

  if (auto created = app.backend().create_popup_window(window, webview, request.opener); !created) {
    log_warn("could not open a print window: " + created.error().display());
    return NewWindowDecision::refuse;
  }
  // A print window exists to be printed: Ctrl+P prints its own page, as it would in a browser.
  if (auto keys = app.backend().set_key_bindings(label, {{"Ctrl+P", print_window_key_id(label)}}); !keys) {
    log_warn("could not bind Ctrl+P in a print window: " + keys.error().display());
  }
  return NewWindowDecision::create;
}

std::string print_window_title(std::string_view document_title) {
  const std::string_view title = trimmed(document_title);
  if (title.starts_with(console_message_marker)) return std::string(config::product_name);
  std::string shown = clean_text(title, window_title_limit);
  return shown.empty() ? std::string(config::product_name) : shown;
}

PermissionDecision console_permission(platform::App& app, platform::PermissionKind kind) {
  if (kind != platform::PermissionKind::microphone && kind != platform::PermissionKind::notifications)
    return PermissionDecision::engine_default;
  auto current = app.backend().url(std::string(console_label));
  if (!current) return PermissionDecision::deny;
  const auto page = parse_url(*current);
  return page && is_console_url(*page) ? PermissionDecision::allow : PermissionDecision::deny;
}

NavigationDecision titlebar_navigation(const std::string& url) {
  const auto parsed = parse_url(url);
  return parsed && is_local_asset_page(*parsed) ? NavigationDecision::allow : NavigationDecision::refuse;
}

}  // namespace kv
