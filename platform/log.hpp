// The process-wide logging interface and the file sink of the logging service.
//
// Safe anywhere: records may come from any thread; the sink serialises them so each record is
// written as one whole line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kv::platform::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// True when a record at this level would be written; callers test this before formatting.
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  if (enabled(Level::error)) write(Level::error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  if (enabled(Level::warn)) write(Level::warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  if (enabled(Level::info)) write(Level::info, target, message);
}

// Settings of the logging service.
struct FileSinkConfig {
  Level level = Level::info;
  std::filesystem::path folder;  // created when missing
  std::string file_name;         // "<product>.log"
  std::uintmax_t size_limit = 1000000;
};

// Installs the file sink as the process-wide sink. Fails when the folder cannot be created or
// the file cannot be opened. Before a sink is installed every record is dropped.
Result<> install_file_sink(const FileSinkConfig& config);

// Formats one line, without the line break: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message",
// in UTC. `unix_seconds` is the wall-clock time of the record.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message);

// For tests: a sink that receives every record that passes the level filter.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
void install_sink(Level level, Sink sink);
void uninstall_sink();

}  // namespace kv::platform::log
