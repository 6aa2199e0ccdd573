#pragma once
// The account API's own name resolution: four stages (two public resolvers, the system's
// nameservers, two more public resolvers, a built-in address), so a host whose system resolver is
// broken or filtered still reaches the service, and one whose network lets only its own resolver
// through still resolves within the HTTP layer's attempt.
//
// Order: the public resolvers come first. The system's nameservers are asked at the same time,
// but their answer is held back until the public resolvers have had a head start
// (`system_head_start`) or have failed, since a LAN resolver (a hotel's, a captive portal's)
// answers fastest and may lie. The last public resolvers are asked once the first round has found
// nothing, the built-in address once they have found nothing too.
//
// Candidates: every distinct address the stages find is one, in that order, since which of them
// is the API is decided by the trusted roots at the TLS handshake, not by who answered first. The
// later stages run only while the consumer has nothing left to try, so an address that works
// costs no further DNS traffic.
//
// Time: each of the two rounds (the first stages, then the last resolvers) lasts at most one
// `exchange_timeout`, split evenly between the servers a stage asks in turn; so with every server
// silent the built-in address comes after two exchange times (2 s), a third of an HTTP attempt
// before its end, and is connected within the attempt. A server that fails fast (a name error, a
// refused port) moves the chain on at once.
#include "dns_client/dns_client.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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
  std::chrono::milliseconds exchange_timeout{1000};
  // Waits out each exchange's time (its share) in place of a steady timer of that length (tests
  // end an exchange when their server has seen it); empty: that timer.
  Deadline exchange_deadline;
  // How long, from the start, an answer of the system's nameservers waits for the first public
  // resolvers' before it is taken first. Public resolvers answer within tens of milliseconds
  // where they are reachable, so this costs a network that blocks them little.
  std::chrono::milliseconds system_head_start{300};
};

// The addresses one resolution has found, shared by the search that adds them and the consumer
// that tries them; both run on one executor (a strand), so nothing here is locked.
class Candidates {
 public:
  explicit Candidates(const boost::asio::any_io_executor& executor) : wake_(executor) {}
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;

  // ---- the consumer's side
  // The next address not handed out yet, if one is ready.
  std::optional<boost::asio::ip::address> next();
  // Nothing will be added any more.
  bool finished() const { return finished_; }
  // The consumer has tried everything it was given: the search goes on to its later stages.
  void ask_for_more();
  // Returns once wake() has been called since the last return, or at `until` (if any). Every
  // change here calls wake(); the consumer's own tasks may call it too.
  boost::asio::awaitable<void> wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  void wake();

  // ---- the search's side
  // False when the address was found before (it is then not offered again).
  bool add(const boost::asio::ip::address& address);
  void finish();
  // Returns once the consumer has nothing left to try and has asked for more.
  boost::asio::awaitable<void> wait_until_wanted();

 private:
  std::deque<boost::asio::ip::address> ready_;
  std::vector<boost::asio::ip::address> seen_;
  bool finished_ = false;
  bool wanted_ = false;
  bool woken_ = false;
  boost::asio::steady_timer wake_;
  std::optional<boost::asio::steady_timer> wanted_wait_;
};

// One lookup with `client` (consumed) under `exchange_timeout` (waited out by the client's own
// deadline hook, if it has one), logging "Got IP:" or "DNS Query Error: ".
boost::asio::awaitable<telvo_protocol::expected<std::vector<boost::asio::ip::address_v4>, dns_client::Error>> query_dns(
    dns_client::DNSClient client, std::string name,
    std::chrono::milliseconds exchange_timeout = std::chrono::milliseconds{1500});

// Runs the stages for `name`, adding what they find to `found`, and then finishes it. Never
// completes by itself: it waits to be cancelled once the consumer is done, so it is awaited
// alongside the consumer (`consumer || find_candidates(…)`), which stops every lookup still
// under way.
boost::asio::awaitable<void> find_candidates(std::string name, ResolverSettings settings,
                                             std::shared_ptr<Candidates> found);

// Exactly one address, the first candidate, with port 443 unless the default address says
// otherwise.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolver(std::string name,
                                                                             ResolverSettings settings = {});

}  // namespace vmsdk::http
