/*
 * Turns one read from an offloading TUN device into packets ready for the tunnel. prepare() checks
 * the offload header and the packet's own headers and yields a Plan; a packet that needs no
 * cutting has its checksum finished in place there. For the rest, segment() builds one packet per
 * index in out_, from the unchanged original. segment() repeats no bounds checks, so it relies on
 * a Plan that prepare() accepted.
 */
#include "core_daemon/tun_offload.hpp"

#include "telvo_protocol/tun/configuration.hpp"

#include <algorithm>
#include <cstring>

namespace telvo_gui::core_daemon::tun_offload {
namespace {

using telvo_protocol::make_unexpected;

constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoEcn = 0x80;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kTcpChecksumAt = 16;

// For the offload header's fields, which are in host order, unlike the packet's; memcpy because p
// may be unaligned.
std::uint16_t native16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint16_t big16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void put_big16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t big32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_big32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::string_view to_string(OffloadError error) noexcept {
  switch (error) {
    case OffloadError::Short:
      return "shorter than its offload header";
    case OffloadError::BadChecksum:
      return "partial checksum outside the packet";
    case OffloadError::Unsupported:
      return "unsupported segmentation";
    case OffloadError::BadSegment:
      return "not a TCP/IPv4 segment that can be cut";
  }
  return "unknown";
}

// Adds big-endian 16-bit words to sum without inverting. An odd last byte counts as the high half
// of a word padded with zero, so when sums are chained only the last span may have an odd length.
std::uint32_t add_checksum(std::span<const std::uint8_t> bytes, std::uint32_t sum) noexcept {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += big16(bytes.data() + i);
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  // 32 bits hold the sum of a 64 KiB packet's words; folded once so that sums can be chained.
  return (sum & 0xffff) + (sum >> 16);
}

// Loops because a fold can carry again: 0x2ffff gives 0xffff + 2 = 0x10001, and that gives 2.
std::uint16_t fold_checksum(std::uint32_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

telvo_protocol::expected<Segmenter::Plan, OffloadError> Segmenter::prepare(std::span<std::uint8_t> read) {
  constexpr std::size_t kHeader = telvo_protocol::tun::kVirtioHeaderSize;
  if (read.size() < kHeader) return make_unexpected(OffloadError::Short);
  const std::uint8_t flags = read[0];
  const std::uint8_t gso_type = read[1];
  const std::uint16_t gso_size = native16(read.data() + 4);
  const std::uint16_t csum_start = native16(read.data() + 6);
  const std::uint16_t csum_offset = native16(read.data() + 8);
  Plan plan;
  plan.packet = read.subspan(kHeader);
  std::span<std::uint8_t> packet = plan.packet;

  // The ECN bit is masked out here and below, as it only accompanies a kind.
  if ((gso_type & ~kGsoEcn) == kGsoNone) {
    if (flags & kNeedsChecksum) {
      const std::size_t at = std::size_t{csum_start} + csum_offset;
      // The first test keeps subspan() within the packet, the second keeps the two checksum bytes
      // inside. at is a size_t, so two large 16-bit values cannot wrap to a small one.
      if (csum_start > packet.size() || at + 2 > packet.size()) return make_unexpected(OffloadError::BadChecksum);
      // The field holds the pseudo-header's sum; the rest is added, and the whole inverted.
      std::uint16_t sum = static_cast<std::uint16_t>(~fold_checksum(add_checksum(packet.subspan(csum_start))));
      // A UDP checksum of 0 would read as none.
      if (sum == 0) sum = 0xffff;
      put_big16(packet.data() + at, sum);
    }
    return plan;
  }
  if ((gso_type & ~kGsoEcn) != kGsoTcpV4) return make_unexpected(OffloadError::Unsupported);

  // The size test comes first, so that bytes 0 and 9 exist. Version 4 and protocol 6 (TCP) are
  // required.
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return make_unexpected(OffloadError::BadSegment);
  plan.ip_header = std::size_t{packet[0] & 0x0fu} * 4;
  // Options may lengthen the IP header beyond 20 bytes, so the fixed TCP header is checked from
  // its real end before the data offset at byte 12 is read.
  if (plan.ip_header < 20 || packet.size() < plan.ip_header + 20) return make_unexpected(OffloadError::BadSegment);
  const std::size_t tcp_header = static_cast<std::size_t>(packet[plan.ip_header + 12] >> 4) * 4;
  plan.headers = plan.ip_header + tcp_header;
  // Bounds every segment to out_: 20 + 32 header bytes and a segment size of 1448 make exactly
  // 1500, which still passes. A size of 0 would divide by zero below.
  if (tcp_header < 20 || packet.size() < plan.headers || gso_size == 0 ||
      plan.headers + gso_size > kMaxSegment) {
    return make_unexpected(OffloadError::BadSegment);
  }
  plan.segment_size = gso_size;
  const std::size_t payload = packet.size() - plan.headers;
  // Rounds up: 4000 payload bytes at 1448 give 5447 / 1448 = 3 segments. An empty payload still
  // gives one, so a packet of headers alone is not lost.
  plan.segments = std::max<std::size_t>(1, (payload + gso_size - 1) / gso_size);
  return plan;
}

// The result points into out_, so the next call overwrites it.
std::span<const std::uint8_t> Segmenter::segment(const Plan& plan, std::size_t index) {
  const std::span<const std::uint8_t> packet = plan.packet;
  const std::size_t payload = packet.size() - plan.headers;
  const std::size_t offset = index * plan.segment_size;
  // The last segment takes what is left: index 2 of 4000 bytes at 1448 starts at 2896 and holds
  // 1104. The inner min keeps the subtraction from wrapping below zero.
  const std::size_t length = std::min(plan.segment_size, payload - std::min(payload, offset));
  const bool last = index + 1 == plan.segments;
  std::uint8_t* out = out_.data();
  std::memcpy(out, packet.data(), plan.headers);
  std::memcpy(out + plan.headers, packet.data() + plan.headers + offset, length);
  const std::size_t total = plan.headers + length;

  // IPv4: its own length, the next identification, its header checksum.
  put_big16(out + 2, static_cast<std::uint16_t>(total));
  put_big16(out + 4, static_cast<std::uint16_t>(big16(packet.data() + 4) + index));
  // The checksum field lies within the bytes summed, so it must be zero first.
  put_big16(out + 10, 0);
  put_big16(out + 10, static_cast<std::uint16_t>(~fold_checksum(add_checksum({out, plan.ip_header}))));

  // TCP: the segment's sequence number; FIN and PSH belong to the last segment, CWR to the first.
  std::uint8_t* tcp = out + plan.ip_header;
  // Wraps modulo 2^32, as TCP sequence numbers do.
  put_big32(tcp + 4, big32(packet.data() + plan.ip_header + 4) + static_cast<std::uint32_t>(offset));
  if (!last) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~(kTcpFin | kTcpPsh));
  if (index != 0) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~kTcpCwr);
  const std::size_t tcp_length = total - plan.ip_header;
  std::uint32_t sum = add_checksum({out + 12, 8});  // source and destination addresses
  // Completes the pseudo-header with protocol 6 and this segment's own TCP length.
  sum += 6 + static_cast<std::uint32_t>(tcp_length);
  // Clears what was copied from the original header, or it would be summed into the new checksum.
  put_big16(tcp + kTcpChecksumAt, 0);
  sum = add_checksum({tcp, tcp_length}, sum);
  put_big16(tcp + kTcpChecksumAt, static_cast<std::uint16_t>(~fold_checksum(sum)));
  return {out, total};
}

}  // namespace telvo_gui::core_daemon::tun_offload
