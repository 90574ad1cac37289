// Test builds: the test-only settings, from the environment of the test run.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "src/config/test_settings.hpp"

namespace kv::config::test {
namespace {

// An unset variable and one set to the empty string both count as absent, so callers such as
// `config::installer_kind()` then fall back to the value of the build.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// The whole text has to be a non-negative decimal number. "250" gives 250 ms and "0" gives no
// delay at all, while "250ms", " 250", "-1" or a number too large for `long long` counts as if the
// variable were unset.
std::optional<std::chrono::milliseconds> milliseconds(const char* name) {
  const auto text = variable(name);
  if (!text) return std::nullopt;
  long long ms = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // `from_chars` stops at the first character that is no digit and still reports success, hence
  // the check that it reached the end.
  if (error != std::errc{} || end != text->data() + text->size() || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::optional<std::chrono::milliseconds> update_first_delay() { return milliseconds("KV_TEST_UPDATE_DELAY_MS"); }
std::optional<std::chrono::milliseconds> update_interval() { return milliseconds("KV_TEST_UPDATE_INTERVAL_MS"); }

// The environment's own storage; the program never changes its environment.
std::optional<std::string_view> updater_pubkey() { return variable("KV_TEST_UPDATER_PUBKEY"); }
std::optional<std::string_view> installer_kind() { return variable("KV_TEST_INSTALLER_KIND"); }
std::optional<std::string_view> managed_settings_folder() { return variable("KV_TEST_MANAGED_SETTINGS_DIR"); }
std::optional<std::string_view> apt_cache_program() { return variable("KV_TEST_APT_CACHE"); }

}  // namespace kv::config::test
