// The start-at-login service: the XDG autostart entry of this identifier.
#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/core/autostart.hpp"

#include "platform/app.hpp"
#include "platform/core/folders.hpp"
#include "platform/files.hpp"

namespace kv::platform {
namespace {

// Desktop-entry Exec quoting: an argument with a reserved character goes in double quotes with
// `"`, `` ` ``, `$` and `\` escaped; `%` is doubled so it is never read as a field code.
std::string exec_argument(const std::string& arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string text;
  for (char c : arg) {
    if (c == '%') {
      text += "%%";
    } else {
      text += c;
    }
  }
  if (!text.empty() && text.find_first_of(reserved) == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The string escapes of a desktop-entry value, applied after the Exec quoting.
std::string entry_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::filesystem::path autostart_entry(const std::string& identifier) {
  return folders::config_home() / "autostart" / (identifier + ".desktop");
}

}  // namespace

namespace autostart {

std::string exec_value(const std::vector<std::string>& argv) {
  std::string exec;
  for (const auto& arg : argv) {
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(arg);
  }
  return entry_value(exec);
}

}  // namespace autostart

Result<bool> App::autostart_enabled() const {
  if (!autostart_) return fail(Errc::unsupported, "the start-at-login service is not registered");
  const auto path = autostart_entry(context_.identifier);
  auto text = files::read_small(path);
  if (!text) {
    if (text.error().code == Errc::not_found) return false;
    return std::unexpected(text.error());
  }
  std::istringstream in(*text);
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Either switch keeps the session from starting the entry.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return false;
  }
  return true;
}

Result<> App::set_autostart(bool enabled) {
  if (!autostart_) return fail(Errc::unsupported, "the start-at-login service is not registered");
  const auto path = autostart_entry(context_.identifier);
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(Errc::io, "could not remove " + path.string() + ": " + ec.message());
    return {};
  }
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Errc::io, "could not find the program: " + ec.message());
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), autostart_->args.begin(), autostart_->args.end());
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << entry_value(context_.product_name) << "\n"
        << "Exec=" << autostart::exec_value(argv) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Errc::io, "could not create " + path.parent_path().string() + ": " + ec.message());
  return files::write_whole(path, entry.str());
}

}  // namespace kv::platform
