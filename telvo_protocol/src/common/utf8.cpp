// Strict UTF-8 validation, and lossy decoding that replaces each maximal invalid subpart with U+FFFD.
#include "telvo_protocol/common/utf8.hpp"

namespace telvo_protocol::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the sequence a lead byte starts, or 0 for a byte no sequence starts with.
std::size_t lead_length(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) return 3;
  if (b0 >= 0xF0 && b0 <= 0xF4) return 4;
  return 0;
}

// Length of the valid sequence that starts at p, or 0 with `bad` set to the length of the
// maximal subpart that has to be replaced (at least 1).
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad) {
  const unsigned char b0 = p[0];
  bad = 1;
  const std::size_t need = lead_length(b0);
  if (need <= 1) return need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  for (std::size_t k = 1; k < need; ++k) {
    if (k >= n) return 0;
    const unsigned char b = p[k];
    const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    bad = k + 1;
  }
  return need;
}

}  // namespace

bool is_valid(std::string_view text) {
  return !first_fault(text).has_value();
}

std::optional<Fault> first_fault(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0, n = text.size(), bad;
  while (i < n) {
    const std::size_t len = sequence_length(p + i, n - i, bad);
    if (len == 0) {
      const std::size_t need = lead_length(p[i]);
      return Fault{i, need != 0 && i + need > n};
    }
    i += len;
  }
  return std::nullopt;
}

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const unsigned char* p = bytes.data();
  std::size_t i = 0, n = bytes.size(), bad;
  while (i < n) {
    const std::size_t len = sequence_length(p + i, n - i, bad);
    if (len == 0) {
      // A truncated but otherwise valid prefix counts as one subpart; `bad` covers it.
      out.append(kReplacement);
      i += bad;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  return out;
}

std::string decode_lossy(std::string_view bytes) {
  return decode_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace telvo_protocol::utf8
