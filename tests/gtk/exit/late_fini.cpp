// A library without GLib whose exit-time destructor runs a hook. It is a dependency of
// exit_race.cpp's module listed after GObject, so the loader ends it after GObject: the hook runs
// while the process's libraries are being ended, GObject's already marked as not started.
extern "C" {
[[gnu::visibility("default")]] void (*kv_test_late_fini_hook)() = nullptr;
}

namespace {

[[gnu::destructor]] void run_the_hook() {
  if (kv_test_late_fini_hook != nullptr) kv_test_late_fini_hook();
}

}  // namespace
