// Opens the GTK backend module beside this library only once it is needed, so that the
// single-instance check runs before the GUI stack is loaded.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "platform/backend.hpp"

namespace kv::platform {
namespace {

using CreateBackend = Backend* (*)();

void anchor() {}

}  // namespace

Result<std::unique_ptr<Backend>> load_gtk_backend() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) {
    return fail(Errc::not_found, "could not find the folder of the framework library");
  }
  std::error_code ec;
  auto self = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) self = info.dli_fname;
  const auto module_path = self.parent_path() / "libkv-platform-gtk.so";
  if (!std::filesystem::exists(module_path, ec)) {
    return fail(Errc::not_found, "the GTK backend is missing: " + module_path.string());
  }
  // The module stays loaded for the life of the process: the backend's code and the toolkit's
  // types must outlive every object they created.
  void* handle = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(Errc::failed, "could not load the GTK backend " + module_path.string() + ": " +
                                  (why != nullptr ? why : "unknown error"));
  }
  auto create = reinterpret_cast<CreateBackend>(dlsym(handle, "kv_platform_gtk_create"));
  if (create == nullptr) {
    return fail(Errc::failed, "the GTK backend " + module_path.string() + " has no kv_platform_gtk_create");
  }
  Backend* backend = create();
  if (backend == nullptr) return fail(Errc::failed, "the GTK backend could not be created");
  return std::unique_ptr<Backend>(backend);
}

}  // namespace kv::platform
