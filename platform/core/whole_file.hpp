// Private to the framework core: files written whole. Safe anywhere.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace kv::platform {

// Writes the file whole: a temporary file in the same folder, then a rename over the old one.
Result<> write_whole(const std::filesystem::path& path, const std::string& text);

}  // namespace kv::platform
