// What the system's package manager knows about the installed program (Debian: apt).
//
// `apt_repositories` is safe anywhere but blocks for up to its deadline: it runs
// `apt-cache policy`; run it off the main loop.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace kv::platform::packages {

// The repositories in `apt-cache policy` output that provide a version of the package: each
// source line of the version table ("500 http://deb.example stable/main amd64 Packages"), as
// the text after its priority, without the dpkg status file (which lists what is installed).
std::vector<std::string> parse_apt_policy(std::string_view output);

// The repositories apt knows for `package`, asking `apt_cache` (a program name looked up in
// PATH, or a path). An empty list when apt knows none or does not know the package. Errors:
// not_found (no such program), timeout (no answer within `deadline`; the program is ended),
// failed (it ended with a failure or its output is larger than 1 MiB).
Result<std::vector<std::string>> apt_repositories(std::string_view package, std::string_view apt_cache = "apt-cache",
                                                  std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace kv::platform::packages
