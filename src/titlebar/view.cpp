/*
 * Keeps the main window's zoom, always-on-top and full-screen settings in step with the menus, the
 * backend and the data files. Zoom lives as a table index in ZoomLevel, which must be registered
 * before the zoom actions run; menu steps and changes reported by the webview both update it under
 * its lock, then save and show it. Always on top is stored as a marker file, while full screen is
 * an atomic flag that this code does not save.
 */
#include "src/titlebar/view.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/text.hpp"
#include "src/app/data_files.hpp"
#include "src/app/state.hpp"
#include "src/app/window.hpp"
#include "src/titlebar/state.hpp"

namespace kv {

namespace {

const std::string main_id(main_label);
// A real zoom file holds a few characters; anything far larger is not a number worth reading.
constexpr std::size_t zoom_file_limit = 4096;

constexpr auto trim = platform::trim_ascii;

std::size_t current_zoom_step(platform::App& app) {
  auto& zoom = app.get<ZoomLevel>();
  std::lock_guard lock(zoom.lock);
  return zoom.index;
}

// The step indexes the table unchecked, so callers must pass one below 11.
void set_console_zoom(platform::App& app, std::size_t step) {
  if (app.backend().has_webview(main_id)) (void)app.backend().set_zoom(main_id, zoom_factors[step]);
}

}  // namespace

std::size_t nearest_zoom_step(double factor) {
  // Without this, every comparison with NaN would be false and the search would end at step 0,
  // which is 50 %.
  if (std::isnan(factor)) return default_zoom_step;
  // Far outside the table every difference rounds to the same value, and the tie would pick
  // step 0 for a huge factor; the ends of the table are the nearest steps there anyway.
  factor = std::clamp(factor, zoom_factors.front(), zoom_factors.back());
  std::size_t best = 0;
  double best_difference = std::fabs(factor - zoom_factors[0]);
  for (std::size_t step = 1; step < zoom_factors.size(); ++step) {
    double difference = std::fabs(factor - zoom_factors[step]);
    // Strictly less, so a tie keeps the lower step: 1.375 lies midway between 1.25 and 1.5 and
    // gives step 7, which is 1.25.
    if (difference < best_difference) {
      best = step;
      best_difference = difference;
    }
  }
  return best;
}

std::optional<double> parse_zoom_text(std::string_view text) {
  text = trim(text);
  // std::from_chars takes no leading plus sign, so "+1.5" is read as "1.5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "1.5x" is refused. std::from_chars also reads "inf"
  // and "nan", hence the finite check.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

double load_zoom(const platform::App& app) {
  auto text = read_data_file(app, zoom_file, zoom_file_limit);
  if (!text) return 1.0;
  return parse_zoom_text(*text).value_or(1.0);
}

// A stored factor outside the table is still usable: 1.3 becomes step 7 (1.25) and 9 becomes step
// 10 (2.0).
void register_zoom_level(platform::App& app) { app.manage<ZoomLevel>(nearest_zoom_step(load_zoom(app))); }

void apply_stored_zoom(platform::App& app) {
  std::size_t step = default_zoom_step;
  {
    auto& zoom = app.get<ZoomLevel>();
    std::lock_guard lock(zoom.lock);
    step = zoom.index;
  }
  if (step != default_zoom_step) set_console_zoom(app, step);
}

std::string zoom_level_text(std::size_t step) {
  step = std::min(step, zoom_factors.size() - 1);
  // Rounded, since a product just under a whole number would lose a percent if it were cut off.
  return std::to_string(static_cast<int>(std::lround(zoom_factors[step] * 100))) + "%";
}

void show_zoom_level(platform::App& app, bool indicate) {
  if (app.try_get<ZoomLevel>() == nullptr) return;
  const std::string text = zoom_level_text(current_zoom_step(app));
  if (const auto* menus = app.try_get<BarMenus>()) {
    (void)app.backend().set_menu_item_detail(menus->view(), "zoom_reset", text);
  }
  // The text is digits and a percent sign, so it needs no escaping inside the script string.
  if (indicate) eval_in_titlebar(app, "__kv.zoomLevel(\"" + text + "\")");
}

void zoom_step(platform::App& app, int delta) {
  std::size_t step = default_zoom_step;
  {
    auto& zoom = app.get<ZoomLevel>();
    std::lock_guard lock(zoom.lock);
    // The sign of delta counts, not its size. At either end the step stays put, and a delta of 0
    // keeps the default step set above.
    if (delta > 0) {
      step = zoom.index < zoom_factors.size() - 1 ? zoom.index + 1 : zoom_factors.size() - 1;
    } else if (delta < 0) {
      step = zoom.index > 0 ? zoom.index - 1 : 0;
    }
    // Stored before the webview is told, so that on_zoom_changed, when it reports this same
    // factor, finds the step unchanged and does not save or show it again.
    zoom.index = step;
  }
  // The lock is released first: a backend that reports the change at once runs the observer,
  // which takes the same lock.
  set_console_zoom(app, step);
  save_data_file(app, zoom_file, zoom_texts[step]);
  show_zoom_level(app, true);
}

void on_zoom_changed(platform::App& app, double factor) {
  if (!std::isfinite(factor)) return;  // no factor worth remembering
  std::size_t step = nearest_zoom_step(factor);
  bool changed = false;
  {
    auto& zoom = app.get<ZoomLevel>();
    std::lock_guard lock(zoom.lock);
    // A change that stays nearest to the same step is ignored: at step 6 (1.1), a factor of 1.12
    // writes nothing, while 1.2 moves to step 7.
    changed = zoom.index != step;
    zoom.index = step;
  }
  if (!changed) return;
  save_data_file(app, zoom_file, zoom_texts[step]);
  show_zoom_level(app, true);
}

bool on_top_stored(const platform::App& app) {
  auto path = data_file_path(app, on_top_file);
  if (!path) return false;
  std::error_code ec;
  // The file's presence is the setting and its content is not read. With the error code, a failed
  // lookup counts as off instead of throwing.
  return std::filesystem::exists(*path, ec);
}

void apply_stored_on_top(platform::App& app) {
  if (on_top_stored(app) && app.backend().can_keep_above() && app.backend().has_window(main_id)) {
    (void)app.backend().set_always_on_top(main_id, true);
  }
}

void apply_on_top(platform::App& app) {
  auto* item = app.try_get<OnTopItem>();
  if (item == nullptr || !app.backend().has_window(main_id)) return;
  // The menu's check mark decides the new state; if it cannot be read, the setting is turned off
  // and the marker removed.
  bool on = app.backend().is_checked(item->item).value_or(false);
  (void)app.backend().set_always_on_top(main_id, on);
  if (on) {
    save_data_file(app, on_top_file, "1");
  } else if (auto path = data_file_path(app, on_top_file)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);  // a failure brings the setting back at the next start
  }
}

void toggle_full_screen(platform::App& app) {
  if (!app.backend().has_window(main_id)) return;
  auto& full_screen = app.get<FullScreen>().value;
  bool old_value = full_screen.load();
  // A failed exchange reloads old_value, so the retry flips the latest state. After the loop
  // old_value holds the state before the flip: true means full screen is being left.
  while (!full_screen.compare_exchange_weak(old_value, !old_value)) {
  }
  if (old_value) {
    if (auto* revealed = app.try_get<BarRevealed>()) revealed->value.store(false);
  }
  (void)app.backend().set_fullscreen(main_id, !old_value);
  layout_webviews(app);
  // Reads the flag again, so it has to come after the flip.
  show_full_screen_mark(app);
  if (!old_value) show_full_screen_hint(app);
}

void show_full_screen_mark(platform::App& app) {
  const auto* item = app.try_get<FullScreenItem>();
  if (item == nullptr) return;
  (void)app.backend().set_checked(item->item, app.get<FullScreen>().value.load());
}

}  // namespace kv
