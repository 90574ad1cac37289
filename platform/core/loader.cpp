// Opens the GTK backend module beside this library only once it is needed, so that the
// single-instance check runs before the GUI stack is loaded. The module must be of this
// program's version: a newer installation may have replaced it since the program started, and
// its code never runs in this one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <string>

#include "platform/backend.hpp"
#include "platform/installation.hpp"

#ifndef KV_MODULE_VERSION
#error "KV_MODULE_VERSION names the version the backend module must be of"
#endif

namespace kv::platform {
namespace {

using CreateBackend = Backend* (*)();

struct Fd {
  int value;
  ~Fd() {
    if (value >= 0) ::close(value);
  }
};

}  // namespace

Result<std::unique_ptr<Backend>> load_gtk_backend() {
  auto folder = installation::private_folder();
  if (!folder) return std::unexpected(folder.error());
  const auto module_path = *folder / "libkv-platform-gtk.so";
  // The file checked is the file loaded: opened once, its version read, then loaded through
  // its descriptor, so a module replaced in between is never the one that runs.
  Fd fd{::open(module_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (fd.value < 0) {
    if (errno == ENOENT) return fail(Errc::not_found, "the GTK backend is missing: " + module_path.string());
    return fail(Errc::io, "could not open the GTK backend " + module_path.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.value, &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(Errc::refused, "the GTK backend " + module_path.string() + " is not a regular file");
  }
  auto version = installation::module_version(fd.value);
  if (!version) return fail(Errc::failed, "the GTK backend " + module_path.string() + ": " + version.error().display());
  if (*version != KV_MODULE_VERSION) {
    return fail(Errc::failed, "the GTK backend " + module_path.string() + " is version " + *version +
                                  ", this program " + KV_MODULE_VERSION +
                                  ": another version was installed while it started; start it again");
  }
  // The module stays loaded for the life of the process: the backend's code and the toolkit's
  // types must outlive every object they created.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd.value);
  void* handle = dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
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
