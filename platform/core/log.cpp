// The process-wide log sink and the file sink of the logging service.
#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

namespace kv::platform::log {
namespace {

// 0: no sink installed, every record is dropped.
std::atomic<int> active_level{0};

// The installed sink. Never destroyed: toolkit and worker threads may still log while the
// process ends (GIO loading a module during the exit was seen writing to a sink that static
// destruction had already closed, and locking its destroyed mutex).
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
};
Installed& installed() {
  static auto* instance = new Installed();
  return *instance;
}

// Opens the log for appending (or empty when `truncate`) only if it is, or becomes, a regular
// file: a FIFO at its name would hold the start until some reader came, a link could point
// anywhere. Sets errno and returns nullptr otherwise.
std::FILE* open_log(const std::filesystem::path& path, bool truncate) {
  const int flags =
      O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

struct FileSink {
  std::filesystem::path path;
  std::uintmax_t size_limit = 0;
  std::FILE* file = nullptr;
  std::uintmax_t size = 0;
  std::mutex mutex;

  ~FileSink() {
    if (file != nullptr) std::fclose(file);
  }

  // Keep one: a file grown beyond the limit is deleted and a new empty one takes its name.
  void rotate_if_needed() {
    if (size <= size_limit) return;
    if (file != nullptr) std::fclose(file);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    file = open_log(path, true);
    size = 0;
  }

  void write_line(const std::string& line) {
    std::lock_guard lock(mutex);
    rotate_if_needed();
    if (file == nullptr) file = open_log(path, false);  // the folder may have come back
    if (file == nullptr) return;
    std::string record = line;
    record.push_back('\n');
    size += std::fwrite(record.data(), 1, record.size(), file);
    std::fflush(file);
  }
};

int level_value(Level level) { return static_cast<int>(level); }

void install(Level level, Sink sink) {
  auto shared = std::make_shared<Sink>(std::move(sink));
  std::lock_guard lock(installed().mutex);
  installed().sink = std::move(shared);
  active_level.store(level_value(level));
}

// A record is one line: line breaks inside a message (a page title, an engine error) must not
// start what would read as a record of its own.
std::string one_line(std::string_view message) {
  std::string text(message);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

bool enabled(Level level) { return level_value(level) <= active_level.load(); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(installed().mutex);
    sink = installed().sink;
  }
  if (sink && *sink) (*sink)(level, target, message);
}

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string line = stamp;
  line += "[";
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += one_line(message);
  return line;
}

Result<> install_file_sink(const FileSinkConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.folder, ec);
  if (ec) {
    return fail(Errc::io, "could not create the log folder " + config.folder.string() + ": " + ec.message());
  }
  auto sink = std::make_shared<FileSink>();
  sink->path = config.folder / config.file_name;
  sink->size_limit = config.size_limit;
  sink->file = open_log(sink->path, false);
  if (sink->file == nullptr) {
    const int error = errno;
    return fail(Errc::io, "could not open the log file " + sink->path.string() + ": " +
                              (error == EINVAL || error == ELOOP || error == ENXIO ? "not a regular file"
                                                                                   : std::strerror(error)));
  }
  auto size = std::filesystem::file_size(sink->path, ec);
  sink->size = ec ? 0 : size;
  install(config.level, [sink](Level level, std::string_view target, std::string_view message) {
    sink->write_line(format_line(static_cast<std::int64_t>(std::time(nullptr)), level, target, message));
  });
  return {};
}

void install_sink(Level level, Sink sink) { install(level, std::move(sink)); }

void uninstall_sink() {
  std::lock_guard lock(installed().mutex);
  installed().sink.reset();
  active_level.store(0);
}

}  // namespace kv::platform::log
