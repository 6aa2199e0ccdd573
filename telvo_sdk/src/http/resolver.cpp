// The resolution stages in two rounds: the first public resolvers raced against the system's
// nameservers, then the last public resolvers, then the default address.
#include "http/resolver.hpp"

#include "telvo_protocol/common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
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

std::vector<tcp::endpoint> answer(address_v4 address) {
  return {tcp::endpoint(address, kHttpsPort)};
}

// The first address of a successful, non-empty lookup.
std::optional<address_v4> first_of(const telvo_protocol::expected<std::vector<address_v4>, dns_client::Error>& result) {
  if (!result || result->empty()) return std::nullopt;
  return result->front();
}

// One stage: its servers, and the head of the line that names it when it answers.
struct Stage {
  dns_client::DNSClient client;
  const char* returned;
};

// A stage asks its servers one after another, so each gets an even share of the stage's time:
// a silent first server then still leaves the next one its turn within the round.
std::chrono::milliseconds share_of(std::chrono::milliseconds round, std::size_t servers) {
  if (servers <= 1) return round;
  return round / static_cast<std::chrono::milliseconds::rep>(servers);
}

// Runs as a task of its own (a racer), so turning off the throw on cancellation stays local to
// it: a cancelled lookup ends as a failed value, its sockets closed. Parameters by value: the
// task owns everything it touches.
asio::awaitable<std::optional<address_v4>> look_up(dns_client::DNSClient client, std::string name,
                                                   std::chrono::milliseconds round, Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  client.backend.deadline = std::move(deadline);
  const auto exchange = share_of(round, client.servers.size());
  co_return first_of(co_await query_dns(std::move(client), std::move(name), exchange));
}

// A racer that found an address ends the round and the others are cancelled where they stand;
// one that found nothing cancels nobody, so the round lasts until a racer finds an address or
// every racer has failed, however fast they fail.
struct FoundAnAddress {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const std::optional<address_v4>& found) const {
    return !thrown && found ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

struct Found {
  std::size_t stage;
  address_v4 address;
};

// The stages of one round at once, each within `settings.exchange_timeout`; the first address
// found wins. The group completes only once every racer has ended, so nothing outlives it.
asio::awaitable<std::optional<Found>> round_of(std::vector<Stage> stages, std::string name, ResolverSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  using Racer =
      decltype(asio::co_spawn(executor, std::declval<asio::awaitable<std::optional<address_v4>>>(), asio::deferred));
  std::vector<Racer> racers;
  racers.reserve(stages.size());
  for (const auto& stage : stages) {
    racers.push_back(asio::co_spawn(
        executor, look_up(stage.client, name, settings.exchange_timeout, settings.exchange_deadline), asio::deferred));
  }
  auto [order, thrown, found] =
      co_await asio::experimental::make_parallel_group(std::move(racers)).async_wait(FoundAnAddress{}, asio::deferred);
  for (const std::size_t index : order) {
    if (!thrown[index] && found[index]) co_return Found{index, *found[index]};
  }
  co_return std::nullopt;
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
  // The system's nameservers run alongside the first public resolvers rather than after them: a
  // network that only lets its own resolver through would otherwise spend the caller's whole
  // attempt waiting on resolvers that never answer.
  std::vector<Stage> first_round;
  first_round.push_back(
      Stage{dns_client::DNSClient(servers_of(settings.fallback_dns)), "Returned from fallback_dns: "});
  if (auto system = dns_client::DNSClient::new_with_system_resolvers(settings.resolv_conf, settings.nameserver_port)) {
    first_round.push_back(Stage{std::move(*system), "Returned from system resolvers: "});
  }
  std::vector<Stage> last_round;
  last_round.push_back(
      Stage{dns_client::DNSClient(servers_of(settings.final_try_dns)), "Returned from final try dns: "});

  for (auto* round : {&first_round, &last_round}) {
    // Once the caller has given up, ask nobody more: a co_await would throw here, and a
    // resolution never fails.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      break;
    }
    if (auto found = co_await round_of(*round, name, settings)) {
      logger().info("{}{}", (*round)[found->stage].returned, found->address.to_string());
      co_return answer(found->address);
    }
  }

  logger().info("Returned a default addr!");
  auto fallback = dns_client::parse_socket_addr(settings.default_addr);
  if (fallback && fallback->addr.address().is_v4()) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(fallback->addr.address(), fallback->addr.port())};
  }
  // A default address that is not an IPv4 socket address is a broken build setting; answering
  // with an unroutable address keeps the "always one address" promise, and the connect fails.
  logger().error("bad default address setting {}", settings.default_addr);
  co_return answer(address_v4::any());
}

}  // namespace vmsdk::http
