#pragma once
// The tunnel session as a state machine without I/O: datagrams, ticks and the engine thread's
// calls go in, datagrams to send, packets for the TUN writer and traffic reports come out
// through an `Actions` sink, and each event's run error is its return value. `Inner` wraps it
// in the socket and the readiness poll; tests drive it directly, one event at a time.
//
// The time comes in with every event that looks at it, so nothing here reads a clock.
#include "clock.hpp"
#include "work_items.hpp"
#include "shared.hpp"
#include "vmsdk.h"

#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/frame.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vmsdk::inner {

using Endpoint = boost::asio::ip::udp::endpoint;

// The current session's send parameters, read by the uplink for every packet. An empty key or
// nonce, or ssid 0, means there is no session to send into.
struct UdpSendInfo {
  std::vector<std::uint8_t> key;    // payload key
  std::vector<std::uint8_t> nonce;  // payload nonce
  std::string algorithm;            // payload cipher name
  Endpoint address;                 // access server; 0.0.0.0 port 0 until a registration
  std::uint64_t ssid = 0;
  // Raised by every publication of a session or of its server's address: a new path, on which
  // the uplink tries again what the last one refused (UDP segmentation).
  std::uint64_t published = 0;

  bool has_session() const noexcept { return !key.empty() && !nonce.empty() && ssid != 0; }
  // What every road out of a session leaves behind: the uplink then reports "no session".
  void end_session() noexcept {
    key.clear();
    nonce.clear();
    ssid = 0;
  }
};

// The session state; the alternatives' order gives the status table below.
namespace session {
struct Connected {
  std::uint64_t ssid = 0;
  bool operator==(const Connected&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Registering {
  std::string session;  // registration token
  std::uint64_t ssid = 0;
  bool operator==(const Registering&) const = default;
};
struct ReconnectFailed {
  bool operator==(const ReconnectFailed&) const = default;
};
struct ReconnectPending {
  bool operator==(const ReconnectPending&) const = default;
};
struct UserDisconnected {
  bool operator==(const UserDisconnected&) const = default;
};
}  // namespace session

using SessionState = std::variant<session::Connected, session::Idle, session::Registering, session::ReconnectFailed,
                                  session::ReconnectPending, session::UserDisconnected>;

// The SessionStatus code the traffic report carries: 1, 0, 2, 3, 4, 5 by alternative.
std::uint16_t session_status(const SessionState& state) noexcept;
// "Connected", "Idle", ...
std::string_view state_name(const SessionState& state) noexcept;

// Why a step of the engine did not succeed.
class RunError {
 public:
  enum class Kind : unsigned char { PollError, OverKeepalive, SocketError, RegisterTimeout, ServerRefuse };
  friend constexpr Kind last_enumerator(Kind) noexcept { return Kind::ServerRefuse; }

