// The session engine's shell against real UDP peers on loopback: what it reads reaches the
// session (a glued read taken apart into its datagrams), what the session sends reaches the peer,
// socket errors and the per-poll bound, and one whole session through the wire. The test access
// server answers (or does not) on 127.0.0.1, its high-availability partner on 127.0.0.2, both on
// the same port as the engine expects. The engine runs on the test thread with a manual clock
// and a zero poll timeout, so every timer is stepped exactly. The session's rules themselves are tested without a socket in session_engine_test.cpp.
#include "session_shell.hpp"

#include "session_fixture.hpp"

#include "errors.hpp"

#include "testing/access_server.hpp"
#include "testing/hex.hpp"
#include "testing/wait.hpp"

#include "telvo_protocol/api/client/replies.hpp"
#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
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

using session_fixture::kKey;
using session_fixture::kNonce;
using session_fixture::kSsid;
using session_fixture::kToken;

Endpoint endpoint(const char* ip, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}

std::vector<std::uint8_t> unmask(const ReceivedFrame& frame) {
  return session_fixture::unmask(frame.raw);
}

struct Report {
  std::uint64_t rx;
  std::uint64_t tx;
  std::uint16_t status;
  bool operator==(const Report&) const = default;
};
void on_report(void* user_data, std::uint64_t rx, std::uint64_t tx, std::uint16_t status) {
  static_cast<std::vector<Report>*>(user_data)->push_back({rx, tx, status});
}
// Packets only; the end of a pass is recorded by on_pass_event.
void on_packet(void* user_data, const std::uint8_t* packet, std::uint32_t len) {
  if (!packet) return;
  static_cast<std::vector<std::vector<std::uint8_t>>*>(user_data)->emplace_back(packet, packet + len);
}
// Every call of the TUN writer: a packet as its bytes, the end of a pass as an empty entry.
void on_pass_event(void* user_data, const std::uint8_t* packet, std::uint32_t len) {
  auto* events = static_cast<std::vector<std::vector<std::uint8_t>>*>(user_data);
  if (!packet) {
    EXPECT_EQ(len, 0u);
    events->emplace_back();
    return;
  }
  EXPECT_GT(len, 0u);
  events->emplace_back(packet, packet + len);
}

struct PeerSetup {
  bool with_ha = false;
  bool secondary = false;  // a stranger's socket on the primary's side
  RegisterMode mode = RegisterMode::Silent;
  bool answer_keepalive = false;
};

class InnerTest : public ::testing::Test {
 public:
  // Starts the access server (and its partner on the same port, which the engine requires).
  void start_peers(PeerSetup setup = {}) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      AccessServerConfig config;
      config.address = "127.0.0.1";
      config.key = kKey;
      config.nonce = kNonce;
      config.register_mode = setup.mode;
      config.answer_keepalive = setup.answer_keepalive;
      config.secondary_socket = setup.secondary;
      auto p = AccessServer::start(config);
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

