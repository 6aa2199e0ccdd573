// The test access server against a plain UDP socket: it must speak the tunnel frame format
// byte for byte, since every engine test trusts it.
#include "testing/access_server.hpp"
#include "testing/process.hpp"
#include "testing/hex.hpp"

#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "telvo_protocol/frame.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::AccessServer;
using testing_support::AccessServerConfig;
using testing_support::Endpoint;
using testing_support::from_hex;
using testing_support::ReceivedFrame;
using testing_support::RegisterMode;
using testing_support::to_hex;
namespace fk = telvo_protocol::frame_kind;
namespace tp = telvo_protocol;

using Bytes = std::vector<std::uint8_t>;

// Eight different bytes, so a wrong byte order or a dropped byte shows in the comparisons. On the
// wire it stands high byte first: 01 XOR 5 is 04, and the last byte, 08 XOR 5, is 0d.
constexpr std::uint64_t kSsid = 0x0102030405060708;
// The server's own mask in these tests. The marker byte is four times the mask plus 1, so 5 gives
// 0x15 and the hand-written keepalive's mask 1 gives 0x05. The mask covers ssid, flags and both
// length bytes; the body after the 12-byte header goes out unmasked.
constexpr std::uint8_t kMask = 5;
// The header of a control frame with kSsid and mask 5, up to the length field: marker 0x15,
// the ssid XOR 5, flags 0x80 XOR 5.
constexpr const char* kControlHeader = "15 04 07 06 01 00 03 02 0d 85";

// A client as the engine is one: an unconnected UDP socket on an ephemeral loopback port.
class UdpClient {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname then reads back
  // which one it was. Tests need the number to check the source the server records and to address
  // this client directly.
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    // An in-out argument: it gives the kernel the room in sa and comes back with the size of the
    // address written.
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpClient() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice, possibly after the
  // number had been reused for another socket.
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // An empty vector is allowed and goes out as a zero-length datagram, which the Malformed suite
  // relies on. ASSERT_EQ needs a void function, and a failure returns from here alone; the calling
  // test runs on.
  void send_to(std::uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(
        ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(bytes.size()));
  }

  // The source port is kept beside the bytes because it is how a test tells which server, or which
  // of one server's two sockets, sent the datagram.
  struct Datagram {
    Bytes bytes;
    std::uint16_t from_port = 0;
  };

  // Gives nullopt when nothing arrives in time or the read fails. A zero-length datagram is not
  // that case: it gives a Datagram with empty bytes. Tests that expect silence pass a short
  // timeout, since they wait it out in full when they pass.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = 2000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // Larger than the biggest UDP payload, so no datagram is cut short and the resize below gives
    // its true length.
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return Datagram{buffer, ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Starts a server with the mask pinned to 5 unless the config names one, which makes its replies
// predictable to the byte. A failed start is reported here and gives nullptr, so callers assert on
// the pointer before using it.
std::unique_ptr<AccessServer> start(AccessServerConfig config = {}) {
  if (!config.mask) config.mask = kMask;
  auto server = AccessServer::start(std::move(config));
  // EXPECT rather than ASSERT, because the function returns a value. The streamed error() is
  // evaluated only when the check fails, which is the one case where there is an error to read.
  EXPECT_TRUE(server.has_value()) << server.error();
  return server ? std::move(*server) : nullptr;
}

// Builds the registration with the protocol library's own builder, then cuts the buffer to the
// length it reports; a builder failure leaves an empty frame and a failed expectation. The mask
// here is 7, unlike the server's 5, so a reply that merely reused the request's mask would not
// match the expected bytes.
Bytes register_frame(std::uint64_t ssid, const std::string& token) {
  Bytes buffer(2048, 0);
  tp::PacketBuilder builder{std::nullopt, buffer, ssid, 7};
  auto n = builder.register_request(token, false);
  EXPECT_TRUE(n.has_value());
  buffer.resize(n.value_or(0));
  return buffer;
}

const std::string kToken(64, 't');

// The keepalive the engine sends (flags 0x91, value 0x20803, byte1 1), ssid 0x1122334455667788,
// masked with 1, written out by hand.
const Bytes kClientKeepalive = from_hex(
    "05 10 23 32 45 54 67 76 89 90 01 19"
    "0a 03 00 00 00 00 00 02 08 03 01 00");

TEST(AccessServer, BindsAnEphemeralLoopbackPort) {
  auto server = start();
  ASSERT_TRUE(server);
  // The default config asks for no particular port, so the real number has to be read back from
  // the server.
  EXPECT_NE(server->port(), 0);
  // The parentheses around the Endpoint are needed: the preprocessor would otherwise split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ(server->endpoint(), (Endpoint{"127.0.0.1", server->port()}));
  EXPECT_FALSE(server->secondary_port().has_value());
  EXPECT_FALSE(server->last_client().has_value());
}

// Each of the three faults must come back as an error value from AccessServer::start. It is called
// directly, since the local helper would turn the expected refusal into a test failure.
TEST(AccessServer, RefusesBadSettings) {
  AccessServerConfig bad_address;
  bad_address.address = "not-an-address";
  EXPECT_FALSE(AccessServer::start(bad_address).has_value());

  AccessServerConfig bad_mask;
  bad_mask.mask = 63;
  EXPECT_FALSE(AccessServer::start(bad_mask).has_value());

  // This server has to outlive the second start: its bound socket is what makes the port
  // unavailable.
  auto taken = start();
  ASSERT_TRUE(taken);
  AccessServerConfig same_port;
  same_port.port = taken->port();
  EXPECT_FALSE(AccessServer::start(same_port).has_value());
}

// One registration and what should come back. The name becomes the suffix of the generated test's
// name.
struct RegisterCase {
  const char* name;
  RegisterMode mode;
  const char* reply;  // whole datagram, or nullptr for no answer
};

class RegisterAnswer : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterAnswer, IsTheFrameOfTheMode) {
  AccessServerConfig config;
  config.register_mode = GetParam().mode;
  auto server = start(config);
  ASSERT_TRUE(server);
  UdpClient client;
  client.send_to(server->port(), register_frame(kSsid, kToken));

