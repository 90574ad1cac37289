// Where the running program was started from, for starting it again after an update.
#pragma once

#include <filesystem>

namespace kv::platform {

// Safe anywhere. The program's path as it was when first asked (call it early): an update that
// replaced the program file leaves the running process pointing at the old, deleted file, while
// the new program sits at this same path.
const std::filesystem::path& program_path();

}  // namespace kv::platform
