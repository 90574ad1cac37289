#include "src/app/start_mode.hpp"

#include <algorithm>
#include <fstream>

namespace kv {

StartMode start_mode_from(std::span<const std::string> args) {
  const bool minimised = std::ranges::find(args, minimized_argument) != args.end();
  return minimised ? StartMode::minimised : StartMode::visible;
}

std::vector<std::string> process_arguments() {
  // The entry point takes no arguments, so they are read back from the process itself: Linux
  // keeps them NUL-separated, the program name first.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace kv
