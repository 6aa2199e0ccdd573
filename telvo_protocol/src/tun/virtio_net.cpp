#include "telvo_protocol/tun/virtio_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace telvo_protocol::tun::virtio_net {

namespace {

// The sum of `words` 64-bit words from `p`: each word's two 32-bit halves into sums of their own,
// which no packet can overflow, so the loop is one load and two adds a word and vectorizes.
[[gnu::always_inline]] inline std::uint64_t add_words(const std::uint8_t* p, std::size_t words) noexcept {
  constexpr std::uint64_t kLow = 0xFFFFFFFF;
  std::uint64_t low = 0, high = 0;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + 8 * i, sizeof(word));
    low += word & kLow;
    high += word >> 32;
  }
  return fold(low) + std::uint64_t{fold(high)};
}

// Every byte of a merged download and of a segmented upload is summed here, and 32-byte vectors
// take about a quarter of the time of the baseline's 16-byte ones on a 1,400-byte packet. Chosen
// at run time, not through an ifunc: ThreadSanitizer's runtime is not up yet when ifunc
// resolvers run.
[[gnu::target("avx2")]] std::uint64_t add_words_avx2(const std::uint8_t* p, std::size_t words) noexcept {
  return add_words(p, words);
}
std::uint64_t add_words_baseline(const std::uint8_t* p, std::size_t words) noexcept { return add_words(p, words); }

}  // namespace

std::uint64_t add_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const std::size_t words = n / 8;
  sum += avx2 ? add_words_avx2(p, words) : add_words_baseline(p, words);
  p += 8 * words;
  n -= 8 * words;
  if (n >= 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, sizeof(word));
    sum += word;
    n -= 4;
    p += 4;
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
  // A fixed four steps, no loop: below 2^33 after the first, 2^18 after the second, and at most
  // 0xFFFF + 3 after the third, which the fourth brings to 16 bits. Each keeps the sum's value
  // modulo 0xFFFF and leaves it non-zero unless it was zero, as folding 16 bits at a time does.
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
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
