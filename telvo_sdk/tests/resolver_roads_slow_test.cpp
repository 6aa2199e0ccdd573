// The account API reached by name through the whole engine, as a host calls it through vmsdk.h,
// at the product's own timings (1 s resolver rounds, the system resolver's head start, 3 s HTTP
// attempts, the connection stagger): a LAN resolver that lies fastest, resolvers that all stay
// silent, public resolvers that a network blocks. Each road must end in a log-in reply within
// the HTTP layer's two attempts, every time.
#include "vmsdk.h"

#include "sdk/sdk.hpp"
#include "common/settings.hpp"
#include "worker/worker.hpp"

#include "testing/account_api.hpp"
#include "testing/dns_server.hpp"
#include "testing/https_server.hpp"
#include "testing/test_ca.hpp"
#include "worker_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::DnsAnswer;
using worker_fixture::CallbackRecorder;

constexpr const char* kApiHost = "api.test";
// The longest a call may take: two attempts of 3 s, with room for a slow machine's delivery.
constexpr auto kCallLimit = 15s;

std::unique_ptr<testing_support::DnsServer> dns(DnsAnswer answer, const std::string& address) {
  testing_support::DnsServerConfig config;
  config.address = address;
  config.script = [answer](const auto&) { return answer; };
  std::string error;
  auto server = testing_support::DnsServer::start(std::move(config), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// What answers the API's name where, and what listens at the addresses the answers name.
struct Road {
  const char* name;
  DnsAnswer public_answer;  // the first public resolvers, on 127.0.0.1
  DnsAnswer system_answer;  // the system's nameserver, on 127.0.0.6
  bool portal;              // a captive portal's TLS server on 127.0.0.2
  const char* default_addr;
};

DnsAnswer after(DnsAnswer answer, std::chrono::milliseconds delay) {
  answer.delay = delay;
  return answer;
}

void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class ResolverRoads : public ::testing::TestWithParam<Road> {};

TEST_P(ResolverRoads, EveryLogInIsAnswered) {
  const auto& road = GetParam();
  const auto& ca = worker_fixture::test_ca();
  testing_support::AccountApiConfig api_config;
  api_config.ca = &ca;
  api_config.certificate = ca.issue({kApiHost});
  api_config.users = {{"alice", {"pw-alice"}}};
  api_config.service_key = worker_fixture::service_keys();
  api_config.device_key = worker_fixture::service_keys();
  auto api = testing_support::AccountApi::start(std::move(api_config));
  ASSERT_TRUE(api.has_value()) << api.error();
  const std::uint16_t port = (*api)->port();

  std::unique_ptr<testing_support::HttpsServer> portal;
  if (road.portal) {
    testing_support::HttpsServerConfig config;
    config.address = "127.0.0.2";
    config.port = port;
    config.certificate = testing_support::TestCa::self_signed({kApiHost}, {});
    portal = testing_support::HttpsServer::start(std::move(config));
    ASSERT_TRUE(portal);
  }
  auto public_dns = dns(road.public_answer, "127.0.0.1");
  auto system_dns = dns(road.system_answer, "127.0.0.6");
  ASSERT_TRUE(public_dns && system_dns);

  vmsdk::worker::WorkerSettings worker;  // the product's timers
  worker.http.primary_url = "https://" + std::string(kApiHost) + ":" + std::to_string(port) + "/aaa/";
  worker.http.fallback_url = worker.http.primary_url;
  worker.http.ca_file = worker_fixture::ca_file();
  worker.http.resolver.fallback_dns = {public_dns->address(), public_dns->address()};
  worker.http.resolver.final_try_dns = {public_dns->address(), public_dns->address()};
  worker.http.resolver.resolv_conf = testing_support::write_temp_file("resolv.conf", "nameserver 127.0.0.6\n");
  worker.http.resolver.nameserver_port = system_dns->port();
  worker.http.resolver.default_addr = road.default_addr;
  vmsdk::SdkSettings settings;
  settings.worker = vmsdk::worker::make_account_worker(worker);

  auto made = vmsdk::SDK::init("linux", "roads-host", "uuid-roads", "2.0.1", true, nullptr, nullptr,
                               std::move(settings));
  ASSERT_TRUE(made.has_value()) << made.error();
  std::unique_ptr<vmsdk::SDK> sdk = std::move(*made);
  VmSdk* handle = reinterpret_cast<VmSdk*>(sdk.get());

  CallbackRecorder answers;
  ASSERT_TRUE(vmGetAuthentication(handle, "alice", &answers, &CallbackRecorder::on_result));
  const auto answer = answers.single(kCallLimit);
  ASSERT_TRUE(answer) << "no answer to the log-in's first step";
  ASSERT_TRUE(answer->text);
  const auto reply = nlohmann::json::parse(*answer->text, nullptr, false);
  EXPECT_EQ(reply.value("ok", false), true) << *answer->text;
  if (portal) {
    EXPECT_EQ(portal->request_count(), 0u);
  }
  vmDestorySDK(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Sdk, ResolverRoads,
    ::testing::Values(
        // A café's resolver answers at once with its portal; the public resolvers, a little
        // later, with the API.
        Road{"lying_lan_answers_first", after(DnsAnswer::a({"127.0.0.1"}), 40ms), DnsAnswer::a({"127.0.0.2"}), true,
             "127.0.0.9:443"},
        // A network that drops outside DNS: its own resolver is the only one that answers.
        Road{"only_the_lan_answers", DnsAnswer::silent(), DnsAnswer::a({"127.0.0.1"}), false, "127.0.0.9:443"},
        // No resolver answers at all: the built-in address is the API's.
        Road{"every_resolver_silent", DnsAnswer::silent(), DnsAnswer::silent(), false, "127.0.0.1:443"},
        // The LAN names a portal and the public resolvers are blocked: the built-in address.
        Road{"portal_and_blocked_resolvers", DnsAnswer::silent(), DnsAnswer::a({"127.0.0.2"}), true,
             "127.0.0.1:443"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
