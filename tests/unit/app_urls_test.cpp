/*
 * Checks how addresses are parsed, judged, written back as text and form-encoded. Rows from
 * hostile_urls.json pass through hostile_cases, which fills their placeholders from the configured
 * console host and port and fits the console verdict to that port. Each address then goes to
 * parse_url and, if it parses, to the three checks for console, local asset and connecting screen
 * addresses. The other tests use fixed rows that do not depend on the configuration.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/urls.hpp"
#include "src/config/config.hpp"

namespace kv {
namespace {

struct HostileCase {
  std::string url;
  bool console = false;
  bool asset = false;
  bool screen = false;
  std::string why;
};

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty: it would match at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Fullwidth forms: U+FF01 + (c - 0x21), three UTF-8 bytes each.
std::string fullwidth(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    // Valid for 0x21 to 0x7E only. 'a' (0x61) gives 0xFF01 + 0x40 = 0xFF41, written as EF BD 81.
    const unsigned code = 0xFF01u + static_cast<unsigned>(c - 0x21);
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return out;
}

std::string expand(std::string url) {
  const std::string host(config::console_host());
  std::string upper = host;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  constexpr char hex[] = "0123456789ABCDEF";
  const auto first = static_cast<unsigned char>(host.front());
  // Escapes the first character only: a host starting with 'k' (0x6B) would start with "%6B". The
  // host must not be empty, or front() is undefined.
  std::string escaped = std::string{'%', hex[first >> 4], hex[first & 0x0F]} + host.substr(1);
  const std::string port = std::to_string(config::console_port());
  // 443 is the default port of https, so it is left out here, while {port} still gives the number.
  const std::string host_port = config::console_port() == 443 ? host : host + ":" + port;
  std::string upper_port = host_port;
  for (char& c : upper_port)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Each placeholder includes its closing brace, so {host} cannot match inside {hostport}.
  replace_all(url, "{hostport}", host_port);
  replace_all(url, "{HOSTPORT}", upper_port);
  replace_all(url, "{other_port}", std::to_string(config::console_port() + 1));
  replace_all(url, "{port}", port);
  replace_all(url, "{host%}", escaped);
  replace_all(url, "{host_fw}", fullwidth(host));
  replace_all(url, "{HOST}", upper);
  replace_all(url, "{host}", host);
  replace_all(url, "{long}", std::string(100000, 'a'));
  return url;
}

// The table the connecting screen's own tests read too, so both sides judge the same addresses.
std::vector<HostileCase> hostile_cases() {
  std::ifstream file(KV_SOURCE_DIR "/tests/data/hostile_urls.json");
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value. A missing file leaves the text
  // empty, which is not JSON either, so both end as an empty list that the test reports.
  auto table = nlohmann::json::parse(text.str(), nullptr, false);
  std::vector<HostileCase> cases;
  if (table.is_discarded()) return cases;
  for (const auto& row : table["cases"]) {
    // "port 443": a console address only where the console uses the standard port.
    const auto& verdict = row.at("console");
    const bool console =
        verdict.is_string() ? verdict == "port 443" && config::console_port() == 443 : verdict.get<bool>();
    // A row must have "url" and "console", or at() throws; the other keys may be left out.
    cases.push_back({expand(row.at("url").get<std::string>()), console, row.value("asset", false),
                     row.value("screen", false), row.value("why", "")});
  }
  return cases;
}

TEST(ConsoleUrls, HostileTableVerdicts) {
  const auto cases = hostile_cases();
  ASSERT_FALSE(cases.empty()) << "tests/data/hostile_urls.json is missing or not JSON";
  for (const auto& c : cases) {
    // Keeps a {long} address from filling the failure output.
    const std::string shown = c.url.size() > 120 ? c.url.substr(0, 120) + "..." : c.url;
    SCOPED_TRACE(shown + " (" + c.why + ")");
    // An address that does not parse passes none of the tests.
    const auto url = parse_url(c.url);
    EXPECT_EQ(url && is_console_url(*url), c.console);
    EXPECT_EQ(url && is_local_asset_page(*url), c.asset);
    EXPECT_EQ(url && is_connecting_screen_url(*url), c.screen);
  }
}

TEST(ConsoleUrls, ParsedParts) {
  struct Row {
    std::string text;
    std::string scheme, host, path;
    std::optional<std::uint16_t> port;
    std::optional<std::string> query;
  };
  // Default ports parse to no port, dot segments are resolved (/a/./b/../c becomes /a/c), and
  // backslashes turn into slashes in the path but stay in the query.
  const std::vector<Row> rows = {
      {"HTTPS://Example.COM:8443/a/./b/../c?x=/print#f", "https", "example.com", "/a/c", 8443, "x=/print"},
      {"https://example.com:443", "https", "example.com", "/", std::nullopt, std::nullopt},
      {"http://u:p@[::1]:80/", "http", "[::1]", "/", std::nullopt, std::nullopt},
      {"https:\\\\example.com\\a\\b?q=\\", "https", "example.com", "/a/b", std::nullopt, "q=\\"},
      {"kvapp://localhost/index.html?next=1", "kvapp", "localhost", "/index.html", std::nullopt, "next=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = parse_url(row.text);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->path, row.path);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->query, row.query);
  }
  // Without an authority there is no host, and the path keeps its text with no slash added.
  auto mail = parse_url("mailto:ops@example.com?subject=Trunk");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->host, std::nullopt);
  EXPECT_EQ(mail->path, "ops@example.com");
}

TEST(ConsoleUrls, NormalisedText) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"HTTPS://WWW.Example.com:443", "https://www.example.com/"},
      {" https://user@example.com:8443/a/../b?q=1#f ", "https://user@example.com:8443/b?q=1#f"},
      {"https:example.com\\x", "https://example.com/x"},
      {"about:blank", "about:blank"},
  };
  for (const auto& [text, expected] : rows) {
    auto url = parse_url(text);
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(to_string(*url), expected) << text;
  }
}

TEST(ConsoleUrls, FormUrlencoding) {
  EXPECT_EQ(form_urlencode("https://h:8443/r?a=1&b=/print#x"), "https%3A%2F%2Fh%3A8443%2Fr%3Fa%3D1%26b%3D%2Fprint%23x");
  // A space becomes '+', so a literal '+' has to be escaped; '~' is escaped too.
  EXPECT_EQ(form_urlencode("az AZ09*-._~+%"), "az+AZ09*-._%7E%2B%25");
  EXPECT_EQ(form_urlencode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace kv
