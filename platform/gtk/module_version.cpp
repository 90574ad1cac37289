// The version this module was built as, in a section of its own: the program reads it from the
// file before it loads the module (platform/core/loader.cpp) and loads only its own version.
#ifndef KV_MODULE_VERSION
#error "KV_MODULE_VERSION names this module's version"
#endif

extern "C" {
[[gnu::used, gnu::section(".kv_module_version")]] const char kv_module_version[] = KV_MODULE_VERSION;
}
