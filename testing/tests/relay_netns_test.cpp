// The access server in relay mode against a client made of a plain UDP socket, in a network
// namespace of the program's own: the service side is that namespace's kernel and sockets, so a
// ping or a datagram sent up the tunnel is answered for real and the answer must come back down.
#include "testing/access_server.hpp"
#include "testing/netns_setup.hpp"
#include "testing/wait.hpp"

#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "telvo_protocol/frame.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::AccessServer;
using testing_support::AccessServerConfig;
using testing_support::RelayCounters;
namespace fk = telvo_protocol::frame_kind;
namespace tp = telvo_protocol;

using Bytes = std::vector<std::uint8_t>;

std::string& skip_reason() {
  static std::string reason;
  return reason;
}

constexpr std::uint64_t kSsid = 0x0102030405060708;
constexpr std::uint8_t kMask = 5;
constexpr std::uint8_t kTunnelClient[4] = {10, 8, 0, 2};
constexpr std::uint8_t kTunnelGateway[4] = {10, 8, 0, 1};
constexpr std::uint16_t kClientPort = 40000;
constexpr auto kPatience = 10s;  // only a broken relay waits this long

const Bytes kKey(32, 0x42);
const Bytes kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// --- IPv4 packets as the client's TUN device would hand them over -------------------------

