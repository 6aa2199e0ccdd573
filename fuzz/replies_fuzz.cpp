// Account replies come from the network, and both the engine and the daemon read them: the
// engine its address records, the daemon the login and connect replies it acts on. The readers
// must refuse any JSON value without crashing; a record they accept must hold addresses and
// networks that survive a print-and-reparse; the daemon's refusal names where the fault sits by
// the record's own keys and says what it found by kind only, never with a value of the reply
// (replies carry secrets and keys, and the text goes into log lines).
#include "core_daemon/codec/message.hpp"
#include "telvo_protocol/api/client/replies.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace {

namespace client = telvo_protocol::api::client;
namespace message = telvo_gui::core_daemon::message;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_address(const client::address& a) {
  const auto again = client::parse_ip_address(a.to_string());
  require(again && *again == a);
}

void check_address(const message::address_v4& a) {
  const auto again = message::read_ipv4(a.to_string());
  require(again && *again == a);
}

void check_network(const message::Ipv4Network& n) {
  require(n.prefix_length <= 32 && (n.address.to_uint() & ~n.netmask().to_uint()) == 0);
  const auto again = message::read_ipv4_network(n.to_string());
  require(again && *again == n);
}

constexpr std::array<std::string_view, 27> kKeys = {
    "autologin", "department", "ipinfo",   "name", "ok",      "pubkey",  "secret",         "username",
    "sessionid", "routes",     "pop",      "mtu",  "dns",     "dhcp",    "exclude-routes", "Country",
    "IP",        "ISP",        "Province", "Region", "CMN",   "CTN",     "CUN",            "pe",
    "cidr",      "gateway",    "ip"};

// "dhcp.cidr", "routes[2]", "[1].ipinfo[0]": keys of the records and positions, nothing else.
bool known_path(std::string_view path) {
  while (!path.empty()) {
    const std::size_t end = std::min(path.find('.'), path.size());
    std::string_view part = path.substr(0, end);
    path.remove_prefix(end == path.size() ? end : end + 1);
    const std::size_t bracket = std::min(part.find('['), part.size());
    const std::string_view key = part.substr(0, bracket);
    if (!key.empty() && std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return false;
    for (part.remove_prefix(bracket); !part.empty();) {
      const std::size_t close = part.find(']');
      if (part[0] != '[' || close == std::string_view::npos || close < 2) return false;
      if (part.substr(1, close - 1).find_first_not_of("0123456789") != std::string_view::npos) return false;
      part.remove_prefix(close + 1);
    }
  }
  return true;
}

void check_refusal(const message::ReadError& error) {
  require(known_path(error.path));
  const std::string_view text = error.message;
  require(error.path.empty() || (text.starts_with(error.path) && text.substr(error.path.size()).starts_with(": ")));
  // The fixed texts, the keys and the numbers of lengths and positions use no other character.
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == ':' || c == ',' || c == '.' || c == '`' || c == '-' || c == '[' || c == ']';
    require(ok);
  }
}

void check_ipinfo(const message::IPInfo& info) {
  check_address(info.IP);
}

void check_pop(const message::POP& pop) {
  check_address(pop.CMN);
  check_address(pop.CTN);
  check_address(pop.CUN);
}

void run_daemon_readers(const nlohmann::json& value) {
  if (const auto login = message::read_device_config(value)) {
    check_ipinfo(login->ipinfo);
  } else {
    check_refusal(login.error());
  }
  if (const auto connect = message::read_cloud_network_config(value)) {
    for (const auto& route : connect->routes) check_network(route);
    for (const auto& route : connect->exclude_routes) check_network(route);
    check_pop(connect->pop);
    check_ipinfo(connect->ipinfo);
    check_address(connect->dns);
    check_network(connect->dhcp.cidr);
    check_address(connect->dhcp.gateway);
    check_address(connect->dhcp.ip);
  } else {
    check_refusal(connect.error());
  }
  if (const auto partner = message::read_ha_pop(value)) check_pop(*partner);
}

void run_readers(const nlohmann::json& value) {
  if (const auto info = client::read_ipinfo(value)) {
    check_address(info->IP);
  }
  if (const auto node = client::read_node(value)) {
    check_address(node->CTN);
    check_address(node->CUN);
    check_address(node->CMN);
    static_cast<void>(node->address_for(node->pe));
  }
  run_daemon_readers(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The daemon's strict address forms, on the text itself.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto address = message::read_ipv4(text)) check_address(*address);
  if (const auto network = message::read_ipv4_network(text)) check_network(*network);

  const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  run_readers(value);
  // Replies carry the records one level down ("ipinfo", "pop", "ha_pop").
  if (value.is_object() || value.is_array()) {
    for (const auto& member : value) run_readers(member);
  }
  return 0;
}
