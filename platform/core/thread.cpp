/*
 * Runs one job on a temporary thread with the requested stack size and blocks until it ends,
 * reporting a failed start or a throwing job as an error.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <utility>

#include "platform/boundary.hpp"

namespace kv::platform {
namespace {

struct Job {
  std::function<void()> work;
  bool threw = false;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->threw = !guarded("kv_platform", "a large-stack job", [job] {
    job->work();
    return true;
  });
  return nullptr;
}

}  // namespace

Result<> run_with_stack(std::size_t stack_size, std::function<void()> job) {
  // Lives on the caller's stack while the new thread uses it, so the join must come before any
  // return and before threw is read.
  Job running{std::move(job)};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(Errc::unsupported, "no thread attributes");
  pthread_t thread;
  const bool started =
      pthread_attr_setstacksize(&attr, stack_size) == 0 && pthread_create(&thread, &attr, run_job, &running) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fail(Errc::unsupported, "no thread with that stack size");
  pthread_join(thread, nullptr);
  if (running.threw) return fail(Errc::failed, "the job threw");
  return {};
}

}  // namespace kv::platform
