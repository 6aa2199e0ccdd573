/*
 * Converts JSON replies into typed records and parses IPv4 addresses and networks from text.
 * read_record walks a JSON value with the member table in Shape<Record>; each row calls the
 * convert overload for its member, and the overloads for nested records call read_record again, so
 * one recursion covers a whole reply. Each step down adds a Location that points to its parent,
 * and fail turns that chain into a path when a conversion fails. The first failure ends the read,
 * and the partly filled record is dropped. The optional-returning readers at the end discard the
 * reason for a failure.
 */
#include "core_daemon/codec/message.hpp"

#include "telvo_protocol/api/client/replies.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace telvo_gui::core_daemon::message {
namespace {

using nlohmann::json;
using telvo_protocol::expected;
using telvo_protocol::make_unexpected;
using Result = expected<void, ReadError>;

// Where a value sits in the reply: a chain from the value up to the root (nullptr). It lives on
// the reader's stack and is only turned into text when a read fails.
struct Location {
  // Points into a caller's stack frame, so a Location must not be kept after the read that made it
  // returns.
  const Location* parent = nullptr;
  // Emptiness is what marks a position, so a table key must not be empty.
  std::string_view key;  // a record key (always one of our literals), or empty for a position
  std::size_t index = 0;
};

// Goes to the root first, so the text reads from the outside in. Key a, then position 2, then key
// b gives a[2].b; a position at the root gives [2] alone.
void render(const Location* at, std::string& out) {
  if (at == nullptr) return;
  render(at->parent, out);
  if (at->key.empty()) {
    fmt::format_to(std::back_inserter(out), "[{}]", at->index);
    return;
  }
  // The dot only separates: a key at the root gets none, and positions attach directly to what
  // precedes them.
  if (!out.empty()) out += '.';
  out += at->key;
}

// Every ReadError here is built by this function, so the message and the separate path agree. A
// fault at the root has an empty path and its message is the bare description.
ReadError fail(ReadErrorKind kind, const Location* at, std::string description) {
  std::string path;
  render(at, path);
  std::string message = path.empty() ? std::move(description) : fmt::format("{}: {}", path, description);
  // The path is moved only now because the message above was formatted from it.
  return ReadError{kind, std::move(path), std::move(message)};
}

// The JSON kind is shape, not content, so it may appear in an error text.
std::string_view shape(const json& value) {
  // Both integer types share one word, since signedness is a matter of storage. There is no
  // default label, so a compiler that warns about unhandled enumerators can point out a missing
  // one.
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point number";
    case json::value_t::string:
      return "string";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::binary:
      return "binary";
    case json::value_t::discarded:
      break;
  }
  return "discarded value";
}

// A string where a flag belongs reads "invalid type: string, expected a boolean", after the path
// if there is one.
ReadError invalid_type(const json& value, std::string_view expected_what, const Location* at) {
  return fail(ReadErrorKind::InvalidType, at,
              fmt::format("invalid type: {}, expected {}", shape(value), expected_what));
}

// The SDK's address reader is inet_pton's, which for IPv4 is exactly the strict dotted-decimal
// form (four numbers 0-255, no leading zeros, no blanks, no shorthand); the replies here carry
// IPv4 only, so an IPv6 text is no address either.
std::optional<address_v4> parse_ipv4(std::string_view text) {
  const auto parsed = telvo_protocol::api::client::parse_ip_address(text);
  if (!parsed || !parsed->is_v4()) return std::nullopt;
  return parsed->to_v4();
}

// Keeps apart which part of the text was refused, so that the JSON conversion can word its
// message. HostBits is tested last and implies a valid address and prefix length.
enum class NetworkFault { Address, PrefixLength, HostBits };

