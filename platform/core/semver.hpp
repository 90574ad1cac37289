// Semantic versions (SemVer 2.0.0): parsing and precedence.
//
// Safe anywhere; no allocation beyond the parsed record.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; never takes part in ordering
};

// Strict SemVer 2.0.0: three numbers without leading zeros, optional pre-release identifiers
// (no leading zeros in numeric ones) and build metadata of [0-9A-Za-z-]. No "v" prefix, no blanks.
std::optional<Version> parse(std::string_view text);

// Precedence: major, minor, patch, then pre-release (a version without one is greater; numeric
// identifiers compare as numbers and below alphanumeric ones; a longer list wins a tie). Build
// metadata is ignored, so 1.0.0+a and 1.0.0+b are equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace kv::platform::semver
