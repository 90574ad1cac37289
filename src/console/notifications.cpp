#include "src/console/notifications.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/app/logging.hpp"
#include "src/app/urls.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/state.hpp"
#include "src/desktop/notifications.hpp"
#include "src/desktop/state.hpp"

namespace kv {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes the code point at `pos` and moves past it. A malformed or overlong sequence, a
// surrogate or a value past U+10FFFF yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    ++pos;
    return replacement;
  }
  if (pos + length > text.size()) {
    ++pos;
    return replacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return replacement;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return replacement;
  }
  pos += length;
  return value;
}

void append_utf8(std::string& out, char32_t cp) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(bits))); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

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
  return address && is_console_url(*address);
}

void raise_alert(platform::App& app, const nlohmann::json& message) {
  const std::string title = limit_text(text_member(message, "title"), alert_title_limit);
  const std::string body = limit_text(text_member(message, "body"), alert_body_limit);
  if (title.empty()) return;
  std::string key = title + '\n' + body;
  const platform::MonoTime now = app.now();
  auto& gate = app.get<AlertGate>();
  {
    std::lock_guard lock(gate.lock);
    if (gate.last && gate.last->first == key &&
        std::chrono::duration_cast<std::chrono::seconds>(now - gate.last->second) < alert_repeat_window) {
      return;  // the same alert was shown less than the repeat window ago
    }
    gate.last.emplace(std::move(key), now);
  }
  log_info("page alert: " + title);
  show_notification(app, title, body);
}

void set_tray_status(platform::App& app, const nlohmann::json& message) {
  const auto* tray = app.try_get<TrayAvailable>();
  if (tray == nullptr || !tray->value.load()) return;
  std::string tooltip(config::product_name);
  const std::string tip = limit_text(text_member(message, "tip"), tray_tip_limit);
  if (!tip.empty()) tooltip += '\n' + tip;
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
    raise_alert(app, message);
  } else if (name == "tray") {
    set_tray_status(app, message);
  }
}

}  // namespace

std::string limit_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < limit;) {
    const char32_t cp = next_code_point(text, pos);
    if (is_control(cp)) continue;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

std::string json_string_literal(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void console_document_title(platform::App& app, const std::string& title) {
  if (!title.starts_with(console_message_marker)) {
    eval_in_titlebar(app, "__kv.title(" + json_string_literal(title) + ")");
    return;
  }
  // A console message is never shown in the title bar.
  handle_console_message(app, std::string_view(title).substr(console_message_marker.size()));
}

}  // namespace kv
