// The session engine against real UDP peers on loopback: the test access server answers (or
// does not) on 127.0.0.1, its high-availability partner on 127.0.0.2, both on the same port as
// the engine expects. The engine runs on the test thread with a manual clock and a zero poll
// timeout, so every timer is stepped exactly.
#include "inner.hpp"

#include "errors.hpp"

#include "testing/access_server.hpp"
#include "testing/hex.hpp"

#include "telvo_protocol/api/client/replies.hpp"
#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::AccessServer;
using testing_support::AccessServerConfig;
using testing_support::from_hex;
using testing_support::ReceivedFrame;
using testing_support::RegisterMode;
using testing_support::SendOptions;
using vmsdk::inner::Endpoint;
using vmsdk::inner::Inner;
using vmsdk::inner::InnerSettings;
using vmsdk::inner::RunError;
using vmsdk::inner::SessionState;
using vmsdk::inner::UdpSendInfo;
namespace session = vmsdk::inner::session;
namespace fk = telvo_protocol::frame_kind;
namespace client = telvo_protocol::api::client;

// The eight bytes differ from one another, so a frame with a wrong byte order shows up at once in
// the wire tests; in decimal the value is 72623859790382856, which is how the connect log line
// prints it.
constexpr std::uint64_t kSsid = 0x0102030405060708ULL;
// Differs from kSsid in the lowest bit alone, so a frame with this ssid is turned away only if the
// engine compares the whole value.
constexpr std::uint64_t kOtherSsid = 0x0102030405060709ULL;
// The access servers read registration tokens of 64 bytes only.
const std::string kToken(64, 'T');
// Key and nonce go both into the access server's config and into the record the engine registers.
// The two sides must agree, or data frames cannot be opened; the wrong_key case breaks the
// agreement on purpose.
const std::vector<std::uint8_t> kKey(32, 0x42);
const std::vector<std::uint8_t> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

Endpoint endpoint(const char* ip, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}

// The frame as written before masking, with the marker byte (which carries the mask) zeroed.
// Fails the test when the marker is not mask * 4 + 1 with a mask of 1..61.
std::vector<std::uint8_t> unmask(const ReceivedFrame& frame) {
  // Works on a copy, since the recorded frame may be examined again. The 12 header bytes are the
  // marker, eight of ssid, one of flags and two of length. A frame shorter than that is returned
  // as it came, with a failure recorded, so the loop below never runs past the end.
  std::vector<std::uint8_t> raw = frame.raw;
  if (raw.size() < 12) {
    ADD_FAILURE() << "frame shorter than a header";
    return raw;
  }
  // The mask sits in the upper six bits of the marker. A marker of 13 gives 13 >> 2 = 3, and 3 * 4
  // + 1 is 13 again; a marker of 14 also gives 3 but fails the equality check.
  const std::uint8_t mask = raw[0] >> 2;
  EXPECT_EQ(raw[0], mask * 4 + 1);
  EXPECT_GE(mask, 1);
  EXPECT_LE(mask, 61);
  raw[0] = 0;
  // Only bytes 1 to 11 carry the mask. The body from byte 12 on travels as it is and must not be
  // touched here.
  for (std::size_t i = 1; i < 12; ++i) raw[i] ^= mask;
  return raw;
}

// The inverse, for datagrams the test writes by hand.
std::vector<std::uint8_t> masked(std::vector<std::uint8_t> plain, std::uint8_t mask) {
  // Overwrites whatever stood in byte 0, so `plain` must hold at least one byte; callers write 00
  // there as a placeholder. The mask has to be 1 to 61 for the result to pass unmask: 3 gives the
  // marker 13.
  plain[0] = static_cast<std::uint8_t>(mask * 4 + 1);
  for (std::size_t i = 1; i < 12 && i < plain.size(); ++i) plain[i] ^= mask;
  return plain;
}

// One call of the report callback. The defaulted comparison lets a test compare the whole list at
// once, so an extra or missing report fails just as a wrong count does.
struct Report {
  std::uint64_t rx;
  std::uint64_t tx;
  std::uint16_t status;
  bool operator==(const Report&) const = default;
};
// The engine hands `user_data` back untyped. It must be the address given to Inner::create, which
// make_inner sets to reports_; the cast checks nothing.
void on_report(void* user_data, std::uint64_t rx, std::uint64_t tx, std::uint16_t status) {
  static_cast<std::vector<Report>*>(user_data)->push_back({rx, tx, status});
}
// Copies the bytes into a vector of their own, so the test can compare packets after the poll has
// returned, whatever has become of the buffer behind `packet`. `user_data` must point to the
// vector given to set_tun_write.
void on_packet(void* user_data, const std::uint8_t* packet, std::uint32_t len) {
  static_cast<std::vector<std::vector<std::uint8_t>>*>(user_data)->emplace_back(packet, packet + len);
}

// With the defaults there is one server that records frames and answers nothing, so a session
// stays in Registering until the test sends a reply by hand.
struct PeerSetup {
  bool with_ha = false;
  bool secondary = false;  // a stranger's socket on the primary's side
  RegisterMode mode = RegisterMode::Silent;
  bool answer_keepalive = false;
};

// The order of calls is start_peers, then make_inner, then register_session or connect: make_inner
// takes the port and record() takes the partner from what start_peers left behind. The members are
// public because the free setup functions of the parameterized suites reach into the fixture. The
// helpers that use ASSERT macros return void, as those macros demand, and a fatal failure leaves
// only the helper, not the test that called it.
class InnerTest : public ::testing::Test {
 public:
  // Starts the access server (and its partner on the same port, which the engine requires).
  void start_peers(PeerSetup setup = {}) {
    // The first server's port is known only once it has started, and the partner must then get the
    // same number on 127.0.0.2. When that fails, `p` goes out of scope and the next round starts
    // with a new pair; the members are filled only from a pair that worked.
    for (int attempt = 0; attempt < 20; ++attempt) {
      AccessServerConfig config;
      config.address = "127.0.0.1";
      config.key = kKey;
      config.nonce = kNonce;
      config.register_mode = setup.mode;
      config.answer_keepalive = setup.answer_keepalive;
      config.secondary_socket = setup.secondary;
      auto p = AccessServer::start(config);
      // Failing to start the first server ends the setup at once; only a partner that does not
      // start is worth another round.
      ASSERT_TRUE(p.has_value()) << p.error();
      port_ = (*p)->port();
      if (setup.with_ha) {
        config.address = "127.0.0.2";
        config.port = port_;
        config.secondary_socket = false;
        auto h = AccessServer::start(config);
        if (!h) continue;  // the port is taken on the second address; pick another pair
        ha_ = std::move(*h);
      }
      primary_ = std::move(*p);
      return;
    }
    FAIL() << "no port free on both loopback addresses";
  }

  void make_inner(InnerSettings settings = {}, bool recv_errors = false) {
    settings.poll_timeout = 0ms;
    // 443 counts as "not chosen by the test" and is replaced by the port of the running servers. A
    // test that sets another port keeps it, as the receive error test does to aim at a port
    // without a listener.
    if (settings.pop_port == 443) settings.pop_port = port_;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel choose, and getsockname below reads the choice back. The servers need
    // this address in client_ because several tests let them send before the engine has sent a
    // single frame from which they could learn it.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    socklen_t len = sizeof(local);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    client_ = testing_support::Endpoint{"127.0.0.1", ntohs(local.sin_port)};
    engine_fd_ = fd;  // the engine's from here on; the test only sends markers and reads its queue size
    if (recv_errors) {
      // Makes ICMP errors visible on an unconnected socket, the one way to see a receive fail.
      const int on = 1;
      ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
    }
    // The engine shares send_info_, clock_ and reports_ with the fixture. Through them the test
    // sees what is published for the uplink, moves the time and collects the reports without
    // asking the engine.
    auto made = Inner::create(fd, send_info_, &reports_, on_report, clock_, settings);
    ASSERT_TRUE(made.has_value()) << made.error();
    inner_.emplace(std::move(*made));
  }

