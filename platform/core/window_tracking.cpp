// The window-state service: saved placements applied to windows as they are created, the normal
// geometry tracked through their events, and the file written whole at the exit.
#include "platform/core/window_tracking.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/log.hpp"

namespace kv::platform {

std::unique_ptr<App::WindowStateData> App::read_window_state(std::filesystem::path path) {
  auto data = std::make_unique<WindowStateData>();
  data->path = std::move(path);
  // A missing file is the first start; anything else unreadable is no saved state either, and
  // is replaced by the next save.
  auto text = files::read_small(data->path);
  if (text) {
    data->saved = window_state::parse(*text);
  } else if (text.error().code != Errc::not_found) {
    log::warn("kv_platform", "window state not read: " + text.error().display());
  }
  return data;
}

void App::window_created(const std::string& label) {
  if (!window_state_ || !window_state_data_) return;
  auto& data = *window_state_data_;
  const WindowStateService& service = *window_state_;
  TrackedWindow tracked;
  if (auto size = backend_->inner_size(label)) tracked.normal_size = *size;
  if (auto position = backend_->outer_position(label)) tracked.normal_position = *position;

  if (auto saved = data.saved.find(label); saved != data.saved.end()) {
    // The toolkit keeps the window at or above its minimum size, so the floor here only keeps a
    // hostile zero out.
    const auto placement = window_state::sanitize(saved->second, PhysicalSize{1, 1}, backend_->monitors());
    if (service.size && backend_->set_inner_size(label, placement.size)) {
      if (auto size = backend_->inner_size(label)) tracked.normal_size = *size;
    }
    if (service.position && placement.position && backend_->set_position(label, *placement.position)) {
      tracked.normal_position = *placement.position;
    }
    if (service.maximized && placement.maximized && backend_->maximize(label)) tracked.maximized = true;
    if (service.fullscreen && placement.fullscreen && backend_->set_fullscreen(label, true)) {
      tracked.fullscreen = true;
    }
    if (service.visible) {
      if (saved->second.visible) {
        (void)backend_->show(label);
      } else {
        (void)backend_->hide(label);
      }
    }
  }
  data.windows[label] = tracked;
}

void App::track_window_event(const std::string& label, const WindowEvent& event) {
  if (!window_state_data_) return;
  auto it = window_state_data_->windows.find(label);
  if (it == window_state_data_->windows.end()) return;
  TrackedWindow& tracked = it->second;
  if (event.kind != WindowEvent::Kind::resized && event.kind != WindowEvent::Kind::moved) return;
  tracked.maximized = backend_->is_maximized(label).value_or(tracked.maximized);
  tracked.fullscreen = backend_->is_fullscreen(label).value_or(tracked.fullscreen);
  // Only a normal window's geometry is worth restoring; a maximized one comes back maximized.
  if (tracked.maximized || tracked.fullscreen) return;
  if (event.kind == WindowEvent::Kind::resized) {
    tracked.normal_size = event.size;
    if (auto position = backend_->outer_position(label)) tracked.normal_position = *position;
  } else {
    tracked.normal_position = event.position;
  }
}

Result<> App::write_window_state() {
  if (!window_state_ || !window_state_data_) return {};
  auto& data = *window_state_data_;
  if (data.windows.empty()) return {};
  // Windows not created in this run keep what the file said about them.
  window_state::File file = data.saved;
  for (auto& [label, tracked] : data.windows) {
    if (!backend_->has_window(label)) continue;
    const bool maximized = backend_->is_maximized(label).value_or(tracked.maximized);
    const bool fullscreen = backend_->is_fullscreen(label).value_or(tracked.fullscreen);
    const auto position = backend_->outer_position(label);
    if (!maximized && !fullscreen) {
      if (auto size = backend_->inner_size(label)) tracked.normal_size = *size;
      if (position) tracked.normal_position = *position;
    }
    window_state::Entry entry;
    if (auto old = data.saved.find(label); old != data.saved.end()) entry = old->second;
    entry.width = tracked.normal_size.width;
    entry.height = tracked.normal_size.height;
    const PhysicalPosition current = position.value_or(tracked.normal_position);
    entry.x = current.x;
    entry.y = current.y;
    entry.prev_x = tracked.normal_position.x;
    entry.prev_y = tracked.normal_position.y;
    entry.maximized = maximized;
    entry.fullscreen = fullscreen;
    entry.visible = backend_->is_visible(label).value_or(entry.visible);
    entry.decorated = backend_->is_decorated(label).value_or(entry.decorated);
    file[label] = entry;
  }
  std::error_code ec;
  std::filesystem::create_directories(data.path.parent_path(), ec);  // a failure shows in the write
  return files::write_whole(data.path, window_state::serialize(file));
}

}  // namespace kv::platform
