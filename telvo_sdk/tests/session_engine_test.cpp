// The session state machine driven one event at a time: datagrams are built here, the time is a
// plain instant the test moves, and every send, delivery and report lands in a recorder that is
// read right after the event. No socket, no thread, no wait.
#include "session_engine.hpp"

#include "session_fixture.hpp"

#include "errors.hpp"

#include "testing/access_server.hpp"
#include "testing/hex.hpp"

#include "telvo_protocol/api/client/replies.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "telvo_protocol/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::from_hex;
using vmsdk::Clock;
using vmsdk::inner::Endpoint;
using vmsdk::inner::InnerSettings;
using vmsdk::inner::RunError;
using vmsdk::inner::SessionEngine;
using vmsdk::inner::SessionState;
using vmsdk::inner::TunWriter;
using vmsdk::inner::UdpSendInfo;
using Bytes = std::vector<std::uint8_t>;
namespace session = vmsdk::inner::session;
namespace fk = telvo_protocol::frame_kind;
namespace client = telvo_protocol::api::client;

using session_fixture::kKey;
using session_fixture::kNonce;
using session_fixture::kSsid;
using session_fixture::kToken;
using session_fixture::unmask;
// Differs from the fixture's session id in the last byte alone: 0x0102030405060709 against the
// ...0708 seen in the expected frames below. A frame carrying it is well formed and can come from
// the right server, so tests that use it exercise the id comparison and nothing else.
constexpr std::uint64_t kOtherSsid = 0x0102030405060709ULL;
// make_engine writes this port into the settings, and the endpoints below default to it. The two
// must agree, because a sender is matched by address and port together; kStranger is refused for
// its port alone.
constexpr std::uint16_t kPort = 9443;
// An IPv4/UDP packet 10.0.0.2:53 -> 10.0.0.1:40000 with a 4-byte payload.
const Bytes kPacket = from_hex("45000020 00004000 4011 0000 0a000002 0a000001 0035 9c40 000c 0000 deadbeef");

Endpoint endpoint(const char* ip, std::uint16_t port = kPort) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}
const Endpoint kPrimary = endpoint("127.0.0.1");
const Endpoint kPartner = endpoint("127.0.0.2");
// The primary's address from another port: not an access server of the session.
const Endpoint kStranger = endpoint("127.0.0.1", kPort + 1);


// The inverse, for datagrams the test writes by hand.
Bytes masked(Bytes plain, std::uint8_t mask) {
  // Byte 0 carries the mask in its upper six bits over the marker bits 01, so 23 becomes 23 * 4 +
  // 1 = 93 and a shift right by two gives 23 back. The mask must stay below 64 or the cast drops
  // its top bits.
  plain[0] = static_cast<std::uint8_t>(mask * 4 + 1);
  // The mask covers bytes 1 to 11, the rest of the header; the body from byte 12 on is left as it
  // is. The size check keeps truncated datagrams within bounds.
  for (std::size_t i = 1; i < 12 && i < plain.size(); ++i) plain[i] ^= mask;
  return plain;
}

// Fills the span from its last byte backwards, so its width decides how much of the value is kept:
// two bytes for 14 give 00 0e, and higher bits that don't fit are dropped without notice.
void write_be(std::span<std::uint8_t> out, std::uint64_t value) {
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// A control frame as the access server sends it.
Bytes control(const telvo_protocol::ExtFrameType& kind, std::uint64_t ssid) {
  // Builds the frame in the clear and masks it at the end. The layout is byte 0 for the mask, 1 to
  // 8 for the ssid, 9 for the flag, 10 and 11 for the length, then the body.
  const auto body = telvo_protocol::body_length(kind);
  EXPECT_TRUE(body.has_value());
  Bytes frame(telvo_protocol::kFrameHeaderLength + body.value_or(0), 0);
  EXPECT_TRUE(telvo_protocol::write_to(kind, std::span(frame).subspan(telvo_protocol::kFrameHeaderLength)));
  frame[9] = telvo_protocol::kControlFrameFlag;
  write_be(std::span(frame).subspan(1, 8), ssid);
  // The length field counts the whole frame, header included: a kind with a two-byte body gives 12
  // + 2 = 14.
  write_be(std::span(frame).subspan(10, 2), frame.size());
  // Masking has to come last, since it changes the ssid, flag and length bytes written just above.
  // Writing one of them afterwards would leave it in the clear, and the engine would unmask it
  // into another value.
  return masked(std::move(frame), 23);
}

// A data frame as the access server sends it: the packet sealed in place, its tag, the header.
Bytes data(const Bytes& packet, std::uint64_t ssid, std::string_view method = "chacha20", const Bytes& key = kKey) {
  // Reserves room for the largest outcome, header, packet and a 16-byte tag: 12 + 32 + 16 = 60
  // bytes for kPacket. The buffer only shrinks after this, so the header span taken for the
  // builder stays valid.
  Bytes frame(telvo_protocol::kFrameHeaderLength + packet.size() + 16, 0);
  std::copy(packet.begin(), packet.end(), frame.begin() + telvo_protocol::kFrameHeaderLength);
  // Two failures are kept apart here: the outer value says whether the cipher ran, the inner one
  // whether it produced a tag. The packet is overwritten by its ciphertext inside the frame.
  const auto sealed = telvo_protocol::crypt::x86::client_encrypt_in_place(
      std::span(frame).subspan(telvo_protocol::kFrameHeaderLength, packet.size()), method, key, kNonce);
  EXPECT_TRUE(sealed.has_value());
  std::size_t extra = 0;
  if (sealed && *sealed) {
    std::copy((*sealed)->begin(), (*sealed)->end(), frame.begin() + telvo_protocol::kFrameHeaderLength + packet.size());
    extra = 16;
  } else {
    // Without a tag the reserved 16 bytes are cut off, so a "plain" frame of kPacket is 44 bytes
    // long. Left in place, they would make the datagram longer than the length its header is
    // given.
    frame.resize(telvo_protocol::kFrameHeaderLength + packet.size());
  }
  telvo_protocol::PacketBuilder builder{std::nullopt, std::span(frame).first(telvo_protocol::kFrameHeaderLength), ssid,
                                        17};
  // The header is written after the tag's fate is known, because its length depends on `extra`, 16
  // or 0.
  EXPECT_TRUE(builder.fill_proxy_header(packet.size(), extra, 1));
  return frame;
}

// One traffic report as the engine hands it over. The defaulted comparison lets a test compare the
// whole list of reports at once, which checks their number and order along with the counts.
struct Report {
  std::uint64_t rx;
  std::uint64_t tx;
  std::uint16_t status;
  bool operator==(const Report&) const = default;
};

// Every action the engine takes, in order; sends fail with `refuse` while it is set.
struct Recorder final : vmsdk::inner::Actions {
  struct Sent {
    Bytes bytes;
    Endpoint to;
  };
  // Holds the accepted datagrams alone: a refused send returns before it is recorded, so the size
  // of this list never counts attempts that failed.
  std::vector<Sent> sent;
  std::vector<Bytes> packets;
  std::vector<Report> reports;
  // While set, it is the error text that every send returns. Tests clear it again when later sends
  // must be able to succeed and so be seen.
  std::optional<std::string> refuse;

  telvo_protocol::expected<std::size_t, std::string> send(std::span<const std::uint8_t> datagram,
                                                          const Endpoint& to) override {
    if (refuse) return telvo_protocol::make_unexpected(*refuse);
    // Both spans handed to the recorder are views into the engine's or the test's buffers, so
    // their bytes are copied; the datagram given to receive is gone once that call returns.
    sent.push_back({Bytes(datagram.begin(), datagram.end()), to});
    return datagram.size();
  }
  void deliver(const TunWriter& writer, std::span<const std::uint8_t> packet) override {
    // The engine must not deliver while no writer is set. The callback itself is not called here;
    // the packet is recorded in its place.
    EXPECT_NE(writer.callback, nullptr);
    packets.emplace_back(packet.begin(), packet.end());
  }
  void report(std::uint64_t rx, std::uint64_t tx, std::uint16_t status) override {
    reports.push_back({rx, tx, status});
  }

  // How many sent frames decode to `Kind`.
  template <class Kind>
  std::size_t count() const {
    // Walks all the frames sent since the test began, decoding each with the fixture's key. The
    // result is a running total, so tests that care about one stretch of time take a count before
    // it and subtract.
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const Sent& s) {
      return testing_support::decode_frame(s.bytes, "chacha20", kKey, kNonce).is<Kind>();
    }));
  }
};