  // Builds the record from the state of the fixture: a partner is named only if start_peers
  // started one, so a call made earlier describes a session without a partner.
  vmsdk::RegistrationInfo record(std::uint64_t ssid = kSsid, std::string token = kToken) const {
    vmsdk::RegistrationInfo r;
    r.sessionid = ssid;
    r.session = std::move(token);
    r.algorithm = "chacha20";
    r.tkey = kKey;
    r.nonce = kNonce;
    r.pop = client::Node{boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("127.0.0.3"),
                         boost::asio::ip::make_address("127.0.0.4"), "pe"};
    r.ipinfo = client::Ipinfo{"CTN", "CN", "P", "R", boost::asio::ip::make_address("192.0.2.1")};
    if (ha_) {
      r.ha_pop = client::Node{boost::asio::ip::make_address("127.0.0.2"), boost::asio::ip::make_address("127.0.0.5"),
                              boost::asio::ip::make_address("127.0.0.6"), "pe"};
    }
    return r;
  }

  SendOptions to_client() const { return SendOptions{client_, false}; }

  telvo_protocol::expected<void, RunError> tick(std::chrono::milliseconds step = 250ms) {
    // The clock moves before the poll, so a timer due exactly at the end of the step fires in this
    // very call. The default of 250 ms is the spacing of registration and keepalive frames, so one
    // plain tick means one frame.
    clock_.advance(step);
    return inner_->poll();
  }

  // Polls without moving the clock (so no timer fires) until `done`, for datagrams in flight.
  bool pump(const std::function<bool()>& done, std::vector<RunError>* errors = nullptr) {
    // The limit is taken from the real clock, because datagrams on loopback need real time while
    // the engine's clock stands still.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
      // At least one poll runs before `done` is asked, and errors are stored before it too, so a
      // condition on `errors` sees those of the current poll. Without a list the errors are
      // dropped, and a test that cares about them must pass one.
      auto r = inner_->poll();
      if (!r && errors) errors->push_back(r.error());
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Register, one tick's registration frame, the server's RegisterReply: Connected.
  void connect(std::uint64_t ssid = kSsid) {
    // Needs servers in RegisterMode::Reply, or the wait below runs into its limit. The engine's
    // clock stands 250 ms further on afterwards, and the reply is stamped with that time, from
    // which the keepalive deadlines are counted.
    inner_->register_session(record(ssid));
    ASSERT_TRUE(tick().has_value());
    ASSERT_TRUE(pump([&] { return std::holds_alternative<session::Connected>(inner_->state()); }));
  }

  std::size_t frames_at(const std::unique_ptr<AccessServer>& server) const {
    // A server that was not started counts as zero frames, so callers can add up both sides
    // without asking whether there is a partner.
    return server ? server->count(testing_support::any_frame()) : 0;
  }

  // Waits until the two servers together have recorded `n` frames; returns which one got the
  // last ("P" primary, "H" partner, "" none).
  std::string wait_total(std::size_t n, std::size_t before_primary) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // `n` is the total since the start, not the number of new frames. The answer is right only if
    // a single frame is under way: `before_primary` is the primary's count from before the tick,
    // and if that has not grown, the frame must have gone to the partner.
    while (frames_at(primary_) + frames_at(ha_) < n) {
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(200us);
    }
    return frames_at(primary_) > before_primary ? "P" : "H";
  }

  // Returns a copy, so a test can hold on to the values while the engine goes on changing the
  // shared record.
  UdpSendInfo uplink() const { return **send_info_->read(); }

  // A marker datagram through the engine's own socket: datagrams from one socket to one peer
  // arrive in order, so once `server` has recorded the marker it has recorded every frame the
  // engine sent before. Returns how many of those (markers aside) match `predicate`.
  std::size_t frames_before_marker(AccessServer& server,
                                   const testing_support::FramePredicate& predicate = testing_support::any_frame()) {
    std::vector<std::uint8_t> marker(kMarkerPrefix.begin(), kMarkerPrefix.end());
    // The counter byte makes each marker of a test distinct, so a second call cannot stop at the
    // marker of the first. Seven bytes are fewer than a header, so no real frame can look the
    // same.
    marker.push_back(++markers_sent_);
    const auto to = server.endpoint();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port);
    EXPECT_EQ(::inet_pton(AF_INET, to.address.c_str(), &address.sin_addr), 1);
    // Sent past the engine on its own descriptor. Another socket would give no order relative to
    // the engine's frames, and a send through the engine would change the byte counts the tests
    // compare.
    const ssize_t sent = ::sendto(engine_fd_, marker.data(), marker.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    EXPECT_EQ(sent, static_cast<ssize_t>(marker.size())) << "marker not sent";
    const auto this_marker = [marker](const ReceivedFrame& f) { return f.raw == marker; };
    if (!server.wait_for(this_marker, 5s)) {
      ADD_FAILURE() << "the marker never reached " << to.to_string();
      // No expected count equals SIZE_MAX, so the caller's comparison fails as well and cannot
      // pass by chance with a 0.
      return SIZE_MAX;
    }
    std::size_t n = 0;
    for (const auto& f : server.frames()) {
      // Stops at the marker just sent, so frames that arrive later do not count. Markers of
      // earlier calls lie before it and are left out by is_marker.
      if (this_marker(f)) break;
      if (!is_marker(f) && predicate(f)) ++n;
    }
    return n;
  }

  static bool is_marker(const ReceivedFrame& f) {
    return f.raw.size() == kMarkerPrefix.size() + 1 &&
           std::equal(kMarkerPrefix.begin(), kMarkerPrefix.end(), f.raw.begin());
  }

  // What the kernel holds for datagrams queued on the engine's socket and not yet read. While
  // the engine does not read, it only grows, by each datagram that arrives.
  std::uint32_t queued_memory() const {
    std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t len = sizeof(info);
    // Asks the socket for its memory figures and leaves the queue as it is, so the datagrams are
    // still there for the engine's next poll.
    EXPECT_EQ(::getsockopt(engine_fd_, SOL_SOCKET, SO_MEMINFO, info.data(), &len), 0);
    return info[SK_MEMINFO_RMEM_ALLOC];
  }

