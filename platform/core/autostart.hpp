// The start-at-login entry's command line, private to the framework core.
#pragma once

#include <string>
#include <vector>

namespace kv::platform::autostart {

// The value of an Exec key that runs `argv`, as the Desktop Entry Specification reads it back:
// arguments with reserved characters in double quotes with `"`, `` ` ``, `$` and `\` escaped,
// `%` doubled, then the string escapes of a value (so a literal backslash ends up as four).
std::string exec_value(const std::vector<std::string>& argv);

}  // namespace kv::platform::autostart
