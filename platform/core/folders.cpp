// Known per-user folders after the XDG base-directory and user-dirs conventions.
#include "platform/core/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace kv::platform::folders {
namespace {

// An XDG variable counts only when set to an absolute path; anything else means the default.
std::filesystem::path xdg(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return home() / fallback_under_home;
}

std::string trim(std::string_view text) { return std::string(trim_ascii(text)); }

// The value of one user-dirs.dirs line: a double-quoted path, absolute or "$HOME/...".
std::optional<std::filesystem::path> user_dir_value(std::string value) {
  value = trim(std::move(value));
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string path;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    path.push_back(value[i]);
  }
  if (path == "$HOME" || path == "$HOME/") return home();
  if (path.starts_with("$HOME/")) return home() / path.substr(6);
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  return std::nullopt;
}

}  // namespace

std::filesystem::path home() {
  const char* value = std::getenv("HOME");
  if (value != nullptr && value[0] == '/') return value;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value != nullptr && value[0] == '/') return value;
  return std::filesystem::path("/tmp") / ("kv-runtime-" + std::to_string(getuid()));
}

std::filesystem::path downloads() {
  // The user's own settings file: often a link into a dotfiles folder, so one is read through;
  // a FIFO or a device there is not waited on, and no sane one is near the size limit.
  const auto text =
      files::read_small(config_home() / "user-dirs.dirs", files::default_read_limit, files::Links::follow);
  std::istringstream in(text ? *text : std::string());
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(0, eq)) != "XDG_DOWNLOAD_DIR") continue;
    // No path holds a NUL: such an assignment is passed over as a shell would drop it, and said
    // once, so a download that does not land where the user set is explained.
    if (line.find('\0') != std::string::npos) {
      static std::atomic<bool> said{false};
      if (!said.exchange(true)) {
        log::warn(
            "kv_platform",
            "the download folder setting XDG_DOWNLOAD_DIR in user-dirs.dirs holds a NUL character; it is passed over");
      }
      continue;
    }
    // The last valid assignment wins, as when the file is sourced by a shell.
    if (auto value = user_dir_value(line.substr(eq + 1))) found = std::move(value);
  }
  return found ? *found : home() / "Downloads";
}

std::filesystem::path app_data(std::string_view identifier) { return config_home() / identifier; }

std::filesystem::path app_logs(std::string_view identifier) { return state_home() / identifier / "logs"; }

}  // namespace kv::platform::folders