  // An expected reply returns as soon as it arrives, so its limit can be generous. Silence can
  // only be shown by waiting the whole time, hence the shorter limit for the nullptr case.
  auto reply = client.receive(GetParam().reply ? 2000ms : 200ms);
  if (GetParam().reply == nullptr) {
    EXPECT_FALSE(reply.has_value());
  } else {
    ASSERT_TRUE(reply.has_value());
    // Passing the expected text through from_hex and to_hex drops its spaces, and comparing hex
    // strings makes a mismatch readable in the failure output.
    EXPECT_EQ(to_hex(reply->bytes), to_hex(from_hex(GetParam().reply)));
    EXPECT_EQ(reply->from_port, server->port());
  }
  // The server's own count backs up what the socket saw: 1 for either answer, 0 for Silent.
  EXPECT_EQ(server->sent_count(), GetParam().reply ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RegisterAnswer,
                         ::testing::Values(
                             // Length 14 (00 0e XOR 5), body 0A 0C.
                             RegisterCase{"Reply", RegisterMode::Reply, "15 04 07 06 01 00 03 02 0d 85 05 0b 0a 0c"},
                             // A refusal is the server's DisconnectRequest to the registering ssid: the code alone.
                             RegisterCase{"Refuse", RegisterMode::Refuse, "15 04 07 06 01 00 03 02 0d 85 05 0b 0a 04"},
                             RegisterCase{"Silent", RegisterMode::Silent, nullptr}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(AccessServer, RecordsAndDecodesARegistration) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  // Taken before the send, so the recorded arrival time cannot be earlier. The comparison below
  // needs the server to stamp frames with the same steady clock.
  const auto before = std::chrono::steady_clock::now();
  client.send_to(server->port(), register_frame(kSsid, kToken));

  auto frame = server->wait_for(testing_support::control_frame<fk::RegisterRequest>(), 2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->source, (Endpoint{"127.0.0.1", client.port()}));
  EXPECT_GE(frame->at, before);
  EXPECT_FALSE(frame->on_secondary);
  EXPECT_EQ(frame->mask, 7);
  EXPECT_EQ(frame->ssid, kSsid);
  // The length field counts the whole datagram, header included: 12 header bytes, the 64-byte
  // token and three further body bytes make 79, the same as the raw size.
  EXPECT_EQ(frame->length, 64 + 15);
  EXPECT_EQ(frame->raw.size(), 64u + 15u);
  // The recorded fields are already unmasked: the flags byte travelled as 0x80 XOR 7, which is
  // 0x87.
  EXPECT_EQ(frame->flags, 0x80);
  EXPECT_TRUE(frame->control);
  ASSERT_NE(frame->as<fk::RegisterRequest>(), nullptr);
  EXPECT_EQ(frame->as<fk::RegisterRequest>()->token, kToken);
  EXPECT_FALSE(frame->as<fk::RegisterRequest>()->flag);
  EXPECT_EQ(server->last_client(), (Endpoint{"127.0.0.1", client.port()}));
}

// A configured reply ssid replaces the one the client sent. Clearing it on the running server
// brings back the default of echoing the request's ssid, so the second, identical registration is
// answered under kSsid.
TEST(AccessServer, RepliesCarryTheConfiguredSsid) {
  AccessServerConfig config;
  config.reply_ssid = 0xAABB;
  auto server = start(config);
  ASSERT_TRUE(server);
  UdpClient client;
  client.send_to(server->port(), register_frame(kSsid, kToken));
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  // Plain with an empty key and nonce is enough here, as the reply is a control frame and its body
  // is not encrypted.
  auto decoded = testing_support::decode_frame(reply->bytes, "plain", {}, {});
  EXPECT_EQ(decoded.ssid, 0xAABBu);
  EXPECT_TRUE(decoded.is<fk::RegisterReply>());

  server->set_reply_ssid(std::nullopt);
  client.send_to(server->port(), register_frame(kSsid, kToken));
  reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(testing_support::decode_frame(reply->bytes, "plain", {}, {}).ssid, kSsid);
}

// The reply takes the request's ssid and its value 0x20803 but not its byte1 of 1: the last two
// body bytes are zero. It is masked with the server's 5 although the request used 1.
TEST(AccessServer, AnswersTheEngineKeepalive) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  client.send_to(server->port(), kClientKeepalive);

  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  // ssid 0x1122334455667788 XOR 5, length 24, body 0A 0D with the request's value and word 0.
  EXPECT_EQ(to_hex(reply->bytes), to_hex(from_hex("15 14 27 36 41 50 63 72 8d 85 05 1d"
                                                  "0a 0d 00 00 00 00 00 02 08 03 00 00")));

  auto frame = server->wait_for(testing_support::control_frame<fk::KeepaliveRequest>(), 2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->ssid, 0x1122334455667788u);
  EXPECT_EQ(frame->flags, 0x91);
  EXPECT_EQ(frame->length, 24);
  EXPECT_EQ(*frame->as<fk::KeepaliveRequest>(), (fk::KeepaliveRequest{0x20803, 1, 0, std::nullopt}));
}

// The request is built with 99 as the builder's first argument and with mask 3. The answer shows
// neither: it is 14 bytes long, the header and the code 0A 0E, under the server's own mask.
TEST(AccessServer, DisconnectIsAnsweredWithTheBareCode) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  Bytes request(1024, 0);
  tp::PacketBuilder builder{std::uint64_t{99}, request, kSsid, 3};
  // The builder writes into this same buffer, so the frame is complete before the buffer shrinks
  // to it. A builder error makes value() throw, which fails the test.
  request.resize(builder.disconnect_request().value());
  client.send_to(server->port(), request);

  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(to_hex(reply->bytes), to_hex(from_hex(std::string(kControlHeader) + "05 0b 0a 0e")));
  ASSERT_TRUE(server->wait_for(testing_support::control_frame<fk::DisconnectRequest>(), 2s).has_value());
}

// The switch is held as a pointer to member function, so that one test body can drive either
// setting.
struct IgnoreCase {
  const char* name;
  void (AccessServer::*switch_off)(bool);
  Bytes request;
};

class IgnoredRequest : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoredRequest, IsRecordedButNotAnswered) {
  auto server = start();
  ASSERT_TRUE(server);
  ((*server).*GetParam().switch_off)(false);
  UdpClient client;
  client.send_to(server->port(), GetParam().request);
  // Waiting for the record first proves that the request arrived. Without it the silence below
  // could just as well mean that the datagram had not been handled yet.
  EXPECT_TRUE(server->wait_for(testing_support::any_frame(), 2s).has_value());
  EXPECT_FALSE(client.receive(200ms).has_value());
  EXPECT_EQ(server->sent_count(), 0u);

