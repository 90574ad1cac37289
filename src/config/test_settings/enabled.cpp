// Test builds: the test-only settings, from the environment of the test run.
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/config/test_settings.hpp"

namespace kv::config::test {
namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::chrono::milliseconds> update_first_delay() {
  const auto text = variable("KV_TEST_UPDATE_DELAY_MS");
  if (!text) return std::nullopt;
  long long ms = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (error != std::errc{} || end != text->data() + text->size() || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<std::string_view> updater_pubkey() {
  // Read once: the text must outlive every caller.
  static const std::optional<std::string> key = [] {
    auto text = variable("KV_TEST_UPDATER_PUBKEY");
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
  }();
  if (!key) return std::nullopt;
  return std::string_view(*key);
}

}  // namespace kv::config::test
