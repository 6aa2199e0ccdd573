// Tests of the packet summary: real TUN packets and all their truncations, refused headers, IP addresses.
#include "telvo_protocol/utils/packet.hpp"

#include <testing/hex.hpp>

#include <gtest/gtest.h>

#include "testing/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>


namespace {

using telvo_protocol::utils::packet::IpAddress;
using telvo_protocol::utils::packet::PacketAnalyzer;
using telvo_protocol::utils::packet::TransportKind;
using testing_support::from_hex;

constexpr std::string_view kInvalid = "invalid data error:";
constexpr std::string_view kBadTcp = "Cannot make TCP packet: ";
constexpr std::string_view kBadUdp = "Cannot make UDP packet: ";

// Packets as a Linux stack writes them to a TUN device, checksums included.
// SYN 10.1.2.3:40000 -> 8.8.8.8:443 with MSS, SACK-permitted, timestamps and window scale.
const std::string kV4TcpSyn =
    "4500003c 1c464000 40060263 0a010203 08080808 9c4001bb 12345678 00000000 a002faf0 48120000"
    "020405b4 0402080a 0001e240 00000000 01030307";
// DNS query for example.com, 10.1.2.3:53000 -> 8.8.8.8:53.
const std::string kV4UdpDns =
    "45000039 2a2b4000 4011f475 0a010203 08080808 cf080035 00259917 abcd0100 00010000 00000000"
    "07657861 6d706c65 03636f6d 00000100 01";
// Echo request 10.1.2.3 -> 8.8.8.8.
const std::string kV4Icmp = "45000024 07074000 400117bf 0a010203 08080808 08006627 00420001 61626364 65666768";
// A bare ACK 192.168.1.10:51000 -> 93.184.216.34:80 behind a 4-byte router-alert option (IHL 6).
const std::string kV4TcpWithOption =
    "4600002c 1c464000 400691f4 c0a8010a 5db8d822 94040000 c7380050 00000001 00000000 5010faf0 f5cc0000";
// SYN [2001:db8::1]:40000 -> [2606:4700::1111]:443.
const std::string kV6TcpSyn =
    "60000000 00280640 20010db8 00000000 00000000 00000001 26064700 00000000 00000000 00001111"
    "9c4001bb 0badcafe 00000000 a002faf0 4a550000 020405b4 0402080a 0001e240 00000000 01030307";
// DNS query [2001:db8::1]:53000 -> [2001:4860:4860::8888]:53.
const std::string kV6UdpDns =
    "60000000 00251140 20010db8 00000000 00000000 00000001 20014860 48600000 00000000 00008888"
    "cf080035 00254e27 abcd0100 00010000 00000000 07657861 6d706c65 03636f6d 00000100 01";
// ICMPv6 echo request 2001:db8::1 -> 2001:db8::2.
const std::string kV6Icmp =
    "60000000 00103a40 20010db8 00000000 00000000 00000001 20010db8 00000000 00000000 00000002"
    "80009267 00420001 61626364 65666768";
// The same DNS query behind a hop-by-hop options header (next header 0).
const std::string kV6HopByHopUdp =
    "60000000 002d0040 20010db8 00000000 00000000 00000001 20010db8 00000000 00000000 00000002"
    "11000502 00000100 cf080035 002559b6 abcd0100 00010000 00000000 07657861 6d706c65 03636f6d 00000100 01";
// mDNS-port datagram between IPv4-mapped IPv6 addresses.
const std::string kV6MappedUdp =
    "60000000 00091140 00000000 00000000 0000ffff 0a010203 00000000 00000000 0000ffff 08080808"
    "14e914e9 000941f6 78";

// Exactly `n` bytes on the heap, so that AddressSanitizer catches a read past the packet.
std::vector<std::uint8_t> first(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

struct GoodPacket {
  const char* name;
  const std::string* hex;
  const char* source;
  const char* destination;
  std::uint16_t source_port;
  std::uint16_t destination_port;
  TransportKind kind;
  std::uint8_t version;
  // The fewest leading bytes that still read: the fixed headers that the analyzer checks.
  std::size_t headers;
};

void PrintTo(const GoodPacket& p, std::ostream* os) {
  *os << p.name;
}

class GoodPacketTest : public ::testing::TestWithParam<GoodPacket> {};

TEST_P(GoodPacketTest, Summarised) {
  const auto& p = GetParam();
  const auto bytes = from_hex(*p.hex);
  const auto summary = PacketAnalyzer::of_data(bytes);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->source_address().to_string(), p.source);
  EXPECT_EQ(summary->destination_address().to_string(), p.destination);
  EXPECT_EQ(summary->source_port(), p.source_port);
  EXPECT_EQ(summary->destination_port(), p.destination_port);
  EXPECT_EQ(summary->transport(), p.kind);
  EXPECT_EQ(summary->transport_kind(), static_cast<std::uint8_t>(p.kind));
  EXPECT_EQ(summary->ip_version(), p.version);
  EXPECT_EQ(summary->source_address().version(), p.version);
  EXPECT_EQ(summary->destination_address().version(), p.version);
}

// Every prefix of a real packet: refused with the right prefix while a checked header is cut,
// summarised as the whole packet from the end of the headers on; never a read past the end.
TEST_P(GoodPacketTest, EveryTruncation) {
  const auto& p = GetParam();
  const auto bytes = from_hex(*p.hex);
  const auto whole = PacketAnalyzer::of_data(bytes);
  ASSERT_TRUE(whole.has_value());
  const std::size_t ip_header = p.version == 4 ? 20 : 40;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const auto cut = first(bytes, n);
    const auto summary = PacketAnalyzer::of_data(cut);
    if (n == 0 || n < ip_header) {
      ASSERT_FALSE(summary.has_value());
      EXPECT_TRUE(summary.error().starts_with(kInvalid)) << summary.error();
    } else if (n < p.headers) {
      ASSERT_FALSE(summary.has_value());
      const auto prefix = p.kind == TransportKind::Tcp ? kBadTcp : kBadUdp;
      EXPECT_TRUE(summary.error().starts_with(prefix)) << summary.error();
    } else {
      ASSERT_TRUE(summary.has_value()) << summary.error();
      EXPECT_EQ(*summary, *whole);
    }
  }
}

