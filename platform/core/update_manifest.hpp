// The update manifest served at the update endpoint, and the endpoint's placeholders.
//
// Safe anywhere. Error texts are the ones the updater reports to the user's log.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/semver.hpp"
#include "platform/error.hpp"

namespace kv::platform::update {

// A "platforms" member: the package for one platform key.
struct PlatformEntry {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct Manifest {
  std::string version_text;  // as served
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // carried as served; nothing reads it
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  PlatformEntry single;  // the top-level "url" and "signature" of the single-package form
};

struct Package {
  std::string url;
  std::string signature;
};

// Reads a manifest body. A body that is not a manifest fails with
// "failed to deserialize update response: {what is wrong}".
Result<Manifest> parse_manifest(std::string_view body);

// The package for this system: with "platforms", the entry under the first of `keys` present;
// otherwise the top-level "url" and "signature".
Result<Package> pick_package(const Manifest& manifest, const std::vector<std::string>& keys);

// "{target}-{arch}-{installer kind}", then "{target}-{arch}".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view kind);

struct EndpointValues {
  std::string current_version, target, arch, bundle_type;
};
// Replaces the placeholders, the percent-encoded forms first, then the plain ones.
std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values);

}  // namespace kv::platform::update
