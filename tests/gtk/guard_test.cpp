/*
 * Checks two ways a GLib failure is turned into something the rest of the program can handle.
 * Callbacks wrapped by guarded_fn must not let an exception out: it becomes a log line and a
 * fallback return value, which the fixture makes visible by collecting logged messages in one
 * shared vector. error_of turns a GError into an Error, which is tested without the fixture
 * because its result is returned directly.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

std::vector<std::string> lines;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    log::install_sink(log::Level::info,
                      [](log::Level, std::string_view, std::string_view message) { lines.emplace_back(message); });
  }
  void TearDown() override { log::uninstall_sink(); }
};

// Returns TRUE when it does not throw, so a FALSE from the wrapped handler can come only from the
// guard's fallback.
gboolean throws_on_demand(gpointer data) {
  if (data != nullptr) throw std::runtime_error("the handler broke");
  return TRUE;
}

TEST_F(GuardTest, AThrowingCallbackIsLoggedWithItsPlaceAndGivesTheSignalsDefault) {
  auto handler = guarded_fn<"webview decide-policy", throws_on_demand>();
  EXPECT_EQ(handler(nullptr), TRUE);
  EXPECT_TRUE(lines.empty());
  int marker = 0;
  EXPECT_EQ(handler(&marker), FALSE);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "webview decide-policy threw: the handler broke");

  // An int carries no what() text, so the logged line ends after "threw".
  auto create = guarded_fn<"webview create">([](gpointer) -> GObject* { throw 7; });
  EXPECT_EQ(create(nullptr), nullptr);
  EXPECT_EQ(lines.back(), "webview create threw");
}

TEST(GErrorAdapter, ATimeOutIsATimeOutAndEveryOtherErrorTheCallersKind) {
  const ErrorRef timed_out(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"));
  const ErrorRef refused(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "Connection refused"));
  const Error slow = error_of(timed_out.get(), Errc::refused, "org.example.Call");
  EXPECT_EQ(slow.code, Errc::timeout);
  EXPECT_EQ(slow.message, "org.example.Call: Timeout was reached");
  const Error other = error_of(refused.get(), Errc::network);
  EXPECT_EQ(other.code, Errc::network);
  EXPECT_EQ(other.message, "Connection refused");
  EXPECT_EQ(error_of(nullptr, Errc::failed, "could not open x").message, "could not open x: unknown failure");
}

}  // namespace
}  // namespace kv::platform::gtk