  // One datagram to the engine by `send`, then the wait until the engine's socket has queued
  // it, so that the next poll is sure to find it. Returns its size (0 when it was not sent).
  std::size_t send_queued(const std::function<AccessServer::SendResult()>& send) {
    // Has to be read before the send: on loopback the datagram may already be queued when the send
    // returns, and a later reading would include it and leave the loop below waiting for growth
    // that never comes. For the same reason the engine must not poll during this call.
    const std::uint32_t before = queued_memory();
    const auto sent = send();
    if (!sent) {
      ADD_FAILURE() << sent.error();
      return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (queued_memory() <= before) {
      if (std::chrono::steady_clock::now() > deadline) {
        // Recorded as a failure that does not end the test; the size is still returned, because
        // the datagram did leave the server.
        ADD_FAILURE() << "the datagram was never queued on the engine's socket";
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    return *sent;
  }

  static constexpr std::string_view kMarkerPrefix = "marker";  // shorter than any frame header

  vmsdk::ManualClock clock_;
  // Kept only so the fixture can use the descriptor beside the engine. It must not be closed here,
  // as it belongs to the engine once make_inner has handed it over.
  int engine_fd_ = -1;
  std::uint8_t markers_sent_ = 0;
  // The same record the engine writes to. It exists before the engine does, because Inner::create
  // takes it as an argument.
  vmsdk::SharedPtr<UdpSendInfo> send_info_ = vmsdk::make_shared_record<UdpSendInfo>();
  std::vector<Report> reports_;
  std::uint16_t port_ = 0;
  testing_support::Endpoint client_;
  std::unique_ptr<AccessServer> primary_;
  std::unique_ptr<AccessServer> ha_;
  // Declared last so that it is destroyed first: the engine works with clock_, reports_ and
  // send_info_, which must outlive it. Empty until make_inner has succeeded.
  std::optional<Inner> inner_;
};

// ---- creation ----

TEST_F(InnerTest, CreationFailsOnABadSocketHandle) {
  // Null callbacks are passed because no report can come from an engine that is never made. The
  // descriptor -1 fails when it is registered for polling, and the system's text for that error
  // becomes part of the message.
  auto made = Inner::create(-1, send_info_, nullptr, nullptr, clock_);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "poll register error: Bad file descriptor");
}

TEST_F(InnerTest, StartsIdleWithAnEmptyUplink) {
  start_peers();
  make_inner();
  EXPECT_EQ(inner_->state(), SessionState(session::Idle{}));
  EXPECT_FALSE(uplink().has_session());
  EXPECT_EQ(uplink().address, Endpoint());
  // Eight ticks are two seconds, long enough for eight frames if an idle engine sent anything. The
  // marker then proves that nothing was sent, without waiting for a silence.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(tick().has_value());
  EXPECT_EQ(frames_before_marker(*primary_), 0u);
  EXPECT_EQ(primary_->sent_count(), 0u);
}

// ---- frames on the wire ----

TEST_F(InnerTest, RegistrationKeepaliveAndDisconnectFramesAsThePeerSeesThem) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers({.mode = RegisterMode::Reply, .answer_keepalive = true});
  make_inner();
  connect();
  // The ssid is logged in decimal; this number is kSsid.
  EXPECT_TRUE(capture.sink().contains("SDK Connected @ 72623859790382856"));

  ASSERT_TRUE(tick().has_value());
  // Waits for the keepalive to be recorded before the disconnect, and for the goodbye after it, so
  // the frame list read below is complete. The exact size of 3 also rules out a frame sent twice.
  ASSERT_TRUE(primary_->wait_for_count(testing_support::control_frame<fk::KeepaliveRequest>(), 1, 3s));
  inner_->disconnect();
  ASSERT_TRUE(primary_->wait_for_count(testing_support::control_frame<fk::DisconnectRequest>(), 1, 3s));

  const auto frames = primary_->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f.source, client_);
  // ssid 01..08, flags 0x80, length 79, RegisterRequest code 0A02, the token, flag byte 1.
  std::string token_hex;
  for (int i = 0; i < 64; ++i) token_hex += "54";
  // The length field covers the whole frame: 12 header bytes, 2 of code, 64 of token and 1 flag
  // byte make 79, or 0x4f. The keepalive has 12 + 2 + 8 + 2 = 24, or 0x18, and the goodbye 12 + 2
  // = 14, or 0x0e.
  EXPECT_EQ(unmask(frames[0]), from_hex("00 0102030405060708 80 004f 0a02" + token_hex + "01"));
  // Flags 0x91 (control | high | low 0), length 24, code 0A03, value 0x20803, bytes 1 and 0.
  EXPECT_EQ(unmask(frames[1]), from_hex("00 0102030405060708 91 0018 0a03 0000000000020803 01 00"));
  // DisconnectRequest: the code alone, the builder's sequence number never travels.
  EXPECT_EQ(unmask(frames[2]), from_hex("00 0102030405060708 80 000e 0a04"));
}

TEST_F(InnerTest, EveryFrameHasAFreshMaskFromOneToSixtyOne) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  // 31 is the number of registration tries in a cycle without reconnect mode, so this is the most
  // frames one registration yields; a 32nd tick would return RegisterTimeout.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(tick().has_value());
  ASSERT_TRUE(primary_->wait_for_count(testing_support::any_frame(), 31, 3s));
  std::set<int> masks;
  for (const auto& f : primary_->frames()) {
    unmask(f);  // checks the marker and the range
    masks.insert(f.mask);
  }
  // 31 draws from 61 values: all equal would mean the mask is not drawn per frame.
  EXPECT_GT(masks.size(), 5u);
}

// ---- the state table: state x received kind x ssid ----

enum class Kind { RegisterReply, KeepaliveReply, DisconnectRequest, DisconnectReply, ReconnectNotice, Other };
// Session means the right ssid from the primary, OtherSsid a wrong ssid from that same server, and
// Stranger the right ssid from the secondary socket. One property is wrong at a time, so a row
// shows which check held. row_name uses the values as indexes, so the order here and there must
// match.
enum class From { Session, OtherSsid, Stranger };

// The labels become part of the test names, where gtest accepts only letters, digits and
// underscores.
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

// The frames are built with default contents: the table is about the kind, the ssid and the
// sender, and the last two are given when the frame is sent.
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

// The positions are used as indexes, in state_table as well as in the StatusCode cases: 0 is
// Connected, 1 Idle, 2 Registering, 3 ReconnectFailed, 4 ReconnectPending, 5 UserDisconnected.
// Reordering the list changes what both of them test.
const std::vector<SessionState>& all_states() {
  static const std::vector<SessionState> states = {
      session::Connected{kSsid},           session::Idle{},
      session::Registering{kToken, kSsid}, session::ReconnectFailed{},
      session::ReconnectPending{},         session::UserDisconnected{},
  };
  return states;
}

// One expectation: what the session looks like before the frame and what must be true after the
// poll that read it. The defaults describe a frame without effect.
struct Row {
  SessionState before;
  Kind kind;
  From from;
  SessionState after;
  bool refused = false;          // poll returns ServerRefuse
  bool keepalive_stamp = false;  // last_keepalive_reply := now
  // Whether the shared send record still holds a session afterwards. Paths that end the session
  // empty it; a reconnect notice leaves it filled.
  bool uplink_kept = true;
};