  // Switched back on, the next request is answered.
  ((*server).*GetParam().switch_off)(true);
  // The same bytes are sent again, so the switch is the one thing that can account for the
  // different outcome.
  client.send_to(server->port(), GetParam().request);
  EXPECT_TRUE(client.receive().has_value());
}

INSTANTIATE_TEST_SUITE_P(Switches, IgnoredRequest,
                         ::testing::Values(IgnoreCase{"Keepalive", &AccessServer::set_answer_keepalive,
                                                      kClientKeepalive},
                                           // DisconnectRequest from ssid 0x1122334455667788, mask 1.
                                           IgnoreCase{"Disconnect", &AccessServer::set_answer_disconnect,
                                                      from_hex("05 10 23 32 45 54 67 76 89 81 01 0f 0a 04")}),
                         [](const auto& test) { return std::string(test.param.name); });

// The mode can be changed while the server runs and applies to the next registration. The request
// is the same each time, so the differing answers come from the mode alone.
TEST(AccessServer, RegisterModeSwitchesBetweenFrames) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  const Bytes request = register_frame(kSsid, kToken);

  server->set_register_mode(RegisterMode::Silent);
  client.send_to(server->port(), request);
  // This wait also keeps the steps apart: switching to Refuse straight after the send could let
  // the first request be handled in the new mode and put an extra reply in the client's queue.
  EXPECT_FALSE(client.receive(200ms).has_value());

  server->set_register_mode(RegisterMode::Refuse);
  client.send_to(server->port(), request);
  auto refusal = client.receive();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(testing_support::decode_frame(refusal->bytes, "plain", {}, {}).is<fk::DisconnectRequest>());

  server->set_register_mode(RegisterMode::Reply);
  client.send_to(server->port(), request);
  auto accepted = client.receive();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(testing_support::decode_frame(accepted->bytes, "plain", {}, {}).is<fk::RegisterReply>());
}

