/*
 * Splits an address into scheme, userinfo, host, port, path, query and fragment, and joins such
 * parts back into text. parse_url cleans the input, reads the scheme, and lets that scheme decide
 * whether an authority follows and whether a backslash counts as a slash. parse_authority then
 * fills in host and port, and the remainder is cut into fragment, query and path, in that order.
 * Scheme and ASCII host letters are lowered, default ports dropped and dot segments resolved, so
 * different spellings of one address tend to give equal parts. form_urlencode stands apart and
 * encodes a single form value.
 */
#include "platform/url.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/context.hpp"

namespace kv::platform {
namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Changes ASCII letters only and ignores the locale, so bytes beyond ASCII pass through unchanged.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// The schemes whose addresses always have a host and whose paths treat "\" as "/".
bool is_special(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> special{"ftp", "file", "http", "https", "ws", "wss"};
  return std::ranges::find(special, scheme) != special.end();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leading and trailing control characters and spaces go; tabs and line breaks go everywhere.
std::string cleaned(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // trimmed as if they were control characters.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// A host name as written: ASCII letters, digits and the few punctuation marks a registered
// name may carry, or bytes beyond ASCII (kept, never equal to an ASCII name). Percent escapes
// are refused rather than decoded.
bool valid_name_host(std::string_view host) {
  constexpr std::string_view allowed = "-._~!$&'()*+,;=";
  // An empty host passes this test; parse_authority decides separately whether one is allowed.
  return std::ranges::all_of(host, [&](char c) {
    return is_alpha(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80 ||
           allowed.find(c) != std::string_view::npos;
  });
}

bool valid_ipv6_host(std::string_view inside) {
  return !inside.empty() && inside.find(':') != std::string_view::npos &&
         std::ranges::all_of(inside, [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }
bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// Resolves "." and ".." segments of a path that begins with "/", as the browser does.
std::string without_dot_segments(std::string_view path) {
  // Holds views into `path`, so the text behind it must stay unchanged until the result is built.
  // For "/a/b/../c" it grows to a, b, loses b at "..", then gains c, giving "/a/c".
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      // A final dot segment leaves an empty segment behind, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (last) out.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string result;
  for (auto segment : out) {
    result.push_back('/');
    result.append(segment);
  }
  return result.empty() ? "/" : result;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return fail(Errc::parse, "port is not a number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also prevents overflow: the value is at most 65535 before the next
    // step, so it never exceeds 655359, however long the text.
    if (value > 65535) return fail(Errc::parse, "port out of range");
  }
  auto port = static_cast<std::uint16_t>(value);
  if (default_port(scheme) == port) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>{port};
}

Result<> parse_authority(std::string_view authority, bool special, Url& url) {
  // The last "@" ends the userinfo: in "a@b@c" the userinfo is "a@b" and the host is "c".
  auto at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    host_port = authority.substr(at + 1);
  }
  std::string_view host = host_port;
  std::string_view port;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the port separator. The stored host keeps its brackets, so to_string can write it back as
  // it is.
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail(Errc::parse, "unclosed IPv6 host");
    host = host_port.substr(0, close + 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Errc::parse, "text after the IPv6 host");
      port = after.substr(1);
    }
    if (!valid_ipv6_host(host.substr(1, host.size() - 2))) return fail(Errc::parse, "invalid IPv6 host");
  } else {
    // With the first colon as separator, "h:1:2" leaves "1:2" as the port, which parse_port
    // refuses.
    auto colon = host_port.find(':');
    if (colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
    if (!valid_name_host(host)) return fail(Errc::parse, "invalid host");
  }
  if (host.empty() && (special || !port.empty() || at != std::string_view::npos))
    return fail(Errc::parse, "empty host");
  // Needs url.scheme already set and in lower case, because default_port compares exactly.
  auto parsed_port = parse_port(port, url.scheme);
  if (!parsed_port) return std::unexpected(parsed_port.error());
  url.host = lowered(host);
  url.port = *parsed_port;
  return {};
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  std::string text = cleaned(input);
  // `rest` is a view into `text`; the parts kept in the Url are copied out of it before `text`
  // goes away.
  std::string_view rest = text;

  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front())) return fail(Errc::parse, "no scheme");
  for (char c : rest.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail(Errc::parse, "invalid scheme");

  Url url;
  url.scheme = lowered(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (special && url.scheme != "file") {
    // The browser reads any run of slashes (or none) as the start of the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    auto end = std::ranges::find_if(rest, [&](char c) { return is_slash(c) || c == '?' || c == '#'; });
    auto length = static_cast<std::size_t>(end - rest.begin());
    auto parsed = parse_authority(rest.substr(0, length), special && url.scheme != "file", url);
    if (!parsed) return std::unexpected(parsed.error());
    rest.remove_prefix(length);
  }

  // The fragment is cut off before the query because a "?" after "#" belongs to the fragment:
  // "/p#a?b" has no query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  // By now the query and fragment are gone, so their backslashes stay. This must come before the
  // dot segments are resolved, since those are split at "/" only.
  if (special) std::ranges::replace(url.path, '\\', '/');
  if (special && url.path.empty()) url.path = "/";
  if (url.path.starts_with('/')) url.path = without_dot_segments(url.path);
  return url;
}

std::string to_string(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.userinfo.empty()) out += url.userinfo + "@";
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

bool is_local_asset_page(const Url& url) {
  // The packaged pages exist under the asset scheme only: nothing serves an http(s) form of them.
  return url.scheme == asset_scheme;
}

std::string form_urlencode(std::string_view text) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    // A literal "+" is not in this set and becomes "%2B", which keeps it distinct from an encoded
    // space: "a b+c" gives "a+b%2Bc".
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Unsigned, so that the shift gives an index from 0 to 15 for bytes beyond ASCII too; byte
      // 0xC3 becomes "%C3".
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace kv::platform
