// The session engine as a list of events.
//
// Timers (all in InnerSettings), and the event that arms each:
//
//   tick, 250 ms               armed at creation; re-armed (last_tick) each time a tick gets as
//                              far as sending. Drives registration and keepalive frames.
//   traffic report, 1 s        armed at creation; re-armed by each report.
//   keepalive timeout, 13 s    armed by RegisterReply; re-armed by every KeepaliveReply of the
//                              session. Checked by the tick while Connected: the session is lost
//                              and shows ReconnectPending from then on. Its server is still sent
//                              a keepalive once a tick until the engine thread starts the
//                              reconnection; a reply before that brings the session back.
//   reconnect notice, 7 s      the same instant as the keepalive timeout; checked instead once a
//                              ReconnectNotice has moved the session to ReconnectPending.
//   registration cycle         31 registration frames since register, the last cycle, or the
//                              last RegisterReply. The tick after the 31st ends the cycle.
//   partner switch             the 15th frame of every cycle, when an HA partner is known.
//   reconnect cycles, 8        allowed by ready_for_reconnect (reconnect mode); the count is
//                              reset by register.
//
// Events and their hooks:
//
//   datagram                   -> on_datagram -> on_control / on_data
//   tick: report period over   -> on_report_due
//   tick: tick period over     -> on_tick_due -> send_keepalive / send_registration
//                                                (-> switch_server)
//   engine thread              -> register_session, update_ipinfo, ready_for_reconnect,
//                                 disconnect, close_session, set_state, set_tun_write,
//                                 set_reconnect_mode
//
// Every road out of a session (keepalive loss, expired notice, registration timeout, refusal,
// disconnect reply, disconnect, failed reconnection) empties the uplink's send parameters, so
// the uplink reports "no session" instead of sealing packets for a server that no longer knows
// them; the record is emptied once per session, not on every tick that finds it lost. The roads
// that end the session for good (all but keepalive loss, which the engine thread turns into a
// reconnection) also forget it whole: registration, both access servers and the downlink, and
// leave a state that says so (a registration that timed out is Idle, or ReconnectFailed when it
// was a reconnection's). A
// frame that arrives later, a RegisterReply included, then comes from no peer of any session, so
// the state the host sees in the traffic report stays what the engine does. A reconnection
// keeps the registration until its new record arrives, but closes the downlink and forgets both
// servers as it starts.
#include "session_engine.hpp"

#include "errors.hpp"

#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "telvo_protocol/frame.hpp"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <random>
#include <system_error>

namespace vmsdk::inner {

namespace {

using telvo_protocol::expected;
using telvo_protocol::make_unexpected;
using Millis = std::chrono::milliseconds;

namespace fk = telvo_protocol::frame_kind;

constexpr std::size_t kShortFrameBuffer = 1024;     // keepalive, disconnect
constexpr std::size_t kRegisterFrameBuffer = 2048;  // registration (its token is the long part)
constexpr std::size_t kMinDatagram = 14;            // a header and a control code
// The disconnect builder needs a sequence number, which the wire form does not carry.
constexpr std::uint64_t kDisconnectSequence = 1;
// The keepalive body the access servers expect: value 0x20803, bytes 1 and 0, no extra.
constexpr std::uint64_t kKeepaliveValue = 0x20803;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk::inner");
  return l;
}

// A fresh frame mask, 1..61. RAND_bytes can only fail when the system has no entropy source at
// all; a per-thread generator then still keeps masks unpredictable enough for their purpose
// (they are obfuscation, not secrecy).
std::uint8_t fresh_mask() {
  unsigned char r = 0;
  if (RAND_bytes(&r, 1) != 1) {
    thread_local std::mt19937 fallback{std::random_device{}()};
    r = static_cast<unsigned char>(fallback());
  }
  return static_cast<std::uint8_t>(r % 61 + 1);
}

// The debug form of an optional address as the HA log lines show it.
std::string describe(const std::optional<Endpoint>& address) {
  if (!address) return "None";
  const auto ip = address->address();
  if (ip.is_v6()) return fmt::format("Some([{}]:{})", ip.to_string(), address->port());
  return fmt::format("Some({}:{})", ip.to_string(), address->port());
}

}  // namespace