// A notice sent without a target goes to whoever last spoke to the main socket. The test covers
// both sides of that: an error before any client is known, and delivery after one frame has
// arrived.
TEST(AccessServer, SendsAReconnectNoticeToTheLastClient) {
  auto server = start();
  ASSERT_TRUE(server);
  // Nobody has spoken yet: there is no one to send to.
  EXPECT_FALSE(server->send_reconnect_notice(kSsid).has_value());

  UdpClient client;
  // With keepalive answers off, the notice is the first datagram the client receives; otherwise
  // the keepalive reply would be read in its place.
  server->set_answer_keepalive(false);
  client.send_to(server->port(), kClientKeepalive);
  // The notice has no address of its own, so the server must have taken in this frame before it is
  // asked to send.
  ASSERT_TRUE(server->wait_for(testing_support::any_frame(), 2s).has_value());

  auto sent = server->send_reconnect_notice(kSsid);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, 22u);
  auto notice = client.receive();
  ASSERT_TRUE(notice.has_value());
  // Length 22 (00 16 XOR 5), body 0A D8 and the 8-byte value.
  EXPECT_EQ(to_hex(notice->bytes),
            to_hex(from_hex(std::string(kControlHeader) + "05 13 0a d8 00 00 00 00 00 00 00 00")));
}

// The client never sends anything here, so delivery rests on the explicit target and not on a
// remembered last client.
TEST(AccessServer, SendsToAGivenAddress) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  auto sent = server->send_keepalive_reply(kSsid, {Endpoint{"127.0.0.1", client.port()}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(to_hex(reply->bytes),
            to_hex(from_hex(std::string(kControlHeader) + "05 1d 0a 0d 00 00 00 00 00 00 00 00 00 00")));
  // 999 is not a valid IPv4 octet, so the send must fail with an error rather than fall back to
  // another address.
  EXPECT_FALSE(server->send_raw(Bytes{1}, {Endpoint{"999.0.0.1", 5}}).has_value());
  // Unknown has no code and cannot be written.
  EXPECT_FALSE(server->send_control(fk::Unknown{}, kSsid, {Endpoint{"127.0.0.1", client.port()}}).has_value());
}

// The extra bits are combined with the control flag 0x80: 0x80 with 0x11 gives 0x91, the flags
// value the engine's keepalive carries.
TEST(AccessServer, ControlFramesCarryExtraFlagBits) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  ASSERT_TRUE(server->send_control(fk::Control0A06{}, kSsid, {Endpoint{"127.0.0.1", client.port()}}, 0x11));
  auto frame = client.receive();
  ASSERT_TRUE(frame.has_value());
  // Flags 0x91 XOR 5.
  EXPECT_EQ(to_hex(frame->bytes), to_hex(from_hex("15 04 07 06 01 00 03 02 0d 94 05 0b 0a 06")));
}

// The 32 bytes 00 to 1f, built in a lambda so that the constant can be filled by a loop and still
// be const.
const Bytes kKey = [] {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}();
// Twelve bytes, the nonce size of ChaCha20-Poly1305. A sealed frame has no room for it, being just
// header, packet and tag, so both ends must be given the same nonce beforehand.
const Bytes kNonce = from_hex("000000090000004a00000000");
// A 20-byte IPv4 header, 10.0.0.1 -> 10.0.0.2.
const Bytes kPacket = from_hex("4500001400004000401100000a0000010a000002");

AccessServerConfig chacha_config() {
  AccessServerConfig config;
  config.method = "chacha20";
  config.key = kKey;
  config.nonce = kNonce;
  return config;
}

