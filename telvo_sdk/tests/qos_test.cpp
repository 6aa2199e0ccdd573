// Tests of QoS: rule texts, network blocks, classification, the rule index against the walk, the SNI cache.
#include "qos.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "telvo_protocol/common/line_writer.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/alloc_counter.hpp"
#include "testing/client_hello.hpp"

// Under AddressSanitizer every allocation, operator new included, passes a hook; the cached path
// is held to none. Other builds skip that test.
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
// Defined in AddressSanitizer builds alone. One test below skips itself without it, and another
// drops its byte limit but still runs the rest of its checks.
#define QOS_TEST_COUNTS_ALLOCATIONS 1
namespace {
// Gate for the hook, which sees the allocations of the whole process. A test zeroes the counter it
// needs, sets this just before the calls it measures and clears it before any check, so the test
// framework's own allocations stay out of the numbers.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
// Sum of the sizes asked for while counting. Frees do not lower it, so it tells how much was
// allocated in total, not how much is still held.
std::atomic<std::size_t> g_allocated_bytes{0};
// Runs inside the allocator, so it must not allocate itself or it would be entered again; it
// touches nothing but atomics. Relaxed order is enough because the counters are read by the thread
// that made the measured calls.
void on_malloc(const volatile void*, std::size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
}
// Does nothing, but has to exist: the runtime takes the two hooks as a pair.
void on_free(const volatile void*) {}
// The runtime takes each pair of hooks once more on every call: installed once per process.
bool allocation_hooks_installed() {
  // The runtime returns zero when it could not take the hooks. Tests assert this result first,
  // since a count that stays at zero without hooks would look like success.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
}  // namespace
#endif

namespace {

using vmsdk::qos::FlowKey;
using vmsdk::qos::NetworkRule;
using vmsdk::qos::PortRule;
using vmsdk::qos::QoSRulesTable;
using vmsdk::qos::SNI;
using Bytes = std::vector<std::uint8_t>;
using telvo_protocol::utils::packet::PacketAnalyzer;

// IP protocol numbers as they stand in the header's protocol field, used both to build packets and
// to pick the header layout.
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint32_t v4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// Writes in network order, high byte first: 443 is 0x01BB and becomes 01 BB. There is no bounds
// check, so both bytes must already exist in the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// Splits the value into two 16-bit halves, high half first, which keeps the whole number in
// network order.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// The defaults describe a TCP flow to port 443, so a plain Flow{} is one whose server name the
// cache tries to read. The addresses are borrowed pointers: text built at run time must outlive
// the Flow.
struct Flow {
  std::uint8_t protocol = kTcp;
  const char* source = "10.8.0.2";
  std::uint16_t source_port = 40000;
  const char* destination = "93.184.216.34";
  std::uint16_t destination_port = 443;
};

// An IPv4 packet with a 20-byte IP header and a 20-byte TCP or 8-byte UDP header. Checksums are
// left zero: nothing on this path reads them.
Bytes ipv4_packet(const Flow& f, const Bytes& payload = {}) {
  // Everything that is not TCP gets the 8-byte layout, ICMP included, so an ICMP packet from here
  // still carries port numbers at the offsets where UDP would have them.
  const std::size_t transport = f.protocol == kTcp ? 20 : 8;
  Bytes b(20 + transport + payload.size(), 0);
  // Version 4 and a header length of 5 words, which is 20 bytes. The transport header therefore
  // starts at offset 20, on which the port offsets below and the tests that patch packets rely.
  b[0] = 0x45;
  // The total length covers headers and payload. The field has 16 bits, so the whole packet must
  // stay within 65535 bytes.
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  b[8] = 64;
  b[9] = f.protocol;
  put32(b, 12, v4(f.source));
  put32(b, 16, v4(f.destination));
  // TCP and UDP both begin with source port and destination port, so these two writes serve either
  // protocol. Several tests later overwrite offset 20 to turn one packet into many flows.
  put16(b, 20, f.source_port);
  put16(b, 22, f.destination_port);
  if (f.protocol == kTcp) {
    b[32] = 0x50;  // data offset 5 words
    b[33] = 0x18;  // PSH ACK
  } else {
    // The UDP length counts its own 8-byte header as well as the payload; with an empty payload it
    // is 8.
    put16(b, 24, static_cast<std::uint16_t>(8 + payload.size()));
  }
  std::copy(payload.begin(), payload.end(), b.begin() + 20 + static_cast<std::ptrdiff_t>(transport));
  return b;
}

// An IPv6 packet with the fixed 40-byte header and 20 bytes of transport space for either
// protocol. For UDP the length field at offset 44 is left zero; a caller that needs it must fill
// it in.
Bytes ipv6_packet(std::uint8_t protocol, const char* destination, std::uint16_t port) {
  Bytes b(40 + 20, 0);
  b[0] = 0x60;
  // The IPv6 payload length leaves out the fixed header, unlike the IPv4 total length: 20 here,
  // not 60.
  put16(b, 4, 20);
  b[6] = protocol;
  b[7] = 64;
  EXPECT_EQ(inet_pton(AF_INET6, "fd00::2", b.data() + 8), 1);
  EXPECT_EQ(inet_pton(AF_INET6, destination, b.data() + 24), 1);
  put16(b, 40, 40000);
  put16(b, 42, port);
  // Offset 52 is byte 12 of the TCP header, holding a data offset of 5 words. UDP has no such
  // field, so the byte stays zero there.
  if (protocol == kTcp) b[52] = 0x50;
  return b;
}

// For packets the analyzer accepts. The expectation records an error but does not stop the
// function, and the result is dereferenced either way, so malformed packets must go to extract_sni
// directly.
PacketAnalyzer summary_of(const Bytes& packet) {
  auto s = PacketAnalyzer::of_data(packet);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return *s;
}

Bytes hello_records(const char* server_name) {
  testing_support::ClientHelloOptions options;
  options.server_name = server_name;
  return testing_support::make_client_hello_records(options);
}

// Takes the length from the view and not from a terminator, so text with zero bytes inside, such
// as a binary record, arrives whole.
Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Gives a rule as short text so that expected rules can be written as strings. "tcp-2:80,443"
// reads back as "tcp 2 80-80 443-443", since a single port is held as a range with equal ends; a
// rule without ranges prints as just "tcp 1".
std::string describe(const vmsdk::qos::QoSRule& rule) {
  if (const auto* p = std::get_if<PortRule>(&rule)) {
    std::string out = (p->transport == vmsdk::qos::Transport::Tcp ? "tcp " : "udp ") + std::to_string(p->qos);
    for (const auto& r : p->ranges) out += " " + std::to_string(r.first) + "-" + std::to_string(r.last);
    return out;
  }
  // std::get throws if the rule holds something other than a network, so a new kind of rule would
  // fail here loudly and not be printed as the wrong kind.
  const auto& n = std::get<NetworkRule>(rule);
  // Sized for the longest IPv6 text, which also leaves room for IPv4. The array starts zeroed, so
  // a failed conversion would leave an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(n.network.is_v4() ? AF_INET : AF_INET6, n.network.octets().data(), text, sizeof text);
  return "net " + std::to_string(n.qos) + " " + text + "/" + std::to_string(n.network.prefix_length());
}

// Keeps the table's own order, so comparing two lists also checks that the rules stay in the order
// of the text.
std::vector<std::string> describe(const QoSRulesTable& t) {
  std::vector<std::string> out;
  for (const auto& r : t.rules()) out.push_back(describe(r));
  return out;
}

// ---- rule text ---------------------------------------------------------------------------------

struct ParseCase {
  // Becomes part of the test's name, so it must be unique within the suite and made of letters,
  // digits or underscores.
  const char* name;
  // A std::string and not a char pointer because one case has a zero byte in the middle. That case
  // passes its length, 18: thirteen bytes before the zero, the zero itself and four after it.
  std::string text;
  std::vector<std::string> rules;
};

class RuleText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RuleText, ReadsTheRuleList) {
  EXPECT_EQ(describe(QoSRulesTable::from_str(GetParam().text)), GetParam().rules);
}

// Unreadable parts are dropped at different levels. A bad class drops the whole line: 256 does not
// fit a byte, while "+007" reads as 7. A bad item drops just itself: in "x,70000,,5" the 5
// survives. A port line whose items are all bad still adds a rule with no ranges, which takes up a
// position but matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, RuleText,
    ::testing::Values(
        ParseCase{"Empty", "", {}}, ParseCase{"TcpRanges", "tcp-2:80,443,8000-8100", {"tcp 2 80-80 443-443 8000-8100"}},
        ParseCase{"Udp", "udp-3:53", {"udp 3 53-53"}},
        ParseCase{"Networks", "ip-1:10.0.0.0/8,192.168.1.0/24", {"net 1 10.0.0.0/8", "net 1 192.168.1.0/24"}},
        ParseCase{"DomainAddsNoRule", "domain-2:*.example.com,example.*", {}},
        ParseCase{"ClassNotANumber", "tcp-x:80", {}}, ParseCase{"ClassTooBig", "tcp-256:80", {}},
        ParseCase{"ClassWithPlusAndLeadingZero", "tcp-+007:80", {"tcp 7 80-80"}},
        ParseCase{"ClassBlank", "tcp- 1:80", {}}, ParseCase{"ClassSignOnly", "tcp-+:80", {}},
        ParseCase{"ThirdHeadFieldIgnored", "tcp-4-9:80", {"tcp 4 80-80"}},
        ParseCase{"AfterSecondColonIgnored", "tcp-1:80:90", {"tcp 1 80-80"}}, ParseCase{"NoColon", "tcp-1", {}},
        ParseCase{"NoDashInHead", "tcp1:80", {}}, ParseCase{"ReversedRangeKept", "tcp-1:443-80", {"tcp 1 443-80"}},
        ParseCase{"UnreadableLastPortIsFirst", "tcp-1:80-x,90-91-92", {"tcp 1 80-80 90-91"}},
        ParseCase{"UnreadableItemsSkipped", "udp-2:x,70000,,5", {"udp 2 5-5"}},
        ParseCase{"NoReadableRangeStillAddsRule", "tcp-1:http", {"tcp 1"}},
        ParseCase{"CarriageReturnSpoilsItem", "tcp-1:80\r\nudp-2:53", {"tcp 1", "udp 2 53-53"}},
        ParseCase{"BlankSpoilsItem", "tcp-1: 80,81", {"tcp 1 81-81"}}, ParseCase{"HostBitsSet", "ip-1:10.1.2.3/8", {}},
        ParseCase{"BareAddressIsHost", "ip-1:10.1.2.3", {"net 1 10.1.2.3/32"}},
        ParseCase{"NulInAddress", std::string("ip-1:10.1.2.3\0junk", 18), {}},
        ParseCase{"PrefixTooLong", "ip-1:10.0.0.0/33,fd00::/129", {}},
        ParseCase{"Ipv6NetworkWithoutColonsInside", "ip-6:0.0.0.0/0", {"net 6 0.0.0.0/0"}},
        // The list ends at the second ":", so an IPv6 network does not survive the split.
        ParseCase{"Ipv6CutAtColon", "ip-5:fd00::/8", {}}, ParseCase{"ShortLinesSkipped", "t\n\nudp-1:1", {"udp 1 1-1"}},
        ParseCase{"UnknownKindSkipped", "xy-1:80\nTC-1:80\ntcp-1:80", {"tcp 1 80-80"}},
        ParseCase{"KindFromFirstTwoBytesOnly",
                  "tcx-3:22\nudpish-4:9\nipv4-2:1.2.3.4",
                  {"tcp 3 22-22", "udp 4 9-9", "net 2 1.2.3.4/32"}},
        ParseCase{
            "TextOrderKept", "udp-3:53\nip-4:0.0.0.0/0\ntcp-2:80", {"udp 3 53-53", "net 4 0.0.0.0/0", "tcp 2 80-80"}}),
    [](const auto& c) { return std::string(c.param.name); });

