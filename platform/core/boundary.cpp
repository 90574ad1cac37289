#include "platform/boundary.hpp"

#include <string>

#include "platform/log.hpp"

namespace kv::platform {

void report_escaped(std::string_view target, std::string_view place, const char* what) noexcept {
  try {
    std::string line = std::string(place) + " threw";
    if (what != nullptr) line += std::string(": ") + what;
    log::error(target, line);
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

}  // namespace kv::platform