// The reported size is that of the whole frame: the 20-byte packet, the 12-byte header and the
// 16-byte tag make 48.
TEST(AccessServer, InjectsASealedDataFrame) {
  auto server = start(chacha_config());
  ASSERT_TRUE(server);
  UdpClient client;
  auto sent = server->send_data(kPacket, kSsid, 2, {Endpoint{"127.0.0.1", client.port()}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, kPacket.size() + 28);

  auto frame = client.receive();
  ASSERT_TRUE(frame.has_value());
  // Header: marker, ssid, flags 0x40 (class 2) XOR 5, length 48. Body: ChaCha20-Poly1305 of
  // the packet under kKey/kNonce with no associated data, then the tag, computed elsewhere.
  EXPECT_EQ(to_hex(frame->bytes), to_hex(from_hex("15 04 07 06 01 00 03 02 0d 45 05 35"
                                                  "55f1e7f0d13b1915101edd1fa92071c5cdd1f4c5"
                                                  "98d307856afb1753302c49aafd233a29")));
}

// In plain mode the packet follows the header as it is: 12 and 20 make 32, so the length's low
// byte is 0x20 XOR 5, or 25. The flags byte is also 25, because class 1 is 0x20; a class takes the
// value times 0x20.
TEST(AccessServer, InjectsPlainDataWithoutATag) {
  AccessServerConfig config;
  config.method = "plain";
  auto server = start(config);
  ASSERT_TRUE(server);
  UdpClient client;
  ASSERT_TRUE(server->send_data(kPacket, kSsid, 1, {Endpoint{"127.0.0.1", client.port()}}));
  auto frame = client.receive();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(to_hex(frame->bytes), to_hex(from_hex("15 04 07 06 01 00 03 02 0d 25 05 25")) + to_hex(kPacket));
}

// The uplink's way of building a data frame.
Bytes client_data_frame(const Bytes& packet, std::uint8_t qos_class) {
  // Laid out as 12 header bytes, the packet and 16 tag bytes. The packet is copied in first
  // because encryption works in place on the middle part; the tag comes back separately and is put
  // behind it.
  Bytes frame(12 + packet.size() + 16, 0);
  std::copy(packet.begin(), packet.end(), frame.begin() + 12);
  auto tag =
      tp::crypt::x86::client_encrypt_in_place(std::span(frame).subspan(12, packet.size()), "chacha20", kKey, kNonce);
  EXPECT_TRUE(tag.has_value() && tag->has_value());
  std::copy((*tag)->begin(), (*tag)->end(), frame.begin() + 12 + static_cast<std::ptrdiff_t>(packet.size()));
  // The builder is handed just the first 12 bytes, so writing the header cannot touch the
  // ciphertext or the tag. The packet and tag sizes are passed in because the length field has to
  // count them: 12, 20 and 16 give 48.
  tp::PacketBuilder builder{std::nullopt, std::span(frame).first(12), kSsid, 9};
  EXPECT_TRUE(builder.fill_proxy_header(packet.size(), 16, qos_class).has_value());
  return frame;
}

TEST(AccessServer, OpensReceivedDataFrames) {
  auto server = start(chacha_config());
  ASSERT_TRUE(server);
  UdpClient client;
  client.send_to(server->port(), client_data_frame(kPacket, 3));

  auto frame = server->wait_for(testing_support::data_frame(), 2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->ssid, kSsid);
  // The recorded length still counts header and tag, while the payload compared below is the
  // opened packet alone. Class 3 gives flags 0x60.
  EXPECT_EQ(frame->length, kPacket.size() + 28);
  EXPECT_EQ(frame->flags, 0x60);
  EXPECT_EQ(frame->qos_class, 3);
  ASSERT_TRUE(frame->payload.has_value()) << frame->decrypt_error.value_or("");
  EXPECT_EQ(*frame->payload, kPacket);
  EXPECT_FALSE(frame->kind.has_value());
  // Data frames are never answered.
  EXPECT_FALSE(client.receive(200ms).has_value());
}

// A data frame that fails to open is still recorded: its header gives the class, and an error
// stands in place of the payload.
TEST(AccessServer, RecordsWhyADataFrameDidNotOpen) {
  auto server = start(chacha_config());
  ASSERT_TRUE(server);
  UdpClient client;
  Bytes tampered = client_data_frame(kPacket, 1);
  // Flips one bit in the last byte of the tag. The ciphertext is untouched, so it is the
  // authentication that must fail.
  tampered.back() ^= 1;
  client.send_to(server->port(), tampered);

  auto frame = server->wait_for(testing_support::data_frame(), 2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->qos_class, 1);
  EXPECT_FALSE(frame->payload.has_value());
  EXPECT_TRUE(frame->decrypt_error.has_value());

  // The cipher can change mid-test, e.g. when the engine is given a new record.
  server->set_cipher("plain", {}, {});
  client.send_to(server->port(), tampered);
  // The count includes the frame recorded under the old cipher, so 2 means that the resent one has
  // arrived; it is then the last in the list.
  ASSERT_TRUE(server->wait_for_count(testing_support::data_frame(), 2, 2s));
  // With no cipher, everything behind the header is payload, so the 16 tag bytes now count: 20 and
  // 16 make 36. The altered bit goes unnoticed because plain mode checks no tag.
  EXPECT_EQ(server->frames(testing_support::data_frame()).back().payload->size(), kPacket.size() + 16);
}

// A client that batches its sends with UDP GSO hands the kernel several datagrams in one buffer,
// and on loopback they reach the server's socket, which reads with GRO, in one piece with their
// size beside it. Each is a frame of its own all the same: recorded whole and in order, opened,
// and answered, the shorter last one too.
TEST(AccessServer, EachDatagramOfASegmentedSendIsAFrameOfItsOwn) {
  auto server = start(chacha_config());
  ASSERT_TRUE(server);
  UdpClient client;
  std::vector<Bytes> datagrams;
  for (std::uint8_t i = 0; i < 5; ++i) {
    Bytes packet = kPacket;
    // The packet's last byte becomes its index, so that the order can be checked from the
    // decrypted contents. The class runs 0, 1, 2, 3 and then 0 again.
    packet.back() = i;
    datagrams.push_back(client_data_frame(packet, static_cast<std::uint8_t>(i % 4)));
  }
  datagrams.push_back(kClientKeepalive);
  // Segmentation cuts the buffer into pieces of one size and lets only the last be shorter. The
  // keepalive's 24 bytes against 48 for the others make it a valid last piece and exercise that
  // case.
  ASSERT_LT(kClientKeepalive.size(), datagrams.front().size());
  auto sent = testing_support::send_segmented(client.fd(), server->endpoint(), datagrams);
  ASSERT_TRUE(sent.has_value()) << sent.error();

  ASSERT_TRUE(server->wait_for_count(testing_support::any_frame(), datagrams.size(), 2s));
  const auto frames = server->frames();
  ASSERT_EQ(frames.size(), datagrams.size());
  // Stops one short of the end: the last frame is the keepalive, which has no payload and is
  // checked after the loop.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(to_hex(frames[i].raw), to_hex(datagrams[i])) << "datagram " << i;
    EXPECT_EQ(frames[i].source, (Endpoint{"127.0.0.1", client.port()}));
    EXPECT_EQ(frames[i].qos_class, i % 4);
    ASSERT_TRUE(frames[i].payload.has_value()) << frames[i].decrypt_error.value_or("");
    EXPECT_EQ(frames[i].payload->back(), i);
  }
  EXPECT_EQ(to_hex(frames.back().raw), to_hex(kClientKeepalive));
  EXPECT_TRUE(frames.back().is<fk::KeepaliveRequest>());
  // Data frames get no answer, so the first datagram to come back must be the keepalive's reply.
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(testing_support::decode_frame(reply->bytes, "plain", {}, {}).is<fk::KeepaliveReply>());
}

