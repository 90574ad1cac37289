// A module that needs GObject, loaded for the first time while the process ends.
#include <glib-object.h>

extern "C" [[gnu::visibility("default")]] GType kv_test_gobject_user() { return g_object_get_type(); }
