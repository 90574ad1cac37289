// The small settings files in the application data folder ("zoom", "always-on-top",
// "tray-hint-shown").
//
// Main loop only: callers read and write them from the user-interface thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/app.hpp"
#include "platform/error.hpp"

namespace kv {

// The application data folder joined with `name`. Fails when the folder cannot be determined;
// callers then skip the file silently.
platform::Result<std::filesystem::path> data_file_path(const platform::App& app, std::string_view name);

// Writes `text` as the whole content of `path`: a temporary file in the same folder, renamed over
// the old one, so a reader never sees half a file. Creates no folders.
platform::Result<> write_file_whole(const std::filesystem::path& path, std::string_view text);

// Creates the application data folder when missing and writes the file whole. A folder that
// cannot be determined is skipped silently; a failed write logs "could not save {name}: {error}"
// at warning level and the caller goes on.
void save_data_file(const platform::App& app, std::string_view name, std::string_view text);

}  // namespace kv