struct MalformedCase {
  const char* name;
  Bytes datagram;
  tp::FrameError::Kind error;
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// A datagram whose header cannot be read is kept with its raw bytes and the reason, is classed as
// neither data nor control, and gets no answer. The any_frame filter has to match such records
// too, or the wait would time out.
TEST_P(Malformed, IsRecordedWithItsHeaderError) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  client.send_to(server->port(), GetParam().datagram);
  auto frame = server->wait_for(testing_support::any_frame(), 2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->raw, GetParam().datagram);
  ASSERT_TRUE(frame->header_error.has_value());
  EXPECT_EQ(frame->header_error->kind(), GetParam().error);
  EXPECT_FALSE(frame->is_data());
  EXPECT_FALSE(frame->kind.has_value());
  EXPECT_FALSE(client.receive(200ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, Malformed,
    ::testing::Values(MalformedCase{"Empty", {}, tp::FrameError::Kind::SizeError},
                      MalformedCase{"FiveBytes", from_hex("15 04 07 06 01"), tp::FrameError::Kind::SizeError},
                      // Marker 3 carries no mask, even with a well-formed register body behind it.
                      MalformedCase{"MarkerBelowFour", from_hex("03 04 07 06 01 00 03 02 0d 85 05 0b 0a 02"),
                                    tp::FrameError::Kind::MaskNotSet}),
    [](const auto& test) { return std::string(test.param.name); });

// The bytes go out with no header, mask or length check, which lets a test send an engine
// something that is not a frame at all.
TEST(AccessServer, SendsRawBytesUnchanged) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  const Bytes raw = from_hex("00 01 02 ff fe");
  auto sent = server->send_raw(raw, {Endpoint{"127.0.0.1", client.port()}});
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, raw.size());
  auto got = client.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, raw);
}