// "a.b.c.d/len" or a bare "a.b.c.d" (a single host). The address is held to the same strict
// form as an address member, without abbreviated forms, and the prefix length to plain decimal
// digits without a leading zero: the service writes canonical CIDR, so anything else is a
// mistyped entry rather than a variant to guess at.
expected<Ipv4Network, NetworkFault> parse_ipv4_network(std::string_view text) {
  // Without a slash, find gives npos and substr then takes the whole text, so both forms share
  // this address parse.
  const auto slash = text.find('/');
  const auto address = parse_ipv4(text.substr(0, slash));
  if (!address) return make_unexpected(NetworkFault::Address);
  // The 32 stands for a bare address and stays unless a prefix length follows.
  Ipv4Network network{*address, 32};
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // The two-digit limit also bounds the sum below to 99, so it cannot overflow. "0" passes,
    // while "", "08" and "032" are refused.
    if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) {
      return make_unexpected(NetworkFault::PrefixLength);
    }
    unsigned length = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return make_unexpected(NetworkFault::PrefixLength);
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    // Two digits still allow 33 to 99, which must be stopped before netmask is used below.
    if (length > 32) return make_unexpected(NetworkFault::PrefixLength);
    network.prefix_length = static_cast<std::uint8_t>(length);
  }
  if ((network.address.to_uint() & ~network.netmask().to_uint()) != 0) return make_unexpected(NetworkFault::HostBits);
  return network;
}

// ---- member conversions ---------------------------------------------------------------------
// Each takes the value over (texts are moved out of it) and fills one member.

Result convert(json& value, std::string& out, const Location* at);
Result convert(json& value, bool& out, const Location* at);
Result convert(json& value, std::uint64_t& out, const Location* at);
Result convert(json& value, std::uint32_t& out, const Location* at);
Result convert(json& value, address_v4& out, const Location* at);
Result convert(json& value, Ipv4Network& out, const Location* at);
Result convert(json& value, std::vector<Ipv4Network>& out, const Location* at);
Result convert(json& value, IPInfo& out, const Location* at);
Result convert(json& value, POP& out, const Location* at);
Result convert(json& value, DHCP& out, const Location* at);

// The move leaves the JSON value without its text, so a value can be read this way only once.
Result convert(json& value, std::string& out, const Location* at) {
  auto* text = value.get_ptr<json::string_t*>();
  if (text == nullptr) return make_unexpected(invalid_type(value, "a string", at));
  out = std::move(*text);
  return {};
}

Result convert(json& value, bool& out, const Location* at) {
  // get_ptr gives null unless the stored type matches, so nothing is coerced: 1 and "true" are
  // refused.
  const auto* flag = value.get_ptr<const json::boolean_t*>();
  if (flag == nullptr) return make_unexpected(invalid_type(value, "a boolean", at));
  out = *flag;
  return {};
}

// Only a JSON integer counts: 1400.0 and 1e3 are numbers with a fraction or exponent, which the
// JSON value keeps as floating point, and "1400" is a string.
template <class Unsigned>
Result convert_unsigned(const json& value, Unsigned& out, std::string_view expected_what, const Location* at) {
  // Held in 64 bits so that the range test happens before the value is narrowed.
  constexpr std::uint64_t max = std::numeric_limits<Unsigned>::max();
  std::uint64_t number = 0;
  // The unsigned type has to be tried first: the library's signed get_ptr also accepts values
  // stored as unsigned, and one above the signed maximum would then look negative.
  if (const auto* u = value.get_ptr<const json::number_unsigned_t*>()) {
    number = *u;
  } else if (const auto* i = value.get_ptr<const json::number_integer_t*>()) {
    // A value built in code rather than parsed may hold a non-negative integer as signed.
    if (*i < 0) {
      return make_unexpected(fail(ReadErrorKind::InvalidValue, at,
                                  fmt::format("invalid value: negative integer, expected {}", expected_what)));
    }
    number = static_cast<std::uint64_t>(*i);
  } else {
    return make_unexpected(invalid_type(value, expected_what, at));
  }
  // For 32 bits this refuses 4294967296, which the cast would turn into 0. For 64 bits it can
  // never be true.
  if (number > max) {
    return make_unexpected(fail(ReadErrorKind::InvalidValue, at,
                                fmt::format("invalid value: integer too large, expected {}", expected_what)));
  }
  out = static_cast<Unsigned>(number);
  return {};
}

Result convert(json& value, std::uint64_t& out, const Location* at) {
  return convert_unsigned(value, out, "an unsigned 64-bit integer", at);
}

