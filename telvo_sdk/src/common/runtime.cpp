// Starting the runtime's named threads, and releasing it safely even from one of its own tasks.
#include "common/runtime.hpp"

#include "telvo_protocol/common/log.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace vmsdk {

namespace {
spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk");
  return l;
}
}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
  char buffer[16] = {};
  const std::size_t n = name.size() < 15 ? name.size() : 15;
  name.copy(buffer, n);
  (void)pthread_setname_np(pthread_self(), buffer);
}

telvo_protocol::expected<std::shared_ptr<Runtime>, Error> Runtime::start(std::size_t threads,
                                                                         std::string_view thread_name,
                                                                         std::function<void()> on_released) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  std::shared_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(), release);
    runtime->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      runtime->threads_.emplace_back([r = runtime.get(), name = std::string(thread_name)]() mutable {
        r->run_thread(std::move(name));
      });
    }
  } catch (const std::system_error& e) {
    // The threads started so far are joined by the destructor.
    return telvo_protocol::make_unexpected(Error::runtime_start(e.what()));
  } catch (const std::exception& e) {
    return telvo_protocol::make_unexpected(Error::runtime_start(e.what()));
  }
  // Set last: a runtime that failed half-way must not report a release nobody waits for.
  runtime->on_released_ = std::move(on_released);
  return runtime;
}

bool Runtime::is_own_thread() const noexcept {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void Runtime::release(Runtime* runtime) noexcept {
  if (!runtime->is_own_thread()) {
    delete runtime;
    return;
  }
  // The last holder let go inside one of the pool's own tasks. That thread is still inside the
  // io_context's run() and cannot join itself, so the pool is stopped and freed from a thread of
  // its own, which waits for this task to return first.
  try {
    std::thread([runtime] {
      // A new thread carries its creator's name; this one is not one of the pool's.
      set_current_thread_name("runtime-release");
      delete runtime;
    }).detach();
  } catch (...) {
    // Freeing it here would pull the io_context from under the running thread: keeping it is
    // the lesser harm.
    logger().error("async runtime released on its own thread and no thread could be started to stop it: it is kept");
  }
}

Runtime::~Runtime() {
  // Queued work still runs: deliveries posted just before the stop reach their callbacks.
  guard_.reset();
  // Never one of the pool's own threads (see release), so every thread can be joined.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (on_released_) {
    try {
      on_released_();
    } catch (...) {
    }
  }
}

void Runtime::run_thread(std::string name) noexcept {
  set_current_thread_name(name);
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      logger().error("runtime task failed: {}", e.what());
    } catch (...) {
      logger().error("runtime task failed");
    }
  }
}

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(context_, [task = std::move(task)]() noexcept {
    try {
      task();
    } catch (const std::exception& e) {
      logger().error("runtime task failed: {}", e.what());
    } catch (...) {
      logger().error("runtime task failed");
    }
  });
}

}  // namespace vmsdk
