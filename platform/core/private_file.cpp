/*
 * Makes a folder private to the current user and manages temporary files that are removed along
 * with their guard object. TempFile::create does not check the folder, so a caller who needs a
 * private one calls ensure_private_folder first. A TempFile owns both a descriptor and a path:
 * close gives up the descriptor early, while the destructor releases whatever is still held.
 */
#include "platform/core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core/fd.hpp"

namespace kv::platform::private_file {
namespace {

Error io_error(std::string what) { return Error{Errc::io, errno_text(what)}; }

}  // namespace

Result<> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return fail(Errc::io, "cannot create " + folder.parent_path().string() + ": " + error.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(io_error("cannot create " + folder.string()));
  // Checked through a descriptor of the folder itself, so a link put in its place is never followed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("not a private folder: " + folder.string()));
  struct stat info {};
  Result<> outcome;
  // Results are collected in outcome so that the descriptor is closed on one path. Ownership comes
  // before mode: a folder of this user at 0755 has 0755 & 077 = 055 and is narrowed to 0700 rather
  // than refused.
  if (::fstat(fd, &info) != 0) {
    outcome = std::unexpected(io_error("cannot inspect " + folder.string()));
  } else if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    outcome = fail(Errc::refused, "not a private folder (another owner): " + folder.string());
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    outcome = std::unexpected(io_error("cannot make " + folder.string() + " private"));
  }
  ::close(fd);
  return outcome;
}

Result<TempFile> TempFile::create(const std::filesystem::path& folder, const std::string& prefix) {
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  // mkostemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file 0600 with O_EXCL, so it is new and ours.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("cannot create a file in " + folder.string()));
  if (::fchmod(fd, 0600) != 0) {
    ::unlink(name.data());
    ::close(fd);
    return std::unexpected(io_error("cannot restrict " + std::string(name.data())));
  }
  return TempFile(std::filesystem::path(name.data()), fd);
}

// The source keeps -1 and an empty path, so its destructor neither closes nor unlinks what now
// belongs to the new guard.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Carries on after a partial write until all bytes are out. A result of 0 counts as failure, which
// keeps the loop from spinning without progress.
Result<> TempFile::write(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd_, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return std::unexpected(io_error("cannot write " + path_.filename().string()));
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

// fd_ is cleared before closing, so the destructor does not close the same number again, even
// after an error. A second call succeeds and does nothing.
Result<> TempFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(io_error("cannot write " + path_.filename().string()));
  return {};
}

}  // namespace kv::platform::private_file
