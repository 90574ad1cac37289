// The console layer's state records, registered by the console layer.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/types.hpp"

namespace kv {

// When the console's renderer last failed.
struct CrashGuard {
  std::mutex lock;
  std::optional<platform::MonoTime> last_failure;
};

// The last alert shown for the console page: its key and when; and when the latest few alerts
// were shown, for the burst limit.
struct AlertGate {
  std::mutex lock;
  std::optional<std::pair<std::string, platform::MonoTime>> last;
  std::deque<platform::MonoTime> recent;
  std::size_t held_back = 0;  // beyond the burst limit since the burst began; logged when it ends
};

// The tray tooltip as last sent, when, and the latest change held back while changes come
// faster than the tooltip's interval; `flush_due` while a timer will send the held one.
struct TrayTipThrottle {
  std::mutex lock;
  std::string sent;
  std::optional<platform::MonoTime> sent_at;
  std::optional<std::string> held;
  bool flush_due = false;
};

// Files saved since the saved-file dialog was last shown, told in one dialog: `gathering` while
// the short wait for more runs, `dialog_open` while that dialog is on screen. Main loop only.
struct SavedDownloads {
  std::vector<std::filesystem::path> waiting;
  bool gathering = false;
  bool dialog_open = false;
};

// The console webview's full user agent; empty until its native set-up has run.
struct UserAgent {
  std::mutex lock;
  std::string value;
};

inline void register_console_state(platform::AppBuilder& builder) {
  builder.manage<UserAgent>();
  builder.manage<AlertGate>();
  builder.manage<TrayTipThrottle>();
  builder.manage<CrashGuard>();
  builder.manage<SavedDownloads>();
}

}  // namespace kv
