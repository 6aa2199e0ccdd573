#pragma once
// A fixed-size summary of one IP packet as the TUN device hands it over (no link header, no
// packet-information prefix): addresses, transport kind and ports. The uplink builds one per
// outgoing packet, so building it reads only the fixed headers and allocates nothing unless the
// packet is refused.
#include "telvo_protocol/common/expected.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace telvo_protocol::utils::packet {

// An IPv4 or IPv6 address held by value in network byte order. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is an IPv6 address here: it is never folded into IPv4.
class IpAddress {
 public:
  // Inline: the analyzer builds two per packet.
  static IpAddress v4(std::span<const std::uint8_t, 4> octets) noexcept {
    IpAddress a;
    std::copy(octets.begin(), octets.end(), a.octets_.begin());
    a.family_ = 4;
    return a;
  }
  // From the host-order number that the disable-routes set and the QoS rules work with.
  static IpAddress v4(std::uint32_t host_order) noexcept;
  static IpAddress v6(std::span<const std::uint8_t, 16> octets) noexcept {
    IpAddress a;
    std::copy(octets.begin(), octets.end(), a.octets_.begin());
    a.family_ = 6;
    return a;
  }

  bool is_v4() const noexcept { return family_ == 4; }
  bool is_v6() const noexcept { return family_ == 6; }
  // 4 or 6.
  std::uint8_t version() const noexcept { return family_; }

  // The address as a big-endian number in host order (10.0.0.1 is 0x0A000001); none for IPv6.
  std::optional<std::uint32_t> to_v4_uint() const noexcept;
  // The 4 or 16 octets in network order.
  std::span<const std::uint8_t> octets() const noexcept {
    return std::span<const std::uint8_t>(octets_.data(), is_v4() ? 4 : 16);
  }
  boost::asio::ip::address to_asio() const noexcept;
  // Standard text form, for tests and diagnostics; it allocates.
  std::string to_string() const;

  // Octets beyond the family's width are always zero, so the defaulted comparison is exact.
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress() = default;

  std::array<std::uint8_t, 16> octets_{};
  std::uint8_t family_ = 4;
};

enum class TransportKind : std::uint8_t {
  Other = 0,
  Tcp = 2,
  Udp = 3,
};

class PacketAnalyzer {
 public:
  // Refusals are texts starting with "invalid data error:" (version or IP header),
  // "Cannot make TCP packet: " or "Cannot make UDP packet: ", followed by a short description of
  // what did not fit. Every read stays inside `packet`. The summary is built inside the returned
  // value; reading it there is cheaper than copying it out first.
  static expected<PacketAnalyzer, std::string> of_data(std::span<const std::uint8_t> packet);

  const IpAddress& source_address() const noexcept { return source_; }
  const IpAddress& destination_address() const noexcept { return destination_; }
  // The TCP or UDP ports of an IPv4 packet in host order; 0 for IPv6 and for other transports.
  std::uint16_t source_port() const noexcept { return source_port_; }
  std::uint16_t destination_port() const noexcept { return destination_port_; }
  TransportKind transport() const noexcept { return transport_; }
  // The same as a number: 2 TCP, 3 UDP, 0 anything else.
  std::uint8_t transport_kind() const noexcept { return static_cast<std::uint8_t>(transport_); }
  std::uint8_t ip_version() const noexcept { return source_.version(); }

  friend bool operator==(const PacketAnalyzer&, const PacketAnalyzer&) = default;

 private:
  // Only of_data makes one. The constructor is public so that the result can be built in place
  // inside the expected: copying an address just assembled from small stores would stall on
  // store forwarding, which costs more than the whole reading.
  struct Key {
    explicit Key() = default;
  };

 public:
  PacketAnalyzer(Key, std::span<const std::uint8_t> packet, bool v4, std::uint16_t source_port,
                 std::uint16_t destination_port, TransportKind transport) noexcept
      : source_(v4 ? IpAddress::v4(packet.subspan<12, 4>()) : IpAddress::v6(packet.subspan<8, 16>())),
        destination_(v4 ? IpAddress::v4(packet.subspan<16, 4>()) : IpAddress::v6(packet.subspan<24, 16>())),
        source_port_(source_port),
        destination_port_(destination_port),
        transport_(transport) {}

 private:
  static expected<PacketAnalyzer, std::string> finish(std::span<const std::uint8_t> packet, bool v4,
                                                      std::uint8_t protocol, std::size_t transport_offset);

  IpAddress source_;
  IpAddress destination_;
  std::uint16_t source_port_;
  std::uint16_t destination_port_;
  TransportKind transport_;
};

}  // namespace telvo_protocol::utils::packet
