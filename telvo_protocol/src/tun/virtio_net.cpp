#include "telvo_protocol/tun/virtio_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace telvo_protocol::tun::virtio_net {

std::uint64_t add_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Every segment's payload passes through here once: eight bytes a step into two sums whose
  // 32-bit halves cannot overflow 64 bits for any packet.
  std::uint64_t even = 0, odd = 0;
  constexpr std::uint64_t kLow = 0xFFFFFFFF;
  for (; n >= 16; n -= 16, p += 16) {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, p, sizeof(a));
    std::memcpy(&b, p + 8, sizeof(b));
    even += (a & kLow) + (a >> 32);
    odd += (b & kLow) + (b >> 32);
  }
  sum += fold(even) + std::uint64_t{fold(odd)};
  for (; n >= 4; n -= 4, p += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, sizeof(word));
    sum += word;
  }
  if (n >= 2) {
    std::uint16_t half = 0;
    std::memcpy(&half, p, sizeof(half));
    sum += half;
    n -= 2;
    p += 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t half = 0;
    std::memcpy(&half, last, sizeof(half));
    sum += half;
  }
  return sum;
}

std::uint16_t fold(std::uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t tcp_pseudo_header(std::span<const std::uint8_t> ip, std::size_t tcp_length) noexcept {
  return add_bytes(ip.subspan(12, 8)) + htons(IPPROTO_TCP) + htons(static_cast<std::uint16_t>(tcp_length));
}

void store16_native(std::span<std::uint8_t> packet, std::size_t at, std::uint16_t value) noexcept {
  std::memcpy(packet.data() + at, &value, sizeof(value));
}

bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) noexcept {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  std::uint16_t sum = static_cast<std::uint16_t>(~fold(add_bytes(packet.subspan(start))));
  // 0 and 0xFFFF are the same sum; only the second still reads as a checksum in UDP.
  if (sum == 0) sum = 0xFFFF;
  store16_native(packet, start + offset, sum);
  return true;
}

}  // namespace telvo_protocol::tun::virtio_net
