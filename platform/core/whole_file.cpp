/*
 * Replaces a file's content in one step, so that a failed write leaves the old file in place.
 */
#include "platform/core/whole_file.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace kv::platform {

Result<> write_whole(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Errc::io, "could not create " + path.parent_path().string() + ": " + ec.message());
  auto temporary = path;
  // The process id keeps two processes that save the same path from sharing a temporary file.
  temporary += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered bytes out now, so that a failed write shows in the check below, before the
    // rename.
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return fail(Errc::io, "could not write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail(Errc::io, "could not replace " + path.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace kv::platform
