// The update layer's state record, registered by the update layer.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace kv {

struct UpdateState {
  std::atomic<bool> busy{false};
  // True once a check found that the system's package manager owns the installation (or the
  // administrator turned updates off): no check asks the update server then.
  std::atomic<bool> stood_down{false};
  std::mutex checking;  // held for the whole of one check: checks never overlap
  std::mutex lock;
  std::optional<std::string> declined_version;
};

inline void register_update_state(platform::AppBuilder& builder) { builder.manage<UpdateState>(); }

}  // namespace kv
