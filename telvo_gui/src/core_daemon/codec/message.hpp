#pragma once
// Typed records of the two account-service replies the daemon acts on: the login reply
// (`DeviceConfig`) and the connect reply (`CloudNetworkConfig`). They are only read, never
// written back, so there is no serializer.
//
// Every member is required. A record is read from a JSON object (members by key, unknown keys
// skipped) or from a JSON array (one element per member, in declaration order); each nested
// record takes either form on its own.
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_gui::core_daemon::message {

using address_v4 = boost::asio::ip::address_v4;

// An IPv4 network as the service writes it: "a.b.c.d/len", or a bare address for a single host.
// The address never has bits set beyond the prefix length.
struct Ipv4Network {
  address_v4 address;
  std::uint8_t prefix_length = 32;

  address_v4 netmask() const noexcept;
  // "a.b.c.d/len", or the bare address when the length is 32 (the form log lines use).
  std::string to_string() const;

  friend bool operator==(const Ipv4Network&, const Ipv4Network&) = default;
};

// Field names are the JSON keys where C++ allows them.
struct IPInfo {
  std::string Country;
  address_v4 IP;
  std::string ISP;
  std::string Province;
  std::string Region;

  friend bool operator==(const IPInfo&, const IPInfo&) = default;
};

// The access servers, one per carrier.
struct POP {
  address_v4 CMN;
  address_v4 CTN;
  address_v4 CUN;
  std::string name;
  std::string pe;

  friend bool operator==(const POP&, const POP&) = default;
};

// The TUN device's addresses.
struct DHCP {
  Ipv4Network cidr;    // its netmask is the device's netmask
  address_v4 gateway;  // the point-to-point peer
  address_v4 ip;       // the device's own address

  friend bool operator==(const DHCP&, const DHCP&) = default;
};

// The login reply. `pubkey` and `secret` are credentials: never log them.
struct DeviceConfig {
  bool autologin = false;
  std::string department;
  IPInfo ipinfo;
  std::string name;
  bool ok = false;
  std::string pubkey;
  std::string secret;
  std::string username;

  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// The connect reply.
struct CloudNetworkConfig {
  std::uint64_t sessionid = 0;
  std::vector<Ipv4Network> routes;
  POP pop;
  bool ok = false;
  std::uint32_t mtu = 0;
  IPInfo ipinfo;
  std::vector<Ipv4Network> exclude_routes;  // "exclude-routes"
  address_v4 dns;
  DHCP dhcp;

  friend bool operator==(const CloudNetworkConfig&, const CloudNetworkConfig&) = default;
};

enum class ReadErrorKind : std::uint8_t {
  InvalidType,     // the JSON kind does not fit the member (a string for a number, 1400.0 for an integer)
  InvalidValue,    // the kind fits but the number does not (negative, out of range)
  InvalidLength,   // array form with too few or too many elements
  MissingField,    // object form without one of the record's keys
  InvalidAddress,  // a string that is not a strict dotted-decimal IPv4 address
  InvalidNetwork,  // a string that is not an IPv4 network in CIDR notation
};

// The first fault of a read. `path` names where it sits, from the reply's root: keys joined by
// dots and array positions in brackets ("dhcp.cidr", "routes[2]", "ipinfo[1]"); it is empty for
// the reply itself. `message` is the display text: the path, then what was found and what was
// expected, by kind and shape only. Neither ever repeats a value from the reply, since replies
// carry secrets and keys and the text goes into log lines.
struct ReadError {
  ReadErrorKind kind;
  std::string path;
  std::string message;
};

// Both consume the value. On failure nothing of the record is kept.
telvo_protocol::expected<DeviceConfig, ReadError> read_device_config(nlohmann::json value);
telvo_protocol::expected<CloudNetworkConfig, ReadError> read_cloud_network_config(nlohmann::json value);
// The connect reply's high-availability access servers ("ha_pop"), which the engine fails over
// to. Optional, and outside CloudNetworkConfig so that the record's array form keeps its nine
// elements: absent, null or unreadable gives nothing.
std::optional<POP> read_ha_pop(const nlohmann::json& reply);

// The strict text forms the replies are held to: a dotted-decimal address, and "a.b.c.d/len" or a
// bare address (a host) without host bits.
std::optional<address_v4> read_ipv4(std::string_view text);
std::optional<Ipv4Network> read_ipv4_network(std::string_view text);

}  // namespace telvo_gui::core_daemon::message
