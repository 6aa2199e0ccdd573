// The uplink through a live SDK object: every result code provoked for real, and the datagrams as
// the test access server receives and opens them. The session is installed by writing the
// object's UdpSendInfo, which is exactly what the session engine does on a registration. The
// batch entry is held to vmBlockTunWrite: the same packets give the same results and, read by a
// loopback sink, the same datagrams in the same order.

#include "vmsdk.h"

#include "sdk/sdk.hpp"
#include "common/settings.hpp"
#include "sdk/uplink_batch.hpp"
#include "session_fixture.hpp"
#include "session_shell.hpp"
#include "testing/access_server.hpp"
#include "testing/alloc_counter.hpp"
#include "testing/client_hello.hpp"
#include "testing/wait.hpp"
#include "uplink_batch_fixture.hpp"

#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::AccessServer;
using testing_support::AccessServerConfig;
using testing_support::ReceivedFrame;
using vmsdk::inner::UdpSendInfo;
namespace uplink = vmsdk::uplink;

constexpr std::uint64_t kSsid = 0x0102030405060708ULL;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A well-formed IPv4 UDP packet of `length` bytes (at least 28) to `destination`.
std::vector<std::uint8_t> ipv4_udp(std::size_t length, const char* destination = "198.51.100.7",
                                   std::uint16_t port = 5000) {
  std::vector<std::uint8_t> p = pattern(length, 0x30);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(length >> 8);
  p[3] = static_cast<std::uint8_t>(length);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  const std::uint8_t source[4] = {10, 0, 0, 2};
  std::copy(source, source + 4, p.begin() + 12);
  const auto dst = boost::asio::ip::make_address_v4(destination).to_bytes();
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  const std::size_t udp = length - 20;
  p[20] = 0x9C;
  p[21] = 0x40;
  p[22] = static_cast<std::uint8_t>(port >> 8);
  p[23] = static_cast<std::uint8_t>(port);
  p[24] = static_cast<std::uint8_t>(udp >> 8);
  p[25] = static_cast<std::uint8_t>(udp);
  p[26] = p[27] = 0;
  return p;
}

// The same as a TCP segment without payload (an acknowledgement) to `port`.
std::vector<std::uint8_t> ipv4_tcp(std::size_t length, std::uint16_t port) {
  std::vector<std::uint8_t> p = ipv4_udp(length, "198.51.100.7", port);
  p[9] = 6;
  const std::uint8_t tcp[20] = {0x9C,
                                0x41,
                                static_cast<std::uint8_t>(port >> 8),
                                static_cast<std::uint8_t>(port),
                                0,
                                0,
                                0,
                                1,
                                0,
                                0,
                                0,
                                1,
                                0x50,
                                0x10,
                                0xFF,
                                0xFF,
                                0,
                                0,
                                0,
                                0};
  std::copy(tcp, tcp + 20, p.begin() + 20);
  return p;
}

// A well-formed IPv6 UDP packet of `length` bytes (at least 48).
std::vector<std::uint8_t> ipv6_udp(std::size_t length) {
  std::vector<std::uint8_t> p = pattern(length, 0x50);
  const std::size_t body = length - 40;
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<std::uint8_t>(body >> 8);
  p[5] = static_cast<std::uint8_t>(body);
  p[6] = 17;
  p[7] = 64;
  const auto src = boost::asio::ip::make_address_v6("2001:db8::2").to_bytes();
  const auto dst = boost::asio::ip::make_address_v6("2001:db8::7").to_bytes();
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p[40] = 0x9C;
  p[41] = 0x40;
  p[42] = 0x13;
  p[43] = 0x88;
  p[44] = static_cast<std::uint8_t>(body >> 8);
  p[45] = static_cast<std::uint8_t>(body);
  p[46] = p[47] = 0;
  return p;
}

struct Reports {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::uint64_t> tx;

  // Whether `n` reports have arrived; the timeout only guards against a hang.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 10s, [&] { return tx.size() >= n; });
  }
};

void keepalive(void* user_data, std::uint64_t, std::uint64_t tx, std::uint16_t) {
  auto* r = static_cast<Reports*>(user_data);
  // Notified under the lock, so the waiter may destroy the record as soon as its wait returns.
  std::lock_guard lock(r->mutex);
  r->tx.push_back(tx);
  r->arrived.notify_all();
}

