#include "src/app/start_mode.hpp"

#include <algorithm>

namespace kv {

StartMode start_mode_from(std::span<const std::string> args) {
  const bool minimised = std::ranges::find(args, minimized_argument) != args.end();
  return minimised ? StartMode::minimised : StartMode::visible;
}

}  // namespace kv
