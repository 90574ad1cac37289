// The start-at-login entry's command line and how an entry found on disk is read, private to
// the framework core.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::platform::autostart {

// The value of an Exec key that runs `argv`, as the Desktop Entry Specification reads it back:
// arguments with reserved characters in double quotes with `"`, `` ` ``, `$` and `\` escaped,
// `%` doubled, then the string escapes of a value (so a literal backslash ends up as four).
std::string exec_value(const std::vector<std::string>& argv);

// The Exec value that starts `program` with `args`. A desktop looks for the program under its
// name as written, field codes unexpanded, so a path holding a `%` is started through env(1).
std::string exec_for_program(const std::filesystem::path& program, const std::vector<std::string>& args);

struct EntryState {
  bool enabled = true;  // neither Hidden=true nor X-GNOME-Autostart-enabled=false
  bool ours = false;    // written by this program (its mark, or its earlier unmarked form), not a link
};

// What an entry's text says; `is_link` when the entry's path is a symbolic link.
EntryState read_entry(const std::string& text, bool is_link);

}  // namespace kv::platform::autostart
