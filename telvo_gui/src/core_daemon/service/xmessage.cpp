/*
 * Passes messages from any number of threads to one receiver, oldest first, through a
 * mutex-guarded deque. Both ends share ownership of the state, so a send after the receiver is
 * gone still finds a valid mutex and gets QueueClosed.
 */
#include "core_daemon/service/xmessage.hpp"

namespace telvo_gui::core_daemon::core_service {

std::string_view to_string(QueueClosed) noexcept { return "channel closed"; }

telvo_protocol::expected<void, QueueClosed> XSender::send(XMessage message) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return telvo_protocol::make_unexpected(QueueClosed{});
  state_->items.push_back(std::move(message));
  return {};
}

XReceiver::XReceiver() : state_(std::make_shared<detail::XQueueState>()) {}

XReceiver::~XReceiver() {
  std::deque<XMessage> dropped;  // released outside the lock
  std::lock_guard lock(state_->mutex);
  // Changed under the same lock as the swap, so no send can queue a message after the items are
  // taken.
  state_->receiver_alive = false;
  dropped.swap(state_->items);
}

std::optional<XMessage> XReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  XMessage message = std::move(state_->items.front());
  state_->items.pop_front();
  return message;
}

std::size_t XReceiver::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

}  // namespace telvo_gui::core_daemon::core_service
