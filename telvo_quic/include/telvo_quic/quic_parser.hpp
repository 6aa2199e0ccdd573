#pragma once
// C++ face of the gquic routines: an owning handle for the Initial reader, and the heuristic
// host-name scan of TCP payloads.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "telvo_quic/gquic.h"

namespace telvo_quic {

// Owns one gquic parser. It holds cipher contexts and a work buffer: one thread at a time.
class QuicParser {
 public:
  QuicParser() noexcept;
  ~QuicParser();
  QuicParser(QuicParser&& other) noexcept;
  QuicParser& operator=(QuicParser&& other) noexcept;
  QuicParser(const QuicParser&) = delete;
  QuicParser& operator=(const QuicParser&) = delete;

  // False only when the parser's OpenSSL contexts could not be made; parse() then gives nothing.
  bool valid() const noexcept { return parser_ != nullptr; }

  // Server name of one UDP payload: none for any refusal, for success without a name, and for a
  // name that is not valid UTF-8. The name ends at its first NUL byte.
  std::optional<std::string> parse(std::span<const std::uint8_t> datagram) noexcept;

 private:
  gquic_parser* parser_;
};

// Heuristic host name of a TCP payload (a length byte and a dotted name), or none.
std::optional<std::string> tcp_tls_sni_v2(std::span<const std::uint8_t> payload) noexcept;

}  // namespace telvo_quic
