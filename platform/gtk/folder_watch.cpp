// Folder watches: a GIO file monitor per folder (inotify underneath), each change handed to its
// callback on the main loop. The monitors live as long as the program.
#include <gio/gio.h>

#include <memory>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"

namespace kv::platform::gtk {
namespace {

struct Watch {
  std::function<void()> changed;
};

void folder_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
  switch (event) {
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
    case G_FILE_MONITOR_EVENT_DELETED:
    case G_FILE_MONITOR_EVENT_CREATED:
    case G_FILE_MONITOR_EVENT_MOVED_IN:
    case G_FILE_MONITOR_EVENT_MOVED_OUT:
    case G_FILE_MONITOR_EVENT_RENAMED:
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
      static_cast<Watch*>(data)->changed();
      break;
    default:  // a write in progress: its CHANGES_DONE_HINT follows
      break;
  }
}

}  // namespace

Result<> GtkBackend::watch_folder(const std::filesystem::path& folder, std::function<void()> changed) {
  GFile* file = g_file_new_for_path(folder.c_str());
  ErrorRef error;
  GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, error.out());
  g_object_unref(file);
  if (monitor == nullptr) {
    const std::string why = error ? error.message() : "unknown error";
    return fail(Errc::io, "could not watch " + folder.string() + ": " + why);
  }
  // The program's life: the monitor and its callback are never freed.
  auto* watch = new Watch{std::move(changed)};
  g_signal_connect(monitor, "changed", G_CALLBACK((guarded_fn<"folder changed", folder_changed>())), watch);
  return {};
}

}  // namespace kv::platform::gtk
