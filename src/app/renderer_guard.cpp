/*
 * Judges from two points in time alone whether one failure closely follows another.
 */
#include "src/app/renderer_guard.hpp"

#include <chrono>

namespace kv {
namespace {

constexpr std::chrono::seconds guard_window{20};

}  // namespace

bool renderer_failed_soon(std::optional<platform::MonoTime> last, platform::MonoTime now) {
  if (!last) return false;
  if (now < *last) return true;
  // The cast drops fractions: 19.9 s counts as 19 and is still soon, 20.0 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) < guard_window;
}

}  // namespace kv