// The transitions; every other combination leaves the session as it was. Replies must carry the
// session's ssid and come from its access server.
std::vector<Row> state_table() {
  // A row of the short list below, with `state` as an index into all_states().
  struct Effect {
    std::size_t state;
    Kind kind;
    SessionState after;
    bool refused, stamp, kept;
  };
  // DisconnectRequest has an effect only in state 2, Registering, where it is a refusal and makes
  // poll return an error; the same frame to a Connected session changes nothing. DisconnectReply
  // ends the session quietly from both Connected and Registering.
  const std::vector<Effect> effects = {
      {2, Kind::RegisterReply, session::Connected{kSsid}, false, true, true},
      {0, Kind::KeepaliveReply, session::Connected{kSsid}, false, true, true},
      {2, Kind::DisconnectRequest, session::Idle{}, true, false, false},
      {0, Kind::DisconnectReply, session::Idle{}, false, false, false},
      {2, Kind::DisconnectReply, session::Idle{}, false, false, false},
      {0, Kind::ReconnectNotice, session::ReconnectPending{}, false, false, true},
  };
  std::vector<Row> rows;
  // Six states, six kinds and three senders make 108 rows, six of them with an effect. Writing out
  // the other 102 as well means that a new transition in the engine fails a test until it is
  // entered above.
  for (std::size_t s = 0; s < all_states().size(); ++s) {
    for (Kind k : {Kind::RegisterReply, Kind::KeepaliveReply, Kind::DisconnectRequest, Kind::DisconnectReply,
                   Kind::ReconnectNotice, Kind::Other}) {
      for (From f : {From::Session, From::OtherSsid, From::Stranger}) {
        // Starts as "nothing changes", with the state after equal to the state before; only a
        // frame with the right ssid from the right server can then pick up an effect.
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

class StateTable : public InnerTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StateTable, ReceivedControlFrame) {
  const Row& row = GetParam();
  telvo_protocol::log::ScopedCapture capture;
  start_peers({.secondary = row.from == From::Stranger});
  make_inner();
  // Registering first gives the engine its servers, its ssid and a filled uplink, without which
  // the frame could not be matched to a session. set_state then puts the state under test in place
  // of Registering.
  inner_->register_session(record());
  inner_->set_state(row.before);
  ASSERT_TRUE(uplink().has_session());

  const std::uint64_t ssid = row.from == From::OtherSsid ? kOtherSsid : kSsid;
  SendOptions options = to_client();
  options.via_secondary = row.from == From::Stranger;
  auto sent = primary_->send_control(kind_frame(row.kind), ssid, options);
  ASSERT_TRUE(sent.has_value()) << sent.error();

  std::vector<RunError> errors;
  if (row.from == From::Stranger) {
    // A stranger's datagram is not counted in rx_bytes, so the log line is the only sign that it
    // has been read. Waiting for the count, as the other branch does, would never end.
    ASSERT_TRUE(pump([&] { return capture.sink().contains("not an access server of the session"); }, &errors));
    EXPECT_EQ(inner_->rx_bytes(), 0u);
  } else {
    ASSERT_TRUE(pump([&] { return inner_->rx_bytes() == *sent; }, &errors));
  }

  EXPECT_EQ(inner_->state(), row.after);
  if (row.refused) {
    // Exactly one: a refusal reported again by a later poll would be a second entry here.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind(), RunError::Kind::ServerRefuse);
  } else {
    EXPECT_TRUE(errors.empty());
  }
  if (row.keepalive_stamp) {
    // The clock has not moved since the engine was made, so the stamp must equal the present time.
    // In the other rows there must be no stamp at all, since neither register_session nor
    // set_state leaves one.
    EXPECT_EQ(inner_->logic().last_keepalive_reply, clock_.now());
  } else {
    EXPECT_FALSE(inner_->logic().last_keepalive_reply.has_value());
  }
  EXPECT_EQ(uplink().has_session(), row.uplink_kept);
}

// Joins state, kind and sender, as in "..._RegisterReply_other_ssid", so that a failing row can be
// read from the test name. The three parts together are unique, which gtest requires of the names
// in a suite.
std::string row_name(const ::testing::TestParamInfo<Row>& p) {
  static const char* const kFrom[] = {"session", "other_ssid", "stranger"};
  return std::string(vmsdk::inner::state_name(p.param.before)) + "_" + kind_label(p.param.kind) + "_" +
         kFrom[static_cast<int>(p.param.from)];
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, StateTable, ::testing::ValuesIn(state_table()), row_name);

TEST_F(InnerTest, RegisterReplyFromThePartnerConnects) {
  start_peers({.with_ha = true});
  make_inner();
  inner_->register_session(record());
  // No tick has run, so not even a registration frame has gone out. The partner is a peer of the
  // session from the moment of registration, and its reply counts although the primary is the
  // server in use.
  ASSERT_TRUE(ha_->send_register_reply(kSsid, to_client()).has_value());
  ASSERT_TRUE(pump([&] { return std::holds_alternative<session::Connected>(inner_->state()); }));
}

// ---- malformed datagrams ----

struct Malformed {
  // Used as the test's name, so it must be unique and free of spaces and punctuation.
  const char* name;
  std::vector<std::uint8_t> datagram;
  const char* logged;  // null: dropped silently
};

class MalformedDatagram : public InnerTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedDatagram, IsLoggedAndDropped) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers();
  make_inner();
  inner_->register_session(record());
  ASSERT_TRUE(primary_->send_raw(GetParam().datagram, to_client()).has_value());
  // A frame the engine reads but ignores while registering; datagrams from one socket arrive in
  // order, so once it is counted the malformed one has been handled.
  auto sentinel = primary_->send_keepalive_reply(kSsid, to_client());
  ASSERT_TRUE(sentinel.has_value());
  ASSERT_TRUE(pump([&] { return inner_->rx_bytes() > 0; }));
  // Equal to the size of the second datagram alone, so the malformed one was dropped before it was
  // counted as traffic.
  EXPECT_EQ(inner_->rx_bytes(), *sentinel);
  EXPECT_EQ(inner_->state(), SessionState(session::Registering{kToken, kSsid}));

  std::vector<std::string> protocol_errors;
  for (const auto& r : capture.sink().records()) {
    if (r.message.starts_with("get protocol error: ")) {
      EXPECT_EQ(r.level, spdlog::level::err);
      EXPECT_EQ(r.target, "vmsdk::inner");
      protocol_errors.push_back(r.message);
    }
  }
  // Compares the complete list, so an error logged twice fails as well. Other log lines are
  // allowed, as only those with the protocol error prefix were collected.
  if (GetParam().logged) {
    EXPECT_EQ(protocol_errors, std::vector<std::string>{GetParam().logged});
  } else {
    EXPECT_TRUE(protocol_errors.empty());
  }
}

// Each datagram breaks one rule. The first with content is 13 bytes long and says so in its length
// field, one short of header plus code. The marker 01 means a mask of 0. Length 0x64 claims 100
// bytes where 14 arrive. The last is well formed except for its ssid of zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDatagram,
    ::testing::Values(Malformed{"empty", {}, nullptr},
                      Malformed{"thirteen_bytes", masked(from_hex("00 0102030405060708 80 000d 0a"), 3),
                                "get protocol error: FrameError(\"size error:13\")"},
                      Malformed{"no_mask", from_hex("01 0102030405060708 80 000e 0a0d"),
                                "get protocol error: FrameError(\"Header's Mask Not Set!\")"},
                      Malformed{"length_beyond_datagram", masked(from_hex("00 0102030405060708 80 0064 0a0d"), 7),
                                "get protocol error: FrameError(\"size error:100\")"},
                      Malformed{"ssid_zero", masked(from_hex("00 0000000000000000 80 000e 0a0c"), 1),
                                "get protocol error: Other(\"Invalid session\")"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- downlink data ----

// An IPv4/UDP packet 10.0.0.2:53 -> 10.0.0.1:40000 with a 4-byte payload.
const std::vector<std::uint8_t> kPacket =
    from_hex("45000020 00004000 4011 0000 0a000002 0a000001 0035 9c40 000c 0000 deadbeef");

// One road for a data frame. `setup` runs after the registration and may change either side,
// `ssid` is the one the frame is sent under, and `delivered` says whether the packet must reach
// the writer.
struct Downlink {
  const char* name;
  std::function<void(InnerTest&, AccessServer&, vmsdk::inner::Inner&)> setup;
  std::uint64_t ssid;
  bool via_partner;
  bool delivered;
};

class DataFrame : public InnerTest, public ::testing::WithParamInterface<Downlink> {};

TEST_P(DataFrame, IsOpenedInPlaceAndHandedToTheTunWriter) {
  start_peers({.with_ha = true});
  make_inner();
  inner_->register_session(record());
  std::vector<std::vector<std::uint8_t>> packets;
  inner_->set_tun_write(on_packet, &packets);
  AccessServer& from = GetParam().via_partner ? *ha_ : *primary_;
  // Runs after the record and the writer are in place, since some cases replace exactly these:
  // "plain" registers a second time and "no_tun_writer" takes the writer away.
  GetParam().setup(*this, from, *inner_);

  auto sent = from.send_data(kPacket, GetParam().ssid, 1, to_client());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_TRUE(pump([&] { return inner_->rx_bytes() > 0; }));
  // Holds for the undelivered cases too: a data frame from a server of the session counts as
  // received traffic even if it cannot be opened or there is nobody to hand it to.
  EXPECT_EQ(inner_->rx_bytes(), *sent);
  if (GetParam().delivered) {
    EXPECT_EQ(packets, std::vector<std::vector<std::uint8_t>>{kPacket});
  } else {
    EXPECT_TRUE(packets.empty());
  }
}

// The "plain" case has to switch both ends, the engine by a new registration and the server by
// set_cipher; with one end alone the frame would not be readable. In "other_ssid" the cipher is
// left as it was and the ssid alone must stop the packet. In "wrong_key" only the server's key
// changes.
INSTANTIATE_TEST_SUITE_P(Cases, DataFrame,
                         ::testing::Values(Downlink{"sealed", [](auto&, auto&, auto&) {}, kSsid, false, true},
                                           Downlink{"from_partner", [](auto&, auto&, auto&) {}, kSsid, true, true},
                                           Downlink{"plain",
                                                    [](InnerTest& test, AccessServer& s, Inner& in) {
                                                      auto r = test.record();
                                                      r.algorithm = "plain";
                                                      in.register_session(r);
                                                      s.set_cipher("plain", {}, {});
                                                    },
                                                    kSsid, false, true},
                                           Downlink{"other_ssid", [](auto&, auto&, auto&) {}, kOtherSsid, false, false},
                                           Downlink{"wrong_key",
                                                    [](auto&, AccessServer& s, auto&) {
                                                      s.set_cipher("chacha20", std::vector<std::uint8_t>(32, 1),
                                                                   kNonce);
                                                    },
                                                    kSsid, false, false},
                                           Downlink{"no_tun_writer",
                                                    [](auto&, auto&, Inner& in) { in.set_tun_write(nullptr, nullptr); },
                                                    kSsid, false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A disconnect closes the downlink on every road, also where the registration outlives it (the
// session was still registering, or the goodbye could not be sent); the next registration opens
// it again. The frames come from the partner, which stays a peer of the session on every road, so
// each one is read and counted whether or not it is delivered.
struct EndedSession {
  const char* name;
  // Brings the engine to where the disconnect finds it; returns the record it registered.
  std::function<vmsdk::RegistrationInfo(InnerTest&)> setup;
  // Set only where the goodbye cannot be sent, to prove that the case really took the failing
  // path.
  const char* logged;  // what the disconnect logs; null: nothing expected
};
// gtest finds this function by its name and uses it to print the parameter. The struct holds a
// std::function, so the fallback would be a dump of its bytes.
void PrintTo(const EndedSession& road, std::ostream* os) {
  *os << road.name;
}

class DownlinkAfterDisconnect : public InnerTest, public ::testing::WithParamInterface<EndedSession> {
 public:
  // One data frame of the session from the partner, polled for until the engine has read it: its
  // bytes are counted in the same step that opens it and hands it on.
  void partner_sends_data() {
    // The count is taken as a difference because the second call in a test starts from what the
    // first one left. A traffic report would set it back to 0, but nothing moves the clock here,
    // so none can come in between.
    const std::uint64_t before = inner_->rx_bytes();
    auto sent = ha_->send_data(kPacket, kSsid, 1, to_client());
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(pump([&] { return inner_->rx_bytes() >= before + *sent; }));
    EXPECT_EQ(inner_->rx_bytes(), before + *sent);
  }
};

TEST_P(DownlinkAfterDisconnect, NothingReachesTheTunWriterUntilTheNextRegistration) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers({.with_ha = true, .mode = RegisterMode::Reply});
  make_inner();
  std::vector<std::vector<std::uint8_t>> packets;
  inner_->set_tun_write(on_packet, &packets);
  const vmsdk::RegistrationInfo registered = GetParam().setup(*this);
  // The setup may run connect(), whose ASSERT leaves only connect() itself. Without this check the
  // test would carry on with a session that never came up.
  ASSERT_FALSE(HasFatalFailure());

  inner_->disconnect();
  if (GetParam().logged) {
    EXPECT_TRUE(capture.sink().contains(GetParam().logged));
  }
  // Waiting until the frame has been counted makes the empty list mean something: the packet was
  // read and withheld, not merely late.
  ASSERT_NO_FATAL_FAILURE(partner_sends_data());
  EXPECT_TRUE(packets.empty()) << "a packet of the ended session reached the host";

  inner_->register_session(registered);
  ASSERT_NO_FATAL_FAILURE(partner_sends_data());
  // Exactly one packet: the new registration opens the downlink again, and the packet held back
  // before is not delivered afterwards.
  EXPECT_EQ(packets, std::vector<std::vector<std::uint8_t>>{kPacket});
}

// Where each disconnect finds the engine.
vmsdk::RegistrationInfo registering(InnerTest& test) {
  // No tick follows, so the disconnect meets a session in Registering that has not sent a frame.
  auto r = test.record();
  test.inner_->register_session(r);
  return r;
}
// The state is set by hand because the primary named in this record can never be reached. The
// goodbye then fails in the send itself, while the partner's IPv4 address stays usable for the
// data frames.
vmsdk::RegistrationInfo connected_goodbye_unsendable(InnerTest& test) {
  auto r = test.record();
  r.pop.CTN = boost::asio::ip::make_address("::1");  // this IPv4 socket cannot send there
  test.inner_->register_session(r);
  test.inner_->set_state(session::Connected{kSsid});
  return r;
}
vmsdk::RegistrationInfo connected(InnerTest& test) {
  // No DisconnectReply that could land after the next registration.
  test.primary_->set_answer_disconnect(false);
  test.connect();
  // Equal to the record connect() registered, since both are built with the default ssid and
  // token.
  return test.record();
}

INSTANTIATE_TEST_SUITE_P(Roads, DownlinkAfterDisconnect,
                         ::testing::Values(EndedSession{"while_registering", registering, nullptr},
                                           EndedSession{"goodbye_not_sent", connected_goodbye_unsendable,
                                                        "Error to send data to active server, with error: "},
                                           EndedSession{"goodbye_sent", connected, nullptr}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- registration timers ----

struct Cycles {
  const char* name;
  bool with_ha;
  bool reconnect_mode;
  // One letter for each frame, P for the primary and H for the partner, so the length of the
  // string is also the number of frames expected before the timeout.
  std::string servers;  // where each registration frame went, in order
};

// One cycle of 31 tries: the first 15 go to one server, and from the 16th on the remaining 16 go
// to the other.
std::string cycle(char first, char second) {
  return std::string(15, first) + std::string(16, second);
}

class RegistrationCycles : public InnerTest, public ::testing::WithParamInterface<Cycles> {};

TEST_P(RegistrationCycles, FramesEvery250msThenRegisterTimeout) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers({.with_ha = GetParam().with_ha});
  make_inner();
  // Comes before the registration, and the mode must survive register_session: it is what
  // stretches the tries from 31 to 8 * 31 = 248.
  if (GetParam().reconnect_mode) inner_->ready_for_reconnect();
  inner_->register_session(record());
  const Endpoint primary = endpoint("127.0.0.1", port_);
  const Endpoint partner = endpoint("127.0.0.2", port_);

  std::string servers;
  const std::size_t frames = GetParam().servers.size();
  for (std::size_t n = 1; n <= frames; ++n) {
    // Nothing between ticks.
    clock_.advance(249ms);
    // 249 ms after the last frame nothing may happen; the tick of 1 ms below completes the 250. A
    // frame sent too early would be missing from the count of new frames or show up as one too
    // many at the end.
    ASSERT_TRUE(inner_->poll().has_value());
    // Taken immediately before the tick that sends, because wait_total tells the two servers apart
    // by whether this number grew.
    const std::size_t before = frames_at(primary_);
    ASSERT_TRUE(tick(1ms).has_value()) << "frame " << n;
    const std::string where = wait_total(n, before);
    ASSERT_FALSE(where.empty()) << "frame " << n << " never arrived";
    servers += where;
    // The uplink follows the registration to whichever server it is using.
    EXPECT_EQ(uplink().address, where == "P" ? primary : partner) << "frame " << n;
  }
  EXPECT_EQ(servers, GetParam().servers);

  // The timeout comes on the tick after the last try, not with it. With 31 frames the last goes
  // out at 7.75 s and the error comes at 8 s; with 248 these are 62 s and 62.25 s.
  auto timeout = tick();
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().kind(), RunError::Kind::RegisterTimeout);
  // The server and the registration are forgotten while the state still reads Registering. With no
  // server left, the 40 ticks below have nothing to send and nothing to time out.
  EXPECT_FALSE(inner_->logic().server.has_value());
  EXPECT_FALSE(inner_->logic().registration.has_value());
  EXPECT_EQ(inner_->state(), SessionState(session::Registering{kToken, kSsid}));
  EXPECT_FALSE(uplink().has_session());  // the road out of a session empties the uplink

  // Nothing more is sent and the timeout is not repeated.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tick().has_value());
  // Another 10 s have passed by now. Both servers are counted up to a marker, so a late frame to
  // either one would raise the sum.
  EXPECT_EQ(frames_before_marker(*primary_) + (ha_ ? frames_before_marker(*ha_) : 0), frames);

  if (GetParam().with_ha) {
    EXPECT_TRUE(capture.sink().contains("Using HA POP for connection: Some(127.0.0.2:" + std::to_string(port_) + ")"));
  } else {
    EXPECT_FALSE(capture.sink().contains("HA POP"));
  }
  // The way back to the primary is taken only in a cycle that began on the partner, and only
  // reconnect mode has more than one cycle.
  if (GetParam().with_ha && GetParam().reconnect_mode) {
    EXPECT_TRUE(capture.sink().contains(
        "Back to use normal pop for connection: Some(127.0.0.1:" + std::to_string(port_) + ")"));
  }
}

std::string eight_cycles() {
  std::string s;
  // The engine changes servers at the 16th try of a cycle and begins the next cycle where it
  // stands. The runs are therefore P 15, then H 16 and 15, then P 16 and 15, and so on: after the
  // first 15 frames the server changes every 31 frames.
  for (int c = 0; c < 8; ++c) s += c % 2 == 0 ? cycle('P', 'H') : cycle('H', 'P');
  return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationCycles,
                         ::testing::Values(Cycles{"alone", false, false, std::string(31, 'P')},
                                           Cycles{"partner_from_the_16th", true, false, cycle('P', 'H')},
                                           Cycles{"reconnect_mode_alone", false, true, std::string(8 * 31, 'P')},
                                           Cycles{"reconnect_mode_alternates", true, true, eight_cycles()}),
                         [](const auto& p) { return std::string(p.param.name); });

// A registration that fails before the network: either the address cannot be reached from the
// socket, or the frame does not fit the buffer.
struct Unsendable {
  const char* name;
  const char* pop;
  std::size_t token_length;
  const char* logged;
};

class UnsendableRegistration : public InnerTest, public ::testing::WithParamInterface<Unsendable> {};

// A try is a try whether or not the frame got out: the cycle still ends.
TEST_P(UnsendableRegistration, StillCountsAsATry) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers();
  make_inner();
  auto r = record(kSsid, std::string(GetParam().token_length, 'T'));
  r.pop.CTN = boost::asio::ip::make_address(GetParam().pop);
  inner_->register_session(r);
  // None of these ticks returns an error although nothing leaves the socket; the failed try shows
  // only in the cycle ending on time, on the 32nd tick.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(tick().has_value()) << i;
  auto timeout = tick();
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().kind(), RunError::Kind::RegisterTimeout);
  // Bytes are counted only for frames that were really sent.
  EXPECT_EQ(inner_->tx_bytes(), 0u);
  if (GetParam().logged) {
    EXPECT_TRUE(capture.sink().contains(GetParam().logged));
  }
  EXPECT_EQ(frames_before_marker(*primary_), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsendableRegistration,
                         ::testing::Values(Unsendable{"unreachable_family", "::1", 64, nullptr},
                                           // 2048-byte frame buffer: a token of 2034 bytes makes a 2049-byte frame.
                                           Unsendable{"token_too_long", "127.0.0.1", 2034,
                                                      "registration frame not built: size error:2049"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(InnerTest, LongestTokenThatFitsIsSent) {
  start_peers();
  make_inner();
  // 2033 token bytes and 15 others, 12 of header, 2 of code and 1 flag, fill the 2048-byte buffer
  // exactly. It is the counterpart to the case above, which is one byte longer.
  inner_->register_session(record(kSsid, std::string(2033, 'T')));
  ASSERT_TRUE(tick().has_value());
  auto f = primary_->wait_for(testing_support::any_frame(), 3s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->raw.size(), 2048u);
}

TEST_F(InnerTest, ReplyEndsTheCycleCount) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  // Stops one try short of the full 31, so a counter that was not set back would still stand at 30
  // when it is checked below.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(tick().has_value());
  ASSERT_TRUE(primary_->send_register_reply(kSsid, to_client()).has_value());
  ASSERT_TRUE(pump([&] { return std::holds_alternative<session::Connected>(inner_->state()); }));
  EXPECT_EQ(inner_->logic().register_tries, 0u);
}

// ---- keepalive timers ----

struct Deadline {
  // Time since the last sign of life, which here is the registration reply, as the server never
  // answers a keepalive.
  std::chrono::milliseconds after;
  bool lost;
};

class KeepaliveDeadline : public InnerTest, public ::testing::WithParamInterface<Deadline> {};

TEST_P(KeepaliveDeadline, ConnectedWithoutReplies) {
  start_peers({.mode = RegisterMode::Reply, .answer_keepalive = false});
  make_inner();
  connect();
  // One jump over the whole span. It starts exactly at the reply's stamp, because pump inside
  // connect() does not move the clock; 12999 ms therefore lies just under the limit and 13000 ms
  // on it.
  auto r = tick(GetParam().after);
  if (!GetParam().lost) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(primary_->wait_for_count(testing_support::control_frame<fk::KeepaliveRequest>(), 1, 3s));
    EXPECT_TRUE(uplink().has_session());
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
  // The engine reports the loss and empties the uplink but does not change the state.
  EXPECT_EQ(inner_->state(), SessionState(session::Connected{kSsid}));
  EXPECT_FALSE(uplink().has_session());
  // The tick did not run, so the check repeats on every call until the engine thread acts.
  auto again = inner_->poll();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), RunError::Kind::OverKeepalive);
  // The deadline is checked before the keepalive is sent, so a poll that finds the session lost
  // sends none. Keepalives alone are counted, since the registration frame did arrive earlier.
  EXPECT_EQ(frames_before_marker(*primary_, testing_support::control_frame<fk::KeepaliveRequest>()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepaliveDeadline,
                         ::testing::Values(Deadline{12000ms, false}, Deadline{12900ms, false}, Deadline{12999ms, false},
                                           Deadline{13000ms, true}, Deadline{60000ms, true}),
                         [](const auto& p) { return std::to_string(p.param.after.count()) + "ms"; });

TEST_F(InnerTest, KeepalivesEvery250msAndRepliesKeepTheSessionAlive) {
  start_peers({.mode = RegisterMode::Reply, .answer_keepalive = true});
  make_inner();
  connect();
  // 20 s of ticks, each answered: never lost.
  for (int i = 1; i <= 80; ++i) {
    ASSERT_TRUE(tick().has_value()) << i;
    // `i` is the total so far, so one keepalive per tick is required, and none may be skipped.
    ASSERT_TRUE(primary_->wait_for_count(testing_support::control_frame<fk::KeepaliveRequest>(),
                                         static_cast<std::size_t>(i), 3s));
    // The reply must be stamped before the clock moves again; otherwise it would carry the time of
    // a later tick.
    ASSERT_TRUE(pump([&] { return inner_->logic().last_keepalive_reply == clock_.now(); })) << i;
  }
  // Then the server falls silent: lost 13 s after the last reply.
  primary_->set_answer_keepalive(false);
  // The loop runs 51 ticks and stops at 12750 ms without an error. The next tick reaches 13000 ms,
  // the first moment that counts as lost.
  const auto last = *inner_->logic().last_keepalive_reply;
  while (clock_.now() - last < 12750ms) ASSERT_TRUE(tick().has_value());
  auto r = tick();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
}

TEST_F(InnerTest, KeepaliveReplyWithAnotherSsidDoesNotKeepTheSessionAlive) {
  start_peers({.mode = RegisterMode::Reply, .answer_keepalive = false});
  make_inner();
  connect();
  const auto connected_at = clock_.now();
  // Ten seconds stay under the limit of 13. The report sets rx_bytes back to 0, so the wait below
  // can end only through the reply with the other ssid.
  ASSERT_TRUE(tick(10s).has_value());  // the report is due too: counters start from 0 again
  auto sent = primary_->send_keepalive_reply(kOtherSsid, to_client());
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(pump([&] { return inner_->rx_bytes() > 0; }));
  // The frame was read and counted, yet the stamp is still that of the registration reply, ten
  // seconds old.
  EXPECT_EQ(inner_->logic().last_keepalive_reply, connected_at);
}

struct PendingDeadline {
  std::chrono::milliseconds after;
  bool lost;
};

class NoticeDeadline : public InnerTest, public ::testing::WithParamInterface<PendingDeadline> {};

TEST_P(NoticeDeadline, ExpiresSevenSecondsAfterTheLastReply) {
  start_peers({.mode = RegisterMode::Reply, .answer_keepalive = true});
  make_inner();
  connect();
  ASSERT_TRUE(primary_->send_reconnect_notice(kSsid, to_client()).has_value());
  ASSERT_TRUE(pump([&] { return std::holds_alternative<session::ReconnectPending>(inner_->state()); }));
  // The last reply is the registration's: the notice came without the clock moving, and it does
  // not count as a reply. While it is pending the limit is 7 s, not the 13 s of a connected
  // session, and it is met exactly at 7000 ms.
  auto r = tick(GetParam().after);
  EXPECT_EQ(inner_->state(), SessionState(session::ReconnectPending{}));
  if (!GetParam().lost) {
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(uplink().has_session());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
    EXPECT_FALSE(uplink().has_session());
  }
  // Nothing is sent while the notice is pending.
  EXPECT_EQ(frames_before_marker(*primary_, testing_support::control_frame<fk::KeepaliveRequest>()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoticeDeadline,
                         ::testing::Values(PendingDeadline{6000ms, false}, PendingDeadline{6999ms, false},
                                           PendingDeadline{7000ms, true}),
                         [](const auto& p) { return std::to_string(p.param.after.count()) + "ms"; });

// ---- reconnect preparation ----

TEST_F(InnerTest, AfterReadyForReconnectNothingIsSentAndRegistrationCannotTimeOut) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick().has_value());
  ASSERT_TRUE(primary_->wait_for_count(testing_support::any_frame(), 3, 3s));
  // Takes away the server but not the state, so the session still reads Registering although there
  // is nobody to send to.
  inner_->ready_for_reconnect();
  EXPECT_FALSE(uplink().has_session());
  EXPECT_TRUE(inner_->logic().reconnect_mode);
  EXPECT_FALSE(inner_->logic().server.has_value());
  EXPECT_EQ(inner_->state(), SessionState(session::Registering{kToken, kSsid}));
  // 300 ticks are 75 s, longer than even the 248 tries of reconnect mode, so a timeout that still
  // counted would have shown.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tick().has_value()) << i;
  EXPECT_EQ(frames_before_marker(*primary_), 3u);
}

TEST_F(InnerTest, AfterReadyForReconnectAConnectedSessionIsStillDeclaredLost) {
  start_peers({.mode = RegisterMode::Reply, .answer_keepalive = true});
  make_inner();
  connect();
  // Leaves both the Connected state and the time of the last reply in place. The 13 s limit
  // therefore runs on, although without a server no keepalive goes out that could bring a new
  // reply.
  inner_->ready_for_reconnect();
  while (clock_.now() - *inner_->logic().last_keepalive_reply < 12750ms) ASSERT_TRUE(tick().has_value());
  auto r = tick();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::OverKeepalive);
  EXPECT_EQ(frames_before_marker(*primary_), 1u) << "the registration frame, and no keepalive after it";
}

// ---- carrier change ----

TEST_F(InnerTest, UpdateIpinfoFollowsANewCarrierOnly) {
  start_peers({.with_ha = true});
  make_inner();
  inner_->register_session(record());
  const Endpoint ctn = endpoint("127.0.0.1", port_);
  const Endpoint partner = endpoint("127.0.0.2", port_);

  auto same_carrier = record().ipinfo;
  same_carrier.Region = "elsewhere";
  // The carrier is the same, so nothing is taken over, not even the new Region: the stored ipinfo
  // still equals the original one.
  inner_->update_ipinfo(same_carrier);
  EXPECT_EQ(inner_->logic().server, ctn);
  EXPECT_EQ(uplink().address, ctn);
  EXPECT_EQ(inner_->logic().registration->ipinfo, record().ipinfo);

  auto cun = record().ipinfo;
  cun.ISP = "CUN";
  // The new ISP picks the second address of the node. The test checks the choice in the engine's
  // own state and in the uplink, which must move together; nothing has to listen there. The
  // partner is not chosen again, and the session stays alive.
  inner_->update_ipinfo(cun);
  const Endpoint cun_server = endpoint("127.0.0.3", port_);
  EXPECT_EQ(inner_->logic().server, cun_server);
  EXPECT_EQ(uplink().address, cun_server);
  EXPECT_EQ(inner_->logic().ha_server, partner);
  EXPECT_EQ(inner_->logic().registration->ipinfo, cun);
  EXPECT_TRUE(uplink().has_session());
}

TEST_F(InnerTest, CarrierPicksTheAccessServer) {
  const client::Node node{boost::asio::ip::make_address("10.0.0.1"), boost::asio::ip::make_address("10.0.0.2"),
                          boost::asio::ip::make_address("10.0.0.3"), ""};
  // Only the exact spellings CUN and CMN pick the second and third address. Everything else tried
  // here, including the lower-case form and an empty string, falls back to the first, and the port
  // is passed through unchanged.
  EXPECT_EQ(vmsdk::inner::choose_server(node, "CUN", 443), endpoint("10.0.0.2", 443));
  EXPECT_EQ(vmsdk::inner::choose_server(node, "CMN", 443), endpoint("10.0.0.3", 443));
  EXPECT_EQ(vmsdk::inner::choose_server(node, "CTN", 443), endpoint("10.0.0.1", 443));
  EXPECT_EQ(vmsdk::inner::choose_server(node, "cun", 443), endpoint("10.0.0.1", 443));
  EXPECT_EQ(vmsdk::inner::choose_server(node, "", 8443), endpoint("10.0.0.1", 8443));
}

// ---- disconnect ----

TEST_F(InnerTest, DisconnectWhenConnectedSaysGoodbyeAndForgetsTheSession) {
  start_peers({.mode = RegisterMode::Reply});
  make_inner();
  connect();
  // The goodbye goes out before the session is cleared, since it needs the server and the ssid
  // that are gone afterwards. The engine does not wait for an answer: without another poll it is
  // already Idle.
  inner_->disconnect();
  ASSERT_TRUE(primary_->wait_for_count(testing_support::control_frame<fk::DisconnectRequest>(), 1, 3s));
  EXPECT_EQ(inner_->state(), SessionState(session::Idle{}));
  EXPECT_FALSE(inner_->logic().registration.has_value());
  EXPECT_FALSE(inner_->logic().server.has_value());
  EXPECT_FALSE(inner_->logic().last_keepalive_reply.has_value());
  EXPECT_FALSE(uplink().has_session());
}

TEST_F(InnerTest, DisconnectWhileRegisteringSendsNothingButEndsTheUplink) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  // There is no accepted session to take leave of, so no frame is sent and the state stays. The
  // uplink is emptied all the same, which leaves a sender no session to send under.
  inner_->disconnect();
  EXPECT_EQ(inner_->state(), SessionState(session::Registering{kToken, kSsid}));
  EXPECT_FALSE(uplink().has_session());
  EXPECT_EQ(frames_before_marker(*primary_), 0u);
}

TEST_F(InnerTest, DisconnectWhoseSendFailsKeepsTheSessionState) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers();
  make_inner();
  auto r = record();
  r.pop.CTN = boost::asio::ip::make_address("::1");  // this IPv4 socket cannot send there
  inner_->register_session(r);
  // The server in this record can never answer, so the state is set by hand; a session that is
  // still registering would not attempt a goodbye at all.
  inner_->set_state(session::Connected{kSsid});
  inner_->disconnect();
  EXPECT_TRUE(capture.sink().contains("Error to send data to active server, with error: "));
  // With the goodbye unsent, state and registration are kept, while the uplink is closed as in
  // every other disconnect.
  EXPECT_EQ(inner_->state(), SessionState(session::Connected{kSsid}));
  EXPECT_TRUE(inner_->logic().registration.has_value());
  EXPECT_FALSE(uplink().has_session());
}

// ---- traffic report ----

TEST_F(InnerTest, TrafficReportOncePerSecondWithTheCountsSinceTheLast) {
  start_peers();
  make_inner();
  inner_->register_session(record());                           // 79-byte registration frames
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick().has_value());  // 250, 500, 750 ms
  ASSERT_TRUE(tick(249ms).has_value());                         // 999 ms
  EXPECT_TRUE(reports_.empty());
  ASSERT_TRUE(tick(1ms).has_value());  // 1000 ms: report, then the fourth frame
  // 3 * 79 = 237 bytes. The report runs before the frame in the same poll, so the frame sent at
  // 1000 ms belongs to the next second. Status 2 stands for Registering.
  ASSERT_EQ(reports_, (std::vector<Report>{{0, 3 * 79, 2}}));

  auto sent = primary_->send_keepalive_reply(kSsid, to_client());  // read, ignored while registering
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(pump([&] { return inner_->rx_bytes() > 0; }));
  // Added from outside the engine and reported as one sum with the engine's own frames.
  inner_->add_tx_bytes(100);                                    // the uplink's share
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick().has_value());  // 1250, 1500, 1750 ms
  EXPECT_EQ(reports_.size(), 1u);
  ASSERT_TRUE(tick().has_value());  // 2000 ms
  // The second report covers the frames of 1000, 1250, 1500 and 1750 ms, so 4 * 79 + 100 = 416
  // bytes. The frame sent at 2000 ms follows the report, which is why 79 bytes remain in the
  // counter below.
  EXPECT_EQ(reports_, (std::vector<Report>{{0, 3 * 79, 2}, {*sent, 4 * 79 + 100, 2}}));
  EXPECT_EQ(inner_->tx_bytes(), 79u);
  EXPECT_EQ(inner_->rx_bytes(), 0u);
}

class StatusCode : public InnerTest, public ::testing::WithParamInterface<std::pair<SessionState, std::uint16_t>> {};

TEST_P(StatusCode, TheReportCarriesTheStatesCode) {
  start_peers();
  make_inner();
  // Set without any registration, because the code must follow from the state alone. The result of
  // the poll is ignored for the same reason; only the report it makes matters.
  inner_->set_state(GetParam().first);
  (void)tick(1000ms);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].status, GetParam().second);
  EXPECT_EQ(vmsdk::inner::session_status(GetParam().first), GetParam().second);
}

