#include "platform/gtk/guard.hpp"

#include <string>

#include "platform/log.hpp"

namespace kv::platform::gtk {

void report_callback_failure(const char* place, const char* what) noexcept {
  try {
    std::string line = std::string(place) + " threw";
    if (what != nullptr) line += std::string(": ") + what;
    log::error("kv_platform_gtk", line);
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

}  // namespace kv::platform::gtk
