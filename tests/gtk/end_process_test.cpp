// The end of the process while another thread loads a module, as a worker does when the exit
// comes at start-up (GIO loads its proxy and TLS modules on the first request). The loader ends
// the libraries one by one and marks each as not started before its destructor runs; a module
// loaded just then starts GObject's type system a second time, which aborts. The fixture's
// library (exit/late_fini.cpp) is ended after GObject and has another thread load a fresh module
// that needs GObject from its destructor.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/app.hpp"

namespace {

void load_a_module_meanwhile() {
  std::thread loader([] {
    if (dlopen(KV_TEST_GOBJECT_USER_MODULE, RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
    }
  });
  loader.join();
}

void end_while_a_module_loads(void (*end)(int)) {
  void* race = dlopen(KV_TEST_EXIT_RACE_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (race == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::_Exit(90);
  }
  auto on_late_fini = reinterpret_cast<void (*)(void (*)())>(dlsym(race, "kv_test_on_late_fini"));
  if (on_late_fini == nullptr) std::_Exit(91);
  on_late_fini(load_a_module_meanwhile);
  end(23);
}

class EndProcess : public ::testing::Test {
 protected:
  // The child starts afresh instead of forking this multi-threaded process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EndProcess, EndsWithItsCodeAndNothingElseWhileAnotherThreadLoadsAModule) {
  EXPECT_EXIT(end_while_a_module_loads(kv::platform::end_process), ::testing::ExitedWithCode(23), "^$");
}

// The fixture does reach the fault: the C library's exit aborts in GObject's start-up there.
TEST_F(EndProcess, TheLibraryExitAbortsInGObjectThere) {
  EXPECT_EXIT(end_while_a_module_loads([](int code) { std::exit(code); }), ::testing::KilledBySignal(SIGABRT),
              "cannot register existing fundamental type 'gchar'");
}

}  // namespace
