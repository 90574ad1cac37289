#include "src/console/downloads.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/app/logging.hpp"
#include "src/app/text.hpp"
#include "src/app/urls.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/download_list.hpp"
#include "src/console/state.hpp"
#include "src/desktop/handoff.hpp"
#include "src/desktop/notifications.hpp"

namespace kv {
namespace {

// An extension longer than this is no extension worth keeping when a name must be cut.
constexpr std::size_t longest_kept_extension = 32;

bool only_blanks_and_dots(std::string_view name) {
  return std::ranges::all_of(name, [](char c) { return c == '.' || c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string numbered(const FileNameParts& parts, int n) {
  return parts.stem + " (" + std::to_string(n) + ")" + parts.extension;
}

// Anything at the path, a dangling link or a folder included; a path that cannot be examined
// counts as taken.
bool path_taken(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Neither the file manager nor anything that opens folders could show the file: the user
// learns where it is, or that it is gone, at most once a minute.
void tell_reveal_failed(platform::App& app, const std::filesystem::path& file, bool file_gone) {
  if (!first_telling_in_a_minute(app, "folder")) return;
  const std::string name = clean_text(file.filename().string());
  const std::string body = file_gone
                               ? name + " is no longer in " + download_folder_label(file, app.downloads_dir()) + "."
                               : "No application on this computer shows folders. " + name + " is in " +
                                     clean_text(file.parent_path().string()) + ".";
  show_notification(app, std::string(config::product_name), body);
}

void show_saved(platform::App& app);

// One dialog for the files saved together; "Show in folder" shows the last of them.
void download_dialog(platform::App& app, std::vector<std::filesystem::path> files) {
  if (files.empty()) return;
  platform::MessageDialogSpec dialog;
  dialog.title = std::string(config::product_name);
  dialog.message = saved_files_message(files, app.downloads_dir());
  dialog.kind = platform::MessageDialogSpec::Kind::info;
  dialog.ok_label = "Show in folder";
  dialog.cancel_label = "OK";
  dialog.parent = std::string(main_label);
  const std::filesystem::path file = files.back();
  app.backend().message_dialog(dialog, [&app, file](bool show) {
    if (auto* saved = app.try_get<SavedDownloads>()) {
      saved->dialog_open = false;
      // What was saved while this dialog was open is told now, together.
      if (!saved->gathering) show_saved(app);
    }
    if (show) reveal_download(app, file);
  });
}

void show_saved(platform::App& app) {
  auto* saved = app.try_get<SavedDownloads>();
  if (saved == nullptr || saved->dialog_open || saved->waiting.empty()) return;
  saved->dialog_open = true;
  download_dialog(app, std::exchange(saved->waiting, {}));
}

// A saved file waits a moment for others finishing with it, so a burst shows one dialog.
void tell_saved(platform::App& app, const std::filesystem::path& file) {
  auto* saved = app.try_get<SavedDownloads>();
  if (saved == nullptr) {
    download_dialog(app, {file});
    return;
  }
  saved->waiting.push_back(file);
  if (saved->gathering || saved->dialog_open) return;
  saved->gathering = true;
  app.post_after(saved_gather_window, [&app] {
    if (auto* held = app.try_get<SavedDownloads>()) held->gathering = false;
    show_saved(app);
  });
}

bool download_requested(platform::App& app, platform::DownloadEvent& event) {
  const std::string name = download_file_name(event.destination);
  std::filesystem::path folder = app.downloads_dir();
  if (folder.empty()) folder = event.destination.parent_path();
  if (folder.empty()) {
    // Nowhere better to put it: the engine's own proposal stands.
    if (!event.taken) log_info("download started");
    return true;
  }
  // The folder may have been deleted since the last download; a failure shows when the file is
  // written.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const auto destination = free_download_path(folder, name, path_taken);
  if (!destination) {
    // Every free name is taken: refused rather than written over a file. Asked again, the
    // failure is reported with the download's end.
    if (!event.taken) show_notification(app, std::string(config::product_name), download_failed_message(name));
    return false;
  }
  event.destination = *destination;
  if (!event.taken) log_info("download started");
  return true;
}

// A file offered to a frame inside the page is saved only when the user asked for it or it comes
// from the console itself: a hidden frame of another site must not fill the download folder.
bool download_offered(platform::App& app, const platform::DownloadEvent& event) {
  if (event.frame != platform::FrameKind::sub || event.user_gesture) return true;
  const auto parsed = parse_url(event.url);
  if (parsed && is_console_url(*parsed)) return true;
  if (first_telling_in_a_minute(app, "download refused")) log_info(std::string(download_refused_log));
  return false;
}

void download_finished(platform::App& app, const platform::DownloadEvent& event) {
  const std::string title(config::product_name);
  // The user stopped it: nothing to tell.
  if (event.cancelled) return;
  if (!event.success) {
    show_notification(app, title, download_failed_message(event.path ? event.path->filename().string() : ""));
  } else if (!event.path || event.path->empty()) {
    show_notification(app, title, std::string(download_finished_text));
  } else {
    tell_saved(app, *event.path);
  }
}

}  // namespace

std::string download_file_name(const std::filesystem::path& proposed) {
  std::string name = clean_text(proposed.filename().string());
  if (name.empty() || only_blanks_and_dots(name)) return std::string(default_download_name);
  if (name.size() <= download_name_limit) return name;
  FileNameParts parts = split_file_name(name);
  if (parts.extension.size() > longest_kept_extension) parts = {name, {}};
  std::string cut = cut_utf8(parts.stem, download_name_limit - parts.extension.size()) + parts.extension;
  return only_blanks_and_dots(cut) ? std::string(default_download_name) : cut;
}

FileNameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, std::string_view name,
                                                        const PathTaken& taken) {
  const std::filesystem::path first = folder / std::string(name);
  if (!taken(first)) return first;
  const FileNameParts parts = split_file_name(name);
  for (int n = 1; n <= free_name_attempts; ++n) {
    std::filesystem::path candidate = folder / numbered(parts, n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string download_folder_label(const std::filesystem::path& file, const std::filesystem::path& downloads) {
  const std::filesystem::path folder = file.parent_path();
  if (folder.empty()) return {};
  const auto normal = [](const std::filesystem::path& path) {
    std::filesystem::path result = path.lexically_normal();
    // "/home/u/Downloads/" and "/home/u/Downloads" name the same folder.
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
  };
  if (!downloads.empty() && normal(folder) == normal(downloads)) return std::string(download_folder_name);
  return clean_text(folder.string());
}

std::string download_failed_message(std::string_view name) {
  const std::string shown = clean_text(name, download_name_limit);
  if (shown.empty()) return std::string(download_failed_text);
  return "The download of " + shown + " did not finish. Try again.";
}

std::string saved_message(const std::filesystem::path& file, const std::filesystem::path& downloads) {
  return "Saved " + clean_text(file.filename().string()) + " to " + download_folder_label(file, downloads) + ".";
}

std::string saved_files_message(const std::vector<std::filesystem::path>& files,
                                const std::filesystem::path& downloads) {
  if (files.empty()) return {};
  if (files.size() == 1) return saved_message(files.front(), downloads);
  return "Saved " + std::to_string(files.size()) + " files to " + download_folder_label(files.back(), downloads) + ".";
}

void reveal_download(platform::App& app, const std::filesystem::path& file) {
  app.backend().reveal_in_folder(file, [&app, file](const platform::Result<>& shown) {
    if (shown) return;
    log_warn("could not show the download folder: " + shown.error().display());
    tell_reveal_failed(app, file, shown.error().code == platform::Errc::not_found);
  });
}

bool handle_download(platform::App& app, platform::DownloadEvent& event) {
  using Kind = platform::DownloadEvent::Kind;
  switch (event.kind) {
    case Kind::offered:
      return download_offered(app, event);
    case Kind::requested: {
      const bool accepted = download_requested(app, event);
      if (accepted && !event.taken) download_began(app, event);
      return accepted;
    }
    case Kind::progress:
      download_progressed(app, event);
      return true;
    case Kind::finished:
      download_ended(app, event);
      download_finished(app, event);
      return true;
  }
  return true;
}

}  // namespace kv
