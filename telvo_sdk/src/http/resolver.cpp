// The resolution stages: the first public resolvers with the system's nameservers held back
// behind them, then the last public resolvers, then the default address, each offering what it
// found as candidates.
#include "http/resolver.hpp"

#include "telvo_protocol/common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace vmsdk::http {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk::http");
  return l;
}

constexpr std::uint16_t kHttpsPort = 443;

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> given_up() {
  co_return cancelled(co_await asio::this_coro::cancellation_state);
}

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

// A stage asks its servers one after another, so each gets an even share of the stage's time:
// a silent first server then still leaves the next one its turn within the round.
std::chrono::milliseconds share_of(std::chrono::milliseconds round, std::size_t servers) {
  if (servers <= 1) return round;
  return round / static_cast<std::chrono::milliseconds::rep>(servers);
}

// The addresses of one stage's lookup; empty when it failed or was abandoned (a cancelled lookup
// ends as a failed value, its sockets closed).
asio::awaitable<std::vector<address_v4>> look_up(dns_client::DNSClient client, const std::string& name,
                                                 const ResolverSettings& settings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::vector<address_v4>{};
  client.backend.deadline = settings.exchange_deadline;
  const auto exchange = share_of(settings.exchange_timeout, client.servers.size());
  auto result = co_await query_dns(std::move(client), name, exchange);
  if (!result) co_return std::vector<address_v4>{};
  co_return std::move(*result);
}

// Offers a stage's addresses in the order its lookup gave them, with the line naming the stage.
void offer(Candidates& found, const std::vector<address_v4>& addresses, const char* returned) {
  if (addresses.empty()) return;
  logger().info("{}{}", returned, addresses.front().to_string());
  for (const auto& address : addresses) found.add(address);
}

// What the two stages of the first round share.
struct FirstRound {
  explicit FirstRound(const asio::any_io_executor& executor, Clock::time_point release_at)
      : release(executor, release_at) {}
  bool public_done = false;
  // Runs out when the system's answer may be taken first; the public stage's end cuts it short.
  asio::steady_timer release;
};

asio::awaitable<void> public_stage(std::shared_ptr<FirstRound> round, std::shared_ptr<Candidates> found,
                                   const std::string& name, const ResolverSettings& settings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto addresses =
      co_await look_up(dns_client::DNSClient(servers_of(settings.fallback_dns)), name, settings);
  offer(*found, addresses, "Returned from fallback_dns: ");
  round->public_done = true;
  round->release.cancel();
}

asio::awaitable<void> system_stage(std::shared_ptr<FirstRound> round, std::shared_ptr<Candidates> found,
                                   const std::string& name, const ResolverSettings& settings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto client = dns_client::DNSClient::new_with_system_resolvers(settings.resolv_conf, settings.nameserver_port);
  if (!client) co_return;
  const auto addresses = co_await look_up(std::move(*client), name, settings);
  if (addresses.empty()) co_return;
  // Both run on one executor: the public stage cannot end between this test and the wait.
  if (!round->public_done) co_await round->release.async_wait(kNoThrow);
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  offer(*found, addresses, "Returned from system resolvers: ");
}

// The search is awaited beside its consumer and must not end first (that would end the pair):
// it stays here until the consumer is done and cancels it.
asio::awaitable<void> until_cancelled() {
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await forever.async_wait(kNoThrow);
}

std::optional<tcp::endpoint> default_endpoint(const ResolverSettings& settings) {
  auto fallback = dns_client::parse_socket_addr(settings.default_addr);
  if (fallback && fallback->addr.address().is_v4()) {
    return tcp::endpoint(fallback->addr.address(), fallback->addr.port());
  }
  return std::nullopt;
}

}  // namespace

std::optional<asio::ip::address> Candidates::next() {
  if (ready_.empty()) return std::nullopt;
  auto address = ready_.front();
  ready_.pop_front();
  return address;
}

void Candidates::ask_for_more() {
  if (wanted_ || !ready_.empty() || finished_) return;
  wanted_ = true;
  if (wanted_wait_) wanted_wait_->cancel();
}

asio::awaitable<void> Candidates::wait(std::optional<Clock::time_point> until) {
  if (!woken_) {
    wake_.expires_at(until.value_or(Clock::time_point::max()));
    co_await wake_.async_wait(kNoThrow);
  }
  woken_ = false;
}

void Candidates::wake() {
  woken_ = true;
  wake_.cancel();
}

bool Candidates::add(const asio::ip::address& address) {
  if (finished_ || std::find(seen_.begin(), seen_.end(), address) != seen_.end()) return false;
  seen_.push_back(address);
  ready_.push_back(address);
  wanted_ = false;
  wake();
  return true;
}

void Candidates::finish() {
  finished_ = true;
  wake();
}

asio::awaitable<void> Candidates::wait_until_wanted() {
  bool given_up = false;
  while (!given_up && !(wanted_ && ready_.empty())) {
    if (!wanted_wait_) wanted_wait_.emplace(wake_.get_executor());
    wanted_wait_->expires_at(Clock::time_point::max());
    co_await wanted_wait_->async_wait(kNoThrow);
    given_up = cancelled(co_await asio::this_coro::cancellation_state);
  }
  co_return;
}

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

asio::awaitable<void> find_candidates(std::string name, ResolverSettings settings, std::shared_ptr<Candidates> found) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;

  // The system's nameservers run alongside the first public resolvers rather than after them: a
  // network that only lets its own resolver through would otherwise spend the caller's whole
  // attempt waiting on resolvers that never answer.
  auto first = std::make_shared<FirstRound>(executor, Clock::now() + settings.system_head_start);
  co_await (public_stage(first, found, name, settings) && system_stage(first, found, name, settings));

  // Each later stage runs only once the consumer has tried all it has; with nothing found so far
  // it has nothing, and the stage runs at once.
  if (!(co_await given_up())) co_await found->wait_until_wanted();
  if (!(co_await given_up())) {
    const auto last = co_await look_up(dns_client::DNSClient(servers_of(settings.final_try_dns)), name, settings);
    offer(*found, last, "Returned from final try dns: ");
  }
  if (!(co_await given_up())) co_await found->wait_until_wanted();
  if (!(co_await given_up())) {
    logger().info("Returned a default addr!");
    if (const auto fallback = default_endpoint(settings)) {
      found->add(fallback->address());
    } else {
      // A default address that is not an IPv4 socket address is a broken build setting; an
      // unroutable address keeps the promise of an answer, and its connection fails.
      logger().error("bad default address setting {}", settings.default_addr);
      found->add(address_v4::any());
    }
  }
  found->finish();
  if (!(co_await given_up())) co_await until_cancelled();
}

asio::awaitable<std::vector<tcp::endpoint>> resolver(std::string name, ResolverSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto found = std::make_shared<Candidates>(co_await asio::this_coro::executor);
  const auto fallback = default_endpoint(settings);
  auto first = [](std::shared_ptr<Candidates> offered) -> asio::awaitable<asio::ip::address> {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (auto address = offered->next()) co_return *address;
      // Once the caller has given up, take nothing more: a resolution never fails.
      if (offered->finished() || cancelled(co_await asio::this_coro::cancellation_state)) co_return address_v4::any();
      offered->ask_for_more();
      co_await offered->wait();
    }
  };
  auto outcome = co_await (first(found) || find_candidates(std::move(name), std::move(settings), found));
  const asio::ip::address address = outcome.index() == 0 ? std::get<0>(outcome) : address_v4::any();
  const std::uint16_t port = fallback && fallback->address() == address ? fallback->port() : kHttpsPort;
  co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
}

}  // namespace vmsdk::http