// ---- The network type the rules, the disable-routes list and the engine share.

using vmsdk::IpNetwork;

// Turns a refused text into "none", so that accepted and refused cases can sit in one table and be
// compared the same way.
std::string text_of(const std::optional<IpNetwork>& n) {
  if (!n) return "none";
  return n->address().to_string() + "/" + std::to_string(n->prefix_length());
}

TEST(NetworkText, EachPrefixRuleReadsWhatItsReaderTakes) {
  using Rule = IpNetwork::PrefixText;
  struct Case {
    const char* text;
    const char* decimal;
    const char* plain;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3", "10.1.2.3/32", "10.1.2.3/32"},
      {"2001:db8::1", "2001:db8::1/128", "2001:db8::1/128"},
      {"2001:db8::/32", "2001:db8::/32", "2001:db8::/32"},
      {"10.0.0.0/+8", "10.0.0.0/8", "none"},
      {"10.0.0.0/0008", "10.0.0.0/8", "none"},
      {"10.0.0.0/008", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0/", "none", "none"},
      {"10.0.0.0/+", "none", "none"},
      {"10.0.0.0/8 ", "none", "none"},
      {"10.0.0.0/8/8", "none", "none"},
      {"10.0.0.0/33", "none", "none"},
      {"::/129", "none", "none"},
      {"10.0.0.0/0000000000000000000000000000000000040", "none", "none"},
      {"10.1.2.3/8", "none", "none"},
      {"10.0.0.1/31", "none", "none"},
      {"2001:db8::1/127", "none", "none"},
      {" 10.0.0.0/8", "none", "none"},
      {"", "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without a second argument the parser has to behave as with Decimal, so both calls are held
    // to the same expected text.
    EXPECT_EQ(text_of(IpNetwork::parse(c.text)), c.decimal);
    EXPECT_EQ(text_of(IpNetwork::parse(c.text, Rule::Decimal)), c.decimal);
    EXPECT_EQ(text_of(IpNetwork::parse(c.text, Rule::PlainDigits)), c.plain);
  }
}

TEST(NetworkText, PaddingThatWouldWrapIsRefused) {
  // 264 would read as 8 were the value let wrap at a byte.
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0/264").has_value());
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0/+264").has_value());
}

// Building a network from an address and a length does not check or mask anything, unlike parse,
// which refuses such texts. The questions asked of the object later must therefore cope with host
// bits and impossible lengths.
TEST(NetworkBuilt, KeepsWhatItWasBuiltFrom) {
  const IpNetwork with_host_bits{boost::asio::ip::make_address("192.168.1.77"), 24};
  EXPECT_EQ(with_host_bits.address().to_string(), "192.168.1.77");
  EXPECT_EQ(with_host_bits.prefix_length(), 24);
  // The two differ although they cover the same addresses: equality looks at the stored address,
  // not at the block. The extra parentheses keep the macro from splitting the braces at their
  // comma.
  EXPECT_NE(with_host_bits, (IpNetwork{boost::asio::ip::make_address("192.168.1.0"), 24}));
  const auto range = with_host_bits.v4_range();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, 0xC0A80100u);
  EXPECT_EQ(range->last, 0xC0A801FFu);
  EXPECT_TRUE(with_host_bits.contains(telvo_protocol::utils::packet::IpAddress::v4(0xC0A801FEu)));
  EXPECT_FALSE(with_host_bits.contains(telvo_protocol::utils::packet::IpAddress::v4(0xC0A80200u)));

  // A length of 40 cannot apply to a 32-bit address. It is kept as given, but the network then has
  // no range and contains nothing, not even its own address.
  const IpNetwork impossible{boost::asio::ip::make_address("10.0.0.0"), 40};
  EXPECT_EQ(impossible.prefix_length(), 40);
  EXPECT_FALSE(impossible.v4_range().has_value());
  EXPECT_FALSE(impossible.contains(telvo_protocol::utils::packet::IpAddress::v4(0x0A000000u)));
  // A length of 32 would fit IPv4, but the address family decides: an IPv6 network has no IPv4
  // range.
  EXPECT_FALSE((IpNetwork{boost::asio::ip::make_address("2001:db8::"), 32}).v4_range().has_value());

  const IpNetwork none;
  EXPECT_EQ(none, *IpNetwork::parse("0.0.0.0/0"));
  EXPECT_TRUE(none.is_v4());
}

TEST(NetworkOrder, AddressFirstThenPrefixWithEveryIpv4BlockFirst) {
  const auto n = [](const char* text) { return *IpNetwork::parse(text); };
  EXPECT_LT(n("10.0.0.0/8"), n("10.0.0.0/16"));
  EXPECT_LT(n("10.0.0.0/16"), n("11.0.0.0/8"));
  EXPECT_LT(n("9.255.255.255"), n("10.0.0.0/8"));
  // The highest IPv4 address against the lowest IPv6 block, which shows that the family outranks
  // the address bytes.
  EXPECT_LT(n("255.255.255.255"), n("::/0"));
  EXPECT_LT(n("::/0"), n("::1"));
  EXPECT_EQ(n("10.0.0.0/8"), (IpNetwork{boost::asio::ip::make_address("10.0.0.0"), 8}));
}

TEST(RuleTextLog, UnknownKindIsLoggedWithItsTwoBytes) {
  // The capture has to be in place before the text is parsed, since the log lines are written
  // during from_str.
  telvo_protocol::log::ScopedCapture capture;
  QoSRulesTable::from_str("xy-1:80\nz\n");
  const auto records = capture.sink().records();
  // One record for two bad lines: "z" is too short to hold a two-byte kind and is skipped without
  // a message.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vmsdk::qos");
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_EQ(records[0].message, "Unreachable code: xy");
}

TEST(RuleTextLog, SplitCharacterIsShownAsReplacement) {
  telvo_protocol::log::ScopedCapture capture;
  // The kind is cut after two bytes, whatever characters they form. The first line's letter is
  // exactly two bytes (C3 A9) and survives. The second line's sign is three bytes (E2 82 AC); its
  // first two are no complete character, so the log shows a single replacement character, EF BF
  // BD.
  QoSRulesTable::from_str("\xc3\xa9-1:80\n\xe2\x82\xac-1:80");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Unreachable code: \xc3\xa9");
  EXPECT_EQ(records[1].message, "Unreachable code: \xef\xbf\xbd");
}

TEST(RuleTextDomains, ItemsGoToTheTrieUnchanged) {
  // Lines are split at the newline alone. The second line shows that "do" is enough to name the
  // kind, and its empty list must not turn into a pattern that matches everything: "other.net"
  // still finds nothing.
  const auto t = QoSRulesTable::from_str("domain-2:*.example.com,example.*,exact.org\r\ndo-9:\n");
  EXPECT_EQ(t.domains().lookup("www.example.com"), 2);
  EXPECT_EQ(t.domains().lookup("example.net"), 2);
  // The carriage return stays part of the last pattern, which then matches no real name.
  EXPECT_EQ(t.domains().lookup("exact.org"), std::nullopt);
  // With the carriage return added to the name the stored pattern does match, which proves the
  // pattern was kept byte for byte.
  EXPECT_EQ(t.domains().lookup("exact.org\r"), 2);
  EXPECT_EQ(t.domains().lookup("other.net"), std::nullopt);
}

// ---- classification ------------------------------------------------------------------------

struct ClassCase {
  const char* name;
  std::string text;
  Bytes packet;
  // Empty means that no rule applied, which is distinct from class 0.
  std::optional<std::uint8_t> qos;
};

class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, FirstMatchingRuleWins) {
  const auto table = QoSRulesTable::from_str(GetParam().text);
  // A new cache for each case, so no name read in one case can classify a packet in another.
  SNI sni;
  // The summary gives the rules their protocol, address and port; the raw bytes are passed as well
  // because the server name has to be read from the payload.
  EXPECT_EQ(table.classify(summary_of(GetParam().packet), GetParam().packet, sni), GetParam().qos);
}