// The answers to marker requests, which the failing worker gives on a runtime thread.
struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t count = 0;

  static void on_status(void* user_data, bool) {
    auto* a = static_cast<Answers*>(user_data);
    std::lock_guard lock(a->mutex);
    ++a->count;
    a->arrived.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

class Uplink : public ::testing::Test {
 protected:
  void SetUp() override {
    AccessServerConfig config;
    config.method = "chacha20";
    config.key = pattern(32, 0xA0);
    config.nonce = pattern(12, 0x10);
    config.register_mode = testing_support::RegisterMode::Silent;
    auto started = AccessServer::start(config);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);

    vmsdk::SdkSettings s;
    s.inner.poll_timeout = 5ms;
    s.inner.pop_port = server_->port();
    s.inner.report_period = 10s;
    s.runtime_threads = 1;
    s.clock = &clock_;
    // The uplink needs no account API; this program stays on loopback even when run by hand.
    s.worker = vmsdk::run_failing_worker;
    auto sdk = vmsdk::SDK::init("linux", "uplink", "uuid", "1.0", true, &reports_, keepalive, std::move(s));
    ASSERT_TRUE(sdk.has_value()) << sdk.error();
    sdk_ = std::move(*sdk);
    handle_ = reinterpret_cast<VmSdk*>(sdk_.get());
  }

  void TearDown() override {
    if (sdk_) {
      vmDestorySDK(handle_);
      EXPECT_TRUE(sdk_->wait_released(10s));
    }
  }

  // What the session engine publishes on a registration. A test that only puts back what its
  // case changed, not a new session, leaves the count of publications as it was.
  enum class Publication { New, Same };
  void open_session(const std::string& algorithm = "chacha20", Publication publication = Publication::New) {
    auto info = sdk_->send_info()->write();
    ASSERT_TRUE(info.has_value());
    (*info)->key = pattern(32, 0xA0);
    (*info)->nonce = pattern(12, 0x10);
    (*info)->algorithm = algorithm;
    (*info)->address = vmsdk::inner::Endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), server_->port());
    (*info)->ssid = kSsid;
    if (publication == Publication::New) ++(*info)->published;
  }

  void disable(const char* first, const char* last) {
    auto routes = sdk_->disable_routes()->write();
    ASSERT_TRUE(routes.has_value());
    if (!**routes) (*routes)->emplace();
    (**routes)->insert(boost::asio::ip::make_address_v4(first).to_uint(),
                       boost::asio::ip::make_address_v4(last).to_uint(), 1);
  }

  std::int32_t write(const std::vector<std::uint8_t>& packet) {
    return vmBlockTunWrite(handle_, packet.data(), static_cast<std::uint32_t>(packet.size()));
  }

  // Posts a request behind whatever the uplink has posted and waits for its answer: the engine
  // takes its messages in order, so by then it has taken every earlier one.
  bool engine_took_earlier_messages() {
    std::size_t expected = 0;
    {
      std::lock_guard lock(answers_.mutex);
      expected = answers_.count + 1;
    }
    if (!vmSendResetPasswordCode(handle_, "marker@example.org", &answers_, Answers::on_status)) return false;
    return answers_.wait_for(expected);
  }

  // Sends a marker packet and waits for it: every datagram sent before it has arrived by then,
  // so the record shows whether an earlier call sent anything.
  std::vector<ReceivedFrame> frames_after_marker() {
    const auto marker = ipv4_udp(40, "203.0.113.99");
    EXPECT_EQ(write(marker), 68);
    EXPECT_TRUE(
        server_->wait_for([&](const ReceivedFrame& f) { return f.is_data() && f.payload && *f.payload == marker; }, 5s)
            .has_value());
    return server_->frames();
  }

  vmsdk::ManualClock clock_;
  Reports reports_;
  Answers answers_;  // outlives the SDK's threads, which may still be answering at the test's end
  std::unique_ptr<AccessServer> server_;
  std::unique_ptr<vmsdk::SDK> sdk_;
  VmSdk* handle_ = nullptr;
};

// Hosts compare against these numbers, so each result keeps its value.
TEST(UplinkResults, EveryResultIsTheCValueHostsKnow) {
  using vmsdk::UplinkResult;
  const std::pair<UplinkResult, std::int32_t> rows[] = {
      {UplinkResult::BadArguments, -1}, {UplinkResult::PoisonedSession, -2},  {UplinkResult::SendFailed, -3},
      {UplinkResult::CipherError, -4},  {UplinkResult::NoTag, -5},            {UplinkResult::ReportNotPosted, -6},
      {UplinkResult::PacketTooLarge, -7}, {UplinkResult::NoSession, -8},      {UplinkResult::UnreadablePacket, -10},
      {UplinkResult::Dropped, 0},
  };
  for (const auto& [result, value] : rows) {
    EXPECT_EQ(static_cast<std::int32_t>(result), value);
    EXPECT_EQ(vmsdk::to_c_result(telvo_protocol::make_unexpected(result)), value);
  }
  EXPECT_EQ(vmsdk::to_c_result(vmsdk::UplinkOutcome(128)), 128);
}

TEST_F(Uplink, TheObjectReportsWhyAndTheCFunctionGivesItsValue) {
  const auto packet = ipv4_udp(100);
  EXPECT_EQ(sdk_->block_tun_write(nullptr, 100), telvo_protocol::make_unexpected(vmsdk::UplinkResult::BadArguments));
  EXPECT_EQ(sdk_->block_tun_write(packet.data(), 100), telvo_protocol::make_unexpected(vmsdk::UplinkResult::NoSession));
  open_session();
  disable("198.51.100.0", "198.51.100.255");
  const auto dropped = ipv4_udp(100, "198.51.100.7");
  EXPECT_EQ(sdk_->block_tun_write(dropped.data(), static_cast<std::uint32_t>(dropped.size())),
            telvo_protocol::make_unexpected(vmsdk::UplinkResult::Dropped));
  EXPECT_EQ(write(dropped), 0);
  const auto outside = ipv4_udp(100, "192.0.2.11");
  const auto sent = sdk_->block_tun_write(outside.data(), static_cast<std::uint32_t>(outside.size()));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 128);
}

TEST_F(Uplink, NullHandlePacketOrEmptyLengthIsMinusOneWithoutTouchingALock) {
  const auto packet = ipv4_udp(100);
  sdk_->send_info()->poison_for_testing();
  EXPECT_EQ(vmBlockTunWrite(nullptr, packet.data(), 100), -1);
  EXPECT_EQ(vmBlockTunWrite(handle_, nullptr, 100), -1);
  EXPECT_EQ(vmBlockTunWrite(handle_, packet.data(), 0), -1);
  // The poisoned lock decides only once the arguments passed.
  EXPECT_EQ(write(packet), -2);
}

TEST_F(Uplink, OversizePacketIsRefusedWithItsOwnCodeAndNothingIsSent) {
  open_session();
  EXPECT_EQ(write(ipv4_udp(1473)), static_cast<std::int32_t>(vmsdk::UplinkResult::PacketTooLarge));
  EXPECT_EQ(static_cast<std::int32_t>(vmsdk::UplinkResult::PacketTooLarge), -7);
  EXPECT_EQ(write(ipv4_udp(65535)), -7);
  EXPECT_EQ(frames_after_marker().size(), 1U);
}