// The codes differ from the positions in all_states() for the first two entries: Connected stands
// at 0 and has code 1, Idle stands at 1 and has code 0.
INSTANTIATE_TEST_SUITE_P(EveryState, StatusCode,
                         ::testing::Values(std::pair{all_states()[0], 1}, std::pair{all_states()[1], 0},
                                           std::pair{all_states()[2], 2}, std::pair{all_states()[3], 3},
                                           std::pair{all_states()[4], 4}, std::pair{all_states()[5], 5}),
                         [](const auto& p) { return std::string(vmsdk::inner::state_name(p.param.first)); });

// ---- receive path bounds and errors ----

TEST_F(InnerTest, OnePollReadsAtMost64Datagrams) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  std::size_t size = 0;
  for (int i = 0; i < 100; ++i) {
    // Each datagram is queued before the next one is sent, so all 100 are waiting when the poll
    // begins. Otherwise the poll could run dry early and the limit would not be what stopped it.
    // Keepalive replies are ignored while registering and show only in the byte count.
    size = send_queued([&] { return primary_->send_keepalive_reply(kSsid, to_client()); });
    ASSERT_GT(size, 0u);
  }
  ASSERT_TRUE(inner_->poll().has_value());
  // The first call stops at 64 and the second takes the other 36; nothing is lost in between.
  EXPECT_EQ(inner_->rx_bytes(), 64 * size);
  ASSERT_TRUE(inner_->poll().has_value());
  EXPECT_EQ(inner_->rx_bytes(), 100 * size);
}

