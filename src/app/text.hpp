// Page-supplied text made safe before it reaches the log, a notification, a dialog or a file
// name: a hostile page must not break lines, reorder what is shown, or hide characters.
//
// Safe anywhere.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t no_text_limit = std::numeric_limits<std::size_t>::max();

// Invalid UTF-8 bytes become U+FFFD; control characters (U+0000 to U+001F, U+007F to U+009F),
// the line and paragraph separators (U+2028, U+2029) and the bidirectional formatting characters
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) are dropped; then at most `limit`
// characters are kept (removed characters do not count; a character is never cut apart).
std::string clean_text(std::string_view text, std::size_t limit = no_text_limit);

// At most `limit` bytes of valid UTF-8 `text`, cut before a character that would not fit whole.
std::string cut_utf8(std::string_view text, std::size_t limit);

}  // namespace kv