TEST_F(Uplink, WithoutASessionEveryPacketIsMinusEightEvenAMalformedOne) {
  EXPECT_EQ(write(ipv4_udp(100)), -8);  // as created
  std::vector<std::uint8_t> malformed(30, 0xFF);
  EXPECT_EQ(write(malformed), -8);

  struct Case {
    const char* name;
    void (*spoil)(UdpSendInfo&);
  };
  const Case cases[] = {
      {"empty key", [](UdpSendInfo& i) { i.key.clear(); }},
      {"empty nonce", [](UdpSendInfo& i) { i.nonce.clear(); }},
      {"ssid 0", [](UdpSendInfo& i) { i.ssid = 0; }},
      {"ended session", [](UdpSendInfo& i) { i.end_session(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_session();
    c.spoil(**sdk_->send_info()->write());
    EXPECT_EQ(write(ipv4_udp(100)), -8);
    EXPECT_EQ(write(malformed), -8);
  }
  open_session();
  EXPECT_EQ(frames_after_marker().size(), 1U);
}

TEST_F(Uplink, PoisonedSessionRecordRefusesThePacket) {
  open_session();
  sdk_->send_info()->poison_for_testing();
  EXPECT_EQ(write(ipv4_udp(100)), -2);
}

TEST_F(Uplink, PacketTheAnalyzerRefusesIsMinusTen) {
  open_session();
  auto packet = ipv4_udp(100);
  packet[0] = 0x55;  // neither IPv4 nor IPv6
  EXPECT_EQ(write(packet), -10);
  EXPECT_EQ(write(std::vector<std::uint8_t>{0x45, 0, 0}), -10);  // shorter than its header
  EXPECT_EQ(frames_after_marker().size(), 1U);
}

TEST_F(Uplink, DestinationInADisableRangeIsDroppedWithZero) {
  open_session();
  disable("198.51.100.0", "198.51.100.255");
  disable("192.0.2.10", "192.0.2.10");
  EXPECT_EQ(write(ipv4_udp(100, "198.51.100.7")), 0);
  EXPECT_EQ(write(ipv4_udp(100, "198.51.100.0")), 0);
  EXPECT_EQ(write(ipv4_udp(100, "198.51.100.255")), 0);
  EXPECT_EQ(write(ipv4_udp(100, "192.0.2.10")), 0);
  EXPECT_EQ(write(ipv4_udp(100, "192.0.2.11")), 128);  // just outside
  const auto frames = frames_after_marker();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(*frames[0].payload, ipv4_udp(100, "192.0.2.11"));
}

TEST_F(Uplink, Ipv6IsNeverDroppedByTheDisableRanges) {
  open_session();
  disable("0.0.0.0", "255.255.255.255");
  const auto packet = ipv6_udp(120);
  EXPECT_EQ(write(packet), 148);
  auto frame = server_->wait_for(testing_support::data_frame(), 5s);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(frame->payload.has_value()) << frame->decrypt_error.value_or("");
  EXPECT_EQ(*frame->payload, packet);
}

TEST_F(Uplink, PoisonedDisableRoutesSkipsTheDropCheck) {
  open_session();
  disable("198.51.100.0", "198.51.100.255");
  sdk_->disable_routes()->poison_for_testing();
  EXPECT_EQ(write(ipv4_udp(100, "198.51.100.7")), 128);
  EXPECT_TRUE(server_->wait_for(testing_support::data_frame(), 5s).has_value());
}

TEST_F(Uplink, PoisonedQosTableSendsWithClassOne) {
  open_session();
  sdk_->qos_table()->poison_for_testing();
  EXPECT_EQ(write(ipv4_udp(100)), 128);
  auto frame = server_->wait_for(testing_support::data_frame(), 5s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->qos_class, 1);
  EXPECT_EQ(frame->flags & 0x60, 0x20);
}

TEST_F(Uplink, RuleClassReachesTheFrameAsItsLowTwoBits) {
  open_session();
  struct Case {
    const char* rules;
    std::uint8_t flags;  // unmasked header byte 9
  };
  const Case cases[] = {
      {"", 0x20},                 // no rule: class 1
      {"udp-2:5000", 0x40},       //
      {"udp-3:4000-6000", 0x60},  //
      {"udp-5:5000", 0x20},       // 5 = 0b101: only 01 reaches the frame
      {"udp-4:5000", 0x00},       //
      {"tcp-2:5000", 0x20},       // a TCP rule does not match a UDP packet
      {"ip-2:198.51.100.0/24", 0x40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    **sdk_->qos_table()->write() = vmsdk::QosTable::from_str(c.rules);
    server_->clear();
    ASSERT_EQ(write(ipv4_udp(100, "198.51.100.7", 5000)), 128);
    auto frame = server_->wait_for(testing_support::data_frame(), 5s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->flags, c.flags);
    EXPECT_EQ(frame->qos_class, c.flags >> 5);
    ASSERT_TRUE(frame->payload.has_value());
    EXPECT_EQ(*frame->payload, ipv4_udp(100, "198.51.100.7", 5000));
  }
}

// A packet carrying `payload` behind an IPv4 header: TCP (data offset 20) or UDP.
std::vector<std::uint8_t> ipv4_with_payload(bool tcp, std::uint16_t port, const std::vector<std::uint8_t>& payload) {
  const std::size_t header = tcp ? 40 : 28;
  std::vector<std::uint8_t> p =
      tcp ? ipv4_tcp(header + payload.size(), port) : ipv4_udp(header + payload.size(), "198.51.100.7", port);
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(header));
  return p;
}

std::vector<std::uint8_t> quic_seed(const char* name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/quic_fuzz" / name;
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first packet of a flow names its server; a domain rule naming that server gives the class
// the access server sees in the frame, and the payload arrives unchanged.
TEST_F(Uplink, ServerNamesFromTlsHttpAndQuicPickTheDomainRuleClass) {
  open_session();
  const std::string http = "GET / HTTP/1.1\r\nHost: plain.example.net\r\nAccept: */*\r\n\r\n";
  testing_support::ClientHelloOptions tls;
  tls.server_name = "video.example.com";
  const auto hello = testing_support::make_client_hello_records(tls);
  const auto initial = quic_seed("rfc9001_a2_initial");  // names example.com
  ASSERT_FALSE(initial.empty());
  struct Case {
    const char* label;
    std::vector<std::uint8_t> packet;
  };
  const Case cases[] = {
      {"tls", ipv4_with_payload(true, 443, hello)},
      {"http", ipv4_with_payload(true, 80, std::vector<std::uint8_t>(http.begin(), http.end()))},
      {"quic", ipv4_with_payload(false, 443, initial)},
  };
  **sdk_->qos_table()->write() =
      vmsdk::QosTable::from_str("domain-2:*.example.com\ndomain-3:plain.example.net\ndomain-2:example.com");
  const std::uint8_t expected_class[] = {2, 3, 2};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    server_->clear();
    ASSERT_GT(write(cases[i].packet), 0);
    auto frame = server_->wait_for(testing_support::data_frame(), 5s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->qos_class, expected_class[i]);
    ASSERT_TRUE(frame->payload.has_value());
    EXPECT_EQ(*frame->payload, cases[i].packet);
  }
}

TEST_F(Uplink, CipherFailuresSendNothing) {
  struct Case {
    const char* algorithm;
    std::int32_t expected;
  };
  const Case cases[] = {{"plain", -5}, {"aes-256-gcm", -4}, {"", -4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    open_session(c.algorithm);
    EXPECT_EQ(write(ipv4_udp(100)), c.expected);
  }
  // A key of the wrong length is the cipher's error too.
  open_session();
  (*sdk_->send_info()->write())->key.resize(16);
  EXPECT_EQ(write(ipv4_udp(100)), -4);
  open_session();
  EXPECT_EQ(frames_after_marker().size(), 1U);
}

TEST_F(Uplink, SendFailureIsMinusThree) {
  open_session();
  // An IPv6 destination cannot be reached through the SDK's IPv4 socket.
  (*sdk_->send_info()->write())->address =
      vmsdk::inner::Endpoint(boost::asio::ip::make_address_v6("::1"), server_->port());
  EXPECT_EQ(write(ipv4_udp(100)), -3);
}

TEST_F(Uplink, DatagramCarriesTheMaskedHeaderAndTheSealedPacket) {
  open_session();
  for (std::size_t length : {28U, 100U, 1400U, 1472U}) {
    SCOPED_TRACE(length);
    server_->clear();
    const auto packet = ipv4_udp(length);
    EXPECT_EQ(write(packet), static_cast<std::int32_t>(length + 28));
    auto frame = server_->wait_for(testing_support::data_frame(), 5s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->raw.size(), length + 28);
    ASSERT_TRUE(frame->header_ok());
    EXPECT_GE(frame->mask, 1);
    EXPECT_LE(frame->mask, 61);
    EXPECT_EQ(frame->raw[0], frame->mask * 4 + 1);
    EXPECT_EQ(frame->length, length + 28);
    EXPECT_EQ(frame->ssid, kSsid);
    EXPECT_EQ(frame->flags, 0x20);  // class 1, no control bit
    EXPECT_EQ(frame->qos_class, 1);
    ASSERT_TRUE(frame->payload.has_value()) << frame->decrypt_error.value_or("");
    EXPECT_EQ(*frame->payload, packet);
  }
}

TEST_F(Uplink, MasksVaryAcrossPackets) {
  open_session();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(write(ipv4_udp(60)), 88);
  ASSERT_TRUE(server_->wait_for_count(testing_support::data_frame(), 40, 5s));
  std::set<std::uint8_t> masks;
  for (const auto& f : server_->frames(testing_support::data_frame())) masks.insert(f.mask);
  EXPECT_GT(masks.size(), 5U);
}

TEST_F(Uplink, TrafficIsReportedOncePastOneHundredWholeMilliseconds) {
  open_session();
  // A burst within the interval posts nothing; the first packet after it posts the sum.
  EXPECT_EQ(write(ipv4_udp(100)), 128);
  clock_.advance(50ms);
  EXPECT_EQ(write(ipv4_udp(72)), 100);
  clock_.advance(51ms);
  EXPECT_EQ(write(ipv4_udp(50)), 78);  // 101 ms after creation: posts 128 + 100 + 78
  EXPECT_EQ(write(ipv4_udp(40)), 68);  // stays in the counter
  // The engine's report period is 10 s of the manual clock: none is due before the step below,
  // and the first after it carries what the engine had taken by then.
  ASSERT_TRUE(engine_took_earlier_messages());
  clock_.advance(10s);
  ASSERT_TRUE(reports_.wait_for(1));
  {
    std::lock_guard lock(reports_.mutex);
    EXPECT_EQ(reports_.tx.front(), 306U);
  }

  // A stopped object keeps no socket: nothing more is sent, and the host hears "no session".
  vmDestorySDK(handle_);
  ASSERT_TRUE(sdk_->wait_released(10s));
  EXPECT_EQ(write(ipv4_udp(100)), -8);
  EXPECT_EQ(sdk_->socket_fd(), -1);
}

TEST_F(Uplink, SteadyPathAllocatesNothing) {
  open_session();
  disable("192.0.2.0", "192.0.2.255");
  **sdk_->qos_table()->write() =
      vmsdk::QosTable::from_str("tcp-2:8000-8100\nudp-3:53\nip-2:10.0.0.0/8\ndomain-2:*.example.com");
  const auto packet = ipv4_udp(1400);
  const auto dropped = ipv4_udp(100, "192.0.2.1");
  // A TLS flow: its first packet makes the flow's cache entry, later ones only look it up.
  const auto tls = ipv4_tcp(40, 443);
  ASSERT_EQ(write(tls), 68);
  ASSERT_EQ(write(packet), 1428);  // first call on this thread sets up its generator
  // The counter sees this thread's allocations.
  {
    testing_support::AllocationCount probe_count;
    auto probe = std::make_unique<int>(1);
    ASSERT_EQ(probe_count.count(), 1U);
  }
  testing_support::AllocationCount allocations;
  std::int32_t sent = 0, drops = 0, flows = 0;
  for (int i = 0; i < 200; ++i) {
    if (write(packet) == 1428) ++sent;
    if (write(dropped) == 0) ++drops;
    if (write(tls) == 68) ++flows;
  }
  const std::size_t allocated = allocations.count();
  EXPECT_EQ(sent, 200);
  EXPECT_EQ(drops, 200);
  EXPECT_EQ(flows, 200);
  EXPECT_EQ(allocated, 0U);
}

// ---- the batch entry ----

using uplink_batch_fixture::Datagram;
using uplink_batch_fixture::RecordingCalls;

// One packet of a batch: its bytes, and whether the pointer given for it is null (the length
// stays the packet's).
struct Entry {
  std::vector<std::uint8_t> packet;
  bool null_pointer = false;
};

// The batch entry beside vmBlockTunWrite, sending to a loopback sink in the access server's
// place, so that every datagram is read as it arrived: a batch's results and datagrams are
// compared with those of the same packets sent one by one.
class UplinkBatch : public Uplink {
 protected:
  static constexpr std::size_t kMarkerLength = 33;  // a 61-byte datagram, which no case sends
  static constexpr std::int32_t kUntouched = 0x7A7A7A7A;

  // A session whose datagrams go to the sink.
  void open_sink_session(const std::string& algorithm = "chacha20", Publication publication = Publication::New) {
    open_session(algorithm, publication);
    (*sdk_->send_info()->write())->address =
        vmsdk::inner::Endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), sink_.port());
  }

  // A packet the disable range lets through, or one it drops; each one's ports are its own, so
  // that equal sizes still make distinct datagrams and their order shows.
  Entry allowed(std::size_t length) { return {ipv4_udp(length, "192.0.2.11", next_port())}; }
  Entry dropped(std::size_t length) { return {ipv4_udp(length, "198.51.100.7", next_port())}; }
  std::vector<Entry> allowed(std::size_t count, std::size_t length) {
    std::vector<Entry> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(allowed(length));
    return out;
  }

  static const std::uint8_t* pointer(const Entry& e) { return e.null_pointer ? nullptr : e.packet.data(); }
  static std::uint32_t length(const Entry& e) { return static_cast<std::uint32_t>(e.packet.size()); }

  static std::vector<std::int32_t> write_each(VmSdk* handle, const std::vector<Entry>& entries) {
    std::vector<std::int32_t> results;
    for (const auto& e : entries) results.push_back(vmBlockTunWrite(handle, pointer(e), length(e)));
    return results;
  }

  static std::vector<std::int32_t> write_batch(VmSdk* handle, const std::vector<Entry>& entries) {
    std::vector<const std::uint8_t*> packets;
    std::vector<std::uint32_t> lengths;
    for (const auto& e : entries) {
      packets.push_back(pointer(e));
      lengths.push_back(length(e));
    }
    std::vector<std::int32_t> results(entries.size(), kUntouched);
    EXPECT_EQ(vmBlockTunWriteBatch(handle, packets.data(), lengths.data(), static_cast<std::uint32_t>(entries.size()),
                                   results.data()),
              static_cast<std::int32_t>(entries.size()));
    return results;
  }

  // Everything the sink got since the last call, its headers unmasked (the masks are random),
  // closed by a marker sent in a session to the sink: the case's session put back, not a new
  // one, so that what the batch keeps of a refusal stays.
  std::vector<Datagram> wire() {
    open_sink_session("chacha20", Publication::Same);
    const auto marker = ipv4_udp(kMarkerLength, "203.0.113.99");
    EXPECT_EQ(write(marker), static_cast<std::int32_t>(kMarkerLength + 28));
    std::vector<Datagram> out;
    for (auto& d : sink_.until_marker(kMarkerLength + 28)) out.push_back(session_fixture::unmask(std::move(d)));
    return out;
  }

  std::uint16_t next_port() { return ++port_; }

  uplink_batch_fixture::Sink sink_;
  std::uint16_t port_ = 20000;
};

TEST_F(UplinkBatch, EachPacketGetsTheResultAndDatagramVmBlockTunWriteGivesIt) {
  disable("198.51.100.0", "198.51.100.255");
  auto unreadable = ipv4_udp(100);
  unreadable[0] = 0x55;
  const Entry too_long{ipv4_udp(1473)};
  const Entry null_packet{ipv4_udp(100), true};
  std::vector<Entry> mixed;
  for (auto&& part : {allowed(3, 100), allowed(2, 200), std::vector<Entry>{allowed(50)}, allowed(5, 1472),
                      std::vector<Entry>{allowed(1400), dropped(60), allowed(28), allowed(28), too_long,
                                         Entry{ipv6_udp(148)}, allowed(1000)},
                      // past one piece of the batch, and past what one segmented send carries
                      allowed(70, 100), allowed(50, 1472)}) {
    mixed.insert(mixed.end(), part.begin(), part.end());
  }
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<Entry> entries;
  };
  const auto in_session = [this] { open_sink_session(); };
  const Case cases[] = {
      {"allowed", in_session, allowed(5, 100)},
      {"dropped by a disable range",
       in_session,
       {allowed(100), dropped(100), allowed(100), dropped(200), allowed(100), dropped(100)}},
      {"too long", in_session, {too_long, allowed(100), Entry{ipv4_udp(65535)}, allowed(100)}},
      {"null and empty packets", in_session, {null_packet, allowed(100), Entry{}, allowed(100)}},
      {"unreadable", in_session, {Entry{unreadable}, allowed(100), Entry{{0x45, 0, 0}}, allowed(100)}},
      {"mixed sizes", in_session, mixed},
      {"no session",
       [this] {
         open_sink_session();
         (*sdk_->send_info()->write())->end_session();
       },
       {allowed(100), dropped(100), too_long, null_packet, Entry{unreadable}, allowed(100)}},
      {"cipher that seals nothing", [this] { open_sink_session("plain"); }, {allowed(100), too_long, allowed(100)}},
      {"cipher that fails", [this] { open_sink_session("aes-256-gcm"); }, {allowed(100), dropped(100), allowed(100)}},
      {"send that fails",
       [this] {
         open_sink_session();
         (*sdk_->send_info()->write())->address =
             vmsdk::inner::Endpoint(boost::asio::ip::make_address_v6("::1"), sink_.port());
       },
       {allowed(100), allowed(100), allowed(200), dropped(100), too_long}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const auto each = write_each(handle_, c.entries);
    const auto each_wire = wire();
    c.setup();
    const auto batch = write_batch(handle_, c.entries);
    const auto batch_wire = wire();
    EXPECT_EQ(batch, each);
    EXPECT_EQ(batch_wire.size(), each_wire.size());
    EXPECT_EQ(batch_wire, each_wire);
    // Only what the kernel refused, never a failed send, turns segmentation off.
    EXPECT_TRUE(sdk_->uplink_segmenting());
  }

  vmDestorySDK(handle_);
  ASSERT_TRUE(sdk_->wait_released(10s));
  const std::vector<Entry> after_destroy = {allowed(100), too_long, null_packet, dropped(100), allowed(100)};
  EXPECT_EQ(write_batch(handle_, after_destroy), write_each(handle_, after_destroy));
  EXPECT_EQ(write_batch(handle_, after_destroy), (std::vector<std::int32_t>{-8, -7, -1, -8, -8}));
}

// The host's uplink thread goes on sending while another of its threads destroys the handle and
// a third posts requests: each call either sends (a TLS flow, so the server-name cache is in use)
// or, from some moment on, answers no session; none touches the state destroy() let go of (the
// sanitizer builds see that), and after the first no-session answer there is no other.
TEST_F(UplinkBatch, DestroyOnAnotherThreadWhileTheUplinkSendsEndsInNoSession) {
  open_sink_session();
  **sdk_->qos_table()->write() = vmsdk::QosTable::from_str("domain-2:*.example.com\ntcp-3:443");
  const auto tls = ipv4_tcp(40, 443);
  const auto udp = allowed(100);
  std::atomic<int> sent{0};
  std::atomic<bool> stop_posting{false};
  std::vector<std::int32_t> results;
  std::thread sender([&] {
    bool ended = false;
    // Past the first no-session answer, a few more rounds show that it stays.
    for (int after = 0; after < 50;) {
      const std::int32_t single = vmBlockTunWrite(handle_, tls.data(), static_cast<std::uint32_t>(tls.size()));
      const std::uint8_t* packets[2] = {tls.data(), udp.packet.data()};
      const std::uint32_t lengths[2] = {static_cast<std::uint32_t>(tls.size()), length(udp)};
      std::int32_t batch[2] = {kUntouched, kUntouched};
      vmBlockTunWriteBatch(handle_, packets, lengths, 2, batch);
      for (const std::int32_t r : {single, batch[0], batch[1]}) {
        results.push_back(r);
        if (r == -8) ended = true;
      }
      if (ended) ++after;
      sent.fetch_add(1, std::memory_order_release);
    }
  });
  std::thread poster([&] {
    while (!stop_posting.load(std::memory_order_acquire)) (void)vmSetDeviceKey(handle_, "key");
  });
  ASSERT_TRUE(testing_support::wait_until([&] { return sent.load(std::memory_order_acquire) >= 20; }, 10s));
  EXPECT_TRUE(vmDestorySDK(handle_));
  sender.join();
  stop_posting.store(true, std::memory_order_release);
  poster.join();
  ASSERT_TRUE(sdk_->wait_released(10s));

  const auto first_end = std::find(results.begin(), results.end(), -8);
  ASSERT_NE(first_end, results.end());
  for (auto it = results.begin(); it != first_end; ++it) EXPECT_GT(*it, 0) << "call " << (it - results.begin());
  for (auto it = first_end; it != results.end(); ++it) EXPECT_EQ(*it, -8) << "call " << (it - results.begin());
  EXPECT_FALSE(vmSetDeviceKey(handle_, "key"));
  EXPECT_EQ(vmBlockTunWrite(handle_, tls.data(), static_cast<std::uint32_t>(tls.size())), -8);
}

TEST_F(UplinkBatch, APoisonedSessionRecordRefusesEveryPacketPastTheFirstChecks) {
  open_sink_session();
  sdk_->send_info()->poison_for_testing();
  const std::vector<Entry> entries = {allowed(100), Entry{ipv4_udp(1473)}, Entry{ipv4_udp(100), true}, allowed(200)};
  EXPECT_EQ(write_batch(handle_, entries), write_each(handle_, entries));
  EXPECT_EQ(write_batch(handle_, entries), (std::vector<std::int32_t>{-2, -7, -1, -2}));
}

TEST_F(UplinkBatch, ARefusedSizeWaitsForItsBackOffOrANewSessionWhileSmallerRunsGoSegmentedLosingNothing) {
  using vmsdk::uplink::kFirstRetry;
  telvo_protocol::log::ScopedCapture capture;
  RecordingCalls calls;
  sdk_->set_send_calls_for_testing(calls);
  open_sink_session();
  // 45 datagrams of 1428 bytes fill one segmented send.
  const auto bulk = allowed(64, 1400);
  const auto small = allowed(32, 1000);
  const auto each_wire = [&](const std::vector<Entry>& entries, std::int32_t size) {
    EXPECT_EQ(write_each(handle_, entries), std::vector<std::int32_t>(entries.size(), size));
    return wire();
  };
  const auto bulk_wire = each_wire(bulk, 1428);
  const auto small_wire = each_wire(small, 1028);
  const std::vector<RecordingCalls::Call> segmented{RecordingCalls::segmented(1428, 45),
                                                    RecordingCalls::segmented(1428, 19)};
  const std::vector<RecordingCalls::Call> refused{RecordingCalls::segmented(1428, 45), RecordingCalls::each(64)};
  const std::vector<RecordingCalls::Call> by_sendmmsg{RecordingCalls::each(64)};
  // Every batch gives vmBlockTunWrite's results and puts the same datagrams on the wire, in order.
  const auto batch = [&](const std::vector<Entry>& entries, std::int32_t size,
                         const std::vector<Datagram>& expected_wire) {
    calls.calls.clear();
    EXPECT_EQ(write_batch(handle_, entries), std::vector<std::int32_t>(entries.size(), size));
    EXPECT_EQ(wire(), expected_wire) << "every datagram arrives, in its place";
    return calls.calls;
  };

  EXPECT_EQ(batch(bulk, 1428, bulk_wire), segmented);

  // The route's MTU below 1428 bytes for a moment.
  calls.refuse_segmentation = EMSGSIZE;
  calls.refuse_from = 1100;
  EXPECT_EQ(batch(bulk, 1428, bulk_wire), refused);
  EXPECT_FALSE(sdk_->uplink_segmenting());
  EXPECT_EQ(batch(small, 1028, small_wire), std::vector{RecordingCalls::segmented(1028, 32)}) << "a size that fits";
  EXPECT_EQ(batch(bulk, 1428, bulk_wire), by_sendmmsg) << "straight to sendmmsg within the wait";

  // Back after the wait.
  calls.refuse_segmentation = 0;
  EXPECT_EQ(batch(bulk, 1428, bulk_wire), by_sendmmsg);
  clock_.advance(kFirstRetry);
  EXPECT_EQ(batch(bulk, 1428, bulk_wire), segmented);
  EXPECT_TRUE(sdk_->uplink_segmenting());

  // Refused again, then a reconnection's registration: tried again at once.
  calls.refuse_segmentation = EMSGSIZE;
  EXPECT_EQ(batch(bulk, 1428, bulk_wire), refused);
  calls.refuse_segmentation = 0;
  EXPECT_EQ(batch(bulk, 1428, bulk_wire), by_sendmmsg);
  open_sink_session();
  EXPECT_EQ(batch(bulk, 1428, bulk_wire), segmented);
  EXPECT_TRUE(sdk_->uplink_segmenting());

  const auto records = capture.sink().records();
  const auto lines = [&](const char* text) {
    return std::count_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.message.find(text) != std::string::npos; });
  };
  EXPECT_EQ(lines("UDP segmentation refused"), 2);
  EXPECT_EQ(lines("UDP segmentation taken again"), 1);
  EXPECT_EQ(lines("UDP segmentation tried again on a new session"), 1);
  sdk_->set_send_calls_for_testing(vmsdk::uplink::kernel_send_calls());
}

