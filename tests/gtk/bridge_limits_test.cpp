// The command message's limits, measured on real script values of the engine's own library.
#include <gtest/gtest.h>

#include <string>

#include "platform/gtk/bridge_limits.hpp"
#include "platform/gtk/glib_util.hpp"

namespace kv::platform::gtk {
namespace {

struct Case {
  const char* what;
  std::string script;  // evaluates to the message
  bool within;
};

TEST(BridgeLimits, MessagesOverTheSizeOrDepthLimitAreRefusedUnread) {
  // Yields n objects in all: `top` plus one for each of the n - 1 loop passes, so 16 gives 15
  // passes and 16 levels. The outer parentheses let a case call it by appending its argument.
  const std::string nest =
      "(function (n) { var v = {}; var top = v; for (var i = 1; i < n; i++) { v.a = {}; v = v.a; }"
      " return top; })";
  // The list and the many-keys cases hold no long string, so they are refused only if small parts
  // are added up; the long key shows that names count as well as values.
  const Case cases[] = {
      {"a title-bar command", "({cmd: 'titlebar_find', args: {query: 'trunk', backwards: false, restart: true}})",
       true},
      {"arguments just under the size limit", "({cmd: 'x', args: {q: 'a'.repeat(60000)}})", true},
      {"a string over the size limit", "({cmd: 'x', args: {q: 'a'.repeat(70000)}})", false},
      {"a 300 MB string", "({cmd: 'x', args: {q: 'a'.repeat(300 * 1024 * 1024)}})", false},
      {"a long array of small values", "({cmd: 'x', args: {list: new Array(100000).fill(0)}})", false},
      {"many small keys",
       "(function () { var o = {}; for (var i = 0; i < 40000; i++) o['k' + i] = 1;"
       " return {cmd: 'x', args: o}; })()",
       false},
      {"a long key", "(function () { var o = {}; o['k'.repeat(70000)] = 1; return {cmd: 'x', args: o}; })()", false},
      {"nesting at the depth limit", nest + "(16)", true},
      {"nesting one past the depth limit", nest + "(17)", false},
      {"30 000-deep nesting", nest + "(30000)", false},
      {"deep arrays",
       "(function () { var v = []; var top = v; for (var i = 0; i < 30000; i++) { var n = []; v.push(n); v = n; }"
       " return {cmd: 'x', args: {v: top}}; })()",
       false},
  };
  auto context = ObjectRef<JSCContext>::adopt(jsc_context_new());
  for (const auto& c : cases) {
    // The -1 marks the script as NUL-terminated. The adopted reference is released at the end of
    // each pass, which matters for the 300 MB case.
    auto message = ObjectRef<JSCValue>::adopt(jsc_context_evaluate(context.get(), c.script.c_str(), -1));
    // A script that throws gives no object, so a broken case stops here and cannot pass as a
    // refusal.
    ASSERT_TRUE(message && jsc_value_is_object(message.get())) << c.what;
    EXPECT_EQ(within_bridge_limits(message.get()), c.within) << c.what;
    // The context is shared by the cases, so an exception left behind would also show in later
    // ones.
    EXPECT_EQ(jsc_context_get_exception(context.get()), nullptr) << c.what;
  }
}

}  // namespace
}  // namespace kv::platform::gtk
