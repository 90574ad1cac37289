// Private to the GTK backend: the one exception boundary between GLib and the code it calls back.
//
// An exception must never unwind through GLib's C frames. Every signal handler, idle source and
// async callback the backend hands to GLib goes through `guarded_fn` or `guarded_callback`, which
// run it behind the process's one boundary (platform/boundary.hpp): a throw is logged with the
// place and the error, and GLib gets the value-initialised result (FALSE or nullptr: the
// signal's default handling; an idle source that is removed).
#pragma once

#include <glib-object.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/boundary.hpp"

namespace kv::platform::gtk {

// A place name fixed at compile time, so each guarded callback is a plain function of its own.
template <std::size_t N>
struct Place {
  constexpr Place(const char (&text)[N]) { std::copy_n(text, N, name); }
  char name[N];
};

// The backend's log target for what its callbacks throw.
inline constexpr std::string_view guard_target = "kv_platform_gtk";

// Runs `body` behind the boundary (platform/boundary.hpp); the value-initialised result when it
// throws.
template <class F>
auto guarded(const char* place, F&& body) noexcept -> decltype(body()) {
  return platform::guarded(guard_target, place, std::forward<F>(body));
}

namespace detail {

template <Place P, class F, class Signature>
struct Guarded;
template <Place P, class F, class R, class... A>
struct Guarded<P, F, R(A...)> {
  static R call(A... args) noexcept {
    return guarded(P.name, [&]() -> R { return F{}(args...); });
  }
};

template <class Member>
struct CallOf;
template <class C, class R, class... A>
struct CallOf<R (C::*)(A...) const> {
  using type = R(A...);
};

template <auto Fn>
struct Invoke {
  template <class... A>
  decltype(auto) operator()(A... args) const {
    return Fn(args...);
  }
};
template <class Pointer>
struct PointerSignature;
template <class R, class... A>
struct PointerSignature<R (*)(A...)> {
  using type = R(A...);
};

}  // namespace detail

// The function `Fn` behind the boundary, with the same signature.
template <Place P, auto Fn>
constexpr auto guarded_fn() {
  return &detail::Guarded<P, detail::Invoke<Fn>, typename detail::PointerSignature<decltype(Fn)>::type>::call;
}
// A captureless lambda behind the boundary, as a plain function with the lambda's signature.
template <Place P, class F>
constexpr auto guarded_fn(F) {
  return &detail::Guarded<P, F, typename detail::CallOf<decltype(&F::operator())>::type>::call;
}

// The same as a signal handler for g_signal_connect.
template <Place P, auto Fn>
GCallback guarded_callback() {
  return reinterpret_cast<GCallback>(guarded_fn<P, Fn>());
}
template <Place P, class F>
GCallback guarded_callback(F function) {
  return reinterpret_cast<GCallback>(guarded_fn<P>(function));
}

}  // namespace kv::platform::gtk
