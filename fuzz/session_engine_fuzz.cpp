// The session engine without I/O, driven by a sequence of events decoded from the input:
// datagrams (raw bytes, or control and data frames of the session or of another one) from the
// session's access servers and from strangers, clock steps with ticks, and the engine thread's
// calls. After every event the state must agree with what the engine does: a state the host
// sees as ended (Idle, ReconnectFailed, UserDisconnected) carries no uplink and no downlink, the
// uplink only ever holds the registered session's keys, a stranger changes nothing, and the
// engine sends only to the session's servers and delivers only while its downlink is open.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "session_engine.hpp"
#include "telvo_protocol/api/client/replies.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "telvo_protocol/frame.hpp"

namespace {

using namespace vmsdk::inner;
namespace fk = telvo_protocol::frame_kind;
namespace client = telvo_protocol::api::client;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 443;
// Key and nonce have the lengths ChaCha20 takes, 32 and 12 bytes. Most records carry them and
// data() always seals with them, so a data frame can open in the engine when the registered record
// kept both and names chacha20.
const Bytes kKey(32, 0x42);
const Bytes kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

void require(bool ok) {
  if (!ok) std::abort();
}

Endpoint endpoint(const char* ip, std::uint16_t port = kPort) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}

// The carriers' servers (.1 CTN, .3 CUN, .4 CMN), the partner's (.2, .5, .6), and two strangers:
// the primary's address from another port, and an address of no session.
const std::array<Endpoint, 8>& peers() {
  static const std::array<Endpoint, 8> all = {
      endpoint("127.0.0.1"), endpoint("127.0.0.3"), endpoint("127.0.0.4"),        endpoint("127.0.0.2"),
      endpoint("127.0.0.5"), endpoint("127.0.0.6"), endpoint("127.0.0.1", kPort + 1), endpoint("198.51.100.9"),
  };
  return all;
}

const char* const kIsps[] = {"CTN", "CUN", "CMN", "XX"};

// Mixes well-formed values with odd ones, so that wrong lengths and unknown names are tried beside
// ordinary sessions. Once the input is used up, the provider returns the low end of each range,
// which here gives an empty key and nonce.
vmsdk::RegistrationInfo record(FuzzedDataProvider& in) {
  using boost::asio::ip::make_address;
  vmsdk::RegistrationInfo r;
  const std::uint64_t ssids[] = {1, 0x0102030405060708ULL, 0};
  r.sessionid = in.ConsumeBool() ? ssids[in.ConsumeIntegralInRange<std::size_t>(0, 2)] : in.ConsumeIntegral<std::uint64_t>();
  r.session = in.ConsumeBool() ? std::string(64, 'T') : in.ConsumeRandomLengthString(80);
  r.algorithm = in.ConsumeBool() ? "chacha20" : (in.ConsumeBool() ? "plain" : in.ConsumeRandomLengthString(10));
  // Draws of 1 to 7 choose the fixed key. A draw of 0 makes 0 to 40 bytes of 0x42, a wrong length
  // except at 32, where the result equals kKey again. The nonce below works alike with 0 to 16
  // bytes.
  r.tkey = in.ConsumeIntegralInRange(0, 7) ? kKey : Bytes(in.ConsumeIntegralInRange<std::size_t>(0, 40), 0x42);
  r.nonce = in.ConsumeIntegralInRange(0, 7) ? kNonce : Bytes(in.ConsumeIntegralInRange<std::size_t>(0, 16), 7);
  // The addresses here and in ha_pop are those of the first six peers(), so datagrams drawn from
  // that list can come from the record's own servers.
  r.pop = client::Node{make_address("127.0.0.1"), make_address("127.0.0.3"), make_address("127.0.0.4"), "pe"};
  r.ipinfo = client::Ipinfo{kIsps[in.ConsumeIntegralInRange(0, 3)], "CN", "P", "R", make_address("192.0.2.1")};
  if (in.ConsumeBool())
    r.ha_pop = client::Node{make_address("127.0.0.2"), make_address("127.0.0.5"), make_address("127.0.0.6"), "pe"};
  return r;
}

