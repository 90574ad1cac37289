// The single-instance service: a per-user lock and Unix socket keyed by the identifier.
//
// Uses nothing of the GUI stack, so a second launch ends within milliseconds.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace kv::platform::single_instance {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// Holds the lock and accepts second launches on a thread of its own; destroying it stops the
// thread, removes the socket and releases the lock.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

enum class Outcome { first, handed_over };

// Tries to become the first instance for `identifier` in `folder` (the runtime folder).
// handed_over: another instance holds the lock and has received `launch`; the caller ends.
// first: the lock is held by `*listener`, which calls `on_launch` (on its own thread) for every
// later launch until it is destroyed.
Result<Outcome> acquire(const std::filesystem::path& folder, const std::string& identifier,
                        const Launch& launch, std::function<void(Launch)> on_launch,
                        std::unique_ptr<Listener>& listener);

void release(std::unique_ptr<Listener>& listener);

}  // namespace kv::platform::single_instance
