#include "platform/core/program_path.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace kv::platform {

const std::filesystem::path& program_path() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    std::string target = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return std::filesystem::path("/proc/self/exe");
    // The kernel marks a replaced program file this way; the new file has the old name.
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return std::filesystem::path(target);
  }();
  return path;
}

}  // namespace kv::platform
