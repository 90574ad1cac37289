#include "src/app/data_files.hpp"

#include <string>
#include <system_error>

#include "src/app/logging.hpp"

namespace kv {

platform::Result<std::filesystem::path> data_file_path(const platform::App& app, std::string_view name) {
  std::filesystem::path folder = app.data_dir();
  // Without a home folder the XDG lookup yields nothing usable; a relative folder would land in
  // whatever the working directory happens to be.
  if (folder.empty() || !folder.is_absolute()) {
    return platform::fail(platform::Errc::not_found, "the application data folder cannot be determined");
  }
  return folder / name;
}

platform::Result<std::string> read_data_file(const platform::App& app, std::string_view name, std::size_t limit) {
  auto path = data_file_path(app, name);
  if (!path) return std::unexpected(path.error());
  return platform::files::read_small(*path, limit);
}

void save_data_file(const platform::App& app, std::string_view name, std::string_view text) {
  auto path = data_file_path(app, name);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);  // a failure shows in the write
  if (auto written = platform::files::write_whole(*path, text); !written) {
    log_warn("could not save " + std::string(name) + ": " + written.error().display());
  }
}

}  // namespace kv
