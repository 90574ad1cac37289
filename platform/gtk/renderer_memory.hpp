// Private to the GTK backend: the resident size of a webview's web process, read by the UI
// process from /proc (a few bytes each time) once the process has told which one it is.
//
// Safe anywhere: plain functions on their arguments and on /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/fd.hpp"
#include "platform/error.hpp"

namespace kv::platform::gtk {

// The parent process id in the text of /proc/PID/stat (after the name in parentheses, which may
// itself hold spaces and parentheses); nothing when the text is not of that form.
std::optional<long> stat_parent(std::string_view stat);

// The resident size in pages, the second number of /proc/PID/statm; nothing when the text is not
// of that form.
std::optional<std::uint64_t> statm_resident_pages(std::string_view statm);

// Opens /proc/PID/statm of `pid`, a number a web process reported of itself, once it is known to
// name a child of this process (its parent, read from the same /proc entry, is this process):
// refused for anything else. The descriptor keeps naming that process even after its number is
// reused.
Result<UniqueFd> open_child_statm(std::int64_t pid);

// The resident size in bytes read through a descriptor of open_child_statm; not_found once the
// process has ended.
Result<std::uint64_t> resident_bytes(int statm);

}  // namespace kv::platform::gtk
