#include "telvo_protocol/tun/tcp_coalesce.hpp"

#include "telvo_protocol/common/byte_order.hpp"

#include <netinet/in.h>

#include <cstring>

namespace telvo_protocol::tun::tcp_coalesce {

namespace {

using virtio_net::add_bytes;
using virtio_net::fold;
using virtio_net::store16_native;
using virtio_net::tcp_pseudo_header;

constexpr std::size_t kIpHeader = 20;  // no options: the kernel merges only those, and so do we
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPush = 0x08;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::size_t kTcpChecksum = 16;

void set_ip_checksum(std::span<std::uint8_t> ip) {
  store16_native(ip, 10, 0);
  store16_native(ip, 10, static_cast<std::uint16_t>(~fold(add_bytes(ip.first(kIpHeader)))));
}

// Long enough for the ports, whatever its IP options.
bool tcp_ipv4(std::span<const std::uint8_t> p) {
  return p.size() >= kIpHeader + 20 && (p[0] >> 4) == 4 && p[9] == IPPROTO_TCP && (p[0] & 0x0F) >= 5 &&
         p.size() >= (p[0] & 0x0Fu) * 4 + 4;
}

// Everything the kernel requires to match between segments it merges: TOS and TTL; ack, data
// offset, flags (PSH aside), window, urgent pointer and every option byte.
bool same_headers(std::span<const std::uint8_t> first, std::span<const std::uint8_t> p, std::size_t header) {
  if (first[1] != p[1] || first[8] != p[8]) return false;
  const auto a = first.subspan(kIpHeader);
  const auto b = p.subspan(kIpHeader);
  return std::memcmp(a.data() + 8, b.data() + 8, 5) == 0 && (b[13] & ~kPush) == a[13] &&
         std::memcmp(a.data() + 14, b.data() + 14, 2) == 0 &&
         std::memcmp(a.data() + 18, b.data() + 18, header - kIpHeader - 18) == 0;
}

}  // namespace

std::optional<Segment> mergeable(std::span<const std::uint8_t> p) noexcept {
  if (!tcp_ipv4(p) || p[0] != 0x45 || byte_order::load16(p, 2) != p.size() || byte_order::load16(p, 6) != kDontFragment)
    return std::nullopt;
  const auto tcp = p.subspan(kIpHeader);
  const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcp_header < 20 || tcp_header >= tcp.size()) return std::nullopt;
  if ((tcp[13] & ~kPush) != kAck) return std::nullopt;
  if (fold(add_bytes(p.first(kIpHeader))) != 0xFFFF) return std::nullopt;
  if (fold(add_bytes(tcp, tcp_pseudo_header(p, tcp.size()))) != 0xFFFF) return std::nullopt;
  return Segment{kIpHeader + tcp_header, tcp.size() - tcp_header, byte_order::load32(tcp, 4), (tcp[13] & kPush) != 0};
}

Run::Run(std::span<std::uint8_t> first, const Segment& segment) noexcept
    : first_(first),
      header_(segment.header),
      payload_(segment.payload),
      next_seq_(segment.seq + static_cast<std::uint32_t>(segment.payload)),
      gso_size_(static_cast<std::uint16_t>(segment.payload)),
      open_(!segment.push),
      push_(segment.push) {}

// The first packet has no IP options; `p` may have some.
bool Run::same_flow(std::span<const std::uint8_t> p) const noexcept {
  return tcp_ipv4(p) && std::memcmp(first_.data() + 12, p.data() + 12, 8) == 0 &&
         std::memcmp(first_.data() + kIpHeader, p.data() + (p[0] & 0x0F) * 4, 4) == 0;
}

bool Run::join(std::span<const std::uint8_t> packet, const Segment& segment) noexcept {
  const bool joins = open_ && segment.header == header_ && segment.seq == next_seq_ && segment.payload <= gso_size_ &&
                     count_ < kMaxSegments && header_ + payload_ + segment.payload <= kMaxLength &&
                     same_headers(first_, packet, header_);
  if (!joins) return false;
  ++count_;
  payload_ += segment.payload;
  next_seq_ += static_cast<std::uint32_t>(segment.payload);
  push_ = segment.push;
  // A short segment or a push ends what the sender had queued: nothing may follow it.
  open_ = segment.payload == gso_size_ && !segment.push && count_ < kMaxSegments;
  return true;
}

VirtioNetHeader Run::finish() noexcept {
  open_ = false;
  if (count_ < 2) return {};
  const std::size_t total = length();
  byte_order::store16(first_, 2, static_cast<std::uint16_t>(total));
  set_ip_checksum(first_);
  if (push_) first_[kIpHeader + 13] |= kPush;
  // CHECKSUM_PARTIAL as the kernel keeps it: the pseudo-header's sum over the whole
  // super-packet's TCP length, left for whoever finishes (or re-segments) the checksum.
  store16_native(first_, kIpHeader + kTcpChecksum, fold(tcp_pseudo_header(first_, total - kIpHeader)));
  VirtioNetHeader h;
  h.flags = virtio_net::kNeedsChecksum;
  h.gso_type = virtio_net::kGsoTcpV4;
  h.hdr_len = static_cast<std::uint16_t>(header_);
  h.gso_size = gso_size_;
  h.csum_start = kIpHeader;
  h.csum_offset = kTcpChecksum;
  return h;
}

}  // namespace telvo_protocol::tun::tcp_coalesce
