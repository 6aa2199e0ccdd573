// The QUIC Initial reader on arbitrary bytes, two ways per input: as a raw UDP datagram, and as
// the plaintext payload of a client Initial sealed with the RFC 9001 Appendix A keys, so the
// frame walk, the ClientHello reader and the scans behind the AEAD get fuzzed too. Also the
// decrypted-payload stage on its own, which takes payloads of any size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "telvo_quic/gquic.h"
#include "telvo_quic/quic_parser.hpp"

#include "quic_seal.hpp"

namespace {

using quic_seal::seal;

void check_pull(std::int32_t rc, char* name, std::uint32_t len) {
  if (rc != GQUIC_OK && (name != nullptr || len != 0)) std::abort();
  if (name == nullptr && len != 0) std::abort();
  if (name != nullptr && (name[len] != '\0' || len > 512)) std::abort();
  std::free(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static telvo_quic::QuicParser parser;
  static gquic_parser* raw = create_gquic_parser();

  (void)parser.parse(std::span<const std::uint8_t>(data, size));

  const std::vector<std::uint8_t> sealed = seal(data, size);
  char* name = nullptr;
  std::uint32_t len = 0;
  const std::int32_t rc = pull_gquic_sni(raw, sealed.data(), static_cast<std::uint32_t>(sealed.size()), &name, &len);
  if (rc == GQUIC_ERR_DECRYPT) std::abort();  // the packet was sealed with the right keys
  check_pull(rc, name, len);

  name = nullptr;
  len = 0;
  check_pull(gquic_read_payload(data, static_cast<std::uint32_t>(size), &name, &len), name, len);
  return 0;
}