std::uint32_t sum16(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back() << 8);
  return sum;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(Bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

Bytes ipv4(std::uint8_t protocol, const std::uint8_t (&source)[4], const std::uint8_t (&destination)[4],
           const Bytes& transport) {
  Bytes packet(20, 0);
  packet[0] = 0x45;
  put16(packet, 2, static_cast<std::uint16_t>(20 + transport.size()));
  put16(packet, 4, 0x1234);  // identification
  packet[6] = 0x40;          // don't fragment
  packet[8] = 64;            // TTL
  packet[9] = protocol;
  std::copy(std::begin(source), std::end(source), packet.begin() + 12);
  std::copy(std::begin(destination), std::end(destination), packet.begin() + 16);
  put16(packet, 10, fold(sum16(packet)));
  packet.insert(packet.end(), transport.begin(), transport.end());
  return packet;
}

Bytes icmp_echo_request(std::uint16_t id, std::uint16_t sequence, const Bytes& data) {
  Bytes icmp = {8, 0, 0, 0, 0, 0, 0, 0};
  put16(icmp, 4, id);
  put16(icmp, 6, sequence);
  icmp.insert(icmp.end(), data.begin(), data.end());
  put16(icmp, 2, fold(sum16(icmp)));
  return ipv4(IPPROTO_ICMP, kTunnelClient, kTunnelGateway, icmp);
}

Bytes udp_packet(std::uint16_t source_port, std::uint16_t destination_port, const Bytes& data) {
  Bytes udp(8, 0);
  put16(udp, 0, source_port);
  put16(udp, 2, destination_port);
  put16(udp, 4, static_cast<std::uint16_t>(8 + data.size()));
  udp.insert(udp.end(), data.begin(), data.end());
  // The pseudo-header: addresses, protocol, UDP length.
  Bytes pseudo(std::begin(kTunnelClient), std::end(kTunnelClient));
  pseudo.insert(pseudo.end(), std::begin(kTunnelGateway), std::end(kTunnelGateway));
  pseudo.insert(pseudo.end(), {0, IPPROTO_UDP, udp[4], udp[5]});
  put16(udp, 6, fold(sum16(udp, sum16(pseudo))));
  return ipv4(IPPROTO_UDP, kTunnelClient, kTunnelGateway, udp);
}

constexpr std::uint8_t kTcpAck = 0x10, kTcpPush = 0x08, kTcpSyn = 0x02;

// A TCP segment from the client's end of the tunnel, window unscaled at its widest.
Bytes tcp_segment(std::uint16_t source_port, std::uint16_t destination_port, std::uint32_t seq, std::uint32_t ack,
                  std::uint8_t flags, const Bytes& data, const Bytes& options = {}) {
  Bytes tcp(20, 0);
  put16(tcp, 0, source_port);
  put16(tcp, 2, destination_port);
  put16(tcp, 4, static_cast<std::uint16_t>(seq >> 16));
  put16(tcp, 6, static_cast<std::uint16_t>(seq));
  put16(tcp, 8, static_cast<std::uint16_t>(ack >> 16));
  put16(tcp, 10, static_cast<std::uint16_t>(ack));
  tcp.insert(tcp.end(), options.begin(), options.end());
  tcp[12] = static_cast<std::uint8_t>(tcp.size() / 4 << 4);
  tcp[13] = flags;
  put16(tcp, 14, 0xFFFF);
  tcp.insert(tcp.end(), data.begin(), data.end());
  Bytes pseudo(std::begin(kTunnelClient), std::end(kTunnelClient));
  pseudo.insert(pseudo.end(), std::begin(kTunnelGateway), std::end(kTunnelGateway));
  pseudo.insert(pseudo.end(),
                {0, IPPROTO_TCP, static_cast<std::uint8_t>(tcp.size() >> 8), static_cast<std::uint8_t>(tcp.size())});
  put16(tcp, 16, fold(sum16(tcp, sum16(pseudo))));
  return ipv4(IPPROTO_TCP, kTunnelClient, kTunnelGateway, tcp);
}

// A packet the service side sent down: IPv4 with its fields read from the wire.
struct Ipv4View {
  std::span<const std::uint8_t> bytes;

  static std::optional<Ipv4View> of(std::span<const std::uint8_t> packet) {
    if (packet.size() < 20 || packet[0] != 0x45 || get16(packet, 2) != packet.size()) return std::nullopt;
    return Ipv4View{packet};
  }
  std::uint8_t protocol() const { return bytes[9]; }
  Bytes source() const { return Bytes(bytes.begin() + 12, bytes.begin() + 16); }
  Bytes destination() const { return Bytes(bytes.begin() + 16, bytes.begin() + 20); }
  std::span<const std::uint8_t> transport() const { return bytes.subspan(20); }
  bool header_checksum_ok() const { return fold(sum16(bytes.first(20))) == 0; }
};

// --- The client's side of the tunnel --------------------------------------------------------

// An uplink data frame as the client seals it: the packet, its tag, a header by
// fill_proxy_header.
Bytes seal(const Bytes& packet, std::uint64_t ssid, std::string_view method = "chacha20", const Bytes& key = kKey) {
  Bytes frame(tp::kFrameHeaderLength, 0);
  frame.insert(frame.end(), packet.begin(), packet.end());
  auto tag =
      tp::crypt::x86::client_encrypt_in_place(std::span(frame).subspan(tp::kFrameHeaderLength), method, key, kNonce);
  EXPECT_TRUE(tag.has_value()) << tag.error();
  std::size_t extra = 0;
  if (tag && *tag) {
    frame.insert(frame.end(), (*tag)->begin(), (*tag)->end());
    extra = (*tag)->size();
  }
  tp::PacketBuilder builder{std::nullopt, std::span(frame).first(tp::kFrameHeaderLength), ssid, 9};
  EXPECT_TRUE(builder.fill_proxy_header(packet.size(), extra, 0).has_value());
  return frame;
}

// A downlink frame read byte by byte, the way the client's engine reads it.
struct Downlink {
  std::uint8_t mask = 0;
  std::uint64_t ssid = 0;
  std::uint8_t flags = 0;
  std::uint16_t length = 0;
  std::size_t size = 0;
  Bytes packet;
};

std::optional<Downlink> open_downlink(Bytes datagram, std::string_view method) {
  if (datagram.size() < tp::kFrameHeaderLength || (datagram[0] & 0x03) != 1) return std::nullopt;
  Downlink d;
  d.mask = static_cast<std::uint8_t>(datagram[0] >> 2);
  for (std::size_t i = 1; i <= 8; ++i) d.ssid = d.ssid << 8 | (datagram[i] ^ d.mask);
  d.flags = static_cast<std::uint8_t>(datagram[9] ^ d.mask);
  d.length = static_cast<std::uint16_t>((datagram[10] ^ d.mask) << 8 | (datagram[11] ^ d.mask));
  d.size = datagram.size();
  if ((d.flags & tp::kControlFrameFlag) != 0) return std::nullopt;
  std::span<std::uint8_t> body = std::span(datagram).subspan(tp::kFrameHeaderLength);
  auto n = tp::crypt::x86::client_decrypt_in_place(body, method, kKey, kNonce);
  if (!n) return std::nullopt;
  d.packet.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*n));
  return d;
}

