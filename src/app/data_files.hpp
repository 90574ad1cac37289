// The small settings files in the application data folder ("zoom", "always-on-top",
// "tray-hint-shown").
//
// Main loop only: callers read and write them from the user-interface thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace kv {

// The application data folder joined with `name`. Fails when the folder cannot be determined;
// callers then skip the file silently.
platform::Result<std::filesystem::path> data_file_path(const platform::App& app, std::string_view name);

// The content of the data file `name`: a regular file of at most `limit` bytes, read without
// following a link or waiting on a FIFO. Fails when the folder cannot be determined, or the
// file is missing, not a regular file, too large or unreadable.
platform::Result<std::string> read_data_file(const platform::App& app, std::string_view name,
                                             std::size_t limit = platform::files::default_read_limit);

// Creates the application data folder when missing and writes the file whole (the framework's
// whole-file writer). A folder that cannot be determined is skipped silently; a failed write
// logs "could not save {name}: {error}" at warning level and the caller goes on.
void save_data_file(const platform::App& app, std::string_view name, std::string_view text);

}  // namespace kv
