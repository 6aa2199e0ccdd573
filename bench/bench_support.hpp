#pragma once
// What the benchmark programs share: filler bytes, the session's key material, IPv4 UDP packets
// and the QUIC client Initial kept with the fuzz seeds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes pattern(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The payload key and nonce of every benchmark session (ChaCha20-Poly1305).
inline const Bytes& session_key() {
  static const Bytes key = pattern(32, 0xA0);
  return key;
}
inline const Bytes& session_nonce() {
  static const Bytes nonce = pattern(12, 0x10);
  return nonce;
}

// An IPv4 UDP packet of `length` bytes (at least 28) between the two ends, filled with a pattern.
inline Bytes ipv4_udp(std::size_t length, std::array<std::uint8_t, 4> source, std::uint16_t source_port,
                      std::array<std::uint8_t, 4> destination, std::uint16_t destination_port) {
  Bytes p = pattern(length, 0x30);
  const std::uint8_t header[28] = {0x45,
                                   0,
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length),
                                   0,
                                   0,
                                   0,
                                   0,
                                   64,
                                   17,
                                   0,
                                   0,
                                   source[0],
                                   source[1],
                                   source[2],
                                   source[3],
                                   destination[0],
                                   destination[1],
                                   destination[2],
                                   destination[3],
                                   static_cast<std::uint8_t>(source_port >> 8),
                                   static_cast<std::uint8_t>(source_port),
                                   static_cast<std::uint8_t>(destination_port >> 8),
                                   static_cast<std::uint8_t>(destination_port),
                                   static_cast<std::uint8_t>((length - 20) >> 8),
                                   static_cast<std::uint8_t>(length - 20),
                                   0,
                                   0};
  std::memcpy(p.data(), header, sizeof header);
  return p;
}

// The QUIC Initial of RFC 9001 appendix A.2 (names example.com), kept with the fuzz seeds; empty
// when the file cannot be read.
inline const Bytes& quic_initial() {
  static const Bytes datagram = [] {
    const std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                             "/../fuzz/corpus/quic_fuzz/rfc9001_a2_initial";
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return datagram;
}

}  // namespace bench_support