// ---- small types ----

std::uint16_t session_status(const SessionState& state) noexcept {
  static constexpr std::uint16_t kStatus[] = {1, 0, 2, 3, 4, 5};
  static_assert(std::size(kStatus) == std::variant_size_v<SessionState>);
  return kStatus[state.index()];
}

std::string_view state_name(const SessionState& state) noexcept {
  static constexpr std::string_view kNames[] = {
      "Connected", "Idle", "Registering", "ReconnectFailed", "ReconnectPending", "UserDisconnected"};
  static_assert(std::size(kNames) == std::variant_size_v<SessionState>);
  return kNames[state.index()];
}

std::string_view kind_name(RunError::Kind kind) noexcept {
  static constexpr auto kNames =
      std::to_array<std::string_view>({"PollError", "OverKeepalive", "SocketError", "RegisterTimeout", "ServerRefuse"});
  return telvo_protocol::enum_text::text(kNames, kind, "PollError");
}

std::string_view debug_string(const RunError& error) noexcept {
  return kind_name(error.kind());
}

InnerSettings InnerSettings::from_environment() {
  InnerSettings settings;
  if (const char* text = std::getenv("VMSDK_POP_PORT")) {
    const std::string_view view(text);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), port);
    if (ec == std::errc() && end == view.data() + view.size() && port >= 1 && port <= 65535)
      settings.pop_port = static_cast<std::uint16_t>(port);
  }
  return settings;
}

Endpoint choose_server(const Node& node, std::string_view isp, std::uint16_t port) {
  return Endpoint(node.address_for(isp), port);
}

// ---- creation ----

SessionEngine::SessionEngine(SharedPtr<UdpSendInfo> send_info, InnerSettings settings, Clock::time_point now)
    : send_info_(std::move(send_info)), settings_(settings), last_report_(now) {
  logic_.last_tick = now;
}

// ---- received datagrams ----

bool SessionEngine::from_session_peer(const Endpoint& from) const {
  return (logic_.server && *logic_.server == from) || (logic_.ha_server && *logic_.ha_server == from);
}

SessionEngine::Result SessionEngine::on_datagram(std::span<std::uint8_t> datagram, const Endpoint& from,
                                                 Clock::time_point now, Actions& actions) {
  // Only the session's access servers may speak to it: anyone else who learns the port could
  // otherwise end or redirect the session with one forged frame.
  if (!from_session_peer(from)) {
    logger().debug("datagram from {} dropped: not an access server of the session", from.address().to_string());
    return {};
  }
  auto drop = [](const Error& error) { logger().error("get protocol error: {:?}", error); };
  if (datagram.size() < kMinDatagram) {
    drop(Error::frame(telvo_protocol::FrameError::size_error(datagram.size())));
    return {};
  }
  const telvo_protocol::TelvoFrameHeaderView header(datagram, false);
  const auto length = header.length();
  if (!length) {
    drop(Error::frame(length.error()));
    return {};
  }
  if (*length > datagram.size()) {
    drop(Error::frame(telvo_protocol::FrameError::size_error(*length)));
    return {};
  }
  const auto ssid = header.ssid();
  if (!ssid) {
    drop(Error::frame(ssid.error()));
    return {};
  }
  if (*ssid == 0) {
    drop(Error::other("Invalid session"));
    return {};
  }
  rx_bytes_ += datagram.size();
  // Masks stop below bit 7, so the raw flags byte tells control frames apart.
  if (datagram[9] & telvo_protocol::kControlFrameFlag)
    return on_control(telvo_protocol::from_buffer(datagram.subspan(telvo_protocol::kFrameHeaderLength)), *ssid, now);
  on_data(datagram, *ssid, actions);
  return {};
}

