// Building the packet summary from the fixed IPv4/IPv6, TCP and UDP headers, and the IP address type.
#include "telvo_protocol/utils/packet.hpp"

#include "telvo_protocol/common/byte_order.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace telvo_protocol::utils::packet {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::size_t kIpv4HeaderLength = 20;
constexpr std::size_t kIpv6HeaderLength = 40;
constexpr std::size_t kTcpHeaderLength = 20;
constexpr std::size_t kUdpHeaderLength = 8;

// The view's own descriptions are fixed texts, so a refusal costs one string and no formatting.
// Out of line and cold: refusals are rare and must not weigh on the path of a good packet.
[[gnu::cold, gnu::noinline]] unexpected<std::string> refuse(std::string_view prefix, std::string_view what) {
  std::string text;
  text.reserve(prefix.size() + what.size());
  text.append(prefix).append(what);
  return unexpected<std::string>(std::move(text));
}

constexpr std::string_view kInvalidData = "invalid data error:";
constexpr std::string_view kBadTcp = "Cannot make TCP packet: ";
constexpr std::string_view kBadUdp = "Cannot make UDP packet: ";

// Checks the transport header that starts at `offset`; returns the fault or an empty view.
std::string_view tcp_fault(std::span<const std::uint8_t> packet, std::size_t offset) noexcept {
  // An IPv4 header-length field below 5 would put the TCP header inside the IP header.
  if (offset < kIpv4HeaderLength) return "IP header length below 20 bytes";
  if (offset > packet.size()) return "IP header length exceeds the packet";
  const std::size_t rest = packet.size() - offset;
  if (rest < kTcpHeaderLength) return "fewer than 20 bytes after the IP header";
  const std::size_t data_offset = static_cast<std::size_t>(packet[offset + 12] >> 4) * 4;
  if (data_offset < kTcpHeaderLength) return "data offset below 20 bytes";
  if (data_offset > rest) return "data offset exceeds the segment";
  return {};
}

std::string_view udp_fault(std::span<const std::uint8_t> packet, std::size_t offset) noexcept {
  if (offset < kIpv4HeaderLength) return "IP header length below 20 bytes";
  if (offset > packet.size()) return "IP header length exceeds the packet";
  const std::size_t rest = packet.size() - offset;
  if (rest < kUdpHeaderLength) return "fewer than 8 bytes after the IP header";
  const std::size_t length = byte_order::load16(packet, offset + 4);
  if (length < kUdpHeaderLength) return "length field below 8 bytes";
  if (length > rest) return "length field exceeds the datagram";
  return {};
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t host_order) noexcept {
  std::array<std::uint8_t, 4> octets{};
  byte_order::store32(octets.data(), host_order);
  return v4(octets);
}

std::optional<std::uint32_t> IpAddress::to_v4_uint() const noexcept {
  if (!is_v4()) return std::nullopt;
  return byte_order::load32(octets_.data());
}

boost::asio::ip::address IpAddress::to_asio() const noexcept {
  if (is_v4()) return boost::asio::ip::address_v4(*to_v4_uint());
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy(octets_.begin(), octets_.end(), bytes.begin());
  return boost::asio::ip::address_v6(bytes);
}

std::string IpAddress::to_string() const {
  return to_asio().to_string();
}

expected<PacketAnalyzer, std::string> PacketAnalyzer::of_data(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return refuse(kInvalidData, "empty packet");
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < kIpv4HeaderLength) return refuse(kInvalidData, "shorter than an IPv4 header");
      return finish(packet, true, packet[9], static_cast<std::size_t>(packet[0] & 0x0F) * 4);
    case 6:
      if (packet.size() < kIpv6HeaderLength) return refuse(kInvalidData, "shorter than an IPv6 header");
      // Extension headers are not followed: the next-header byte is the protocol.
      return finish(packet, false, packet[6], kIpv6HeaderLength);
    default:
      return refuse(kInvalidData, "IP version is neither 4 nor 6");
  }
}

expected<PacketAnalyzer, std::string> PacketAnalyzer::finish(std::span<const std::uint8_t> packet, bool v4,
                                                             std::uint8_t protocol, std::size_t transport_offset) {
  using Result = expected<PacketAnalyzer, std::string>;
  TransportKind transport;
  if (protocol == kProtocolTcp) {
    if (const auto fault = tcp_fault(packet, transport_offset); !fault.empty()) return refuse(kBadTcp, fault);
    transport = TransportKind::Tcp;
  } else if (protocol == kProtocolUdp) {
    if (const auto fault = udp_fault(packet, transport_offset); !fault.empty()) return refuse(kBadUdp, fault);
    transport = TransportKind::Udp;
  } else {
    return Result(tl::in_place, Key(), packet, v4, 0, 0, TransportKind::Other);
  }
  // Only IPv4 packets carry their ports; an IPv6 packet reaches the QoS port rules with port 0.
  if (!v4) return Result(tl::in_place, Key(), packet, v4, 0, 0, transport);
  return Result(tl::in_place, Key(), packet, v4, byte_order::load16(packet, transport_offset),
                byte_order::load16(packet, transport_offset + 2), transport);
}

}  // namespace telvo_protocol::utils::packet