// Stands for a host writer by being non-null. The recorder never calls it, so its empty body loses
// nothing.
void on_packet(void*, const std::uint8_t*, std::uint32_t) {}

// Holds one engine, the clock it is told about, the record it shares with the uplink and the
// recorder it acts on. Tests act through register, tick and receive, then read the recorder and
// the engine's own state. Time moves in tick alone, so datagrams received between two ticks share
// one instant and the deadlines can be checked to the millisecond.
class SessionEngineTest : public ::testing::Test {
 public:
  // The members below have their initial values by the time this body runs, so the engine starts
  // with a real shared record and clock.
  SessionEngineTest() { make_engine(); }

  // Replaces the current engine, along with whatever session it held, so a test that wants other
  // settings calls this before it registers. The port is overwritten to keep the engine in step
  // with the endpoints above; the shared record and the clock carry over.
  void make_engine(InnerSettings settings = {}) {
    settings.pop_port = kPort;
    engine_.emplace(send_info_, settings, now_);
  }

  // Reads with_ha_ at the moment of the call, so a test that wants the partner server sets the
  // flag first. A record made earlier does not change with it.
  vmsdk::RegistrationInfo record(std::uint64_t ssid = kSsid, std::string token = kToken) const {
    return session_fixture::record(ssid, std::move(token), with_ha_);
  }

  SessionEngine::Result tick(std::chrono::milliseconds step = 250ms) {
    // The clock moves before the engine is called, so the step is the time since the previous tick
    // and the engine sees its end. Deadlines are therefore met exactly: after connect, a step of
    // 13000 ms lands on the 13 s mark.
    now_ += step;
    return engine_->on_tick(now_, actions_);
  }

  // Takes its own copy of the datagram, since the engine opens data frames in place; the caller's
  // frame keeps its bytes and size for later comparisons. The clock stands still, so a reply is
  // stamped with the time of the last tick.
  SessionEngine::Result receive(Bytes datagram, const Endpoint& from = kPrimary) {
    return engine_->on_datagram(datagram, from, now_, actions_);
  }

  // Register, one tick's registration frame, the server's RegisterReply: Connected.
  void connect(std::uint64_t ssid = kSsid) {
    // Leaves one registration frame in the recorder, and the last reply stamped at the current
    // instant; later counts and deadlines start from there. A failed assertion leaves this helper
    // only, so callers that must stop as well check for a fatal failure themselves.
    engine_->register_session(record(ssid));
    ASSERT_TRUE(tick().has_value());
    ASSERT_TRUE(receive(control(fk::RegisterReply{}, ssid)).has_value());
    ASSERT_TRUE(std::holds_alternative<session::Connected>(engine_->state()));
  }

  // Copies the record out, so nothing from the read is still held when the engine next writes to
  // it. It dereferences the result unchecked, so it must not be called once the record is
  // poisoned.
  UdpSendInfo uplink() const { return **send_info_->read(); }

  // An hour past the clock's epoch, so a default time point can't be mistaken for the present.
  Clock::time_point now_ = Clock::time_point(1h);
  vmsdk::SharedPtr<UdpSendInfo> send_info_ = vmsdk::make_shared_record<UdpSendInfo>();
  bool with_ha_ = false;
  Recorder actions_;
  // Optional so that make_engine can build it in the constructor and rebuild it later. It is
  // declared last and so destroyed first, before the record and recorder it works with.
  std::optional<SessionEngine> engine_;
};

// ---- the start ----

TEST_F(SessionEngineTest, StartsIdleWithAnEmptyUplink) {
  EXPECT_EQ(engine_->state(), SessionState(session::Idle{}));
  EXPECT_FALSE(uplink().has_session());
  EXPECT_EQ(uplink().address, Endpoint());
  // Eight ticks make 2 s, far past the 250 ms at which a registering or connected session would
  // have sent its first frame.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(tick().has_value());
  EXPECT_TRUE(actions_.sent.empty());
}

// ---- frames sent ----

TEST_F(SessionEngineTest, RegistrationKeepaliveAndDisconnectFrames) {
  telvo_protocol::log::ScopedCapture capture;
  connect();
  // The log prints the ssid in decimal: 72623859790382856 is 0x0102030405060708, the id in the
  // frames expected below.
  EXPECT_TRUE(capture.sink().contains("SDK Connected @ 72623859790382856"));
  ASSERT_TRUE(tick().has_value());
  engine_->disconnect(actions_);

  // The three frames are the registration from connect's tick, the keepalive of the tick after the
  // reply, and the goodbye. Their order is the order of the calls above.
  ASSERT_EQ(actions_.sent.size(), 3u);
  for (const auto& s : actions_.sent) EXPECT_EQ(s.to, kPrimary);
  std::string token_hex;
  for (int i = 0; i < 64; ++i) token_hex += "54";
  // The length 004f is 79: 12 bytes of header, 2 of kind, 64 of token (0x54 is 'T') and the final
  // byte. The keepalive's 0018 is 24 and the bare goodbye's 000e is 14, counted the same way.
  EXPECT_EQ(unmask(actions_.sent[0].bytes), from_hex("00 0102030405060708 80 004f 0a02" + token_hex + "01"));
  EXPECT_EQ(unmask(actions_.sent[1].bytes), from_hex("00 0102030405060708 91 0018 0a03 0000000000020803 01 00"));
  EXPECT_EQ(unmask(actions_.sent[2].bytes), from_hex("00 0102030405060708 80 000e 0a04"));
}

TEST_F(SessionEngineTest, EveryFrameHasAFreshMaskFromOneToSixtyOne) {
  engine_->register_session(record());
  // Without a reply, 31 ticks are the longest run that still sends: the tick after them ends the
  // cycle with a timeout. It is the largest sample one registration gives.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(tick().has_value());
  ASSERT_EQ(actions_.sent.size(), 31u);
  std::set<int> masks;
  for (const auto& s : actions_.sent) {
    unmask(s.bytes);  // checks the marker and the range
    masks.insert(s.bytes[0] >> 2);
  }
  // 31 draws from 61 values: all equal would mean the mask is not drawn per frame.
  EXPECT_GT(masks.size(), 5u);
}

// ---- the state table: state x received kind x ssid ----

enum class Kind { RegisterReply, KeepaliveReply, DisconnectRequest, DisconnectReply, ReconnectNotice, Other };
// Stranger sends the right ssid from the wrong port, and OtherSsid the wrong ssid from the right
// server, so each fails one check alone. row_name indexes its labels by these values, so the order
// here and there must match.
enum class From { Session, OtherSsid, Stranger };

// These labels become part of test names, so they have to be distinct and made of letters, digits
// and underscores.
const char* kind_label(Kind k) {
  switch (k) {
    case Kind::RegisterReply:
      return "RegisterReply";
    case Kind::KeepaliveReply:
      return "KeepaliveReply";
    case Kind::DisconnectRequest:
      return "DisconnectRequest";
    case Kind::DisconnectReply:
      return "DisconnectReply";
    case Kind::ReconnectNotice:
      return "ReconnectNotice";
    case Kind::Other:
      return "Control0A05";
  }
  return "";
}

// Has one case per enumerator, as kind_label does; a new kind must be added to both and to the
// list in state_table, or its rows are never made.
telvo_protocol::ExtFrameType kind_frame(Kind k) {
  switch (k) {
    case Kind::RegisterReply:
      return fk::RegisterReply{};
    case Kind::KeepaliveReply:
      return fk::KeepaliveReply{};
    case Kind::DisconnectRequest:
      return fk::DisconnectRequest{};
    case Kind::DisconnectReply:
      return fk::DisconnectReply{};
    case Kind::ReconnectNotice:
      return fk::ReconnectNotice{};
    case Kind::Other:
      return fk::Control0A05{};
  }
  return fk::Control0A05{};
}

// The order is relied on elsewhere: state_table names states by index, 0 for Connected and 2 for
// Registering, and the StatusCode cases pair each index with its code. Insert a state in the
// middle and those numbers point at the wrong ones.
const std::vector<SessionState>& all_states() {
  static const std::vector<SessionState> states = {
      session::Connected{kSsid},           session::Idle{},
      session::Registering{kToken, kSsid}, session::ReconnectFailed{},
      session::ReconnectPending{},         session::UserDisconnected{},
  };
  return states;
}

