// Private to the GTK backend: the PackageKit installer and the progress window it feeds.
#pragma once

#include <functional>
#include <string>

#include "platform/error.hpp"

namespace kv::platform::gtk {

// Called on the installing thread as the transaction moves on.
struct InstallProgress {
  std::function<void(int percent)> percentage;  // 0..100, or -1 when the daemon cannot tell
  std::function<void(const std::string& text)> status;
};

// Safe anywhere, blocking: installs `package` (an absolute path) and waits for the outcome.
Result<> packagekit_install(const std::string& package, InstallProgress& progress);

// Main loop only: the small window that shows an installation's progress; one at a time.
void progress_window_open(const std::string& title, const std::string& heading);
// The window that is open, with this title and heading; opened when there is none.
void progress_window_show(const std::string& title, const std::string& heading);
void progress_window_percent(int percent);  // -1: unknown, the bar pulses
void progress_window_status(const std::string& text);
void progress_window_close();

}  // namespace kv::platform::gtk
