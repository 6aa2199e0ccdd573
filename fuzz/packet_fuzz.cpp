// Treats the input as one packet read from the TUN device. A second, deliberately plain reading
// of the same headers decides what the analyzer must answer, so a disagreement traps as well as
// a read past the end.
#include "telvo_protocol/utils/packet.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace {

using telvo_protocol::utils::packet::PacketAnalyzer;
using telvo_protocol::utils::packet::TransportKind;

// Traps in every build, where assert would vanish under NDEBUG.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

enum class Expect { Invalid, BadTcp, BadUdp, Tcp, Udp, Other };

// Picks the IP header by version nibble and length, then judges the transport header by the
// protocol byte. For IPv6 only the first next-header byte counts: TCP behind an extension header
// is Other.
Expect expected_outcome(const std::uint8_t* d, std::size_t n) {
  if (n == 0) return Expect::Invalid;
  std::size_t ip_header;
  std::uint8_t protocol;
  if (d[0] >> 4 == 4 && n >= 20) {
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x4F gives 60. It is not checked
    // here, so a bad value matters only to TCP and UDP below.
    ip_header = (d[0] & 15u) * 4u;
    protocol = d[9];
  } else if (d[0] >> 4 == 6 && n >= 40) {
    ip_header = 40;
    protocol = d[6];
  } else {
    return Expect::Invalid;
  }
  if (protocol == 6) {
    // An IPv4 nibble of 4 gives 16 and is refused. This bound must come before the read of byte 12
    // of the TCP header.
    if (ip_header < 20 || ip_header + 20 > n) return Expect::BadTcp;
    const std::size_t offset = (d[ip_header + 12] >> 4) * 4u;
    return offset >= 20 && ip_header + offset <= n ? Expect::Tcp : Expect::BadTcp;
  }
  if (protocol == 17) {
    if (ip_header < 20 || ip_header + 8 > n) return Expect::BadUdp;
    // Counts the 8-byte UDP header too, so 7 is refused, while bytes after the stated length are
    // allowed.
    const std::size_t length = static_cast<std::size_t>(d[ip_header + 4]) << 8 | d[ip_header + 5];
    return length >= 8 && ip_header + length <= n ? Expect::Udp : Expect::BadUdp;
  }
  return Expect::Other;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto summary = PacketAnalyzer::of_data(std::span<const std::uint8_t>(data, size));
  const Expect expect = expected_outcome(data, size);
  if (!summary) {
    const auto& text = summary.error();
    switch (expect) {
      case Expect::Invalid:
        check(starts_with(text, "invalid data error:"));
        break;
      case Expect::BadTcp:
        check(starts_with(text, "Cannot make TCP packet: "));
        break;
      case Expect::BadUdp:
        check(starts_with(text, "Cannot make UDP packet: "));
        break;
      // Tcp, Udp or Other here means the analyzer refused a packet the plain reading accepts.
      default:
        check(false);
    }
    return 0;
  }
  const bool v4 = data[0] >> 4 == 4;
  check(summary->ip_version() == (v4 ? 4 : 6));
  const auto src = summary->source_address().octets();
  const auto dst = summary->destination_address().octets();
  // The sizes are settled first because they set how many bytes the comparisons below read.
  check(src.size() == (v4 ? 4u : 16u) && dst.size() == src.size());
  check(std::memcmp(src.data(), data + (v4 ? 12 : 8), src.size()) == 0);
  check(std::memcmp(dst.data(), data + (v4 ? 16 : 24), dst.size()) == 0);
  switch (expect) {
    case Expect::Tcp:
      check(summary->transport() == TransportKind::Tcp);
      break;
    case Expect::Udp:
      check(summary->transport() == TransportKind::Udp);
      break;
    case Expect::Other:
      check(summary->transport() == TransportKind::Other);
      break;
    default:
      check(false);
  }
  // Ports are expected for IPv4 only; IPv6 TCP and UDP must report 0. The transport check above
  // has already shown that the four port bytes lie inside the input.
  if (v4 && summary->transport() != TransportKind::Other) {
    const std::size_t at = (data[0] & 15u) * 4u;
    check(summary->source_port() == (data[at] << 8 | data[at + 1]));
    check(summary->destination_port() == (data[at + 2] << 8 | data[at + 3]));
  } else {
    check(summary->source_port() == 0 && summary->destination_port() == 0);
  }
  if (v4) check(summary->destination_address().to_v4_uint().has_value());
  return 0;
}