class UdpSocket {
 public:
  UdpSocket(const char* address, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
    socklen_t len = sizeof(sa);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

  bool send_to(const char* address, std::uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }

  struct Datagram {
    Bytes bytes;
    std::string from;
    std::uint16_t from_port = 0;
  };

  std::optional<Datagram> receive(std::chrono::milliseconds timeout = kPatience) const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    return Datagram{buffer, text, ntohs(from.sin_port)};
  }

 private:
  tp::Fd fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

Bytes register_frame(std::uint64_t ssid) {
  Bytes buffer(256, 0);
  tp::PacketBuilder builder{std::nullopt, buffer, ssid, 7};
  auto n = builder.register_request(std::string(64, 't'), false);
  EXPECT_TRUE(n.has_value());
  buffer.resize(n.value_or(0));
  return buffer;
}

// The first downlink frame at `client` whose packet satisfies `wanted`; frames carrying anything
// else the service side's kernel routes into the tunnel are passed over.
std::optional<Downlink> wait_downlink(const UdpSocket& client, std::string_view method,
                                      const std::function<bool(const Ipv4View&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto datagram = client.receive(std::max(left, 1ms));
    if (!datagram) return std::nullopt;
    auto frame = open_downlink(std::move(datagram->bytes), method);
    if (!frame) continue;
    auto ip = Ipv4View::of(frame->packet);
    if (ip && wanted(*ip)) return frame;
  }
  return std::nullopt;
}

// --- Cases -----------------------------------------------------------------------------------

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
  }

  // Every case its own device name, so no case meets the previous one's device on its way out.
  static std::string next_tun_name() {
    static int serial = 0;
    return "tvrelay" + std::to_string(serial++);
  }

  void start(std::string method = "chacha20", std::optional<std::uint64_t> reply_ssid = std::nullopt) {
    AccessServerConfig config;
    config.method = std::move(method);
    config.key = kKey;
    config.nonce = kNonce;
    config.mask = kMask;
    config.reply_ssid = reply_ssid;
    config.relay_tun = next_tun_name();
    server_device = config.relay_tun;
    auto started = AccessServer::start(config);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    ASSERT_TRUE(server->relaying());
  }

  // The client registers as the engine does, and sees its reply. Data the service side's kernel
  // sends on its own (router solicitations, say) may come down first, once the client is known.
  void register_client(const UdpSocket& from, std::uint64_t ssid = kSsid) {
    ASSERT_TRUE(from.send_to("127.0.0.1", server->port(), register_frame(ssid)));
    for (;;) {
      auto reply = from.receive();
      ASSERT_TRUE(reply.has_value()) << "no RegisterReply";
      auto frame = testing_support::decode_frame(reply->bytes, "plain", {}, {});
      if (frame.is_data()) continue;
      EXPECT_TRUE(frame.is<fk::RegisterReply>()) << testing_support::describe(frame);
      return;
    }
  }

  bool wait_counters(const std::function<bool(const RelayCounters&)>& done) const {
    return testing_support::wait_until([&] { return done(server->relay_counters()); }, kPatience);
  }

  std::unique_ptr<AccessServer> server;
  std::string server_device;
  UdpSocket client{"127.0.0.1", 0};
};

struct PingCase {
  const char* name;
  const char* method;
  std::optional<std::uint64_t> reply_ssid;
  std::uint64_t downlink_ssid;
};

class RelayPing : public Relay, public ::testing::WithParamInterface<PingCase> {};

