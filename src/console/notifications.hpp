// What the console page raises through its document title: ordinary titles go to the title bar;
// titles that begin with the console-message marker ask for a desktop alert or a tray status line.
//
// Main loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace kv {

// A document title starting with these bytes, U+2063 (invisible separator) followed by "kvd:"
// (7 bytes), is a console message.
inline constexpr std::string_view console_message_marker = "\xE2\x81\xA3kvd:";

inline constexpr std::size_t alert_title_limit = 80;
inline constexpr std::size_t alert_body_limit = 240;
inline constexpr std::size_t tray_tip_limit = 120;
// An ordinary title for the bar (WebKitGTK hands over at most 1000 characters of one anyway).
inline constexpr std::size_t bar_title_limit = 1000;

// The same alert is held back while at most this many whole seconds minus one have passed.
inline constexpr std::chrono::seconds alert_repeat_window{600};

// A page that cycles through different alerts is held to this many within the burst window;
// those beyond it are dropped, not remembered.
inline constexpr std::size_t alert_burst_limit = 5;
inline constexpr std::chrono::seconds alert_burst_window{10};

// The tray tooltip changes at most once per this interval; a change within it is held, and the
// latest one held is sent when the interval ends.
inline constexpr std::chrono::milliseconds tray_tip_interval{250};

// The console's texts as `clean_text` leaves them: no control, separator or bidirectional
// formatting characters, at most `limit` characters.
std::string limit_text(std::string_view text, std::size_t limit);

// `text` as a JSON string literal: quotes, backslashes and control characters escaped, every other
// character as it is; invalid UTF-8 bytes become U+FFFD.
std::string json_string_literal(std::string_view text);

// A web notification of the console page (`new Notification(...)`): shown as an alert, with the
// same cleaning, limits, repeat window and burst limit, through the shell's notification
// service; nothing outside a console page.
void console_web_notification(platform::App& app, const platform::WebNotification& notification);

// The console webview's document-title handler.
void console_document_title(platform::App& app, const std::string& title);

}  // namespace kv
