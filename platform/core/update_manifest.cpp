/*
 * Turns the body of an update response into a checked Manifest, then picks one package out of it.
 * parse_manifest checks the type of each field it reads but lets urls and signatures be absent;
 * pick_package is where a missing or empty one becomes an error, and only for the entry it
 * selects. platform_keys builds the keys it tries, the most specific first. expand_endpoint works
 * apart from these, filling the placeholders of an endpoint's address. Nothing here keeps state
 * between calls.
 */
#include "platform/core/update_manifest.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace kv::platform::update {
namespace {

using nlohmann::json;

std::unexpected<Error> not_a_manifest(std::string_view what) {
  return fail(Errc::parse, "failed to deserialize update response: " + std::string(what));
}

// An optional text member; null counts as absent. False when present with another type.
bool optional_text(const json& object, const char* name, std::optional<std::string>& out) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Stepping over the inserted text keeps a value that itself contains `from` from being matched
  // again without end. `from` must not be empty, since an empty text matches at every position.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// The parser's message without its "[json.exception.parse_error.101] " prefix.
std::string parse_message(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view body) {
  // No JSON text holds a raw NUL byte; the parser would stop reading at one.
  if (body.find('\0') != std::string_view::npos) return not_a_manifest("the text holds a NUL byte");
  json document;
  // The parser reports bad syntax by throwing; catching it here turns that into an ordinary error
  // result for the caller.
  try {
    document = json::parse(body.begin(), body.end());
  } catch (const json::exception& error) {
    return not_a_manifest(parse_message(error.what()));
  }
  if (!document.is_object()) return not_a_manifest("the manifest is not a JSON object");

  Manifest manifest;
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) {
    return not_a_manifest("missing field `version` (a text)");
  }
  manifest.version_text = version->get<std::string>();
  auto parsed = semver::parse(manifest.version_text);
  if (!parsed) return not_a_manifest("`version` is not a semantic version");
  manifest.version = std::move(*parsed);

  if (!optional_text(document, "notes", manifest.notes)) return not_a_manifest("`notes` is not a text");
  if (!optional_text(document, "pub_date", manifest.pub_date)) return not_a_manifest("`pub_date` is not a text");
  if (!optional_text(document, "url", manifest.single.url)) return not_a_manifest("`url` is not a text");
  if (!optional_text(document, "signature", manifest.single.signature)) {
    return not_a_manifest("`signature` is not a text");
  }

  // Null leaves `platforms` unset, so pick_package uses the top-level fields. An empty object `{}`
  // does set it, to an empty map, and pick_package then finds no key.
  if (const auto platforms = document.find("platforms"); platforms != document.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return not_a_manifest("`platforms` is not an object");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, value] : platforms->items()) {
      // One malformed entry fails the whole manifest, even when it belongs to a platform this
      // system would not pick.
      if (!value.is_object()) return not_a_manifest("platform `" + key + "` is not an object");
      PlatformEntry entry;
      if (!optional_text(value, "url", entry.url)) return not_a_manifest("`url` of `" + key + "` is not a text");
      if (!optional_text(value, "signature", entry.signature)) {
        return not_a_manifest("`signature` of `" + key + "` is not a text");
      }
      entries.emplace(key, std::move(entry));
    }
    manifest.platforms = std::move(entries);
  }
  return manifest;
}

Result<Package> pick_package(const Manifest& manifest, const std::vector<std::string>& keys) {
  const PlatformEntry* entry = &manifest.single;
  if (manifest.platforms) {
    // Once `platforms` is present the top-level package is no longer a fallback: if no key
    // matches, the result is an error even when `single` is complete.
    entry = nullptr;
    for (const auto& key : keys) {
      if (auto found = manifest.platforms->find(key); found != manifest.platforms->end()) {
        entry = &found->second;
        // The first key present decides. If its entry lacks a url or signature the call fails
        // below; the later, more general keys are not tried.
        break;
      }
    }
    if (entry == nullptr) {
      std::string tried;
      for (const auto& key : keys) tried += (tried.empty() ? "" : ", ") + key;
      return fail(Errc::not_found,
                  "None of the fallback platforms `[" + tried + "]` were found in the response `platforms` object");
    }
  }
  if (!entry->url || entry->url->empty()) {
    return fail(Errc::not_found, "the `url` field was not set on the updater response");
  }
  if (!entry->signature || entry->signature->empty()) {
    return fail(Errc::not_found, "the `signature` field was not set on the updater response");
  }
  return Package{*entry->url, *entry->signature};
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view kind) {
  const std::string base = std::string(target) + "-" + std::string(arch);
  return {base + "-" + std::string(kind), base};
}

std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values) {
  std::string text(endpoint);
  // Pointers avoid copying the values; they stay valid because `values` outlives this call.
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type},
  };
  for (const auto& [name, value] : names) {
    // The match is exact, upper-case hex digits included: `%7B%7Btarget%7D%7D` is replaced,
    // `%7b%7btarget%7d%7d` is not.
    replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", *value);
  }
  for (const auto& [name, value] : names) {
    replace_all(text, "{{" + std::string(name) + "}}", *value);
  }
  return text;
}

}  // namespace kv::platform::update