// The secondary socket lets the server send from a port the client has never spoken to. It does
// not answer what it receives, and it shares the last client with the main socket without ever
// changing it.
TEST(AccessServer, SecondarySocketIsAnotherSender) {
  AccessServerConfig config;
  config.secondary_socket = true;
  auto server = start(config);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->secondary_port().has_value());
  EXPECT_NE(*server->secondary_port(), server->port());

  UdpClient client;
  client.send_to(server->port(), kClientKeepalive);
  // Reading this reply also empties the client's queue, so that the next datagram received is the
  // one from the secondary socket.
  ASSERT_TRUE(client.receive().has_value());  // the main socket's reply

  // Through the secondary socket, to the last client of the main socket.
  ASSERT_TRUE(server->send_register_reply(kSsid, {std::nullopt, true}));
  auto foreign = client.receive();
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->from_port, *server->secondary_port());

  // What reaches the secondary socket is recorded as such and never answered, and does not
  // become the last client.
  UdpClient other;
  other.send_to(*server->secondary_port(), kClientKeepalive);
  auto frame = server->wait_for([](const ReceivedFrame& f) { return f.on_secondary; }, 2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->is<fk::KeepaliveRequest>());
  EXPECT_FALSE(other.receive(200ms).has_value());
  EXPECT_EQ(server->last_client(), (Endpoint{"127.0.0.1", client.port()}));
}

// Asking for the secondary socket when none was configured is an error. The server must not
// quietly use the main one, as the test would then see the wrong sender.
TEST(AccessServer, SecondarySendFailsWithoutTheSocket) {
  auto server = start();
  ASSERT_TRUE(server);
  UdpClient client;
  EXPECT_FALSE(server->send_raw(Bytes{1}, {Endpoint{"127.0.0.1", client.port()}, true}).has_value());
}

// Two servers in one process keep separate ports, modes and records. The silent partner still
// records both of its registrations, so a test can see that a client tried it, while the one reply
// comes from the primary.
TEST(AccessServer, TwoInstancesFormAHighAvailabilityPair) {
  auto primary = start();
  auto partner = start();
  ASSERT_TRUE(primary && partner);
  EXPECT_NE(primary->port(), partner->port());
  partner->set_register_mode(RegisterMode::Silent);

  UdpClient client;
  const Bytes request = register_frame(kSsid, kToken);
  client.send_to(partner->port(), request);
  client.send_to(partner->port(), request);
  client.send_to(primary->port(), request);

  // Both waits come before the exact counts below, because the two servers take in their datagrams
  // independently of the test.
  ASSERT_TRUE(partner->wait_for_count(testing_support::control_frame<fk::RegisterRequest>(), 2, 2s));
  ASSERT_TRUE(primary->wait_for(testing_support::any_frame(), 2s).has_value());
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->from_port, primary->port());
  EXPECT_EQ(primary->frames().size(), 1u);
  EXPECT_EQ(partner->frames().size(), 2u);
}

TEST(AccessServer, WaitClearAndHook) {
  auto server = start();
  ASSERT_TRUE(server);
  // Atomic because the hook is called from the server's side, which may not be the test's own
  // thread.
  std::atomic<int> hooked{0};
  server->set_frame_hook([&hooked](const ReceivedFrame& f) {
    if (f.is<fk::KeepaliveRequest>()) ++hooked;
  });
  EXPECT_FALSE(server->wait_for(testing_support::any_frame(), 50ms).has_value());

  UdpClient client;
  client.send_to(server->port(), kClientKeepalive);
  client.send_to(server->port(), register_frame(kSsid, kToken));
  // Both frames must be in before the list is copied. They come from one socket over loopback, and
  // the checks below expect them in the order sent.
  ASSERT_TRUE(server->wait_for_count(testing_support::any_frame(), 2, 2s));
  auto recorded = server->frames();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0].is<fk::KeepaliveRequest>());
  EXPECT_TRUE(recorded[1].is<fk::RegisterRequest>());
  EXPECT_LE(recorded[0].at, recorded[1].at);
  EXPECT_EQ(server->count(testing_support::control_frame<fk::RegisterRequest>()), 1u);

  server->clear();
  EXPECT_TRUE(server->frames().empty());
  // This wait has to run out: after clear the two earlier frames no longer satisfy any_frame.
  EXPECT_FALSE(server->wait_for(testing_support::any_frame(), 50ms).has_value());
  client.send_to(server->port(), kClientKeepalive);
  EXPECT_TRUE(server->wait_for(testing_support::control_frame<fk::KeepaliveRequest>(), 2s).has_value());
  // The hook holds a reference to the counter, which is destroyed before the server because it was
  // declared after it. Removing the hook first keeps a late frame from reaching a dead variable.
  server->set_frame_hook(nullptr);
  // One keepalive came before clear and one after, so clearing the records leaves the hook in
  // place. The registration is not counted.
  EXPECT_EQ(hooked.load(), 2);
}

