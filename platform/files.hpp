// Small files the program keeps for itself (settings, the window-state file, desktop entries):
// read only when they are what they claim to be, written whole.
//
// Safe anywhere; the calls wait only on the disk, never on another process.
#pragma once

#include <chrono>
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

// The private folder a download is written into before it gets its name, beside its
// destination: this prefix and six letters or digits.
inline constexpr std::string_view download_staging_prefix = ".kv-download-";

// What an earlier run may have left behind when it ended before cleaning up (a crash, a kill).
enum class LeftoverKind { file, folder };

// Removes from `folder` every entry named `prefix` followed by six ASCII letters or digits (as
// mkstemp and mkdtemp make them) that is of `kind`, owned by this user and last changed before
// `changed_before` (the moment this run started: what this run makes itself is kept). A link is
// never followed nor removed, whatever its name; a folder goes with everything in it, links
// inside it removed, never followed. Returns how many entries went; a missing folder has none.
// Errors: io when the folder cannot be read.
Result<std::size_t> remove_leftovers(const std::filesystem::path& folder, std::string_view prefix, LeftoverKind kind,
                                     std::chrono::system_clock::time_point changed_before);

}  // namespace kv::platform::files
