// The account API's name resolution chain against DNS servers of our own on loopback: which
// stage answers, what each stage costs, what is logged, and that nothing outlives a resolution.
// Exchange time-outs are scaled down; resolver_slow_test runs the real ones.
#include "http/resolver.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/process.hpp"
#include "testing/dns_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using testing_support::DnsAnswer;
using testing_support::DnsServer;
using testing_support::DnsServerConfig;
using testing_support::run_awaitable;
using vmsdk::http::ResolverSettings;
using Clock = std::chrono::steady_clock;

constexpr auto kExchange = 200ms;

std::unique_ptr<DnsServer> dns(DnsAnswer answer, const std::string& address = "127.0.0.1") {
  DnsServerConfig config;
  config.address = address;
  config.script = [answer](const testing_support::DnsQueryRecord&) { return answer; };
  std::string error;
  auto server = DnsServer::start(std::move(config), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// Two fallback servers, one system nameserver (on 127.0.0.3, named by a resolv.conf of the
// test's own), two final-try servers.
struct Chain {
  std::unique_ptr<DnsServer> fallback1, fallback2, system, final1, final2;
  std::string resolv_conf;

  Chain(DnsAnswer f1, DnsAnswer f2, DnsAnswer sys, DnsAnswer t1, DnsAnswer t2)
      : fallback1(dns(f1)), fallback2(dns(f2)), system(dns(sys, "127.0.0.3")), final1(dns(t1)),
        final2(dns(t2)) {
    resolv_conf = testing_support::write_temp_file(
        "resolv.conf", "# written by the test\nsearch example\nnameserver 127.0.0.3\n");
  }

  ResolverSettings settings() const {
    ResolverSettings s;
    s.fallback_dns = {fallback1->address(), fallback2->address()};
    s.final_try_dns = {final1->address(), final2->address()};
    s.resolv_conf = resolv_conf;
    s.nameserver_port = system->port();
    s.default_addr = "192.0.2.44:443";
    s.exchange_timeout = kExchange;
    return s;
  }

  std::vector<std::size_t> counts() const {
    return {fallback1->query_count(), fallback2->query_count(), system->query_count(),
            final1->query_count(), final2->query_count()};
  }
};

DnsAnswer none() { return DnsAnswer::nxdomain(); }
DnsAnswer a(std::string address) { return DnsAnswer::a({std::move(address)}); }
DnsAnswer aaaa_only() {
  DnsAnswer answer;
  answer.aaaa_records = {"2001:db8::1"};
  return answer;
}

tcp::endpoint endpoint(const std::string& address, std::uint16_t port = 443) {
  return {boost::asio::ip::make_address(address), port};
}

struct StageCase {
  const char* name;
  DnsAnswer f1, f2, sys, t1, t2;
  std::string address;        // the one address of the result
  std::string log_line;       // the info line that names the stage
  std::vector<std::size_t> queries;  // per server, in chain order
  double at_least;            // duration bounds, in exchange time-outs
  double below;
};

class Stages : public ::testing::TestWithParam<StageCase> {};

TEST_P(Stages, AnswerQueriesAndLog) {
  const auto& c = GetParam();
  Chain chain(c.f1, c.f2, c.sys, c.t1, c.t2);
  telvo_protocol::log::ScopedCapture capture;
  const auto start = Clock::now();
  auto result = run_awaitable(vmsdk::http::resolver("api.example", chain.settings()));
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(result, (std::vector<tcp::endpoint>{endpoint(c.address)}));
  EXPECT_EQ(chain.counts(), c.queries);
  EXPECT_TRUE(capture.sink().contains(c.log_line)) << c.log_line;
  EXPECT_GE(elapsed, kExchange * c.at_least);
  EXPECT_LT(elapsed, kExchange * c.below);
}

INSTANTIATE_TEST_SUITE_P(
    Resolver, Stages,
    ::testing::Values(
        StageCase{"first_fallback", a("198.51.100.1"), a("198.51.100.2"), a("198.51.100.3"),
                  a("198.51.100.4"), a("198.51.100.5"), "198.51.100.1",
                  "Returned from fallback_dns: 198.51.100.1", {1, 0, 0, 0, 0}, 0, 0.9},
        StageCase{"second_fallback_after_silence", DnsAnswer::silent(), a("198.51.100.2"), none(),
                  none(), none(), "198.51.100.2", "Returned from fallback_dns: 198.51.100.2",
                  {1, 1, 0, 0, 0}, 1, 1.9},
        StageCase{"name_error_ends_the_stage", none(), a("198.51.100.2"), a("198.51.100.3"),
                  none(), none(), "198.51.100.3", "Returned from system resolvers: 198.51.100.3",
                  {1, 0, 1, 0, 0}, 0, 0.9},
        StageCase{"aaaa_only_is_no_answer", aaaa_only(), none(), a("198.51.100.3"), none(),
                  none(), "198.51.100.3", "Returned from system resolvers: 198.51.100.3",
                  {1, 0, 1, 0, 0}, 0, 0.9},
        StageCase{"final_try", none(), none(), none(), DnsAnswer::silent(), a("198.51.100.5"),
                  "198.51.100.5", "Returned from final try dns: 198.51.100.5", {1, 0, 1, 1, 1},
                  1, 1.9},
        StageCase{"default_address", none(), none(), none(), none(), none(), "192.0.2.44",
                  "Returned a default addr!", {1, 0, 1, 1, 0}, 0, 0.9},
        StageCase{"all_silent", DnsAnswer::silent(), DnsAnswer::silent(), DnsAnswer::silent(),
                  DnsAnswer::silent(), DnsAnswer::silent(), "192.0.2.44",
                  "Returned a default addr!", {1, 1, 1, 1, 1}, 5, 7}),
    [](const auto& p) { return std::string(p.param.name); });

// The chain's pick among several addresses is random: over many resolutions both appear.
TEST(Resolver, PicksAmongTheAddressesAtRandom) {
  Chain chain(DnsAnswer::a({"198.51.100.1", "198.51.100.2"}), none(), none(), none(), none());
  std::set<std::string> seen;
  for (int i = 0; i < 40 && seen.size() < 2; ++i) {
    auto result = run_awaitable(vmsdk::http::resolver("api.example", chain.settings()));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].port(), 443);
    seen.insert(result[0].address().to_string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"198.51.100.1", "198.51.100.2"}));
}

