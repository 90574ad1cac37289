// Every build but a test build: there are no test-only settings, and nothing is read from the
// environment.
#include "src/config/test_settings.hpp"

namespace kv::config::test {

std::optional<std::chrono::milliseconds> update_first_delay() { return std::nullopt; }
std::optional<std::chrono::milliseconds> update_interval() { return std::nullopt; }
std::optional<std::string_view> updater_pubkey() { return std::nullopt; }
std::optional<std::string_view> installer_kind() { return std::nullopt; }
std::optional<std::string_view> managed_settings_folder() { return std::nullopt; }
std::optional<std::string_view> apt_cache_program() { return std::nullopt; }

}  // namespace kv::config::test
