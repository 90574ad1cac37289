// A newer installation under the running program: the package manager (or anyone) replaced the
// installed files, another version now stands in the program's folder, and the user is asked
// "Kestrava Zozavo was updated. Restart now?" (Restart / Later). Restart restarts as an
// installed update does; Later leaves the program running and that version is not asked about
// again (a still newer one is).
//
// Main loop only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace kv {

inline constexpr std::string_view restart_question = "Kestrava Zozavo was updated. Restart now?";

// At the end of setup: watches the folder of the program's libraries for another version.
// A folder that cannot be watched is logged as a warning; the program runs on unasked.
void watch_installation(platform::App& app);
// The same for the installation in `folder` (tests).
void watch_installation(platform::App& app, const std::filesystem::path& folder);

// The installed files changed: reads the installed version and asks when it is neither the
// running version nor one asked about already. Asks at most once at a time.
void installation_changed(platform::App& app);

}  // namespace kv
