// Settings that only test builds have (built with KV_TEST_SETTINGS=ON, as the dev preset is):
// each is read from the environment of the test run. Every other build compiles the variant
// that has none of them and reads nothing from the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kv::config::test {

// KV_TEST_UPDATE_DELAY_MS: the delay before the first update check, in milliseconds.
std::optional<std::chrono::milliseconds> update_first_delay();
// KV_TEST_UPDATE_INTERVAL_MS: the time between the end of one check and the next.
std::optional<std::chrono::milliseconds> update_interval();
// KV_TEST_UPDATER_PUBKEY: the update signing key a test run made for itself.
std::optional<std::string_view> updater_pubkey();
// KV_TEST_INSTALLER_KIND: the installer kind, as if the build had been packaged as one.
std::optional<std::string_view> installer_kind();
// KV_TEST_MANAGED_SETTINGS_DIR: the folder of managed.json instead of /etc/xdg/<identifier>.
std::optional<std::string_view> managed_settings_folder();
// KV_TEST_APT_CACHE: the program asked which apt repositories provide the package.
std::optional<std::string_view> apt_cache_program();

}  // namespace kv::config::test
