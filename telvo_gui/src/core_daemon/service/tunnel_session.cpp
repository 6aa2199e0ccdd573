/*
 * Keeps the state of one tunnel as plain values and answers each event with what the daemon must
 * do. An accepted connect sets tunnel_wanted_, its result sets connect_ok_, and a running status
 * after that sets seen_live_; without all three a status cannot answer Over. end() turns an Over
 * into a single End.
 */
#include "core_daemon/service/tunnel_session.hpp"

#include "core_daemon/codec/session_status.hpp"

namespace telvo_gui::core_daemon::core_service {

namespace status = inner_protocol::session_status;
using Answer = TunnelSession::Answer;

void TunnelSession::handle_made(Token owner, InstanceId instance) noexcept {
  owner_ = owner;
  instance_ = instance;
}

std::uint32_t TunnelSession::next_connect() const noexcept {
  // Unsigned wrap: 0xffffffff is followed by 1, skipping 0.
  return connect_serial_ + 1 == 0 ? 1 : connect_serial_ + 1;
}

Answer TunnelSession::connect_accepted(std::uint32_t connect, std::uint64_t report_value) noexcept {
  tunnel_wanted_ = true;
  ++connects_in_flight_;
  connect_serial_ = connect;
  report_value_ = report_value;
  // Both flags start again, so a status that ended an earlier session cannot end this one.
  connect_ok_ = false;
  seen_live_ = false;
  return Answer::Nothing;
}

Answer TunnelSession::connect_ok() noexcept {
  // With two connects in flight, the first result leaves 1: Configure is answered, but connect_ok_
  // waits for the second.
  if (connects_in_flight_ > 0) --connects_in_flight_;
  // The latest connect's answer, unless another is still on its way.
  if (tunnel_wanted_ && connects_in_flight_ == 0) connect_ok_ = true;
  // A late reply to a connect given up since must not point the routes at a dead tunnel.
  return tunnel_wanted_ ? Answer::Configure : Answer::Nothing;
}

Answer TunnelSession::connect_failed() noexcept {
  if (connects_in_flight_ > 0) --connects_in_flight_;
  if (connects_in_flight_ == 0) tunnel_wanted_ = false;
  return Answer::Nothing;
}

Answer TunnelSession::keepalive(std::uint16_t session_status) noexcept {
  switch (session_status) {
    case status::kConnected:
    case status::kRegistering:
    case status::kReconnectPending:
      if (tunnel_wanted_ && connect_ok_) seen_live_ = true;
      return Answer::Nothing;
    case status::kIdle:
    case status::kReconnectFailed:
    case status::kUserDisconnected:
      return tunnel_wanted_ && seen_live_ ? Answer::Over : Answer::Nothing;
    default:
      return Answer::Nothing;
  }
}

Answer TunnelSession::engine_gave_up(std::uint64_t report_value) const noexcept {
  const bool of_tunnel_up = instance_ != 0 && report_value_ != 0 && report_value == report_value_ && tunnel_wanted_;
  return of_tunnel_up ? Answer::Over : Answer::Nothing;
}

Answer TunnelSession::disconnect() noexcept {
  // connect_ok_ and seen_live_ may stay set: they are read only while tunnel_wanted_ holds, and
  // connect_accepted() clears them.
  tunnel_wanted_ = false;
  return Answer::Clear;
}

Answer TunnelSession::end() noexcept {
  if (!tunnel_wanted_) return Answer::Nothing;
  tunnel_wanted_ = false;
  connect_ok_ = false;
  seen_live_ = false;
  return Answer::End;
}

TunnelSession TunnelSession::handle_destroyed() const noexcept {
  // Fields not copied take their defaults; instance_ 0 makes holds() and engine_gave_up() turn
  // away the old handle's reports.
  TunnelSession next;
  next.owner_ = owner_;
  next.connect_serial_ = connect_serial_;
  next.configure_posted_ = configure_posted_;
  return next;
}

}  // namespace telvo_gui::core_daemon::core_service
