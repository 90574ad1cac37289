// The state registry: one shared instance per record type, owned by the application.
//
// Safe anywhere. Registration happens on the main loop before the first reader can run; a
// lookup returns a reference valid for the application's lifetime.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace kv::platform {

class StateRegistry {
 public:
  // Registers the single instance of T. Returns false, and keeps the first instance, when a T is
  // already registered: a second registration is a programming error the caller must not make.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = records_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return true;
  }

  // The registered T, or nullptr when none is registered.
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(std::type_index(typeid(T)));
    return it == records_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The registered T. Looking up a record that was never registered is a programming error and
  // ends the process.
  template <class T>
  T& get() const {
    T* record = try_get<T>();
    if (record == nullptr) std::abort();
    return *record;
  }

  // Moves every record of `other` into this registry (the builder's records into the
  // application's). A type already present here keeps its instance.
  void adopt(StateRegistry& other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    for (auto& [type, record] : other.records_) records_.try_emplace(type, std::move(record));
    other.records_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards the map only, never held while a record is used
  std::unordered_map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace kv::platform
