// The guard both webviews use against renderer failure loops: a failure soon after the one before
// it is handled apart from a first one.
//
// Safe anywhere: a pure function.
#pragma once

#include <optional>

#include "platform/types.hpp"

namespace kv {

// Soon: a previous failure is known and either `now` is earlier than it or fewer than 20 whole
// seconds have passed since it.
bool renderer_failed_soon(std::optional<platform::MonoTime> last, platform::MonoTime now);

}  // namespace kv