SessionEngine::Result SessionEngine::on_control(const telvo_protocol::ExtFrameType& kind, std::uint64_t ssid,
                                                Clock::time_point now) {
  auto& state = logic_.state;
  const auto* registering = std::get_if<session::Registering>(&state);
  const auto* connected = std::get_if<session::Connected>(&state);
  const bool registering_this = registering && registering->ssid == ssid;
  const bool connected_this = connected && connected->ssid == ssid;

  if (std::holds_alternative<fk::RegisterReply>(kind)) {
    if (registering_this) on_register_reply(ssid, now);
  } else if (std::holds_alternative<fk::KeepaliveReply>(kind)) {
    if (connected_this) {
      logic_.last_keepalive_reply = now;
    } else if (logic_.lost_ssid == ssid && std::holds_alternative<session::ReconnectPending>(state)) {
      on_lost_session_reply(ssid, now);
    }
  } else if (std::holds_alternative<fk::DisconnectRequest>(kind)) {
    // The access server's refusal of a registration.
    if (registering_this) {
      close_session(session::Idle{});
      return make_unexpected(RunError::Kind::ServerRefuse);
    }
  } else if (std::holds_alternative<fk::DisconnectReply>(kind)) {
    if (connected_this || registering_this) close_session(session::Idle{});
  } else if (std::holds_alternative<fk::ReconnectNotice>(kind)) {
    if (connected_this) on_reconnect_notice(ssid);
  }
  return {};
}

void SessionEngine::on_register_reply(std::uint64_t ssid, Clock::time_point now) {
  logic_.state = session::Connected{ssid};
  logic_.register_tries = 0;
  logic_.reconnect_cycles = 0;
  logic_.last_keepalive_reply = now;
  logger().info("SDK Connected @ {}", ssid);
}

void SessionEngine::on_lost_session_reply(std::uint64_t ssid, Clock::time_point now) {
  // The server was only out of reach for a while (a link that came back, a resume): the session
  // it still holds carries on, with no reconnection needed.
  logic_.state = session::Connected{ssid};
  logic_.lost_ssid.reset();
  logic_.last_keepalive_reply = now;
  if (logic_.registration && logic_.server) publish_session(*logic_.registration, *logic_.server);
  logger().info("SDK Connected again @ {}", ssid);
}

void SessionEngine::on_reconnect_notice(std::uint64_t ssid) {
  logic_.state = session::ReconnectPending{};
  logger().info("Reconnect notice for session {}", ssid);
}

void SessionEngine::on_data(std::span<std::uint8_t> datagram, std::uint64_t ssid, Actions& actions) {
  const auto& record = logic_.registration;
  if (!record || !logic_.downlink_open || ssid != record->sessionid) return;
  auto body = datagram.subspan(telvo_protocol::kFrameHeaderLength);
  const auto opened =
      telvo_protocol::crypt::x86::session_decrypt_in_place(body, record->algorithm, record->tkey, record->nonce);
  if (!opened) {
    logger().debug("data frame dropped: {}", opened.error());
    return;
  }
  if (logic_.tun_write && logic_.tun_write->callback) actions.deliver(*logic_.tun_write, body.first(*opened));
}

// ---- timers ----

SessionEngine::Result SessionEngine::on_tick(Clock::time_point now, Actions& actions) {
  on_report_due(now, actions);
  return on_tick_due(now, actions);
}

void SessionEngine::on_report_due(Clock::time_point now, Actions& actions) {
  if (now - last_report_ < settings_.report_period) return;
  last_report_ = now;
  actions.report(rx_bytes_, tx_bytes_, session_status(logic_.state));
  rx_bytes_ = 0;
  tx_bytes_ = 0;
}