Bytes tcp_to(const char* dst, std::uint16_t port) {
  return ipv4_packet({kTcp, "10.8.0.2", 40000, dst, port});
}
Bytes udp_to(const char* dst, std::uint16_t port) {
  return ipv4_packet({kUdp, "10.8.0.2", 40000, dst, port});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classification,
    ::testing::Values(
        ClassCase{"EmptyTable", "", tcp_to("1.1.1.1", 443), std::nullopt},
        ClassCase{"FirstPortRuleWins", "tcp-2:80\ntcp-3:80", tcp_to("1.1.1.1", 80), 2},
        ClassCase{"CatchAllNetworkFirst", "ip-4:0.0.0.0/0\ntcp-2:80\ndomain-3:*", tcp_to("1.1.1.1", 80), 4},
        ClassCase{"UdpRuleNotForTcp", "udp-3:53", tcp_to("1.1.1.1", 53), std::nullopt},
        ClassCase{"UdpRuleForUdp", "udp-3:53", udp_to("1.1.1.1", 53), 3},
        ClassCase{"TcpRuleNotForUdp", "tcp-3:53", udp_to("1.1.1.1", 53), std::nullopt},
        ClassCase{"RangeEnds", "tcp-5:8000-8100", tcp_to("1.1.1.1", 8100), 5},
        ClassCase{"PastRange", "tcp-5:8000-8100", tcp_to("1.1.1.1", 8101), std::nullopt},
        ClassCase{"ReversedRangeNeverMatches", "tcp-1:443-80", tcp_to("1.1.1.1", 200), std::nullopt},
        ClassCase{"RuleWithoutRanges", "tcp-1:80\r", tcp_to("1.1.1.1", 80), std::nullopt},
        ClassCase{"NetworkContains", "ip-7:192.168.1.0/24", udp_to("192.168.1.200", 9), 7},
        ClassCase{"NetworkExcludes", "ip-7:192.168.1.0/24", udp_to("192.168.2.1", 9), std::nullopt},
        ClassCase{"OddPrefix", "ip-7:10.128.0.0/9", tcp_to("10.200.0.1", 9), 7},
        ClassCase{"OddPrefixOutside", "ip-7:10.128.0.0/9", tcp_to("10.127.0.1", 9), std::nullopt},
        ClassCase{"SingleHost", "ip-8:10.1.2.3", tcp_to("10.1.2.3", 1), 8},
        ClassCase{"Ipv4NetworkNotForIpv6", "ip-4:0.0.0.0/0", ipv6_packet(kTcp, "2001:db8::1", 443), std::nullopt},
        // The analyzer gives IPv6 packets port 0, and port rules see that.
        ClassCase{"Ipv6PortZero", "tcp-9:0\ntcp-2:443", ipv6_packet(kTcp, "2001:db8::1", 443), 9},
        ClassCase{"Ipv6NoRuleNoName", "tcp-2:443\ndomain-3:*", ipv6_packet(kTcp, "2001:db8::1", 443), std::nullopt}),
    [](const auto& c) { return std::string(c.param.name); });