// One combination and what is expected of it. The defaults describe a frame that changes nothing,
// so state_table fills in the flags for the real transitions alone.
struct Row {
  SessionState before;
  Kind kind;
  From from;
  SessionState after;
  bool refused = false;          // the event returns ServerRefuse
  bool keepalive_stamp = false;  // last_keepalive_reply := now
  bool uplink_kept = true;
};

// The transitions; every other combination leaves the session as it was. Replies must carry the
// session's ssid and come from its access server.
std::vector<Row> state_table() {
  // A transition named by its index in all_states and the frame kind, with its results. Sender and
  // ssid are missing because an effect applies to From::Session rows only.
  struct Effect {
    std::size_t state;
    Kind kind;
    SessionState after;
    bool refused, stamp, kept;
  };
  // A KeepaliveReply in ReconnectPending has no entry, though one revives a lost session further
  // down. The difference is how the state was reached: here set_state puts it there with no
  // keepalive loss declared, there the loss was found by a tick.
  const std::vector<Effect> effects = {
      {2, Kind::RegisterReply, session::Connected{kSsid}, false, true, true},
      {0, Kind::KeepaliveReply, session::Connected{kSsid}, false, true, true},
      {2, Kind::DisconnectRequest, session::Idle{}, true, false, false},
      {0, Kind::DisconnectReply, session::Idle{}, false, false, false},
      {2, Kind::DisconnectReply, session::Idle{}, false, false, false},
      {0, Kind::ReconnectNotice, session::ReconnectPending{}, false, false, true},
  };
  // Six states, six kinds and three senders give 108 rows. Six of them take an effect, and the
  // other 102 assert that nothing moved.
  std::vector<Row> rows;
  for (std::size_t s = 0; s < all_states().size(); ++s) {
    for (Kind k : {Kind::RegisterReply, Kind::KeepaliveReply, Kind::DisconnectRequest, Kind::DisconnectReply,
                   Kind::ReconnectNotice, Kind::Other}) {
      for (From f : {From::Session, From::OtherSsid, From::Stranger}) {
        // Starts as "after equals before" and is changed only on a match, so a combination left
        // out of the effects is still tested, as one that must be ignored.
        Row row{all_states()[s], k, f, all_states()[s]};
        if (f == From::Session) {
          for (const auto& e : effects) {
            if (e.state == s && e.kind == k) {
              row.after = e.after;
              row.refused = e.refused;
              row.keepalive_stamp = e.stamp;
              row.uplink_kept = e.kept;
            }
          }
        }
        rows.push_back(row);
      }
    }
  }
  return rows;
}

class StateTable : public SessionEngineTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StateTable, ReceivedControlFrame) {
  const Row& row = GetParam();
  telvo_protocol::log::ScopedCapture capture;
  // Registering first fills in the servers, the ssid and the uplink record; set_state then changes
  // the state and leaves those alone, as the assertion after it confirms. Without the registration
  // even the session's own frames would come from an unknown sender.
  engine_->register_session(record());
  engine_->set_state(row.before);
  ASSERT_TRUE(uplink().has_session());

  // A stranger's frame keeps the session's ssid, so its address is the one thing that can get it
  // refused.
  const Bytes frame = control(kind_frame(row.kind), row.from == From::OtherSsid ? kOtherSsid : kSsid);
  const auto r = receive(frame, row.from == From::Stranger ? kStranger : kPrimary);
  if (row.from == From::Stranger) {
    EXPECT_TRUE(capture.sink().contains("not an access server of the session"));
    EXPECT_EQ(engine_->rx_bytes(), 0u);
  } else {
    // Bytes count once the sender is known, before the ssid or state is looked at: a frame with
    // another ssid is counted and then ignored, while a stranger's never is.
    EXPECT_EQ(engine_->rx_bytes(), frame.size());
  }

  EXPECT_EQ(engine_->state(), row.after);
  if (row.refused) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RunError::Kind::ServerRefuse);
  } else {
    EXPECT_TRUE(r.has_value());
  }
  if (row.keepalive_stamp) {
    EXPECT_EQ(engine_->logic().last_keepalive_reply, now_);
  } else {
    // Registration by itself sets no stamp, so an empty value here shows that the frame did not
    // count as a sign of life.
    EXPECT_FALSE(engine_->logic().last_keepalive_reply.has_value());
  }
  EXPECT_EQ(uplink().has_session(), row.uplink_kept);
  // No control frame gets an immediate answer; what the engine sends comes from ticks or from
  // disconnect.
  EXPECT_TRUE(actions_.sent.empty());
}

// Joins state, kind and sender, which is unique per row as the test framework demands of parameter
// names.
std::string row_name(const ::testing::TestParamInfo<Row>& p) {
  static const char* const kFrom[] = {"session", "other_ssid", "stranger"};
  return std::string(vmsdk::inner::state_name(p.param.before)) + "_" + kind_label(p.param.kind) + "_" +
         kFrom[static_cast<int>(p.param.from)];
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, StateTable, ::testing::ValuesIn(state_table()), row_name);

TEST_F(SessionEngineTest, RegisterReplyFromThePartnerConnects) {
  // Has to be set before record() is called, or the registration carries no partner and the reply
  // would come from a stranger. No tick is needed first: a reply is accepted before a registration
  // frame has gone out.
  with_ha_ = true;
  engine_->register_session(record());
  ASSERT_TRUE(receive(control(fk::RegisterReply{}, kSsid), kPartner).has_value());
  EXPECT_EQ(engine_->state(), SessionState(session::Connected{kSsid}));
}

// ---- malformed datagrams ----

struct Malformed {
  // Becomes the test's name, so it must be unique and free of spaces and punctuation.
  const char* name;
  Bytes datagram;
  // The whole message, compared for equality and not searched for as a part, so a change of
  // wording in the error text shows up here.
  const char* logged;
};

class MalformedDatagram : public SessionEngineTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedDatagram, IsLoggedAndDropped) {
  telvo_protocol::log::ScopedCapture capture;
  engine_->register_session(record());
  // A bad datagram is not an error of the session: the call succeeds, nothing is counted and
  // registration goes on. Returning an error instead would let one stray datagram end the session.
  ASSERT_TRUE(receive(GetParam().datagram).has_value());
  EXPECT_EQ(engine_->rx_bytes(), 0u);
  EXPECT_EQ(engine_->state(), SessionState(session::Registering{kToken, kSsid}));

  // Collects the protocol errors out of all that was logged. Comparing the list with a single
  // entry proves both that the error was logged and that it was logged once.
  std::vector<std::string> protocol_errors;
  for (const auto& r : capture.sink().records()) {
    if (r.message.starts_with("get protocol error: ")) {
      EXPECT_EQ(r.level, spdlog::level::err);
      EXPECT_EQ(r.target, "vmsdk::inner");
      protocol_errors.push_back(r.message);
    }
  }
  EXPECT_EQ(protocol_errors, std::vector<std::string>{GetParam().logged});
}

