// The real TUN device. main() moves the whole process into a network namespace of its own
// first, so every interface made here vanishes with the process and the host's are never seen.
// Without the rights for that (not root) or without /dev/net/tun, every case skips.
#include "telvo_protocol/tun/platform/linux/device.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace telvo_protocol::tun;
using platform::linux::device::Device;
using telvo_protocol::Fd;

namespace {

// Empty means the cases may run. main fills it before the tests start, and nothing changes it
// afterwards.
std::string g_skip_reason;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the case would carry on. It has to come before anything that touches
// the device.
#define SKIP_WITHOUT_NETNS()                                   \
  do {                                                         \
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason; \
  } while (0)

// Interface ioctls need some socket to be issued on, and the kernel looks the name up in the
// network namespace that socket was created in. Since main has already switched namespaces, these
// requests see just the test interfaces. The returned Fd owns the descriptor.
Fd control_socket() {
  return Fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
}

ifreq named_request(const std::string& name) {
  ifreq ifr{};
  // Copying at most IFNAMSIZ - 1 characters into a zeroed structure leaves the final zero in
  // place; a longer name is cut to 15 characters.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

// A missing interface comes back as nullopt, not as zero flags, so callers can tell "gone" from
// "down".
std::optional<short> interface_flags(const std::string& name) {
  Fd s = control_socket();
  ifreq ifr = named_request(name);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return std::nullopt;
  return ifr.ifr_flags;
}

std::optional<int> interface_mtu(const std::string& name) {
  Fd s = control_socket();
  ifreq ifr = named_request(name);
  if (::ioctl(s.get(), SIOCGIFMTU, &ifr) < 0) return std::nullopt;
  return ifr.ifr_mtu;
}

// SIOCGIFADDR, SIOCGIFDSTADDR or SIOCGIFNETMASK, as dotted text.
std::string interface_address(const std::string& name, unsigned long op) {
  Fd s = control_socket();
  ifreq ifr = named_request(name);
  // The error text goes into the result, so a failed comparison with an address prints the reason
  // next to the expected value.
  if (::ioctl(s.get(), op, &ifr) < 0) return std::string("error: ") + std::strerror(errno);
  sockaddr_in sin;
  // The address, peer and netmask replies share one union in ifreq, so reading ifr_addr is right
  // for each of the three requests. Copying avoids reading a sockaddr through a pointer of another
  // type.
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return text;
}

// The count includes ".", ".." and the descriptor that opendir itself holds, so three open
// descriptors give 6. The surplus is the same on each call, which makes two counts comparable but
// a single one meaningless. If the directory can't be opened the result is 0.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Creates the device or fails the case; `var` names the device for the rest of the case.
#define ASSERT_CREATE(var, config)                                 \
  auto var##_made = Device::create(config);                        \
  ASSERT_TRUE(var##_made) << error::to_string(var##_made.error()); \
  [[maybe_unused]] Device& var = *var##_made

// enabled stays unset here, so cases that need the interface up must say so. Without packet
// information a read starts directly with the IP header. The fixed name works across cases because
// the interface disappears when its device is destroyed.
TunConfiguration utun9() {
  TunConfiguration c;
  c.name = "utun9";
  c.packet_information = false;
  return c;
}

// 10.9.0.1 here, 10.9.0.2 the peer, up: what the daemon ends up with after connecting.
TunConfiguration point_to_point() {
  TunConfiguration c = utun9();
  c.address = Ipv4Address{10, 9, 0, 1};
  c.destination = Ipv4Address{10, 9, 0, 2};
  c.netmask = Ipv4Address{255, 255, 255, 255};
  c.enabled = true;
  return c;
}

// The port is given in host order and converted here. The text must be a valid dotted address: the
// conversion result is not checked, and a bad one would leave 0.0.0.0.
sockaddr_in endpoint(const char* ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sin.sin_addr);
  return sin;
}

// False covers both a timeout and a failed poll. True means poll reported some event, which may be
// an error condition and not data, so callers still check the read that follows.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Builds the value from single bytes, so neither the host's byte order nor the alignment of p
// matters: 0x08, 0x00 gives 0x0800.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

TEST(TunCreate, NamedUpWithoutPacketInformation) {
  SKIP_WITHOUT_NETNS();
  TunConfiguration c = utun9();
  c.enabled = true;
  ASSERT_CREATE(dev, c);
  EXPECT_EQ(dev.name(), "utun9");
  ASSERT_EQ(dev.queues().size(), 1u);
  EXPECT_FALSE(dev.queues()[0].packet_information);
  // The device's own descriptor is that of its first queue, which is why the traffic cases can
  // poll it and then call read.
  EXPECT_EQ(dev.as_raw_fd(), dev.queues()[0].tun.get());
  EXPECT_TRUE(dev.ctl().valid());
  EXPECT_NE(::if_nametoindex("utun9"), 0u);
  auto flags = interface_flags("utun9");
  ASSERT_TRUE(flags);
  EXPECT_TRUE(*flags & IFF_UP);
  // Descriptors must not leak into programs the daemon starts.
  EXPECT_TRUE(::fcntl(dev.as_raw_fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(dev.ctl().get(), F_GETFD) & FD_CLOEXEC);
  // The kernel's view of the attachment.
  ifreq ifr{};
  ASSERT_EQ(::ioctl(dev.as_raw_fd(), TUNGETIFF, &ifr), 0);
  // The mask keeps the mode bits and drops others the kernel may report. A single queue must
  // attach without IFF_MULTI_QUEUE.
  EXPECT_EQ(ifr.ifr_flags & (IFF_TUN | IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE), IFF_TUN | IFF_NO_PI);
}

TEST(TunCreate, WithoutANameTheKernelChoosesOne) {
  SKIP_WITHOUT_NETNS();
  TunConfiguration c;
  ASSERT_CREATE(dev, c);
  // At least one character must follow "tun"; otherwise the digit check below would pass on a bare
  // prefix.
  ASSERT_GT(dev.name().size(), 3u);
  EXPECT_EQ(dev.name().substr(0, 3), "tun") << dev.name();
  // npos means that no character from position 3 on is something other than a digit.
  EXPECT_EQ(dev.name().find_first_not_of("0123456789", 3), std::string::npos) << dev.name();
  EXPECT_NE(::if_nametoindex(dev.name().c_str()), 0u);
  // An empty name means the same.
  c.name = "";
  // The first device is still open at this point, so its name is taken and the kernel has to pick
  // another.
  ASSERT_CREATE(second, c);
  EXPECT_EQ(second.name().substr(0, 3), "tun") << second.name();
  EXPECT_NE(second.name(), dev.name());
}

TEST(TunCreate, AddressWithoutEnabledLeavesTheInterfaceDown) {
  SKIP_WITHOUT_NETNS();
  TunConfiguration c = utun9();
  c.address = Ipv4Address{10, 9, 0, 1};
  c.netmask = Ipv4Address{255, 255, 255, 0};
  ASSERT_CREATE(dev, c);
  auto flags = interface_flags("utun9");
  ASSERT_TRUE(flags);
  EXPECT_FALSE(*flags & IFF_UP);
  // Address and netmask can be read back while the interface is down, so this shows they were
  // applied without bringing it up.
  EXPECT_EQ(interface_address("utun9", SIOCGIFADDR), "10.9.0.1");
  EXPECT_EQ(interface_address("utun9", SIOCGIFNETMASK), "255.255.255.0");
}

TEST(TunCreate, EnabledFalseTakesItDown) {
  SKIP_WITHOUT_NETNS();
  TunConfiguration c = utun9();
  // Set to false explicitly, where the case above leaves it unset; both must end with the
  // interface down.
  c.enabled = false;
  ASSERT_CREATE(dev, c);
  auto flags = interface_flags("utun9");
  ASSERT_TRUE(flags);
  EXPECT_FALSE(*flags & IFF_UP);
}

TEST(TunCreate, FullConfigurationIsApplied) {
  SKIP_WITHOUT_NETNS();
  TunConfiguration c = point_to_point();
  // Linux gives a new address on a point-to-point interface an all-ones mask by itself, so the
  // wider mask here can come only from the configuration. The MTU of 1380 likewise differs from
  // the default of 1500.
  c.netmask = Ipv4Address{255, 255, 255, 0};
  c.mtu = 1380;
  ASSERT_CREATE(dev, c);
  EXPECT_EQ(interface_address("utun9", SIOCGIFADDR), "10.9.0.1");
  EXPECT_EQ(interface_address("utun9", SIOCGIFDSTADDR), "10.9.0.2");
  EXPECT_EQ(interface_address("utun9", SIOCGIFNETMASK), "255.255.255.0");
  EXPECT_EQ(interface_mtu("utun9"), 1380);
  auto flags = interface_flags("utun9");
  ASSERT_TRUE(flags);
  EXPECT_TRUE(*flags & IFF_UP);
}

TEST(TunCreate, TwoQueuesAttachToOneInterface) {
  SKIP_WITHOUT_NETNS();
  TunConfiguration c = utun9();
  c.queues = 2;
  ASSERT_CREATE(dev, c);
  ASSERT_EQ(dev.queues().size(), 2u);
  // Two separate descriptors, while the loop below asks the kernel about each and expects the same
  // interface name from both.
  EXPECT_NE(dev.queues()[0].tun.get(), dev.queues()[1].tun.get());
  for (const auto& q : dev.queues()) {
    ifreq ifr{};
    ASSERT_EQ(::ioctl(q.tun.get(), TUNGETIFF, &ifr), 0) << std::strerror(errno);
    EXPECT_STREQ(ifr.ifr_name, "utun9");
    EXPECT_TRUE(ifr.ifr_flags & IFF_MULTI_QUEUE);
  }
}

// A configuration step the kernel refuses drops the half-made device: no interface, no
// descriptor left behind.
TEST(TunCreate, FailedConfigurationLeavesNothingBehind) {
  SKIP_WITHOUT_NETNS();
  // Counted before the device exists and compared at the end, so a descriptor left open by the
  // failed creation would show as a difference.
  const std::size_t before = open_descriptors();
  TunConfiguration c = utun9();
  c.address = Ipv4Address{10, 9, 0, 1};
  c.mtu = -1;
  // Called directly and not through ASSERT_CREATE, which would fail the case on the error that is
  // wanted here.
  auto dev = Device::create(c);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(dev.error().os_error(), EINVAL) << error::to_string(dev.error());
  EXPECT_EQ(::if_nametoindex("utun9"), 0u);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(TunConfigure, SettersReadBack) {
  SKIP_WITHOUT_NETNS();
  ASSERT_CREATE(dev, utun9());
  telvo_protocol::tun::device::Device& cfg = dev;  // through the configuration interface, as the daemon does
  // The address has to come first. Linux refuses a netmask or peer address on an interface that
  // has no address yet, and setting the address again would reset both.
  ASSERT_TRUE(cfg.set_address({10, 20, 30, 1}));
  ASSERT_TRUE(cfg.set_netmask({255, 255, 0, 0}));
  ASSERT_TRUE(cfg.set_destination({10, 20, 30, 2}));
  ASSERT_TRUE(cfg.set_mtu(1280));
  EXPECT_EQ(interface_address("utun9", SIOCGIFADDR), "10.20.30.1");
  EXPECT_EQ(interface_address("utun9", SIOCGIFNETMASK), "255.255.0.0");
  EXPECT_EQ(interface_address("utun9", SIOCGIFDSTADDR), "10.20.30.2");
  EXPECT_EQ(interface_mtu("utun9"), 1280);
}

class TunRefusedMtu : public ::testing::TestWithParam<std::int32_t> {};
// Zero, a negative number and 1073741824, which is far above the largest MTU the interface
// accepts.
INSTANTIATE_TEST_SUITE_P(Values, TunRefusedMtu, ::testing::Values(0, -1, 1 << 30));

TEST_P(TunRefusedMtu, FailsWithIoAndKeepsTheOldMtu) {
  SKIP_WITHOUT_NETNS();
  ASSERT_CREATE(dev, utun9());
  // A value other than the default of 1500, so that the last check can tell "kept" from "reset to
  // the default".
  ASSERT_TRUE(dev.set_mtu(1400));
  auto r = dev.set_mtu(GetParam());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
  // The exact number is left open; it just must be a real system error.
  EXPECT_NE(r.error().os_error(), 0);
  EXPECT_EQ(interface_mtu("utun9"), 1400);
}

TEST(TunConfigure, WithoutTheInterfaceTheIoctlErrorComesBack) {
  SKIP_WITHOUT_NETNS();
  ASSERT_CREATE(dev, utun9());
  // Renaming it (allowed while down) makes the device's name stale; the kernel's ENODEV must
  // come back as is.
  {
    Fd s = control_socket();
    ifreq rename = named_request("utun9");
    // The request carries the old name in ifr_name and the new one in ifr_newname. The structure
    // was zeroed by named_request, so the new name stays terminated.
    std::strncpy(rename.ifr_newname, "utun8", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s.get(), SIOCSIFNAME, &rename), 0) << std::strerror(errno);
  }
  auto r = dev.set_mtu(1300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), ENODEV);
  // Fixes the wording of the message as well: the system's text followed by the number in
  // brackets.
  EXPECT_EQ(error::to_string(r.error()), "No such device (os error 19)");
}

TEST(TunTraffic, ReadYieldsOneIpv4Packet) {
  SKIP_WITHOUT_NETNS();
  ASSERT_CREATE(dev, point_to_point());
  Fd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ASSERT_TRUE(udp.valid());
  const sockaddr_in peer = endpoint("10.9.0.2", 5353);
  const std::string payload = "through the tunnel";
  // An ordinary datagram to the peer address is enough: configuring that peer gives the kernel a
  // route through the interface, so the packet comes out at the device's descriptor.
  ASSERT_EQ(::sendto(udp.get(), payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer),
                     sizeof peer),
            static_cast<ssize_t>(payload.size()))
      << std::strerror(errno);

  // The kernel may put its own IPv6 traffic (router solicitations) on the link as well.
  std::vector<std::uint8_t> buf(65536);
  // Up to 20 packets may be looked at, which bounds the case even when other traffic keeps coming.
  for (int tries = 0; tries < 20; ++tries) {
    ASSERT_TRUE(readable(dev.as_raw_fd(), 5000)) << "no packet on the device";
    auto n = dev.read(buf);
    ASSERT_TRUE(n) << error::to_string(n.error());
    ASSERT_GT(*n, 0u);
    // The version sits in the upper four bits of the first byte: 0x45 >> 4 is 4. Anything other
    // than 4 or 6 would mean that a header stands before the packet.
    if ((buf[0] >> 4) != 4) {
      EXPECT_EQ(buf[0] >> 4, 6) << "neither IPv4 nor IPv6: no packet-information header expected";
      continue;
    }
    // An IPv4 header of 20 bytes and a UDP header of 8 are the least a datagram can have; the
    // fixed offsets below rely on it.
    ASSERT_GE(*n, 28u);
    EXPECT_EQ(be16(&buf[2]), *n) << "one read is exactly one packet";
    EXPECT_EQ(buf[9], IPPROTO_UDP);
    // Bytes 12 to 15 hold the source address and bytes 16 to 19 the destination.
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 12, buf.begin() + 16), (std::vector<std::uint8_t>{10, 9, 0, 1}));
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 16, buf.begin() + 20), (std::vector<std::uint8_t>{10, 9, 0, 2}));
    // The lower four bits count 32-bit words: 0x45 gives 5, so the header is 20 bytes and the UDP
    // part starts there.
    const std::size_t ihl = (buf[0] & 0x0f) * 4u;
    EXPECT_EQ(be16(&buf[ihl + 2]), 5353);
    // The payload starts 8 bytes after the UDP header begins. With 18 bytes of text the packet is
    // 46 long and the text fills offsets 28 to 45.
    EXPECT_EQ(std::string(buf.begin() + static_cast<long>(ihl) + 8, buf.begin() + static_cast<long>(*n)), payload);
    return;
  }
  FAIL() << "the datagram never came out of the device";
}

