// The relay's coalescing of TCP segments into super-packets, checked byte by byte: the virtio
// header the kernel reads, the rewritten IP header, the partial TCP checksum, and every way a
// segment must be kept apart from its neighbours.
#include "telvo_protocol/tun/tcp_coalesce.hpp"
#include "telvo_protocol/tun/configuration.hpp"
#include "telvo_protocol/tun/virtio_net.hpp"
#include "testing/tcp_coalescer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using telvo_protocol::tun::kVirtioHeaderSize;
using telvo_protocol::tun::tcp_coalesce::kMaxSegments;
using telvo_protocol::tun::virtio_net::complete_checksum;
using testing_support::tcp_coalescer::Coalescer;
using Bytes = std::vector<std::uint8_t>;

// Checksums done the slow way, on big-endian 16-bit words, so that a byte-order slip in the
// code under test cannot cancel out against the same slip here.
std::uint32_t sum16(const Bytes& bytes, std::size_t from = 0, std::uint32_t sum = 0) {
  for (std::size_t i = from; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  }
  return sum;
}

std::uint16_t fold16(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t get16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::uint32_t get32(const Bytes& p, std::size_t at) {
  return std::uint32_t{get16(p, at)} << 16 | get16(p, at + 2);
}

void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(Bytes& p, std::size_t at, std::uint32_t v) {
  put16(p, at, static_cast<std::uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<std::uint16_t>(v));
}

// The pseudo-header's sum for the TCP part of `ip` (IP header of `ihl` bytes).
std::uint32_t pseudo(const Bytes& ip, std::size_t tcp_length) {
  return get16(ip, 12) + get16(ip, 14) + get16(ip, 16) + get16(ip, 18) + IPPROTO_TCP +
         static_cast<std::uint32_t>(tcp_length);
}

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kRst = 0x04, kUrg = 0x20;

// One TCP segment from 10.8.0.2:40000 to 10.8.0.1:5201 with a timestamps option, checksums
// right, unless the fields say otherwise.
struct Segment {
  std::uint32_t seq = 1000;
  std::uint32_t ack = 777;
  std::uint8_t flags = kAck;
  std::uint16_t window = 512;
  std::uint32_t tsval = 0x11223344;
  std::size_t payload = 1000;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  std::uint16_t fragment = 0x4000;
  std::uint8_t source_last = 2;
  std::uint16_t source_port = 40000;
  bool ip_option = false;
  bool spoil_tcp_checksum = false;
  bool spoil_ip_checksum = false;
  std::uint8_t fill = 0;  // payload byte i is fill + i

  Bytes build() const {
    const std::size_t ihl = ip_option ? 24 : 20;
    Bytes tcp(32, 0);
    put16(tcp, 0, source_port);
    put16(tcp, 2, 5201);
    put32(tcp, 4, seq);
    put32(tcp, 8, ack);
    tcp[12] = 8 << 4;
    tcp[13] = flags;
    put16(tcp, 14, window);
    tcp[20] = 1;
    tcp[21] = 1;
    tcp[22] = 8;
    tcp[23] = 10;
    put32(tcp, 24, tsval);
    put32(tcp, 28, 0x55667788);
    for (std::size_t i = 0; i < payload; ++i) tcp.push_back(static_cast<std::uint8_t>(fill + i));
    Bytes ip(ihl, 0);
    ip[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
    ip[1] = tos;
    put16(ip, 2, static_cast<std::uint16_t>(ihl + tcp.size()));
    put16(ip, 4, 0x0101);
    put16(ip, 6, fragment);
    ip[8] = ttl;
    ip[9] = IPPROTO_TCP;
    ip[12] = 10, ip[13] = 8, ip[14] = 0, ip[15] = source_last;
    ip[16] = 10, ip[17] = 8, ip[18] = 0, ip[19] = 1;
    if (ip_option) ip[20] = 1, ip[21] = 1, ip[22] = 1, ip[23] = 0;  // NOPs, then end of list
    put16(ip, 10, static_cast<std::uint16_t>(~fold16(sum16(ip))));
    if (spoil_ip_checksum) ip[10] ^= 0x40;
    Bytes whole = ip;
    whole.insert(whole.end(), tcp.begin(), tcp.end());
    put16(whole, ihl + 16, static_cast<std::uint16_t>(~fold16(sum16(whole, ihl, pseudo(whole, tcp.size())))));
    if (spoil_tcp_checksum) whole[ihl + 16] ^= 0x01;
    return whole;
  }
};

// A flow's segments one after another: seq, tsval and payload bytes run on.
std::vector<Segment> run_of(std::size_t n, std::size_t payload = 1000) {
  std::vector<Segment> out;
  for (std::size_t i = 0; i < n; ++i) {
    Segment s;
    s.payload = payload;
    s.seq = static_cast<std::uint32_t>(1000 + i * payload);
    s.fill = static_cast<std::uint8_t>(i * 31);
    out.push_back(s);
  }
  return out;
}

Bytes udp_packet() {
  Bytes p = {0x45, 0, 0, 33,   0,    1,    0x40, 0, 64, IPPROTO_UDP, 0, 0,   10,  8,   0,   2,  10,
             8,    0, 1, 0x9c, 0x40, 0x14, 0x51, 0, 13, 0,           0, 'h', 'e', 'l', 'l', 'o'};
  put16(p, 10, static_cast<std::uint16_t>(~fold16(sum16(Bytes(p.begin(), p.begin() + 20)))));
  return p;
}

struct Written {
  Bytes header;  // the virtio_net_hdr
  Bytes packet;
  std::size_t segments = 0;
  std::size_t bytes = 0;
};

// Runs the coalescer over copies of `packets`, as the relay would over one batch.
std::vector<Written> coalesce(std::vector<Bytes> packets) {
  Coalescer coalescer;
  for (auto& p : packets) coalescer.add(p);
  std::vector<Written> out;
  for (const auto& write : coalescer.finish()) {
    Bytes all;
    for (const auto& piece : write.pieces) {
      const auto* b = static_cast<const std::uint8_t*>(piece.iov_base);
      all.insert(all.end(), b, b + piece.iov_len);
    }
    EXPECT_GE(all.size(), kVirtioHeaderSize);
    out.push_back(Written{Bytes(all.begin(), all.begin() + kVirtioHeaderSize),
                          Bytes(all.begin() + kVirtioHeaderSize, all.end()), write.segments, write.bytes});
  }
  coalescer.clear();
  return out;
}

std::vector<Bytes> build(const std::vector<Segment>& segments) {
  std::vector<Bytes> out;
  for (const auto& s : segments) out.push_back(s.build());
  return out;
}

const Bytes kPlainHeader(10, 0);

// What the kernel does with a super-packet it has to cut again: the headers of the first,
// the payload in gso_size pieces. Compared against the segments that went in.
void expect_super_packet(const Written& w, const std::vector<Segment>& in, std::uint8_t last_flags = kAck) {
  ASSERT_EQ(w.segments, in.size());
  const std::size_t header = 52;
  const std::size_t gso = in.front().payload;
  std::size_t payload = 0;
  std::size_t bytes = 0;
  for (const auto& s : in) payload += s.payload, bytes += header + s.payload;
  EXPECT_EQ(w.bytes, bytes);
  // flags NEEDS_CSUM, gso_type TCPV4, hdr_len, gso_size, csum_start 20, csum_offset 16; each
  // 16-bit field little-endian, as the device reads it on this machine.
  const Bytes golden = {0x01, 0x01, 52, 0, static_cast<std::uint8_t>(gso), static_cast<std::uint8_t>(gso >> 8),
                        20,   0,    16, 0};
  EXPECT_EQ(w.header, golden);
  const Bytes& p = w.packet;
  ASSERT_EQ(p.size(), header + payload);
  EXPECT_EQ(get16(p, 2), header + payload) << "IP total length";
  EXPECT_EQ(fold16(sum16(Bytes(p.begin(), p.begin() + 20))), 0xFFFF) << "IP header checksum";
  const Bytes first = in.front().build();
  EXPECT_EQ(get16(p, 4), get16(first, 4)) << "IP id of the first segment";
  EXPECT_EQ(get32(p, 24), in.front().seq);
  EXPECT_EQ(p[33], last_flags);
  EXPECT_EQ(get16(p, 36), fold16(pseudo(p, p.size() - 20))) << "partial TCP checksum";
  // Finishing the partial checksum as the kernel would must give a valid one.
  Bytes finished = p;
  put16(finished, 36, static_cast<std::uint16_t>(~fold16(sum16(finished, 20))));
  EXPECT_EQ(fold16(sum16(finished, 20, pseudo(finished, finished.size() - 20))), 0xFFFF);
  // Headers apart from length, checksums and PSH are the first segment's.
  Bytes expected_header(first.begin(), first.begin() + header);
  Bytes got_header(p.begin(), p.begin() + header);
  for (std::size_t at : {2, 3, 10, 11, 33, 36, 37}) expected_header[at] = got_header[at] = 0;
  EXPECT_EQ(got_header, expected_header);
  Bytes data;
  for (const auto& s : in) {
    const Bytes b = s.build();
    EXPECT_LE(s.payload, gso);
    data.insert(data.end(), b.begin() + header, b.end());
  }
  EXPECT_EQ(Bytes(p.begin() + header, p.end()), data);
}

TEST(TcpCoalesce, ConsecutiveFullSegmentsBecomeOneSuperPacket) {
  const auto in = run_of(4);
  const auto out = coalesce(build(in));
  ASSERT_EQ(out.size(), 1u);
  expect_super_packet(out[0], in);
}

TEST(TcpCoalesce, AShortSegmentIsTheLastOneMerged) {
  auto in = run_of(4);
  in[2].payload = 501;  // odd, so the checksums' last byte stands alone
  in[3].seq = in[2].seq + 501;
  const auto out = coalesce(build(in));
  ASSERT_EQ(out.size(), 2u);
  expect_super_packet(out[0], {in[0], in[1], in[2]});
  EXPECT_EQ(out[1].header, kPlainHeader);
  EXPECT_EQ(out[1].packet, in[3].build());
}

TEST(TcpCoalesce, PushEndsTheSuperPacketAndIsKept) {
  auto in = run_of(3);
  in[1].flags = kAck | kPsh;
  const auto out = coalesce(build(in));
  ASSERT_EQ(out.size(), 2u);
  expect_super_packet(out[0], {in[0], in[1]}, kAck | kPsh);
  EXPECT_EQ(out[1].packet, in[2].build());
}

TEST(TcpCoalesce, ALoneSegmentIsWrittenUntouchedBehindAZeroHeader) {
  const auto in = run_of(1);
  const auto out = coalesce(build(in));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header, kPlainHeader);
  EXPECT_EQ(out[0].packet, in[0].build());
  EXPECT_EQ(out[0].segments, 1u);
  EXPECT_EQ(out[0].bytes, in[0].build().size());
}

struct ApartCase {
  const char* name;
  std::function<void(Segment&)> second;  // applied to the second of two consecutive segments
};

class TcpCoalesceApart : public ::testing::TestWithParam<ApartCase> {};

// The second segment differs from the first in one way the kernel would not merge: both go out
// alone, byte for byte as they came.
TEST_P(TcpCoalesceApart, BothAreWrittenAloneAndUnchanged) {
  auto in = run_of(2);
  GetParam().second(in[1]);
  const auto packets = build(in);
  const auto out = coalesce(packets);
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].header, kPlainHeader);
    EXPECT_EQ(out[i].packet, packets[i]);
    EXPECT_EQ(out[i].segments, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Segments, TcpCoalesceApart,
                         ::testing::Values(ApartCase{"Fin", [](Segment& s) { s.flags = kAck | kFin; }},
                                           ApartCase{"Syn", [](Segment& s) { s.flags = kSyn; }},
                                           ApartCase{"Rst", [](Segment& s) { s.flags = kAck | kRst; }},
                                           ApartCase{"Urg", [](Segment& s) { s.flags = kAck | kUrg; }},
                                           ApartCase{"TimestampDiffers", [](Segment& s) { s.tsval += 1; }},
                                           ApartCase{"AckDiffers", [](Segment& s) { s.ack += 1; }},
                                           ApartCase{"WindowDiffers", [](Segment& s) { s.window = 1024; }},
                                           ApartCase{"GapInSequence", [](Segment& s) { s.seq += 1; }},
                                           ApartCase{"Retransmission", [](Segment& s) { s.seq -= 1000; }},
                                           ApartCase{"OtherSourcePort", [](Segment& s) { s.source_port = 40001; }},
                                           ApartCase{"OtherSourceAddress", [](Segment& s) { s.source_last = 3; }},
                                           ApartCase{"TtlDiffers", [](Segment& s) { s.ttl = 63; }},
                                           ApartCase{"TosDiffers", [](Segment& s) { s.tos = 0x10; }},
                                           ApartCase{"NoDontFragment", [](Segment& s) { s.fragment = 0; }},
                                           ApartCase{"MoreFragments", [](Segment& s) { s.fragment = 0x2000; }},
                                           ApartCase{"IpOptions", [](Segment& s) { s.ip_option = true; }},
                                           ApartCase{"LargerThanTheFirst", [](Segment& s) { s.payload = 1200; }},
                                           ApartCase{"NoPayload", [](Segment& s) { s.payload = 0; }},
                                           ApartCase{"BadTcpChecksum", [](Segment& s) { s.spoil_tcp_checksum = true; }},
                                           ApartCase{"BadIpChecksum", [](Segment& s) { s.spoil_ip_checksum = true; }}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(TcpCoalesce, OtherProtocolsPassAloneAndTheFlowMergesAcrossThem) {
  const auto in = run_of(2);
  const Bytes udp = udp_packet();
  const auto out = coalesce({in[0].build(), udp, in[1].build()});
  ASSERT_EQ(out.size(), 2u);
  expect_super_packet(out[0], in);
  EXPECT_EQ(out[1].header, kPlainHeader);
  EXPECT_EQ(out[1].packet, udp);
}

TEST(TcpCoalesce, InterleavedFlowsMergeEachOnItsOwn) {
  const auto a = run_of(2);
  auto b = run_of(2);
  for (auto& s : b) s.source_port = 40001;
  const auto out = coalesce({a[0].build(), b[0].build(), a[1].build(), b[1].build()});
  ASSERT_EQ(out.size(), 2u);
  expect_super_packet(out[0], a);
  expect_super_packet(out[1], b);
}

TEST(TcpCoalesce, AFinNeverOvertakesTheSegmentsHeldBeforeIt) {
  auto in = run_of(3);
  in[2].flags = kAck | kFin;
  const auto packets = build(in);
  const auto out = coalesce(packets);
  ASSERT_EQ(out.size(), 2u);
  expect_super_packet(out[0], {in[0], in[1]});
  EXPECT_EQ(out[1].packet, packets[2]);
}

TEST(TcpCoalesce, ASegmentAfterARefusedOneStartsAfreshBehindIt) {
  auto in = run_of(4);
  in[1].seq += 1;  // a gap: the rest of the run continues from there
  in[2].seq = in[1].seq + 1000;
  in[3].seq = in[2].seq + 1000;
  const auto packets = build(in);
  const auto out = coalesce(packets);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].packet, packets[0]);
  expect_super_packet(out[1], {in[1], in[2], in[3]});
}

