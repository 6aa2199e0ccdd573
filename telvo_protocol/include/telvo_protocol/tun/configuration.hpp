#pragma once
// The settings a TUN/TAP device is created with, and the IPv4 address type they use.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace telvo_protocol::tun {

// An IPv4 address, octets in network order (10.9.0.1 is {10, 9, 0, 1}).
using Ipv4Address = std::array<std::uint8_t, 4>;

enum class Layer : std::uint8_t {
  Network,  // TUN: IP packets
  Link,     // TAP: Ethernet frames
};

// Settings for creating a device; an absent field leaves the kernel's choice alone.
struct TunConfiguration {
  std::optional<std::string> name;
  std::optional<Ipv4Address> address;
  // Peer of the point-to-point link.
  std::optional<Ipv4Address> destination;
  std::optional<Ipv4Address> broadcast;
  std::optional<Ipv4Address> netmask;
  std::optional<std::int32_t> mtu;
  // true brings the interface up, false takes it down.
  std::optional<bool> enabled;
  std::optional<Layer> layer;
  // Absent means one queue.
  std::optional<std::uint32_t> queues;
  // When true every packet read or written carries the kernel's 4-byte header in front.
  bool packet_information = false;
  // When true the kernel leaves TCP segmentation and checksums to the reader: every packet read
  // or written carries a virtio_net_hdr (kVirtioHeaderSize bytes) in front, and a read may be one
  // TCP/IPv4 segment of up to 64 KiB with a partial checksum. One read then carries what would
  // take dozens, which is what keeps a bulk flow from being bound by system calls.
  bool offload = false;
};

inline constexpr std::size_t kVirtioHeaderSize = 10;

}  // namespace telvo_protocol::tun
