// Needs GObject first and late_fini.cpp's library after it (their order in the link), which
// makes the loader end that library after GObject.
#include <glib-object.h>

extern "C" {
extern void (*kv_test_late_fini_hook)();

[[gnu::visibility("default")]] void kv_test_on_late_fini(void (*hook)()) {
  if (g_type_from_name("GObject") == 0) return;  // never: GObject registers itself at its start
  kv_test_late_fini_hook = hook;
}
}
