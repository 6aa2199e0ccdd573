#pragma once
// The SDK's queues: many senders, one receiver, optionally bounded. A queue closes when its last
// sender is gone or its receiver is gone, so a thread learns that its peer ended from the queue
// itself instead of from a flag somebody forgot to set. Items still buffered when every sender
// has left are delivered before the receiver sees the end.
//
// A failed non-blocking send hands the item back, so the sender can still answer its callback.
#include "telvo_protocol/common/expected.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace vmsdk {

enum class SendFailure : unsigned char { Full, Closed };
constexpr SendFailure last_enumerator(SendFailure) noexcept {
  return SendFailure::Closed;
}
enum class ReceiveFailure : unsigned char { Empty, Closed };
constexpr ReceiveFailure last_enumerator(ReceiveFailure) noexcept {
  return ReceiveFailure::Closed;
}

// "no available capacity", "channel closed"
std::string_view to_string(SendFailure failure) noexcept;
// "receiving on an empty channel", "receiving on a closed channel"
std::string_view to_string(ReceiveFailure failure) noexcept;

template <class T>
struct SendError {
  SendFailure reason;
  T item;  // the item that was not queued, back to its sender
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable items_ready;  // receiver waits: an item arrived or the queue closed
  std::condition_variable space_ready;  // blocking senders wait: room or the receiver left
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  std::uint64_t taken = 0;  // items the receiver has taken since the queue was made
  std::size_t senders_waiting = 0;  // blocking sends that found the queue full and wait for room
  bool receiver_alive = true;
  bool receiver_closed = false;  // the receiver refuses further items but drains the buffer

  bool accepting() const { return senders > 0 && receiver_alive && !receiver_closed; }
  bool full() const { return capacity != 0 && items.size() >= capacity; }

  void wake(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    items_ready.notify_all();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the last one to go closes the queue.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (--state->senders == 0) state->wake(lock);
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Queues without waiting: refused when the queue is full or closed.
  telvo_protocol::expected<void, SendError<T>> try_send(T item) {
    if (!state_) return telvo_protocol::make_unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive || state_->receiver_closed)
      return telvo_protocol::make_unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    if (state_->full()) return telvo_protocol::make_unexpected(SendError<T>{SendFailure::Full, std::move(item)});
    state_->items.push_back(std::move(item));
    state_->wake(lock);
    return {};
  }

  // Waits while the queue is full; refused only when the receiver has gone.
  telvo_protocol::expected<void, SendError<T>> send(T item) {
    if (!state_) return telvo_protocol::make_unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    std::unique_lock lock(state_->mutex);
    const auto can_go = [&] { return !state_->receiver_alive || state_->receiver_closed || !state_->full(); };
    if (!can_go()) {
      ++state_->senders_waiting;
      state_->space_ready.wait(lock, can_go);
      --state_->senders_waiting;
    }
    if (!state_->receiver_alive || state_->receiver_closed)
      return telvo_protocol::make_unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    state_->items.push_back(std::move(item));
    state_->wake(lock);
    return {};
  }

  // How many items the receiver has taken so far: a sender that finds the queue full can tell a
  // receiver that is keeping up from one that is not.
  std::uint64_t taken() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->taken;
  }

  // True once the receiver has gone or closed its end.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->receiver_closed;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Drops the receiving end: later sends fail, buffered items are released unanswered.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->items);
    }
    state->space_ready.notify_all();
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Refuses further sends; what is buffered can still be taken.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
    }
    state_->space_ready.notify_all();
  }

  telvo_protocol::expected<T, ReceiveFailure> try_receive() {
    if (!state_) return telvo_protocol::make_unexpected(ReceiveFailure::Closed);
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // Waits for an item or for the queue's end.
  telvo_protocol::expected<T, ReceiveFailure> receive() {
    if (!state_) return telvo_protocol::make_unexpected(ReceiveFailure::Closed);
    std::unique_lock lock(state_->mutex);
    state_->items_ready.wait(lock, [&] { return !state_->items.empty() || !state_->accepting(); });
    return take(lock);
  }

  // As receive, but gives up with Empty after `timeout`.
  template <class Rep, class Period>
  telvo_protocol::expected<T, ReceiveFailure> receive_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return telvo_protocol::make_unexpected(ReceiveFailure::Closed);
    std::unique_lock lock(state_->mutex);
    state_->items_ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || !state_->accepting(); });
    return take(lock);
  }

  // True once every sender has gone: what is still buffered was sent by a peer that has ended.
  bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // How many blocking sends wait for room right now: what shows that a producer is held by a
  // full queue rather than still busy before its send.
  std::size_t senders_waiting() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->senders_waiting;
  }

 private:
  telvo_protocol::expected<T, ReceiveFailure> take(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) {
      return telvo_protocol::make_unexpected(state_->accepting() ? ReceiveFailure::Empty : ReceiveFailure::Closed);
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    ++state_->taken;
    lock.unlock();
    state_->space_ready.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0: unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vmsdk
