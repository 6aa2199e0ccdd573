// The QUIC Initial reader keeps one parser for every packet of the uplink, so nothing of one
// packet may change what the next one reads. Each input is a sequence of packets (a two-byte
// length before each); every packet is read, raw and sealed as a client Initial, by one parser
// that has read all the packets before it and by a parser made for that packet alone, and both
// must give the same code and the same name. The same holds for the wrapper the SDK uses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "telvo_quic/gquic.h"
#include "telvo_quic/quic_parser.hpp"

#include "quic_seal.hpp"

namespace {

struct Pulled {
  std::int32_t rc;
  std::optional<std::string> name;
};

Pulled pull(gquic_parser* parser, const std::vector<std::uint8_t>& datagram) {
  char* name = nullptr;
  std::uint32_t len = 0;
  const std::int32_t rc = pull_gquic_sni(parser, datagram.data(), static_cast<std::uint32_t>(datagram.size()), &name, &len);
  Pulled out{rc, std::nullopt};
  if (name) out.name = std::string(name, len);
  std::free(name);
  return out;
}

void same(const Pulled& a, const Pulled& b) {
  if (a.rc != b.rc || a.name != b.name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gquic_parser* reused = create_gquic_parser();
  telvo_quic::QuicParser reused_wrapper;
  if (!reused) return 0;
  std::size_t at = 0;
  for (int packets = 0; packets < 8 && at + 2 <= size; ++packets) {
    const std::size_t length = std::min<std::size_t>(std::size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    const std::uint8_t* packet = data + at + 2;
    at += 2 + length;
    const std::vector<std::uint8_t> raw(packet, packet + length);
    const std::vector<std::uint8_t> sealed = quic_seal::seal(packet, length);
    for (const auto* datagram : {&raw, &sealed}) {
      gquic_parser* fresh = create_gquic_parser();
      if (!fresh) break;
      same(pull(reused, *datagram), pull(fresh, *datagram));
      cleanup_gquic_parser(fresh);
      telvo_quic::QuicParser fresh_wrapper;
      if (reused_wrapper.parse(*datagram) != fresh_wrapper.parse(*datagram)) std::abort();
    }
  }
  cleanup_gquic_parser(reused);
  return 0;
}
