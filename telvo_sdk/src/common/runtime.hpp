#pragma once
// The SDK's async runtime: one io_context run by a pool of named threads. Account traffic and
// every delivery of a result to the host run here, so the host's callbacks never run on the
// host's own threads.
//
// The runtime is held by the threads that post to it (the engine thread and the account-API
// thread), not by the SDK object: when both have ended, the last holder's release stops the pool
// and joins its threads, which is how a stopped SDK gives its threads back while its handle lives
// on. The last holder may be a task on the pool itself; the stop then runs on a thread of its own,
// and `on_released` is called there.
#include "errors.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vmsdk {

// Linux keeps at most 15 bytes of a thread's name; longer names are cut, not refused.
void set_current_thread_name(std::string_view name) noexcept;

class Runtime {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // `threads` 0: one per processor the system reports. `on_released` runs once the pool's
  // threads have been joined (on the releasing thread). Fails with RuntimeStart.
  static telvo_protocol::expected<std::shared_ptr<Runtime>, Error> start(
      std::size_t threads, std::string_view thread_name, std::function<void()> on_released = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }
  std::size_t thread_count() const { return threads_.size(); }

  // Runs `task` on one of the pool's threads. Exceptions are caught and logged there.
  void spawn(std::function<void()> task);

 private:
  Runtime() : guard_(boost::asio::make_work_guard(context_)) {}
  // The deleter of every runtime: a release on one of the pool's own threads hands the stop to
  // a new thread, since the pool's threads are joined by the destructor.
  static void release(Runtime* runtime) noexcept;
  bool is_own_thread() const noexcept;
  void run_thread(std::string name) noexcept;

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<Executor>> guard_;
  std::vector<std::thread> threads_;
  std::function<void()> on_released_;
};

}  // namespace vmsdk
