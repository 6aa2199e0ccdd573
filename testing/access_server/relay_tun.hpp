#pragma once
// The service side of the access server's relay: a TUN device created, addressed and raised in
// the calling thread's network namespace.
#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/tun/configuration.hpp"

#include <cstdint>
#include <string>

namespace testing_support::relay_tun {

// An IPv4 address with its prefix length, "10.8.0.1/24"; the error text names what is wrong.
struct Prefix {
  std::uint32_t address = 0;  // network byte order
  std::uint32_t netmask = 0;  // network byte order
};
telvo_protocol::expected<Prefix, std::string> parse_prefix(const std::string& text);

// Every read from and write to the device starts with a struct virtio_net_hdr of this size.
using telvo_protocol::tun::kVirtioHeaderSize;

// Opens /dev/net/tun as `name` (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, no offloads, non-blocking,
// close-on-exec), gives it `address` and `mtu` and brings it up. A write may be a TCP
// super-packet (gso_type TCPV4); a read should be one whole packet with its checksums complete,
// which the downlink still checks in the header before it. The device lives as long as the
// descriptor.
telvo_protocol::expected<telvo_protocol::Fd, std::string> open(const std::string& name, const std::string& address,
                                                               int mtu);

}  // namespace testing_support::relay_tun