// With the header switched on, each packet comes with the kernel's 4 bytes in front: flags, then
// the EtherType.
TEST(TunTraffic, PacketInformationHeaderPrecedesThePacket) {
  SKIP_WITHOUT_NETNS();
  TunConfiguration c = point_to_point();
  c.packet_information = true;
  ASSERT_CREATE(dev, c);
  EXPECT_TRUE(dev.queues()[0].packet_information);
  Fd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in peer = endpoint("10.9.0.2", 5353);
  ASSERT_EQ(::sendto(udp.get(), "pi", 2, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 2);
  std::vector<std::uint8_t> buf(65536);
  for (int tries = 0; tries < 20; ++tries) {
    ASSERT_TRUE(readable(dev.as_raw_fd(), 5000)) << "no packet on the device";
    auto n = dev.read(buf);
    ASSERT_TRUE(n) << error::to_string(n.error());
    ASSERT_GE(*n, 4u);
    // The EtherType is in the last two of the four header bytes, and 0x0800 is IPv4.
    if (be16(&buf[2]) != 0x0800) continue;  // the kernel's own IPv6 traffic
    ASSERT_GE(*n, 24u);
    EXPECT_EQ(buf[4] >> 4, 4);
    // The total length lies at offset 2 of the IP header, here 6 after the 4 extra bytes. The
    // datagram is 20 + 8 + 2 = 30 bytes, so the read returns 34 and the field says 30.
    EXPECT_EQ(be16(&buf[6]), *n - 4);
    return;
  }
  FAIL() << "the datagram never came out of the device";
}

// The Internet checksum over 16-bit words. The checksum field itself must be zero when this runs.
// An odd last byte would be left out, so len has to be even, as the 20-byte header is. Folding
// repeats because adding the carry can produce another one: 0x1ffff becomes 0x10000 and then 1.
std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += be16(p + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

TEST(TunTraffic, WrittenPacketReachesALocalSocket) {
  SKIP_WITHOUT_NETNS();
  ASSERT_CREATE(dev, point_to_point());
  Fd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in local = endpoint("10.9.0.1", 4242);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);

  const std::string payload = "back from the peer";
  // 20 bytes of IPv4 header, 8 of UDP header and 18 of text, 46 in all. Fields not set below stay
  // zero.
  std::vector<std::uint8_t> pkt(28 + payload.size(), 0);
  // Version 4 in the upper half and a header length of five 32-bit words in the lower, which is 20
  // bytes.
  pkt[0] = 0x45;
  pkt[2] = static_cast<std::uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<std::uint8_t>(pkt.size());
  pkt[8] = 64;
  pkt[9] = IPPROTO_UDP;
  const std::uint8_t src[] = {10, 9, 0, 2};
  const std::uint8_t dst[] = {10, 9, 0, 1};
  std::memcpy(&pkt[12], src, 4);
  std::memcpy(&pkt[16], dst, 4);
  // Computed after the other header fields are in place and while bytes 10 and 11 are still zero.
  // A later change to the header would make the kernel drop the packet.
  const std::uint16_t sum = ip_checksum(pkt.data(), 20);
  pkt[10] = static_cast<std::uint8_t>(sum >> 8);
  pkt[11] = static_cast<std::uint8_t>(sum);
  pkt[20] = 0x1f;  // source port 8000
  pkt[21] = 0x40;
  // 4242 is 0x1092, so the bytes are 0x10 and 0x92, high byte first.
  pkt[22] = 4242 >> 8;
  pkt[23] = 4242 & 0xff;
  // The UDP length counts its own 8-byte header too: 8 + 18 = 26.
  pkt[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  pkt[25] = static_cast<std::uint8_t>(8 + payload.size());
  // UDP checksum 0: none, which IPv4 allows.
  std::memcpy(&pkt[28], payload.data(), payload.size());

  // To the kernel a written packet is one that arrived on the interface, so it is delivered to the
  // bound socket. No extra header goes in front, as the configuration has packet information off.
  auto n = dev.write(pkt);
  ASSERT_TRUE(n) << error::to_string(n.error());
  EXPECT_EQ(*n, pkt.size());

  ASSERT_TRUE(readable(udp.get(), 5000)) << "the packet never reached the socket";
  char got[256];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t r = ::recvfrom(udp.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_GT(r, 0);
  // The received bytes have no terminating zero, so the length from recvfrom sets the end of the
  // text.
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(r)), payload);
  EXPECT_EQ(ntohs(from.sin_port), 8000);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "10.9.0.2");
}