TEST_F(InnerTest, RefusalEndsThePollAndLeavesTheRestForTheNext) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  const std::size_t refusal = send_queued([&] { return primary_->send_refusal(kSsid, to_client()); });
  const std::size_t after = send_queued([&] { return primary_->send_keepalive_reply(kSsid, to_client()); });
  ASSERT_GT(refusal, 0u);
  ASSERT_GT(after, 0u);
  auto r = inner_->poll();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::ServerRefuse);
  // Both datagrams were waiting, yet only the refusal is counted, so the poll stopped there. The
  // next call reads the second one without repeating the error, although the session has ended by
  // then.
  EXPECT_EQ(inner_->rx_bytes(), refusal);
  ASSERT_TRUE(inner_->poll().has_value());
  EXPECT_EQ(inner_->rx_bytes(), refusal + after);
}

TEST_F(InnerTest, ReceiveErrorIsASocketErrorAndTheEngineGoesOn) {
  telvo_protocol::log::ScopedCapture capture;
  // A port nobody listens on: the registration frame comes back as ICMP port unreachable.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 and closing again yields a port number that was free a moment ago. No
  // servers are started in this test, so nothing answers there.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  InnerSettings settings;
  settings.pop_port = ntohs(addr.sin_port);
  make_inner(settings, true);
  inner_->register_session(record());
  // The send itself succeeds. The refusal comes back afterwards and is found by a later receive,
  // so this tick must not return an error.
  ASSERT_TRUE(tick().has_value());
  std::vector<RunError> errors;
  ASSERT_TRUE(pump([&] { return !errors.empty(); }, &errors));
  EXPECT_EQ(errors[0], RunError::socket_error("recv_from error: Connection refused"));
  EXPECT_EQ(vmsdk::inner::debug_string(errors[0]), "SocketError");
  EXPECT_TRUE(capture.sink().contains("Reregister udp socket ok after error: Connection refused"));
  // The error was used up by the poll that reported it, and the socket is being watched again, so
  // the next call finds nothing wrong.
  EXPECT_TRUE(inner_->poll().has_value());
}