// ---- the rule index against the walk ------------------------------------------------------------

using PortIndex = vmsdk::qos::FirstMatchIndex<std::uint16_t>;

// Every port against the lowest position of the ranges holding it, for tables that stress the
// segment edges: ranges from 0, ranges to 65535, reversed ones, nested and repeated positions.
TEST(FirstMatchIndex, AgreesWithTheWalkOnEveryPort) {
  // In the fifth table port 86 must give 0, as the lowest of three ranges holding it, and port 90
  // must give 2, since the range from 90 down to 89 holds nothing. In the fourth, port 80 gives 1
  // and its neighbours fall back to 3.
  const std::vector<std::vector<PortIndex::Range>> tables = {
      {},
      {{0, 0, 0}},
      {{65535, 65535, 0}},
      {{0, 65535, 3}, {80, 80, 1}},
      {{80, 90, 2}, {85, 95, 2}, {86, 86, 0}, {90, 89, 1}},
      {{1, 65535, 5}, {0, 65534, 4}},
      {{100, 200, 7}, {150, 250, 6}, {100, 200, 7}, {201, 201, 8}},
  };
  // A fixed seed gives the same tables on each run, so a failing table number can be looked at
  // again.
  std::mt19937 random(7);
  std::vector<std::vector<PortIndex::Range>> all = tables;
  for (int t = 0; t < 40; ++t) {
    std::vector<PortIndex::Range> ranges;
    const int count = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) {
      // About two thirds of the starts fall in 60000 to 65535, which crowds the ranges together so
      // that they overlap and reach the top of the port space.
      const auto a = static_cast<std::uint16_t>(random() % 3 == 0 ? random() % 65536 : 60000 + random() % 5536);
      // The cast wraps past 65535, which is how reversed ranges get into the random tables: a
      // start of 65500 plus 100 becomes 64. A quarter of the ranges are forced to a single port.
      const auto b = static_cast<std::uint16_t>(random() % 4 == 0 ? a : a + random() % 600);
      // Up to 30 ranges share 12 positions, so equal positions on different ranges come up often,
      // as they do for one rule with several port ranges.
      ranges.push_back({a, b, static_cast<std::uint32_t>(random() % 12)});
    }
    all.push_back(ranges);
  }
  for (std::size_t t = 0; t < all.size(); ++t) {
    const PortIndex index(all[t]);
    // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
    // loop would not end.
    for (std::uint32_t port = 0; port <= 0xFFFF; ++port) {
      // Starts at the "no match" value, which has to be larger than the positions used here for
      // std::min to replace it with the first hit.
      std::uint32_t lowest = PortIndex::kNone;
      for (const auto& r : all[t])
        if (r.first <= port && port <= r.last) lowest = std::min(lowest, r.position);
      ASSERT_EQ(index.find(static_cast<std::uint16_t>(port)), lowest) << "table " << t << " port " << port;
    }
  }
}

TEST(FirstMatchIndex, EmptyIndexHoldsNothing) {
  EXPECT_EQ(PortIndex().find(0), PortIndex::kNone);
  EXPECT_EQ(PortIndex().find(65535), PortIndex::kNone);
  // A range over the whole 32-bit space has no value past its end, so an index that stores "one
  // past the last" must not wrap to 0 there. One range should come out as one segment.
  EXPECT_EQ(vmsdk::qos::FirstMatchIndex<std::uint32_t>({{0, 0xFFFFFFFFu, 9}}).segments(), 1u);
}

// Rule texts made of the few ports and networks around which rules overlap, and packets aimed at
// their edges, so that nearly every packet meets several candidate rules.
class RuleIndex : public ::testing::TestWithParam<unsigned> {};

std::string random_rule_text(std::mt19937& random) {
  static const char* const kPorts[] = {"0", "1", "52", "53", "54", "79", "80", "81", "443", "65534", "65535"};
  static const char* const kV4[] = {"0.0.0.0/0",    "10.0.0.0/8",   "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3",
                                    "10.1.2.3/32",  "10.128.0.0/9", "128.0.0.0/1", "255.255.255.255",
                                    "192.168.1.0/24", "10.1.2.3/8", "10.1.2.0/23"};
  static const char* const kV6[] = {"::/0", "2001:db8::/32", "2001:db8::1", "2001:db8:0:1::/64", "ffff::/16",
                                    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "::"};
  // Takes the array by reference so that std::size still sees its length; a plain pointer
  // parameter would lose it.
  auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
  std::string text;
  const int lines = 1 + static_cast<int>(random() % 25);
  for (int l = 0; l < lines; ++l) {
    const std::string qos = std::to_string(random() % 8);
    switch (random() % 5) {
      case 0:
      case 1: {
        text += (random() % 2 ? "tcp-" : "udp-") + qos + ":";
        // Can be zero, which leaves an empty list. Where two ports are drawn for a range they are
        // independent, so reversed ones such as 80-1 turn up.
        const int items = static_cast<int>(random() % 4);
        for (int i = 0; i < items; ++i) {
          if (i) text += ",";
          text += pick(kPorts);
          if (random() % 2) text += "-" + pick(kPorts);
        }
        break;
      }
      case 2:
      case 3: {
        text += "ip-" + qos + ":";
        const int items = 1 + static_cast<int>(random() % 3);
        // About a third of the items are IPv6 texts. The list ends at the second colon of the
        // line, so such an item adds no network and also cuts off the items after it.
        for (int i = 0; i < items; ++i) text += (i ? "," : "") + (random() % 3 ? pick(kV4) : pick(kV6));
        break;
      }
      default:
        // Adds a name pattern but no entry to the rule list, so the positions of the rules around
        // it must not shift.
        text += "domain-" + qos + ":*.example.com";
        break;
    }
    text += "\n";
  }
  return text;
}

