// The account API transport at the product's own timings: 1.5 s per DNS exchange, 3 s per
// HTTP attempt. Everything else about these paths is tested with deadlines the tests fire.
#include "http/http.hpp"
#include "http/resolver.hpp"

#include "testing/dns_server.hpp"
#include "testing/https_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using testing_support::DnsAnswer;
using testing_support::HttpReply;
using testing_support::run_awaitable;
using Clock = std::chrono::steady_clock;

std::unique_ptr<testing_support::DnsServer> dns(DnsAnswer answer, const std::string& address) {
  testing_support::DnsServerConfig config;
  config.address = address;
  config.script = [answer](const auto&) { return answer; };
  return testing_support::DnsServer::start(std::move(config));
}

// HTTPS servers with certificates of one CA, and that CA's file.
struct Servers {
  testing_support::TestCa ca;
  std::string ca_file = testing_support::write_temp_file("ca.pem", ca.ca_pem());

  std::unique_ptr<testing_support::HttpsServer> start(testing_support::HttpHandler handler) const {
    testing_support::HttpsServerConfig config;
    config.certificate = ca.issue({"localhost"}, {"127.0.0.1"});
    config.handler = std::move(handler);
    return testing_support::HttpsServer::start(std::move(config));
  }
};

// Both public resolvers of the first stage stay silent: the system's nameserver, raced against
// them, answers at once, so none of their exchange time is waited out.
TEST(TransportRealTimings, SilentFallbackResolversCostNothingWhenTheSystemAnswers) {
  auto silent1 = dns(DnsAnswer::silent(), "127.0.0.1");
  auto silent2 = dns(DnsAnswer::silent(), "127.0.0.1");
  auto system = dns(DnsAnswer::a({"198.51.100.7"}), "127.0.0.6");
  ASSERT_TRUE(silent1 && silent2 && system);
  vmsdk::http::ResolverSettings settings;  // the real exchange time-out
  settings.fallback_dns = {silent1->address(), silent2->address()};
  settings.final_try_dns = {};
  settings.resolv_conf = testing_support::write_temp_file("resolv.conf", "nameserver 127.0.0.6\n");
  settings.nameserver_port = system->port();
  const auto start = Clock::now();
  auto result = run_awaitable(vmsdk::http::resolver("api.example", settings));
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].address().to_string(), "198.51.100.7");
  EXPECT_LT(elapsed, 1500ms) << "a silent built-in's exchange was waited out";
}

// Every server silent: the first round and the final try each take one exchange time-out, so
// the default address comes after 2 s, with a third of an HTTP attempt left to connect to it.
TEST(TransportRealTimings, SilentChainLeavesTimeForTheDefaultAddress) {
  auto silent = dns(DnsAnswer::silent(), "127.0.0.1");
  auto system = dns(DnsAnswer::silent(), "127.0.0.6");
  ASSERT_TRUE(silent && system);
  vmsdk::http::ResolverSettings settings;  // the real exchange time-out
  settings.fallback_dns = {silent->address(), silent->address()};
  settings.final_try_dns = {silent->address(), silent->address()};
  settings.resolv_conf = testing_support::write_temp_file("resolv.conf", "nameserver 127.0.0.6\n");
  settings.nameserver_port = system->port();
  settings.default_addr = "192.0.2.44:443";
  const auto start = Clock::now();
  auto result = run_awaitable(vmsdk::http::resolver("api.example", settings));
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].address().to_string(), "192.0.2.44");
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 5s);
}

// With every resolver silent the API at the default address answers the first attempt: the
// fallback URL, which only a second attempt would reach, hears nothing.
TEST(TransportRealTimings, EverySilentResolverStillReachesTheDefaultAddress) {
  auto silent = dns(DnsAnswer::silent(), "127.0.0.1");
  auto system = dns(DnsAnswer::silent(), "127.0.0.6");
  ASSERT_TRUE(silent && system);
  const Servers servers;
  const auto start_server = [&](const char* host) {
    testing_support::HttpsServerConfig config;
    config.certificate = servers.ca.issue({host});
    return testing_support::HttpsServer::start(std::move(config));
  };
  auto primary = start_server("api.test");
  auto fallback = start_server("api2.test");
  ASSERT_TRUE(primary && fallback);
  vmsdk::http::HttpSettings settings;  // the real attempt time limit and exchange time-out
  settings.ca_file = servers.ca_file;
  settings.resolver.fallback_dns = {silent->address(), silent->address()};
  settings.resolver.final_try_dns = {silent->address(), silent->address()};
  settings.resolver.resolv_conf = testing_support::write_temp_file("resolv.conf", "nameserver 127.0.0.6\n");
  settings.resolver.nameserver_port = system->port();
  settings.resolver.default_addr = "127.0.0.1:443";

  auto result = run_awaitable(vmsdk::http::do_http_request("{}", primary->url("api.test"),
                                                           fallback->url("api2.test"), true, settings));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(primary->request_count(), 1u);
  EXPECT_EQ(fallback->request_count(), 0u);
}

