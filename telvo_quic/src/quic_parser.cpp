// The Initial reader's owning handle, and the wrappers that turn the C routines' names into strings.
#include "telvo_quic/quic_parser.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "telvo_protocol/common/utf8.hpp"

namespace telvo_quic {
namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};
using MallocName = std::unique_ptr<char, FreeDeleter>;

}  // namespace

QuicParser::QuicParser() noexcept : parser_(create_gquic_parser()) {}

QuicParser::~QuicParser() {
  if (parser_ != nullptr) cleanup_gquic_parser(parser_);
}

QuicParser::QuicParser(QuicParser&& other) noexcept : parser_(std::exchange(other.parser_, nullptr)) {}

QuicParser& QuicParser::operator=(QuicParser&& other) noexcept {
  if (this != &other) {
    if (parser_ != nullptr) cleanup_gquic_parser(parser_);
    parser_ = std::exchange(other.parser_, nullptr);
  }
  return *this;
}

std::optional<std::string> QuicParser::parse(std::span<const std::uint8_t> datagram) noexcept {
  if (parser_ == nullptr) return std::nullopt;
  // The reader takes a 32-bit length; anything that large is refused by it anyway.
  const auto len =
      static_cast<std::uint32_t>(std::min<std::size_t>(datagram.size(), std::numeric_limits<std::uint32_t>::max()));
  char* raw = nullptr;
  std::uint32_t raw_len = 0;
  const std::int32_t rc = pull_gquic_sni(parser_, datagram.data(), len, &raw, &raw_len);
  const MallocName name(raw);
  if (rc < 0 || raw_len == 0 || !name) return std::nullopt;
  try {
    std::string text(name.get());  // up to the first NUL
    if (!telvo_protocol::utf8::is_valid(text)) return std::nullopt;
    return text;
  } catch (...) {  // allocation failure: no name rather than an exception out of a noexcept call
    return std::nullopt;
  }
}

std::optional<std::string> tcp_tls_sni_v2(std::span<const std::uint8_t> payload) noexcept {
  const auto len =
      static_cast<std::int32_t>(std::min<std::size_t>(payload.size(), std::numeric_limits<std::int32_t>::max()));
  const MallocName name(tcp_tls_sni(payload.data(), len));
  if (!name) return std::nullopt;
  try {
    return std::string(name.get());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace telvo_quic