TEST(TcpCoalesce, SegmentsPerSuperPacketAreCapped) {
  const auto in = run_of(kMaxSegments + 6);
  const auto out = coalesce(build(in));
  ASSERT_EQ(out.size(), 2u);
  expect_super_packet(out[0], std::vector<Segment>(in.begin(), in.begin() + kMaxSegments));
  expect_super_packet(out[1], std::vector<Segment>(in.begin() + kMaxSegments, in.end()));
}

TEST(TcpCoalesce, ASuperPacketNeverOutgrowsTheIpLength) {
  // 40 segments of 1,600 bytes fill 64,052 bytes; a 41st would pass 65,535.
  const auto in = run_of(42, 1600);
  const auto out = coalesce(build(in));
  ASSERT_EQ(out.size(), 2u);
  expect_super_packet(out[0], std::vector<Segment>(in.begin(), in.begin() + 40));
  expect_super_packet(out[1], std::vector<Segment>(in.begin() + 40, in.end()));
}

TEST(TcpCoalesce, TheCoalescerStartsOverAfterClear) {
  Coalescer coalescer;
  auto first = run_of(2);
  auto packets = build(first);
  for (auto& p : packets) coalescer.add(p);
  ASSERT_EQ(coalescer.finish().size(), 1u);
  coalescer.clear();
  EXPECT_TRUE(coalescer.empty());
  EXPECT_TRUE(coalescer.finish().empty());
  // The next batch continues the flow but does not join the finished super-packet.
  Segment next;
  next.seq = 3000;
  Bytes lone = next.build();
  coalescer.add(lone);
  const auto writes = coalescer.finish();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].segments, 1u);
}

TEST(TcpCoalesce, APartialChecksumIsCompleted) {
  // What the kernel hands over with NEEDS_CSUM: the UDP checksum field holding the
  // pseudo-header's sum.
  Bytes p = udp_packet();
  const std::uint32_t pseudo_udp = get16(p, 12) + get16(p, 14) + get16(p, 16) + get16(p, 18) + IPPROTO_UDP + 13;
  put16(p, 26, fold16(pseudo_udp));
  ASSERT_TRUE(complete_checksum(p, 20, 6));
  EXPECT_EQ(fold16(sum16(p, 20, pseudo_udp)), 0xFFFF);
  EXPECT_FALSE(complete_checksum(p, 20, p.size() - 20 - 1)) << "field past the end";
  EXPECT_FALSE(complete_checksum(p, p.size() + 1, 0));
}

}  // namespace
