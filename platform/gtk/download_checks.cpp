/*
 * Splits a Content-Encoding value into its codings, and lets the two length checks use the
 * announced length only when no coding but identity is named.
 */
#include "platform/gtk/download_checks.hpp"

#include <algorithm>
#include <cctype>

namespace kv::platform::gtk {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool body_encoded(std::optional<std::string_view> content_encoding) {
  if (!content_encoding) return false;
  std::string_view value = *content_encoding;
  // A list of codings ("gzip, identity"): encoded when any of them is not "identity".
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    // With no comma left, npos + 1 would wrap to 0 and yield the same text again without end, so
    // the rest is emptied instead.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!coding.empty() && blank(coding.front())) coding.remove_prefix(1);
    while (!coding.empty() && blank(coding.back())) coding.remove_suffix(1);
    // A blank item, as after the comma in "identity,", names no coding.
    if (coding.empty()) continue;
    constexpr std::string_view identity = "identity";
    // The lengths must match too, and the cast keeps tolower defined for bytes above 127.
    const bool is_identity = std::ranges::equal(
        coding, identity, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (!is_identity) return true;
  }
  return false;
}

bool arrived_short(std::optional<std::string_view> content_encoding, std::uint64_t announced, std::uint64_t written) {
  // With 1000 announced, 999 written is short and 1000 is not.
  return !body_encoded(content_encoding) && announced > 0 && written < announced;
}

std::optional<std::uint64_t> comparable_length(std::optional<std::string_view> content_encoding,
                                               std::uint64_t announced) {
  if (announced == 0 || body_encoded(content_encoding)) return std::nullopt;
  return announced;
}

}  // namespace kv::platform::gtk
