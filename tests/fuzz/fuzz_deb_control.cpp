// libFuzzer target: the Debian package's control reader (the ar archive, the control member in
// each compression, the control file's fields).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/core/deb_control.hpp"

namespace {

bool version_text(const std::string& version) {
  if (version.empty() || version.size() > 256) return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == '+' || c == '-' || c == '~' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::platform;
  // Whatever the bytes, a version given is one line of version characters.
  if (auto version = deb::package_version(std::span<const unsigned char>(data, size))) {
    if (!version_text(*version)) std::abort();
  }
  if (auto version = deb::control_version(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (!version_text(*version)) std::abort();
  }
  return 0;
}