Bytes random_packet(std::mt19937& random) {
  static const char* const kV4[] = {"0.0.0.0",     "9.255.255.255", "10.0.0.0",      "10.1.1.255", "10.1.2.0",
                                    "10.1.2.3",    "10.1.2.4",      "10.1.3.255",    "10.127.255.255",
                                    "10.128.0.0",  "10.255.255.255", "11.0.0.0",     "127.255.255.255",
                                    "128.0.0.0",   "192.168.1.7",   "255.255.255.254", "255.255.255.255"};
  static const char* const kV6[] = {"::", "::1", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::", "2001:db8::1",
                                    "2001:db8:0:1::5", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db9::",
                                    "fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff::",
                                    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
  static const std::uint16_t kPorts[] = {0, 1, 2, 52, 53, 54, 78, 79, 80, 81, 82, 442, 443, 444, 65534, 65535};
  const std::uint8_t protocol = random() % 5 == 0 ? std::uint8_t{1} : (random() % 2 ? kTcp : kUdp);
  if (random() % 3 == 0) {
    // The ICMP draw becomes TCP here, as ipv6_packet is used for TCP and UDP. The port does not
    // vary because the analyzer reports port 0 for IPv6 anyway.
    Bytes packet = ipv6_packet(protocol == 1 ? kTcp : protocol, kV6[random() % std::size(kV6)], 443);
    // Offset 44 is the UDP length, which ipv6_packet leaves at zero. 20 covers the whole transport
    // part.
    if (packet[6] == kUdp) put16(packet, 44, 20);
    return packet;
  }
  Bytes packet = ipv4_packet({protocol == 1 ? kUdp : protocol, "10.8.0.2", 40000, kV4[random() % std::size(kV4)],
                              kPorts[random() % std::size(kPorts)]});
  if (protocol == 1) packet[9] = 1;  // ICMP: no port rule can match
  return packet;
}

TEST_P(RuleIndex, FindsTheRuleTheWalkFinds) {
  // The test parameter is the seed, so each of the four runs has its own sequence of tables and
  // packets and can be repeated exactly.
  std::mt19937 random(GetParam());
  for (int t = 0; t < 200; ++t) {
    const std::string text = random_rule_text(random);
    const auto table = QoSRulesTable::from_str(text);
    for (int p = 0; p < 200; ++p) {
      const Bytes packet = random_packet(random);
      const auto summary = summary_of(packet);
      // Compares the indexed lookup with the plain walk over the rules for the same summary. The
      // message prints the whole rule text because the table is random and could not be found from
      // the test name.
      ASSERT_EQ(table.match_rules(summary), table.match_rules_by_walk(summary))
          << "rules:\n" << text << "packet to " << summary.destination_address().to_string() << " port "
          << summary.destination_port();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RuleIndex, ::testing::Values(1u, 2u, 3u, 4u));

TEST(ClassificationSni, Ipv6MakesNoEntry) {
  SNI sni;
  // Over IPv4 a UDP packet to port 443 is one whose name is looked for, so here it is the IP
  // version that keeps the flow out.
  const auto packet = ipv6_packet(kUdp, "2001:db8::1", 443);
  EXPECT_EQ(sni.extract_sni(packet), std::nullopt);
  EXPECT_EQ(sni.size(), 0u);
}

// ---- server-name cache ---------------------------------------------------------------------

FlowKey key_of(const Flow& f) {
  // The key holds addresses in host order and both ports, but no protocol, so a TCP and a UDP flow
  // with the same four values give the same key.
  return FlowKey{v4(f.source), f.source_port, v4(f.destination), f.destination_port};
}

struct IgnoredFlow {
  const char* name;
  Flow flow;
};

class UnwatchedFlow : public ::testing::TestWithParam<IgnoredFlow> {};

TEST_P(UnwatchedFlow, GetsNoEntry) {
  SNI sni;
  // The payload is a hello that could be read, so the protocol or the port is the one reason for
  // finding no name and making no entry.
  const auto hello = hello_records("www.example.com");
  EXPECT_EQ(sni.extract_sni(ipv4_packet(GetParam().flow, hello)), std::nullopt);
  EXPECT_EQ(sni.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Flows, UnwatchedFlow,
                         ::testing::Values(IgnoredFlow{"Udp53", {kUdp, "10.8.0.2", 40000, "8.8.8.8", 53}},
                                           IgnoredFlow{"Udp80", {kUdp, "10.8.0.2", 40000, "8.8.8.8", 80}},
                                           IgnoredFlow{"Tcp8443", {kTcp, "10.8.0.2", 40000, "8.8.8.8", 8443}},
                                           IgnoredFlow{"SourcePort443", {kTcp, "10.8.0.2", 443, "8.8.8.8", 40000}},
                                           IgnoredFlow{"Icmp", {1, "10.8.0.2", 443, "8.8.8.8", 443}}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(SniCache, UnreadablePacketsYieldNothing) {
  SNI sni;
  // One byte less than the smallest IPv4 header.
  const Bytes truncated_ip(19, 0x45);
  Bytes truncated_tcp = ipv4_packet({});
  // Leaves the full IP header but just 10 of the 20 bytes of the TCP header.
  truncated_tcp.resize(30);
  Bytes bad_offset = ipv4_packet({});
  bad_offset[32] = 0xF0;  // 60-byte TCP header in a 20-byte segment
  for (const Bytes& p : {truncated_ip, truncated_tcp, bad_offset, Bytes{}}) EXPECT_EQ(sni.extract_sni(p), std::nullopt);
  // None of these packets yields a usable flow key or payload, so they must not use up room in the
  // cache either.
  EXPECT_EQ(sni.size(), 0u);
}

TEST(SniCache, TlsFlowIsClassifiedFromTheClientHelloOn) {
  const auto table = QoSRulesTable::from_str("tcp-2:22\ndomain-3:*.example.com");
  SNI sni;
  const Flow flow{};
  const auto syn = ipv4_packet(flow);
  // The port rule for 22 does not match, so the name is looked for. A packet without payload still
  // creates the entry and counts as one failed attempt.
  EXPECT_EQ(table.classify(summary_of(syn), syn, sni), std::nullopt);
  ASSERT_NE(sni.find(key_of(flow)), nullptr);
  EXPECT_EQ(sni.find(key_of(flow))->failed_attempts, 1);

  const auto hello = ipv4_packet(flow, hello_records("www.example.com"));
  EXPECT_EQ(table.classify(summary_of(hello), hello, sni), 3);
  const auto* info = sni.find(key_of(flow));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "www.example.com");
  // Reading the name adds no failure, and the one from the earlier packet stays on record.
  EXPECT_EQ(info->failed_attempts, 1);

  // Later packets use the stored name; another hello on the same flow is not read.
  const auto other = ipv4_packet(flow, hello_records("other.org"));
  EXPECT_EQ(table.classify(summary_of(other), other, sni), 3);
  EXPECT_EQ(sni.extract_sni(other), "www.example.com");
  EXPECT_EQ(table.classify(summary_of(syn), syn, sni), 3);
  EXPECT_EQ(sni.size(), 1u);
}

TEST(SniCache, TlsHelloWithoutPatternMatchIsNamedButUnclassified) {
  const auto table = QoSRulesTable::from_str("domain-3:*.example.com");
  SNI sni;
  const auto hello = ipv4_packet({}, hello_records("example.org"));
  EXPECT_EQ(table.classify(summary_of(hello), hello, sni), std::nullopt);
  // The name is kept even though no pattern matched it; a missing class does not mean that the
  // flow is unread.
  EXPECT_EQ(sni.extract_sni(hello), "example.org");
}

TEST(SniCache, HttpRequestNamesItsHost) {
  const auto table = QoSRulesTable::from_str("domain-4:web.example.org");
  SNI sni;
  const auto request = ipv4_packet({kTcp, "10.8.0.2", 40001, "93.184.216.34", 80},
                                   text_bytes("GET / HTTP/1.1\r\nHost: web.example.org\r\nAccept: */*\r\n\r\n"));
  EXPECT_EQ(table.classify(summary_of(request), request, sni), 4);
  EXPECT_EQ(sni.extract_sni(request), "web.example.org");
}

// An HTTP request on port 443 is not read as HTTP, and a TLS hello on port 80 not as TLS.
TEST(SniCache, ReaderFollowsThePort) {
  SNI sni;
  const auto request = ipv4_packet({}, text_bytes("GET / HTTP/1.1\r\nHost: web.example.org\r\n\r\n"));
  // Two different source ports are used in this test, so the failed attempt on the first flow
  // cannot influence the second.
  EXPECT_EQ(sni.extract_sni(request), std::nullopt);
  const auto hello = ipv4_packet({kTcp, "10.8.0.2", 40001, "93.184.216.34", 80}, hello_records("www.example.com"));
  EXPECT_EQ(sni.extract_sni(hello), std::nullopt);
}

// A hello cut short (its record claims more bytes than follow) is refused by the strict reader;
// the heuristic scan still finds the name.
TEST(SniCache, TruncatedHelloFallsBackToTheHeuristicScan) {
  using namespace std::string_literals;
  // The record length field says 0x40, 64 bytes, while 55 follow the five-byte header. The string
  // suffix keeps the zero bytes. The literals are split before "example.org" because its first
  // letter is a hex digit and would otherwise be swallowed by the escape in front of it.
  const std::string record = "\x16\x03\x01\x00\x40\x01\x00\x00\x3c\x03\x03"s + std::string(20, 'R') +
                             "\x00\x00\x00\x10\x00\x0e\x00\x00\x0b"s + "example.org" +
                             "\x00\x17\x00\x00\xff\x01\x00\x01\x00"s;
  const auto table = QoSRulesTable::from_str("domain-6:example.org");
  SNI sni;
  const auto packet = ipv4_packet({}, text_bytes(record));
  EXPECT_EQ(table.classify(summary_of(packet), packet, sni), 6);
}

TEST(SniCache, CachedFlowIsClassifiedWithoutAllocating) {
#if !defined(QOS_TEST_COUNTS_ALLOCATIONS)
  GTEST_SKIP() << "allocation hooks need AddressSanitizer";
#else
  // Neither the port rule nor the network rule matches these packets, so the measured path covers
  // both rule kinds and the name lookup, not just an early hit.
  const auto table = QoSRulesTable::from_str("tcp-2:22\nip-3:10.0.0.0/8\ndomain-4:*.example.com");
  SNI sni;
  const Flow named{};
  Flow given_up = named;
  given_up.source_port = 40001;
  const auto hello = ipv4_packet(named, hello_records("www.example.com"));
  ASSERT_EQ(table.classify(summary_of(hello), hello, sni), 4);
  const auto bare = ipv4_packet(given_up);
  // Twenty-one failures use up the attempts of this flow, so the measured call below meets an
  // entry whose payload is no longer read.
  for (int i = 0; i < 21; ++i) table.classify(summary_of(bare), bare, sni);
  // A payload that carries no name: the class found for it can come only from the stored entry.
  const auto later = ipv4_packet(named, Bytes(1000, 0xAB));
  // Both summaries are made before counting starts, so that their cost is not charged to classify.
  const auto later_summary = summary_of(later);
  const auto bare_summary = summary_of(bare);

  ASSERT_TRUE(allocation_hooks_installed());
  g_allocations = 0;
  g_counting = true;
  // Results are stored and checked after counting ends, since the expectation macros might
  // allocate.
  const auto named_class = table.classify(later_summary, later, sni);
  const auto given_up_class = table.classify(bare_summary, bare, sni);
  g_counting = false;
  EXPECT_EQ(named_class, 4);
  EXPECT_EQ(given_up_class, std::nullopt);
  EXPECT_EQ(g_allocations.load(), 0u);
#endif
}

Bytes read_seed(const char* name) {
  // Found relative to this source file and not to the working directory, so the source tree must
  // be in place when the test runs. A missing file fails the expectation and gives empty bytes.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/quic_fuzz" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The bytes of a pipe's read end, as they arrive, until `want` bytes have come or the time is up.
std::string read_from(int fd, std::size_t want) {
  std::string got;
  // An upper limit so that a line that is never written makes the test fail and not hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms at a time. A timeout or an interrupted call simply goes round again
    // until the deadline.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means that the write end is closed and nothing is left, which is how the call without a
    // real length limit comes to an end.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(SniCache, QuicInitialNamesItsServerAndIsPrinted) {
  // The client Initial of RFC 9001 Appendix A.2, which names example.com.
  const auto initial = read_seed("rfc9001_a2_initial");
  ASSERT_EQ(initial.size(), 1200u);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string printed;
  {
    // Declared before the cache that uses it, so it is destroyed after the cache.
    telvo_protocol::output::LineWriter lines(pipe_fds[1]);
    const auto table = QoSRulesTable::from_str("udp-1:53\ndomain-2:example.com");
    SNI sni(SNI::kDefaultCapacity, lines);
    const auto packet = ipv4_packet({kUdp, "10.8.0.2", 50000, "93.184.216.34", 443}, initial);
    EXPECT_EQ(table.classify(summary_of(packet), packet, sni), 2);
    // Asks for exactly the length of the expected line while the writer is still alive, which
    // shows that the line comes out by itself and not just at shutdown.
    printed = read_from(pipe_fds[0], std::string_view("Got QUIC SNI: example.com\n").size());

    // Once named, the flow is not parsed again, so nothing more is printed.
    EXPECT_EQ(table.classify(summary_of(packet), packet, sni), 2);
    // Counts the lines handed to the writer, so it would catch a second one even if it had not
    // reached the pipe yet.
    EXPECT_EQ(lines.offered(), 1u);
  }
  ::close(pipe_fds[1]);
  // Whatever else the writer had, it wrote before it ended.
  printed += read_from(pipe_fds[0], SIZE_MAX);
  ::close(pipe_fds[0]);
  // Compares the whole output, including what came after the first read, so an extra line would
  // fail the test.
  EXPECT_EQ(printed, "Got QUIC SNI: example.com\n");
}

TEST(SniCache, TcpAndUdpShareTheFlowEntry) {
  SNI sni;
  const Flow tcp{};
  Flow udp = tcp;
  udp.protocol = kUdp;
  EXPECT_EQ(sni.extract_sni(ipv4_packet(tcp, hello_records("a.example"))), "a.example");
  // The UDP packet has no payload, so the name can come only from the entry that the TCP flow
  // made.
  EXPECT_EQ(sni.extract_sni(ipv4_packet(udp)), "a.example");
  EXPECT_EQ(sni.size(), 1u);
}

// Empty payloads fail `failures` times, then a readable hello arrives.
struct AttemptCase {
  int failures;
  bool named;
};

class AttemptLimit : public ::testing::TestWithParam<AttemptCase> {};

// The hello is attempt number failures + 1. After 20 failures it is the twenty-first and is still
// read; after 21 it is not. Both sides of the limit are therefore tested.
TEST_P(AttemptLimit, AFlowIsReadAtMostTwentyOneTimes) {
  SNI sni;
  const Flow flow{};
  const auto bare = ipv4_packet(flow);
  for (int i = 0; i < GetParam().failures; ++i) EXPECT_EQ(sni.extract_sni(bare), std::nullopt);
  const auto hello = ipv4_packet(flow, hello_records("late.example"));
  const auto name = sni.extract_sni(hello);
  if (GetParam().named) {
    EXPECT_EQ(name, "late.example");
  } else {
    EXPECT_EQ(name, std::nullopt);
    // The counter stops at the limit: it is the same after 40 bare packets and a hello as after 21
    // and a hello, so it cannot run on and wrap.
    EXPECT_EQ(sni.find(key_of(flow))->failed_attempts, SNI::kMaxAttempts);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, AttemptLimit,
                         ::testing::Values(AttemptCase{0, true}, AttemptCase{20, true}, AttemptCase{21, false},
                                           AttemptCase{40, false}),
                         [](const auto& c) { return "After" + std::to_string(c.param.failures); });

TEST(SniCache, AttemptsCountPerFlow) {
  SNI sni;
  const Flow a{};
  Flow b = a;
  b.source_port = 40001;
  // Uses up the attempts of the first flow. The second flow differs just in its source port and
  // must still have all of its own.
  for (int i = 0; i < 21; ++i) sni.extract_sni(ipv4_packet(a));
  const auto hello = hello_records("b.example");
  EXPECT_EQ(sni.extract_sni(ipv4_packet(b, hello)), "b.example");
  EXPECT_EQ(sni.extract_sni(ipv4_packet(a, hello)), std::nullopt);
}

TEST(SniCache, DefaultCapacity) {
  EXPECT_EQ(SNI().capacity(), SNI::kDefaultCapacity);
}

// The host keeps every stopped SDK object, one per window: an unused cache must not hold its
// full capacity, and a released one holds nothing.
TEST(SniCache, MemoryGrowsWithTheFlowsAndIsGivenBackOnRelease) {
#if defined(QOS_TEST_COUNTS_ALLOCATIONS)
  ASSERT_TRUE(allocation_hooks_installed());
  g_allocated_bytes = 0;
  g_counting = true;
  auto made = std::make_unique<SNI>(SNI::kDefaultCapacity);
  g_counting = false;
  // The QUIC reader's contexts only; a slot table for 4,096 flows would be hundreds of KiB.
  EXPECT_LT(g_allocated_bytes.load(), 64u * 1024u);
#else
  auto made = std::make_unique<SNI>(SNI::kDefaultCapacity);
#endif
  SNI& sni = *made;
  // Varies the source port alone, which is enough to make each packet a flow of its own.
  auto flow = [](std::uint16_t port) { return Flow{kTcp, "10.8.0.2", port, "93.184.216.34", 443}; };
  const auto hello = hello_records("one.example");
  for (std::uint16_t port = 1; port <= 100; ++port) sni.extract_sni(ipv4_packet(flow(port), hello));
  EXPECT_EQ(sni.size(), 100u);
  // Empties the cache but leaves the object usable: size and find are still called on it
  // afterwards.
  sni.release();
  EXPECT_EQ(sni.size(), 0u);
  EXPECT_EQ(sni.find(key_of(flow(1))), nullptr);
}

TEST(SniCache, FullCacheEvictsTheLeastRecentlyUsedFlow) {
  // Order of use with three places, latest first: after flows 1, 2, 3 and 1 again it is 1, 3, 2.
  // Flow 4 pushes out 2, flow 5 pushes out 3, flow 6 pushes out 1, and the return of flow 1 pushes
  // out 4.
  SNI sni(3);
  auto flow = [](std::uint16_t port) { return Flow{kTcp, "10.8.0.2", port, "93.184.216.34", 443}; };
  const auto hello = hello_records("one.example");
  EXPECT_EQ(sni.extract_sni(ipv4_packet(flow(1), hello)), "one.example");
  // No payload and so no name, but the flow takes a place all the same.
  sni.extract_sni(ipv4_packet(flow(2)));
  sni.extract_sni(ipv4_packet(flow(3)));
  // A packet of a held flow makes it the most recently used, without adding an entry.
  sni.extract_sni(ipv4_packet(flow(1)));
  EXPECT_EQ(sni.size(), 3u);

  sni.extract_sni(ipv4_packet(flow(4)));
  EXPECT_EQ(sni.size(), 3u);
  EXPECT_EQ(sni.find(key_of(flow(2))), nullptr);
  EXPECT_NE(sni.find(key_of(flow(1))), nullptr);
  EXPECT_NE(sni.find(key_of(flow(3))), nullptr);
  EXPECT_NE(sni.find(key_of(flow(4))), nullptr);

  sni.extract_sni(ipv4_packet(flow(5)));
  EXPECT_EQ(sni.find(key_of(flow(3))), nullptr);
  ASSERT_NE(sni.find(key_of(flow(1))), nullptr);
  // The bare packet that refreshed flow 1 did not disturb the name read earlier.
  EXPECT_EQ(sni.find(key_of(flow(1)))->name, "one.example");

  // Looking is not using: flow 1 is now the least recently used and goes next.
  sni.extract_sni(ipv4_packet(flow(6)));
  EXPECT_EQ(sni.find(key_of(flow(1))), nullptr);
  // An evicted flow starts over: its name is read again from its next hello.
  EXPECT_EQ(sni.extract_sni(ipv4_packet(flow(1), hello)), "one.example");
  // Zero shows that the entry was made anew and its hello was read at the first attempt.
  EXPECT_EQ(sni.find(key_of(flow(1)))->failed_attempts, 0);
  EXPECT_EQ(sni.find(key_of(flow(4))), nullptr);
  EXPECT_EQ(sni.size(), 3u);
}

// A long-lived flow that keeps sending keeps its name, so its class, however many short flows
// come and go beside it; its later packets carry no name of their own.
TEST(SniCache, ActiveFlowKeepsItsClassAcrossTenThousandNewerFlows) {
  const auto table = QoSRulesTable::from_str("domain-5:*.example.com");
  SNI sni;
  const Flow active{kTcp, "10.8.0.2", 40000, "93.184.216.34", 443};
  const auto hello = ipv4_packet(active, hello_records("www.example.com"));
  ASSERT_EQ(table.classify(summary_of(hello), hello, sni), 5);
  // Carries no readable name, so if the active flow were evicted even once it could not get its
  // class back from this packet.
  const auto later = ipv4_packet(active, Bytes(1000, 0xAB));
  const auto later_summary = summary_of(later);

  // Ten thousand flows are more than the cache holds, so without the packets sent in between the
  // active flow would be pushed out.
  for (int i = 0; i < 10000; ++i) {
    // Spread over source addresses and ports, alternately TLS and HTTP flows.
    const std::string source = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    // The Flow borrows the text of source, which is why that string is a named local that lives to
    // the end of the loop body.
    const Flow other{kTcp, source.c_str(), static_cast<std::uint16_t>(1024 + i), "198.51.100.7",
                     static_cast<std::uint16_t>(i % 2 ? 443 : 80)};
    sni.extract_sni(ipv4_packet(other));
    // Well within the cap between two of its packets, as a live connection's acks are.
    if (i % 1000 == 999) {
      ASSERT_EQ(table.classify(later_summary, later, sni), 5) << "after " << i + 1 << " flows";
    }
  }
  EXPECT_EQ(table.classify(later_summary, later, sni), 5);
  EXPECT_EQ(sni.size(), SNI::kDefaultCapacity);
  // The flow was read once, from its hello.
  EXPECT_EQ(sni.find(key_of(active))->failed_attempts, 0);
}

TEST(SniCache, ManyFlowsStayWithinTheCap) {
  SNI sni(64);
  for (std::uint16_t port = 1; port <= 1000; ++port)
    sni.extract_sni(ipv4_packet({kTcp, "10.8.0.2", port, "93.184.216.34", 80}));
  EXPECT_EQ(sni.size(), 64u);
  EXPECT_NE(sni.find(key_of({kTcp, "10.8.0.2", 1000, "93.184.216.34", 80})), nullptr);
  // With 64 places and 1000 flows in order, ports 937 to 1000 remain. 937 is the oldest one kept
  // and 936 the newest one gone.
  EXPECT_NE(sni.find(key_of({kTcp, "10.8.0.2", 937, "93.184.216.34", 80})), nullptr);
  EXPECT_EQ(sni.find(key_of({kTcp, "10.8.0.2", 936, "93.184.216.34", 80})), nullptr);
}

// The cache against a list kept in order of use, over a long random run of packets from more
// flows than it holds: after every packet it holds exactly the list's most recent flows, each
// with the attempts it has made since it came in, so no entry is lost, kept too long or mixed up
// with another while entries come and go.
class SniCacheCapacity : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SniCacheCapacity, HoldsTheMostRecentlyUsedFlowsOverALongRun) {
  const std::size_t capacity = GetParam();
  SNI sni(capacity);
  // More than the largest capacity tested, 64, so evictions go on through the whole run.
  constexpr std::uint16_t kFlows = 160;
  std::mt19937 random(capacity);
  // The model of the expected order: its front is the flow used last and its back the next to go.
  std::list<std::uint16_t> order;                   // source ports, the most recently used first
  std::map<std::uint16_t, std::uint16_t> attempts;  // of the flows held
  const Flow any{kTcp, "10.8.0.2", 0, "93.184.216.34", 443};
  Bytes bare = ipv4_packet(any);
  for (int step = 0; step < 6000; ++step) {
    const auto port = static_cast<std::uint16_t>(1 + random() % kFlows);
    // Changes the source port in place of building a new packet at each of the 6000 steps.
    put16(bare, 20, port);
    EXPECT_EQ(sni.extract_sni(bare), std::nullopt);
    // Removing first and then adding at the front covers both cases, a flow already held and a new
    // one, without ever listing a port twice.
    order.remove(port);
    order.push_front(port);
    if (order.size() > capacity) {
      // The port must be read from the back of the list before it is popped. Forgetting its count
      // makes a returning flow start from zero, as the cache does.
      attempts.erase(order.back());
      order.pop_back();
    }
    // For a flow that has just come in, the lookup creates a count of zero, so its first packet
    // makes it 1.
    auto& made = attempts[port];
    made = static_cast<std::uint16_t>(std::min<int>(made + 1, SNI::kMaxAttempts));

    ASSERT_EQ(sni.size(), order.size()) << "step " << step;
    // Looks at all 160 flows after each packet, which find allows because looking does not change
    // the order of use.
    for (std::uint16_t p = 1; p <= kFlows; ++p) {
      Flow flow = any;
      flow.source_port = p;
      const auto* info = sni.find(key_of(flow));
      const auto held = attempts.find(p);
      ASSERT_EQ(info != nullptr, held != attempts.end()) << "step " << step << " port " << p;
      if (info != nullptr) {
        ASSERT_EQ(info->failed_attempts, held->second) << "step " << step << " port " << p;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, SniCacheCapacity, ::testing::Values(1u, 3u, 60u, 64u),
                         [](const auto& c) { return "Of" + std::to_string(c.param); });

// Once a cache has been full, a new flow takes the least recently used one's entry and costs no
// allocation: neither its entry, nor reading its name, nor the hash index over the entries.
TEST(SniCache, AFullCacheTakesNewFlowsInWithoutAllocating) {
  const auto table = QoSRulesTable::from_str("tcp-2:22\ndomain-3:*.example.com");
  SNI sni;
  const Flow tls{kTcp, "10.8.0.2", 0, "93.184.216.34", 443};
  const Flow http{kTcp, "10.8.0.2", 0, "93.184.216.34", 80};
  Bytes hello = ipv4_packet(tls, hello_records("www.example.com"));
  Bytes request = ipv4_packet(http, text_bytes("GET / HTTP/1.1\r\nHost: a.example.com\r\n\r\n"));
  Bytes bare = ipv4_packet(tls);
  // Made once, while the source port is still zero, and used again for many flows. Flows of one
  // kind share protocol, destination address and destination port, so the rules see the same
  // values, and no summary is built in the counted part.
  const auto hello_summary = summary_of(hello);
  const auto request_summary = summary_of(request);
  const auto bare_summary = summary_of(bare);

  std::uint16_t port = 1;
  // Gives the packet the next source port, so each call starts a flow not seen before.
  auto next_flow = [&port](Bytes& packet) { put16(packet, 20, port++); };
  // Warm-up: the cache fills with flows of every kind and starts evicting.
  while (port <= SNI::kDefaultCapacity + 30) {
    // The port number picks the kind: multiples of 3 send a hello, a remainder of 1 an HTTP
    // request, a remainder of 2 no payload.
    Bytes& packet = port % 3 == 0 ? hello : port % 3 == 1 ? request : bare;
    next_flow(packet);
    table.classify(summary_of(packet), packet, sni);
  }
  ASSERT_EQ(sni.size(), SNI::kDefaultCapacity);
  // The flow used longest ago is the next to go; using it first keeps it.
  Flow oldest = tls;
  // The warm-up used ports 1 to capacity + 30, so ports 1 to 30 are gone and 31 is the oldest.
  // Using 31 again makes 32 the next to go; 32 leaves a remainder of 2 and is therefore a bare TLS
  // flow.
  oldest.source_port = 32;
  const std::uint16_t kept_port = 31;
  // An HTTP packet without a request: it refreshes the flow of port 31, whose name was read during
  // the warm-up, and cannot supply a name itself.
  Bytes kept = ipv4_packet(http);
  put16(kept, 20, kept_port);
  ASSERT_NE(sni.find(key_of(oldest)), nullptr);

  std::size_t named = 0;
  std::size_t allocations = 0;
  {
    const testing_support::AllocationCount count;
    table.classify(request_summary, kept, sni);
    // Three new flows per round, 900 in all, each taking the place of an old one while allocations
    // are counted.
    for (int i = 0; i < 300; ++i) {
      next_flow(hello);
      named += table.classify(hello_summary, hello, sni) == 3 ? 1 : 0;
      next_flow(request);
      named += table.classify(request_summary, request, sni) == 3 ? 1 : 0;
      next_flow(bare);
      table.classify(bare_summary, bare, sni);
    }
    // Read into a plain variable while the counter is still alive, and checked after the scope
    // ends, so that the checks are not counted.
    allocations = count.count();
  }
  EXPECT_EQ(allocations, 0u);
  // Two of the three flows in each round carry a name that matches the pattern: 300 × 2. It proves
  // that names really were read while nothing was allocated.
  EXPECT_EQ(named, 600u);
  EXPECT_EQ(sni.size(), SNI::kDefaultCapacity);
  EXPECT_EQ(sni.find(key_of(oldest)), nullptr);
  Flow kept_flow = http;
  kept_flow.source_port = kept_port;
  ASSERT_NE(sni.find(key_of(kept_flow)), nullptr);
  // The refreshed flow outlived 900 newer ones with its name intact, while port 32, one place
  // behind it, was evicted.
  EXPECT_EQ(sni.find(key_of(kept_flow))->name, "a.example.com");
}

TEST(QosTable, ReplacesWholeByMove) {
  auto table = QoSRulesTable::from_str("tcp-2:80\ndomain-3:a.example");
  // Assigning a table built from empty text must clear the name patterns as well as the rule list;
  // nothing of the old table is merged into the new one.
  table = QoSRulesTable::from_str("");
  EXPECT_TRUE(table.rules().empty());
  EXPECT_EQ(table.domains().lookup("a.example"), std::nullopt);
}

}  // namespace
