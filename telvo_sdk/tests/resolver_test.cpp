// The account API's name resolution chain against DNS servers of our own on loopback: which
// stage answers, what each stage costs, what is logged, and that nothing outlives a resolution.
// An exchange runs out only when a silent server has its query and ends it through the test's
// deadline, so the race's order is told by which exchanges ran out, never by a clock;
// http_slow_test runs the real exchange time-out.
#include "http/resolver.hpp"

#include "http/http.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/dns_server.hpp"
#include "testing/process.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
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

std::unique_ptr<DnsServer> dns(testing_support::DnsScript script, const std::string& address = "127.0.0.1") {
  DnsServerConfig config;
  config.address = address;
  config.script = std::move(script);
  std::string error;
  auto server = DnsServer::start(std::move(config), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// A server that always gives `answer`.
std::unique_ptr<DnsServer> dns(DnsAnswer answer, const std::string& address = "127.0.0.1") {
  return dns([answer](const testing_support::DnsQueryRecord&) { return answer; }, address);
}

// How one server of the chain treats its query.
struct Behaviour {
  DnsAnswer answer;
  // Silent, and its exchange never runs out: only the other stage of the race ends it.
  bool hangs = false;
  // Answers only once the server of the other racing stage has its query, so the race is run
  // with both stages under way whatever the client's order of sending.
  bool after_rival = false;

  // Implicit, so a table row names a plain answer as it is.
  Behaviour(DnsAnswer a) : answer(std::move(a)) {}
};

Behaviour hung() {
  Behaviour b(DnsAnswer::silent());
  b.hangs = true;
  return b;
}
Behaviour after_rival(DnsAnswer answer) {
  Behaviour b(std::move(answer));
  b.after_rival = true;
  return b;
}

// The exchange deadlines of the two stages that race, kept apart, so a silent server ends an
// exchange of its own stage and never the other racer's. They are told apart by their limits: a
// public list holds two servers (half a round each), the test's resolv.conf one nameserver (the
// whole round).
struct StageDeadlines {
  ManualDeadlines builtin, system;
  std::chrono::milliseconds round;

  explicit StageDeadlines(std::chrono::milliseconds r) : round(r) {}

  vmsdk::http::Deadline hook() const {
    return [builtin = builtin.hook(), system = system.hook(), round = round](std::chrono::milliseconds limit) {
      return limit == round ? system(limit) : builtin(limit);
    };
  }
  std::size_t fired() const { return builtin.fired() + system.fired(); }
  std::size_t guard_expired() const { return builtin.guard_expired() + system.guard_expired(); }
};

// Two fallback servers, one system nameserver (on 127.0.0.3, named by a resolv.conf of the
// test's own), two final-try servers.
struct Chain {
  StageDeadlines exchanges;
  std::unique_ptr<DnsServer> fallback1, fallback2, system, final1, final2;
  std::string resolv_conf;

  Chain(Behaviour f1, Behaviour f2, Behaviour sys, Behaviour t1, Behaviour t2,
        std::chrono::milliseconds round = kExchange)
      : exchanges(round),
        fallback1(dns(testing_support::DnsScript{})),
        fallback2(dns(testing_support::DnsScript{})),
        system(dns(testing_support::DnsScript{}, "127.0.0.3")),
        final1(dns(testing_support::DnsScript{})),
        final2(dns(testing_support::DnsScript{})) {
    resolv_conf = testing_support::write_temp_file("resolv.conf",
                                                   "# written by the test\nsearch example\nnameserver 127.0.0.3\n");
    script(*fallback1, f1, exchanges.builtin, system.get());
    script(*fallback2, f2, exchanges.builtin, nullptr);
    script(*system, sys, exchanges.system, fallback1.get());
    script(*final1, t1, exchanges.builtin, nullptr);
    script(*final2, t2, exchanges.builtin, nullptr);
  }
  // Every server stops before any is destroyed: a script may still be waiting on its rival.
  ~Chain() {
    for (auto* server : servers()) server->stop();
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  static void script(DnsServer& server, const Behaviour& b, const ManualDeadlines& silence, const DnsServer* rival) {
    server.set_script([b, silence, rival](const testing_support::DnsQueryRecord&) {
      if (b.after_rival && rival) rival->wait_for_queries(1, kHangGuard);
      if (b.answer.action == DnsAnswer::Action::Silent && !b.hangs) silence.fire();
      return b.answer;
    });
  }

  ResolverSettings settings() const {
    ResolverSettings s;
    s.fallback_dns = {fallback1->address(), fallback2->address()};
    s.final_try_dns = {final1->address(), final2->address()};
    s.resolv_conf = resolv_conf;
    s.nameserver_port = system->port();
    s.default_addr = "192.0.2.44:443";
    s.exchange_timeout = exchanges.round;
    s.exchange_deadline = exchanges.hook();
    // The system's answer waits for the public stage's end: which stage is taken first is then
    // told by what each server does, never by how fast this machine runs.
    s.system_head_start = kHangGuard;
    return s;
  }

  std::vector<DnsServer*> servers() const {
    return {fallback1.get(), fallback2.get(), system.get(), final1.get(), final2.get()};
  }

  // Queries per server in chain order; a query the client sent may still be on its way to a
  // server that never answers it, so each expected one is waited for first.
  std::vector<std::size_t> counts(const std::vector<std::size_t>& expected = {}) const {
    std::vector<std::size_t> counts;
    const auto all = servers();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i < expected.size() && expected[i] > 0) all[i]->wait_for_queries(expected[i], kHangGuard);
      counts.push_back(all[i]->query_count());
    }
    return counts;
  }
};

DnsAnswer none() {
  return DnsAnswer::nxdomain();
}
DnsAnswer a(std::string address) {
  return DnsAnswer::a({std::move(address)});
}
DnsAnswer aaaa_only() {
  DnsAnswer answer;
  answer.aaaa_records = {"2001:db8::1"};
  return answer;
}

tcp::endpoint endpoint(const std::string& address, std::uint16_t port = 443) {
  return {boost::asio::ip::make_address(address), port};
}

// How long the public resolvers' answer is waited for before the system's is taken.
enum class HeadStart { Long, None };

struct StageCase {
  const char* name;
  HeadStart head_start;
  Behaviour f1, f2, sys, t1, t2;
  std::string address;               // the one address of the result
  std::string log_line;              // the info line that names the stage
  std::vector<std::size_t> queries;  // per server, in chain order
  std::size_t run_out;               // exchanges that ran out of time
};

void PrintTo(const StageCase& c, std::ostream* os) {
  *os << c.name;
}

class Stages : public ::testing::TestWithParam<StageCase> {};

TEST_P(Stages, AnswerQueriesAndLog) {
  const auto& c = GetParam();
  Chain chain(c.f1, c.f2, c.sys, c.t1, c.t2);
  auto settings = chain.settings();
  if (c.head_start == HeadStart::None) settings.system_head_start = 0ms;
  telvo_protocol::log::ScopedCapture capture;
  auto result = run_awaitable(vmsdk::http::resolver("api.example", settings));
  EXPECT_EQ(result, (std::vector<tcp::endpoint>{endpoint(c.address)}));
  EXPECT_EQ(chain.counts(c.queries), c.queries);
  EXPECT_TRUE(capture.sink().contains(c.log_line)) << c.log_line;
  // One exchange per query, each under its share of the round: the public lists' two servers
  // half a round each, the one system nameserver all of it. Only the silent ones ran out; the
  // race's loser was cancelled before its time was up.
  const std::size_t builtin = c.queries[0] + c.queries[1] + c.queries[3] + c.queries[4];
  EXPECT_EQ(chain.exchanges.builtin.limits(), std::vector<std::chrono::milliseconds>(builtin, kExchange / 2));
  EXPECT_EQ(chain.exchanges.system.limits(), std::vector<std::chrono::milliseconds>(c.queries[2], kExchange));
  EXPECT_EQ(chain.exchanges.fired(), c.run_out);
  EXPECT_EQ(chain.exchanges.guard_expired(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Resolver, Stages,
    ::testing::Values(
        // The system's nameserver is asked beside the first public resolvers; theirs is taken when
        // it comes first, without waiting on a system resolver that says nothing.
        StageCase{"first_fallback", HeadStart::Long, after_rival(a("198.51.100.1")), a("198.51.100.2"), hung(),
                  a("198.51.100.4"), a("198.51.100.5"),
                  "198.51.100.1", "Returned from fallback_dns: 198.51.100.1", {1, 0, 1, 0, 0}, 0},
        // A LAN resolver that answers first (and may lie) does not take the public resolvers'
        // place within their head start.
        StageCase{"fallback_before_a_faster_system", HeadStart::Long, after_rival(a("198.51.100.1")), none(),
                  a("198.51.100.3"), a("198.51.100.4"), none(),
                  "198.51.100.1", "Returned from fallback_dns: 198.51.100.1", {1, 0, 1, 0, 0}, 0},
        StageCase{"second_fallback_after_silence", HeadStart::Long, DnsAnswer::silent(), a("198.51.100.2"), hung(),
                  none(), none(),
                  "198.51.100.2", "Returned from fallback_dns: 198.51.100.2", {1, 1, 1, 0, 0}, 1},
        // A network that lets only its own resolver through: once the head start is over the
        // system's answer is taken while the public resolver still has the query, and none of
        // their time is waited out.
        StageCase{"system_while_fallback_silent", HeadStart::None, hung(), a("198.51.100.2"),
                  after_rival(a("198.51.100.3")), a("198.51.100.4"), a("198.51.100.5"),
                  "198.51.100.3", "Returned from system resolvers: 198.51.100.3", {1, 0, 1, 0, 0}, 0},
        // The public stage's failure ends the head start at once.
        StageCase{"name_error_ends_the_stage", HeadStart::Long, none(), a("198.51.100.2"), a("198.51.100.3"),
                  none(), none(),
                  "198.51.100.3", "Returned from system resolvers: 198.51.100.3", {1, 0, 1, 0, 0}, 0},
        StageCase{"system_after_silent_fallbacks", HeadStart::Long, DnsAnswer::silent(), DnsAnswer::silent(),
                  a("198.51.100.3"), none(), none(),
                  "198.51.100.3", "Returned from system resolvers: 198.51.100.3", {1, 1, 1, 0, 0}, 2},
        StageCase{"aaaa_only_is_no_answer", HeadStart::Long, aaaa_only(), none(), a("198.51.100.3"),
                  none(), none(),
                  "198.51.100.3", "Returned from system resolvers: 198.51.100.3", {1, 0, 1, 0, 0}, 0},
        StageCase{"final_try", HeadStart::Long, none(), none(), none(),
                  DnsAnswer::silent(), a("198.51.100.5"),
                  "198.51.100.5", "Returned from final try dns: 198.51.100.5", {1, 0, 1, 1, 1}, 1},
        StageCase{"final_try_after_silent_fallback", HeadStart::Long, DnsAnswer::silent(), none(), none(),
                  a("198.51.100.4"), none(),
                  "198.51.100.4", "Returned from final try dns: 198.51.100.4", {1, 1, 1, 1, 0}, 1},
        StageCase{"final_try_after_silent_race", HeadStart::Long, DnsAnswer::silent(), DnsAnswer::silent(),
                  DnsAnswer::silent(), a("198.51.100.4"), none(),
                  "198.51.100.4", "Returned from final try dns: 198.51.100.4", {1, 1, 1, 1, 0}, 3},
        // Name errors everywhere: the chain moves on as each answer comes, no time runs out.
        StageCase{"default_address", HeadStart::Long, none(), none(), none(),
                  none(), none(),
                  "192.0.2.44", "Returned a default addr!", {1, 0, 1, 1, 0}, 0},
        StageCase{"all_silent", HeadStart::Long, DnsAnswer::silent(), DnsAnswer::silent(), DnsAnswer::silent(),
                  DnsAnswer::silent(), DnsAnswer::silent(),
                  "192.0.2.44", "Returned a default addr!", {1, 1, 1, 1, 1}, 5}),
    [](const auto& p) { return std::string(p.param.name); });
// clang-format on

// With the product's exchange time and every server silent, the default address comes while an
// HTTP attempt still has a round's time for connecting to it: the first round lasts as long as
// its slower stage, then the final try its share.
TEST(Resolver, SilentChainFitsOneAttempt) {
  const auto round = ResolverSettings{}.exchange_timeout;
  Chain chain(DnsAnswer::silent(), DnsAnswer::silent(), DnsAnswer::silent(), DnsAnswer::silent(), DnsAnswer::silent(),
              round);
  auto result = run_awaitable(vmsdk::http::resolver("api.example", chain.settings()));
  EXPECT_EQ(result, (std::vector<tcp::endpoint>{endpoint("192.0.2.44")}));
  // The public resolvers' exchanges in order: the first list's two, then the final list's two.
  const auto builtin = chain.exchanges.builtin.limits();
  const auto system = chain.exchanges.system.limits();
  ASSERT_EQ(builtin, std::vector<std::chrono::milliseconds>(4, round / 2));
  ASSERT_EQ(system, std::vector<std::chrono::milliseconds>{round});
  const auto longest = std::max(builtin[0] + builtin[1], system[0]) + builtin[2] + builtin[3];
  EXPECT_LE(longest + round, vmsdk::http::HttpSettings{}.attempt_timeout);
  EXPECT_EQ(chain.exchanges.fired(), 5u);
  EXPECT_EQ(chain.exchanges.guard_expired(), 0u);
}

// Refused ports (the ICMP error of a closed one) fail each exchange at once: the chain reaches
// its default without any time running out.
TEST(Resolver, RefusedPortsMoveOnAtOnce) {
  auto closed = dns(none(), "127.0.0.9");
  ASSERT_TRUE(closed);
  const auto address = closed->address();
  const auto port = closed->port();
  closed.reset();
  StageDeadlines exchanges(kExchange);
  ResolverSettings settings;
  settings.fallback_dns = {address, address};
  settings.final_try_dns = {address, address};
  settings.resolv_conf = testing_support::write_temp_file("resolv.conf", "nameserver 127.0.0.9\n");
  settings.nameserver_port = port;
  settings.default_addr = "192.0.2.44:443";
  settings.exchange_timeout = kExchange;
  settings.exchange_deadline = exchanges.hook();
  telvo_protocol::log::ScopedCapture capture;
  auto result = run_awaitable(vmsdk::http::resolver("api.example", settings));
  EXPECT_EQ(result, (std::vector<tcp::endpoint>{endpoint("192.0.2.44")}));
  EXPECT_TRUE(capture.sink().contains("Returned a default addr!"));
  EXPECT_EQ(exchanges.builtin.started(), 4u);
  EXPECT_EQ(exchanges.system.started(), 1u);
  EXPECT_EQ(exchanges.fired(), 0u);
  EXPECT_EQ(exchanges.guard_expired(), 0u);
}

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

// Without usable nameservers (no file, or no nameserver line) the race is the public
// resolvers alone, and the chain goes on as before, silent resolvers included.
struct NoSystemCase {
  const char* name;
  const char* resolv_conf;  // the file's text; null: no file
  Behaviour f1, f2;
  std::size_t run_out;
};

void PrintTo(const NoSystemCase& c, std::ostream* os) {
  *os << c.name;
}

class NoSystemResolver : public ::testing::TestWithParam<NoSystemCase> {};

TEST_P(NoSystemResolver, SkipsTheSystemStage) {
  const auto& c = GetParam();
  Chain chain(c.f1, c.f2, a("198.51.100.3"), a("198.51.100.4"), none());
  auto settings = chain.settings();
  settings.resolv_conf =
      c.resolv_conf ? testing_support::write_temp_file("resolv.conf", c.resolv_conf) : "/nonexistent/resolv.conf";
  telvo_protocol::log::ScopedCapture capture;
  auto result = run_awaitable(vmsdk::http::resolver("api.example", settings));
  EXPECT_EQ(result, (std::vector<tcp::endpoint>{endpoint("198.51.100.4")}));
  EXPECT_EQ(chain.system->query_count(), 0u);
  EXPECT_EQ(chain.exchanges.system.started(), 0u);
  EXPECT_TRUE(capture.sink().contains("got system dns upstream error: "));
  EXPECT_TRUE(capture.sink().contains("Returned from final try dns: 198.51.100.4"));
  EXPECT_EQ(chain.exchanges.fired(), c.run_out);
  EXPECT_EQ(chain.exchanges.guard_expired(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Resolver, NoSystemResolver,
                         ::testing::Values(NoSystemCase{"missing_file", nullptr, none(), none(), 0},
                                           NoSystemCase{"missing_file_silent_fallback", nullptr, DnsAnswer::silent(),
                                                        DnsAnswer::silent(), 2},
                                           NoSystemCase{"no_nameserver_line", "search example\n", DnsAnswer::silent(),
                                                        none(), 1}),
                         [](const auto& p) { return std::string(p.param.name); });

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
  auto result = run_awaitable(vmsdk::http::resolver(std::string(64, 'x') + ".example", chain.settings()));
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
  auto found =
      run_awaitable(vmsdk::http::query_dns(vmsdk::dns_client::DNSClient({*upstream}), "api.example", kHangGuard));
  ASSERT_TRUE(found);
  EXPECT_TRUE(capture.sink().contains("Got IP:198.51.100.1 for api.example"));

  telvo_protocol::log::ScopedCapture second;
  auto none_upstream = vmsdk::dns_client::parse_socket_addr(empty->address());
  auto nothing =
      run_awaitable(vmsdk::http::query_dns(vmsdk::dns_client::DNSClient({*none_upstream}), "api.example", kHangGuard));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(second.sink().contains("Got IP:"));

  telvo_protocol::log::ScopedCapture third;
  auto failed = run_awaitable(vmsdk::http::query_dns(vmsdk::dns_client::DNSClient({}), "api.example", kHangGuard));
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

// The HTTP layer abandons a resolution when its attempt's time runs out: both racing stages stop
// where they stand (no exchange runs out, the next server and the final try never hear of it)
// and every socket is closed.
TEST(Resolver, AbandonedResolutionClosesItsSockets) {
  Chain chain(none(), none(), hung(), none(), none());
  // The attempt runs out once the first server and the system's nameserver both have the query.
  ManualDeadlines attempt;
  const DnsServer* system = chain.system.get();
  auto silent = dns([attempt, system](const testing_support::DnsQueryRecord&) {
    system->wait_for_queries(1, kHangGuard);
    attempt.fire();
    return DnsAnswer::silent();
  });
  auto next = dns(DnsAnswer::silent());
  auto settings = chain.settings();
  settings.fallback_dns = {silent->address(), next->address()};
  const auto before = testing_support::open_descriptors();
  auto abandoned = run_awaitable([settings, attempt]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (vmsdk::http::resolver("api.example", settings) || attempt.hook()(3000ms));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(attempt.guard_expired(), 0u);
  // Counted on the client's side as each exchange starts, so nothing is still on its way.
  EXPECT_EQ(chain.exchanges.builtin.started(), 1u);
  EXPECT_EQ(chain.exchanges.system.started(), 1u);
  EXPECT_EQ(chain.exchanges.fired(), 0u);
  EXPECT_EQ(chain.exchanges.guard_expired(), 0u);
  EXPECT_EQ(silent->query_count(), 1u);
  EXPECT_EQ(next->query_count(), 0u);
  EXPECT_EQ(chain.counts(), (std::vector<std::size_t>{0, 0, 1, 0, 0}));
  EXPECT_EQ(testing_support::open_descriptors(), before);
}

}  // namespace