SessionEngine::Result SessionEngine::on_tick_due(Clock::time_point now, Actions& actions) {
  if (now - logic_.last_tick < settings_.tick) return {};

  // Deadlines first. last_tick is left alone, so the check repeats on every call until the
  // engine thread acts.
  const auto expired = [&](Millis limit) {
    return !logic_.last_keepalive_reply || now - *logic_.last_keepalive_reply >= limit;
  };
  if ((std::holds_alternative<session::Connected>(logic_.state) && expired(settings_.keepalive_timeout)) ||
      (std::holds_alternative<session::ReconnectPending>(logic_.state) &&
       expired(settings_.reconnect_notice_timeout))) {
    return on_keepalive_lost(now, actions);
  }

  if (!logic_.server) return {};

  if (logic_.register_tries >= settings_.register_tries_per_cycle) {
    if (logic_.reconnect_mode && logic_.reconnect_cycles + 1 < settings_.reconnect_mode_cycles) {
      logic_.register_tries = 0;
      ++logic_.reconnect_cycles;
    } else {
      // The session is over (the engine thread reports the failure) and says so; nothing of it
      // stays, so a reply that comes after all cannot bring it back.
      if (logic_.reconnect_mode) {
        close_session(session::ReconnectFailed{});
      } else {
        close_session(session::Idle{});
      }
      return make_unexpected(RunError::Kind::RegisterTimeout);
    }
  }

  logic_.last_tick = now;
  if (const auto* connected = std::get_if<session::Connected>(&logic_.state)) {
    send_keepalive(connected->ssid, actions);
  } else if (std::holds_alternative<session::Registering>(logic_.state)) {
    send_registration(actions);
  }
  return {};
}

SessionEngine::Result SessionEngine::on_keepalive_lost(Clock::time_point now, Actions& actions) {
  if (const auto* connected = std::get_if<session::Connected>(&logic_.state)) {
    // Nothing flows from here on: the host is told so at once rather than when the
    // reconnection ends, which can take minutes.
    logic_.lost_ssid = connected->ssid;
    logic_.lost_keepalive_sent = now - settings_.tick;
    logic_.state = session::ReconnectPending{};
    logger().info("Keepalive replies of session {} stopped", connected->ssid);
  }
  end_uplink_session();
  if (logic_.lost_ssid && logic_.server && now - logic_.lost_keepalive_sent >= settings_.tick) {
    logic_.lost_keepalive_sent = now;
    send_keepalive(*logic_.lost_ssid, actions);
  }
  return make_unexpected(RunError::Kind::OverKeepalive);
}

void SessionEngine::send_keepalive(std::uint64_t ssid, Actions& actions) {
  std::array<std::uint8_t, kShortFrameBuffer> buffer{};
  telvo_protocol::PacketBuilder builder{std::nullopt, buffer, ssid, fresh_mask()};
  const telvo_protocol::ExtFrameType body = fk::KeepaliveRequest{kKeepaliveValue, 1, 0, std::nullopt};
  const auto length = builder.keepalive_request(body, true, 0);
  if (!length) {
    logger().error("keepalive frame not built: {}", telvo_protocol::to_string(length.error()));
    return;
  }
  // A lost keepalive is made good by the next tick's.
  if (auto sent = actions.send(std::span(buffer).first(*length), *logic_.server)) tx_bytes_ += *sent;
}

void SessionEngine::send_registration(Actions& actions) {
  if (logic_.register_tries == settings_.ha_switch_at && logic_.ha_server) switch_server();
  const auto& registering = std::get<session::Registering>(logic_.state);
  std::array<std::uint8_t, kRegisterFrameBuffer> buffer{};
  telvo_protocol::PacketBuilder builder{std::nullopt, buffer, registering.ssid, fresh_mask()};
  const auto length = builder.register_request(registering.session, false);
  // Every attempt counts, sent or not: a token that cannot be framed or a network that refuses
  // every send still ends the cycle (and the switch at its middle happens once).
  ++logic_.register_tries;
  if (!length) {
    logger().error("registration frame not built: {}", telvo_protocol::to_string(length.error()));
    return;
  }
  if (auto sent = actions.send(std::span(buffer).first(*length), *logic_.server))
    tx_bytes_ += *sent;
  else
    logger().debug("registration frame not sent: {}", sent.error());
}

void SessionEngine::switch_server() {
  std::swap(logic_.server, logic_.ha_server);
  logger().info("{}{}", logic_.using_ha ? "Back to use normal pop for connection: " : "Using HA POP for connection: ",
                describe(logic_.server));
  logic_.using_ha = !logic_.using_ha;
  if (logic_.server) publish_address(*logic_.server);
}

// ---- engine-thread events ----

