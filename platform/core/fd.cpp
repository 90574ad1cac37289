/*
 * Stores the new descriptor before closing the old one, and joins a caller's words to strerror's
 * text.
 */
#include "platform/core/fd.hpp"

#include <unistd.h>

#include <cstring>

namespace kv::platform {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

std::string errno_text(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace kv::platform
