/*
 * Turns one read from an offloading tun device, a virtio header with a packet behind it, into
 * packets that can stand on their own. prepare() checks the headers and works out a Plan,
 * completing a partial checksum in place when no cutting is asked for; segment() then builds the
 * piece with a given index from that Plan. The Plan points into the read buffer, so its bytes must
 * stay unchanged until the last piece is built. Every piece goes into the same out_ buffer and
 * overwrites the one before.
 */
#include "core_daemon/service/tun_offload.hpp"

#include "telvo_protocol/common/byte_order.hpp"
#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/tun/virtio_net.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace telvo_gui::core_daemon::tun_offload {
namespace {

namespace vn = telvo_protocol::tun::virtio_net;
namespace byte_order = telvo_protocol::byte_order;
using telvo_protocol::make_unexpected;

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kTcpChecksumAt = 16;

}  // namespace

std::string_view to_string(OffloadError error) noexcept {
  static constexpr auto kTexts =
      std::to_array<std::string_view>({"shorter than its offload header", "partial checksum outside the packet",
                                       "unsupported segmentation", "not a TCP/IPv4 segment that can be cut"});
  return telvo_protocol::enum_text::text(kTexts, error, "unknown");
}

telvo_protocol::expected<Segmenter::Plan, OffloadError> Segmenter::prepare(std::span<std::uint8_t> read) {
  constexpr std::size_t kHeader = telvo_protocol::tun::kVirtioHeaderSize;
  if (read.size() < kHeader) return make_unexpected(OffloadError::Short);
  vn::VirtioNetHeader h;
  std::memcpy(&h, read.data(), sizeof h);
  const std::uint8_t gso_type = h.gso_type;
  const std::uint16_t gso_size = h.gso_size;
  Plan plan;
  plan.packet = read.subspan(kHeader);
  std::span<std::uint8_t> packet = plan.packet;

  // The ECN bit is masked off here and below, so it has no say in which kind of segmentation is
  // chosen.
  if ((gso_type & ~vn::kGsoEcn) == vn::kGsoNone) {
    if ((h.flags & vn::kNeedsChecksum) && !vn::complete_checksum(packet, h.csum_start, h.csum_offset)) {
      return make_unexpected(OffloadError::BadChecksum);
    }
    return plan;
  }
  if ((gso_type & ~vn::kGsoEcn) != vn::kGsoTcpV4) return make_unexpected(OffloadError::Unsupported);

  // The size test must come first, as it guards the reads of bytes 0 and 9.
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return make_unexpected(OffloadError::BadSegment);
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  plan.ip_header = std::size_t{packet[0] & 0x0fu} * 4;
  if (plan.ip_header < 20 || packet.size() < plan.ip_header + 20) return make_unexpected(OffloadError::BadSegment);
  const std::size_t tcp_header = static_cast<std::size_t>(packet[plan.ip_header + 12] >> 4) * 4;
  plan.headers = plan.ip_header + tcp_header;
  // A zero gso_size has to be refused here because it is the divisor below.
  if (tcp_header < 20 || packet.size() < plan.headers || gso_size == 0 ||
      plan.headers + gso_size > kMaxSegment) {
    return make_unexpected(OffloadError::BadSegment);
  }
  plan.segment_size = gso_size;
  const std::size_t payload = packet.size() - plan.headers;
  // Rounds up: 3000 payload bytes at 1400 each give 4399 / 1400 = 3 segments. A packet without
  // payload still yields one.
  plan.segments = std::max<std::size_t>(1, (payload + gso_size - 1) / gso_size);
  return plan;
}

std::span<const std::uint8_t> Segmenter::segment(const Plan& plan, std::size_t index) {
  const std::span<const std::uint8_t> packet = plan.packet;
  const std::size_t payload = packet.size() - plan.headers;
  const std::size_t offset = index * plan.segment_size;
  // The inner min keeps the subtraction from wrapping. With 3000 bytes at 1400, index 2 starts at
  // 2800 and gets the remaining 200.
  const std::size_t length = std::min(plan.segment_size, payload - std::min(payload, offset));
  const bool last = index + 1 == plan.segments;
  std::uint8_t* out = out_.data();
  std::memcpy(out, packet.data(), plan.headers);
  std::memcpy(out + plan.headers, packet.data() + plan.headers + offset, length);
  const std::size_t total = plan.headers + length;

  // IPv4: its own length, the next identification, its header checksum.
  byte_order::store16(out + 2, static_cast<std::uint16_t>(total));
  byte_order::store16(out + 4, static_cast<std::uint16_t>(byte_order::load16(packet.data() + 4) + index));
  const std::span<std::uint8_t> whole(out, total);
  // The field lies inside the bytes being summed, so it must be zero before the sum is taken.
  vn::store16_native(whole, 10, 0);
  vn::store16_native(whole, 10, static_cast<std::uint16_t>(~vn::fold(vn::add_bytes(whole.first(plan.ip_header)))));

  // TCP: the segment's sequence number; FIN and PSH belong to the last segment, CWR to the first.
  std::uint8_t* tcp = out + plan.ip_header;
  byte_order::store32(tcp + 4,
                      byte_order::load32(packet.data() + plan.ip_header + 4) + static_cast<std::uint32_t>(offset));
  if (!last) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~(kTcpFin | kTcpPsh));
  if (index != 0) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~kTcpCwr);
  const std::size_t tcp_length = total - plan.ip_header;
  const std::span<std::uint8_t> segment_tcp = whole.subspan(plan.ip_header);
  vn::store16_native(segment_tcp, kTcpChecksumAt, 0);
  // Summed last, since it covers the sequence number and flags changed above.
  const std::uint64_t sum = vn::add_bytes(segment_tcp, vn::tcp_pseudo_header(whole, tcp_length));
  vn::store16_native(segment_tcp, kTcpChecksumAt, static_cast<std::uint16_t>(~vn::fold(sum)));
  return {out, total};
}

}  // namespace telvo_gui::core_daemon::tun_offload