// Fills from the last byte backwards, low byte first: 0x0123 into two bytes gives 0x01, 0x23. Bits
// of the value that do not fit are dropped, and spare leading bytes become 0.
void write_be(std::span<std::uint8_t> out, std::uint64_t value) {
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// Puts m into the first byte and XORs it over bytes 1 to 11, which hold the session id, the flag
// and the length. The event loop draws m from 1 to 61, so m * 4 + 1 runs from 5 to 245 and fits
// the byte. The frame must not be empty, since byte 0 is written without a check.
void mask(Bytes& frame, std::uint8_t m) {
  frame[0] = static_cast<std::uint8_t>(m * 4 + 1);
  for (std::size_t i = 1; i < 12 && i < frame.size(); ++i) frame[i] ^= m;
}

// A control frame as an access server sends it.
Bytes control(const telvo_protocol::ExtFrameType& kind, std::uint64_t ssid, std::uint8_t m) {
  // A kind without a body length, or one whose body cannot be written, gives an empty datagram,
  // which the event loop still hands to the engine.
  const auto body = telvo_protocol::body_length(kind);
  if (!body) return {};
  Bytes frame(telvo_protocol::kFrameHeaderLength + *body, 0);
  if (!telvo_protocol::write_to(kind, std::span(frame).subspan(telvo_protocol::kFrameHeaderLength))) return {};
  frame[9] = telvo_protocol::kControlFrameFlag;
  write_be(std::span(frame).subspan(1, 8), ssid);
  // The length counts the header too. Masking has to come last, because the id, flag and length
  // are written in the clear and then XORed in place.
  write_be(std::span(frame).subspan(10, 2), frame.size());
  mask(frame, m);
  return frame;
}

// A data frame: `packet` sealed with the test session's keys, its tag, the header.
Bytes data(const Bytes& packet, std::uint64_t ssid, std::uint8_t m) {
  Bytes frame(telvo_protocol::kFrameHeaderLength + packet.size() + 16, 0);
  std::copy(packet.begin(), packet.end(), frame.begin() + telvo_protocol::kFrameHeaderLength);
  // Only the packet's bytes are encrypted, in place; the tag goes into the 16 bytes reserved
  // behind them. The keys are fixed, so a registered record with another key, nonce or algorithm
  // gets a frame that was not sealed for it.
  const auto sealed = telvo_protocol::crypt::x86::client_encrypt_in_place(
      std::span(frame).subspan(telvo_protocol::kFrameHeaderLength, packet.size()), "chacha20", kKey, kNonce);
  if (!sealed || !*sealed) return {};
  std::copy((*sealed)->begin(), (*sealed)->end(), frame.begin() + telvo_protocol::kFrameHeaderLength + packet.size());
  telvo_protocol::PacketBuilder builder{std::nullopt, std::span(frame).first(telvo_protocol::kFrameHeaderLength), ssid,
                                        m};
  if (!builder.fill_proxy_header(packet.size(), 16, 1)) return {};
  return frame;
}

telvo_protocol::ExtFrameType control_kind(std::uint8_t pick) {
  switch (pick % 6) {
    case 0: return fk::RegisterReply{};
    case 1: return fk::KeepaliveReply{};
    case 2: return fk::DisconnectRequest{};
    case 3: return fk::DisconnectReply{};
    case 4: return fk::ReconnectNotice{};
    default: return fk::Control0A05{};
  }
}

void tun_write(void*, const std::uint8_t*, std::uint32_t) {}

// The world around the engine: checks each call against the engine's state at that moment.
class World final : public Actions {
 public:
  // Not owned. It has to be set before the first event, as the three callbacks use it unchecked.
  const SessionEngine* engine = nullptr;
  bool sends_fail = false;
  // Counts callbacks of all three kinds, failed sends included, so an unchanged count proves that
  // an event caused none.
  std::size_t calls = 0;

  telvo_protocol::expected<std::size_t, std::string> send(std::span<const std::uint8_t> datagram,
                                                          const Endpoint& to) override {
    ++calls;
    const LogicBlock& logic = engine->logic();
    require(!datagram.empty());
    // Compared with the servers as they stand during the call, so the engine must do its last
    // sends before it forgets them; clearing them first would abort here.
    require((logic.server && *logic.server == to) || (logic.ha_server && *logic.ha_server == to));
    if (sends_fail) return telvo_protocol::make_unexpected(std::string("Resource temporarily unavailable"));
    return datagram.size();
  }
  void deliver(const TunWriter& writer, std::span<const std::uint8_t> packet) override {
    ++calls;
    require(writer.callback != nullptr);
    require(engine->logic().downlink_open && engine->logic().registration.has_value());
    (void)packet;
  }
  void report(std::uint64_t, std::uint64_t, std::uint16_t status) override {
    ++calls;
    // The engine must have entered the new state before it reports, since the expected status is
    // worked out from the state at this moment.
    require(status == session_status(engine->state()));
  }
};

bool ended_for_the_host(const SessionState& state) {
  return std::holds_alternative<session::Idle>(state) || std::holds_alternative<session::ReconnectFailed>(state) ||
         std::holds_alternative<session::UserDisconnected>(state);
}

// Runs after every event, whatever it was. The rules go one way: an open uplink or downlink needs
// a registration, but a registration may exist with both closed.
void check(const SessionEngine& engine, const vmsdk::SharedPtr<UdpSendInfo>& send_info) {
  const LogicBlock& logic = engine.logic();
  const auto info = send_info->read();
  require(info.has_value());
  const UdpSendInfo& uplink = **info;
  if (uplink.has_session()) {
    // The uplink seals only with the keys of the session that is registered now.
    require(logic.registration.has_value());
    require(uplink.ssid == logic.registration->sessionid);
    // Catches an uplink left over from an earlier registration, even when the id was reused with
    // other keys.
    require(uplink.key == logic.registration->tkey && uplink.nonce == logic.registration->nonce);
  }
  if (logic.downlink_open) require(logic.registration.has_value());
  // What the host sees as ended carries nothing either way.
  if (ended_for_the_host(logic.state)) require(!uplink.has_session() && !logic.downlink_open);
  if (const auto* connected = std::get_if<session::Connected>(&logic.state)) {
    require(logic.registration.has_value() && connected->ssid == logic.registration->sessionid);
  }
  // Registering without a registration is allowed; when both exist, they must name the same id and
  // session.
  if (const auto* registering = std::get_if<session::Registering>(&logic.state); registering && logic.registration) {
    require(registering->ssid == logic.registration->sessionid && registering->session == logic.registration->session);
  }
}

// Stricter than check(): the registration and both servers must be gone as well. It is used after
// disconnect and close_session, but not after ready_for_reconnect, where the registration is not
// required to be gone.
void check_ended(const SessionEngine& engine, const vmsdk::SharedPtr<UdpSendInfo>& send_info) {
  const LogicBlock& logic = engine.logic();
  require(!logic.registration && !logic.server && !logic.ha_server && !logic.downlink_open);
  const auto info = send_info->read();
  require(info && !(*info)->has_session());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // The order and ranges of the draws are the input format, so changing them gives saved inputs
  // another meaning.
  FuzzedDataProvider in(bytes, size);
  auto send_info = vmsdk::make_shared_record<UdpSendInfo>();
  InnerSettings settings;
  // Short cycles, so that inputs of a few hundred bytes reach timeouts and switches.
  settings.register_tries_per_cycle = in.ConsumeIntegralInRange<std::uint32_t>(1, 31);
  settings.ha_switch_at = in.ConsumeIntegralInRange<std::uint32_t>(0, settings.register_tries_per_cycle);
  settings.reconnect_mode_cycles = in.ConsumeIntegralInRange<std::uint32_t>(1, 8);
  // A simulated clock that only the tick events move, never backwards, so the times the engine is
  // given depend on the input alone.
  vmsdk::Clock::time_point now{std::chrono::hours(1)};
  SessionEngine engine(send_info, settings, now);
  World world;
  world.engine = &engine;

  for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
    world.sends_fail = in.ConsumeIntegralInRange(0, 3) == 0;
    switch (in.ConsumeIntegralInRange(0, 10)) {
      case 0:
        engine.register_session(record(in));
        break;
      case 1:
      case 2:
      case 3: {
        const Endpoint& from = peers()[in.ConsumeIntegralInRange<std::size_t>(0, peers().size() - 1)];
        const auto& registration = engine.logic().registration;
        // With a registration, half the draws use its id, so that frames can belong to the current
        // session; otherwise the id comes from the input.
        const std::uint64_t ssid = in.ConsumeBool() && registration ? registration->sessionid
                                                                    : in.ConsumeIntegral<std::uint64_t>();
        const auto m = in.ConsumeIntegralInRange<std::uint8_t>(1, 61);
        Bytes datagram;
        switch (in.ConsumeIntegralInRange(0, 2)) {
          case 0: datagram = control(control_kind(in.ConsumeIntegral<std::uint8_t>()), ssid, m); break;
          case 1: datagram = data(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 1400)), ssid, m); break;
          default: datagram = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 1600)); break;
        }
        // Worked out before the call, because the datagram may make the engine change or drop its
        // servers. With no servers set, every peer counts as a stranger.
        const bool stranger = !((engine.logic().server && *engine.logic().server == from) ||
                                (engine.logic().ha_server && *engine.logic().ha_server == from));
        const SessionState state_before = engine.state();
        const auto rx_before = engine.rx_bytes();
        const auto calls_before = world.calls;
        (void)engine.on_datagram(datagram, from, now, world);
        if (stranger) {
          require(engine.state() == state_before && engine.rx_bytes() == rx_before && world.calls == calls_before);
        }
        break;
      }
      case 4:
      case 5:
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 16000));
        (void)engine.on_tick(now, world);
        break;
      case 6:
        engine.update_ipinfo(client::Ipinfo{kIsps[in.ConsumeIntegralInRange(0, 3)], "CN", "P", "R",
                                            boost::asio::ip::make_address("192.0.2.1")});
        break;
      case 7: {
        const SessionState state_before = engine.state();
        engine.ready_for_reconnect();
        // Nothing flows until the reconnection's record is registered: a Connected session says so.
        if (std::holds_alternative<session::Connected>(state_before)) {
          require(std::holds_alternative<session::ReconnectPending>(engine.state()));
        } else {
          require(engine.state() == state_before);
        }
        require(!engine.logic().server && !engine.logic().ha_server && !engine.logic().downlink_open);
        const auto info = send_info->read();
        require(info && !(*info)->has_session());
        break;
      }
      case 8:
        // What the engine thread does for the host's Disconnect.
        engine.disconnect(world);
        require(std::holds_alternative<session::Idle>(engine.state()));
        check_ended(engine, send_info);
        // Half the time the state moves on from Idle to UserDisconnected, and check() below then
        // requires both directions to be closed in that state too.
        if (in.ConsumeBool()) engine.set_state(session::UserDisconnected{});
        break;
      case 9: {
        const SessionState ends[] = {session::ReconnectFailed{}, session::Idle{}, session::UserDisconnected{}};
        const SessionState state = ends[in.ConsumeIntegralInRange(0, 2)];
        engine.close_session(state);
        require(engine.state() == state);
        check_ended(engine, send_info);
        break;
      }
      default:
        switch (in.ConsumeIntegralInRange(0, 2)) {
          // With a null callback the engine must not deliver at all, since World::deliver aborts
          // on one.
          case 0: engine.set_tun_write(in.ConsumeBool() ? tun_write : nullptr, nullptr); break;
          case 1: engine.set_reconnect_mode(in.ConsumeBool()); break;
          default: engine.add_tx_bytes(in.ConsumeIntegral<std::uint16_t>()); break;
        }
        break;
    }
    check(engine, send_info);
  }
  return 0;
}
