#include "platform/gtk/renderer_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace kv::platform::gtk {
namespace {

// The kernel's largest process number (PID_MAX_LIMIT on 64-bit systems).
constexpr std::int64_t largest_pid = 4 * 1024 * 1024;
// /proc/PID/stat is a line of some fifty numbers after a name of at most 64 bytes; statm is
// seven numbers. Anything longer is not what it should be.
constexpr std::size_t stat_limit = 2048;
constexpr std::size_t statm_limit = 256;

std::optional<std::uint64_t> number_at(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!text.empty() && text.front() != ' ' && text.front() != '\n') return std::nullopt;
  return value;
}

// Reads at most `limit` bytes from the start of `fd`: fewer than `limit` + 1, or it is refused.
Result<std::string> read_capped(int fd, std::size_t limit, const std::string& what) {
  std::string text(limit + 1, '\0');
  ssize_t n = -1;
  do {
    n = ::pread(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A /proc file of a process that has ended reads as nothing, or fails with ESRCH.
  if (n == 0 || (n < 0 && errno == ESRCH)) return fail(Errc::not_found, what + ": the process has ended");
  if (n < 0) return fail(Errc::io, errno_text(what));
  if (static_cast<std::size_t>(n) > limit) return fail(Errc::parse, what + " is longer than it can be");
  text.resize(static_cast<std::size_t>(n));
  return text;
}

Result<UniqueFd> open_in(int folder, const char* name, const std::string& what) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ESRCH) return fail(Errc::not_found, what + ": the process has ended");
    return fail(Errc::io, errno_text(what));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(Errc::io, errno_text(what));
  if (!S_ISREG(info.st_mode)) return fail(Errc::refused, what + " is not a regular file");
  return fd;
}

}  // namespace

std::optional<long> stat_parent(std::string_view stat) {
  // "PID (NAME) STATE PPID ...": the name ends at the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  if (rest.size() < 3 || rest[0] != ' ' || rest[1] == ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const auto parent = number_at(rest);
  if (!parent || *parent > static_cast<std::uint64_t>(largest_pid)) return std::nullopt;
  return static_cast<long>(*parent);
}

std::optional<std::uint64_t> statm_resident_pages(std::string_view statm) {
  const auto size = number_at(statm);
  if (!size) return std::nullopt;
  const auto resident = number_at(statm);
  if (!resident || *resident > *size) return std::nullopt;
  return resident;
}

Result<UniqueFd> open_child_statm(std::int64_t pid) {
  const std::string what = "process " + std::to_string(pid);
  if (pid <= 1 || pid > largest_pid) return fail(Errc::refused, what + " is no process number");
  if (pid == ::getpid()) return fail(Errc::refused, what + " is this process itself");
  // The folder's descriptor names one process: the parent read through it and the statm opened
  // through it are that process's, whatever becomes of the number.
  const std::string path = "/proc/" + std::to_string(pid);
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return fail(Errc::not_found, what + " does not exist");
    return fail(Errc::io, errno_text(what));
  }
  auto stat = open_in(folder.get(), "stat", what + "'s stat");
  if (!stat) return std::unexpected(stat.error());
  auto text = read_capped(stat->get(), stat_limit, what + "'s stat");
  if (!text) return std::unexpected(text.error());
  const auto parent = stat_parent(*text);
  if (!parent) return fail(Errc::parse, what + "'s stat does not name its parent");
  if (*parent != ::getpid()) return fail(Errc::refused, what + " is not a child of this process");
  auto statm = open_in(folder.get(), "statm", what + "'s statm");
  if (!statm) return std::unexpected(statm.error());
  // Read once now: a statm that does not read as one never stands for the process.
  auto first = read_capped(statm->get(), statm_limit, what + "'s statm");
  if (!first) return std::unexpected(first.error());
  if (!statm_resident_pages(*first)) return fail(Errc::parse, what + "'s statm is not of the usual form");
  return std::move(*statm);
}

Result<std::uint64_t> resident_bytes(int statm) {
  auto text = read_capped(statm, statm_limit, "the web process's statm");
  if (!text) return std::unexpected(text.error());
  const auto pages = statm_resident_pages(*text);
  if (!pages) return fail(Errc::parse, "the web process's statm is not of the usual form");
  const long page = ::sysconf(_SC_PAGESIZE);
  return *pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace kv::platform::gtk