  // `on_thread`, when given, creates the engine in place of the test thread (which then runs it).
  void make_inner(InnerSettings settings = {}, bool recv_errors = false,
                  const std::function<void(std::function<void()>)>& on_thread = {}) {
    settings.poll_timeout = 0ms;
    if (settings.pop_port == 443) settings.pop_port = port_;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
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
    std::optional<telvo_protocol::expected<Inner, vmsdk::Error>> made;
    const auto create = [&] { made.emplace(Inner::create(fd, send_info_, &reports_, on_report, clock_, settings)); };
    if (on_thread) {
      on_thread(create);
    } else {
      create();
    }
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->has_value()) << made->error();
    inner_.emplace(std::move(**made));
  }

  // Whether the engine's socket asks for glued reads.
  bool gro_on() const {
    int on = 0;
    socklen_t len = sizeof on;
    EXPECT_EQ(::getsockopt(engine_fd_, SOL_UDP, UDP_GRO, &on, &len), 0);
    return on != 0;
  }

  // The length of the first read the engine's socket holds, glued datagrams together.
  ssize_t first_read_length() const { return ::recv(engine_fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); }

  vmsdk::RegistrationInfo record(std::uint64_t ssid = kSsid, std::string token = kToken) const {
    return session_fixture::record(ssid, std::move(token), ha_ != nullptr);
  }

  SendOptions to_client() const { return SendOptions{client_, false}; }

  telvo_protocol::expected<void, RunError> tick(std::chrono::milliseconds step = 250ms) {
    clock_.advance(step);
    return inner_->poll();
  }

  // Polls without moving the clock (so no timer fires) until `done`, for datagrams in flight.
  bool pump(const std::function<bool()>& done, std::vector<RunError>* errors = nullptr) {
    return testing_support::wait_until([&] {
      auto r = inner_->poll();
      if (!r && errors) errors->push_back(r.error());
      return done();
    });
  }

  // Register, one tick's registration frame, the server's RegisterReply: Connected.
  void connect(std::uint64_t ssid = kSsid) {
    inner_->register_session(record(ssid));
    ASSERT_TRUE(tick().has_value());
    ASSERT_TRUE(pump([&] { return std::holds_alternative<session::Connected>(inner_->state()); }));
  }

  UdpSendInfo uplink() const { return **send_info_->read(); }

  // A marker datagram through the engine's own socket: datagrams from one socket to one peer
  // arrive in order, so once `server` has recorded the marker it has recorded every frame the
  // engine sent before. Returns how many of those (markers aside) match `predicate`.
  std::size_t frames_before_marker(AccessServer& server,
                                   const testing_support::FramePredicate& predicate = testing_support::any_frame()) {
    std::vector<std::uint8_t> marker(kMarkerPrefix.begin(), kMarkerPrefix.end());
    marker.push_back(++markers_sent_);
    const auto to = server.endpoint();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port);
    EXPECT_EQ(::inet_pton(AF_INET, to.address.c_str(), &address.sin_addr), 1);
    const ssize_t sent = ::sendto(engine_fd_, marker.data(), marker.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    EXPECT_EQ(sent, static_cast<ssize_t>(marker.size())) << "marker not sent";
    const auto this_marker = [marker](const ReceivedFrame& f) { return f.raw == marker; };
    if (!server.wait_for(this_marker, 5s)) {
      ADD_FAILURE() << "the marker never reached " << to.to_string();
      return SIZE_MAX;
    }
    std::size_t n = 0;
    for (const auto& f : server.frames()) {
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
    EXPECT_EQ(::getsockopt(engine_fd_, SOL_SOCKET, SO_MEMINFO, info.data(), &len), 0);
    return info[SK_MEMINFO_RMEM_ALLOC];
  }

  // One datagram to the engine by `send`, then the wait until the engine's socket has queued
  // it, so that the next poll is sure to find it. Returns its size (0 when it was not sent).
  std::size_t send_queued(const std::function<AccessServer::SendResult()>& send) {
    const std::uint32_t before = queued_memory();
    const auto sent = send();
    if (!sent) {
      ADD_FAILURE() << sent.error();
      return 0;
    }
    if (!testing_support::wait_until([&] { return queued_memory() > before; }))
      ADD_FAILURE() << "the datagram was never queued on the engine's socket";
    return *sent;
  }

  static constexpr std::string_view kMarkerPrefix = "marker";  // shorter than any frame header

  vmsdk::ManualClock clock_;
  int engine_fd_ = -1;
  std::uint8_t markers_sent_ = 0;
  vmsdk::SharedPtr<UdpSendInfo> send_info_ = vmsdk::make_shared_record<UdpSendInfo>();
  std::vector<Report> reports_;
  std::uint16_t port_ = 0;
  testing_support::Endpoint client_;
  std::unique_ptr<AccessServer> primary_;
  std::unique_ptr<AccessServer> ha_;
  std::optional<Inner> inner_;
};

// ---- creation ----

