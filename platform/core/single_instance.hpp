// The single-instance service: a per-user lock and Unix socket keyed by the identifier.
//
// Uses nothing of the GUI stack, so a second launch ends within milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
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

// The largest launch message the first instance takes.
inline constexpr std::size_t max_message = 1u << 20;

// How long a second launch keeps trying while the lock is held: long enough for an instance that
// is starting (lock taken, socket not yet bound) or ending (socket gone, lock not yet released).
inline constexpr std::chrono::milliseconds default_patience{3000};

struct Fitted {
  Launch launch;
  bool cut = false;  // arguments were shortened or dropped
};

// `launch` as it fits in one message of at most `budget` bytes: arguments are kept in order while
// they fit; the first one that does not is cut short to what still fits (at a character
// boundary) and the ones after it are dropped.
Fitted fit_launch(const Launch& launch, std::size_t budget = max_message);

enum class Outcome {
  first,        // this process holds the lock; `*listener` hears later launches
  handed_over,  // the running instance took `launch`; the caller ends
  unanswered,   // another process holds the lock but did not take the launch within `patience`;
                // the caller ends too: a second instance must never run on the same profile
};

// Tries to become the first instance for `identifier` in `folder` (the runtime folder). While the
// lock is held elsewhere it hands `launch` over (cut to one message with fit_launch), retrying (and retrying the lock)
// until `patience` has passed. With `first`, `on_launch` is called (on the listener's own thread) for every later
// launch until the listener is destroyed. An error means no lock can be had at all (the folder is not private, the
// socket path is too long); the caller may run without one.
Result<Outcome> acquire(const std::filesystem::path& folder, const std::string& identifier, const Launch& launch,
                        std::function<void(Launch)> on_launch, std::unique_ptr<Listener>& listener,
                        std::chrono::milliseconds patience = default_patience);

void release(std::unique_ptr<Listener>& listener);

}  // namespace kv::platform::single_instance
