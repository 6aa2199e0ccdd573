#pragma once
// The session status a KeepAlive carries: the engine's own numbers, passed on from its keep-alive
// callback to the window, but that Connected goes out only while the daemon's tunnel can carry
// (its ConnectOk sent, its device, address and routes in place): otherwise Registering, or Idle
// with no tunnel up. The daemon reads them to tell a session that runs from one that is over, the
// window to count the seconds of a connected tunnel.
#include <cstdint>

namespace telvo_gui::core_daemon::inner_protocol::session_status {

inline constexpr std::uint16_t kIdle = 0;
inline constexpr std::uint16_t kConnected = 1;
inline constexpr std::uint16_t kRegistering = 2;
inline constexpr std::uint16_t kReconnectFailed = 3;
inline constexpr std::uint16_t kReconnectPending = 4;
inline constexpr std::uint16_t kUserDisconnected = 5;

}  // namespace telvo_gui::core_daemon::inner_protocol::session_status
