// The downlink's merge for an offloading utun9, step by step: after each packet and each end of a
// pass, exactly the writes that are due, byte for byte. A run of one flow's segments becomes one
// super-packet behind the virtio_net_hdr the kernel reads; everything else goes as it came, in
// order, and nothing waits past the end of a pass. Expected bytes are made here from the segments
// with checksums summed the slow way, on big-endian words.
#include "core_daemon/service/tun_merge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using telvo_gui::core_daemon::core_service::TunMerge;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;
constexpr std::size_t kHeaders = 52;  // IPv4 without options, TCP with timestamps

// 10.8.0.1:5201 -> 10.8.0.2:40000, DF, TTL 64, ACK 0x309, window 0x1f5, timestamps; the
// lengths, sequence number and checksums are filled in per segment.
const Bytes kGoldenHeaders = {
    0x45, 0x00, 0x00, 0x00, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 10,   8,    0,    1,    10,   8,
    0,    2,    0x14, 0x51, 0x9c, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x09, 0x80, 0x10, 0x01, 0xf5,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x08, 0x0a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
};

std::uint32_t be_sum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) sum += std::uint32_t{b[i]} << 8 | (i + 1 < to ? b[i + 1] : 0u);
  return sum;
}
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
std::uint32_t pseudo(const Bytes& p) {
  return be_sum(p, 12, 20) + 6 + static_cast<std::uint32_t>(p.size() - 20);
}
void set_ip_checksum(Bytes& p) {
  set16(p, 10, 0);
  set16(p, 10, static_cast<std::uint16_t>(~fold(be_sum(p, 0, 20))));
}

struct Seg {
  std::uint32_t seq = 0;
  std::size_t payload = 1000;
  std::uint8_t flags = kAck;
  std::uint8_t port_low = 0x40;  // of the destination port: another value is another flow
  bool bad_tcp_checksum = false;  // damaged on the way, as the far end's kernel would find it
  bool bad_ip_checksum = false;

  Bytes build() const {
    Bytes p = kGoldenHeaders;
    for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(seq + i));
    set16(p, 2, static_cast<std::uint32_t>(p.size()));
    set16(p, 24, seq >> 16);
    set16(p, 26, seq);
    p[23] = port_low;
    p[33] = flags;
    set_ip_checksum(p);
    set16(p, 36, static_cast<std::uint16_t>(~fold(be_sum(p, 20, p.size(), pseudo(p)))));
    if (bad_tcp_checksum) p[kHeaders + 7] ^= 0x20;  // a payload bit flipped after the sum
    if (bad_ip_checksum) p[10] ^= 0x01;
    return p;
  }
};

// Segment i of a flow of 1,000-byte segments.
Seg nth(std::size_t i) {
  return Seg{static_cast<std::uint32_t>(7000 + 1000 * i)};
}

Bytes udp_packet() {
  Bytes p = {0x45, 0, 0, 33,   0,    1,    0x40, 0, 64, 17, 0, 0,   10,  8,   0,   1,  10,
             8,    0, 2, 0x00, 0x35, 0x30, 0x39, 0, 13, 0,  0, 'h', 'e', 'l', 'l', 'o'};
  set_ip_checksum(p);
  return p;
}

