#pragma once
// The two queues behind the daemon client's sender and receiver, both bounded and our own.
//
// Neither is an Asio channel: the window's main loop is not an Asio runtime and needs a
// descriptor to watch, a full response queue must hold the connection task back rather than
// lose a response, and the connection task waits for a request together with a socket read and
// a tick without ever cancelling that wait (Asio 1.81's channels leave a buffered channel
// refusing sends after a cancelled receive).
#include "core_daemon/client/core_client.hpp"

#include "telvo_protocol/common/fd.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace telvo_gui::core_daemon::core_client_detail {

// Many producers (copies of the sender, on the GTK thread), one consumer (the connection task).
class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never waits.
  telvo_protocol::expected<void, SendError> try_send(CoreRequestMessage request);
  std::optional<CoreRequestMessage> try_pop();
  // `ready` runs once, as soon as a request waits: at once on this thread when one does
  // already, else on the sending thread. It must not call back into the queue.
  void notify_when_ready(std::function<void()> ready);
  // The consumer is gone: what waits is dropped and later sends fail as closed.
  void close() noexcept;

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<CoreRequestMessage> items_;
  std::function<void()> ready_;
  bool closed_ = false;
};

// One client's runtime and its request queue. Senders keep both after the connection has
// ended, when the runtime no longer runs.
struct Runtime {
  explicit Runtime(int concurrency_hint) : io(concurrency_hint) {}
  boost::asio::io_context io;
  RequestQueue requests{kCoreQueueCapacity};
};

// A bounded queue with one producer (the connection task) and one consumer (the window), and an
// eventfd that is readable exactly while a response waits or once the producer has finished.
class ResponseQueue {
 public:
  // Throws std::system_error when the eventfd cannot be made.
  explicit ResponseQueue(std::size_t capacity);
  ResponseQueue(const ResponseQueue&) = delete;
  ResponseQueue& operator=(const ResponseQueue&) = delete;

  // Waits while the queue is full. False when the consumer is gone: the response is dropped.
  bool push(CoreResponseMessage message);
  // The producer has finished: the consumer sees Closed once it has taken what is left.
  void close_sending() noexcept;
  // The consumer is gone: what waits is dropped and a waiting producer is released.
  void close_receiving() noexcept;

  telvo_protocol::expected<CoreResponseMessage, ReceiveError> try_pop();
  // Empty when `timeout` passed first.
  telvo_protocol::expected<CoreResponseMessage, ReceiveError> pop_for(std::chrono::milliseconds timeout);
  std::optional<CoreResponseMessage> pop();

  int wake_fd() const noexcept { return wake_fd_.get(); }
  std::size_t size() const;

 private:
  telvo_protocol::expected<CoreResponseMessage, ReceiveError> take_locked();
  // Makes the eventfd's readability match the state; the caller holds the lock.
  void update_wake_locked() noexcept;

  const std::size_t capacity_;
  const telvo_protocol::Fd wake_fd_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::condition_variable arrived_;
  std::deque<CoreResponseMessage> items_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
  bool wake_signalled_ = false;
};

}  // namespace telvo_gui::core_daemon::core_client_detail
