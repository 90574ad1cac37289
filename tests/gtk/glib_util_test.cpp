#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/gtk/glib_util.hpp"

namespace kv::platform::gtk {
namespace {

gboolean count_run(gpointer data) {
  ++*static_cast<int*>(data);
  return G_SOURCE_CONTINUE;
}

// A source whose holder goes is taken off its context at once: iterating the context never runs
// it, and the holder it was moved out of gives up nothing.
TEST(GlibHolders, ASourceThatGoesNeverRunsAgainAndIsReleasedOnce) {
  const auto context = MainContextRef::adopt(g_main_context_new());
  int runs = 0;
  auto first = SourceRef::adopt(g_idle_source_new());
  GSource* watched = g_source_ref(first.get());
  g_source_set_callback(first.get(), count_run, &runs, nullptr);
  g_source_attach(first.get(), context.get());
  g_main_context_iteration(context.get(), FALSE);
  ASSERT_EQ(runs, 1);

  SourceRef second = std::move(first);
  EXPECT_FALSE(first);
  first.reset();  // holds nothing: must not destroy the moved source
  EXPECT_FALSE(g_source_is_destroyed(watched));
  g_main_context_iteration(context.get(), FALSE);
  EXPECT_EQ(runs, 2);

  second.reset();
  EXPECT_TRUE(g_source_is_destroyed(watched));
  while (g_main_context_pending(context.get())) g_main_context_iteration(context.get(), FALSE);
  EXPECT_EQ(runs, 2);
  g_source_unref(watched);
}

struct Counted {
  int* freed;
  std::string text;
  Counted(int* counter, std::string value) : freed(counter), text(std::move(value)) {}
  Counted(Counted&& other) noexcept : freed(std::exchange(other.freed, nullptr)), text(std::move(other.text)) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (freed != nullptr) ++*freed;
  }
};

// Boxed callback data is freed exactly once, by the destroy notify, whether the source ran or was
// removed before it could.
TEST(GlibHolders, BoxedDataIsFreedByTheDestroyNotifyOnce) {
  const auto context = MainContextRef::adopt(g_main_context_new());
  struct Case {
    bool run_first;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    int freed = 0;
    auto source = SourceRef::adopt(g_idle_source_new());
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
          unbox<Counted>(data).text += " once";
          return G_SOURCE_REMOVE;
        },
        box(Counted{&freed, "ran"}), free_box<Counted>);
    g_source_attach(source.get(), context.get());
    if (c.run_first) g_main_context_iteration(context.get(), FALSE);
    EXPECT_EQ(freed, c.run_first ? 1 : 0);
    source.reset();
    EXPECT_EQ(freed, 1) << (c.run_first ? "after running" : "removed unrun");
  }
}

TEST(GlibHolders, AnErrorIsDroppedOnResetAndItsTextKept) {
  ErrorRef error;
  EXPECT_FALSE(error);
  EXPECT_EQ(error.message(), "unknown failure");
  g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "No such file");
  error.reset();
  EXPECT_FALSE(error);
  // Usable again for the next call (GLib refuses to set an error over a held one).
  g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "again");
  EXPECT_EQ(error.message(), "again");
}

}  // namespace
}  // namespace kv::platform::gtk