  RunError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static RunError socket_error(std::string text) {
    RunError e(Kind::SocketError);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // Only SocketError carries a text ("recv_from error: ..."); empty otherwise.
  const std::string& text() const noexcept { return text_; }
  bool operator==(const RunError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// The debug form: the variant name ("PollError", "SocketError", ...).
std::string_view kind_name(RunError::Kind kind) noexcept;
std::string_view debug_string(const RunError& error) noexcept;

// Every timer and bound of the engine. The defaults are the product's values; tests shorten
// them. See the timer list at the top of session_engine.cpp for what arms each.
struct InnerSettings {
  // Longest wait for readiness in one poll; 0 makes poll non-blocking (tests).
  std::chrono::milliseconds poll_timeout{25};
  // Period of registration and keepalive frames.
  std::chrono::milliseconds tick{250};
  // Period of the traffic report.
  std::chrono::milliseconds report_period{1000};
  // Connected without a keepalive reply for this long: the session is lost. The product's rule
  // is "more than 12 whole seconds", so 12.9 s is still alive and 13 s is not.
  std::chrono::milliseconds keepalive_timeout{13000};
  // ReconnectPending: this long after the last keepalive reply the server's notice has expired
  // ("more than 6 whole seconds").
  std::chrono::milliseconds reconnect_notice_timeout{7000};
  // Registration frames in one cycle; the tick after the last one ends the cycle.
  std::uint32_t register_tries_per_cycle = 31;
  // The frame count of a cycle at which registration moves to the other access server.
  std::uint32_t ha_switch_at = 15;
  // Registration cycles allowed in reconnect mode (outside it: one).
  std::uint32_t reconnect_mode_cycles = 8;
  // Datagrams read per poll, so a flood cannot starve the timers.
  std::size_t max_datagrams_per_poll = 64;
  // UDP port of every access server.
  std::uint16_t pop_port = 443;

  // The defaults, with the port taken from VMSDK_POP_PORT when that holds a number 1..65535.
  static InnerSettings from_environment();
};

struct TunWriter {
  VmTunWriteCallback callback = nullptr;
  void* user_data = nullptr;
  // The host asked to be told, by a call with NULL and 0, where each pass of deliveries ends.
  bool pass_end = false;
};

// The session part of the engine.
struct LogicBlock {
  std::optional<RegistrationInfo> registration;
  SessionState state = session::Idle{};
  Clock::time_point last_tick;
  std::optional<Clock::time_point> last_keepalive_reply;
  // A Connected session whose replies stopped: its number while it waits for the engine thread
  // to start a reconnection (which a throttle or a reconnection under way can hold back). Its
  // server is still asked once a tick, and a reply brings the session back.
  std::optional<std::uint64_t> lost_ssid;
  Clock::time_point lost_keepalive_sent;
  std::optional<Endpoint> server;     // current access server
  std::optional<Endpoint> ha_server;  // its high-availability partner
  std::optional<TunWriter> tun_write;
  // Data frames of the registration reach tun_write only while this is set: register opens it,
  // and every road out of the session closes it, also ready_for_reconnect, which keeps the
  // registration (and its keys) until the reconnection's record replaces it.
  bool downlink_open = false;
  std::uint32_t register_tries = 0;  // registration frames sent in the current cycle
  bool using_ha = false;             // toggled at each switch between server and ha_server
  bool reconnect_mode = false;       // allows further registration cycles
  std::uint32_t reconnect_cycles = 0;
};

// The access server for a carrier code: CUN and CMN have their own, anything else uses CTN.
Endpoint choose_server(const Node& node, std::string_view isp, std::uint16_t port);

// What the state machine asks of the world around it. Every call is made inside the event that
// caused it, and no span outlives the call: the downlink hands over the packet where it was
// opened, in the datagram's own buffer, so that path costs no copy and no allocation.
class Actions {
 public:
  virtual ~Actions() = default;
  // One datagram to `to`: the bytes sent, or the system's text for why not.
  virtual telvo_protocol::expected<std::size_t, std::string> send(std::span<const std::uint8_t> datagram,
                                                                  const Endpoint& to) = 0;
  // One opened downlink packet for `writer` (always one with a callback).
  virtual void deliver(const TunWriter& writer, std::span<const std::uint8_t> packet) = 0;
  // The traffic report: bytes since the last one and the session's status code.
  virtual void report(std::uint64_t rx_bytes, std::uint64_t tx_bytes, std::uint16_t status) = 0;

 protected:
  Actions() = default;
  Actions(const Actions&) = default;
  Actions& operator=(const Actions&) = default;
  Actions(Actions&&) = default;
  Actions& operator=(Actions&&) = default;
};

class SessionEngine {
 public:
  using Result = telvo_protocol::expected<void, RunError>;

  // Both timers start at `now`.
  SessionEngine(SharedPtr<UdpSendInfo> send_info, InnerSettings settings, Clock::time_point now);

  // A datagram from `from`, opened in place when it is a data frame of the session. The sink is
  // passed with each event rather than held, so the owner of both can move freely.
  Result on_datagram(std::span<std::uint8_t> datagram, const Endpoint& from, Clock::time_point now, Actions& actions);
  // The timers: the traffic report when its period is over, then the 250 ms tick.
  Result on_tick(Clock::time_point now, Actions& actions);

  // Starts registering `record` (replacing any earlier one) and publishes its send parameters.
  void register_session(RegistrationInfo record);
  // Follows a carrier change: a new ISP code moves the session to that carrier's server.
  void update_ipinfo(const Ipinfo& ipinfo);
  // Empties the uplink's session, closes the downlink and forgets both access servers until the
  // next registration, which may then use several cycles. The registration stays; a Connected
  // session becomes ReconnectPending, since nothing flows until the new record is registered.
  void ready_for_reconnect();
  // Says goodbye to the access server when connected, then ends the session whole (Idle) whether
  // or not the goodbye got out: nothing the old session's servers send is taken any more.
  void disconnect(Actions& actions);
  // Ends the session whole without a goodbye and leaves it in `state` (a reconnection that
  // failed, for one): uplink emptied, downlink closed, servers and registration forgotten.
  void close_session(SessionState state);

  // Hooks for the engine thread.
  void set_state(SessionState state) { logic_.state = std::move(state); }
  void set_tun_write(VmTunWriteCallback callback, void* user_data, bool pass_end = false) {
    logic_.tun_write = TunWriter{callback, user_data, pass_end};
  }
  void set_reconnect_mode(bool on) { logic_.reconnect_mode = on; }
  void add_tx_bytes(std::uint64_t n) { tx_bytes_ += n; }

  const LogicBlock& logic() const { return logic_; }
  const SessionState& state() const { return logic_.state; }
  std::uint64_t rx_bytes() const { return rx_bytes_; }
  std::uint64_t tx_bytes() const { return tx_bytes_; }
  const InnerSettings& settings() const { return settings_; }
  // How often the uplink's record has been emptied under its write lock. Each session is emptied
  // once, however many events end it: the uplink takes the read lock for every packet.
  std::uint64_t uplink_emptyings() const { return uplink_emptyings_; }

 private:
  // Event hooks; session_engine.cpp lists which timer or datagram fires each.
  Result on_control(const telvo_protocol::ExtFrameType& kind, std::uint64_t ssid, Clock::time_point now);
  void on_data(std::span<std::uint8_t> datagram, std::uint64_t ssid, Actions& actions);
  void on_report_due(Clock::time_point now, Actions& actions);
  Result on_tick_due(Clock::time_point now, Actions& actions);
  void on_register_reply(std::uint64_t ssid, Clock::time_point now);
  void on_reconnect_notice(std::uint64_t ssid);
  void on_lost_session_reply(std::uint64_t ssid, Clock::time_point now);
  Result on_keepalive_lost(Clock::time_point now, Actions& actions);
  void send_keepalive(std::uint64_t ssid, Actions& actions);
  void send_registration(Actions& actions);
  void switch_server();

  bool from_session_peer(const Endpoint& from) const;
  // Everything a session leaves behind, except the state.
  void forget_session();
  void end_uplink_session();
  void publish_address(const Endpoint& address);
  void publish_session(const RegistrationInfo& record, const Endpoint& address);

  SharedPtr<UdpSendInfo> send_info_;
  InnerSettings settings_;
  LogicBlock logic_;
  Clock::time_point last_report_;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t tx_bytes_ = 0;
  bool uplink_published_ = false;  // the record holds a session this engine published
  std::uint64_t uplink_emptyings_ = 0;
};

}  // namespace vmsdk::inner
