// The version a Debian package gives itself in its control data, private to the framework core.
//
// A .deb is an ar archive: "debian-binary" ("2.x"), then the control member control.tar with
// no compression or with gzip, xz or zstd, then the data. The control member's file "control"
// holds the package's fields; its Version is what dpkg installs it as. Everything is hostile
// input: sizes are capped before anything is read into memory, only the member and the file
// named are looked at, and no byte is written anywhere.
//
// Safe anywhere: pure functions over the file or the bytes given.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kv::platform::deb {

// Far above any real control member (a few KiB) or control file; a larger one is refused.
inline constexpr std::size_t control_member_limit = 4 << 20;
inline constexpr std::size_t control_file_limit = 256 * 1024;

// The Version field of the package at `package`. Errors: parse (not a package or no version
// to be found in it, with the reason), io (the file cannot be read).
Result<std::string> package_version(const std::filesystem::path& package);

// The same from the package's bytes.
Result<std::string> package_version(std::span<const unsigned char> package);

// The Version field of a control file's first paragraph: one line, not empty, of the
// characters a Debian version may hold, given once.
Result<std::string> control_version(std::string_view control);

}  // namespace kv::platform::deb
