// Private to the GTK backend: ownership of GObjects, GVariants, sources, main contexts and
// GErrors, the one way callback data is boxed, and small conversions.
#pragma once

#include <glib-object.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace kv::platform::gtk {

// Holds one strong reference to a GObject and drops it when it goes.
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes over a reference the caller already owns (a "transfer full" return).
  static ObjectRef adopt(T* object) {
    ObjectRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own (sinking a floating one).
  static ObjectRef share(T* object) {
    ObjectRef ref;
    if (object != nullptr) ref.object_ = static_cast<T*>(g_object_ref_sink(object));
    return ref;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~ObjectRef() { reset(); }

  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// Holds one reference to a GLib value that is not a GObject, released by `Release` when it goes.
template <class T, void (*Release)(T*)>
class Owned {
 public:
  Owned() = default;
  // Takes over a reference the caller already owns (a "transfer full" return).
  static Owned adopt(T* value) {
    Owned owned;
    owned.value_ = value;
    return owned;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  ~Owned() { reset(); }

  void reset() {
    if (value_ != nullptr) Release(std::exchange(value_, nullptr));
  }
  T* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  T* value_ = nullptr;
};

namespace detail {
// A source that goes is also taken off its context first, so its callback never runs again.
inline void destroy_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}
}  // namespace detail

using VariantRef = Owned<GVariant, g_variant_unref>;
using MainContextRef = Owned<GMainContext, g_main_context_unref>;
using MainLoopRef = Owned<GMainLoop, g_main_loop_unref>;
// A source of our own (g_timeout_source_new and the like): destroyed and released when it goes.
using SourceRef = Owned<GSource, detail::destroy_source>;

// Callback data handed to GLib: boxed on the heap with `box`, and freed by GLib through the
// destroy notify that comes with the call (`unbox` is only a view of it).
template <class T>
T* box(T value) {
  return new T(std::move(value));
}
template <class T>
T& unbox(gpointer data) {
  return *static_cast<T*>(data);
}
// The destroy notify of sources and asynchronous calls (GDestroyNotify).
template <class T>
void free_box(gpointer data) {
  delete static_cast<T*>(data);
}
// The destroy notify of signal connections (GClosureNotify).
template <class T>
void free_box_closure(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// A GError's own text, or "unknown failure" when the call gave none.
inline std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string("unknown failure");
}

// The framework's failure for a GError, the one mapping every part of the backend uses: a
// time-out is Errc::timeout, any other error the caller's `otherwise`. The message is `what`,
// ": " and the GError's text, or the text alone when `what` is empty.
Error error_of(const GError* error, Errc otherwise, std::string_view what = {});

// Owns a GError; `out()` is what a GLib call with a GError** parameter is given.
class ErrorRef {
 public:
  ErrorRef() = default;
  explicit ErrorRef(GError* error) : error_(error) {}
  ErrorRef(const ErrorRef&) = delete;
  ErrorRef& operator=(const ErrorRef&) = delete;
  ~ErrorRef() { reset(); }
  void reset() { g_clear_error(&error_); }
  GError** out() { return &error_; }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_text(error_); }

 private:
  GError* error_ = nullptr;
};

// A signal connection that is undone when the owner goes, unless the instance went first.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
    if (instance_ != nullptr) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() {
    if (instance_ != nullptr) {
      g_signal_handler_disconnect(instance_, id_);
      g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
    }
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

// A main-loop source (a timer) that is removed when the owner goes or it is replaced.
class SourceId {
 public:
  SourceId() = default;
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { reset(); }
  void reset(guint id = 0) {
    if (id_ != 0) g_source_remove(id_);
    id_ = id;
  }
  // The source ran and returned G_SOURCE_REMOVE: forget it without removing it.
  void fired() { id_ = 0; }
  explicit operator bool() const { return id_ != 0; }

 private:
  guint id_ = 0;
};

// A GLib-allocated string taken over from a "transfer full" return.
inline std::string take_string(gchar* text) {
  if (text == nullptr) return {};
  std::string value(text);
  g_free(text);
  return value;
}

inline std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace kv::platform::gtk