TEST_P(GoodPacketTest, NoAllocation) {
  const auto bytes = from_hex(*GetParam().hex);
  testing_support::AllocationCount allocations;
  const auto summary = PacketAnalyzer::of_data(bytes);
  const std::size_t allocated = allocations.count();
  EXPECT_TRUE(summary.has_value());
  EXPECT_EQ(allocated, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, GoodPacketTest,
    ::testing::Values(
        GoodPacket{"v4_tcp_syn", &kV4TcpSyn, "10.1.2.3", "8.8.8.8", 40000, 443, TransportKind::Tcp, 4, 60},
        GoodPacket{"v4_udp_dns", &kV4UdpDns, "10.1.2.3", "8.8.8.8", 53000, 53, TransportKind::Udp, 4, 57},
        GoodPacket{"v4_icmp", &kV4Icmp, "10.1.2.3", "8.8.8.8", 0, 0, TransportKind::Other, 4, 20},
        GoodPacket{"v4_tcp_ip_option", &kV4TcpWithOption, "192.168.1.10", "93.184.216.34", 51000, 80,
                   TransportKind::Tcp, 4, 44},
        // IPv6 packets keep ports 0 even for TCP and UDP.
        GoodPacket{"v6_tcp_syn", &kV6TcpSyn, "2001:db8::1", "2606:4700::1111", 0, 0, TransportKind::Tcp, 6, 80},
        GoodPacket{"v6_udp_dns", &kV6UdpDns, "2001:db8::1", "2001:4860:4860::8888", 0, 0, TransportKind::Udp, 6, 77},
        GoodPacket{"v6_icmp", &kV6Icmp, "2001:db8::1", "2001:db8::2", 0, 0, TransportKind::Other, 6, 40},
        // Extension headers are not followed: the packet is neither TCP nor UDP.
        GoodPacket{"v6_hop_by_hop_udp", &kV6HopByHopUdp, "2001:db8::1", "2001:db8::2", 0, 0, TransportKind::Other, 6,
                   40},
        GoodPacket{"v6_mapped_udp", &kV6MappedUdp, "::ffff:10.1.2.3", "::ffff:8.8.8.8", 0, 0, TransportKind::Udp, 6,
                   49}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct BadPacket {
  const char* name;
  std::string hex;
  std::string_view prefix;
};

void PrintTo(const BadPacket& p, std::ostream* os) {
  *os << p.name;
}

class BadPacketTest : public ::testing::TestWithParam<BadPacket> {};

TEST_P(BadPacketTest, Refused) {
  const auto bytes = from_hex(GetParam().hex);
  const auto summary = PacketAnalyzer::of_data(bytes);
  ASSERT_FALSE(summary.has_value());
  const auto& text = summary.error();
  EXPECT_TRUE(text.starts_with(GetParam().prefix)) << text;
  // The view says what did not fit.
  EXPECT_GT(text.size(), GetParam().prefix.size()) << text;
}

// A 20-byte IPv4 header 10.1.2.3 -> 8.8.8.8 with the given first byte and protocol, then `rest`.
std::string v4(std::string_view first_byte, std::string_view protocol, std::string_view rest = "") {
  return std::string(first_byte) + "00 0000 0000 0000 40" + std::string(protocol) + " 0000 0a010203 08080808 " +
         std::string(rest);
}
// A 40-byte IPv6 header with the given next header, then `rest`.
std::string v6(std::string_view next_header, std::string_view rest = "") {
  return "60000000 0000" + std::string(next_header) +
         "40 20010db8000000000000000000000001 20010db8000000000000000000000002 " + std::string(rest);
}
const std::string kTcp20 = "9c4001bb 00000000 00000000 5002faf0 00000000";  // data offset 5
const std::string kUdp8 = "cf080035 0008 0000";

INSTANTIATE_TEST_SUITE_P(
    Packets, BadPacketTest,
    ::testing::Values(
        BadPacket{"empty", "", kInvalid}, BadPacket{"version_5", "50" + std::string(38, '0'), kInvalid},
        BadPacket{"version_0", std::string(40, '0'), kInvalid},
        BadPacket{"version_15", "f5" + std::string(78, '0'), kInvalid},
        // A version-6 first byte on a packet that is long enough only for IPv4.
        BadPacket{"v6_first_byte_on_v4_sized", "60" + std::string(58, '0'), kInvalid},
        BadPacket{"v4_19_bytes", "45000013 00000000 40010000 0a010203 080808", kInvalid},
        BadPacket{"v6_39_bytes", "6000000000003a4020010db8000000000000000000000001 20010db80000000000000000000000",
                  kInvalid},
        // The header-length field points past the end of the packet.
        BadPacket{"tcp_ihl_24_on_20", v4("46", "06"), kBadTcp}, BadPacket{"udp_ihl_24_on_20", v4("46", "11"), kBadUdp},
        BadPacket{"tcp_ihl_60_on_40", v4("4f", "06", kTcp20), kBadTcp},
        // A header length below 20 would put the transport header inside the IP header.
        // The bytes found there would even pass for a header (data offset 20, UDP length 20).
        BadPacket{"tcp_ihl_16", v4("44", "06", "9c4001bb 00000000 50000000 5002faf0 00000000"), kBadTcp},
        BadPacket{"udp_ihl_0", "40000000 00140000 40110000 0a010203 08080808 " + kUdp8, kBadUdp},
        // Too few bytes after the IP header for the fixed transport header.
        BadPacket{"tcp_19_after_header", v4("45", "06", "9c4001bb 00000000 00000000 5002faf0 000000"), kBadTcp},
        BadPacket{"udp_7_after_header", v4("45", "11", "cf080035 000700"), kBadUdp},
        // TCP data offset below 20 or past the segment.
        BadPacket{"tcp_offset_0", v4("45", "06", "9c4001bb 00000000 00000000 0002faf0 00000000"), kBadTcp},
        BadPacket{"tcp_offset_16", v4("45", "06", "9c4001bb 00000000 00000000 4002faf0 00000000"), kBadTcp},
        BadPacket{"tcp_offset_24_on_20", v4("45", "06", "9c4001bb 00000000 00000000 6002faf0 00000000"), kBadTcp},
        BadPacket{"tcp_offset_60_on_56",
                  v4("45", "06", "9c4001bb 00000000 00000000 f002faf0 00000000" + std::string(72, '0')), kBadTcp},
        // UDP length field below 8 or past the datagram.
        BadPacket{"udp_length_7", v4("45", "11", "cf080035 0007 0000"), kBadUdp},
        BadPacket{"udp_length_0", v4("45", "11", "cf080035 0000 0000"), kBadUdp},
        BadPacket{"udp_length_9_on_8", v4("45", "11", "cf080035 0009 0000"), kBadUdp},
        BadPacket{"udp_length_65535", v4("45", "11", "cf080035 ffff 0000 00"), kBadUdp},
        BadPacket{"v6_tcp_19_after_header", v6("06", "9c4001bb 00000000 00000000 5002faf0 000000"), kBadTcp},
        BadPacket{"v6_tcp_offset_16", v6("06", "9c4001bb 00000000 00000000 4002faf0 00000000"), kBadTcp},
        BadPacket{"v6_udp_length_7", v6("11", "cf080035 0007 0000"), kBadUdp},
        BadPacket{"v6_udp_length_past_end", v6("11", "cf080035 0010 0000 00"), kBadUdp}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(PacketAnalyzer, HeaderLengthIsOnlyCheckedForTcpAndUdp) {
  // The 24-byte header length that refuses a TCP packet does not matter to ICMP, nor does 16.
  for (const char* first_byte : {"46", "44", "40", "4f"}) {
    SCOPED_TRACE(first_byte);
    const auto bytes = from_hex(v4(first_byte, "01"));
    const auto summary = PacketAnalyzer::of_data(bytes);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->transport(), TransportKind::Other);
    EXPECT_EQ(summary->source_port(), 0);
    EXPECT_EQ(summary->destination_port(), 0);
  }
}

TEST(PacketAnalyzer, TotalLengthAndFragmentsAreIgnored) {
  // Total length 0xffff and a non-first fragment (offset 185): the fixed headers still read.
  const auto bytes = from_hex("4500ffff 000020b9 4006 0000 0a010203 08080808 " + kTcp20);
  const auto summary = PacketAnalyzer::of_data(bytes);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->source_port(), 40000);
  EXPECT_EQ(summary->destination_port(), 443);
}

TEST(PacketAnalyzer, LimitsAreInclusive) {
  // A data offset equal to what follows the IP header; a UDP length equal to it, or below it
  // (trailing bytes are allowed).
  struct Case {
    std::string hex;
    TransportKind kind;
  };
  const std::string options(80, '0');
  for (const auto& c :
       {Case{v4("45", "06", "9c4001bb 00000000 00000000 f002faf0 00000000" + options), TransportKind::Tcp},
        Case{v4("45", "11", kUdp8), TransportKind::Udp},
        Case{v4("45", "11", "cf080035 000a 0000 abcd"), TransportKind::Udp},
        Case{v4("45", "11", "cf080035 0008 0000 abcd"), TransportKind::Udp}}) {
    SCOPED_TRACE(c.hex);
    const auto summary = PacketAnalyzer::of_data(from_hex(c.hex));
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->transport(), c.kind);
    EXPECT_EQ(summary->source_port(), c.kind == TransportKind::Tcp ? 40000 : 53000);
  }
}

TEST(IpAddress, Ipv4NumberIsHostOrder) {
  const auto summary = PacketAnalyzer::of_data(from_hex(kV4TcpWithOption));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->source_address().to_v4_uint(), 0xC0A8010Au);
  EXPECT_EQ(summary->destination_address().to_v4_uint(), 0x5DB8D822u);
  EXPECT_EQ(summary->destination_address(), IpAddress::v4(0x5DB8D822u));
  EXPECT_NE(summary->destination_address(), IpAddress::v4(0x22D8B85Du));
  EXPECT_EQ(IpAddress::v4(0x0A000001u).to_string(), "10.0.0.1");
  const std::vector<std::uint8_t> octets{10, 0, 0, 1};
  EXPECT_EQ(summary->source_address().octets().size(), 4u);
  EXPECT_EQ(IpAddress::v4(std::span<const std::uint8_t, 4>(octets.data(), 4)), IpAddress::v4(0x0A000001u));
}

TEST(IpAddress, MappedAddressStaysIpv6) {
  const auto summary = PacketAnalyzer::of_data(from_hex(kV6MappedUdp));
  ASSERT_TRUE(summary.has_value());
  const auto& destination = summary->destination_address();
  EXPECT_TRUE(destination.is_v6());
  EXPECT_FALSE(destination.to_v4_uint().has_value());
  EXPECT_NE(destination, IpAddress::v4(0x08080808u));
  EXPECT_EQ(destination.octets().size(), 16u);
  EXPECT_TRUE(destination.to_asio().is_v6());
}

TEST(IpAddress, FamiliesNeverCompareEqual) {
  // ::1.2.3.4 holds the octets 1.2.3.4 in its last four bytes but is another address.
  std::vector<std::uint8_t> v6_octets(16, 0);
  v6_octets[15] = 4;
  const auto v6 = IpAddress::v6(std::span<const std::uint8_t, 16>(v6_octets.data(), 16));
  std::vector<std::uint8_t> zero_v6(16, 0);
  EXPECT_NE(IpAddress::v6(std::span<const std::uint8_t, 16>(zero_v6.data(), 16)), IpAddress::v4(0u));
  EXPECT_NE(v6, IpAddress::v4(4u));
  EXPECT_EQ(v6.to_asio(), boost::asio::ip::make_address("::4"));
  EXPECT_EQ(IpAddress::v4(0x01020304u).to_asio(), boost::asio::ip::make_address("1.2.3.4"));
}

}  // namespace
