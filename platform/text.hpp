// Small text helpers shared by the framework and the shell. Safe anywhere.
#pragma once

#include <string_view>

namespace kv::platform {

// The ASCII white space " \t\n\v\f\r", whatever the process's locale says.
inline constexpr std::string_view ascii_space = " \t\n\v\f\r";

// `text` without leading and trailing ASCII white space.
constexpr std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(ascii_space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(ascii_space) - first + 1);
}

}  // namespace kv::platform
