#pragma once
// One upstream DNS server and the debug texts the client's log lines use.
#include "dns_client/error.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/ip/udp.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vmsdk::dns_client {

struct UpstreamServer {
  boost::asio::ip::udp::endpoint addr;

  bool operator==(const UpstreamServer&) const = default;
};

// "UpstreamServer { addr: 192.0.2.53:53 }"; an IPv6 address goes in brackets: "[::1]:53".
std::string debug_text(const UpstreamServer& server);
// "[UpstreamServer { addr: … }, UpstreamServer { addr: … }]"
std::string debug_text(const std::vector<UpstreamServer>& servers);

// "192.0.2.53:53" or "[2001:db8::1]:53" into a server.
telvo_protocol::expected<UpstreamServer, Error> parse_socket_addr(std::string_view text);

}  // namespace vmsdk::dns_client
