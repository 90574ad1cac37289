// The start-at-login service: the XDG autostart entry of this identifier.
#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/core/autostart.hpp"
#include "platform/core/program_path.hpp"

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
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::filesystem::path autostart_entry(const std::string& identifier) {
  return folders::config_home() / "autostart" / (identifier + ".desktop");
}

// The key that marks an entry as written by this program; any other entry is the user's own.
constexpr std::string_view written_mark = "X-KV-Switch-Written";

// The main group's keys of an entry, in order, with their values as written.
std::vector<std::pair<std::string, std::string>> main_group(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> keys;
  std::istringstream in(text);
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    keys.emplace_back(std::move(key), std::move(value));
  }
  return keys;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (point < least[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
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

std::string exec_for_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // A desktop finds the program by the Exec line as written, before `%%` becomes `%`, and
  // passes over an entry whose program it cannot find: a program path with a `%` is started
  // through env(1), which the desktop finds, and which gets the path with the `%` restored.
  if (program.string().find('%') != std::string::npos) argv.emplace_back("/usr/bin/env");
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return exec_value(argv);
}

EntryState read_entry(const std::string& text, bool is_link) {
  const auto keys = main_group(text);
  EntryState state;
  bool written = false;
  for (const auto& [key, value] : keys) {
    // Either switch keeps the session from starting the entry.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      state.enabled = false;
    }
    if (key == written_mark && value == "true") written = true;
  }
  // Entries this program wrote before it marked them: exactly its own five keys.
  static constexpr std::string_view earlier[] = {"Type", "Name", "Exec", "Terminal", "X-GNOME-Autostart-enabled"};
  bool earlier_form = keys.size() == std::size(earlier);
  for (std::size_t i = 0; earlier_form && i < keys.size(); ++i) earlier_form = keys[i].first == earlier[i];
  earlier_form =
      earlier_form && keys[0].second == "Application" && keys[3].second == "false" && keys[4].second == "true";
  state.ours = !is_link && (written || earlier_form);
  return state;
}

}  // namespace autostart

namespace {

struct Found {
  bool exists = false;
  bool is_link = false;
  autostart::EntryState state;
};

// The entry as it is on disk; a link (often into the user's dotfiles) is read through.
Result<Found> find_entry(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(Errc::io, "could not examine " + path.string() + ": " + ec.message());
    }
    return Found{};
  }
  const bool is_link = status.type() == std::filesystem::file_type::symlink;
  auto text = files::read_small(path, files::default_read_limit, files::Links::follow);
  if (!text) {
    // A link to nothing is no entry the session can start, but it is the user's.
    if (text.error().code == Errc::not_found && is_link) {
      return Found{.exists = true, .is_link = true, .state = {.enabled = false, .ours = false}};
    }
    return std::unexpected(text.error());
  }
  return Found{.exists = true, .is_link = is_link, .state = autostart::read_entry(*text, is_link)};
}

std::string whose(const Found& found, const std::filesystem::path& path) {
  return std::string(found.is_link ? "a link written by hand" : "written by hand") + " (" + path.string() + ")";
}

}  // namespace

Result<bool> App::autostart_enabled() const {
  if (!autostart_) return fail(Errc::unsupported, "the start-at-login service is not registered");
  auto found = find_entry(autostart_entry(context_.identifier));
  if (!found) return std::unexpected(found.error());
  return found->exists && found->state.enabled;
}

Result<> App::set_autostart(bool enabled) {
  if (!autostart_) return fail(Errc::unsupported, "the start-at-login service is not registered");
  const auto path = autostart_entry(context_.identifier);
  auto found = find_entry(path);
  if (!found) return std::unexpected(found.error());
  // The user's own entry is never written over nor removed: when it already does what is
  // asked, nothing is to do; otherwise the refusal says where it is.
  if (found->exists && !found->state.ours) {
    if (found->state.enabled == enabled) return {};
    return fail(Errc::refused, "the start-at-login entry is " + whose(*found, path) + " and " +
                                   (enabled ? "switched off" : "switched on") + "; it is left as it is");
  }
  if (!enabled) {
    if (!found->exists) return {};
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(Errc::io, "could not remove " + path.string() + ": " + ec.message());
    return {};
  }
  // The path the program was installed at, also after an upgrade replaced its file.
  const std::filesystem::path& program = program_path();
  if (!program.is_absolute()) return fail(Errc::not_found, "could not find the program's installed path");
  if (!valid_utf8(program.string())) {
    return fail(Errc::refused, "the program's path is not UTF-8, which a desktop entry cannot hold");
  }
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << entry_value(context_.product_name) << "\n"
        << "Exec=" << autostart::exec_for_program(program, autostart_->args) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n"
        << written_mark << "=true\n";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Errc::io, "could not create " + path.parent_path().string() + ": " + ec.message());
  return files::write_whole(path, entry.str());
}

}  // namespace kv::platform
