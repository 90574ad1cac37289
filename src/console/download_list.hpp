// The downloads of this session while they run and after: the title bar's indicator (how many
// run and how far they are) and the list it opens, a native menu with a row per download and
// its actions (Cancel while it runs; Show in folder and Open once saved).
//
// Main loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/menu.hpp"
#include "platform/types.hpp"
#include "platform/webview.hpp"
#include "src/console/state.hpp"

namespace kv {

// What reaches the bar and the open list at most this often; the latest state always arrives.
inline constexpr std::chrono::milliseconds download_view_interval{250};
// The rows kept: past it the oldest ended download leaves the list.
inline constexpr std::size_t download_rows_kept = 50;
// The most characters of a name a row shows; a longer one ends in "…".
inline constexpr std::size_t download_row_name_limit = 60;

// "1 byte", "999 bytes", "1.0 kB", "2.4 MB", "3.1 GB" (decimal units, one decimal, cut not
// rounded up so a file never reads bigger than it is).
std::string byte_size_text(std::uint64_t bytes);

// The text beside a row: "45% of 2.1 MB" while it runs with a known length, "1.2 MB" without
// one, then "Saved", "Failed" or "Cancelled".
std::string download_row_detail(const DownloadRow& row);

// The bar's indicator: the running downloads and their combined progress, a percentage when
// every running one has a known length, else the bytes so far ("" when none runs); `shown` once
// this session has a download.
struct DownloadIndicator {
  bool shown = false;
  std::size_t active = 0;
  std::string progress;
  std::string label;  // for the tooltip: "2 downloads running, 45%", "Downloads"
  friend bool operator==(const DownloadIndicator&, const DownloadIndicator&) = default;
};
DownloadIndicator download_indicator(const std::vector<DownloadRow>& rows);

// "__kv.downloads({...})" for the bar, its texts as JSON strings.
std::string download_indicator_script(const DownloadIndicator& indicator);

// The list's menu, newest download first: each row's name (no action of its own, its detail
// beside it), then its actions; a separator between downloads. With no download, one
// insensitive "No downloads".
platform::MenuSpec download_list_spec(const std::vector<DownloadRow>& rows);

// The name a row shows: the file's name cleaned, at most `download_row_name_limit` characters.
std::string download_row_name(const std::filesystem::path& file);

// The download events of the console webview and the print windows, once the download handler
// has answered them.
void download_began(platform::App& app, const platform::DownloadEvent& event);
void download_progressed(platform::App& app, const platform::DownloadEvent& event);
void download_ended(platform::App& app, const platform::DownloadEvent& event);

// Opens the list with its top-left corner at `at` in the main window's client area.
void open_download_list(platform::App& app, platform::LogicalPosition at);

// Runs a list entry's action ("download_cancel:7", ...); anything else does nothing.
void download_list_action(platform::App& app, std::string_view action);

}  // namespace kv