TEST_F(UplinkBatch, PacketsASendLeftOutAreMinusThreeAndCountNoTraffic) {
  RecordingCalls calls;
  calls.cut_after = 2;
  sdk_->set_send_calls_for_testing(calls);
  open_sink_session();
  // Alternating sizes: no run, one sendmmsg.
  const std::vector<Entry> entries = {allowed(100), allowed(200), allowed(100), allowed(200)};
  EXPECT_EQ(write_batch(handle_, entries), (std::vector<std::int32_t>{128, 228, -3, -3}));
  EXPECT_EQ(wire().size(), 2u);
  sdk_->set_send_calls_for_testing(vmsdk::uplink::kernel_send_calls());

  // What was not sent was not counted: the report carries the two datagrams and the marker.
  ASSERT_TRUE(engine_took_earlier_messages());
  clock_.advance(101ms);
  EXPECT_EQ(write_batch(handle_, {allowed(40)}), std::vector<std::int32_t>{68});
  ASSERT_TRUE(engine_took_earlier_messages());
  clock_.advance(10s);
  ASSERT_TRUE(reports_.wait_for(1));
  std::lock_guard lock(reports_.mutex);
  EXPECT_EQ(reports_.tx.front(), 128U + 228U + 61U + 68U);
}

TEST_F(UplinkBatch, TrafficIsReportedAsForThePacketsSentOneByOne) {
  open_session();
  // The schedule of TrafficIsReportedOncePastOneHundredWholeMilliseconds, in batches: the first
  // packet past the interval posts the sum up to itself, the rest of its batch stays counted.
  const auto batch = [&](std::initializer_list<std::size_t> lengths) {
    std::vector<Entry> entries;
    for (std::size_t n : lengths) entries.push_back(Entry{ipv4_udp(n)});
    return write_batch(handle_, entries);
  };
  EXPECT_EQ(batch({100}), std::vector<std::int32_t>{128});
  clock_.advance(50ms);
  EXPECT_EQ(batch({72}), std::vector<std::int32_t>{100});
  clock_.advance(51ms);
  EXPECT_EQ(batch({50, 40}), (std::vector<std::int32_t>{78, 68}));  // posts 128 + 100 + 78
  ASSERT_TRUE(engine_took_earlier_messages());
  clock_.advance(10s);
  ASSERT_TRUE(reports_.wait_for(1));
  std::lock_guard lock(reports_.mutex);
  EXPECT_EQ(reports_.tx.front(), 306U);
}

