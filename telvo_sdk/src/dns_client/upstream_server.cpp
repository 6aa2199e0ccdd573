// Upstream server texts: RFC 5952 addresses for the log lines, and reading socket address texts.
#include "dns_client/upstream_server.hpp"

#include "telvo_protocol/common/byte_order.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

namespace vmsdk::dns_client {

namespace {

namespace ip = boost::asio::ip;

// RFC 5952 text: lower-case hex, the longest run of two or more zero groups compressed (the
// first one on a tie), and only IPv4-mapped addresses in dotted form. inet_ntop would also write
// the deprecated IPv4-compatible form, which the log lines should not.
std::string ipv6_text(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = telvo_protocol::byte_order::load16(bytes.data() + 2 * i);
  }
  std::string text;
  if (address.is_v4_mapped()) {
    text = fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  } else {
    // A start of 8, one past the last group, means that no run is compressed.
    std::size_t best_start = groups.size();
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < groups.size();) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < groups.size() && groups[end] == 0) ++end;
      // The strict comparison keeps the earlier of two equally long runs.
      if (end - i > best_length) {
        best_start = i;
        best_length = end - i;
      }
      i = end;
    }
    // A lone zero group is written out: 2001:db8:0:1:1:1:1:1 keeps its "0".
    if (best_length < 2) best_start = groups.size();
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (i == best_start) {
        text += "::";
        // Together with the loop's own step this lands just after the run. For 2001:db8::1 the run
        // starts at 2 with length 5, so i goes to 6, then 7. For all zeros it ends at 8, leaving
        // "::".
        i += best_length - 1;
        continue;
      }
      // After "::" no further colon is added.
      if (!text.empty() && text.back() != ':') text += ':';
      text += fmt::format("{:x}", groups[i]);
    }
  }
  // The zone is written as a number, as in "fe80::1%3", the form parse_socket_addr reads back.
  if (address.scope_id() != 0) text += fmt::format("%{}", address.scope_id());
  return text;
}

std::string endpoint_text(const ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", ipv6_text(address.to_v6()), endpoint.port());
  return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
}

// Digits only, up to `max`. Ten characters hold the largest 32-bit value, 4294967295; from_chars
// reports anything larger as out of range. The end check refuses trailing text such as "53x".
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::string debug_text(const UpstreamServer& server) {
  return fmt::format("UpstreamServer {{ addr: {} }}", endpoint_text(server.addr));
}

// An empty list gives "[]".
std::string debug_text(const std::vector<UpstreamServer>& servers) {
  std::string text = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) text += ", ";
    text += debug_text(servers[i]);
  }
  text += ']';
  return text;
}

telvo_protocol::expected<UpstreamServer, Error> parse_socket_addr(std::string_view text) {
  const auto invalid = [&] {
    return telvo_protocol::make_unexpected(
        Error{ErrorKind::InvalidInput, fmt::format("invalid socket address syntax: {}", text)});
  };
  // inet_pton stops at a NUL and would accept just the part before it.
  if (text.find('\0') != std::string_view::npos) return invalid();
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  // The limit makes the later casts to 16 bits lossless; 65536 is refused.
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return invalid();
  std::string host(text.substr(0, colon));
  if (!host.empty() && host.front() == '[') {
    // The size test catches a host of "[" alone, whose only character can't be both brackets.
    if (host.size() < 2 || host.back() != ']') return invalid();
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    // Only numeric zones are read: "%3" gives scope 3, while an interface name fails. The zone is
    // cut off because inet_pton doesn't accept it.
    if (const auto percent = host.find('%'); percent != std::string::npos) {
      const auto parsed = parse_decimal(std::string_view(host).substr(percent + 1), UINT32_MAX);
      if (!parsed) return invalid();
      scope = *parsed;
      host.resize(percent);
    }
    ip::address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return invalid();
    return UpstreamServer{ip::udp::endpoint(ip::address_v6(bytes, scope), static_cast<std::uint16_t>(*port))};
  }
  ip::address_v4::bytes_type bytes{};
  // Without brackets only IPv4 is accepted, so "::1:53" and an empty host both fail here.
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return invalid();
  return UpstreamServer{ip::udp::endpoint(ip::address_v4(bytes), static_cast<std::uint16_t>(*port))};
}

}  // namespace vmsdk::dns_client
