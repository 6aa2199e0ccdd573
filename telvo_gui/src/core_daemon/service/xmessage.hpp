#pragma once
// What the SDK's callbacks hand to the daemon loop, and the queue they hand it through.
//
// The callbacks run on the SDK's threads; the loop runs on its own. The queue is unbounded, so a
// callback never waits for the loop, and it takes any number of senders: every callback context
// holds one. The loop keeps a sender of its own, so the queue closes only when the loop's
// receiving end is gone.
#include "core_daemon/codec/inner_protocol.hpp"
#include "core_daemon/route/route_settings.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace telvo_gui::core_daemon::core_service {

// Names a source of the loop's poll: 0 the listener, 0x8000 the TUN device, window connections
// 1, 2, 3, … in accept order (skipping the reserved ones). Responses are addressed by token.
using Token = std::size_t;
inline constexpr Token kListenerToken = 0;
inline constexpr Token kTunToken = 0x8000;
// The descriptor the stop signals arrive on; far beyond any window's token.
inline constexpr Token kSignalToken = ~Token{0};

// Numbers the SDK instances one service makes, from 1 on; 0 is never an instance. A number and
// not the handle: the SDK keeps a destroyed handle usable, and a new one may take its address.
using InstanceId = std::uint64_t;

// A result for one window: the account reply it came from (read by the loop, never sent on), the
// token of the window that asked, and the frame to send it. `instance` names the SDK instance
// whose callback made it; the loop's own answers have none.
struct Response {
  std::optional<nlohmann::json> json;
  Token token = 0;
  inner_protocol::CoreResponseMessage message;
  std::optional<InstanceId> instance;
};

// The engine's report that it has given a session up, with the value the daemon passed to the
// vmConnect of that session, and the engine's reason ("ServerRefused", …).
struct Report {
  std::uint64_t report_value = 0;
  std::string reason;
};

// The route task's word on a Configure: whether the tunnel stands, and if not, why.
using RouteOutcome = route_operations::ConfigureOutcome;

using XMessage = std::variant<Response, Report, RouteOutcome>;

// The loop's receiving end is gone.
struct QueueClosed {};
// "channel closed"
std::string_view to_string(QueueClosed) noexcept;

namespace detail {
struct XQueueState {
  std::mutex mutex;
  std::deque<XMessage> items;
  bool receiver_alive = true;
};
}  // namespace detail

class XSender {
 public:
  // Never waits. Fails only when the receiver is gone; the message is dropped then.
  telvo_protocol::expected<void, QueueClosed> send(XMessage message) const;

 private:
  friend class XReceiver;
  explicit XSender(std::shared_ptr<detail::XQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::XQueueState> state_;
};

class XReceiver {
 public:
  XReceiver();
  ~XReceiver();
  XReceiver(const XReceiver&) = delete;
  XReceiver& operator=(const XReceiver&) = delete;

  XSender sender() const { return XSender{state_}; }
  // The oldest message, without waiting; absent when none is queued.
  std::optional<XMessage> try_receive();
  std::size_t size() const;

 private:
  std::shared_ptr<detail::XQueueState> state_;
};

}  // namespace telvo_gui::core_daemon::core_service