// The write the kernel should get for `members`: one alone behind a zero header, or the
// super-packet of them all.
Bytes expected_write(const std::vector<Bytes>& members) {
  if (members.size() == 1) {
    Bytes out(10, 0);
    out.insert(out.end(), members[0].begin(), members[0].end());
    return out;
  }
  Bytes packet = members[0];
  for (std::size_t i = 1; i < members.size(); ++i)
    packet.insert(packet.end(), members[i].begin() + kHeaders, members[i].end());
  set16(packet, 2, static_cast<std::uint32_t>(packet.size()));
  set_ip_checksum(packet);
  packet[33] = members.back()[33];  // PSH, if any, is the last segment's
  set16(packet, 36, fold(pseudo(packet)));
  const std::size_t gso = members[0].size() - kHeaders;
  // NEEDS_CSUM, TCPV4, hdr_len 52, gso_size, csum_start 20, csum_offset 16; little-endian fields.
  Bytes out = {0x01, 0x01, kHeaders, 0, static_cast<std::uint8_t>(gso), static_cast<std::uint8_t>(gso >> 8),
               20,   0,    16,       0};
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

Bytes joined(std::span<const TunMerge::Write> writes, std::size_t i) {
  Bytes all;
  for (const auto& piece : writes[i]) {
    const auto* b = static_cast<const std::uint8_t*>(piece.iov_base);
    all.insert(all.end(), b, b + piece.iov_len);
  }
  return all;
}

// A step: a packet (by index into the case's packets) or the end of a pass (npos), and the writes
// due right after it, each as the packets it carries.
constexpr std::size_t kPassEnd = static_cast<std::size_t>(-1);
struct Step {
  std::size_t packet;
  std::vector<std::vector<std::size_t>> writes;
};
struct Case {
  std::string name;
  std::vector<Bytes> packets;
  std::vector<Step> steps;
};

void run(const Case& c, TunMerge& merge) {
  // Copies: a packet is only valid during its call, so what the merge keeps must be its own.
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    const Step& step = c.steps[s];
    Bytes copy = step.packet == kPassEnd ? Bytes{} : c.packets[step.packet];
    const auto writes = step.packet == kPassEnd ? merge.end_pass() : merge.add(copy);
    ASSERT_EQ(writes.size(), step.writes.size());
    for (std::size_t w = 0; w < writes.size(); ++w) {
      std::vector<Bytes> members;
      for (std::size_t i : step.writes[w]) members.push_back(c.packets[i]);
      EXPECT_EQ(joined(writes, w), expected_write(members)) << "write " << w;
    }
    std::fill(copy.begin(), copy.end(), 0xEE);
  }
  EXPECT_FALSE(merge.holding());
}

std::vector<Bytes> built(std::vector<Seg> segs) {
  std::vector<Bytes> out;
  for (const auto& s : segs) out.push_back(s.build());
  return out;
}

Seg with(Seg s, std::uint8_t flags) {
  s.flags = flags;
  return s;
}

Seg damaged(Seg s, bool ip = false) {
  (ip ? s.bad_ip_checksum : s.bad_tcp_checksum) = true;
  return s;
}