// ---- the shared record ----

TEST_F(InnerTest, RegisterPublishesTheSendParameters) {
  start_peers({.with_ha = true});
  make_inner();
  inner_->register_session(record());
  // Read without a tick in between: the parameters are published by register_session itself, not
  // with the first frame. The partner is kept apart in the engine's state and is not part of the
  // shared record.
  const UdpSendInfo info = uplink();
  EXPECT_EQ(info.key, kKey);
  EXPECT_EQ(info.nonce, kNonce);
  EXPECT_EQ(info.algorithm, "chacha20");
  EXPECT_EQ(info.address, endpoint("127.0.0.1", port_));
  EXPECT_EQ(info.ssid, kSsid);
  EXPECT_EQ(inner_->logic().ha_server, endpoint("127.0.0.2", port_));
}

TEST_F(InnerTest, APoisonedUplinkRecordIsSkippedAndRegistrationGoesOn) {
  start_peers();
  make_inner();
  // From here on the engine cannot use the shared record. The session itself must not depend on
  // it: the state changes and the frame goes out as usual.
  send_info_->poison_for_testing();
  inner_->register_session(record());
  EXPECT_EQ(inner_->state(), SessionState(session::Registering{kToken, kSsid}));
  ASSERT_TRUE(tick().has_value());
  EXPECT_TRUE(primary_->wait_for_count(testing_support::any_frame(), 1, 3s));
  // Both calls would normally empty the uplink. There is nothing to compare afterwards; the test
  // passes if they return instead of failing on the poisoned record.
  inner_->ready_for_reconnect();
  inner_->disconnect();
}