Result convert(json& value, std::uint32_t& out, const Location* at) {
  return convert_unsigned(value, out, "an unsigned 32-bit integer", at);
}

Result convert(json& value, address_v4& out, const Location* at) {
  const auto* text = value.get_ptr<const json::string_t*>();
  if (text == nullptr) return make_unexpected(invalid_type(value, "an IPv4 address string", at));
  const auto address = parse_ipv4(*text);
  if (!address) {
    return make_unexpected(fail(ReadErrorKind::InvalidAddress, at,
                                "invalid IPv4 address: expected four decimal numbers from 0 to 255 joined by dots"));
  }
  out = *address;
  return {};
}

Result convert(json& value, Ipv4Network& out, const Location* at) {
  const auto* text = value.get_ptr<const json::string_t*>();
  if (text == nullptr) return make_unexpected(invalid_type(value, "an IPv4 network string", at));
  const auto network = parse_ipv4_network(*text);
  if (!network) {
    std::string_view why;
    // Each text is a literal, so the view stays valid until the message is formatted.
    switch (network.error()) {
      case NetworkFault::Address:
        why = "the address is not four decimal numbers from 0 to 255 joined by dots";
        break;
      case NetworkFault::PrefixLength:
        why = "the prefix length is not a number from 0 to 32";
        break;
      case NetworkFault::HostBits:
        why = "the address has bits set beyond the prefix length";
        break;
    }
    return make_unexpected(fail(ReadErrorKind::InvalidNetwork, at, fmt::format("invalid IPv4 network: {}", why)));
  }
  out = *network;
  return {};
}

// Order and duplicates are kept, and an empty array gives an empty list. One bad entry refuses the
// whole list.
Result convert(json& value, std::vector<Ipv4Network>& out, const Location* at) {
  auto* elements = value.get_ptr<json::array_t*>();
  if (elements == nullptr) return make_unexpected(invalid_type(value, "an array of IPv4 networks", at));
  out.clear();
  out.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    // Lives for one pass of the loop, which is enough because a failing conversion renders the
    // path before it returns. A bad third entry adds [2] to the path.
    const Location here{at, {}, i};
    Ipv4Network network;
    if (auto ok = convert((*elements)[i], network, &here); !ok) return ok;
    out.push_back(network);
  }
  return {};
}

// ---- records --------------------------------------------------------------------------------

// One row of a record's member table: its JSON key and the conversion into the member. The
// table order is the declaration order, which decides the array positions and which missing key
// is reported first.
template <class Record>
struct Field {
  std::string_view key;
  // A plain function pointer gives members of different types the same row type, so they fit in
  // one array.
  Result (*read)(json& value, Record& record, const Location* at);
};

// The member is a template argument, so each instantiation has the signature that Field needs. The
// member's type picks the convert overload; a new member type needs an overload of its own.
template <class Record, auto Member>
Result read_member(json& value, Record& record, const Location* at) {
  return convert(value, record.*Member, at);
}

// Declared without a body, so reading a record that has no table fails to compile.
template <class Record>
struct Shape;

// Keys are compared byte for byte, so "country" would not match "Country".
template <>
struct Shape<IPInfo> {
  static constexpr std::string_view name = "IPInfo";
  // The size must equal the number of rows. With too few rows the array is filled up with empty
  // keys and null function pointers, and the array form of a record would call one of those.
  static constexpr std::array<Field<IPInfo>, 5> fields{{
      {"Country", &read_member<IPInfo, &IPInfo::Country>},
      {"IP", &read_member<IPInfo, &IPInfo::IP>},
      {"ISP", &read_member<IPInfo, &IPInfo::ISP>},
      {"Province", &read_member<IPInfo, &IPInfo::Province>},
      {"Region", &read_member<IPInfo, &IPInfo::Region>},
  }};
};

template <>
struct Shape<POP> {
  static constexpr std::string_view name = "POP";
  static constexpr std::array<Field<POP>, 5> fields{{
      {"CMN", &read_member<POP, &POP::CMN>},
      {"CTN", &read_member<POP, &POP::CTN>},
      {"CUN", &read_member<POP, &POP::CUN>},
      {"name", &read_member<POP, &POP::name>},
      {"pe", &read_member<POP, &POP::pe>},
  }};
};