TEST_F(InnerTest, CreationFailsOnABadSocketHandle) {
  auto made = Inner::create(-1, send_info_, nullptr, nullptr, clock_);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), vmsdk::Error::poll_register("Bad file descriptor"));
}

// ---- one whole session through the wire ----

TEST_F(InnerTest, RegistrationKeepaliveAndDisconnectFramesAsThePeerSeesThem) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers({.mode = RegisterMode::Reply, .answer_keepalive = true});
  make_inner();
  connect();
  EXPECT_TRUE(capture.sink().contains("SDK Connected @ 72623859790382856"));

  ASSERT_TRUE(tick().has_value());
  ASSERT_TRUE(primary_->wait_for_count(testing_support::control_frame<fk::KeepaliveRequest>(), 1, 3s));
  // The reply to the keepalive reaches the session with the clock's time.
  ASSERT_TRUE(pump([&] { return inner_->logic().last_keepalive_reply == clock_.now(); }));
  inner_->disconnect();
  ASSERT_TRUE(primary_->wait_for_count(testing_support::control_frame<fk::DisconnectRequest>(), 1, 3s));

  const auto frames = primary_->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f.source, client_);
  // ssid 01..08, flags 0x80, length 79, RegisterRequest code 0A02, the token, flag byte 1.
  std::string token_hex;
  for (int i = 0; i < 64; ++i) token_hex += "54";
  EXPECT_EQ(unmask(frames[0]), from_hex("00 0102030405060708 80 004f 0a02" + token_hex + "01"));
  // Flags 0x91 (control | high | low 0), length 24, code 0A03, value 0x20803, bytes 1 and 0.
  EXPECT_EQ(unmask(frames[1]), from_hex("00 0102030405060708 91 0018 0a03 0000000000020803 01 00"));
  // DisconnectRequest: the code alone, the builder's sequence number never travels.
  EXPECT_EQ(unmask(frames[2]), from_hex("00 0102030405060708 80 000e 0a04"));
  EXPECT_EQ(inner_->state(), SessionState(session::Idle{}));
  EXPECT_FALSE(uplink().has_session());
}

// ---- receive path ----

TEST_F(InnerTest, RegisterReplyFromThePartnerConnects) {
  start_peers({.with_ha = true});
  make_inner();
  inner_->register_session(record());
  ASSERT_TRUE(ha_->send_register_reply(kSsid, to_client()).has_value());
  ASSERT_TRUE(pump([&] { return std::holds_alternative<session::Connected>(inner_->state()); }));
}

// The sender is the socket's, port included: the access server's address from another port is a
// stranger.
TEST_F(InnerTest, ADatagramFromAStrangerIsDropped) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers({.secondary = true});
  make_inner();
  inner_->register_session(record());
  SendOptions options = to_client();
  options.via_secondary = true;
  ASSERT_TRUE(primary_->send_register_reply(kSsid, options).has_value());
  ASSERT_TRUE(pump([&] { return capture.sink().contains("not an access server of the session"); }));
  EXPECT_EQ(inner_->rx_bytes(), 0u);
  EXPECT_EQ(inner_->state(), SessionState(session::Registering{kToken, kSsid}));
}

TEST_F(InnerTest, AnEmptyDatagramIsSkippedSilently) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers();
  make_inner();
  inner_->register_session(record());
  ASSERT_TRUE(primary_->send_raw({}, to_client()).has_value());
  // A frame the engine reads but ignores while registering; datagrams from one socket arrive in
  // order, so once it is counted the empty one has been handled.
  auto sentinel = primary_->send_keepalive_reply(kSsid, to_client());
  ASSERT_TRUE(sentinel.has_value());
  ASSERT_TRUE(pump([&] { return inner_->rx_bytes() > 0; }));
  EXPECT_EQ(inner_->rx_bytes(), *sentinel);
  EXPECT_FALSE(capture.sink().contains("get protocol error: "));
}

