#pragma once
// The Internet checksum summed the slow way, on big-endian words, for the fuzz targets of the TUN
// offload and merge: an answer of their own, so that a byte-order or folding mistake in the
// project's fast sum cannot agree with itself.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ip_checksum {

inline std::uint32_t be_sum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += std::uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum;
}

inline std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

inline std::uint16_t load16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

inline std::uint32_t load32(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

// An IPv4 header of `ip_header` bytes whose checksum holds.
inline bool ip_header_holds(std::span<const std::uint8_t> packet, std::size_t ip_header) {
  return packet.size() >= ip_header && fold(be_sum(packet.first(ip_header))) == 0xFFFF;
}

// The TCP pseudo-header of an IPv4 packet whose TCP part is `tcp_length` bytes.
inline std::uint32_t tcp_pseudo(std::span<const std::uint8_t> packet, std::size_t tcp_length) {
  return be_sum(packet.subspan(12, 8)) + 6 + static_cast<std::uint32_t>(tcp_length);
}

// A TCP/IPv4 packet whose TCP checksum holds over everything after its IP header.
inline bool tcp_checksum_holds(std::span<const std::uint8_t> packet, std::size_t ip_header) {
  const auto tcp = packet.subspan(ip_header);
  return fold(be_sum(tcp, tcp_pseudo(packet, tcp.size()))) == 0xFFFF;
}

inline void store16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t value) {
  p[at] = static_cast<std::uint8_t>(value >> 8);
  p[at + 1] = static_cast<std::uint8_t>(value);
}

// Fills in the IP header checksum and, when the packet is long enough for one, the TCP checksum.
inline void seal_ipv4(std::span<std::uint8_t> p, bool ip, bool tcp) {
  if (p.size() < 20) return;
  const std::size_t ip_header = std::size_t{p[0] & 0x0Fu} * 4;
  if (ip_header < 20 || p.size() < ip_header) return;
  if (ip) {
    store16(p, 10, 0);
    store16(p, 10, static_cast<std::uint16_t>(~fold(be_sum(p.first(ip_header)))));
  }
  if (tcp && p.size() >= ip_header + 20) {
    const auto segment = p.subspan(ip_header);
    store16(segment, 16, 0);
    store16(segment, 16, static_cast<std::uint16_t>(~fold(be_sum(segment, tcp_pseudo(p, segment.size())))));
  }
}

}  // namespace ip_checksum