// In array form the elements are cidr, gateway and ip, in that order; swapping rows changes what
// such an array means.
template <>
struct Shape<DHCP> {
  static constexpr std::string_view name = "DHCP";
  static constexpr std::array<Field<DHCP>, 3> fields{{
      {"cidr", &read_member<DHCP, &DHCP::cidr>},
      {"gateway", &read_member<DHCP, &DHCP::gateway>},
      {"ip", &read_member<DHCP, &DHCP::ip>},
  }};
};

template <>
struct Shape<DeviceConfig> {
  static constexpr std::string_view name = "DeviceConfig";
  static constexpr std::array<Field<DeviceConfig>, 8> fields{{
      {"autologin", &read_member<DeviceConfig, &DeviceConfig::autologin>},
      {"department", &read_member<DeviceConfig, &DeviceConfig::department>},
      {"ipinfo", &read_member<DeviceConfig, &DeviceConfig::ipinfo>},
      {"name", &read_member<DeviceConfig, &DeviceConfig::name>},
      {"ok", &read_member<DeviceConfig, &DeviceConfig::ok>},
      {"pubkey", &read_member<DeviceConfig, &DeviceConfig::pubkey>},
      {"secret", &read_member<DeviceConfig, &DeviceConfig::secret>},
      {"username", &read_member<DeviceConfig, &DeviceConfig::username>},
  }};
};

// This table is not alphabetical, which shows the two orders apart: in an object dhcp is converted
// first, but if every key is absent, sessionid is the one reported. Error paths carry the JSON
// spelling exclude-routes, not the member's.
template <>
struct Shape<CloudNetworkConfig> {
  static constexpr std::string_view name = "CloudNetworkConfig";
  static constexpr std::array<Field<CloudNetworkConfig>, 9> fields{{
      {"sessionid", &read_member<CloudNetworkConfig, &CloudNetworkConfig::sessionid>},
      {"routes", &read_member<CloudNetworkConfig, &CloudNetworkConfig::routes>},
      {"pop", &read_member<CloudNetworkConfig, &CloudNetworkConfig::pop>},
      {"ok", &read_member<CloudNetworkConfig, &CloudNetworkConfig::ok>},
      {"mtu", &read_member<CloudNetworkConfig, &CloudNetworkConfig::mtu>},
      {"ipinfo", &read_member<CloudNetworkConfig, &CloudNetworkConfig::ipinfo>},
      {"exclude-routes", &read_member<CloudNetworkConfig, &CloudNetworkConfig::exclude_routes>},
      {"dns", &read_member<CloudNetworkConfig, &CloudNetworkConfig::dns>},
      {"dhcp", &read_member<CloudNetworkConfig, &CloudNetworkConfig::dhcp>},
  }};
};

// Accepts a record as an object or as an array in table order. It writes straight into the record,
// so after a failure some members may already be set and the caller must discard it.
template <class Record>
Result read_record(json& value, Record& record, const Location* at) {
  constexpr auto& fields = Shape<Record>::fields;
  constexpr std::size_t count = fields.size();
  constexpr std::string_view name = Shape<Record>::name;

  if (auto* object = value.get_ptr<json::object_t*>()) {
    // The object keeps its members in ascending byte order of their keys (a std::map of
    // std::string), so that order, not the reply text's, decides which bad member is reported.
    std::array<bool, count> seen{};
    for (auto& [key, member] : *object) {
      for (std::size_t i = 0; i < count; ++i) {
        // A key that matches no row falls through the loop and is ignored, so extra members in an
        // object do no harm.
        if (fields[i].key != key) continue;
        const Location here{at, fields[i].key};
        if (auto ok = fields[i].read(member, record, &here); !ok) return ok;
        seen[i] = true;
        break;
      }
    }
    // Runs after every present member was converted, so a bad member is reported ahead of a
    // missing one. A null member counts as present and fails in its conversion instead.
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen[i]) {
        // The path names the record that lacks the key, since the missing member has no place of
        // its own.
        return make_unexpected(fail(ReadErrorKind::MissingField, at, fmt::format("missing field `{}`", fields[i].key)));
      }
    }
    return {};
  }

  if (auto* elements = value.get_ptr<json::array_t*>()) {
    for (std::size_t i = 0; i < count; ++i) {
      // Tested inside the loop, so the elements that are there get converted first: a short array
      // with a bad first element reports that element, not the length.
      if (i >= elements->size()) {
        return make_unexpected(
            fail(ReadErrorKind::InvalidLength, at,
                 fmt::format("invalid length {}, expected struct {} with {} elements", elements->size(), name, count)));
      }
      const Location here{at, {}, i};
      if (auto ok = fields[i].read((*elements)[i], record, &here); !ok) return ok;
    }
    // Surplus elements are refused without being looked at, unlike unknown keys in an object.
    if (elements->size() > count) {
      return make_unexpected(
          fail(ReadErrorKind::InvalidLength, at,
               fmt::format("invalid length {}, expected fewer elements in array", elements->size())));
    }
    return {};
  }

  return make_unexpected(invalid_type(value, fmt::format("struct {}", name), at));
}

