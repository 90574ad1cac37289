// Downloads of the console webview and of the print windows: saved into the user's download
// folder under a name that never overwrites a file, the outcome reported natively.
//
// Main loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/webview.hpp"

namespace kv {

inline constexpr std::string_view default_download_name = "download";
inline constexpr std::string_view download_folder_name = "Downloads";
inline constexpr std::string_view download_failed_text = "The download did not finish. Try again.";
inline constexpr std::string_view download_finished_text = "Download finished.";
// Logged at most once a minute when files offered to frames of other sites without a click
// are not downloaded.
inline constexpr std::string_view download_refused_log =
    "download refused: a frame of another site offered a file without a click";
// Files saved within this long of the first one share its dialog.
inline constexpr std::chrono::milliseconds saved_gather_window{2000};
inline constexpr int free_name_attempts = 9999;
// The longest name chosen, in bytes: with " (9999)" it stays well inside the 255 bytes a file
// name may have.
inline constexpr std::size_t download_name_limit = 200;

// The name a proposed destination is saved under: its last component as text, cleaned of
// control, separator and bidirectional formatting characters and cut to `download_name_limit`
// bytes with its extension kept. "download" when nothing usable is left (empty, only blanks,
// only dots).
std::string download_file_name(const std::filesystem::path& proposed);

// Split at the last dot, unless that dot is the first character: "archive.tar.gz" gives
// "archive.tar" and ".gz"; ".env" and "README" have no extension.
struct FileNameParts {
  std::string stem;
  std::string extension;  // with its dot
};
FileNameParts split_file_name(std::string_view name);

// `folder` joined with `name` when nothing is there, else with the first free
// "{stem} ({n}){extension}", n from 1 to 9999; nothing when all are taken.
using PathTaken = std::function<bool(const std::filesystem::path&)>;
std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, std::string_view name,
                                                        const PathTaken& taken);

// How the dialog names the folder of a saved file: "Downloads" for the download folder (compared
// component by component), else the folder's full path; empty when the file has no folder.
std::string download_folder_label(const std::filesystem::path& file, const std::filesystem::path& downloads);

// "The download of {name} did not finish. Try again.", the name cleaned and cut to
// `download_name_limit` characters; without a name, `download_failed_text`.
std::string download_failed_message(std::string_view name);

// "Saved {file} to {folder}."
std::string saved_message(const std::filesystem::path& file, const std::filesystem::path& downloads);

// "Saved {file} to {folder}." for one file; for more, "Saved {n} files to {folder}.", the folder
// the last one's.
std::string saved_files_message(const std::vector<std::filesystem::path>& files,
                                const std::filesystem::path& downloads);

// Shows the saved file in the file manager; when nothing can, the user learns where it is (or
// that it is gone) at most once a minute, and the log says why.
void reveal_download(platform::App& app, const std::filesystem::path& file);

// The download handler of the console webview and of every print window.
bool handle_download(platform::App& app, platform::DownloadEvent& event);

}  // namespace kv
