// The async runtime's stop: who joins the pool's threads, and from where, when the last holder
// lets go.
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How many threads of this process carry `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      std::getline(comm, line);
      n += line == name;
    }
    ::closedir(dir);
  }
  return n;
}

// Where and when the runtime reported its release.
struct Released {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::thread::id> on;
  std::size_t pool_threads_left = 0;

  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return on.has_value(); });
  }

  // The runtime's release callback for a pool whose threads are named `pool`.
  std::function<void()> callback(std::string pool) {
    return [this, pool = std::move(pool)] {
      std::lock_guard lock(mutex);
      on = std::this_thread::get_id();
      // The kernel wakes a joiner a moment before it lets the joined thread's task go, so a
      // thread joined just now may still be listed: only one that stays listed was not joined.
      pool_threads_left = threads_named(pool);
      for (int look = 0; pool_threads_left != 0 && look < 100; ++look) {
        std::this_thread::sleep_for(10ms);
        pool_threads_left = threads_named(pool);
      }
      changed.notify_all();
    };
  }
};

TEST(Runtime, ReleasedOnTheCallersThreadJoinsThePool) {
  Released released;
  auto runtime = vmsdk::Runtime::start(2, "rt-caller", released.callback("rt-caller"));
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_EQ((*runtime)->thread_count(), 2u);
  runtime->reset();
  ASSERT_TRUE(released.on.has_value()) << "the release is reported before reset returns";
  EXPECT_EQ(*released.on, std::this_thread::get_id());
  EXPECT_EQ(released.pool_threads_left, 0u);
}

TEST(Runtime, LastHolderInsideItsOwnTaskStopsItFromAnotherThread) {
  Released released;
  auto started = vmsdk::Runtime::start(2, "rt-own-task", released.callback("rt-own-task"));
  ASSERT_TRUE(started.has_value()) << started.error();
  std::shared_ptr<vmsdk::Runtime> runtime = std::move(*started);

  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  std::thread::id task_thread;
  runtime->spawn([keep = runtime, &gate_mutex, &gate_changed, &open, &task_thread]() mutable {
    std::unique_lock lock(gate_mutex);
    gate_changed.wait(lock, [&] { return open; });
    task_thread = std::this_thread::get_id();
    lock.unlock();
    keep.reset();  // the last reference, dropped on a pool thread
  });
  runtime.reset();
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();

  ASSERT_TRUE(released.wait(10s));
  std::lock_guard lock(released.mutex);
  std::lock_guard gate(gate_mutex);
  EXPECT_NE(*released.on, task_thread) << "a pool thread cannot join itself";
  EXPECT_NE(*released.on, std::this_thread::get_id());
  EXPECT_EQ(released.pool_threads_left, 0u) << "every pool thread, the releasing one too, was joined first";
}

TEST(Runtime, QueuedTasksStillRunBeforeTheStop) {
  Released released;
  auto started = vmsdk::Runtime::start(1, "rt-queued", released.callback("rt-queued"));
  ASSERT_TRUE(started.has_value()) << started.error();
  std::shared_ptr<vmsdk::Runtime> runtime = std::move(*started);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) runtime->spawn([&ran] { ++ran; });
  runtime.reset();
  ASSERT_TRUE(released.wait(10s));
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
