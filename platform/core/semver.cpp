/*
 * Parses semantic versions strictly and orders them. parse cuts the text from the right, build
 * metadata first, then the pre-release, and reads the three numbers from what remains; a breach of
 * the format gives an empty optional. compare relies on numeric pre-release identifiers having no
 * leading zeros, which parse enforces, so a Version filled in by hand has to keep that rule.
 */
#include "platform/core/semver.hpp"

#include <algorithm>
#include <charconv>

namespace kv::platform::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "0" is accepted, "01" is not. A value past 64 bits makes from_chars report an error, so it is
// refused instead of wrapped.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;  // too large
  return value;
}

// Splits dot-separated identifiers; each must be non-empty and of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rules) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // parse asks for this rule on the pre-release only: "1.0.0-01" is refused, while the build in
    // "1.0.0+01" is accepted.
    if (numeric_rules && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version version;
  // The build goes first because it may contain a dash: in "1.0.0+a-b" the search for "-" below
  // would otherwise find a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!identifiers(build, false)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *fields[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

// Build metadata is not compared, so versions differing only there are equal.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release is greater than any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_numeric = all_digits(x), y_numeric = all_digits(y);
    // Comparing lengths instead of converting copes with identifiers too large for 64 bits, which
    // parse lets through: "9" is shorter than "10" and so smaller.
    if (x_numeric && y_numeric) {
      // No leading zeros, so the longer number is the larger one; equal lengths compare as text.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;  // ASCII order
    }
  }
  // All shared identifiers are equal here, so the longer list is the greater: "alpha" is less than
  // "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace kv::platform::semver