// An IPv4/UDP packet 10.0.0.2:53 -> 10.0.0.1:40000 with a 4-byte payload.
const std::vector<std::uint8_t> kPacket =
    from_hex("45000020 00004000 4011 0000 0a000002 0a000001 0035 9c40 000c 0000 deadbeef");

TEST_F(InnerTest, ADataFrameIsOpenedAndHandedToTheTunWriter) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  std::vector<std::vector<std::uint8_t>> packets;
  inner_->set_tun_write(on_packet, &packets);
  auto sent = primary_->send_data(kPacket, kSsid, 1, to_client());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_TRUE(pump([&] { return inner_->rx_bytes() > 0; }));
  EXPECT_EQ(inner_->rx_bytes(), *sent);
  EXPECT_EQ(packets, std::vector<std::vector<std::uint8_t>>{kPacket});
}

// ---- passes ----

// The datagrams one poll reads go to the TUN writer in their order, then a writer that asked for
// it hears once that the pass is over (an empty entry here); a pass that delivered nothing says
// nothing, and a writer that did not ask gets exactly one call per packet.
TEST_F(InnerTest, APassDeliversItsPacketsInOrderThenEndsOnce) {
  std::vector<std::vector<std::uint8_t>> events;
  start_peers();
  make_inner();
  inner_->set_tun_write(on_pass_event, &events, /*pass_end=*/true);
  inner_->register_session(record());
  const auto packet = [](std::size_t n) {
    auto p = kPacket;
    p.back() = static_cast<std::uint8_t>(n);
    return p;
  };
  const std::vector<std::uint8_t> end;
  const auto data = [&](std::size_t n, std::uint64_t ssid = kSsid) {
    return send_queued([&] { return primary_->send_data(packet(n), ssid, 1, to_client()); });
  };
  const auto keepalive = [&] {
    return send_queued([&] { return primary_->send_keepalive_reply(kSsid, to_client()); });
  };

  struct Case {
    const char* name;
    std::function<void()> send;
    int polls;
    std::vector<std::vector<std::uint8_t>> events;
  };
  std::vector<std::vector<std::uint8_t>> two_passes;
  for (std::size_t n = 0; n < 64; ++n) two_passes.push_back(packet(n));
  two_passes.push_back(end);
  for (std::size_t n = 64; n < 70; ++n) two_passes.push_back(packet(n));
  two_passes.push_back(end);
  const Case cases[] = {
      {"several data frames",
       [&] {
         for (std::size_t n = 1; n <= 5; ++n) data(n);
       },
       1,
       {packet(1), packet(2), packet(3), packet(4), packet(5), end}},
      {"data among control frames",
       [&] {
         keepalive();
         data(7);
         keepalive();
         data(8);
         keepalive();
       },
       1,
       {packet(7), packet(8), end}},
      {"control frames only",
       [&] {
         for (int i = 0; i < 3; ++i) keepalive();
       },
       1,
       {}},
      {"data of another session", [&] { data(9, kSsid + 1); }, 1, {}},
      {"nothing ready", [] {}, 3, {}},
      {"one pass each 64 datagrams",
       [&] {
         for (std::size_t n = 0; n < 70; ++n) data(n);
       },
       2, two_passes},
  };
  for (const bool asked : {true, false}) {
    inner_->set_tun_write(on_pass_event, &events, asked);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (asked ? ", pass ends asked for" : ", packets only"));
      auto expected = c.events;
      if (!asked) std::erase(expected, end);
      events.clear();
      c.send();
      for (int i = 0; i < c.polls; ++i) ASSERT_TRUE(inner_->poll().has_value());
      EXPECT_EQ(events, expected);
      ASSERT_TRUE(inner_->poll().has_value());
      EXPECT_EQ(events.size(), expected.size()) << "an empty pass says nothing";
    }
  }
}