TEST(Resolver, MissingResolvConfSkipsTheSystemStage) {
  Chain chain(none(), none(), a("198.51.100.3"), a("198.51.100.4"), none());
  auto settings = chain.settings();
  settings.resolv_conf = "/nonexistent/resolv.conf";
  telvo_protocol::log::ScopedCapture capture;
  auto result = run_awaitable(vmsdk::http::resolver("api.example", settings));
  EXPECT_EQ(result, (std::vector<tcp::endpoint>{endpoint("198.51.100.4")}));
  EXPECT_EQ(chain.system->query_count(), 0u);
  EXPECT_TRUE(capture.sink().contains("got system dns upstream error: "));
}

// A change of the system's nameservers (the daemon's edit on connect) is seen at the next
// resolution.
TEST(Resolver, ReadsResolvConfAnewEachTime) {
  Chain chain(none(), none(), a("198.51.100.3"), none(), none());
  const auto settings = chain.settings();
  auto first = run_awaitable(vmsdk::http::resolver("api.example", settings));
  EXPECT_EQ(first, (std::vector<tcp::endpoint>{endpoint("198.51.100.3")}));

  // The second server shares the first one's port on another loopback address.
  std::ofstream(chain.resolv_conf, std::ios::trunc) << "nameserver 127.0.0.5\n";
  DnsServerConfig config;
  config.address = "127.0.0.5";
  config.port = chain.system->port();
  config.script = [](const auto&) { return DnsAnswer::a({"198.51.100.9"}); };
  auto same_port = DnsServer::start(std::move(config));
  ASSERT_TRUE(same_port);
  auto again = run_awaitable(vmsdk::http::resolver("api.example", settings));
  EXPECT_EQ(again, (std::vector<tcp::endpoint>{endpoint("198.51.100.9")}));
  EXPECT_EQ(chain.system->query_count(), 1u);
}

// A name no DNS message can carry fails every stage without traffic.
TEST(Resolver, UnencodableNameGivesTheDefaultWithoutTraffic) {
  Chain chain(a("198.51.100.1"), none(), none(), none(), none());
  telvo_protocol::log::ScopedCapture capture;
  auto result =
      run_awaitable(vmsdk::http::resolver(std::string(64, 'x') + ".example", chain.settings()));
  EXPECT_EQ(result, (std::vector<tcp::endpoint>{endpoint("192.0.2.44")}));
  EXPECT_EQ(chain.counts(), (std::vector<std::size_t>{0, 0, 0, 0, 0}));
  EXPECT_TRUE(capture.sink().contains("Returned a default addr!"));
}

TEST(Resolver, QueryDnsLogsTheFirstAddressOnly) {
  auto server = dns(a("198.51.100.1"));
  auto empty = dns(none());
  telvo_protocol::log::ScopedCapture capture;
  auto upstream = vmsdk::dns_client::parse_socket_addr(server->address());
  ASSERT_TRUE(upstream);
  auto found = run_awaitable(vmsdk::http::query_dns(vmsdk::dns_client::DNSClient({*upstream}),
                                                    "api.example", kExchange));
  ASSERT_TRUE(found);
  EXPECT_TRUE(capture.sink().contains("Got IP:198.51.100.1 for api.example"));

  telvo_protocol::log::ScopedCapture second;
  auto none_upstream = vmsdk::dns_client::parse_socket_addr(empty->address());
  auto nothing = run_awaitable(vmsdk::http::query_dns(
      vmsdk::dns_client::DNSClient({*none_upstream}), "api.example", kExchange));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(second.sink().contains("Got IP:"));

  telvo_protocol::log::ScopedCapture third;
  auto failed = run_awaitable(
      vmsdk::http::query_dns(vmsdk::dns_client::DNSClient({}), "api.example", kExchange));
  ASSERT_FALSE(failed);
  bool logged = false;
  for (const auto& r : third.sink().records()) {
    if (r.target == "vmsdk::http" && r.level == spdlog::level::err &&
        r.message == "DNS Query Error: No response received from any servers") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// The HTTP layer abandons a resolution when its attempt's time runs out: it stops where it
// stands and closes its sockets.
TEST(Resolver, AbandonedResolutionClosesItsSockets) {
  Chain chain(DnsAnswer::silent(), DnsAnswer::silent(), none(), none(), none());
  auto settings = chain.settings();
  settings.exchange_timeout = 5s;
  const auto before = testing_support::open_descriptors();
  const auto start = Clock::now();
  auto abandoned = run_awaitable([settings]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    auto outcome = co_await (vmsdk::http::resolver("api.example", settings) ||
                             timer.async_wait(boost::asio::use_awaitable));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(abandoned);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(testing_support::open_descriptors(), before);
}

}  // namespace
