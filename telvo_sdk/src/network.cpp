// Reading, comparing and matching IP network blocks.
#include "network.hpp"

#include "telvo_protocol/api/client/replies.hpp"
#include "telvo_protocol/common/byte_order.hpp"

#include <algorithm>

namespace vmsdk {

namespace {

// The prefix length as the chosen rule writes it; none when it is not written so.
std::optional<unsigned> read_prefix(std::string_view text, IpNetwork::PrefixText rule) {
  if (rule == IpNetwork::PrefixText::PlainDigits) {
    if (text.empty() || text.size() > 3) return std::nullopt;
  } else if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at every digit, so a long run of digits cannot wrap round to a small length.
    if (value > 0xFF) return std::nullopt;
  }
  return value;
}

}  // namespace

IpNetwork::IpNetwork(const boost::asio::ip::address& address, std::uint8_t prefix_length) noexcept
    : v6_(!address.is_v4()), prefix_(prefix_length) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), octets_.begin());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), octets_.begin());
  }
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text, PrefixText prefix) {
  const auto slash = text.find('/');
  // The shared reader refuses an address with a NUL inside, which inet_pton alone would read
  // up to the NUL.
  const auto address = telvo_protocol::api::client::parse_ip_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  IpNetwork n(*address, 0);
  const unsigned width = n.v6_ ? 128 : 32;
  if (slash == std::string_view::npos) {
    n.prefix_ = static_cast<std::uint8_t>(width);
    return n;
  }
  const auto length = read_prefix(text.substr(slash + 1), prefix);
  if (!length || *length > width) return std::nullopt;
  n.prefix_ = static_cast<std::uint8_t>(*length);
  // Host bits beyond the prefix make the text ambiguous; refuse rather than guess.
  for (unsigned bit = *length; bit < width; ++bit)
    if (n.octets_[bit / 8] & (0x80u >> (bit % 8))) return std::nullopt;
  return n;
}

boost::asio::ip::address IpNetwork::address() const {
  if (!v6_) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(octets_.begin(), bytes.size(), bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(octets_.begin(), bytes.size(), bytes.begin());
  return boost::asio::ip::address_v6(bytes);
}

bool IpNetwork::contains(const telvo_protocol::utils::packet::IpAddress& address) const noexcept {
  if (address.is_v4() == v6_) return false;
  if (prefix_ > (v6_ ? 128u : 32u)) return false;
  const auto a = address.octets();
  const unsigned whole = prefix_ / 8u;
  for (unsigned i = 0; i < whole; ++i)
    if (a[i] != octets_[i]) return false;
  if (const unsigned rest = prefix_ % 8u) {
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
    if ((a[whole] & mask) != (octets_[whole] & mask)) return false;
  }
  return true;
}

std::optional<IpNetwork::V4Range> IpNetwork::v4_range() const noexcept {
  if (v6_ || prefix_ > 32) return std::nullopt;
  const std::uint32_t address = telvo_protocol::byte_order::load32(octets_.data());
  // A shift by 32 is undefined, so the /32 case is spelt out.
  const std::uint32_t host_bits = prefix_ == 32 ? 0u : (0xFFFFFFFFu >> prefix_);
  return V4Range{address & ~host_bits, address | host_bits};
}

}  // namespace vmsdk