void SessionEngine::register_session(RegistrationInfo record) {
  logic_.state = session::Registering{record.session, record.sessionid};
  logic_.server = choose_server(record.pop, record.ipinfo.ISP, settings_.pop_port);
  logic_.ha_server.reset();
  if (record.ha_pop) logic_.ha_server = choose_server(*record.ha_pop, record.ipinfo.ISP, settings_.pop_port);
  publish_session(record, *logic_.server);
  logic_.registration = std::move(record);
  logic_.downlink_open = true;
  logic_.register_tries = 0;
  logic_.reconnect_cycles = 0;
  logic_.last_keepalive_reply.reset();
  logic_.lost_ssid.reset();
}

void SessionEngine::update_ipinfo(const Ipinfo& ipinfo) {
  auto& record = logic_.registration;
  if (!record || record->ipinfo.ISP == ipinfo.ISP) return;
  const Endpoint address = choose_server(record->pop, ipinfo.ISP, settings_.pop_port);
  publish_address(address);
  logic_.server = address;
  record->ipinfo = ipinfo;
}

void SessionEngine::ready_for_reconnect() {
  end_uplink_session();
  if (std::holds_alternative<session::Connected>(logic_.state)) logic_.state = session::ReconnectPending{};
  logic_.lost_ssid.reset();
  logic_.reconnect_mode = true;
  logic_.server.reset();
  // The partner holds the same session and keys: it must not go on feeding the host either.
  logic_.ha_server.reset();
  logic_.downlink_open = false;
}

void SessionEngine::disconnect(Actions& actions) {
  // A lost session's server may only have been out of reach: it is told goodbye as well.
  std::optional<std::uint64_t> ssid = logic_.lost_ssid;
  if (const auto* connected = std::get_if<session::Connected>(&logic_.state)) ssid = connected->ssid;
  if (ssid && logic_.server) {
    std::array<std::uint8_t, kShortFrameBuffer> buffer{};
    telvo_protocol::PacketBuilder builder{kDisconnectSequence, buffer, *ssid, fresh_mask()};
    const auto sent = [&]() -> expected<std::size_t, std::string> {
      const auto length = builder.disconnect_request();
      if (!length) return make_unexpected(telvo_protocol::to_string(length.error()));
      return actions.send(std::span(buffer).first(*length), *logic_.server);
    }();
    if (!sent) logger().error("Error to send data to active server, with error: {}", sent.error());
  }
  // Whoever asks for a disconnect is ending the session, whether or not the goodbye got out (a
  // full socket buffer, or no goodbye at all while still registering). A session kept half
  // alive would take the server's late RegisterReply and report Connected while the uplink
  // and the downlink carry nothing; the server's own timeout ends its side.
  close_session(session::Idle{});
}

void SessionEngine::close_session(SessionState state) {
  forget_session();
  logic_.state = std::move(state);
}

void SessionEngine::forget_session() {
  logic_.registration.reset();
  logic_.server.reset();
  logic_.ha_server.reset();
  logic_.downlink_open = false;
  logic_.register_tries = 0;
  logic_.reconnect_cycles = 0;
  logic_.last_keepalive_reply.reset();
  logic_.lost_ssid.reset();
  end_uplink_session();
}

// ---- seams to the shared record ----

void SessionEngine::end_uplink_session() {
  // Once per published session: a lost session is found lost again on every call until the
  // engine thread acts, and each emptying would wait for the uplink's per-packet read lock.
  if (!uplink_published_) return;
  uplink_published_ = false;
  // A poisoned record is skipped: the uplink refuses every packet on it anyway.
  if (auto info = send_info_->write()) {
    (*info)->end_session();
    ++uplink_emptyings_;
  }
}

void SessionEngine::publish_session(const RegistrationInfo& record, const Endpoint& address) {
  if (auto info = send_info_->write()) {
    (*info)->key = record.tkey;
    (*info)->nonce = record.nonce;
    (*info)->algorithm = record.algorithm;
    (*info)->address = address;
    (*info)->ssid = record.sessionid;
    ++(*info)->published;
    uplink_published_ = true;
  }
}

void SessionEngine::publish_address(const Endpoint& address) {
  if (auto info = send_info_->write()) {
    (*info)->address = address;
    ++(*info)->published;
  }
}

}  // namespace vmsdk::inner