// This overload and the two after it let a nested record be reached like any simple member, which
// closes the recursion.
Result convert(json& value, IPInfo& out, const Location* at) {
  return read_record(value, out, at);
}

Result convert(json& value, POP& out, const Location* at) {
  return read_record(value, out, at);
}

Result convert(json& value, DHCP& out, const Location* at) {
  return read_record(value, out, at);
}

// Owns its JSON value because the conversions move texts out of it. The null location makes this
// value the root of all paths, and the record is handed out only when every row was read.
template <class Record>
expected<Record, ReadError> read_reply(json value) {
  Record record;
  if (auto ok = read_record(value, record, nullptr); !ok) return make_unexpected(std::move(ok.error()));
  return record;
}

}  // namespace

// A length over 32, possible in a network not made by the parser, counts as 32; otherwise the
// unsigned subtraction below would wrap to a huge shift.
address_v4 Ipv4Network::netmask() const noexcept {
  if (prefix_length == 0) return address_v4{};
  const unsigned length = prefix_length > 32 ? 32u : prefix_length;
  // For length 24 the shift is 8: 0xFFFFFFFF becomes 0xFFFFFFFF00 in 64 bits, and the cast keeps
  // 0xFFFFFF00, which is 255.255.255.0.
  return address_v4{static_cast<address_v4::uint_type>(0xFFFFFFFFull << (32u - length))};
}

// A single host prints without "/32", a form that parse_ipv4_network reads back as 32.
std::string Ipv4Network::to_string() const {
  if (prefix_length == 32) return address.to_string();
  return fmt::format("{}/{}", address.to_string(), prefix_length);
}

// The value is taken over; a caller that moves its reply in avoids a copy.
expected<DeviceConfig, ReadError> read_device_config(nlohmann::json value) {
  return read_reply<DeviceConfig>(std::move(value));
}

expected<CloudNetworkConfig, ReadError> read_cloud_network_config(nlohmann::json value) {
  return read_reply<CloudNetworkConfig>(std::move(value));
}

// Looks at no other member of the reply. A reply that is no object, an absent or null ha_pop and a
// malformed one all give nullopt, so callers cannot tell them apart.
std::optional<POP> read_ha_pop(const nlohmann::json& reply) {
  const auto* object = reply.get_ptr<const json::object_t*>();
  if (object == nullptr) return std::nullopt;
  const auto member = object->find("ha_pop");
  if (member == object->end() || member->second.is_null()) return std::nullopt;
  // The reply is const and the conversions move texts out, so they work on a copy of this member
  // alone.
  json copy = member->second;
  POP pop;
  if (!read_record(copy, pop, nullptr)) return std::nullopt;
  return pop;
}

std::optional<address_v4> read_ipv4(std::string_view text) {
  return parse_ipv4(text);
}

// Drops the NetworkFault, so a bad address, a bad prefix length and stray host bits look the same
// to the caller.
std::optional<Ipv4Network> read_ipv4_network(std::string_view text) {
  auto network = parse_ipv4_network(text);
  if (!network) return std::nullopt;
  return *network;
}

}  // namespace telvo_gui::core_daemon::message
