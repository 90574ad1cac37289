// Work that needs a thread of its own with a stack larger than the default.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/error.hpp"

namespace kv::platform {

// Runs `job` on a new thread with a stack of `stack_size` bytes and waits for it to end.
// Fails with Errc::unsupported when no such thread can be started; `job` then never runs. An
// exception thrown by `job` ends at the thread's edge (logged, platform/boundary.hpp) and fails
// the call with Errc::failed.
Result<> run_with_stack(std::size_t stack_size, std::function<void()> job);

}  // namespace kv::platform
