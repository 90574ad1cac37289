// What the log may hold of page-supplied text and addresses: the log never holds a full
// address, only its scheme or a console page's path, and every page text in it is cleaned (no
// control, separator or bidirectional formatting characters) and cut.
//
// Safe anywhere: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// At most this many characters of page-supplied text go into one log line.
inline constexpr std::size_t log_text_limit = 200;

// Page text for a log line: cleaned and cut to `log_text_limit` characters.
std::string text_for_log(std::string_view text);

// The path of a console address, "app " and the path of a packaged page, and for anything else
// only its scheme and ":" ("?" for text that is no address). Queries and fragments never appear.
std::string address_for_log(std::string_view url);

// An error's text with every occurrence of `url` replaced by its scheme, cleaned and cut: an
// error that quotes the address it failed on logs no more of it than the scheme.
std::string error_for_log(std::string_view error, std::string_view url);

}  // namespace kv
