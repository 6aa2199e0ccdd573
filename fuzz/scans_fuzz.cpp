// The heuristic host-name scans on arbitrary bytes: the TCP payload scan, the dotted-name scan of
// handshake data and the payload fallbacks (which also read the gQUIC CHLO tag table). Every name
// a dot-anchored scan hands out is 4 to 43 allowed characters; the dotted-name scan's also holds a
// dot (the TCP scan's need not: a dot seen in an earlier, failed candidate counts for it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "telvo_quic/gquic.h"
#include "telvo_quic/quic_parser.hpp"

namespace {

bool is_candidate(const char* name, std::size_t len, bool need_dot = true) {
  if (len < 4 || len > 43) return false;
  bool dot = false;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool ok =
        c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
    dot = dot || c == '.';
  }
  return dot || !need_dot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto len32 = static_cast<std::uint32_t>(
      size > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : size);

  char* tcp = tcp_tls_sni(data, static_cast<std::int32_t>(len32));
  if (tcp != nullptr && !is_candidate(tcp, std::strlen(tcp), false)) std::abort();
  std::free(tcp);
  (void)telvo_quic::tcp_tls_sni_v2(std::span<const std::uint8_t>(data, size));

  char* name = nullptr;
  std::uint32_t len = 0;
  const std::int32_t dotted = gquic_dotted_name_scan(data, len32, &name, &len);
  if ((dotted == GQUIC_OK) != (name != nullptr)) std::abort();
  if (name != nullptr && !is_candidate(name, len)) std::abort();
  std::free(name);

  name = nullptr;
  len = 0;
  const std::int32_t rc = gquic_payload_fallbacks(data, len32, &name, &len);
  if (rc != GQUIC_OK && rc != GQUIC_ERR_NO_NAME && rc != GQUIC_ERR_GQUIC_NO_SNI) std::abort();
  if (rc != GQUIC_OK && name != nullptr) std::abort();
  // A gQUIC tag value is taken as it stands (under 64 bytes); a name behind "SNI" … "SFCW" may be
  // up to 64 bytes long, the length byte's own limit there.
  if (name != nullptr && (len > 64 || name[len] != '\0')) std::abort();
  std::free(name);
  return 0;
}
