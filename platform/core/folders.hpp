// Known per-user folders, following the XDG base-directory and user-dirs conventions.
//
// Safe anywhere. Each function reads the environment when called; an unset or relative XDG
// variable falls back to the XDG default under $HOME.
#pragma once

#include <filesystem>
#include <string_view>

namespace kv::platform::folders {

std::filesystem::path home();
std::filesystem::path config_home();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path state_home();   // $XDG_STATE_HOME or ~/.local/state
std::filesystem::path data_home();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path cache_home();   // $XDG_CACHE_HOME or ~/.cache
// $XDG_RUNTIME_DIR, or a private folder under /tmp named after the user id when unset.
std::filesystem::path runtime_dir();
// XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, or ~/Downloads.
std::filesystem::path downloads();

// The application data folder (roaming data on other systems): config_home()/identifier.
std::filesystem::path app_data(std::string_view identifier);
// The application log folder: state_home()/identifier/logs.
std::filesystem::path app_logs(std::string_view identifier);

}  // namespace kv::platform::folders
