// The one exception boundary of the process: every thread body, and every function that C code
// calls (GLib callbacks, the process-wide hooks, signal handlers), runs its work through
// `guarded`. An exception must never end a thread (std::terminate) or unwind through C frames:
// a throw is logged as "<place> threw: <what>" under the caller's log target, and the caller gets
// the value-initialised result (false, nullptr, an empty optional).
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kv::platform {

// Logs "<place> threw: <what>" (or "<place> threw" for a non-standard exception) as an error.
void report_escaped(std::string_view target, std::string_view place, const char* what) noexcept;

// Runs `body`; when it throws, logs it and returns the value-initialised result.
template <class F>
auto guarded(std::string_view target, std::string_view place, F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& error) {
    report_escaped(target, place, error.what());
  } catch (...) {
    report_escaped(target, place, nullptr);
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// `body` as a thread's whole body behind the boundary: std::thread(guarded_thread(...)).
// `place` must outlive the thread (a literal).
template <class F>
auto guarded_thread(std::string_view target, std::string_view place, F body) {
  return [target, place, body = std::move(body)](auto&&... args) mutable noexcept {
    guarded(target, place, [&] { body(std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace kv::platform