std::vector<Case> cases() {
  Seg gap = nth(2);
  gap.seq += 1;
  Seg other_flow = nth(0);
  other_flow.port_low = 0x41;
  Seg short_one = nth(1);
  short_one.payload = 501;
  std::vector<Bytes> with_udp = built({nth(0), nth(1)});
  with_udp.insert(with_udp.begin() + 1, udp_packet());
  return {
      {"OneFlowInOrderBecomesOnePacket",
       built({nth(0), nth(1), nth(2), nth(3)}),
       {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {kPassEnd, {{0, 1, 2, 3}}}}},
      {"AnotherFlowWritesWhatIsHeldFirst",
       built({nth(0), nth(1), other_flow, nth(2)}),
       {{0, {}}, {1, {}}, {2, {{0, 1}}}, {3, {{2}}}, {kPassEnd, {{3}}}}},
      {"AGapStartsAfresh", built({nth(0), nth(1), gap}), {{0, {}}, {1, {}}, {2, {{0, 1}}}, {kPassEnd, {{2}}}}},
      {"FinGoesAloneBehindTheRun",
       built({nth(0), nth(1), with(nth(2), kAck | kFin)}),
       {{0, {}}, {1, {}}, {2, {{0, 1}, {2}}}}},
      {"PshEndsTheRunAsItsLast",
       built({nth(0), with(nth(1), kAck | kPsh), nth(2)}),
       {{0, {}}, {1, {{0, 1}}}, {2, {}}, {kPassEnd, {{2}}}}},
      {"PshAloneIsNotHeld", built({with(nth(0), kAck | kPsh)}), {{0, {{0}}}, {kPassEnd, {}}}},
      {"AShortSegmentEndsTheRun", built({nth(0), short_one}), {{0, {}}, {1, {{0, 1}}}, {kPassEnd, {}}}},
      {"UdpPassesInOrder", with_udp, {{0, {}}, {1, {{0}, {1}}}, {2, {}}, {kPassEnd, {{2}}}}},
      {"APassEndHoldingNothingWritesNothing", built({nth(0)}), {{kPassEnd, {}}, {0, {}}, {kPassEnd, {{0}}}}},
      // The kernel trusts a super-packet's partial checksum, so a damaged segment is never
      // merged: it goes alone, as it came, for the kernel to drop, and the flow starts afresh.
      {"ABadTcpChecksumGoesAloneBehindTheRun",
       built({nth(0), nth(1), damaged(nth(2)), nth(3), nth(4)}),
       {{0, {}}, {1, {}}, {2, {{0, 1}, {2}}}, {3, {}}, {4, {}}, {kPassEnd, {{3, 4}}}}},
      {"ABadIpChecksumGoesAloneBehindTheRun",
       built({nth(0), nth(1), damaged(nth(2), true), nth(3)}),
       {{0, {}}, {1, {}}, {2, {{0, 1}, {2}}}, {3, {}}, {kPassEnd, {{3}}}}},
      {"ABadFirstSegmentIsNotHeld",
       built({damaged(nth(0)), nth(1), nth(2)}),
       {{0, {{0}}}, {1, {}}, {2, {}}, {kPassEnd, {{1, 2}}}}},
  };
}

TEST(TunMerge, EachStepWritesWhatIsDueAndNothingLate) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TunMerge merge;
    (void)merge.end_pass();  // the engine marks its passes
    run(c, merge);
  }
}

TEST(TunMerge, ARunWrittenAsTheNextStartsStaysWhole) {
  TunMerge merge;
  (void)merge.end_pass();
  Seg b0 = nth(0), b1 = nth(1);
  b0.port_low = b1.port_low = 0x41;
  run(Case{"",
           built({nth(0), nth(1), b0, b1, nth(2)}),
           {{0, {}}, {1, {}}, {2, {{0, 1}}}, {3, {}}, {4, {{2, 3}}}, {kPassEnd, {{4}}}}},
      merge);
}

TEST(TunMerge, NothingIsHeldUntilTheEngineHasMarkedAPass) {
  TunMerge merge;
  const auto packets = built({nth(0), nth(1)});
  run(Case{"", packets, {{0, {{0}}}, {1, {{1}}}}}, merge);
  run(Case{"", packets, {{kPassEnd, {}}, {0, {}}, {1, {}}, {kPassEnd, {{0, 1}}}}}, merge);
}

TEST(TunMerge, ARunEndsAtItsCapOfSegments) {
  TunMerge merge;
  (void)merge.end_pass();
  constexpr std::size_t kCap = telvo_protocol::tun::tcp_coalesce::kMaxSegments;
  Case c;
  std::vector<std::size_t> first;
  for (std::size_t i = 0; i <= kCap; ++i) {
    c.packets.push_back(nth(i).build());
    if (i < kCap) first.push_back(i);
    c.steps.push_back(Step{i, {}});
  }
  c.steps[kCap - 1].writes = {first};
  c.steps.push_back(Step{kPassEnd, {{kCap}}});
  run(c, merge);
}

TEST(TunMerge, DropForgetsWhatIsHeld) {
  TunMerge merge;
  (void)merge.end_pass();
  Bytes a = nth(0).build();
  EXPECT_TRUE(merge.add(a).empty());
  EXPECT_TRUE(merge.holding());
  merge.drop();
  EXPECT_FALSE(merge.holding());
  EXPECT_TRUE(merge.end_pass().empty());
}

}  // namespace
