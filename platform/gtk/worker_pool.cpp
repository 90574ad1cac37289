// The backend's background tasks: a pool of long-lived worker threads.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";

// Background tasks run on long-lived workers, so that a worker's HTTP session, and the connection
// it keeps open, serves the next task too. A task that finds no idle worker gets a new one, so a
// long task (an update install) never holds up a short one. Never destroyed: workers wait on it
// until the process ends.
struct WorkerPool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;  // workers waiting for a task
};

WorkerPool& worker_pool() {
  static auto* pool = new WorkerPool;
  return *pool;
}

void work(WorkerPool& pool) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(pool.lock);
      ++pool.idle;
      pool.wake.wait(lock, [&pool] { return !pool.tasks.empty(); });
      --pool.idle;
      task = std::move(pool.tasks.front());
      pool.tasks.pop_front();
    }
    guarded("a background task", [&task] {
      if (task) task();
    });
  }
}

}  // namespace

void GtkBackend::spawn(std::function<void()> task) {
  WorkerPool& pool = worker_pool();
  bool new_worker = false;
  {
    std::lock_guard lock(pool.lock);
    pool.tasks.push_back(std::move(task));
    new_worker = pool.tasks.size() > pool.idle;
  }
  if (!new_worker) {
    pool.wake.notify_one();
    return;
  }
  try {
    std::thread(guarded_thread(guard_target, "a background worker", [&pool] { work(pool); })).detach();
  } catch (const std::system_error& error) {
    // No thread to be had: the queued task waits for a worker to come free.
    log::error(target, std::string("cannot start a background worker: ") + error.what());
  }
}

}  // namespace kv::platform::gtk
