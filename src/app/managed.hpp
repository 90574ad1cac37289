// Settings an administrator deploys for every user of the computer, in
// /etc/xdg/<identifier>/managed.json (a test build may name another folder):
//
//   { "updates": "self" | "off", "start_at_login": "user" | "on" | "off" }
//
// "updates": "self" (the default) lets the program look for signed updates of itself; "off"
// leaves updates to the system's package manager. "start_at_login": "user" (the default) leaves
// the choice to each user; "on" and "off" fix it. A key that is missing keeps its default.
//
// The file is read once at start, as the program reads each of its own files (a regular file,
// at most `managed_settings_limit` bytes, never waited on). A file that cannot be read or is no
// JSON object is ignored as a whole; a key with an unknown name or value is ignored on its own.
// Either way the log says what was ignored and why.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace kv {

enum class UpdatesPolicy { self, off };
enum class StartAtLoginPolicy { user, on, off };

struct ManagedSettings {
  UpdatesPolicy updates = UpdatesPolicy::self;
  StartAtLoginPolicy start_at_login = StartAtLoginPolicy::user;
  bool operator==(const ManagedSettings&) const = default;
};

inline constexpr std::size_t managed_settings_limit = 64 * 1024;

// What a file gave, and a log line for each thing of it that was ignored.
struct ManagedRead {
  ManagedSettings settings;
  std::vector<std::string> ignored;
};

// Safe anywhere: the settings in `text`, the content of the file at `file` (named in the lines).
ManagedRead parse_managed_settings(std::string_view text, const std::filesystem::path& file);

// Safe anywhere: reads and parses the file at `file`; a file that does not exist gives the
// defaults and no line.
ManagedRead read_managed_settings(const std::filesystem::path& file);

// /etc/xdg/<identifier>/managed.json, or managed.json in KV_TEST_MANAGED_SETTINGS_DIR in a test build.
std::filesystem::path managed_settings_path();

// Main loop, once at start: reads the settings, logs what was ignored and keeps them in the
// application (`managed_settings` answers from then on).
void load_managed_settings(platform::App& app);

// The settings kept at start; the defaults before then.
ManagedSettings managed_settings(const platform::App& app);

}  // namespace kv
