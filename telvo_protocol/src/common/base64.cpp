// Base64 encoding and decoding over OpenSSL's block routines: the strict decoder and the trimming one.
#include "telvo_protocol/common/base64.hpp"

#include "telvo_protocol/common/openssl.hpp"

#include <climits>

namespace telvo_protocol::base64 {
namespace {

bool is_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of 3 bytes: 4 input bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock takes an int length; split larger inputs on 3-byte boundaries.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::size_t written = 0;
  // A chunk is a multiple of 3 bytes, so only the last one can end in '=' padding and the pieces
  // join into one valid text.
  for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - off);
    // EVP_EncodeBlock also writes a NUL after its output. The next chunk overwrites it, and the
    // last one falls on the string's own terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + off, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

expected<std::vector<std::uint8_t>, std::string> decode_block(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::vector<std::uint8_t>{};
  if (text.size() > static_cast<std::size_t>(INT_MAX) / 4 * 3) return make_unexpected(std::string("input too long"));
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  // error_text drains the whole queue, so entries left by earlier calls on this thread would show
  // up in this error.
  ossl::clear_errors();
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return make_unexpected(ossl::error_text());
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off 2 leaves the
  // single byte 'A'.
  if (text.ends_with("==")) {
    len = len >= 2 ? len - 2 : 0;
  } else if (text.ends_with("=")) {
    len = len >= 1 ? len - 1 : 0;
  }
  out.resize(len);
  return out;
}

// Checks the length and every character before handing over to decode_block, so whitespace is
// refused here and never reaches the trimming there. Empty text passes and gives an empty vector.
expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return make_unexpected(std::string("length is not a multiple of 4"));
  std::size_t pad = 0;
  if (text.ends_with("==")) pad = 2;
  else if (text.ends_with("=")) pad = 1;
  // Only the padding counted above is exempt: "A===" has pad 2, so the '=' at index 1 is an
  // invalid character.
  for (std::size_t i = 0; i + pad < text.size(); ++i)
    if (!is_alphabet(static_cast<unsigned char>(text[i]))) return make_unexpected(std::string("invalid character"));
  return decode_block(text);
}

}  // namespace telvo_protocol::base64