// A LAN resolver that answers at once with a captive portal's address, while the public
// resolvers answer the API's a little later: the public answer is the one connected to first,
// and the log-in goes through.
TEST(TransportRealTimings, AFastLyingLanResolverDoesNotStopTheCall) {
  const Servers servers;
  testing_support::HttpsServerConfig api_config;
  api_config.address = "127.0.0.1";
  api_config.certificate = servers.ca.issue({"api.test"});
  auto api = testing_support::HttpsServer::start(std::move(api_config));
  ASSERT_TRUE(api);
  testing_support::HttpsServerConfig portal_config;
  portal_config.address = "127.0.0.2";
  portal_config.port = api->port();
  portal_config.certificate = testing_support::TestCa::self_signed({"api.test"}, {});
  auto portal = testing_support::HttpsServer::start(std::move(portal_config));
  ASSERT_TRUE(portal);
  auto later = DnsAnswer::a({"127.0.0.1"});
  later.delay = 40ms;
  auto public_dns = dns(later, "127.0.0.1");
  auto lan = dns(DnsAnswer::a({"127.0.0.2"}), "127.0.0.6");
  ASSERT_TRUE(public_dns && lan);
  vmsdk::http::HttpSettings settings;  // the real timers, the head start included
  settings.ca_file = servers.ca_file;
  settings.resolver.fallback_dns = {public_dns->address()};
  settings.resolver.final_try_dns = {};
  settings.resolver.resolv_conf = testing_support::write_temp_file("resolv.conf", "nameserver 127.0.0.6\n");
  settings.resolver.nameserver_port = lan->port();
  settings.resolver.default_addr = "127.0.0.9:443";

  const auto url = api->url("api.test");
  auto result = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, settings));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(api->request_count(), 1u);
  EXPECT_EQ(portal->request_count(), 0u);
}

// A primary that accepts and never answers costs one 3-second attempt; a fallback that does the
// same ends the call with "Timeout!" after the second.
TEST(TransportRealTimings, HangingServersCostThreeSecondsEach) {
  const Servers servers;
  const auto start_server = [&](testing_support::HttpHandler handler) { return servers.start(std::move(handler)); };
  auto hang = start_server([](const auto&) { return HttpReply::hang(); });
  auto good = start_server([](const auto&) { return HttpReply::json("{\"ok\":true}"); });
  ASSERT_TRUE(hang && good);
  vmsdk::http::HttpSettings settings;  // the real attempt time limit
  settings.ca_file = servers.ca_file;

  auto start = Clock::now();
  auto rescued = run_awaitable(vmsdk::http::do_http_request(
      "{}", hang->url("127.0.0.1"), good->url("127.0.0.1"), true, settings));
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(rescued) << rescued.error().display();
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 4500ms);

  start = Clock::now();
  auto timed_out = run_awaitable(vmsdk::http::do_http_request(
      "{}", hang->url("127.0.0.1"), hang->url("127.0.0.1"), true, settings));
  elapsed = Clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "TimeoutError: Timeout!");
  EXPECT_GE(elapsed, 6s);
  EXPECT_LT(elapsed, 7500ms);
}

// A primary that answers one second into its 3-second attempt is waited for, and its answer is
// the call's: the fallback hears nothing.
TEST(TransportRealTimings, SlowAnswerWithinTheAttemptIsTaken) {
  const Servers servers;
  const auto start_server = [&](testing_support::HttpHandler handler) { return servers.start(std::move(handler)); };
  auto slow = start_server([](const auto&) {
    auto reply = HttpReply::json("{\"from\":\"primary\"}");
    reply.delay = 1s;
    return reply;
  });
  auto fallback = start_server([](const auto&) { return HttpReply::json("{\"from\":\"fallback\"}"); });
  ASSERT_TRUE(slow && fallback);
  vmsdk::http::HttpSettings settings;  // the real attempt time limit
  settings.ca_file = servers.ca_file;

  const auto start = Clock::now();
  auto result = run_awaitable(vmsdk::http::do_http_request(
      "{}", slow->url("127.0.0.1"), fallback->url("127.0.0.1"), true, settings));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->dump(), "{\"from\":\"primary\"}");
  EXPECT_EQ(slow->request_count(), 1u);
  EXPECT_EQ(fallback->request_count(), 0u);
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 3s);
}

}  // namespace