// Frames the server sends in one segmented send reach the engine's socket as one read (UDP_GRO),
// which the engine takes apart: each datagram goes to the session as if it had come alone, the
// last one shorter or not, another session's among them dropped, all in one pass.
TEST_F(InnerTest, AGluedReadIsTakenApartIntoItsDatagrams) {
  std::vector<std::vector<std::uint8_t>> events;
  start_peers();
  make_inner();
  ASSERT_TRUE(gro_on());
  inner_->set_tun_write(on_pass_event, &events, /*pass_end=*/true);
  inner_->register_session(record());
  // kPacket's headers with `payload` bytes of `n` behind them.
  const auto packet = [](std::uint8_t n, std::size_t payload = 4) {
    std::vector<std::uint8_t> p(kPacket.begin(), kPacket.begin() + 28);
    p.insert(p.end(), payload, n);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[25] = static_cast<std::uint8_t>(8 + payload);
    return p;
  };
  const std::vector<std::uint8_t> end;
  struct Frame {
    std::vector<std::uint8_t> packet;
    std::uint64_t ssid = kSsid;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::vector<std::uint8_t>> events;
  };
  const Case cases[] = {
      {"datagrams of one size",
       {{packet(1)}, {packet(2)}, {packet(3)}, {packet(4)}},
       {packet(1), packet(2), packet(3), packet(4), end}},
      {"a shorter last one",
       {{packet(5, 40)}, {packet(6, 40)}, {packet(7, 40)}, {packet(8, 3)}},
       {packet(5, 40), packet(6, 40), packet(7, 40), packet(8, 3), end}},
      {"another session's among them",
       {{packet(9)}, {packet(10), kSsid + 1}, {packet(11)}},
       {packet(9), packet(11), end}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::size_t total = 0;
    for (const auto& f : c.frames) {
      auto frame = primary_->data_frame(f.packet, f.ssid);
      ASSERT_TRUE(frame.has_value()) << frame.error();
      total += frame->size();
      datagrams.push_back(std::move(*frame));
    }
    const std::uint64_t before = inner_->rx_bytes();
    ASSERT_EQ(send_queued([&] { return primary_->send_segmented(datagrams, to_client()); }), total);
    ASSERT_EQ(first_read_length(), static_cast<ssize_t>(total)) << "the kernel did not glue the datagrams";
    ASSERT_TRUE(inner_->poll().has_value());
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(inner_->rx_bytes(), before + total);
  }
}

// A glued read counts every datagram in it toward the pass's bound: after a read of 40, a pass
// asks for two reads, and what the socket still holds waits for the next pass.
TEST_F(InnerTest, APassCountsTheDatagramsOfGluedReadsTowardItsBound) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  std::vector<std::vector<std::uint8_t>> burst;
  for (int i = 0; i < 40; ++i) {
    auto frame = primary_->data_frame(kPacket, kSsid);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    burst.push_back(std::move(*frame));
  }
  const std::size_t size = burst.front().size();
  const auto send_burst = [&] {
    ASSERT_EQ(send_queued([&] { return primary_->send_segmented(burst, to_client()); }), 40 * size);
  };
  send_burst();
  ASSERT_TRUE(inner_->poll().has_value());
  EXPECT_EQ(inner_->rx_bytes(), 40 * size);
  for (int i = 0; i < 3; ++i) send_burst();
  ASSERT_TRUE(inner_->poll().has_value());
  EXPECT_EQ(inner_->rx_bytes(), (40 + 80) * size);
  ASSERT_TRUE(inner_->poll().has_value());
  EXPECT_EQ(inner_->rx_bytes(), (40 + 120) * size);
}

// Runs `create` on a thread of its own whose setsockopt(SOL_UDP, UDP_GRO) the kernel refuses
// with ENOPROTOOPT, as a kernel without the option does: a seccomp filter on that thread alone.
// False where no filter could be installed.
bool create_where_gro_is_refused(const std::function<void()>& create) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t kArch = 0;
#endif
  bool filtered = false;
  std::thread thread([&] {
    std::array<sock_filter, 11> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_UDP, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, UDP_GRO, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    filtered = kArch != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
    if (filtered) create();
  });
  thread.join();
  return filtered;
}