TEST(AccessServer, DescribesFramesOnOneLine) {
  auto keepalive = testing_support::decode_frame(kClientKeepalive, "plain", {}, {});
  // Decoding sees just the bytes, so the source has to be filled in by hand before the exact line
  // can be compared.
  keepalive.source = Endpoint{"127.0.0.1", 4000};
  EXPECT_EQ(testing_support::describe(keepalive),
            "127.0.0.1:4000 24B len=24 ssid=1234605616436508552 flags=0x91 KeepaliveRequest value=0x20803 byte1=1 "
            "byte2=0");
  auto data = testing_support::decode_frame(client_data_frame(kPacket, 2), "chacha20", kKey, kNonce);
  // A substring search suffices here, as this frame was given no source and the line's beginning
  // is not under test.
  EXPECT_NE(testing_support::describe(data).find("data class=2 payload=20B"), std::string::npos);
  // Two bytes are too few for a header, yet decoding still returns a frame, which describe can
  // then print as malformed.
  auto bad = testing_support::decode_frame(from_hex("01 02"), "plain", {}, {});
  EXPECT_NE(testing_support::describe(bad).find("malformed"), std::string::npos);
}

// Puts the client's address in front of the expected text. The port is chosen by the kernel at run
// time, so it cannot be part of a literal.
std::string fmt_line(std::uint16_t client_port, const std::string& rest) {
  return "127.0.0.1:" + std::to_string(client_port) + " " + rest;
}

// Runs the server as a separate program and checks both its network answers and its printed lines.
// The reply carries the ssid 42 from the command line, while the printed line shows the ssid the
// client sent.
TEST(AccessServerProgram, AnswersAndPrintsOneLinePerFrame) {
  const auto program = testing_support::peer_program("telvo_access_server_peer");
  if (!program) GTEST_SKIP() << "telvo_access_server_peer is not built beside this test";
  testing_support::PeerProcess peer;
  ASSERT_TRUE(peer.start(*program, {"--port", "0", "--ssid", "42", "--method", "chacha20", "--key", to_hex(kKey),
                                    "--nonce", to_hex(kNonce)}));
  // With port 0 on the command line, this first line of output is the one place to learn the real
  // port, so it must be read before anything is sent.
  const auto listening = peer.line();
  ASSERT_TRUE(listening.has_value());
  const std::string prefix = "listening on 127.0.0.1:";
  // A search backwards from position 0 can match only at the very start, so this is a prefix test.
  ASSERT_EQ(listening->rfind(prefix, 0), 0u) << *listening;
  const auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(prefix.size())));

  UdpClient client;
  client.send_to(port, kClientKeepalive);
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  const auto decoded = testing_support::decode_frame(reply->bytes, "plain", {}, {});
  EXPECT_EQ(decoded.ssid, 42u);
  EXPECT_TRUE(decoded.is<fk::KeepaliveReply>());
  EXPECT_EQ(peer.line(), fmt_line(client.port(),
                                  "24B len=24 ssid=1234605616436508552 flags=0x91 KeepaliveRequest "
                                  "value=0x20803 byte1=1 byte2=0"));

  client.send_to(port, client_data_frame(kPacket, 2));
  EXPECT_EQ(peer.line(), fmt_line(client.port(),
                                  "48B len=48 ssid=" + std::to_string(kSsid) + " flags=0x40 data class=2 payload=20B"));
  // The program must end with status 0 on SIGTERM, so it has to handle the signal rather than be
  // killed by it.
  EXPECT_EQ(peer.finish(SIGTERM), 0);
}

TEST(AccessServerProgram, RefusesBadArguments) {
  const auto program = testing_support::peer_program("telvo_access_server_peer");
  if (!program) GTEST_SKIP() << "telvo_access_server_peer is not built beside this test";
  // Port 0 is accepted, as the test above shows, so in the cases that include it the refusal must
  // come from the argument after it.
  const std::vector<std::vector<std::string>> cases = {
      {},                                       // no port
      {"--port"},                               // no value
      {"--port", "65536"},                      // out of range
      {"--port", "0", "--ssid", "x"},           // not a number
      {"--port", "0", "--key", "abc"},          // odd hex
      {"--port", "0", "--key", "00"},           // not 32 bytes
      {"--port", "0", "--method", "ChaCha20"},  // unknown method
      {"--port", "0", "--what"},                // unknown argument
  };
  for (const auto& args : cases) {
    testing_support::PeerProcess peer;
    ASSERT_TRUE(peer.start(*program, args));
    // Given 0 where the other test passes SIGTERM, because the program is expected to end by
    // itself. Status 2 marks a refused command line, and the arguments are printed to show which
    // case failed.
    EXPECT_EQ(peer.finish(0), 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
