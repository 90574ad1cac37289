// Reading and writing the program's own small files without trusting what is at their names.
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "platform/core/fd.hpp"

namespace kv::platform::files {
namespace {

std::string reason(int error) { return std::strerror(error); }

using Fd = UniqueFd;

// What a name that is not a regular file is, for the message.
const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Result<> check_regular(const std::filesystem::path& path, const struct stat& info, std::size_t limit) {
  if (!S_ISREG(info.st_mode)) return fail(Errc::refused, path.string() + " is " + kind_of(info.st_mode));
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    return fail(Errc::failed, path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  return {};
}

// A name nobody can guess ahead of the write, hidden beside the file it becomes.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string suffix;
  auto bits = random();
  for (int i = 0; i < 16; ++i, bits >>= 4) suffix += digits[bits & 0xf];
  return path.parent_path() / ("." + path.filename().string() + ".tmp-" + suffix);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> read_small(const std::filesystem::path& path, std::size_t limit, Links links) {
  const bool follow = links == Links::follow;
  // Looked at before opening: opening a device or a FIFO can itself have effects.
  struct stat info {};
  if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return fail(Errc::not_found, path.string() + " does not exist");
    return fail(Errc::io, path.string() + ": " + reason(error));
  }
  if (auto ok = check_regular(path, info, limit); !ok) return std::unexpected(ok.error());

  // The name may have been swapped since: open without following or waiting, and look again.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW) | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) return fail(Errc::refused, path.string() + " is a link");
    if (error == ENOENT) return fail(Errc::not_found, path.string() + " does not exist");
    return fail(Errc::io, path.string() + ": " + reason(error));
  }
  if (::fstat(fd.get(), &info) != 0) return fail(Errc::io, path.string() + ": " + reason(errno));
  if (auto ok = check_regular(path, info, limit); !ok) return std::unexpected(ok.error());

  // The file may grow while it is read: one byte more than the limit tells.
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Errc::io, path.string() + ": " + reason(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) {
    return fail(Errc::failed, path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  text.resize(used);
  return text;
}

Result<> write_whole(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary;
  int opened = -1;
  // O_EXCL fails on any existing name, a link included, so nothing planted is ever written
  // through; a name taken by chance is simply drawn again.
  for (int attempt = 0; attempt < 8 && opened < 0; ++attempt) {
    temporary = temporary_beside(path);
    opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (opened < 0 && errno != EEXIST) break;
  }
  if (opened < 0)
    return fail(Errc::io, "could not create a file in " + path.parent_path().string() + ": " + reason(errno));
  Fd fd(opened);
  auto discard = [&](const std::string& step, int error) {
    ::unlink(temporary.c_str());
    return fail(Errc::io, "could not " + step + " " + path.string() + ": " + reason(error));
  };
  // Flushed before the rename, so that a crash never leaves an empty file under the old name.
  if (!write_all(fd.get(), text) || ::fdatasync(fd.get()) != 0) return discard("write", errno);
  if (::close(fd.release()) != 0) return discard("write", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard("replace", errno);
  return {};
}

namespace {

bool leftover_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

Result<std::size_t> remove_leftovers(const std::filesystem::path& folder, std::string_view prefix, LeftoverKind kind,
                                     std::chrono::system_clock::time_point changed_before) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(changed_before.time_since_epoch()).count();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::size_t{0};
    return fail(Errc::io, "cannot read " + folder.string() + ": " + reason(errno));
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(fd);
    return fail(Errc::io, "cannot read " + folder.string() + ": " + reason(error));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!leftover_name(name, prefix)) continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (info.st_uid != ::geteuid()) continue;
    const auto changed = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    if (changed >= before) continue;
    const bool wanted = kind == LeftoverKind::folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (wanted) names.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    if (kind == LeftoverKind::file) {
      if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
      continue;
    }
    // remove_all never follows a link: one that took the folder's place meanwhile goes itself.
    std::error_code error;
    if (std::filesystem::remove_all(folder / name, error) != static_cast<std::uintmax_t>(-1) && !error) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace kv::platform::files
