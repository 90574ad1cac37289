/*
 * Turns a deployed JSON file into settings that the rest of the program can query. At start,
 * `load_managed_settings` finds the path, reads and parses the file, logs the collected lines and
 * stores the settings in the application, from where `managed_settings` answers. Reading and
 * parsing report problems as lines in their result instead of failing, so a bad file leaves the
 * defaults in force and start goes on.
 */
#include "src/app/managed.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "platform/files.hpp"
#include "src/app/log_text.hpp"
#include "src/app/logging.hpp"
#include "src/config/config.hpp"
#include "src/config/test_settings.hpp"

namespace kv {
namespace {

constexpr std::string_view file_name = "managed.json";

// The settings kept at start.
struct ManagedRecord {
  ManagedSettings settings;
};

// The path goes through `text_for_log` too, so an odd folder name cannot break the log line.
std::string ignoring(const std::filesystem::path& file, std::string_view what) {
  std::string line = "managed settings: ignoring ";
  line += what;
  line += " in ";
  line += text_for_log(file.string());
  return line;
}

// Matches a JSON string exactly, case included, against the listed names. Another type or an
// unlisted name gives nullopt, which the caller turns into a log line: for "updates", both "Off"
// and false are ignored.
template <class Policy>
std::optional<Policy> choice(const nlohmann::json& value,
                             std::initializer_list<std::pair<std::string_view, Policy>> names) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& [name, policy] : names) {
    if (text == name) return policy;
  }
  return std::nullopt;
}

// A value as it may appear in the log: short and clean, whatever the file holds.
std::string value_for_log(const nlohmann::json& value) {
  if (value.is_string()) return "\"" + text_for_log(value.get_ref<const std::string&>()) + "\"";
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  // Only numbers, booleans, null and the like get here. Escaping to ASCII and replacing invalid
  // UTF-8 keep `dump` from throwing.
  return text_for_log(value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

}  // namespace

ManagedRead parse_managed_settings(std::string_view text, const std::filesystem::path& file) {
  ManagedRead read;
  // Neither exceptions nor comments: a value that does not parse is the parser's "discarded".
  const auto document = nlohmann::json::parse(text, nullptr, false, false);
  if (document.is_discarded()) {
    read.ignored.push_back(ignoring(file, "the file (not JSON)"));
    return read;
  }
  // `items()` on an array would yield its indexes as keys, so ["off"] would be reported as an
  // unknown setting "0" without this check.
  if (!document.is_object()) {
    read.ignored.push_back(ignoring(file, "the file (not a JSON object)"));
    return read;
  }
  // Each key stands alone: {"updates": "off", "start_at_login": 1} turns updates off, leaves the
  // login choice at `user` and adds one line about the 1. When a key is repeated, the parser keeps
  // the last value.
  for (const auto& [key, value] : document.items()) {
    if (key == "updates") {
      if (auto policy = choice<UpdatesPolicy>(value, {{"self", UpdatesPolicy::self}, {"off", UpdatesPolicy::off}})) {
        read.settings.updates = *policy;
      } else {
        read.ignored.push_back(
            ignoring(file, "\"updates\": " + value_for_log(value) + " (expected \"self\" or \"off\")"));
      }
    } else if (key == "start_at_login") {
      if (auto policy = choice<StartAtLoginPolicy>(
              value,
              {{"user", StartAtLoginPolicy::user}, {"on", StartAtLoginPolicy::on}, {"off", StartAtLoginPolicy::off}})) {
        read.settings.start_at_login = *policy;
      } else {
        read.ignored.push_back(
            ignoring(file, "\"start_at_login\": " + value_for_log(value) + " (expected \"user\", \"on\" or \"off\")"));
      }
    } else {
      read.ignored.push_back(ignoring(file, "the unknown setting \"" + text_for_log(key) + "\""));
    }
  }
  return read;
}

ManagedRead read_managed_settings(const std::filesystem::path& file) {
  // An administrator's configuration tools often place the file as a link; it is read through,
  // and what it names must be a regular file as well.
  auto text = platform::files::read_small(file, managed_settings_limit, platform::files::Links::follow);
  if (!text) {
    // A missing file is the normal case on a computer without managed settings, so it adds no
    // line; other read errors do.
    if (text.error().code == platform::Errc::not_found) return {};
    ManagedRead read;
    read.ignored.push_back(ignoring(file, "the file (" + text_for_log(text.error().display()) + ")"));
    return read;
  }
  return parse_managed_settings(*text, file);
}

std::filesystem::path managed_settings_path() {
  if (auto folder = config::test::managed_settings_folder()) return std::filesystem::path(*folder) / file_name;
  return std::filesystem::path("/etc/xdg") / std::string(config::identifier()) / file_name;
}

void load_managed_settings(platform::App& app) {
  auto read = read_managed_settings(managed_settings_path());
  for (const auto& line : read.ignored) log_warn(line);
  app.manage<ManagedRecord>(ManagedRecord{read.settings});
}

ManagedSettings managed_settings(const platform::App& app) {
  const auto* record = app.try_get<ManagedRecord>();
  // No record exists until `load_managed_settings` has run, so earlier callers get the defaults.
  return record != nullptr ? record->settings : ManagedSettings{};
}

}  // namespace kv