TEST(TunTraffic, NonBlockingReadWithNothingWaitingWouldBlock) {
  SKIP_WITHOUT_NETNS();
  ASSERT_CREATE(dev, utun9());  // down, so nothing arrives
  std::vector<std::uint8_t> buf(2048);
  // Has to happen before the read, which would otherwise block for good on an interface that
  // carries no traffic.
  ASSERT_TRUE(dev.set_nonblock());
  EXPECT_TRUE(::fcntl(dev.as_raw_fd(), F_GETFL) & O_NONBLOCK);
  auto n = dev.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().os_error(), EAGAIN);
  EXPECT_EQ(error::to_string(n.error()), "Resource temporarily unavailable (os error 11)");
}

TEST(TunPoll, RegisteredDeviceReportsReadiness) {
  SKIP_WITHOUT_NETNS();
  ASSERT_CREATE(dev, point_to_point());
  ASSERT_TRUE(dev.set_nonblock());
  Fd ep{::epoll_create1(EPOLL_CLOEXEC)};
  ASSERT_TRUE(ep.valid());
  // An arbitrary value wider than it needs to be for a descriptor number, so getting it back shows
  // that epoll carries the caller's token.
  constexpr std::uint64_t kToken = 0x7e11'0001;
  ASSERT_TRUE(dev.register_with(ep.get(), kToken, EPOLLIN));
  // The poll's own errors come back: a second add is EEXIST.
  auto again = dev.register_with(ep.get(), kToken, EPOLLIN);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_error(), EEXIST);

  Fd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in peer = endpoint("10.9.0.2", 9);
  ASSERT_EQ(::sendto(udp.get(), "x", 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 1);
  epoll_event ev{};
  // The datagram just sent is never read, and with level-triggered polling the device stays
  // readable from here on.
  ASSERT_EQ(::epoll_wait(ep.get(), &ev, 1, 5000), 1);
  EXPECT_EQ(ev.data.u64, kToken);
  EXPECT_TRUE(ev.events & EPOLLIN);

  ASSERT_TRUE(dev.deregister(ep.get()));
  // The packet is still waiting, so a result of zero shows that the registration is gone. The
  // timeout of 0 returns at once.
  EXPECT_EQ(::epoll_wait(ep.get(), &ev, 1, 0), 0);
  auto gone = dev.deregister(ep.get());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_error(), ENOENT);
}

