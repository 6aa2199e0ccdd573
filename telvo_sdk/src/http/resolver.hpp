#pragma once
// The account API's own name resolution: four stages (two public resolvers, the system's
// nameservers, two more public resolvers, a built-in address), so a host whose system resolver is
// broken or filtered still reaches the service, and one whose network lets only its own resolver
// through still resolves within the HTTP layer's attempt. The first two stages race, the first
// address found winning; the last public resolvers are asked only when both fail, the built-in
// address only when they fail too. It always yields one IPv4 address and never fails; the causes
// show only in the log.
//
// Time: each of the two rounds (the race, then the last resolvers) lasts at most one
// `exchange_timeout`, split evenly between the servers a stage asks in turn; so with every server
// silent a resolution ends after two exchange times (3 s, one HTTP attempt, by default). A server
// that fails fast (a name error, a refused port) moves the chain on at once.
#include "dns_client/dns_client.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vmsdk::http {

// Completes when a time limit of the given length is up.
using Deadline = dns_client::Deadline;

struct ResolverSettings {
  std::vector<std::string> fallback_dns{"119.29.29.29:53", "223.5.5.5:53"};
  std::vector<std::string> final_try_dns{"8.8.8.8:53", "1.1.1.1:53"};
  std::string resolv_conf = dns_client::kResolvConfPath;
  std::uint16_t nameserver_port = dns_client::kNameserverPort;
  // The service's own address when no resolver answers (the caller replaces the port).
  std::string default_addr = "203.0.113.80:443";
  // The time of each round; an exchange gets its stage's share of it.
  std::chrono::milliseconds exchange_timeout{1500};
  // Waits out each exchange's time (its share) in place of a steady timer of that length (tests
  // end an exchange when their server has seen it); empty: that timer.
  Deadline exchange_deadline;
};

// One lookup with `client` (consumed) under `exchange_timeout` (waited out by the client's own
// deadline hook, if it has one), logging "Got IP:" or "DNS Query Error: ".
boost::asio::awaitable<telvo_protocol::expected<std::vector<boost::asio::ip::address_v4>, dns_client::Error>> query_dns(
    dns_client::DNSClient client, std::string name,
    std::chrono::milliseconds exchange_timeout = std::chrono::milliseconds{1500});

// Exactly one address, with port 443 unless the default address says otherwise.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolver(std::string name,
                                                                             ResolverSettings settings = {});

}  // namespace vmsdk::http
