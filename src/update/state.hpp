// The update layer's state record, registered by the update layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace kv {

// The proxy sign-ins the user entered: the checker's wait after a check the proxy refused for
// want of one ends at the next. Shared with the checker thread, which may still be waiting on it
// while the application's records go.
struct UpdateWake {
  std::mutex lock;
  std::condition_variable_any signed_in;
  std::uint64_t proxy_sign_ins = 0;  // under `lock`
};

struct UpdateState {
  std::atomic<bool> busy{false};
  // True once a check found that the system's package manager owns the installation (or the
  // administrator turned updates off): no check asks the update server then.
  std::atomic<bool> stood_down{false};
  std::mutex checking;  // held for the whole of one check: checks never overlap
  std::mutex lock;
  std::optional<std::string> declined_version;
  std::shared_ptr<UpdateWake> wake = std::make_shared<UpdateWake>();
};

inline void register_update_state(platform::AppBuilder& builder) { builder.manage<UpdateState>(); }

}  // namespace kv
