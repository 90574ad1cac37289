// The update checker: a thread of its own that asks for a newer release 20 seconds after start
// and then 6 hours after each check ends (at once after a proxy sign-in, when the check before
// was refused by the proxy for want of one), the prompt, and the install task.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/app.hpp"
#include "platform/update.hpp"

namespace kv {

struct UpdateTimings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(20)};
  std::chrono::milliseconds interval{std::chrono::hours(6)};  // from the end of one check to the next
};

// The running checker thread, held by the application: the program never stops it (it dies
// with the process); an application that is torn down, as in tests, stops and joins it first.
struct UpdateChecker {
  std::jthread thread;
};

// 20 seconds and 6 hours; a test build may shorten both.
UpdateTimings configured_update_timings();

// The update settings of this build: the endpoint list, the public key, the running version,
// the installer kind and the client's own user agent.
platform::update::UpdaterSettings updater_settings();

// Safe anywhere: starts the checker thread. It runs until the thread is asked to stop, which the
// program never does (the thread dies with the process); tests stop it before the application goes.
std::jthread start_update_checker(platform::App& app, UpdateTimings timings,
                                  platform::update::UpdaterSettings settings);

// Who asked for a check: the schedule, or the user from "Check for updates…", who always gets
// an answer (up to date, the prompt, or that the check failed) and is offered a release even
// after "Later".
enum class CheckAsked { scheduled, by_user };

// How a check ended, as far as the schedule cares: a proxy that asks for a sign-in no held
// password answers refused it, or anything else.
enum class CheckEnd { done, proxy_sign_in };

// One check, blocking the calling thread until it is over; a release found is offered on the
// main loop and the answer arrives later. Does nothing while a release is being offered or
// installed, nor while the system owns the updates (`stand_down_reason`; logged the first time).
CheckEnd run_update_check(platform::App& app, const platform::update::UpdaterSettings& settings,
                          CheckAsked asked = CheckAsked::scheduled);

// Safe anywhere: the user has entered a proxy sign-in. A scheduled check that a proxy refused for
// want of one, since the last sign-in, is made again at once instead of after the interval; the
// wait after any other check is not cut short, and each sign-in brings at most one check more.
void proxy_signed_in(platform::App& app);

// Why this program leaves its updates to the system, or nothing when it updates itself: the
// managed settings say "updates": "off", or (installed from the Debian package) apt has a
// repository that provides the package. Blocks while it asks apt; not on the main loop.
std::optional<std::string> stand_down_reason(const platform::App& app,
                                             const platform::update::UpdaterSettings& settings);

// What asking for updates by hand answers while the checker stands down.
inline constexpr std::string_view system_updates_message = "Updates come from your system's software updates.";

// Main loop: "Check for updates…" runs one check at once on a worker thread.
void check_for_updates_now(platform::App& app, platform::update::UpdaterSettings settings);

// "Kestrava Zozavo {version} is up to date."
std::string up_to_date_message(std::string_view running_version);

// The release notes as the prompt shows them: plain text, each line cleaned, at most
// `release_notes_lines` lines and `release_notes_limit` characters; empty when there are none.
inline constexpr std::size_t release_notes_lines = 12;
inline constexpr std::size_t release_notes_limit = 800;
std::string release_notes_text(std::string_view notes);

// "Version {new} of Kestrava Zozavo is ready. You have {running}.", the release notes when
// there are any, and the second paragraph.
std::string update_prompt_message(std::string_view new_version, std::string_view running_version,
                                  std::string_view notes = {});
// "The update could not be installed. ..." naming the console host.
std::string update_failure_message();

}  // namespace kv
