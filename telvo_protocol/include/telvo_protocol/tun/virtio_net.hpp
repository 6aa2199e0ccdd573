#pragma once
// What an offloading TUN device (TunConfiguration::offload) puts before every packet it hands
// over and takes before every packet written to it, and the Internet checksum its partial
// checksums are finished with.
#include "telvo_protocol/tun/configuration.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace telvo_protocol::tun::virtio_net {

// struct virtio_net_hdr, spelled out here: <linux/virtio_net.h> does not compile as C++ (a
// member is named `class`). Fields in the machine's byte order.
struct VirtioNetHeader {
  std::uint8_t flags = 0;         // kNeedsChecksum or none
  std::uint8_t gso_type = 0;      // how a super-packet was cut, kGsoEcn added when it carried CE
  std::uint16_t hdr_len = 0;      // the IP and TCP headers every segment repeats
  std::uint16_t gso_size = 0;     // each segment's payload, the last one's perhaps shorter
  std::uint16_t csum_start = 0;   // where the partial checksum's sum starts
  std::uint16_t csum_offset = 0;  // where after it the checksum field lies
};
static_assert(sizeof(VirtioNetHeader) == kVirtioHeaderSize);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
constexpr std::uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
constexpr std::uint8_t kGsoEcn = 0x80;      // VIRTIO_NET_HDR_GSO_ECN

// The Internet checksum of `bytes` added to `sum`, in the machine's byte order: load and store it
// with memcpy (store16_native), never through ntohs. Fold with fold() to get the 16-bit result.
std::uint64_t add_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0) noexcept;
std::uint16_t fold(std::uint64_t sum) noexcept;  // not complemented

// The sum of the pseudo-header of an IPv4 packet `ip` whose TCP part is `tcp_length` bytes.
std::uint64_t tcp_pseudo_header(std::span<const std::uint8_t> ip, std::size_t tcp_length) noexcept;

// A 16-bit value in the machine's byte order at `at`, as checksums are kept.
void store16_native(std::span<std::uint8_t> packet, std::size_t at, std::uint16_t value) noexcept;

// Completes a checksum the kernel left partial (kNeedsChecksum): the field at `start` + `offset`
// holds the pseudo-header's sum; the result covers everything from `start` to the end, and is
// never 0, which a UDP receiver would take for no checksum. False when the positions do not fit
// the packet.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) noexcept;

}  // namespace telvo_protocol::tun::virtio_net
