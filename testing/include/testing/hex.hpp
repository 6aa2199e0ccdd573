/*
 * Decoding pairs up digits of either case and throws std::invalid_argument on malformed text,
 * while encoding gives unseparated lowercase, so a round trip normalises the spelling.
 */
#pragma once
// Hex text <-> bytes for golden values in tests. Blanks in the text are ignored so vectors can
// be written the way RFCs print them.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // The first digit of an unfinished pair, or -1 between pairs; separators leave it alone, so "a
  // b" still gives the one byte 0xab.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    const int v = nibble(c);
    if (v < 0) throw std::invalid_argument("not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      // For "4f", 4 << 4 | 15 is 79.
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  // Viewed as unsigned, since a negative char would index before the start of digits.
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace testing_support
