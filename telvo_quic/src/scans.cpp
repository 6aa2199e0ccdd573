// Heuristic host-name scans: when no strict reader finds a server name, look for something shaped
// like a host name preceded by its length byte, or for the SNI tag of a gQUIC CHLO.
//
// A length byte L is taken only from 4 to 43. Every character allowed in a name is above 43, so a
// backward walk from a dot passes over the name itself and stops at the byte before it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "telvo_quic/gquic.h"

namespace {

constexpr unsigned kMinCandidate = 4;
constexpr unsigned kMaxCandidate = 43;
constexpr std::uint64_t kMaxGquicName = 64;

bool is_length_byte(std::uint8_t b) {
  return b >= kMinCandidate && b <= kMaxCandidate;
}

bool is_name_char(std::uint8_t c) {
  return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Allowed characters only, at least one of them a dot.
bool is_candidate(const std::uint8_t* p, std::size_t len) {
  bool dot = false;
  for (std::size_t i = 0; i < len; ++i) {
    if (!is_name_char(p[i])) return false;
    dot = dot || p[i] == '.';
  }
  return dot;
}

bool copy_name(const std::uint8_t* bytes, std::size_t len, char** name, std::uint32_t* name_len) {
  auto* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) return false;
  if (len != 0) std::memcpy(copy, bytes, len);
  copy[len] = '\0';
  *name = copy;
  *name_len = static_cast<std::uint32_t>(len);
  return true;
}

// For the dot at `dot`, the nearest length byte before it (down to position 1) whose name would
// end before the end of the data, measured from the dot. Returns 0 when there is none.
std::size_t length_byte_before(const std::uint8_t* data, std::size_t len, std::size_t dot) {
  for (std::size_t p = dot - 1; p >= 1; --p) {
    if (is_length_byte(data[p]) && dot + data[p] < len) return p;
  }
  return 0;
}

// The dot-anchored scan shared by the handshake data and the payload: dots from position 2 to
// len - 9, one candidate (the nearest length byte) per dot.
bool scan_dot_at(const std::uint8_t* data, std::size_t len, std::size_t dot, char** name, std::uint32_t* name_len) {
  const std::size_t p = length_byte_before(data, len, dot);
  if (p == 0) return false;
  // dot + L < len and p < dot, so the L bytes after p lie inside the data.
  const std::size_t l = data[p];
  return is_candidate(data + p + 1, l) && copy_name(data + p + 1, l, name, name_len);
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// gQUIC: a CHLO tag "SNI" whose end-offset low byte L is at most 64, then an "SFCW" tag at least
// 32 bytes on; the L bytes after the SFCW entry (tag and offset) are taken as the name.
bool scan_sni_sfcw(const std::uint8_t* data, std::size_t len, std::size_t x, char** name, std::uint32_t* name_len) {
  const std::size_t l = data[x + 4];  // x <= len - 9
  if (l > kMaxGquicName) return false;
  std::size_t pos = x + 32;
  // The tag compare itself must fit too: with L below 4, "pos + L < len" alone lets it run over.
  while (pos + l < len && pos + 4 <= len) {
    if (std::memcmp(data + pos, "SFCW", 4) != 0) {
      ++pos;
      continue;
    }
    if (pos + 8 + l <= len && is_candidate(data + pos + 8, l) && copy_name(data + pos + 8, l, name, name_len))
      return true;
    pos += 9;
  }
  return false;
}

// The CHLO tag table right after the frame's first byte and two varints: the value of the first
// tag beginning "SNI".
std::int32_t read_chlo(const std::uint8_t* payload, std::size_t len, char** name, std::uint32_t* name_len) {
  if (len == 0 || payload[0] != 8) return GQUIC_ERR_NO_NAME;
  const std::uint8_t* cursor = payload + 1;
  const std::uint8_t* end = payload + len;
  std::uint64_t v = 0;
  std::uint64_t second = 0;
  if (buffer_pull_uint_var(end, &cursor, &v) != GQUIC_OK || buffer_pull_uint_var(end, &cursor, &second) != GQUIC_OK ||
      v != 0)
    return GQUIC_ERR_NO_NAME;
  const std::size_t msg = static_cast<std::size_t>(cursor - payload);
  if (len - msg < 8 || std::memcmp(payload + msg, "CHLO", 4) != 0 || payload[msg + 6] != 0 || payload[msg + 7] != 0)
    return GQUIC_ERR_NO_NAME;
  const std::size_t tags = static_cast<std::size_t>(payload[msg + 4]) | payload[msg + 5] << 8;
  if (tags == 0) return GQUIC_ERR_GQUIC_NO_SNI;

  const std::size_t table = msg + 8;
  const std::uint64_t values = table + 8 * std::uint64_t{tags};
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  bool found = false;
  for (std::size_t i = 0; i < tags; ++i) {
    const std::size_t entry = table + 8 * i;
    if (entry + 8 > len) break;
    const std::uint64_t entry_end = le32(payload + entry + 4) & 0xffff;
    if (std::memcmp(payload + entry, "SNI", 3) == 0) {
      stop = entry_end;
      found = true;
      break;
    }
    start = entry_end;
  }
  if (!found) return GQUIC_ERR_GQUIC_NO_SNI;
  // Offsets come from the wire: an end before its start is no value at all, not a huge copy.
  if (stop > start) {
    const std::uint64_t value_len = stop - start;
    const std::uint64_t at = values + start;
    if (value_len < kMaxGquicName && at + value_len <= len)
      copy_name(payload + at, static_cast<std::size_t>(value_len), name, name_len);
  }
  return GQUIC_OK;
}

}  // namespace

extern "C" {

int32_t gquic_dotted_name_scan(const uint8_t* data, uint32_t len, char** name, uint32_t* name_len) {
  if (name == nullptr || name_len == nullptr) return GQUIC_ERR_NULL_PARSER;
  *name = nullptr;
  *name_len = 0;
  if (data == nullptr || len <= 8) return GQUIC_ERR_NO_NAME;
  for (std::size_t j = 2; j + 9 <= len; ++j) {
    if (data[j] == '.' && scan_dot_at(data, len, j, name, name_len)) return GQUIC_OK;
  }
  return GQUIC_ERR_NO_NAME;
}

int32_t gquic_payload_fallbacks(const uint8_t* payload, uint32_t payload_len, char** name, uint32_t* name_len) {
  if (name == nullptr || name_len == nullptr) return GQUIC_ERR_NULL_PARSER;
  *name = nullptr;
  *name_len = 0;
  if (payload == nullptr) return GQUIC_ERR_NO_NAME;
  const std::size_t len = payload_len;
  for (std::size_t x = 0; x + 9 <= len; ++x) {
    const std::uint8_t b = payload[x];
    if (b == '.' && x >= 2) {
      if (scan_dot_at(payload, len, x, name, name_len)) return GQUIC_OK;
    } else if (b == 'S' && payload[x + 1] == 'N' && payload[x + 2] == 'I') {
      if (scan_sni_sfcw(payload, len, x, name, name_len)) return GQUIC_OK;
    }
  }
  return read_chlo(payload, len, name, name_len);
}

char* tcp_tls_sni(const uint8_t* data, int32_t len) {
  if (data == nullptr || len <= 8) return nullptr;
  const std::size_t n = static_cast<std::size_t>(len);
  for (std::size_t i = 2; i + 9 <= n; ++i) {
    if (data[i] != '.') continue;
    // Unlike the dotted-name scan, every length byte before this dot is tried, and a dot seen in
    // any earlier (failed) candidate still counts for the later ones.
    bool dot = false;
    for (std::size_t j = i - 1; j >= 1; --j) {
      const std::size_t l = data[j];
      if (!is_length_byte(data[j]) || i + l >= n) continue;
      bool ok = true;
      for (std::size_t k = 1; k <= l; ++k) {
        const std::uint8_t c = data[j + k];
        if (!is_name_char(c)) {
          ok = false;
          break;
        }
        dot = dot || c == '.';
      }
      if (ok && dot) {
        char* name = nullptr;
        std::uint32_t name_len = 0;
        return copy_name(data + j + 1, l, &name, &name_len) ? name : nullptr;
      }
    }
  }
  return nullptr;
}

}  // extern "C"
