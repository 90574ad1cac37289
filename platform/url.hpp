// Addresses: the small URL parser every address test starts from, the record it fills, and the
// framework's own address test (is this one of the packaged pages).
//
// The parser follows the browser's URL parser where that decides which host an address reaches
// (white space trimmed, tabs and line breaks dropped, backslashes as slashes for the special
// schemes, the last "@" ending the user-info, ASCII letters of the host lower-cased), and is
// stricter where following it would need more than a byte comparison: a host with a percent
// escape does not parse, and a host outside ASCII is kept as written, so it never equals an
// ASCII host name. The connecting screen applies the same rule to its `next` address.
//
// Safe anywhere: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kv::platform {

struct Url {
  std::string scheme;                   // lower-cased, without the ":"
  std::string userinfo;                 // as written, without the "@"; empty when none
  std::optional<std::string> host;      // unset: no authority; IPv6 keeps its brackets
  std::optional<std::uint16_t> port;    // unset: none given, or the scheme's default
  std::string path;                     // "/" at least for http(s); dot segments resolved
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

// Parses an absolute address. Fails with Errc::parse for text that is no absolute address.
Result<Url> parse_url(std::string_view text);

// The address in its parsed, normalised form.
std::string to_string(const Url& url);

// One of the packaged pages: any address of the asset scheme (no http(s) address ever is one). The command gate and the
// shell's navigation policies both ask this.
bool is_local_asset_page(const Url& url);

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, space as "+",
// every other byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

}  // namespace kv::platform