TEST(Error, DebugFormQuotesTheText) {
  using vmsdk::Error;
  EXPECT_EQ(fmt::format("{:?}", Error::other("Invalid session")), "Other(\"Invalid session\")");
  EXPECT_EQ(fmt::format("{:?}", Error::frame(telvo_protocol::FrameError::size_error(13))),
            "FrameError(\"size error:13\")");
  // Quote, backslash and newline are escaped with a backslash, and the control character 0x01 is
  // written as its code in braces. The plain form in the next check leaves the text untouched.
  EXPECT_EQ(fmt::format("{:?}", Error::other("a\"b\\c\n\x01")), "Other(\"a\\\"b\\\\c\\n\\u{1}\")");
  EXPECT_EQ(fmt::format("{}", Error::other("a\"b")), "a\"b");
}

TEST(InnerSettings, PortFromTheEnvironment) {
  ::setenv("VMSDK_POP_PORT", "8443", 1);
  EXPECT_EQ(InnerSettings::from_environment().pop_port, 8443);
  // 0 and 65536 lie just outside the range of usable ports, and "12ab" shows that the whole text
  // must be a number, not just its beginning. Each of them gives the default 443 and not an error.
  for (const char* bad : {"", "0", "65536", "12ab", "-1"}) {
    ::setenv("VMSDK_POP_PORT", bad, 1);
    EXPECT_EQ(InnerSettings::from_environment().pop_port, 443) << bad;
  }
  ::unsetenv("VMSDK_POP_PORT");
  // The environment belongs to the whole process, so the variable is removed before this last
  // check, which also covers the case where it was never set.
  EXPECT_EQ(InnerSettings::from_environment().pop_port, 443);
}

}  // namespace