TEST_F(UplinkBatch, SteadyBatchesAllocateNothing) {
  open_sink_session();
  disable("198.51.100.0", "198.51.100.255");
  **sdk_->qos_table()->write() =
      vmsdk::QosTable::from_str("tcp-2:8000-8100\nudp-3:53\nip-2:10.0.0.0/8\ndomain-2:*.example.com");
  std::vector<Entry> entries = allowed(40, 1400);
  for (int i = 0; i < 8; ++i) entries.push_back(dropped(100));
  // A TLS flow to a destination outside the disable range.
  auto tls = ipv4_tcp(40, 443);
  const std::uint8_t outside[4] = {192, 0, 2, 11};
  std::copy(outside, outside + 4, tls.begin() + 16);
  for (int i = 0; i < 16; ++i) entries.push_back(Entry{tls});
  std::vector<const std::uint8_t*> packets;
  std::vector<std::uint32_t> lengths;
  for (const auto& e : entries) {
    packets.push_back(pointer(e));
    lengths.push_back(length(e));
  }
  std::vector<std::int32_t> results(entries.size());
  const auto count = static_cast<std::uint32_t>(entries.size());
  // The first batch makes the TLS flow's cache entry; later ones only look it up.
  ASSERT_EQ(vmBlockTunWriteBatch(handle_, packets.data(), lengths.data(), count, results.data()), 64);
  testing_support::AllocationCount allocations;
  std::size_t sent = 0;
  for (int i = 0; i < 50; ++i) {
    if (vmBlockTunWriteBatch(handle_, packets.data(), lengths.data(), count, results.data()) != 64) break;
    for (std::int32_t r : results) sent += r > 0 ? 1 : 0;
  }
  const std::size_t allocated = allocations.count();
  EXPECT_EQ(sent, 50u * 56u);
  EXPECT_EQ(allocated, 0U);
}