TEST_P(RelayPing, TheServiceKernelAnswersAndTheReplyComesDownSealed) {
  start(GetParam().method, GetParam().reply_ssid);
  register_client(client);
  const Bytes data = bytes_of("ping through the relay");
  const Bytes request = icmp_echo_request(0x5151, 7, data);
  ASSERT_TRUE(client.send_to("127.0.0.1", server->port(), seal(request, kSsid, GetParam().method)));

  auto reply = wait_downlink(client, GetParam().method, [](const Ipv4View& ip) {
    return ip.protocol() == IPPROTO_ICMP && ip.transport().size() >= 8 && ip.transport()[0] == 0;
  });
  ASSERT_TRUE(reply.has_value()) << "no echo reply came down";
  // The header as the engine reads it: the configured mask, the session's ssid, data flags with
  // class 1, the length of the whole datagram.
  EXPECT_EQ(reply->mask, kMask);
  EXPECT_EQ(reply->ssid, GetParam().downlink_ssid);
  EXPECT_EQ(reply->flags, 0x20);
  EXPECT_EQ(reply->length, reply->size);
  EXPECT_EQ(reply->size,
            tp::kFrameHeaderLength + reply->packet.size() + (GetParam().method == std::string("plain") ? 0 : 16));

  const auto ip = *Ipv4View::of(reply->packet);
  EXPECT_EQ(ip.source(), Bytes(std::begin(kTunnelGateway), std::end(kTunnelGateway)));
  EXPECT_EQ(ip.destination(), Bytes(std::begin(kTunnelClient), std::end(kTunnelClient)));
  EXPECT_TRUE(ip.header_checksum_ok());
  const auto icmp = ip.transport();
  EXPECT_EQ(fold(sum16(icmp)), 0) << "ICMP checksum";
  EXPECT_EQ(get16(icmp, 4), 0x5151);
  EXPECT_EQ(get16(icmp, 6), 7);
  EXPECT_EQ(Bytes(icmp.begin() + 8, icmp.end()), data);

  // The reply can be on its way down before the writing thread has counted the request, and
  // its count can trail whatever else the kernel sent down before it.
  const std::size_t reply_size = reply->packet.size();
  EXPECT_TRUE(
      wait_counters([reply_size](const RelayCounters& c) { return c.up_packets >= 1 && c.down_bytes >= reply_size; }));
  const auto counters = server->relay_counters();
  EXPECT_EQ(counters.up_packets, 1u);
  EXPECT_EQ(counters.up_bytes, request.size());
  EXPECT_EQ(counters.undecryptable, 0u);
  EXPECT_EQ(counters.up_dropped, 0u);
  // Control frames are recorded as ever; relayed data is only counted.
  EXPECT_EQ(server->count(testing_support::control_frame<fk::RegisterRequest>()), 1u);
  EXPECT_EQ(server->count(testing_support::data_frame()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sessions, RelayPing,
                         ::testing::Values(PingCase{"SsidOfTheClientsFrames", "chacha20", std::nullopt, kSsid},
                                           PingCase{"ConfiguredReplySsid", "chacha20", 0x1111222233334444,
                                                    0x1111222233334444},
                                           PingCase{"PlainCipher", "plain", std::nullopt, kSsid}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Relay, ADatagramReachesAServiceSocketAndItsAnswerFollowsTheClient) {
  start();
  UdpSocket service("10.8.0.1", 0);
  ASSERT_TRUE(service.bound()) << "the relay device's address is not usable";
  register_client(client);
  ASSERT_TRUE(client.send_to("127.0.0.1", server->port(),
                             seal(udp_packet(kClientPort, service.port(), bytes_of("up the tunnel")), kSsid)));

  auto arrived = service.receive();
  ASSERT_TRUE(arrived.has_value()) << "the service socket saw nothing";
  EXPECT_EQ(arrived->bytes, bytes_of("up the tunnel"));
  EXPECT_EQ(arrived->from, "10.8.0.2");
  EXPECT_EQ(arrived->from_port, kClientPort);

  auto answer_from_service = [&](std::string_view text) {
    return [&service, text](const Ipv4View& ip) {
      const auto udp = ip.transport();
      return ip.protocol() == IPPROTO_UDP && udp.size() >= 8 && get16(udp, 0) == service.port() &&
             get16(udp, 2) == kClientPort && Bytes(udp.begin() + 8, udp.end()) == bytes_of(text);
    };
  };
  ASSERT_TRUE(service.send_to("10.8.0.2", kClientPort, bytes_of("down the tunnel")));
  auto answer = wait_downlink(client, "chacha20", answer_from_service("down the tunnel"));
  ASSERT_TRUE(answer.has_value()) << "the answer did not come down";
  EXPECT_EQ(answer->ssid, kSsid);

  // The session moves to another source port and ssid, as after a re-registration: the next
  // answer goes there, under the new ssid, and not to the old socket.
  constexpr std::uint64_t kMovedSsid = 0x0A0B0C0D0E0F1011;
  UdpSocket moved("127.0.0.1", 0);
  ASSERT_TRUE(moved.send_to("127.0.0.1", server->port(),
                            seal(udp_packet(kClientPort, service.port(), bytes_of("moved")), kMovedSsid)));
  ASSERT_TRUE(service.receive().has_value());
  ASSERT_TRUE(service.send_to("10.8.0.2", kClientPort, bytes_of("to the new place")));
  auto followed = wait_downlink(moved, "chacha20", answer_from_service("to the new place"));
  ASSERT_TRUE(followed.has_value()) << "the answer did not follow the client";
  EXPECT_EQ(followed->ssid, kMovedSsid);
  EXPECT_EQ(server->last_client()->port, moved.port());
}

// A client that batches its sends with UDP GSO hands the kernel several datagrams in one buffer,
// and on loopback they reach the relay's socket, which reads with GRO, in one piece. Each is the
// frame it was sent as all the same: every data frame opened and delivered as its own packet, in
// order, and every control frame recorded and answered.
TEST_F(Relay, EachDatagramOfASegmentedSendIsTakenOnItsOwn) {
  start();
  UdpSocket service("10.8.0.1", 0);
  ASSERT_TRUE(service.bound());
  register_client(client);
  const testing_support::Endpoint relay{"127.0.0.1", server->port()};

  std::vector<Bytes> data;
  for (int i = 0; i < 8; ++i) {
    data.push_back(seal(udp_packet(kClientPort, service.port(), bytes_of("segment " + std::to_string(i))), kSsid));
  }
  data.push_back(seal(udp_packet(kClientPort, service.port(), bytes_of("last")), kSsid));
  auto sent = testing_support::send_segmented(client.fd(), relay, data);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  for (int i = 0; i < 8; ++i) {
    auto arrived = service.receive();
    ASSERT_TRUE(arrived.has_value()) << "segment " << i << " did not arrive";
    EXPECT_EQ(arrived->bytes, bytes_of("segment " + std::to_string(i)));
  }
  auto last = service.receive();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->bytes, bytes_of("last"));
  EXPECT_TRUE(wait_counters([&](const RelayCounters& c) { return c.up_packets == data.size(); }))
      << "up " << server->relay_counters().up_packets;
  EXPECT_EQ(server->relay_counters().undecryptable, 0u);

  const std::vector<Bytes> registrations(3, register_frame(kSsid));
  sent = testing_support::send_segmented(client.fd(), relay, registrations);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE(server->wait_for_count(testing_support::control_frame<fk::RegisterRequest>(), 4, kPatience));
  std::size_t replies = 0;
  while (replies < registrations.size()) {
    auto reply = client.receive();
    ASSERT_TRUE(reply.has_value()) << replies << " RegisterReplies of " << registrations.size();
    const auto frame = testing_support::decode_frame(reply->bytes, "plain", {}, {});
    if (frame.is<fk::RegisterReply>()) ++replies;
  }
  EXPECT_EQ(server->count(testing_support::data_frame()), 0u);
}

// The downlink's frames of one size leave the relay as segmented sends: a client reading with
// UDP_GRO takes a burst in as one read of several frames, which are the frames they were, in
// order. The burst repeats until a read shows more than one frame, which a batch of packets
// from the device makes all but certain within a few rounds; every frame must arrive either way.
TEST_F(Relay, ABurstComesDownInSegmentedSendsThatAGroClientReadsWhole) {
  start();
  UdpSocket service("10.8.0.1", 0);
  ASSERT_TRUE(service.bound());
  UdpSocket glued("127.0.0.1", 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(glued.fd(), SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  register_client(glued);
  // Reads of `glued`, each cut into its frames; the most frames one read held goes to `widest`.
  std::size_t widest = 0;
  const auto frames_of_read = [&]() -> std::vector<Bytes> {
    pollfd p{glued.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return {};
    Bytes buffer(65536);
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(glued.fd(), &message, 0);
    if (n <= 0) return {};
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        segment = static_cast<std::size_t>(size);
      }
    }
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += segment) {
      const std::size_t end = std::min(at + segment, static_cast<std::size_t>(n));
      frames.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                          buffer.begin() + static_cast<std::ptrdiff_t>(end));
    }
    widest = std::max(widest, frames.size());
    return frames;
  };
  constexpr int kBurst = 16;
  for (int round = 0; round < 20 && widest < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(service.send_to("10.8.0.2", kClientPort, Bytes(1000, static_cast<std::uint8_t>(round * kBurst + i))));
    }
    int next = 0;
    while (next < kBurst) {
      const auto frames = frames_of_read();
      ASSERT_FALSE(frames.empty()) << "frame " << next << " of the burst did not come down";
      for (const auto& frame : frames) {
        auto opened = open_downlink(frame, "chacha20");
        ASSERT_TRUE(opened.has_value()) << "a frame of a read did not open";
        // Anything else the service side's kernel sends down on its own (IPv6 among it) is passed over.
        const auto ip = Ipv4View::of(opened->packet);
        if (!ip) continue;
        const auto udp = ip->transport();
        if (ip->protocol() != IPPROTO_UDP || udp.size() < 8 || get16(udp, 0) != service.port()) continue;
        EXPECT_EQ(Bytes(udp.begin() + 8, udp.end()), Bytes(1000, static_cast<std::uint8_t>(round * kBurst + next)));
        ++next;
      }
    }
  }
  EXPECT_GE(widest, 2u) << "every frame came down in a read of its own";
}

