/*
 * Cleans and shortens UTF-8 text. `clean_text` runs a loop of decode, filter and encode:
 * `next_code_point` takes one character off the input, `is_dropped` filters it and `append_utf8`
 * writes it back, so the result is valid UTF-8 whatever came in. `cut_utf8` works on bytes without
 * decoding and relies on its input being valid already.
 */
#include "src/app/text.hpp"

#include <cstdint>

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
  // The smallest value that needs this length; a smaller result means an overlong form. C0 80
  // decodes to 0, below 0x80, and is refused.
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
      // Moving one byte only keeps whatever follows a broken lead: C3 41 yields U+FFFD and then
      // "A".
      ++pos;
      return replacement;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  // ED A0 80 decodes to the surrogate U+D800 and is refused. Its two remaining bytes are then read
  // as leads and fail as well, so it gives three U+FFFD.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return replacement;
  }
  pos += length;
  return value;
}

// Expects a valid code point, which `next_code_point` guarantees. U+00E9 becomes C3 A9: 0xC0 | 3,
// then 0x80 | 0x29.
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

bool is_dropped(char32_t cp) {
  const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  const bool separator = cp == 0x2028 || cp == 0x2029;
  const bool bidi =
      cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return control || separator || bidi;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  // `pos` advances inside `next_code_point`, by at least one byte per call, so the loop ends on
  // malformed input too.
  for (std::size_t pos = 0; pos < text.size() && kept < limit;) {
    const char32_t cp = next_code_point(text, pos);
    if (is_dropped(cp)) continue;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // `text[end]` is in range because the text is longer than `limit`. For 61 C3 A9 with limit 2,
  // the byte at 2 is a continuation, so `end` drops to 1 and only "a" stays.
  std::size_t end = limit;
  // Back up over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace kv
