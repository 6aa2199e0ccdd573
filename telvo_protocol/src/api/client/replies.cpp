// Reading Ipinfo and Node through their field tables, from JSON objects or arrays, and IP address texts.
#include "telvo_protocol/api/client/replies.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <variant>

namespace telvo_protocol::api::client {
namespace {

using nlohmann::json;

// One row of a record's field table: its JSON key and where the value lands. The table order
// is the record's field order, which decides both the array positions and which missing field
// is reported first.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<std::string Record::*, address Record::*> member;
};

constexpr std::array<Field<Ipinfo>, 5> kIpinfoFields{{
    {"ISP", &Ipinfo::ISP},
    {"Country", &Ipinfo::Country},
    {"Province", &Ipinfo::Province},
    {"Region", &Ipinfo::Region},
    {"IP", &Ipinfo::IP},
}};

constexpr std::array<Field<Node>, 4> kNodeFields{{
    {"CTN", &Node::CTN},
    {"CUN", &Node::CUN},
    {"CMN", &Node::CMN},
    {"pe", &Node::pe},
}};

// The JSON kind is shape, not content, so it may appear in an error text.
std::string wrong_kind(const json& value, std::string_view expected_what) {
  return fmt::format("invalid type: got {}, expected {}", value.type_name(), expected_what);
}

template <class Record>
expected<void, std::string> read_field(const json& value, const Field<Record>& field, Record& record) {
  const auto* text = value.get_ptr<const json::string_t*>();
  return std::visit(
      [&](auto member) -> expected<void, std::string> {
        using Target = std::remove_reference_t<decltype(record.*member)>;
        if (text == nullptr) {
          return make_unexpected(wrong_kind(value, fmt::format("a string for `{}`", field.key)));
        }
        if constexpr (std::is_same_v<Target, std::string>) {
          record.*member = *text;
        } else {
          auto parsed = parse_ip_address(*text);
          if (!parsed) {
            return make_unexpected(fmt::format("invalid IP address syntax for `{}`", field.key));
          }
          record.*member = *parsed;
        }
        return {};
      },
      field.member);
}

template <class Record, std::size_t N>
expected<Record, std::string> read_record(const json& value, const std::array<Field<Record>, N>& fields,
                                          std::string_view record_name) {
  Record record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    // json's object is a std::map<std::string, …>, whose order is ascending byte order (char
    // traits compare as unsigned char); that order decides which bad member is reported.
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        if (auto ok = read_field(member, fields[i], record); !ok) return make_unexpected(std::move(ok.error()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) return make_unexpected(fmt::format("missing field `{}`", fields[i].key));
    }
    return record;
  }
  if (value.is_array()) {
    if (value.size() != N) {
      return make_unexpected(fmt::format("invalid length {}, expected {} elements", value.size(), N));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (auto ok = read_field(value[i], fields[i], record); !ok) return make_unexpected(std::move(ok.error()));
    }
    return record;
  }
  return make_unexpected(wrong_kind(value, fmt::format("{} as an object or an array of {} elements", record_name, N)));
}

}  // namespace

std::optional<address> parse_ip_address(std::string_view text) {
  // inet_pton stops at a NUL, so a JSON string with an embedded NUL would otherwise pass on
  // the strength of its prefix. The length bound keeps the copy on the stack; the longest
  // IPv6 text (with an embedded IPv4 tail) is 45 characters.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  text.copy(buffer.data(), text.size());

  boost::asio::ip::address_v4::bytes_type v4{};
  if (inet_pton(AF_INET, buffer.data(), v4.data()) == 1) return address{boost::asio::ip::address_v4{v4}};
  boost::asio::ip::address_v6::bytes_type v6{};
  if (inet_pton(AF_INET6, buffer.data(), v6.data()) == 1) return address{boost::asio::ip::address_v6{v6}};
  return std::nullopt;
}

const address& Node::address_for(std::string_view isp) const noexcept {
  if (isp == "CUN") return CUN;
  if (isp == "CMN") return CMN;
  return CTN;
}

expected<Ipinfo, std::string> read_ipinfo(const nlohmann::json& value) {
  return read_record(value, kIpinfoFields, "Ipinfo");
}

expected<Node, std::string> read_node(const nlohmann::json& value) {
  return read_record(value, kNodeFields, "Node");
}

}  // namespace telvo_protocol::api::client
