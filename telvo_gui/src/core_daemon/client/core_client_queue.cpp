// The daemon client's queues and the window's two ends of them.
#include "core_daemon/client/core_client_queue.hpp"

#include "telvo_protocol/common/enum_text.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace telvo_gui::core_daemon {
namespace core_client_detail {
namespace {

// The counter starts at 0, so the descriptor is not readable until the first write. EFD_NONBLOCK
// matters because the reads and writes happen while the queue's mutex is held.
int make_wake_fd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  return fd;
}

}  // namespace

ResponseQueue::ResponseQueue(std::size_t capacity) : capacity_(capacity), wake_fd_(make_wake_fd()) {}

bool ResponseQueue::push(CoreResponseMessage message) {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return receiving_closed_ || items_.size() < capacity_; });
  // close_receiving empties the queue, so room alone does not show that the consumer is still
  // there; without this test the message would be stored for nobody.
  if (receiving_closed_) return false;
  items_.push_back(std::move(message));
  update_wake_locked();
  arrived_.notify_one();
  return true;
}

void ResponseQueue::close_sending() noexcept {
  std::lock_guard lock(mutex_);
  // What is queued stays. From here on the eventfd stays readable, even when the last response has
  // been taken, until the consumer closes its end.
  sending_closed_ = true;
  update_wake_locked();
  arrived_.notify_all();
}

void ResponseQueue::close_receiving() noexcept {
  std::lock_guard lock(mutex_);
  receiving_closed_ = true;
  items_.clear();
  update_wake_locked();
  space_.notify_all();
}

// The caller holds the lock. The queue is looked at before sending_closed_, so responses pushed
// before the producer finished are still handed out and Closed comes only after the last of them.
telvo_protocol::expected<CoreResponseMessage, ReceiveError> ResponseQueue::take_locked() {
  if (items_.empty()) {
    return telvo_protocol::make_unexpected(sending_closed_ ? ReceiveError::Closed : ReceiveError::Empty);
  }
  CoreResponseMessage message = std::move(items_.front());
  items_.pop_front();
  update_wake_locked();
  space_.notify_one();
  return message;
}

telvo_protocol::expected<CoreResponseMessage, ReceiveError> ResponseQueue::try_pop() {
  std::lock_guard lock(mutex_);
  return take_locked();
}

telvo_protocol::expected<CoreResponseMessage, ReceiveError> ResponseQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait's result is not needed: take_locked looks at the state again, so a response that
  // arrives right at the deadline is still returned and a plain timeout gives Empty.
  arrived_.wait_for(lock, timeout, [&] { return !items_.empty() || sending_closed_; });
  return take_locked();
}

std::optional<CoreResponseMessage> ResponseQueue::pop() {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return !items_.empty() || sending_closed_; });
  auto message = take_locked();
  // The wait ended with a response or with the producer finished, and the lock was held since, so
  // the error here can only be Closed.
  if (!message) return std::nullopt;
  return std::move(*message);
}

std::size_t ResponseQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void ResponseQueue::update_wake_locked() noexcept {
  const bool wanted = !receiving_closed_ && (!items_.empty() || sending_closed_);
  // Only a change of state reaches the eventfd. Two pushes write once; the first pop leaves one
  // response and does nothing, the second reads the counter back to 0.
  if (wanted == wake_signalled_) return;
  if (wanted) {
    const std::uint64_t one = 1;
    // Cannot fail: the counter only ever holds 0 or 1.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  } else {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
  }
  wake_signalled_ = wanted;
}

telvo_protocol::expected<void, SendError> RequestQueue::try_send(CoreRequestMessage request) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return telvo_protocol::make_unexpected(SendError::Closed);
    if (items_.size() >= capacity_) return telvo_protocol::make_unexpected(SendError::Full);
    items_.push_back(std::move(request));
    // Swapping under the lock empties ready_, so one registration gives one call, even with
    // several senders. The call itself waits until the lock is released.
    ready.swap(ready_);
  }
  if (ready) ready();
  return {};
}

std::optional<CoreRequestMessage> RequestQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  CoreRequestMessage request = std::move(items_.front());
  items_.pop_front();
  return request;
}

// The test for waiting requests and the storing share one lock, so no send can slip in between and
// leave the callback unnoticed. A second registration replaces the first; on a closed queue the
// callback is dropped uncalled.
void RequestQueue::notify_when_ready(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (items_.empty()) {
      ready_ = std::move(ready);
      return;
    }
  }
  ready();
}

void RequestQueue::close() noexcept {
  // Declared before the lock, so it is destroyed after the unlock: whatever the callback holds is
  // released outside the mutex.
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  dropped.swap(ready_);
}

}  // namespace core_client_detail

std::string_view to_string(SendError error) noexcept {
  static constexpr auto kTexts = std::to_array<std::string_view>({"no available capacity", "channel closed"});
  return telvo_protocol::enum_text::text(kTexts, error, "channel closed");
}

std::string_view to_string(ReceiveError error) noexcept {
  static constexpr auto kTexts = std::to_array<std::string_view>({"channel empty", "channel closed"});
  return telvo_protocol::enum_text::text(kTexts, error, "channel closed");
}

telvo_protocol::expected<void, SendError> RequestSender::try_send(CoreRequestMessage request) const {
  return runtime_->requests.try_send(std::move(request));
}

ResponseReceiver::ResponseReceiver(std::shared_ptr<core_client_detail::ResponseQueue> queue)
    : queue_(std::move(queue)) {}

ResponseReceiver::~ResponseReceiver() {
  close();
}

ResponseReceiver& ResponseReceiver::operator=(ResponseReceiver&& other) noexcept {
  if (this != &other) {
    // The old queue must be closed, not just let go, or a producer waiting in its push would never
    // be released. The self-assignment test keeps close from resetting the queue about to be
    // moved.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void ResponseReceiver::close() noexcept {
  // A moved-from or already closed receiver has no queue, so closing again does nothing.
  if (queue_) queue_->close_receiving();
  queue_.reset();
}

telvo_protocol::expected<CoreResponseMessage, ReceiveError> ResponseReceiver::try_receive() {
  if (!queue_) return telvo_protocol::make_unexpected(ReceiveError::Closed);
  return queue_->try_pop();
}

telvo_protocol::expected<CoreResponseMessage, ReceiveError> ResponseReceiver::receive_for(
    std::chrono::milliseconds timeout) {
  if (!queue_) return telvo_protocol::make_unexpected(ReceiveError::Closed);
  return queue_->pop_for(timeout);
}

std::optional<CoreResponseMessage> ResponseReceiver::receive() {
  if (!queue_) return std::nullopt;
  return queue_->pop();
}

int ResponseReceiver::wake_fd() const noexcept {
  return queue_ ? queue_->wake_fd() : -1;
}

std::size_t ResponseReceiver::pending() const {
  return queue_ ? queue_->size() : 0;
}

}  // namespace telvo_gui::core_daemon
