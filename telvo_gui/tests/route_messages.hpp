#pragma once
// Addresses, prefixes and the Configure message the route task's tests send, written as text.
#include "core_daemon/route/route_operations.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support::route_messages {

namespace ro = telvo_gui::core_daemon::route_operations;

inline ro::address_v4 a(const char* text) {
  return boost::asio::ip::make_address_v4(text);
}

// "10.0.0.0/8", or a bare address for a /32.
inline ro::Ipv4Network p(const char* text) {
  std::string s(text);
  const auto slash = s.find('/');
  if (slash == std::string::npos) return {a(text), 32};
  return {a(s.substr(0, slash).c_str()), static_cast<std::uint8_t>(std::stoi(s.substr(slash + 1)))};
}

inline std::vector<ro::Ipv4Network> prefixes(std::vector<const char*> texts) {
  std::vector<ro::Ipv4Network> out;
  for (const char* t : texts) out.push_back(p(t));
  return out;
}

// A connect's Configure: the three access servers, the tunnel DNS and gateway 10.8.0.1.
inline ro::operation::Configure configure(std::vector<const char*> routes, std::vector<const char*> excludes = {}) {
  ro::operation::Configure message;
  message.routes = prefixes(routes);
  message.exclude_routes = prefixes(excludes);
  message.servers = {a("3.3.3.3"), a("1.1.1.1"), a("2.2.2.2")};
  message.dns = a("10.8.0.1");
  message.dhcp.gateway = a("10.8.0.1");
  message.dhcp.ip = a("10.8.0.2");
  message.dhcp.cidr = p("10.8.0.0/24");
  return message;
}

}  // namespace testing_support::route_messages
