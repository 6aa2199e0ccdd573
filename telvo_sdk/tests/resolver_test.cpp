// The account API's name resolution chain against DNS servers of our own on loopback: which
// stage answers, what each stage costs, what is logged, and that nothing outlives a resolution.
// An exchange runs out only when a silent server has its query and ends it through the test's
// deadline; http_slow_test runs the real exchange time-out.
#include "http/resolver.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/process.hpp"
#include "testing/dns_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using testing_support::DnsAnswer;
using testing_support::DnsServer;
using testing_support::DnsServerConfig;
using testing_support::ManualDeadlines;
using testing_support::run_awaitable;
using vmsdk::http::ResolverSettings;

// The time limit handed to the exchange deadlines; nothing waits it out.
constexpr auto kExchange = 200ms;
// The real exchange time-out of lookups whose servers answer: only a hang guard.
constexpr auto kHangGuard = 20s;

std::unique_ptr<DnsServer> dns(testing_support::DnsScript script,
                               const std::string& address = "127.0.0.1") {
  DnsServerConfig config;
  config.address = address;
  config.script = std::move(script);
  std::string error;
  auto server = DnsServer::start(std::move(config), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// A server that always gives `answer`; a silent one ends the exchange in progress through
// `silence` once it has the query.
std::unique_ptr<DnsServer> dns(DnsAnswer answer, const std::string& address = "127.0.0.1",
                               std::optional<ManualDeadlines> silence = std::nullopt) {
  return dns(
      [answer, silence](const testing_support::DnsQueryRecord&) {
        if (answer.action == DnsAnswer::Action::Silent && silence) silence->fire();
        return answer;
      },
      address);
}

// Two fallback servers, one system nameserver (on 127.0.0.3, named by a resolv.conf of the
// test's own), two final-try servers.
struct Chain {
  ManualDeadlines exchanges;
  std::unique_ptr<DnsServer> fallback1, fallback2, system, final1, final2;
  std::string resolv_conf;

  Chain(DnsAnswer f1, DnsAnswer f2, DnsAnswer sys, DnsAnswer t1, DnsAnswer t2)
      : fallback1(dns(f1, "127.0.0.1", exchanges)), fallback2(dns(f2, "127.0.0.1", exchanges)),
        system(dns(sys, "127.0.0.3", exchanges)), final1(dns(t1, "127.0.0.1", exchanges)),
        final2(dns(t2, "127.0.0.1", exchanges)) {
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
    s.exchange_deadline = exchanges.hook();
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
  std::size_t run_out;        // exchanges that ran out of time
};

class Stages : public ::testing::TestWithParam<StageCase> {};

TEST_P(Stages, AnswerQueriesAndLog) {
  const auto& c = GetParam();
  Chain chain(c.f1, c.f2, c.sys, c.t1, c.t2);
  telvo_protocol::log::ScopedCapture capture;
  auto result = run_awaitable(vmsdk::http::resolver("api.example", chain.settings()));
  EXPECT_EQ(result, (std::vector<tcp::endpoint>{endpoint(c.address)}));
  EXPECT_EQ(chain.counts(), c.queries);
  EXPECT_TRUE(capture.sink().contains(c.log_line)) << c.log_line;
  // One exchange per query, each under the whole time-out; only the silent ones ran out.
  std::size_t exchanges = 0;
  for (auto n : c.queries) exchanges += n;
  EXPECT_EQ(chain.exchanges.limits(), std::vector<std::chrono::milliseconds>(exchanges, kExchange));
  EXPECT_EQ(chain.exchanges.fired(), c.run_out);
  EXPECT_EQ(chain.exchanges.guard_expired(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Resolver, Stages,
    ::testing::Values(
        StageCase{"first_fallback", a("198.51.100.1"), a("198.51.100.2"), a("198.51.100.3"),
                  a("198.51.100.4"), a("198.51.100.5"), "198.51.100.1",
                  "Returned from fallback_dns: 198.51.100.1", {1, 0, 0, 0, 0}, 0},
        StageCase{"second_fallback_after_silence", DnsAnswer::silent(), a("198.51.100.2"), none(),
                  none(), none(), "198.51.100.2", "Returned from fallback_dns: 198.51.100.2",
                  {1, 1, 0, 0, 0}, 1},
        StageCase{"name_error_ends_the_stage", none(), a("198.51.100.2"), a("198.51.100.3"),
                  none(), none(), "198.51.100.3", "Returned from system resolvers: 198.51.100.3",
                  {1, 0, 1, 0, 0}, 0},
        StageCase{"aaaa_only_is_no_answer", aaaa_only(), none(), a("198.51.100.3"), none(),
                  none(), "198.51.100.3", "Returned from system resolvers: 198.51.100.3",
                  {1, 0, 1, 0, 0}, 0},
        StageCase{"final_try", none(), none(), none(), DnsAnswer::silent(), a("198.51.100.5"),
                  "198.51.100.5", "Returned from final try dns: 198.51.100.5", {1, 0, 1, 1, 1},
                  1},
        StageCase{"default_address", none(), none(), none(), none(), none(), "192.0.2.44",
                  "Returned a default addr!", {1, 0, 1, 1, 0}, 0},
        StageCase{"all_silent", DnsAnswer::silent(), DnsAnswer::silent(), DnsAnswer::silent(),
                  DnsAnswer::silent(), DnsAnswer::silent(), "192.0.2.44",
                  "Returned a default addr!", {1, 1, 1, 1, 1}, 5}),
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
                                                    "api.example", kHangGuard));
  ASSERT_TRUE(found);
  EXPECT_TRUE(capture.sink().contains("Got IP:198.51.100.1 for api.example"));

  telvo_protocol::log::ScopedCapture second;
  auto none_upstream = vmsdk::dns_client::parse_socket_addr(empty->address());
  auto nothing = run_awaitable(vmsdk::http::query_dns(
      vmsdk::dns_client::DNSClient({*none_upstream}), "api.example", kHangGuard));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(second.sink().contains("Got IP:"));

  telvo_protocol::log::ScopedCapture third;
  auto failed = run_awaitable(
      vmsdk::http::query_dns(vmsdk::dns_client::DNSClient({}), "api.example", kHangGuard));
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
// stands (its exchange never runs out, the next server never hears of it) and closes its sockets.
TEST(Resolver, AbandonedResolutionClosesItsSockets) {
  // The attempt runs out once the first server has the query.
  ManualDeadlines attempt;
  auto silent = dns([attempt](const testing_support::DnsQueryRecord&) {
    attempt.fire();
    return DnsAnswer::silent();
  });
  auto next = dns(DnsAnswer::silent());
  Chain chain(none(), none(), none(), none(), none());
  auto settings = chain.settings();
  settings.fallback_dns = {silent->address(), next->address()};
  const auto before = testing_support::open_descriptors();
  auto abandoned = run_awaitable([settings, attempt]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (vmsdk::http::resolver("api.example", settings) ||
                             attempt.hook()(3000ms));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(attempt.guard_expired(), 0u);
  // Counted on the client's side as each exchange starts, so nothing is still on its way.
  EXPECT_EQ(chain.exchanges.started(), 1u);
  EXPECT_EQ(chain.exchanges.fired(), 0u);
  EXPECT_EQ(chain.exchanges.guard_expired(), 0u);
  EXPECT_EQ(silent->query_count(), 1u);
  EXPECT_EQ(testing_support::open_descriptors(), before);
}

}  // namespace