TEST(TunLifecycle, DroppingTheDeviceRemovesTheInterface) {
  SKIP_WITHOUT_NETNS();
  const std::size_t before = open_descriptors();
  TunConfiguration c = point_to_point();
  // With two queues the interface lasts as long as either descriptor is open, so one that is not
  // closed would keep it alive and fail the checks at the end.
  c.queues = 2;
  {
    ASSERT_CREATE(dev, c);
    EXPECT_NE(::if_nametoindex("utun9"), 0u);
    // dev refers to the object inside the creation result, which lives on in its moved-from state
    // until the block ends. Its destruction must not close the descriptors a second time.
    Device moved = std::move(dev);  // the move carries the descriptors; nothing closes early
    EXPECT_NE(::if_nametoindex("utun9"), 0u);
    EXPECT_EQ(moved.name(), "utun9");
  }
  // Checked after the block has destroyed both objects. A plain TUN interface goes away with its
  // last descriptor, so no explicit removal is needed.
  EXPECT_EQ(::if_nametoindex("utun9"), 0u);
  EXPECT_FALSE(interface_flags("utun9"));
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Runs before any test opens a socket, because sockets keep the namespace they were created in.
  // If it fails, the device check is not tried and the first reason is the one reported.
  if (::unshare(CLONE_NEWNET) != 0) {
    // errno is read straight after the failed call, before something else can overwrite it.
    g_skip_reason = std::string("cannot make a network namespace of our own: ") + std::strerror(errno);
  } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    g_skip_reason = std::string("/dev/net/tun unavailable: ") + std::strerror(errno);
  }
  // The tests are started even when a reason is set: each case then reports itself as skipped with
  // that text, and the run does not count as failed.
  return RUN_ALL_TESTS();
}
