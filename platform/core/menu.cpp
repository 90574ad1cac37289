// Accelerator text: modifiers joined by "+", the key after them.
#include "platform/menu.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/text.hpp"

namespace kv::platform {
namespace {

constexpr auto trim = trim_ascii;

// std::tolower is undefined for negative values, so the lambda takes each byte as unsigned char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Matches one token, ignoring case and surrounding blanks. A repeated modifier just sets its flag
// again, while an empty or unknown token returns false, on which the caller drops the half-filled
// accelerator.
bool apply_modifier(std::string_view token, Accelerator& accelerator) {
  const std::string name = lower(trim(token));
  if (name == "ctrl" || name == "control") {
    accelerator.ctrl = true;
  } else if (name == "alt") {
    accelerator.alt = true;
  } else if (name == "shift") {
    accelerator.shift = true;
  } else if (name == "super" || name == "cmd") {
    accelerator.super = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(const std::string& text) {
  std::string_view rest = trim(text);
  if (rest.empty()) return std::nullopt;
  Accelerator accelerator;
  // The key is what follows the last "+", except that a trailing "+" right after a separator
  // (or alone) is the plus key itself: "Ctrl++", "+".
  std::string_view modifiers;
  // "Ctrl++" without its last "+" still ends in one, so the key is "+" and the modifiers are
  // "Ctrl". "Ctrl+" leaves "Ctrl", takes the other branch and fails there on an empty key.
  if (rest.back() == '+' && (rest.size() == 1 || trim(rest.substr(0, rest.size() - 1)).ends_with('+'))) {
    accelerator.key = "+";
    modifiers = trim(rest.substr(0, rest.size() - 1));
    if (!modifiers.empty()) modifiers.remove_suffix(1);                   // the separator before the key
    if (rest.size() > 1 && trim(modifiers).empty()) return std::nullopt;  // "++": no modifier
  } else {
    const auto plus = rest.rfind('+');
    if (plus == std::string_view::npos) {
      accelerator.key = std::string(rest);
      return accelerator;
    }
    accelerator.key = std::string(trim(rest.substr(plus + 1)));
    if (accelerator.key.empty()) return std::nullopt;
    modifiers = rest.substr(0, plus);
    if (trim(modifiers).empty()) return std::nullopt;  // "+R": a separator without a modifier
  }
  while (!modifiers.empty()) {
    const auto plus = modifiers.find('+');
    const std::string_view token = modifiers.substr(0, plus);
    if (!apply_modifier(token, accelerator)) return std::nullopt;
    if (plus == std::string_view::npos) break;
    modifiers.remove_prefix(plus + 1);
    // "Ctrl++R" gets here: the last "+" splits off "R", and the remaining "Ctrl+" is used up once
    // "Ctrl" and its separator are consumed.
    if (modifiers.empty()) return std::nullopt;  // a dangling separator: "Ctrl+" before the key
  }
  return accelerator;
}

// Only the sign of step counts. The early return also keeps the modulo from dividing by zero, and
// adding count before subtracting keeps the unsigned value from wrapping: index 0 of 4 steps back
// to 3.
std::size_t menu_bar_neighbour(std::size_t index, std::size_t count, int step) {
  if (count < 2) return index;
  index %= count;
  if (step > 0) return (index + 1) % count;
  if (step < 0) return (index + count - 1) % count;
  return index;
}

// Edges belong to the rectangle, so a point on an edge shared by two titles yields the earlier
// one.
std::optional<std::size_t> menu_bar_title_at(const std::vector<MenuBarTitle>& titles, LogicalPosition point) {
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const auto& rect = titles[i].title;
    if (point.x >= rect.position.x && point.x <= rect.position.x + rect.size.width && point.y >= rect.position.y &&
        point.y <= rect.position.y + rect.size.height) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace kv::platform
