// The console layer's state records, registered by the console layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/menu.hpp"
#include "platform/types.hpp"
#include "src/console/probe.hpp"

namespace kv {

// The probe started ahead of the connecting screen's first load, and where it stands. Main loop
// only.
//
// Started before the first navigation to the connecting screen is even issued, its answer is no
// older than that of a probe started when the screen finishes loading, so it stands in for that
// load's own probe: the first load of the connecting screen starts none and takes this verdict
// instead, and every later load probes as usual, so each load still gets one verdict. "Up" is
// acted on as soon as both the verdict and the screen's document are there (`hand_over`);
// "unreachable" waits until the screen has finished loading, because only its script can show
// the offline state.
struct EarlyProbe {
  bool started = false;  // the console engine's set-up started it; tests without one see none
  std::optional<SiteVerdict> verdict;
  std::optional<std::string> screen;  // the first load of the connecting screen, once committed
  bool screen_finished = false;
  bool first_load_over = false;  // another document committed after it: later screens probe themselves
  bool delivered = false;
};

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

// One download of this session as the downloads list shows it.
struct DownloadRow {
  enum class State { running, saved, failed, cancelled };
  std::uint64_t id = 0;
  std::string name;  // cleaned and cut for showing
  State state = State::running;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;
  std::filesystem::path path;  // saved: where the file is
};

// The downloads of this session (oldest first), the list's menu once built and the entries it
// was built with, and the throttle of what reaches the bar and the list: when they were last
// brought up to date, and `update_due` while a timer will do it. Main loop only.
struct DownloadList {
  std::vector<DownloadRow> rows;
  std::optional<platform::MenuId> menu;
  std::vector<std::string> menu_entries;
  std::optional<platform::MonoTime> updated_at;
  bool update_due = false;
};

// The dialog a verdict asks the user in (the proxy's sign-in, the card's PIN or the choice of a
// client certificate): whether one is open, and which one the user declined ("proxy HOST:PORT",
// "pin TOKEN" or "certificate"). Main loop only.
struct ProxySignIn {
  bool asking = false;
  std::string declined;
};

// Where the connecting screen last returned to, and how often returns there failed again soon
// after. Main loop only.
struct ReturnWatch {
  std::string page;  // normalised address
  std::optional<platform::MonoTime> returned_at;
  int failed_returns = 0;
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
  builder.manage<DownloadList>();
  builder.manage<ProxySignIn>();
  builder.manage<ReturnWatch>();
  builder.manage<EarlyProbe>();
}

}  // namespace kv
