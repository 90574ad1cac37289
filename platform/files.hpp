// Small files the program keeps for itself (settings, the window-state file, desktop entries):
// read only when they are what they claim to be, written whole.
//
// Safe anywhere; the calls wait only on the disk, never on another process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kv::platform::files {

// Far above what any of these files holds; a larger one is not ours.
inline constexpr std::size_t default_read_limit = 64 * 1024;

// Whether a link at the path is read through. The program's own files never are links; a file
// of the user's desktop (user-dirs.dirs) may well be one, kept with the user's other settings.
enum class Links { refuse, follow };

// The whole content of the regular file at `path`, at most `limit` bytes.
// Never opens a FIFO or a device, never waits on the file and never reads more than `limit` + 1
// bytes; a link at `path` is refused unless `links` says follow (its target must then be a
// regular file). Errors: not_found (no such file), refused (a link, a FIFO, a device, a folder),
// failed (larger than `limit`), io (the read failed).
Result<std::string> read_small(const std::filesystem::path& path, std::size_t limit = default_read_limit,
                               Links links = Links::refuse);

// Replaces the content of `path` with `text`, so that a reader sees the old file or the new one,
// never a part: the text goes to a new temporary file in the same folder (created exclusively,
// so a link planted there is never followed), is flushed to the disk and renamed over `path`.
// A link at `path` itself is replaced, not followed. The new file gets the usual mode of a new
// file (0666 less the umask). Creates no folders. Errors: io, naming the step and the system's
// reason; the old file is then left as it was and no temporary file remains.
Result<> write_whole(const std::filesystem::path& path, std::string_view text);

}  // namespace kv::platform::files