// Where the kernel refuses UDP_GRO the engine reads one datagram at a time, and a segmented send
// reaches it cut apart by the kernel: every packet still arrives, in order, in one pass.
TEST_F(InnerTest, ASocketThatRefusesGroStillReceives) {
  std::vector<std::vector<std::uint8_t>> events;
  start_peers();
  bool filtered = false;
  make_inner({}, false, [&](const std::function<void()>& create) { filtered = create_where_gro_is_refused(create); });
  if (!filtered) GTEST_SKIP() << "no seccomp filter on this machine";
  ASSERT_FALSE(gro_on());
  inner_->set_tun_write(on_pass_event, &events, /*pass_end=*/true);
  inner_->register_session(record());
  const auto packet = [](std::uint8_t n) {
    auto p = kPacket;
    p.back() = n;
    return p;
  };
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::size_t total = 0;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    auto frame = primary_->data_frame(packet(n), kSsid);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    total += frame->size();
    datagrams.push_back(std::move(*frame));
  }
  ASSERT_EQ(send_queued([&] { return primary_->send_segmented(datagrams, to_client()); }), total);
  ASSERT_GT(send_queued([&] { return primary_->send_data(packet(4), kSsid, 1, to_client()); }), 0u);
  ASSERT_EQ(first_read_length(), static_cast<ssize_t>(datagrams.front().size()));
  ASSERT_TRUE(inner_->poll().has_value());
  EXPECT_EQ(events, (std::vector<std::vector<std::uint8_t>>{packet(1), packet(2), packet(3), packet(4), {}}));
}

// Root may force the buffer past the system's limit; anyone else gets at least the default.
TEST_F(InnerTest, TheSocketAsksForAFourMebibyteReceiveBuffer) {
  start_peers();
  make_inner();
  int granted = 0;
  socklen_t len = sizeof granted;
  ASSERT_EQ(::getsockopt(engine_fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
  if (::geteuid() == 0) {
    EXPECT_GE(granted, 4 << 20);
  } else {
    std::ifstream in("/proc/sys/net/core/rmem_default");
    int system_default = 0;
    ASSERT_TRUE(in >> system_default);
    EXPECT_GE(granted, system_default);
  }
}

// ---- send path ----

TEST_F(InnerTest, DisconnectWhoseSendFailsStillEndsTheSession) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers();
  make_inner();
  auto r = record();
  r.pop.CTN = boost::asio::ip::make_address("::1");  // this IPv4 socket cannot send there
  inner_->register_session(r);
  inner_->set_state(session::Connected{kSsid});
  inner_->disconnect();
  EXPECT_TRUE(capture.sink().contains("Error to send data to active server, with error: "));
  EXPECT_EQ(inner_->state(), SessionState(session::Idle{}));
  EXPECT_FALSE(inner_->logic().registration.has_value());
  EXPECT_FALSE(uplink().has_session());
}

// A try is a try whether or not the socket could send it: the cycle still ends.
TEST_F(InnerTest, RegistrationTheSocketCannotSendStillCountsAsATry) {
  telvo_protocol::log::ScopedCapture capture;
  start_peers();
  make_inner();
  auto r = record();
  r.pop.CTN = boost::asio::ip::make_address("::1");
  inner_->register_session(r);
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(tick().has_value()) << i;
  auto timeout = tick();
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().kind(), RunError::Kind::RegisterTimeout);
  EXPECT_EQ(inner_->tx_bytes(), 0u);
  EXPECT_TRUE(capture.sink().contains("registration frame not sent: "));
  EXPECT_EQ(frames_before_marker(*primary_), 0u);
}

// ---- callbacks ----

TEST_F(InnerTest, TheTrafficReportReachesTheKeepaliveCallback) {
  start_peers();
  make_inner();
  inner_->register_session(record());  // 79-byte registration frames
  inner_->add_tx_bytes(100);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick().has_value());  // 250, 500, 750 ms
  ASSERT_TRUE(primary_->wait_for_count(testing_support::any_frame(), 3, 3s));
  EXPECT_TRUE(reports_.empty());
  ASSERT_TRUE(tick().has_value());  // 1000 ms
  EXPECT_EQ(reports_, (std::vector<Report>{{0, 3 * 79 + 100, 2}}));
  EXPECT_EQ(uplink().address, endpoint("127.0.0.1", port_));
}

