/*
 * Reduces addresses to a path or a scheme and error texts to what is left once their address is
 * replaced, with `clean_text` doing the cleaning and cutting.
 */
#include "src/app/log_text.hpp"

#include "src/app/text.hpp"
#include "src/app/urls.hpp"

namespace kv {

std::string text_for_log(std::string_view text) { return clean_text(text, log_text_limit); }

std::string address_for_log(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return "?";
  if (is_local_asset_page(*parsed)) return "app " + text_for_log(parsed->path);
  if (is_console_url(*parsed)) return text_for_log(parsed->path);
  return text_for_log(parsed->scheme) + ":";
}

std::string error_for_log(std::string_view error, std::string_view url) {
  std::string text(error);
  if (!url.empty()) {
    const auto parsed = parse_url(url);
    const std::string scheme = parsed ? parsed->scheme + ":" : std::string("?");
    // Resuming after the inserted scheme ends the loop even when the url occurs within its own
    // replacement.
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + scheme.size())) {
      text.replace(at, url.size(), scheme);
    }
  }
  // Cutting comes last, so a quoted url is still whole when the search looks for it.
  return text_for_log(text);
}

}  // namespace kv
