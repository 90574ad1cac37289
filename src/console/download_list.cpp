/*
 * Keeps one row for each download and shows the rows in two places, the title bar's indicator and
 * a popup menu. Download events look up their row by id in the app's `DownloadList`, change it and
 * ask for an update, which is delayed when the last one was too recent. The menu is built when the
 * list is first opened and then kept; its entry ids carry the download's id, from which a chosen
 * action finds its row again. A download has to be announced as begun first, since progress and
 * end events for an unknown id are dropped.
 */
#include "src/console/download_list.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/app/logging.hpp"
#include "src/app/text.hpp"
#include "src/app/window.hpp"
#include "src/config/config.hpp"
#include "src/console/downloads.hpp"
#include "src/desktop/handoff.hpp"
#include "src/desktop/notifications.hpp"

namespace kv {
namespace {

using State = DownloadRow::State;

// `download_list_spec` appends the row's id in decimal to these prefixes, as in
// "download_cancel:7", and `download_list_action` takes it off again, so both sides have to use
// the same constants.
constexpr std::string_view cancel_action = "download_cancel:";
constexpr std::string_view show_action = "download_show:";
constexpr std::string_view open_action = "download_open:";
// Marks the line with a row's name. It is no action; `show_downloads_now` uses it to address the
// detail text beside the name.
constexpr std::string_view row_entry = "download:";

// Gives a quoted literal that can stand directly in a script. Everything outside ASCII is escaped,
// and invalid UTF-8 is replaced, where the library's default handler would throw.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The pointer leads into the vector, so it must not be used after a row has been added or erased.
DownloadRow* row_of(DownloadList& list, std::uint64_t id) {
  const auto found = std::ranges::find(list.rows, id, &DownloadRow::id);
  return found == list.rows.end() ? nullptr : &*found;
}

// "download_cancel:12" with the cancel prefix gives 12. Another prefix, a missing number, trailing
// characters as in "12x" or a number beyond 64 bits gives nothing.
std::optional<std::uint64_t> id_after(std::string_view action, std::string_view prefix) {
  if (!action.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = action.substr(prefix.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return id;
}

// Separators yield an empty string, so the result describes the order and kind of all entries.
// Texts are left out: a row's name changes only when `download_ended` marks it saved, and that
// replaces its Cancel entry too.
std::vector<std::string> entry_ids(const platform::MenuSpec& spec) {
  std::vector<std::string> ids;
  for (const auto& entry : spec.entries) {
    if (const auto* item = std::get_if<platform::MenuItem>(&entry)) {
      ids.push_back(item->id);
    } else {
      ids.emplace_back();
    }
  }
  return ids;
}

// "45%": whole percents, never rounded up to 100 before the last byte.
std::string percent_of(std::uint64_t received, std::uint64_t expected) {
  if (expected == 0 || received >= expected) return "100%";
  // Floating point, because multiplying a large byte count by 100 could overflow 64 bits. The cast
  // below drops the fraction, so 459 of 1000 gives "45%"; the cap covers a quotient that rounds up
  // to 100.
  const long double share = static_cast<long double>(received) * 100 / static_cast<long double>(expected);
  return std::to_string(std::min(99U, static_cast<unsigned>(share))) + "%";
}

// Brings the bar's indicator and the list's menu up to date with the rows.
void show_downloads_now(platform::App& app) {
  auto& list = app.get<DownloadList>();
  // Set on direct calls as well, so the interval in `show_downloads` counts from the latest
  // update, whoever asked for it.
  list.updated_at = app.now();
  set_titlebar_state(app, "downloads", download_indicator_script(download_indicator(list.rows)));
  // Until the list has been opened once there is no menu, and only the bar is updated.
  if (!list.menu) return;
  auto& backend = app.backend();
  // Rows that came or changed what they offer rebuild the entries (also while the list is open);
  // progress alone only changes the texts beside the rows.
  const platform::MenuSpec spec = download_list_spec(list.rows);
  std::vector<std::string> ids = entry_ids(spec);
  if (ids != list.menu_entries) {
    // On failure `menu_entries` keeps its old value, so the next update sees the difference and
    // tries again. The details are skipped, as the old menu may lack some of the rows.
    if (auto replaced = backend.replace_menu(*list.menu, spec); !replaced) {
      log_warn("could not update the downloads list: " + replaced.error().display());
      return;
    }
    list.menu_entries = std::move(ids);
  }
  // Needed after a rebuild too, because the spec carries no detail texts.
  for (const auto& row : list.rows) {
    (void)backend.set_menu_item_detail(*list.menu, std::string(row_entry) + std::to_string(row.id),
                                       download_row_detail(row));
  }
}

// A few updates a second reach the bar and the list, the latest one always.
void show_downloads(platform::App& app) {
  auto& list = app.get<DownloadList>();
  // The update already waiting reads the rows when it runs, so it will include this change.
  if (list.update_due) return;
  const platform::MonoTime now = app.now();
  if (list.updated_at && now - *list.updated_at < download_view_interval) {
    list.update_due = true;
    // Rounded up so that the timer cannot fire before the interval is over: 120.3 ms left becomes
    // 121 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(download_view_interval - (now - *list.updated_at));
    app.post_after(wait, [&app] {
      // Without this reset every later call would return early and the view would stop changing.
      app.get<DownloadList>().update_due = false;
      show_downloads_now(app);
    });
    return;
  }
  show_downloads_now(app);
}

void open_saved(platform::App& app, const DownloadRow& row) {
  // A copy, so that the path does not depend on the row staying in the list during the calls
  // below.
  const std::filesystem::path file = row.path;
  if (auto opened = app.backend().open_file(file); !opened) {
    log_warn("could not open a download: " + opened.error().display());
    const bool gone = opened.error().code == platform::Errc::not_found;
    // Each failure is logged, but the notification is held back by this check. The two kinds of
    // failure have separate keys, so one does not silence the other.
    if (!first_telling_in_a_minute(app, gone ? "open gone" : "open")) return;
    const std::string name = clean_text(file.filename().string(), download_name_limit);
    show_notification(app, std::string(config::product_name),
                      gone ? name + " is no longer in " + download_folder_label(file, app.downloads_dir()) + "."
                           : "No application on this computer opens " + name + ".");
  }
}

}  // namespace

// Decimal units with one digit after the point, cut off and not rounded: 1999999 gives "1.9 MB"
// and 999999 gives "999.9 kB".
std::string byte_size_text(std::uint64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  constexpr std::string_view units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1000;
  // The bound on `unit` ends the loop at EB with a scale of 10^18, which still fits 64 bits; the
  // largest input gives "18.4 EB".
  while (unit + 1 < std::size(units) && bytes / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  const std::uint64_t tenths = bytes / (scale / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + std::string(units[unit]);
}

std::string download_row_detail(const DownloadRow& row) {
  switch (row.state) {
    case State::saved:
      return "Saved";
    case State::failed:
      return "Failed";
    case State::cancelled:
      return "Cancelled";
    case State::running:
      break;
  }
  // Without a usable length there is no share to show, only the bytes so far. Otherwise 450000 of
  // 1000000 reads "45% of 1.0 MB".
  if (!row.expected || *row.expected == 0) return byte_size_text(row.received);
  return percent_of(row.received, *row.expected) + " of " + byte_size_text(*row.expected);
}

// Rows that have ended keep the indicator shown but add nothing to its numbers. The percentage
// comes from the sums: 300 of 1000 and 1500 of 3000 bytes give 1800 of 4000, "45%", and not the
// average of the two shares.
DownloadIndicator download_indicator(const std::vector<DownloadRow>& rows) {
  DownloadIndicator indicator;
  indicator.shown = !rows.empty();
  std::uint64_t received = 0, expected = 0;
  bool lengths_known = true;
  for (const auto& row : rows) {
    if (row.state != State::running) continue;
    ++indicator.active;
    received += row.received;
    if (row.expected && *row.expected > 0) {
      expected += *row.expected;
    } else {
      // One running download of unknown length makes the total unknown, so the progress falls back
      // to the bytes received by all running ones.
      lengths_known = false;
    }
  }
  if (indicator.active == 0) {
    indicator.label = "Downloads";
    return indicator;
  }
  if (lengths_known) {
    indicator.progress = percent_of(received, expected);
  } else {
    indicator.progress = byte_size_text(received);
  }
  indicator.label =
      (indicator.active == 1 ? std::string("1 download") : std::to_string(indicator.active) + " downloads") +
      " running, " + indicator.progress;
  return indicator;
}

// Has to stay a single expression, since `eval_in_titlebar` puts its guard in front with "&&".
// `json_text` supplies the quotes around both strings.
std::string download_indicator_script(const DownloadIndicator& indicator) {
  return "__kv.downloads({\"shown\":" + std::string(indicator.shown ? "true" : "false") +
         ",\"active\":" + std::to_string(indicator.active) + ",\"progress\":" + json_text(indicator.progress) +
         ",\"label\":" + json_text(indicator.label) + "})";
}

platform::MenuSpec download_list_spec(const std::vector<DownloadRow>& rows) {
  platform::MenuSpec spec;
  spec.title = "Downloads";
  auto item = [](std::string id, std::string text, bool enabled = true) {
    platform::MenuItem entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.enabled = enabled;
    return entry;
  };
  if (rows.empty()) spec.entries.emplace_back(item("download:none", "No downloads", false));
  // Rows are appended as downloads begin, so walking backwards puts the newest first.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (row != rows.rbegin()) spec.entries.emplace_back(platform::MenuSeparator{});
    const std::string id = std::to_string(row->id);
    // Disabled because it only shows the name. Failed and cancelled rows consist of this line
    // alone.
    spec.entries.emplace_back(item(std::string(row_entry) + id, row->name, false));
    if (row->state == State::running) {
      spec.entries.emplace_back(item(std::string(cancel_action) + id, "Cancel"));
    } else if (row->state == State::saved) {
      spec.entries.emplace_back(item(std::string(show_action) + id, "Show in folder"));
      spec.entries.emplace_back(item(std::string(open_action) + id, "Open"));
    }
  }
  return spec;
}

std::string download_row_name(const std::filesystem::path& file) {
  const std::string whole = clean_text(file.filename().string());
  std::string shown = clean_text(whole, download_row_name_limit);
  // A shorter result means the limit cut the name; it is then cut one further to make room for the
  // ellipsis.
  if (shown.size() < whole.size()) shown = clean_text(shown, download_row_name_limit - 1) + "\u2026";
  return shown.empty() ? std::string(default_download_name) : shown;
}

void download_began(platform::App& app, const platform::DownloadEvent& event) {
  auto& list = app.get<DownloadList>();
  // A repeated announcement must not add a second row, as lookups by id would find only the first.
  if (row_of(list, event.id) != nullptr) return;
  // Makes room by dropping the ended row that began earliest. Running rows are never dropped, so
  // the list grows past the limit while all of them are running.
  if (list.rows.size() >= download_rows_kept) {
    const auto ended =
        std::ranges::find_if(list.rows, [](const DownloadRow& row) { return row.state != State::running; });
    if (ended != list.rows.end()) list.rows.erase(ended);
  }
  DownloadRow row;
  row.id = event.id;
  row.name = download_row_name(event.destination);
  list.rows.push_back(std::move(row));
  show_downloads(app);
}

void download_progressed(platform::App& app, const platform::DownloadEvent& event) {
  auto* row = row_of(app.get<DownloadList>(), event.id);
  // Progress that arrives after the end is ignored, so the final state and figures stand.
  if (row == nullptr || row->state != State::running) return;
  row->received = event.received;
  row->expected = event.expected;
  show_downloads(app);
}

void download_ended(platform::App& app, const platform::DownloadEvent& event) {
  auto* row = row_of(app.get<DownloadList>(), event.id);
  if (row == nullptr) return;
  row->received = event.received;
  row->expected = event.expected;
  // Cancellation is tested first and wins over the other fields. A success without a path counts
  // as failed, because "Show in folder" and "Open" need the path.
  if (event.cancelled) {
    row->state = State::cancelled;
  } else if (event.success && event.path && !event.path->empty()) {
    row->state = State::saved;
    row->path = *event.path;
    row->name = download_row_name(*event.path);  // the name it was saved under at last
  } else {
    row->state = State::failed;
  }
  show_downloads(app);
}

void open_download_list(platform::App& app, platform::LogicalPosition at) {
  auto& list = app.get<DownloadList>();
  auto& backend = app.backend();
  if (!list.menu) {
    const platform::MenuSpec spec = download_list_spec(list.rows);
    auto built = backend.create_menu(spec);
    if (!built) {
      log_warn("could not build the downloads list: " + built.error().display());
      return;
    }
    list.menu = built->id;
    // Recorded so that the update below finds the entries unchanged and does not replace the new
    // menu at once; it still adds the details.
    list.menu_entries = entry_ids(spec);
  }
  // Called directly, not through `show_downloads`, so that the list is current when it opens even
  // within the interval.
  show_downloads_now(app);
  if (auto shown = backend.popup_menu(std::string(main_label), *list.menu, at); !shown) {
    log_warn("could not open the downloads list: " + shown.error().display());
  }
}

void download_list_action(platform::App& app, std::string_view action) {
  auto& list = app.get<DownloadList>();
  if (auto id = id_after(action, cancel_action)) {
    const DownloadRow* row = row_of(list, *id);
    // The state is checked again for each action, because the download may have ended or its row
    // gone since the entry was drawn. The row itself stays running here until `download_ended`
    // reports the end.
    if (row == nullptr || row->state != State::running) return;
    // A download that ended meanwhile has nothing left to cancel; its end is told as it is.
    if (auto cancelled = app.backend().cancel_download(*id);
        !cancelled && cancelled.error().code != platform::Errc::not_found) {
      log_warn("could not cancel a download: " + cancelled.error().display());
    }
  } else if (auto shown = id_after(action, show_action)) {
    const DownloadRow* row = row_of(list, *shown);
    if (row != nullptr && row->state == State::saved) reveal_download(app, row->path);
  } else if (auto opened = id_after(action, open_action)) {
    const DownloadRow* row = row_of(list, *opened);
    if (row != nullptr && row->state == State::saved) open_saved(app, *row);
  }
}

}  // namespace kv