// Packets the service side's kernel took in through the device `name`: one per write, so a
// super-packet counts once. Read from /proc/net/dev, which shows this process's namespace.
std::optional<std::uint64_t> device_rx_packets(const std::string& name) {
  std::FILE* f = std::fopen("/proc/net/dev", "re");
  if (f == nullptr) return std::nullopt;
  std::optional<std::uint64_t> found;
  char line[512];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    std::string_view text(line);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view device = text.substr(0, colon);
    device.remove_prefix(std::min(device.find_first_not_of(' '), device.size()));
    unsigned long long bytes = 0, packets = 0;
    if (device == name && std::sscanf(line + colon + 1, "%llu %llu", &bytes, &packets) == 2) found = packets;
  }
  std::fclose(f);
  return found;
}

class TcpListener {
 public:
  TcpListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.8.0.1", &sa.sin_addr);
    ready_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd_.get(), 1) == 0;
    socklen_t len = sizeof(sa);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

  // Exactly `n` bytes from the accepted connection, accepting it first; fewer on timeout.
  Bytes read(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    Bytes out;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{accepted_ ? accepted_.get() : fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      if (!accepted_) {
        accepted_.reset(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        continue;
      }
      std::uint8_t buffer[4096];
      const ssize_t got = ::recv(accepted_.get(), buffer, std::min(sizeof(buffer), n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }

 private:
  // Declared in this order so that the accepted connection closes before the listener.
  tp::Fd fd_;
  tp::Fd accepted_;
  bool ready_ = false;
  std::uint16_t port_ = 0;
};

// A real TCP receiver on the service side takes a burst of full segments that the relay may
// write as one super-packet. The burst repeats until a round shows the kernel took fewer writes
// than segments, which a batch of datagrams makes all but certain within a few rounds; every
// round's bytes must arrive whole and in order either way.
TEST_F(Relay, ABurstOfTcpSegmentsReachesAServiceSocketWholeAndMerged) {
  start();
  TcpListener service;
  ASSERT_TRUE(service.ready());
  register_client(client);
  constexpr std::uint16_t kPort = 40010;
  constexpr std::uint32_t kIsn = 0x10000000;
  const std::string device = server_device;
  // MSS 1000: the service side's kernel sends nothing bigger down, and expects nothing bigger.
  const Bytes syn = tcp_segment(kPort, service.port(), kIsn, 0, kTcpSyn, {}, {2, 4, 0x03, 0xE8});
  ASSERT_TRUE(client.send_to("127.0.0.1", server->port(), seal(syn, kSsid)));
  auto syn_ack = wait_downlink(client, "chacha20", [&](const Ipv4View& ip) {
    const auto t = ip.transport();
    return ip.protocol() == IPPROTO_TCP && t.size() >= 20 && get16(t, 0) == service.port() && get16(t, 2) == kPort &&
           (t[13] & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck);
  });
  ASSERT_TRUE(syn_ack.has_value()) << "no SYN-ACK came down";
  const auto ip = *Ipv4View::of(syn_ack->packet);
  const auto t = ip.transport();
  // The relay finishes every checksum the device left partial, so what comes down is complete.
  Bytes pseudo = ip.source();
  const Bytes destination = ip.destination();
  pseudo.insert(pseudo.end(), destination.begin(), destination.end());
  pseudo.insert(pseudo.end(),
                {0, IPPROTO_TCP, static_cast<std::uint8_t>(t.size() >> 8), static_cast<std::uint8_t>(t.size())});
  EXPECT_EQ(fold(sum16(t, sum16(pseudo))), 0) << "SYN-ACK's TCP checksum";
  const std::uint32_t ack = (std::uint32_t{get16(t, 4)} << 16 | get16(t, 6)) + 1;
  std::uint32_t seq = kIsn + 1;
  ASSERT_TRUE(client.send_to("127.0.0.1", server->port(),
                             seal(tcp_segment(kPort, service.port(), seq, ack, kTcpAck, {}), kSsid)));

  constexpr std::size_t kSegments = 8;
  constexpr std::size_t kMss = 1000;
  std::size_t sent_packets = 2;
  std::size_t sent_bytes = syn.size() + 40;
  bool merged = false;
  for (int round = 0; round < 20 && !merged; ++round) {
    Bytes data;
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < kSegments; ++i) {
      Bytes piece(kMss);
      for (std::size_t j = 0; j < kMss; ++j) piece[j] = static_cast<std::uint8_t>(round * 7 + i * 13 + j);
      const std::uint8_t flags = i + 1 == kSegments ? (kTcpAck | kTcpPush) : kTcpAck;
      const Bytes segment = tcp_segment(kPort, service.port(), seq, ack, flags, piece);
      seq += static_cast<std::uint32_t>(kMss);
      sent_bytes += segment.size();
      frames.push_back(seal(segment, kSsid));
      data.insert(data.end(), piece.begin(), piece.end());
    }
    const auto before = device_rx_packets(device);
    ASSERT_TRUE(before.has_value()) << device << " not in /proc/net/dev";
    for (const auto& frame : frames) ASSERT_TRUE(client.send_to("127.0.0.1", server->port(), frame));
    sent_packets += kSegments;
    ASSERT_EQ(service.read(data.size()), data) << "round " << round;
    EXPECT_TRUE(wait_counters([&](const RelayCounters& c) { return c.up_packets == sent_packets; }));
    merged = *device_rx_packets(device) - *before < kSegments;
  }
  EXPECT_TRUE(merged) << "every round went into the device one segment at a time";
  const auto counters = server->relay_counters();
  EXPECT_EQ(counters.up_packets, sent_packets) << "counted per segment, not per write";
  EXPECT_EQ(counters.up_bytes, sent_bytes);
  EXPECT_EQ(counters.up_dropped, 0u);
}

struct SpoiledCase {
  const char* name;
  std::function<Bytes(const Bytes& packet)> frame;
};

class RelaySpoiled : public Relay, public ::testing::WithParamInterface<SpoiledCase> {};

TEST_P(RelaySpoiled, IsCountedAndNothingReachesTheService) {
  start();
  UdpSocket service("10.8.0.1", 0);
  ASSERT_TRUE(service.bound());
  register_client(client);
  // The spoiled frame first, a good one after it: the service socket's first datagram must be
  // the good one. A tampered tag still leaves the plaintext in the buffer, so a relay that wrote
  // without checking would deliver "forged".
  ASSERT_TRUE(client.send_to("127.0.0.1", server->port(),
                             GetParam().frame(udp_packet(kClientPort, service.port(), bytes_of("forged")))));
  ASSERT_TRUE(client.send_to("127.0.0.1", server->port(),
                             seal(udp_packet(kClientPort, service.port(), bytes_of("genuine")), kSsid)));

  auto arrived = service.receive();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->bytes, bytes_of("genuine"));
  EXPECT_TRUE(wait_counters([](const RelayCounters& c) { return c.undecryptable == 1 && c.up_packets == 1; }))
      << "undecryptable " << server->relay_counters().undecryptable << ", up " << server->relay_counters().up_packets;
  EXPECT_EQ(server->relay_counters().up_dropped, 0u);
  EXPECT_EQ(server->count(testing_support::data_frame()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RelaySpoiled,
    ::testing::Values(SpoiledCase{"TamperedTag",
                                  [](const Bytes& packet) {
                                    Bytes frame = seal(packet, kSsid);
                                    frame.back() ^= 0x01;
                                    return frame;
                                  }},
                      SpoiledCase{"OtherKey",
                                  [](const Bytes& packet) { return seal(packet, kSsid, "chacha20", Bytes(32, 0x24)); }},
                      SpoiledCase{"ShorterThanATag",
                                  [](const Bytes&) {
                                    Bytes frame = seal(Bytes{}, kSsid);
                                    frame.pop_back();
                                    tp::PacketBuilder builder{std::nullopt, std::span(frame).first(12), kSsid, 9};
                                    EXPECT_TRUE(builder.fill_proxy_header(0, frame.size() - 12, 0).has_value());
                                    return frame;
                                  }}),
    [](const auto& test) { return std::string(test.param.name); });

struct BadRelayCase {
  const char* name;
  const char* tun;
  const char* address;
  int mtu;
  const char* error_part;
};

class RelayRefused : public Relay, public ::testing::WithParamInterface<BadRelayCase> {};

TEST_P(RelayRefused, StartFailsWithAClearError) {
  AccessServerConfig config;
  config.relay_tun = GetParam().tun;
  config.relay_address = GetParam().address;
  config.relay_mtu = GetParam().mtu;
  auto started = AccessServer::start(config);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find(GetParam().error_part), std::string::npos) << started.error();
  // Nothing is left behind under the name.
  if (std::string_view(GetParam().tun).size() < IFNAMSIZ) {
    EXPECT_EQ(::if_nametoindex(GetParam().tun), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RelayRefused,
    ::testing::Values(BadRelayCase{"NameOver15Bytes", "tvrelay-16-bytes", "10.8.0.1/24", 1400, "1 to 15 bytes"},
                      BadRelayCase{"NameTheKernelRefuses", "tv/relay", "10.8.0.1/24", 1400, "TUNSETIFF"},
                      BadRelayCase{"NoPrefixLength", "tvbad0", "10.8.0.1", 1400, "no /prefix"},
                      BadRelayCase{"PrefixOver32", "tvbad1", "10.8.0.1/33", 1400, "bad prefix length"},
                      BadRelayCase{"NotIpv4", "tvbad2", "fd00::1/64", 1400, "is not IPv4"},
                      BadRelayCase{"MtuTooSmall", "tvbad3", "10.8.0.1/24", 20, "MTU 20"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Relay, WithoutADeviceDataFramesAreRecordedAsBefore) {
  AccessServerConfig config;
  config.key = kKey;
  config.nonce = kNonce;
  auto started = AccessServer::start(config);
  ASSERT_TRUE(started.has_value()) << started.error();
  server = std::move(*started);
  EXPECT_FALSE(server->relaying());
  const Bytes packet = icmp_echo_request(1, 1, bytes_of("kept"));
  ASSERT_TRUE(client.send_to("127.0.0.1", server->port(), seal(packet, kSsid)));
  auto frame = server->wait_for(testing_support::data_frame(), kPatience);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, packet);
  EXPECT_EQ(server->relay_counters(), RelayCounters{});
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts: the namespace is the process's, and the relay's device with it.
  skip_reason() = ::geteuid() != 0 ? std::string("needs root for a network namespace and a TUN device")
                                   : testing_support::netns_setup::enter_own_netns(false);
  return RUN_ALL_TESTS();
}