// The empty datagram never gets here: the shell skips zero-length reads (see session_shell_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDatagram,
    ::testing::Values(Malformed{"thirteen_bytes", masked(from_hex("00 0102030405060708 80 000d 0a"), 3),
                                "get protocol error: FrameError(\"size error:13\")"},
                      Malformed{"no_mask", from_hex("01 0102030405060708 80 000e 0a0d"),
                                "get protocol error: FrameError(\"Header's Mask Not Set!\")"},
                      Malformed{"length_beyond_datagram", masked(from_hex("00 0102030405060708 80 0064 0a0d"), 7),
                                "get protocol error: FrameError(\"size error:100\")"},
                      Malformed{"ssid_zero", masked(from_hex("00 0000000000000000 80 000e 0a0c"), 1),
                                "get protocol error: Other(\"Invalid session\")"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- downlink data ----

struct Downlink {
  const char* name;
  // Runs after the common registration and writer setup, so it can override either; an empty one
  // leaves the defaults.
  std::function<void(SessionEngineTest&)> setup;
  // A function and not a ready frame, because data() makes expectations of its own and these
  // should run inside the test they belong to.
  std::function<Bytes()> frame;
  bool via_partner;
  bool delivered;
};

class DataFrame : public SessionEngineTest, public ::testing::WithParamInterface<Downlink> {};

TEST_P(DataFrame, IsOpenedInPlaceAndHandedToTheTunWriter) {
  with_ha_ = true;
  engine_->register_session(record());
  // The registration and the writer come before the case's setup, which may replace them. In the
  // other order the "plain" algorithm and the removed writer would be overwritten.
  engine_->set_tun_write(on_packet, nullptr);
  GetParam().setup(*this);
  const Bytes frame = GetParam().frame();
  ASSERT_TRUE(receive(frame, GetParam().via_partner ? kPartner : kPrimary).has_value());
  // Counted whether or not the packet is delivered: a frame with a wrong key, another ssid or no
  // writer waiting was still read from an access server.
  EXPECT_EQ(engine_->rx_bytes(), frame.size());
  if (GetParam().delivered) {
    EXPECT_EQ(actions_.packets, std::vector<Bytes>{kPacket});
  } else {
    EXPECT_TRUE(actions_.packets.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFrame,
    ::testing::Values(Downlink{"sealed", [](auto&) {}, [] { return data(kPacket, kSsid); }, false, true},
                      Downlink{"from_partner", [](auto&) {}, [] { return data(kPacket, kSsid); }, true, true},
                      Downlink{"plain",
                               [](SessionEngineTest& test) {
                                 // Registers again with the algorithm changed, since both ends
                                 // must agree on it: the frame of this case carries the packet in
                                 // the clear and has no tag.
                                 auto r = test.record();
                                 r.algorithm = "plain";
                                 test.engine_->register_session(r);
                               },
                               [] { return data(kPacket, kSsid, "plain"); }, false, true},
                      Downlink{"other_ssid", [](auto&) {}, [] { return data(kPacket, kOtherSsid); }, false, false},
                      Downlink{"wrong_key", [](auto&) {}, [] { return data(kPacket, kSsid, "chacha20", Bytes(32, 1)); },
                               false, false},
                      Downlink{"no_tun_writer",
                               [](SessionEngineTest& test) { test.engine_->set_tun_write(nullptr, nullptr); },
                               [] { return data(kPacket, kSsid); }, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- roads out of a session ----

// Every road that ends a session leaves nothing of it: the next ticks send nothing, the traffic
// report keeps the status of the end, and whatever the session's old servers send afterwards (a
// late RegisterReply, keepalive replies, data) is not taken, until the next registration works
// as the first did. The roads include the disconnects that send no goodbye: one that finds the
// session still registering (a check that ends it early, or the user), and one whose goodbye
// the full socket refuses.
struct EndedSession {
  // Names the case in the test list and in PrintTo's output.
  const char* name;
  // Brings the engine to the session the road ends.
  std::function<void(SessionEngineTest&)> setup;
  // Ends it.
  std::function<void(SessionEngineTest&)> end;
  // The state the road must end in and stay in. The status expected in the later reports is
  // derived from it.
  SessionState after;
  const char* logged;  // what the end logs; null: nothing expected
};
// The test framework finds this by argument type and prints the case's name in failures; otherwise
// it would dump the raw bytes of the struct. It has to stay in the same namespace as the type.
void PrintTo(const EndedSession& road, std::ostream* os) {
  *os << road.name;
}

class SessionEnds : public SessionEngineTest, public ::testing::WithParamInterface<EndedSession> {
 public:
  // Everything the session's servers might still send; none of it may count.
  void old_servers_send() {
    // Two servers and four frames make eight datagrams. Both addresses matter, because forgetting
    // the primary but not the partner would leave half of the session open.
    for (const Endpoint& from : {kPrimary, kPartner}) {
      for (const Bytes& frame : {control(fk::RegisterReply{}, kSsid), control(fk::KeepaliveReply{}, kSsid),
                                 control(fk::ReconnectNotice{}, kSsid), data(kPacket, kSsid)}) {
        EXPECT_TRUE(receive(frame, from).has_value());
      }
    }
  }
  // Ticks for `span`; none may send, fail or report another status.
  void quiet_ticks(std::chrono::milliseconds span, std::uint16_t status) {
    // Both counts are taken before the first tick, so frames and reports from the session's
    // lifetime don't enter the comparison.
    const std::size_t sent = actions_.sent.size();
    const std::size_t reports = actions_.reports.size();
    for (auto t = 0ms; t < span; t += 250ms) ASSERT_TRUE(tick().has_value()) << t.count() << " ms";
    EXPECT_EQ(actions_.sent.size(), sent) << "a frame of the ended session went out";
    // Guards the loop below, which would pass on an empty range. It also means the span must reach
    // at least one report, so it can't be shorter than a second.
    ASSERT_GT(actions_.reports.size(), reports);
    for (std::size_t i = reports; i < actions_.reports.size(); ++i) EXPECT_EQ(actions_.reports[i].status, status);
  }
};

TEST_P(SessionEnds, NothingOfTheSessionLivesOnThroughLaterTicksAndReplies) {
  telvo_protocol::log::ScopedCapture capture;
  with_ha_ = true;
  engine_->set_tun_write(on_packet, nullptr);
  GetParam().setup(*this);
  // The setup may fail an assertion inside a helper, which returns from the helper alone. The
  // check stops the test here, before it goes on with a half-built session.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(uplink().has_session());

  GetParam().end(*this);
  ASSERT_FALSE(HasFatalFailure());
  // Lets sends succeed again after the road that blocked them. Otherwise a stray frame later on
  // would be refused, go unrecorded and pass unnoticed.
  actions_.refuse.reset();
  if (GetParam().logged) {
    EXPECT_TRUE(capture.sink().contains(GetParam().logged));
  }
  const SessionState after = GetParam().after;
  const std::uint16_t status = vmsdk::inner::session_status(after);
  EXPECT_EQ(engine_->state(), after);
  EXPECT_FALSE(uplink().has_session());
  // The registration and both servers are gone together. A remaining server would have its frames
  // accepted, and a remaining registration would let a late reply connect.
  EXPECT_FALSE(engine_->logic().registration.has_value());
  EXPECT_FALSE(engine_->logic().server.has_value());
  EXPECT_FALSE(engine_->logic().ha_server.has_value());

  // Ticks first and replies next, then 20 s more: longer than the 13 s keepalive deadline and the
  // 7.75 s registration cycle, so a timer left running would show itself by a frame or an error.
  ASSERT_NO_FATAL_FAILURE(quiet_ticks(2s, status));
  const std::uint64_t rx = engine_->rx_bytes();
  // The clock does not move during these, so no report clears the byte count between its two
  // readings.
  old_servers_send();
  EXPECT_EQ(engine_->state(), after) << "a late reply brought the session back";
  EXPECT_EQ(engine_->rx_bytes(), rx) << "frames of the old servers were taken";
  EXPECT_TRUE(actions_.packets.empty()) << "a packet of the ended session reached the host";
  ASSERT_NO_FATAL_FAILURE(quiet_ticks(20s, status));
  EXPECT_EQ(actions_.count<fk::KeepaliveRequest>(), 0u);
  EXPECT_FALSE(uplink().has_session());
  // Counts the road itself and all that followed: the session's end emptied the record once, and
  // later ticks, with nothing left to empty, did not do it again.
  EXPECT_EQ(engine_->uplink_emptyings(), 1u);

  // The next registration is a whole session again.
  const std::size_t sent = actions_.sent.size();
  // This reuses the same ssid, so nothing from the ended session may block it. The writer is not
  // set again: it belongs to the host and outlives the session, as the delivery below shows.
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_GT(actions_.sent.size(), sent);
  ASSERT_TRUE(receive(data(kPacket, kSsid), kPartner).has_value());
  EXPECT_EQ(actions_.packets, std::vector<Bytes>{kPacket});
  EXPECT_TRUE(uplink().has_session());
}

void registering(SessionEngineTest& test) { test.engine_->register_session(test.record()); }
void connected(SessionEngineTest& test) { test.connect(); }
void disconnect(SessionEngineTest& test) { test.engine_->disconnect(test.actions_); }
// The refusal is set after the session is connected, so it hits the goodbye alone. The recorder
// drops refused sends, which is why one frame remains.
void disconnect_socket_full(SessionEngineTest& test) {
  test.actions_.refuse = "Resource temporarily unavailable";
  test.engine_->disconnect(test.actions_);
  EXPECT_TRUE(test.actions_.sent.size() == 1u) << "only the registration frame";
}
// Works from a registering session only: the table has a DisconnectRequest ending that state and
// leaving a connected one as it was.
void refused(SessionEngineTest& test) {
  const auto r = test.receive(control(fk::DisconnectRequest{}, kSsid));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::ServerRefuse);
}
void disconnect_reply(SessionEngineTest& test) {
  ASSERT_TRUE(test.receive(control(fk::DisconnectReply{}, kSsid)).has_value());
}
// Ticks until the engine gives up. With 31 tries in a cycle, the 32nd tick, at 8 s, returns the
// error and ends the loop; the loop has no other way out.
void register_timeout(SessionEngineTest& test) {
  for (;;) {
    auto r = test.tick();
    if (r) continue;
    EXPECT_EQ(r.error().kind(), RunError::Kind::RegisterTimeout);
    return;
  }
}
// Follows the order of a reconnection that fails: the session is first put aside, which empties
// the uplink, then closed with the failure as its last state. The emptying must still count as
// one.
void reconnect_failed(SessionEngineTest& test) {
  test.engine_->ready_for_reconnect();
  test.engine_->close_session(session::ReconnectFailed{});
}

// Each case pairs a setup with an end that applies to it. The refusal and the timeout start from a
// registering session, the two goodbyes from a connected one, since a registering session sends
// none.
INSTANTIATE_TEST_SUITE_P(
    Roads, SessionEnds,
    ::testing::Values(
        EndedSession{"disconnect_while_registering", registering, disconnect, session::Idle{}, nullptr},
        EndedSession{"disconnect_goodbye_not_sent", connected, disconnect_socket_full, session::Idle{},
                     "Error to send data to active server, with error: Resource temporarily unavailable"},
        EndedSession{"disconnect_goodbye_sent", connected, disconnect, session::Idle{}, nullptr},
        EndedSession{"refused", registering, refused, session::Idle{}, nullptr},
        EndedSession{"disconnect_reply", connected, disconnect_reply, session::Idle{}, nullptr},
        // Over, and saying so: the engine thread reports the failure; nothing is sent again.
        EndedSession{"register_timeout", registering, register_timeout, session::Idle{}, nullptr},
        EndedSession{"reconnect_failed", connected, reconnect_failed, session::ReconnectFailed{}, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// A reconnection keeps the registration for the record that replaces it, but neither server of
// the lost session feeds the host meanwhile, nor keeps it alive.
TEST_F(SessionEngineTest, ReadyForReconnectClosesTheDownlinkToBothServers) {
  // Set before connect builds its record, so that both servers belong to the session and closing
  // the downlink can be checked for each.
  with_ha_ = true;
  engine_->set_tun_write(on_packet, nullptr);
  connect();
  // Shows that the partner's frames are delivered beforehand, so their absence later is due to the
  // reconnection.
  ASSERT_TRUE(receive(data(kPacket, kSsid), kPartner).has_value());
  ASSERT_EQ(actions_.packets.size(), 1u);

  engine_->ready_for_reconnect();
  for (const Endpoint& from : {kPrimary, kPartner}) {
    EXPECT_TRUE(receive(data(kPacket, kSsid), from).has_value());
    EXPECT_TRUE(receive(control(fk::KeepaliveReply{}, kSsid), from).has_value());
  }
  EXPECT_EQ(actions_.packets.size(), 1u) << "the old keys opened a frame after the reconnection began";
  EXPECT_TRUE(engine_->logic().registration.has_value());
  // The replies above were not taken, so the loss is still declared at its time, the one of a
  // session waiting to be registered again.
  EXPECT_EQ(engine_->state(), SessionState(session::ReconnectPending{}));
  while (now_ - *engine_->logic().last_keepalive_reply < 6750ms) ASSERT_TRUE(tick().has_value());
  // The loop stops at 6750 ms since the last reply, and this tick lands on 7000 ms, the deadline
  // of a pending session. Had one of the replies above been taken while connected, the 13 s
  // deadline would apply.
  auto lost = tick();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), RunError::Kind::OverKeepalive);

  // The reconnection's record opens it again.
  engine_->register_session(record());
  // Data is delivered as soon as the new record is registered, before a RegisterReply has arrived.
  ASSERT_TRUE(receive(data(kPacket, kSsid), kPartner).has_value());
  EXPECT_EQ(actions_.packets.size(), 2u);
}

// A lost session is found lost on every call until the engine thread acts (up to a minute while
// its reconnection window holds); the uplink's record is emptied on the first only, since every
// emptying waits for the uplink's per-packet read lock.
TEST_F(SessionEngineTest, KeepaliveLossEmptiesTheUplinkRecordOnce) {
  InnerSettings settings;
  settings.tick = 25ms;
  // Has to precede connect, because a new engine starts without a session.
  make_engine(settings);
  connect();
  EXPECT_EQ(engine_->uplink_emptyings(), 0u);
  int losses = 0;
  // 61 s in steps of 25 ms are 2440 calls. The loss begins at 13 s, so about 1900 of them report
  // it; the bound of 1500 leaves room without letting a loss reported once pass.
  for (int i = 0; i < 61000 / 25; ++i) losses += tick(25ms).has_value() ? 0 : 1;
  EXPECT_GT(losses, 1500);
  EXPECT_FALSE(uplink().has_session());
  EXPECT_EQ(engine_->uplink_emptyings(), 1u);
  // The record is empty already, so preparing the reconnection must not take the write lock for it
  // again.
  engine_->ready_for_reconnect();
  EXPECT_EQ(engine_->uplink_emptyings(), 1u);

  // The reconnection's session is emptied once when it ends in turn.
  engine_->register_session(record());
  ASSERT_TRUE(uplink().has_session());
  // The second call finds no session, and neither it nor the 10 s of ticks after it may raise the
  // count above one for this session.
  engine_->disconnect(actions_);
  engine_->disconnect(actions_);
  for (int i = 0; i < 40; ++i) (void)tick();
  EXPECT_EQ(engine_->uplink_emptyings(), 2u);
}

// ---- registration timers ----

struct Cycles {
  const char* name;
  bool with_ha;
  // Selects which ending is expected: without it one cycle ends in Idle, with it eight cycles end
  // in ReconnectFailed.
  bool reconnect_mode;
  std::string servers;  // where each registration frame went, in order
};

// One cycle is 31 frames: tries 1 to 15 go to the first server and 16 to 31 to the second. At one
// frame every 250 ms that is 7.75 s.
std::string cycle(char first, char second) {
  return std::string(15, first) + std::string(16, second);
}

class RegistrationCycles : public SessionEngineTest, public ::testing::WithParamInterface<Cycles> {};

TEST_P(RegistrationCycles, FramesEvery250msThenRegisterTimeout) {
  telvo_protocol::log::ScopedCapture capture;
  with_ha_ = GetParam().with_ha;
  // Comes before the registration, as in a real reconnection; called afterwards it would drop the
  // server and no frame would be sent.
  if (GetParam().reconnect_mode) engine_->ready_for_reconnect();
  engine_->register_session(record());

  std::string servers;
  const std::size_t frames = GetParam().servers.size();
  // Each frame gets two ticks, 249 ms and 1 ms. The first must send nothing and the second exactly
  // one frame, which pins the period to 250 ms, also where one cycle runs into the next.
  for (std::size_t n = 1; n <= frames; ++n) {
    // Nothing between ticks.
    ASSERT_TRUE(tick(249ms).has_value());
    ASSERT_EQ(actions_.sent.size(), n - 1) << "frame " << n;
    ASSERT_TRUE(tick(1ms).has_value()) << "frame " << n;
    ASSERT_EQ(actions_.sent.size(), n) << "frame " << n;
    const Endpoint& to = actions_.sent.back().to;
    ASSERT_TRUE(to == kPrimary || to == kPartner) << "frame " << n;
    // Writes one letter per frame, P for the primary and H for the partner, so the whole course
    // can be compared as a string and a mismatch shows the frame where it went wrong.
    servers += to == kPrimary ? "P" : "H";
    // The uplink follows the registration to whichever server it is using.
    EXPECT_EQ(uplink().address, to) << "frame " << n;
  }
  EXPECT_EQ(servers, GetParam().servers);

  // One ordinary period after the last frame. The timeout takes the place of a 32nd try, or of a
  // 249th in reconnect mode.
  auto timeout = tick();
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().kind(), RunError::Kind::RegisterTimeout);
  EXPECT_FALSE(engine_->logic().server.has_value());
  EXPECT_FALSE(engine_->logic().registration.has_value());
  // The session is over and says so; the host must not see it registering for good.
  if (GetParam().reconnect_mode) {
    EXPECT_EQ(engine_->state(), SessionState(session::ReconnectFailed{}));
  } else {
    EXPECT_EQ(engine_->state(), SessionState(session::Idle{}));
  }
  EXPECT_FALSE(uplink().has_session());  // the road out of a session empties the uplink

  // Nothing more is sent and the timeout is not repeated.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tick().has_value());
  // The 40 ticks above are 10 s, longer than one whole cycle, so a cycle started over by mistake
  // would have been seen.
  EXPECT_EQ(actions_.sent.size(), frames);

  if (GetParam().with_ha) {
    EXPECT_TRUE(capture.sink().contains("Using HA POP for connection: Some(127.0.0.2:9443)"));
  } else {
    EXPECT_FALSE(capture.sink().contains("HA POP"));
  }
  // The way back to the primary takes a second cycle, so it is logged only where both a partner
  // and reconnect mode are present.
  if (GetParam().with_ha && GetParam().reconnect_mode) {
    EXPECT_TRUE(capture.sink().contains("Back to use normal pop for connection: Some(127.0.0.1:9443)"));
  }
}

// The server changes in the middle of a cycle and not at its start, so each cycle opens with the
// server the last one ended on. The runs are 15 P, then 31 H, 31 P and so on, with 16 P at the
// end: 248 frames in all.
std::string eight_cycles() {
  std::string s;
  for (int c = 0; c < 8; ++c) s += c % 2 == 0 ? cycle('P', 'H') : cycle('H', 'P');
  return s;
}

// The lengths of the strings also set the length of the tests: 31 frames are 7.75 s of simulated
// time and 8 * 31 = 248 frames are 62 s.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationCycles,
                         ::testing::Values(Cycles{"alone", false, false, std::string(31, 'P')},
                                           Cycles{"partner_from_the_16th", true, false, cycle('P', 'H')},
                                           Cycles{"reconnect_mode_alone", false, true, std::string(8 * 31, 'P')},
                                           Cycles{"reconnect_mode_alternates", true, true, eight_cycles()}),
                         [](const auto& p) { return std::string(p.param.name); });

struct Unsendable {
  const char* name;
  // Tells the two causes apart: true makes the recorder refuse a frame that was built, false
  // leaves the failure to the building of the frame.
  bool refused;  // every send fails
  std::size_t token_length;
  const char* logged;
};

class UnsendableRegistration : public SessionEngineTest, public ::testing::WithParamInterface<Unsendable> {};

// A try is a try whether or not the frame got out: the cycle still ends.
TEST_P(UnsendableRegistration, StillCountsAsATry) {
  telvo_protocol::log::ScopedCapture capture;
  if (GetParam().refused) actions_.refuse = "Address family not supported by protocol";
  engine_->register_session(record(kSsid, std::string(GetParam().token_length, 'T')));
  // The failure to send stays inside the engine, logged and counted, and the tick succeeds. If
  // failed tries were not counted, a host without a route would stay registering for good.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(tick().has_value()) << i;
  auto timeout = tick();
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().kind(), RunError::Kind::RegisterTimeout);
  EXPECT_EQ(engine_->tx_bytes(), 0u);
  EXPECT_TRUE(capture.sink().contains(GetParam().logged));
  EXPECT_TRUE(actions_.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsendableRegistration,
                         ::testing::Values(Unsendable{"unreachable_family", true, 64,
                                                      "registration frame not sent: Address family not supported by "
                                                      "protocol"},
                                           // 2048-byte frame buffer: a token of 2034 bytes makes a 2049-byte frame.
                                           Unsendable{"token_too_long", false, 2034,
                                                      "registration frame not built: size error:2049"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The other side of the limit above: 12 bytes of header, 2 of kind, 2033 of token and 1 at the end
// fill the 2048-byte buffer exactly.
TEST_F(SessionEngineTest, LongestTokenThatFitsIsSent) {
  engine_->register_session(record(kSsid, std::string(2033, 'T')));
  ASSERT_TRUE(tick().has_value());
  ASSERT_EQ(actions_.sent.size(), 1u);
  EXPECT_EQ(actions_.sent[0].bytes.size(), 2048u);
}

TEST_F(SessionEngineTest, ReplyEndsTheCycleCount) {
  engine_->register_session(record());
  // One try short of the full 31. The reply must clear the count, or a later registration would
  // start with its tries nearly used up.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(tick().has_value());
  EXPECT_EQ(engine_->logic().register_tries, 30u);
  ASSERT_TRUE(receive(control(fk::RegisterReply{}, kSsid)).has_value());
  EXPECT_TRUE(std::holds_alternative<session::Connected>(engine_->state()));
  EXPECT_EQ(engine_->logic().register_tries, 0u);
}

// ---- keepalive timers ----

struct Deadline {
  // The size of a single step taken right after the reply in connect, so it is also the age of the
  // last reply.
  std::chrono::milliseconds after;
  bool lost;
};

class KeepaliveDeadline : public SessionEngineTest, public ::testing::WithParamInterface<Deadline> {};

TEST_P(KeepaliveDeadline, ConnectedWithoutReplies) {
  connect();
  // One long step and not many short ones: the deadline depends on the clock, not on the number of
  // ticks. It also shows that missed keepalives are not made up for, as a step of 60 s still sends
  // one.
  auto r = tick(GetParam().after);
  if (!GetParam().lost) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(actions_.count<fk::KeepaliveRequest>(), 1u);
    EXPECT_TRUE(uplink().has_session());
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
  // Nothing flows: the host is told at once, not when a reconnection ends.
  EXPECT_EQ(engine_->state(), SessionState(session::ReconnectPending{}));
  EXPECT_FALSE(uplink().has_session());
  // The server is still asked, once a tick, in case it was only out of reach.
  EXPECT_EQ(actions_.count<fk::KeepaliveRequest>(), 1u);
  // The check repeats on every call until the engine thread acts.
  auto again = engine_->on_tick(now_, actions_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), RunError::Kind::OverKeepalive);
  EXPECT_EQ(actions_.count<fk::KeepaliveRequest>(), 1u);
}

// The deadline is inclusive: at 12999 ms the session lives, at exactly 13000 ms it is lost.
INSTANTIATE_TEST_SUITE_P(Cases, KeepaliveDeadline,
                         ::testing::Values(Deadline{12000ms, false}, Deadline{12900ms, false}, Deadline{12999ms, false},
                                           Deadline{13000ms, true}, Deadline{60000ms, true}),
                         [](const auto& p) { return std::to_string(p.param.after.count()) + "ms"; });

TEST_F(SessionEngineTest, KeepalivesEvery250msAndRepliesKeepTheSessionAlive) {
  connect();
  // 20 s of ticks, each answered: never lost.
  for (std::size_t i = 1; i <= 80; ++i) {
    ASSERT_TRUE(tick().has_value()) << i;
    ASSERT_EQ(actions_.count<fk::KeepaliveRequest>(), i);
    ASSERT_TRUE(receive(control(fk::KeepaliveReply{}, kSsid)).has_value());
    // The stamp moves to the present with each reply, which is what carries the session past 13 s
    // here.
    ASSERT_EQ(engine_->logic().last_keepalive_reply, now_) << i;
  }
  // Then the server falls silent: lost 13 s after the last reply.
  const auto last = *engine_->logic().last_keepalive_reply;
  while (now_ - last < 12750ms) ASSERT_TRUE(tick().has_value());
  // The loop leaves off at 12750 ms of silence, still alive, and this tick reaches 13000 ms.
  auto r = tick();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
}

TEST_F(SessionEngineTest, KeepaliveReplyWithAnotherSsidDoesNotKeepTheSessionAlive) {
  connect();
  const auto connected_at = now_;
  ASSERT_TRUE(tick(10s).has_value());  // the report is due too: counters start from 0 again
  ASSERT_TRUE(receive(control(fk::KeepaliveReply{}, kOtherSsid)).has_value());
  // The frame was read and counted, so the unchanged stamp below comes from its ssid and not from
  // a datagram that was dropped earlier.
  EXPECT_GT(engine_->rx_bytes(), 0u);
  EXPECT_EQ(engine_->logic().last_keepalive_reply, connected_at);
}

struct PendingDeadline {
  // Measured from the reply in connect. The notice arrives at the same instant and sets no stamp
  // of its own.
  std::chrono::milliseconds after;
  bool lost;
};

class NoticeDeadline : public SessionEngineTest, public ::testing::WithParamInterface<PendingDeadline> {};

// A notice shortens the allowance from 13 s to 7 s and stops the keepalives. The uplink stays
// usable until the deadline passes, so traffic can go on while the server prepares to leave.
TEST_P(NoticeDeadline, ExpiresSevenSecondsAfterTheLastReply) {
  connect();
  ASSERT_TRUE(receive(control(fk::ReconnectNotice{}, kSsid)).has_value());
  ASSERT_EQ(engine_->state(), SessionState(session::ReconnectPending{}));
  const std::size_t sent_before = actions_.sent.size();
  auto r = tick(GetParam().after);
  // Checked in both outcomes, since the loss of a pending session does not change its state; what
  // tells the two apart is the returned error and the emptied uplink.
  EXPECT_EQ(engine_->state(), SessionState(session::ReconnectPending{}));
  if (!GetParam().lost) {
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(uplink().has_session());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
    EXPECT_FALSE(uplink().has_session());
  }
  // Nothing is sent while the notice is pending.
  EXPECT_EQ(actions_.sent.size(), sent_before);
}

// Inclusive as well: 6999 ms is still in time and 7000 ms is not.
INSTANTIATE_TEST_SUITE_P(Cases, NoticeDeadline,
                         ::testing::Values(PendingDeadline{6000ms, false}, PendingDeadline{6999ms, false},
                                           PendingDeadline{7000ms, true}),
                         [](const auto& p) { return std::to_string(p.param.after.count()) + "ms"; });

// A server that was only out of reach for a while (a link down, a resume) answers the keepalives
// that go on while the engine thread holds the reconnection back; the session carries on.
TEST_F(SessionEngineTest, ALostSessionShowsReconnectPendingAndComesBackOnAReply) {
  // The loop after this ends at the 13 s loss, which itself moves the session to ReconnectPending.
  // This is the way into that state from which a reply can bring the session back.
  connect();
  while (!std::holds_alternative<session::ReconnectPending>(engine_->state())) (void)tick();
  // Ten seconds lost, the engine thread doing nothing: one keepalive a tick, status 4 reported.
  const std::size_t before = actions_.count<fk::KeepaliveRequest>();
  for (int i = 0; i < 40; ++i) {
    auto r = tick();
    ASSERT_FALSE(r.has_value());
    // Each of these ticks fails and still sends, so a caller can't take an error from on_tick to
    // mean that nothing went out.
    ASSERT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
  }
  EXPECT_EQ(actions_.count<fk::KeepaliveRequest>() - before, 40u);
  ASSERT_FALSE(actions_.reports.empty());
  EXPECT_EQ(actions_.reports.back().status, 4);
  EXPECT_FALSE(uplink().has_session());
  // Read after the record was emptied, so the comparison below counts the publication made by the
  // revival and no earlier one.
  const std::uint64_t published = uplink().published;

  // Another session's reply changes nothing; the lost session's own brings it back whole.
  ASSERT_TRUE(receive(control(fk::KeepaliveReply{}, kOtherSsid)).has_value());
  EXPECT_EQ(engine_->state(), SessionState(session::ReconnectPending{}));
  ASSERT_TRUE(receive(control(fk::KeepaliveReply{}, kSsid)).has_value());
  EXPECT_EQ(engine_->state(), SessionState(session::Connected{kSsid}));
  EXPECT_TRUE(uplink().has_session());
  EXPECT_EQ(uplink().published, published + 1) << "a path that came back is tried afresh";
  EXPECT_EQ(engine_->logic().last_keepalive_reply, now_);
  // Two seconds of ticks, enough for a new report to carry the status of the revived session.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tick().has_value()) << i;
  EXPECT_EQ(actions_.reports.back().status, 1);
}

// Once the reconnection has started, the old session's server can no longer bring it back: the
// reconnection's record replaces it.
TEST_F(SessionEngineTest, AReplyAfterTheReconnectionStartedRevivesNothing) {
  connect();
  while (!std::holds_alternative<session::ReconnectPending>(engine_->state())) (void)tick();
  // The one step that differs from the test above. It drops the session's server, so the same
  // KeepaliveReply now comes from an address the engine no longer accepts.
  engine_->ready_for_reconnect();
  const std::size_t sent = actions_.sent.size();
  ASSERT_TRUE(receive(control(fk::KeepaliveReply{}, kSsid)).has_value());
  EXPECT_EQ(engine_->state(), SessionState(session::ReconnectPending{}));
  // The results are ignored because the session remains lost and these ticks may fail; what counts
  // is that none of them sends.
  for (int i = 0; i < 20; ++i) (void)tick();
  EXPECT_EQ(actions_.sent.size(), sent) << "nothing goes to the old server any more";
  EXPECT_FALSE(uplink().has_session());
}

// ---- reconnect preparation ----

TEST_F(SessionEngineTest, AfterReadyForReconnectNothingIsSentAndRegistrationCannotTimeOut) {
  engine_->register_session(record());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick().has_value());
  ASSERT_EQ(actions_.sent.size(), 3u);
  // Takes the server away from a registration in progress but keeps the state and the record, so
  // the engine has nowhere to send and no try to count.
  engine_->ready_for_reconnect();
  EXPECT_FALSE(uplink().has_session());
  EXPECT_TRUE(engine_->logic().reconnect_mode);
  EXPECT_FALSE(engine_->logic().server.has_value());
  EXPECT_EQ(engine_->state(), SessionState(session::Registering{kToken, kSsid}));
  // 75 s, longer than the 62 s that even eight full cycles would take, so a registration timer
  // still running would have expired.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tick().has_value()) << i;
  EXPECT_EQ(actions_.sent.size(), 3u);
}

TEST_F(SessionEngineTest, AfterReadyForReconnectAConnectedSessionIsStillDeclaredLost) {
  connect();
  engine_->ready_for_reconnect();
  // Nothing flows until the reconnection's record is registered: the host is not told Connected.
  EXPECT_EQ(engine_->state(), SessionState(session::ReconnectPending{}));
  while (now_ - *engine_->logic().last_keepalive_reply < 6750ms) ASSERT_TRUE(tick().has_value());
  auto r = tick();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
  EXPECT_EQ(actions_.sent.size(), 1u) << "the registration frame, and no keepalive after it";
}

// ---- carrier change ----

TEST_F(SessionEngineTest, UpdateIpinfoFollowsANewCarrierOnly) {
  with_ha_ = true;
  engine_->register_session(record());

  // Changes a field other than the carrier. The new details are not even stored, as the comparison
  // of the registration's ipinfo shows.
  auto same_carrier = record().ipinfo;
  same_carrier.Region = "elsewhere";
  engine_->update_ipinfo(same_carrier);
  EXPECT_EQ(engine_->logic().server, kPrimary);
  EXPECT_EQ(uplink().address, kPrimary);
  EXPECT_EQ(uplink().published, 1u) << "nothing new was published";
  EXPECT_EQ(engine_->logic().registration->ipinfo, record().ipinfo);

  // A new ISP selects another of the node's addresses. The server, the uplink's address and the
  // stored ipinfo must move together, or control frames and data would go to different servers;
  // the partner is not affected.
  auto cun = record().ipinfo;
  cun.ISP = "CUN";
  engine_->update_ipinfo(cun);
  const Endpoint cun_server = endpoint("127.0.0.3");
  EXPECT_EQ(engine_->logic().server, cun_server);
  EXPECT_EQ(uplink().address, cun_server);
  EXPECT_EQ(uplink().published, 2u) << "the uplink sees a new path";
  EXPECT_EQ(engine_->logic().ha_server, kPartner);
  EXPECT_EQ(engine_->logic().registration->ipinfo, cun);
  EXPECT_TRUE(uplink().has_session());
}

// The first address is the default, the second serves "CUN" and the third "CMN". The match is
// exact, so "cun" and an empty carrier both get the first, and the port is passed through as
// given.
TEST(Carrier, PicksTheAccessServer) {
  const client::Node node{boost::asio::ip::make_address("10.0.0.1"), boost::asio::ip::make_address("10.0.0.2"),
                          boost::asio::ip::make_address("10.0.0.3"), ""};
  EXPECT_EQ(vmsdk::inner::choose_server(node, "CUN", 443), endpoint("10.0.0.2", 443));
  EXPECT_EQ(vmsdk::inner::choose_server(node, "CMN", 443), endpoint("10.0.0.3", 443));
  EXPECT_EQ(vmsdk::inner::choose_server(node, "CTN", 443), endpoint("10.0.0.1", 443));
  EXPECT_EQ(vmsdk::inner::choose_server(node, "cun", 443), endpoint("10.0.0.1", 443));
  EXPECT_EQ(vmsdk::inner::choose_server(node, "", 8443), endpoint("10.0.0.1", 8443));
}

// ---- disconnect ----

TEST_F(SessionEngineTest, DisconnectWhenConnectedSaysGoodbyeAndForgetsTheSession) {
  connect();
  engine_->disconnect(actions_);
  EXPECT_EQ(actions_.count<fk::DisconnectRequest>(), 1u);
  EXPECT_EQ(actions_.sent.back().to, kPrimary);
  EXPECT_EQ(engine_->state(), SessionState(session::Idle{}));
  EXPECT_FALSE(engine_->logic().registration.has_value());
  EXPECT_FALSE(engine_->logic().server.has_value());
  // The stamp goes as well. If it stayed, the next session could be judged by the last reply of
  // this one.
  EXPECT_FALSE(engine_->logic().last_keepalive_reply.has_value());
  EXPECT_FALSE(uplink().has_session());
}

// No goodbye goes out before the server has accepted the session, but the cleanup is the same as
// for a connected one.
TEST_F(SessionEngineTest, DisconnectWhileRegisteringSendsNothingAndEndsTheSession) {
  engine_->register_session(record());
  engine_->disconnect(actions_);
  EXPECT_EQ(engine_->state(), SessionState(session::Idle{}));
  EXPECT_FALSE(engine_->logic().registration.has_value());
  EXPECT_FALSE(uplink().has_session());
  EXPECT_TRUE(actions_.sent.empty());
}

TEST_F(SessionEngineTest, DisconnectWhoseSendFailsStillEndsTheSession) {
  telvo_protocol::log::ScopedCapture capture;
  engine_->register_session(record());
  // Forces the connected state without an exchange of frames, since it is the state in which
  // disconnect tries to send a goodbye. Registering first supplies the server to send it to.
  engine_->set_state(session::Connected{kSsid});
  actions_.refuse = "Address family not supported by protocol";
  engine_->disconnect(actions_);
  EXPECT_TRUE(capture.sink().contains(
      "Error to send data to active server, with error: Address family not supported by protocol"));
  EXPECT_EQ(engine_->state(), SessionState(session::Idle{}));
  EXPECT_FALSE(engine_->logic().registration.has_value());
  EXPECT_FALSE(uplink().has_session());
}

// ---- traffic report ----

TEST_F(SessionEngineTest, TrafficReportOncePerSecondWithTheCountsSinceTheLast) {
  engine_->register_session(record());                          // 79-byte registration frames
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick().has_value());  // 250, 500, 750 ms
  // Stops 1 ms before the second is full, to show that the report is not early; the next step
  // completes both the second and the 250 ms frame period.
  ASSERT_TRUE(tick(249ms).has_value());                         // 999 ms
  EXPECT_TRUE(actions_.reports.empty());
  ASSERT_TRUE(tick(1ms).has_value());  // 1000 ms: report, then the fourth frame
  // The report is made before the tick's own frame, so three frames are in it and the fourth falls
  // into the next. Status 2 is the code of a registering session.
  ASSERT_EQ(actions_.reports, (std::vector<Report>{{0, 3 * 79, 2}}));

  const Bytes reply = control(fk::KeepaliveReply{}, kSsid);  // read, ignored while registering
  ASSERT_TRUE(receive(reply).has_value());
  engine_->add_tx_bytes(100);                                   // the uplink's share
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick().has_value());  // 1250, 1500, 1750 ms
  EXPECT_EQ(actions_.reports.size(), 1u);
  ASSERT_TRUE(tick().has_value());  // 2000 ms
  // The second interval holds the frames of 1000, 1250, 1500 and 1750 ms plus the 100 bytes added
  // by hand: 4 * 79 + 100 = 416.
  EXPECT_EQ(actions_.reports, (std::vector<Report>{{0, 3 * 79, 2}, {reply.size(), 4 * 79 + 100, 2}}));
  // Reporting resets both counters; the 79 bytes are the frame sent at 2000 ms, after the report.
  EXPECT_EQ(engine_->tx_bytes(), 79u);
  EXPECT_EQ(engine_->rx_bytes(), 0u);
}

// Pairs each state with its number in the report. These numbers reach the host, so a change here
// is a change of what it is told.
class StatusCode : public SessionEngineTest,
                   public ::testing::WithParamInterface<std::pair<SessionState, std::uint16_t>> {};

TEST_P(StatusCode, TheReportCarriesTheStatesCode) {
  // Sets the state without registering, so some states have no session behind them. The tick's own
  // result is discarded; the report must come out whatever it is.
  engine_->set_state(GetParam().first);
  (void)tick(1000ms);
  ASSERT_EQ(actions_.reports.size(), 1u);
  EXPECT_EQ(actions_.reports[0].status, GetParam().second);
  EXPECT_EQ(vmsdk::inner::session_status(GetParam().first), GetParam().second);
}

// The first index follows the order of all_states and the second number is the code: Connected is
// 1 and Idle 0, so the two don't run in step.
INSTANTIATE_TEST_SUITE_P(EveryState, StatusCode,
                         ::testing::Values(std::pair{all_states()[0], 1}, std::pair{all_states()[1], 0},
                                           std::pair{all_states()[2], 2}, std::pair{all_states()[3], 3},
                                           std::pair{all_states()[4], 4}, std::pair{all_states()[5], 5}),
                         [](const auto& p) { return std::string(vmsdk::inner::state_name(p.param.first)); });

// ---- the shared record ----

TEST_F(SessionEngineTest, RegisterPublishesTheSendParameters) {
  with_ha_ = true;
  engine_->register_session(record());
  // Read before a tick or a reply: registering alone makes the parameters available. One copy is
  // checked throughout, so all the fields belong to the same publication.
  const UdpSendInfo info = uplink();
  EXPECT_EQ(info.key, kKey);
  EXPECT_EQ(info.nonce, kNonce);
  EXPECT_EQ(info.algorithm, "chacha20");
  EXPECT_EQ(info.address, kPrimary);
  EXPECT_EQ(info.ssid, kSsid);
  EXPECT_EQ(info.published, 1u) << "the uplink sees a new session";
  // The partner is kept in the engine and not in the shared record, which holds a single address
  // at a time.
  EXPECT_EQ(engine_->logic().ha_server, kPartner);
}

// Once the record is poisoned, the engine can't write the send parameters, but the session must
// not depend on that. The last two calls have no checks after them: they also write to the record,
// and the test is that they return.
TEST_F(SessionEngineTest, APoisonedUplinkRecordIsSkippedAndRegistrationGoesOn) {
  send_info_->poison_for_testing();
  engine_->register_session(record());
  EXPECT_EQ(engine_->state(), SessionState(session::Registering{kToken, kSsid}));
  ASSERT_TRUE(tick().has_value());
  EXPECT_EQ(actions_.sent.size(), 1u);
  engine_->ready_for_reconnect();
  engine_->disconnect(actions_);
}

// ---- small types ----

TEST(Error, DebugFormQuotesTheText) {
  using vmsdk::Error;
  EXPECT_EQ(fmt::format("{:?}", Error::other("Invalid session")), "Other(\"Invalid session\")");
  EXPECT_EQ(fmt::format("{:?}", Error::frame(telvo_protocol::FrameError::size_error(13))),
            "FrameError(\"size error:13\")");
  EXPECT_EQ(fmt::format("{:?}", Error::other("a\"b\\c\n\x01")), "Other(\"a\\\"b\\\\c\\n\\u{1}\")");
  EXPECT_EQ(fmt::format("{}", Error::other("a\"b")), "a\"b");
}

// A value must be a whole decimal number from 1 to 65535 to be used; empty, zero, too large,
// negative or followed by letters, it gives way to 443. The environment belongs to the whole
// process, so the variable is removed before the last check and does not reach later tests.
TEST(InnerSettings, PortFromTheEnvironment) {
  ::setenv("VMSDK_POP_PORT", "8443", 1);
  EXPECT_EQ(InnerSettings::from_environment().pop_port, 8443);
  for (const char* bad : {"", "0", "65536", "12ab", "-1"}) {
    ::setenv("VMSDK_POP_PORT", bad, 1);
    EXPECT_EQ(InnerSettings::from_environment().pop_port, 443) << bad;
  }
  ::unsetenv("VMSDK_POP_PORT");
  EXPECT_EQ(InnerSettings::from_environment().pop_port, 443);
}

}  // namespace
