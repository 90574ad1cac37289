#include "src/app/data_files.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "src/app/logging.hpp"

namespace kv {

namespace {

// The streams report no reason of their own; the system's last error is the best one there is.
std::string last_error_text() {
  int error = errno;
  if (error == 0) return "write failed";
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

platform::Result<std::filesystem::path> data_file_path(const platform::App& app, std::string_view name) {
  std::filesystem::path folder = app.data_dir();
  // Without a home folder the XDG lookup yields nothing usable; a relative folder would land in
  // whatever the working directory happens to be.
  if (folder.empty() || !folder.is_absolute()) {
    return platform::fail(platform::Errc::not_found, "the application data folder cannot be determined");
  }
  return folder / name;
}

platform::Result<> write_file_whole(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  std::error_code ec;
  errno = 0;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return platform::fail(platform::Errc::io, last_error_text());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();  // flushes: a full disk shows up here
    if (!out) {
      auto error = last_error_text();
      std::filesystem::remove(temporary, ec);
      return platform::fail(platform::Errc::io, error);
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    auto error = ec.message();
    std::filesystem::remove(temporary, ec);
    return platform::fail(platform::Errc::io, error);
  }
  return {};
}

void save_data_file(const platform::App& app, std::string_view name, std::string_view text) {
  auto path = data_file_path(app, name);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);  // a failure shows in the write
  if (auto written = write_file_whole(*path, text); !written) {
    log_warn("could not save " + std::string(name) + ": " + written.error().display());
  }
}

}  // namespace kv