// ---- receive path bounds and errors ----

TEST_F(InnerTest, OnePollReadsAtMost64Datagrams) {
  start_peers();
  make_inner();
  inner_->register_session(record());
  std::size_t size = 0;
  for (int i = 0; i < 100; ++i) {
    size = send_queued([&] { return primary_->send_keepalive_reply(kSsid, to_client()); });
    ASSERT_GT(size, 0u);
  }
  ASSERT_TRUE(inner_->poll().has_value());
  EXPECT_EQ(inner_->rx_bytes(), 64 * size);
  ASSERT_TRUE(inner_->poll().has_value());
  EXPECT_EQ(inner_->rx_bytes(), 100 * size);
}

// A pass reads a batch at once, so the datagrams behind a refusal in the same read are handled
// in its pass (the refused session is forgotten: they come from no peer of any session and are
// dropped), while what the socket still holds waits for the next pass.
TEST_F(InnerTest, RefusalEndsThePassWithWhatItReadAndLeavesTheRestForTheNext) {
  start_peers();
  make_inner();
  struct Case {
    std::size_t behind;  // keepalive replies queued behind the refusal
    std::size_t left;    // of those, what the refusal's pass leaves in the socket
  };
  const std::size_t batch = gro_on() ? Inner::kGluedReads : Inner::kPlainReads;
  for (const Case c : {Case{1, 0}, Case{batch, 1}}) {
    SCOPED_TRACE(c.behind);
    inner_->register_session(record());
    const std::uint64_t before = inner_->rx_bytes();
    const std::size_t refusal = send_queued([&] { return primary_->send_refusal(kSsid, to_client()); });
    std::size_t reply = 0;
    for (std::size_t i = 0; i < c.behind; ++i)
      reply = send_queued([&] { return primary_->send_keepalive_reply(kSsid, to_client()); });
    ASSERT_GT(refusal, 0u);
    ASSERT_GT(reply, 0u);
    auto r = inner_->poll();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RunError::Kind::ServerRefuse);
    EXPECT_EQ(inner_->rx_bytes(), before + refusal) << "the replies read with it were the refused session's";
    // The refused session is forgotten whole; a new one makes the server a peer again, so what
    // was left queued is read, and counted, by the next poll, as is what arrives afterwards.
    inner_->register_session(record());
    ASSERT_TRUE(inner_->poll().has_value());
    EXPECT_EQ(inner_->rx_bytes(), before + refusal + c.left * reply);
    const std::size_t after = send_queued([&] { return primary_->send_keepalive_reply(kSsid, to_client()); });
    ASSERT_TRUE(inner_->poll().has_value());
    EXPECT_EQ(inner_->rx_bytes(), before + refusal + c.left * reply + after);
  }
}

TEST_F(InnerTest, ReceiveErrorIsASocketErrorAndTheEngineGoesOn) {
  telvo_protocol::log::ScopedCapture capture;
  // A port nobody listens on: the registration frame comes back as ICMP port unreachable.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  InnerSettings settings;
  settings.pop_port = ntohs(addr.sin_port);
  make_inner(settings, true);
  inner_->register_session(record());
  ASSERT_TRUE(tick().has_value());
  std::vector<RunError> errors;
  ASSERT_TRUE(pump([&] { return !errors.empty(); }, &errors));
  EXPECT_EQ(errors[0], RunError::socket_error("recv_from error: Connection refused"));
  EXPECT_EQ(vmsdk::inner::debug_string(errors[0]), "SocketError");
  EXPECT_TRUE(capture.sink().contains("Reregister udp socket ok after error: Connection refused"));
  EXPECT_TRUE(inner_->poll().has_value());
}

}  // namespace
