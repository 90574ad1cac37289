// The command message's size and depth, measured in the message's own script context: a
// string's length is known there without copying it, and the walk stops at the first limit
// passed, so the cost is bounded by the limits, not by the message.
#include "platform/gtk/bridge_limits.hpp"

#include <string>

#include "platform/gtk/glib_util.hpp"

namespace kv::platform::gtk {
namespace {

std::string measuring_function() {
  // Iterative, so a deep message cannot exhaust the stack of the measuring itself.
  return "(function (value) {"
         "  var budget = " +
         std::to_string(bridge_message_max_bytes) + ", maxDepth = " + std::to_string(bridge_message_max_depth) +
         ";"
         "  var stack = [value, 1];"
         "  while (stack.length) {"
         "    var depth = stack.pop(), v = stack.pop();"
         "    if (typeof v === 'string') { budget -= v.length + 2; }"
         "    else if (v !== null && typeof v === 'object') {"
         "      if (depth > maxDepth) return false;"
         "      budget -= 2;"
         "      if (Array.isArray(v)) {"
         "        budget -= v.length;"
         "        if (budget < 0) return false;"
         "        for (var i = 0; i < v.length; i++) stack.push(v[i], depth + 1);"
         "      } else {"
         "        for (var key in v) {"
         "          budget -= key.length + 4;"
         "          if (budget < 0) return false;"
         "          stack.push(v[key], depth + 1);"
         "        }"
         "      }"
         "    } else { budget -= 8; }"
         "    if (budget < 0) return false;"
         "  }"
         "  return true;"
         "})";
}

}  // namespace

bool within_bridge_limits(JSCValue* message) {
  if (message == nullptr) return false;
  JSCContext* context = jsc_value_get_context(message);
  const std::string source = measuring_function();
  auto measure =
      ObjectRef<JSCValue>::adopt(jsc_context_evaluate(context, source.c_str(), static_cast<gssize>(source.size())));
  if (!measure || !jsc_value_is_function(measure.get())) {
    jsc_context_clear_exception(context);
    return false;
  }
  JSCValue* arguments[] = {message};
  auto verdict = ObjectRef<JSCValue>::adopt(jsc_value_function_callv(measure.get(), 1, arguments));
  const bool within = verdict && jsc_value_is_boolean(verdict.get()) && jsc_value_to_boolean(verdict.get());
  // A message that throws while measured (a proxy, a getter) is refused like an oversized one.
  if (jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
    return false;
  }
  return within;
}

}  // namespace kv::platform::gtk
