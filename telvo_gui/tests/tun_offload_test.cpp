// Cutting what an offloading TUN device reads into the packets the tunnel carries: TCP segments
// cut the way a network card cuts them, partial checksums finished, and reads that cannot be cut
// refused. Every checksum is checked against a sum computed here independently, byte by byte.
#include "core_daemon/service/tun_offload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace to = telvo_gui::core_daemon::tun_offload;
using Bytes = std::vector<std::uint8_t>;

// The plain one's complement sum, 16 bits at a time, folded at every step.
std::uint16_t reference_sum(const Bytes& bytes, std::size_t from, std::size_t to_end, std::uint32_t start = 0) {
  std::uint32_t sum = start;
  for (std::size_t i = from; i < to_end; i += 2) {
    const std::uint32_t word = (std::uint32_t{bytes[i]} << 8) | (i + 1 < to_end ? bytes[i + 1] : 0u);
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool ip_checksum_ok(const Bytes& p) { return reference_sum(p, 0, 20) == 0xffff; }
// TCP or UDP over IPv4 with a 20-byte IP header.
bool l4_checksum_ok(const Bytes& p) {
  const std::uint32_t pseudo =
      reference_sum(p, 12, 20) + std::uint32_t{p[9]} + static_cast<std::uint32_t>(p.size() - 20);
  return reference_sum(p, 20, p.size(), (pseudo & 0xffff) + (pseudo >> 16)) == 0xffff;
}

// The offload header in native byte order.
Bytes header(std::uint8_t flags, std::uint8_t gso_type, std::uint16_t gso_size, std::uint16_t csum_start,
             std::uint16_t csum_offset) {
  Bytes h(10, 0);
  h[0] = flags;
  h[1] = gso_type;
  std::memcpy(h.data() + 4, &gso_size, 2);
  std::memcpy(h.data() + 6, &csum_start, 2);
  std::memcpy(h.data() + 8, &csum_offset, 2);
  return h;
}

// An IPv4/TCP packet 10.8.0.2:40000 -> 10.8.0.1:5201 carrying `payload` bytes 0, 1, 2, ... with
// 12 bytes of options, its TCP checksum field holding the pseudo-header's partial sum as the
// kernel leaves it.
Bytes tcp_packet(std::size_t payload, std::uint8_t flags, std::uint32_t seq = 0xfffffff0u) {
  Bytes p(20 + 32 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[4] = 0x12;
  p[5] = 0x34;
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addresses[8] = {10, 8, 0, 2, 10, 8, 0, 1};
  std::memcpy(p.data() + 12, addresses, 8);
  p[20] = 0x9c;
  p[21] = 0x40;
  p[22] = 0x14;
  p[23] = 0x51;
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  p[28] = 0xa1;
  p[32] = 8 << 4;  // 32-byte header
  p[33] = flags;
  p[34] = 0x01;
  const std::uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
  std::memcpy(p.data() + 40, options, 12);
  for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<std::uint8_t>(i);
  const std::uint32_t pseudo = reference_sum(p, 12, 20) + 6u + static_cast<std::uint32_t>(32 + payload);
  const std::uint16_t partial = static_cast<std::uint16_t>((pseudo & 0xffff) + (pseudo >> 16));
  p[36] = static_cast<std::uint8_t>(partial >> 8);
  p[37] = static_cast<std::uint8_t>(partial);
  return p;
}

struct Split {
  std::vector<Bytes> packets;
  std::optional<to::OffloadError> error;
};

Split split(Bytes read) {
  to::Segmenter segmenter;
  Split out;
  auto result = segmenter.split(read, [&](std::span<const std::uint8_t> packet) {
    out.packets.emplace_back(packet.begin(), packet.end());
  });
  if (!result) {
    out.error = result.error();
  } else {
    EXPECT_EQ(*result, out.packets.size());
  }
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TunOffload, ATcpSegmentIsCutAtItsSegmentSizeAsACardWould) {
  struct Row {
    const char* name;
    std::size_t payload;
    std::uint16_t gso_size;
    std::uint8_t flags;  // of the segment read
    std::vector<std::size_t> lengths;
  };
  const Row rows[] = {
      {"three whole and a short one", 3 * 1348 + 100, 1348, 0x18 /* ACK PSH */, {1348, 1348, 1348, 100}},
      {"exactly two", 2 * 1000, 1000, 0x19 /* ACK PSH FIN */, {1000, 1000}},
      {"one", 500, 1348, 0x98 /* CWR ACK PSH */, {500}},
      {"64 KiB", 65535 - 52, 1348, 0x10, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes original = tcp_packet(row.payload, row.flags);
    const auto out = split(concat(header(1, 1, row.gso_size, 40, 16), original));
    ASSERT_FALSE(out.error);
    std::vector<std::size_t> lengths = row.lengths;
    if (lengths.empty()) {
      for (std::size_t left = row.payload; left > 0; left -= std::min<std::size_t>(left, row.gso_size)) {
        lengths.push_back(std::min<std::size_t>(left, row.gso_size));
      }
    }
    ASSERT_EQ(out.packets.size(), lengths.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < out.packets.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& p = out.packets[i];
      const bool last = i + 1 == out.packets.size();
      ASSERT_EQ(p.size(), 52 + lengths[i]);
      EXPECT_EQ(be16(p, 2), p.size());
      EXPECT_EQ(be16(p, 4), 0x1234 + i);
      EXPECT_TRUE(ip_checksum_ok(p));
      EXPECT_TRUE(l4_checksum_ok(p));
      // The sequence number wraps past 2^32 in the first case.
      EXPECT_EQ(be32(p, 24), static_cast<std::uint32_t>(0xfffffff0u + offset));
      std::uint8_t flags = row.flags;
      if (!last) flags &= static_cast<std::uint8_t>(~0x09);  // FIN, PSH: the last segment's
      if (i != 0) flags &= static_cast<std::uint8_t>(~0x80);  // CWR: the first's
      EXPECT_EQ(p[33], flags);
      // Everything else of the headers is the read's, options included.
      EXPECT_TRUE(std::equal(p.begin() + 40, p.begin() + 52, original.begin() + 40));
      EXPECT_TRUE(std::equal(p.begin() + 52, p.end(), original.begin() + 52 + static_cast<std::ptrdiff_t>(offset)));
      offset += lengths[i];
    }
  }
}

TEST(TunOffload, APartialChecksumIsFinishedAndAWholePacketPassesAsItIs) {
  // TCP with the pseudo-header's sum in its field.
  const Bytes tcp = tcp_packet(77, 0x18);
  auto out = split(concat(header(1, 0, 0, 20, 16), tcp));
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_TRUE(l4_checksum_ok(out.packets[0]));

  // UDP 10.8.0.2 -> 10.8.0.1, 5 bytes, checksum partial.
  Bytes udp = {0x45, 0, 0, 33, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1,
               0x30, 0x39, 0x00, 0x35, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  const std::uint32_t pseudo = reference_sum(udp, 12, 20) + 17u + 13u;
  udp[26] = static_cast<std::uint8_t>(((pseudo & 0xffff) + (pseudo >> 16)) >> 8);
  udp[27] = static_cast<std::uint8_t>((pseudo & 0xffff) + (pseudo >> 16));
  out = split(concat(header(1, 0, 0, 20, 6), udp));
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_TRUE(l4_checksum_ok(out.packets[0]));

  // No flag: the bytes as read.
  out = split(concat(header(0, 0, 0, 0, 0), tcp));
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0], tcp);
}

TEST(TunOffload, ReadsThatCannotBeCutAreRefused) {
  const Bytes tcp = tcp_packet(3000, 0x10);
  Bytes udp_as_tcp = tcp;
  udp_as_tcp[9] = 17;
  Bytes ipv6 = tcp;
  ipv6[0] = 0x60;
  struct Row {
    const char* name;
    Bytes read;
    to::OffloadError error;
  };
  const Row rows[] = {
      {"no header", Bytes(9, 0), to::OffloadError::Short},
      {"checksum beyond the end", concat(header(1, 0, 0, 20, 3100), tcp), to::OffloadError::BadChecksum},
      {"checksum start beyond the end", concat(header(1, 0, 0, 4000, 0), tcp), to::OffloadError::BadChecksum},
      {"UDP segmentation", concat(header(1, 5, 1000, 20, 6), tcp), to::OffloadError::Unsupported},
      {"TCP/IPv6 segmentation", concat(header(1, 4, 1000, 40, 16), tcp), to::OffloadError::Unsupported},
      {"segment size 0", concat(header(1, 1, 0, 20, 16), tcp), to::OffloadError::BadSegment},
      {"segments larger than a frame", concat(header(1, 1, 1460, 20, 16), tcp), to::OffloadError::BadSegment},
      {"not TCP", concat(header(1, 1, 1000, 20, 16), udp_as_tcp), to::OffloadError::BadSegment},
      {"not IPv4", concat(header(1, 1, 1000, 20, 16), ipv6), to::OffloadError::BadSegment},
      {"headers cut short", concat(header(1, 1, 1000, 20, 16), Bytes(tcp.begin(), tcp.begin() + 40)),
       to::OffloadError::BadSegment},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = split(row.read);
    EXPECT_EQ(out.error, row.error);
    EXPECT_TRUE(out.packets.empty());
  }
}

}  // namespace
