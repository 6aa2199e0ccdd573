#pragma once
// The two records the SDK takes out of account replies: the client's network information
// ("ipinfo") and the access servers per carrier ("pop", "ha_pop"). They are only ever read,
// never written back, so there is no serializer.
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace telvo_protocol::api::client {

using address = boost::asio::ip::address;

// Dotted-decimal IPv4 or standard-text IPv6, exactly as inet_pton takes them: no blanks, no
// scope id, no brackets, no shorthand IPv4 forms. Anything else is no address.
std::optional<address> parse_ip_address(std::string_view text);

// Field names are the JSON keys, matched byte for byte.
struct Ipinfo {
  std::string ISP;  // carrier code: "CTN", "CUN", "CMN", or whatever the service sends
  std::string Country;
  std::string Province;
  std::string Region;
  address IP;

  friend bool operator==(const Ipinfo&, const Ipinfo&) = default;
};

struct Node {
  address CTN;
  address CUN;
  address CMN;
  std::string pe;

  // The access server for a carrier code: "CUN" and "CMN" pick their own address, any other
  // code (unknown ones included) falls back to CTN.
  const address& address_for(std::string_view isp) const noexcept;

  friend bool operator==(const Node&, const Node&) = default;
};

// Accept the object form (members by key, unknown ones ignored) or the array form (one element
// per field, in declaration order). On failure the text describes the first fault by field name
// and shape only; it never repeats the offending value.
expected<Ipinfo, std::string> read_ipinfo(const nlohmann::json& value);
expected<Node, std::string> read_node(const nlohmann::json& value);

}  // namespace telvo_protocol::api::client
