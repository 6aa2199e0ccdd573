// The SDK's one IP network block type, shared by the QoS rules, the disable-routes list and the engine.
#pragma once

#include "telvo_protocol/utils/packet.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vmsdk {

// An IPv4 or IPv6 network: its address octets and a prefix length.
//
// A parsed block always has a prefix within the address width and no host bits set. A block
// built from an address and a length keeps both as given (the engine's readers skip impossible
// prefixes and ignore host bits), so what it was built from is what it compares by.
class IpNetwork {
 public:
  // How the prefix length after the "/" may be written. The readers differ because their texts
  // do: the QoS rule text has always taken a sign and padding, while the service writes the
  // disable-routes list as CIDR texts, where either means a mistyped entry.
  enum class PrefixText : std::uint8_t {
    Decimal,      // decimal digits with an optional leading "+" (leading zeros too), at most 255
    PlainDigits,  // one to three decimal digits and nothing else
  };

  // 0.0.0.0/0.
  IpNetwork() = default;
  IpNetwork(const boost::asio::ip::address& address, std::uint8_t prefix_length) noexcept;

  // "a.b.c.d/len", "v6/len" or a bare address (a single host). None for anything else, for a
  // length beyond the address width and for host bits set beyond the prefix.
  static std::optional<IpNetwork> parse(std::string_view text, PrefixText prefix = PrefixText::Decimal);

  bool is_v4() const noexcept { return !v6_; }
  std::uint8_t prefix_length() const noexcept { return prefix_; }
  std::span<const std::uint8_t> octets() const noexcept { return {octets_.data(), v6_ ? 16u : 4u}; }
  boost::asio::ip::address address() const;

  // Host bits are ignored; a block with an impossible prefix holds nothing.
  bool contains(const telvo_protocol::utils::packet::IpAddress& address) const noexcept;

  // First and last address of an IPv4 block, in host order, host bits ignored. None for IPv6 and
  // for a prefix beyond 32.
  struct V4Range {
    std::uint32_t first;
    std::uint32_t last;
  };
  std::optional<V4Range> v4_range() const noexcept;

  // Address first (every IPv4 block before every IPv6 one, then by octets), then prefix length:
  // the order of boost::asio::ip::address followed by the length. Octets beyond an IPv4
  // address are always zero, so the member-wise comparison is exact.
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
  friend auto operator<=>(const IpNetwork&, const IpNetwork&) = default;

 private:
  // The order of the members is the order of comparison.
  bool v6_ = false;
  std::array<std::uint8_t, 16> octets_{};
  std::uint8_t prefix_ = 0;
};

}  // namespace vmsdk
