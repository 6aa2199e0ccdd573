// The four resolution stages in turn, ending at the default address when every lookup fails.
#include "http/resolver.hpp"

#include "telvo_protocol/common/log.hpp"

#include <optional>
#include <utility>

namespace vmsdk::http {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::tcp;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk::http");
  return l;
}

constexpr std::uint16_t kHttpsPort = 443;

// The lists are settings that tests may fill with anything; an entry that is not an address is
// skipped rather than failing the stage.
std::vector<dns_client::UpstreamServer> servers_of(const std::vector<std::string>& texts) {
  std::vector<dns_client::UpstreamServer> servers;
  for (const auto& text : texts) {
    if (auto server = dns_client::parse_socket_addr(text)) {
      servers.push_back(std::move(*server));
    } else {
      logger().error("bad DNS server setting {}: {}", text, server.error().display());
    }
  }
  return servers;
}

dns_client::DNSClient with_deadline(dns_client::DNSClient client, const ResolverSettings& settings) {
  client.backend.deadline = settings.exchange_deadline;
  return client;
}

std::vector<tcp::endpoint> answer(address_v4 address) { return {tcp::endpoint(address, kHttpsPort)}; }

// The first address of a successful, non-empty lookup.
std::optional<address_v4> first_of(
    const telvo_protocol::expected<std::vector<address_v4>, dns_client::Error>& result) {
  if (!result || result->empty()) return std::nullopt;
  return result->front();
}

}  // namespace

asio::awaitable<telvo_protocol::expected<std::vector<address_v4>, dns_client::Error>> query_dns(
    dns_client::DNSClient client, std::string name, std::chrono::milliseconds exchange_timeout) {
  client.set_exchange_timeout(exchange_timeout);
  auto result = co_await client.query_a_records(name);
  if (!result) {
    logger().error("DNS Query Error: {}", result.error().display());
  } else if (!result->empty()) {
    logger().info("Got IP:{} for {}", result->front().to_string(), name);
  }
  co_return result;
}

asio::awaitable<std::vector<tcp::endpoint>> resolver(std::string name, ResolverSettings settings) {
  if (auto found = first_of(co_await query_dns(
          with_deadline(dns_client::DNSClient(servers_of(settings.fallback_dns)), settings), name,
          settings.exchange_timeout))) {
    logger().info("Returned from fallback_dns: {}", found->to_string());
    co_return answer(*found);
  }

  if (auto system = dns_client::DNSClient::new_with_system_resolvers(settings.resolv_conf,
                                                                     settings.nameserver_port)) {
    if (auto found = first_of(co_await query_dns(with_deadline(std::move(*system), settings), name,
                                                 settings.exchange_timeout))) {
      logger().info("Returned from system resolvers: {}", found->to_string());
      co_return answer(*found);
    }
  }

  if (auto found = first_of(co_await query_dns(
          with_deadline(dns_client::DNSClient(servers_of(settings.final_try_dns)), settings), name,
          settings.exchange_timeout))) {
    logger().info("Returned from final try dns: {}", found->to_string());
    co_return answer(*found);
  }

  logger().info("Returned a default addr!");
  auto fallback = dns_client::parse_socket_addr(settings.default_addr);
  if (fallback && fallback->addr.address().is_v4()) {
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(fallback->addr.address(), fallback->addr.port())};
  }
  // A default address that is not an IPv4 socket address is a broken build setting; answering
  // with an unroutable address keeps the "always one address" promise, and the connect fails.
  logger().error("bad default address setting {}", settings.default_addr);
  co_return answer(address_v4::any());
}

}  // namespace vmsdk::http