// The whole road: a connect answered through the worker's seam with a registration record, its
// QoS rules and its disable routes; the engine installs them and the session engine publishes the
// session, after which the host's packets reach the access server with the rule's class; a
// disconnect ends the session for the uplink.
class SeamAnswers {
 public:
  vmsdk::WorkerFn fn(vmsdk::RegistrationInfo record) {
    return [this, record](vmsdk::WorkerContext context) {
      for (;;) {
        auto item = context.tasks.receive();
        if (!item || std::holds_alternative<vmsdk::task::Destroy>(*item)) break;
        if (std::holds_alternative<vmsdk::task::Connect>(*item)) {
          (void)context.results.try_send(
              vmsdk::task_result::DisableRoutes{{vmsdk::IpNetwork{boost::asio::ip::make_address("192.0.2.0"), 24}}});
          (void)context.results.try_send(vmsdk::task_result::Registration{record});
        }
        if (std::holds_alternative<vmsdk::task::Disconnect>(*item)) disconnects_.fetch_add(1);
      }
    };
  }
  int disconnects() const { return disconnects_.load(); }

 private:
  std::atomic<int> disconnects_{0};
};

TEST(UplinkRoad, RegisteredSessionCarriesPacketsWithTheInstalledRulesUntilDisconnect) {
  const auto key = pattern(32, 0x10);
  const auto nonce = pattern(12, 0xA0);
  AccessServerConfig config;
  config.method = "chacha20";
  config.key = key;
  config.nonce = nonce;
  auto server = AccessServer::start(config);
  ASSERT_TRUE(server.has_value()) << server.error();

  vmsdk::RegistrationInfo record;
  record.sessionid = kSsid;
  record.session = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  record.algorithm = "chacha20";
  record.tkey = key;
  record.nonce = nonce;
  record.pop.CTN = boost::asio::ip::make_address("127.0.0.1");
  record.pop.CUN = boost::asio::ip::make_address("127.0.0.1");
  record.pop.CMN = boost::asio::ip::make_address("127.0.0.1");
  record.ipinfo.ISP = "CTN";
  record.ipinfo.IP = boost::asio::ip::make_address("192.0.2.7");
  record.qos = "udp-2:5000";
  record.qos_version = "q1";

  SeamAnswers worker;
  vmsdk::SdkSettings s;
  s.inner.pop_port = (*server)->port();
  s.inner.poll_timeout = 5ms;
  s.inner.tick = 25ms;
  s.runtime_threads = 1;
  s.worker = worker.fn(record);
  auto made = vmsdk::SDK::init("linux", "road", "uuid", "1.0", true, nullptr, nullptr, std::move(s));
  ASSERT_TRUE(made.has_value()) << made.error();
  std::unique_ptr<vmsdk::SDK> sdk = std::move(*made);
  auto* handle = reinterpret_cast<VmSdk*>(sdk.get());
  const auto packet = ipv4_udp(100, "198.51.100.7", 5000);
  const auto write = [&](const std::vector<std::uint8_t>& p) {
    return vmBlockTunWrite(handle, p.data(), static_cast<std::uint32_t>(p.size()));
  };

  EXPECT_EQ(write(packet), -8);  // before any registration
  ASSERT_TRUE(vmConnect(handle, nullptr, nullptr, 1, nullptr, nullptr, nullptr));
  // The uplink takes packets once the registration is in; until then each write is refused unsent.
  std::int32_t result = -8;
  ASSERT_TRUE(testing_support::wait_until([&] { return (result = write(packet)) != -8; }));
  ASSERT_EQ(result, 128);
  auto frame = (*server)->wait_for(testing_support::data_frame(), 5s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->ssid, kSsid);
  EXPECT_EQ(frame->qos_class, 2);
  EXPECT_EQ(frame->source.port, sdk->local_port()) << "sent from the SDK's socket";
  ASSERT_TRUE(frame->payload.has_value()) << frame->decrypt_error.value_or("");
  EXPECT_EQ(*frame->payload, packet);
  EXPECT_EQ(write(ipv4_udp(100, "192.0.2.200", 5000)), 0);  // in the installed disable routes

  ASSERT_TRUE(vmDisconnect(handle, nullptr, nullptr));
  EXPECT_TRUE(testing_support::wait_until([&] { return (result = write(packet)) == -8; }));
  EXPECT_EQ(result, -8);
  vmDestorySDK(handle);
  EXPECT_TRUE(sdk->wait_released(10s));
}

}  // namespace
