// The whole SDK as a host program sees it: everything goes through the C functions of vmsdk.h,
// against our own account API over HTTPS and two access servers (a primary and its partner)
// over UDP on loopback. Only the creation passes settings, so the timers run scaled down.
//
// authentication -> login -> connect -> registration -> packets both ways -> keepalive loss ->
// reconnection -> fail-over to the partner -> periodic check with a QoS update -> disconnect ->
// destroy; and no log line on the way carries a password, secret, key or session token.
#include "vmsdk.h"

#include "sdk/sdk.hpp"
#include "common/settings.hpp"
#include "worker/worker.hpp"

#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/access_server.hpp"
#include "testing/account_api.hpp"
#include "testing/hex.hpp"
#include "testing/test_ca.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AccessServer;
using testing_support::AccessServerConfig;
using testing_support::AccountApi;
using testing_support::AccountApiConfig;
using testing_support::ApiOperation;
using testing_support::RegisterMode;
namespace fk = telvo_protocol::frame_kind;

constexpr const char* kUser = "alice@example.org";
constexpr const char* kPassword = "pw-Wonderland-42";
constexpr std::uint64_t kSsid = 0x5e55'1011;
const std::vector<std::uint8_t> kKey = testing_support::from_hex(
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
const std::vector<std::uint8_t> kNonce = testing_support::from_hex("a1a2a3a4a5a6a7a8a9aaabac");
constexpr const char* kToken = "5f0c7d2e9a8b4c6d1e3f5a7b9c0d2e4f6a8b0c1d3e5f7a9b1c2d4e6f8a0b2c3d";

// The keepalive loss is only declared this long after the registration's reply, which comes
// after the connect; so the reconnection it starts is past both the engine's reconnect window of
// the connect and the account API's throttle after the connect reply, however fast the primary
// falls silent.
constexpr auto kKeepaliveTimeout = 400ms;
constexpr auto kReconnectWindow = 300ms;
constexpr auto kReconnectThrottle = 200ms;
static_assert(kKeepaliveTimeout > kReconnectWindow && kKeepaliveTimeout > kReconnectThrottle);

// What the host's callbacks received, from whichever SDK thread called them.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<std::string>> results;  // texts (absent: a null text)
  std::vector<bool> statuses;
  std::vector<std::uint16_t> sessions;  // keep-alive reports
  std::vector<std::vector<std::uint8_t>> packets;

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  // The text of the index-th result; absent when none came or it was a null text.
  std::optional<std::string> result(std::size_t index) {
    if (!wait([&] { return results.size() > index; })) return std::nullopt;
    std::lock_guard lock(mutex);
    return results[index];
  }
  bool session_is(std::uint16_t status) {
    return wait([&] { return !sessions.empty() && sessions.back() == status; });
  }
};

void on_result(void* user_data, const char* text, std::uint32_t length) {
  auto* host = static_cast<Host*>(user_data);
  std::lock_guard lock(host->mutex);
  host->results.push_back(text ? std::optional<std::string>(std::string(text, length)) : std::nullopt);
  host->changed.notify_all();
}
void on_status(void* user_data, bool status) {
  auto* host = static_cast<Host*>(user_data);
  std::lock_guard lock(host->mutex);
  host->statuses.push_back(status);
  host->changed.notify_all();
}
void on_keepalive(void* user_data, std::uint64_t, std::uint64_t, std::uint16_t status) {
  auto* host = static_cast<Host*>(user_data);
  std::lock_guard lock(host->mutex);
  host->sessions.push_back(status);
  host->changed.notify_all();
}
void on_tun_write(void* user_data, const std::uint8_t* packet, std::uint32_t length) {
  auto* host = static_cast<Host*>(user_data);
  std::lock_guard lock(host->mutex);
  host->packets.emplace_back(packet, packet + length);
  host->changed.notify_all();
}
void on_error_report(std::uint64_t, const char*, std::uint32_t) {}

// An IPv4/UDP packet from 10.8.0.2:40000 to 198.51.100.7:<port> with `payload` bytes.
std::vector<std::uint8_t> udp_packet(std::uint16_t port, std::size_t payload) {
  const std::size_t total = 28 + payload;
  std::vector<std::uint8_t> p = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 8, 0, 2, 198, 51, 100, 7,
                                 0x9c, 0x40, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                 static_cast<std::uint8_t>((8 + payload) >> 8), static_cast<std::uint8_t>(8 + payload),
                                 0, 0};
  p.resize(total, 0x61);
  return p;
}

std::string text_of(const std::optional<std::string>& text) { return text.value_or("(null)"); }

TEST(EndToEnd, AHostProgramUsesTheWholeSdkThroughItsCInterface) {
  telvo_protocol::log::ScopedCapture capture;

  // The access servers: the primary on 127.0.0.2 and its partner on 127.0.0.3, one port (the
  // client takes the port from its settings, the addresses from the connect reply).
  AccessServerConfig primary_config;
  primary_config.address = "127.0.0.2";
  primary_config.key = kKey;
  primary_config.nonce = kNonce;
  auto primary = AccessServer::start(primary_config);
  ASSERT_TRUE(primary.has_value()) << primary.error();
  AccessServerConfig partner_config = primary_config;
  partner_config.address = "127.0.0.3";
  partner_config.port = (*primary)->port();
  auto partner = AccessServer::start(partner_config);
  ASSERT_TRUE(partner.has_value()) << partner.error();

  // The account API.
  const testing_support::TestCa ca;
  const auto ca_file = testing_support::write_temp_file("ca.pem", ca.ca_pem());
  AccountApiConfig api_config;
  api_config.ca = &ca;
  api_config.users[kUser] = testing_support::UserAccount(kPassword);
  api_config.sessionid = kSsid;
  api_config.session = kToken;
  api_config.session_key = kKey;
  api_config.session_nonce = kNonce;
  api_config.pop = testing_support::node_json("127.0.0.2");
  api_config.ha_pop = testing_support::node_json("127.0.0.3");
  api_config.ipinfo = testing_support::ipinfo_json("CTN", "192.0.2.7");
  api_config.qos = "";
  api_config.qos_version = "1";
  api_config.disable_routes = json::array({"203.0.113.0/24"});
  auto api = AccountApi::start(api_config);
  ASSERT_TRUE(api.has_value()) << api.error();

  vmsdk::worker::WorkerSettings worker;
  worker.http.primary_url = (*api)->url();
  worker.http.fallback_url = (*api)->url();
  worker.http.ca_file = ca_file;
  worker.http.attempt_timeout = 3s;
  worker.http.resolver.fallback_dns = {};
  worker.http.resolver.final_try_dns = {};
  worker.http.resolver.resolv_conf = "/nonexistent/resolv.conf";
  worker.check_interval = 700ms;
  worker.reconnect_spacing = 50ms;
  worker.reconnect_throttle = kReconnectThrottle;

  vmsdk::SdkSettings settings;
  settings.inner.pop_port = (*primary)->port();
  settings.inner.poll_timeout = 5ms;
  settings.inner.tick = 25ms;
  settings.inner.report_period = 100ms;
  settings.inner.keepalive_timeout = kKeepaliveTimeout;
  settings.inner.reconnect_notice_timeout = 300ms;
  settings.reconnect_window = kReconnectWindow;
  settings.runtime_threads = 2;
  settings.worker = vmsdk::worker::make_account_worker(worker);

  Host host;
  auto made = vmsdk::SDK::init("linux", "e2e-host", "uuid-e2e", "2.0.1", true, &host, on_keepalive,
                               std::move(settings));
  ASSERT_TRUE(made.has_value()) << made.error();
  std::unique_ptr<vmsdk::SDK> sdk = std::move(*made);
  VmSdk* h = reinterpret_cast<VmSdk*>(sdk.get());

  // Authentication: the token and the service key stay inside the SDK.
  ASSERT_TRUE(vmGetAuthentication(h, kUser, &host, on_result));
  const auto auth = host.result(0);
  ASSERT_TRUE(auth) << "no authentication answer";
  const json auth_reply = json::parse(*auth);
  EXPECT_EQ(auth_reply.value("ok", false), true) << *auth;
  EXPECT_TRUE(auth_reply.contains("authentication"));
  EXPECT_FALSE(auth_reply.contains("authentication_token"));
  EXPECT_FALSE(auth_reply.contains("pubkey"));

  // Login: the device secret is kept, not handed out (no autologin).
  ASSERT_TRUE(vmLogin(h, kUser, kPassword, "", "", &host, on_result));
  const auto login = host.result(1);
  ASSERT_TRUE(login);
  const json login_reply = json::parse(*login);
  EXPECT_EQ(login_reply.value("ok", false), true) << *login;
  EXPECT_FALSE(login_reply.contains("secret"));
  const auto logins = (*api)->requests(ApiOperation::Login);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].password, std::optional<std::string>(kPassword)) << "sent encrypted, opened by the peer";
  EXPECT_TRUE(logins[0].sign_ok);

  // Connect: the reply without its session members reaches the host; registration with the
  // primary follows.
  ASSERT_TRUE(vmConnect(h, &host, &host, 7, on_result, on_tun_write, on_error_report));
  const auto connect = host.result(2);
  ASSERT_TRUE(connect && !connect->empty()) << "connect failed: " << text_of(connect);
  const json connect_reply = json::parse(*connect);
  EXPECT_EQ(connect_reply.value("sessionid", std::uint64_t{0}), kSsid);
  for (const char* key : {"tkey", "session", "nonce", "rkey", "dkey", "algorithm", "qos", "disable-routes"}) {
    EXPECT_FALSE(connect_reply.contains(key)) << key;
  }
  EXPECT_TRUE(connect_reply.contains("pop"));
  auto registration = (*primary)->wait_for(testing_support::control_frame<fk::RegisterRequest>(), 5s);
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->ssid, kSsid);
  EXPECT_EQ(registration->as<fk::RegisterRequest>()->token, kToken);
  ASSERT_TRUE(host.session_is(1)) << "Connected";

  // Packets both ways: the primary opens the host's packet; its packet reaches the TUN writer.
  const auto up = udp_packet(5000, 100);
  // The uplink takes packets once the registration is installed; until then a write is refused.
  std::int32_t written = -8;
  testing_support::wait_until(
      [&] { return (written = vmBlockTunWrite(h, up.data(), static_cast<std::uint32_t>(up.size()))) >= 0; });
  ASSERT_GT(written, static_cast<std::int32_t>(up.size())) << "the frame: header, packet and tag";
  auto data = (*primary)->wait_for(testing_support::data_frame(), 5s);
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(data->payload.has_value()) << data->decrypt_error.value_or("");
  EXPECT_EQ(*data->payload, up);
  EXPECT_EQ(data->qos_class, 1) << "no QoS rule yet";
  const auto down = udp_packet(40000, 60);
  ASSERT_TRUE((*primary)->send_data(down, kSsid).has_value());
  ASSERT_TRUE(host.wait([&] { return !host.packets.empty(); }));
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.packets.front(), down);
  }

  // The primary goes silent: keepalive loss, a reconnection through the account API, and
  // registration fails over to the partner.
  (*primary)->set_register_mode(RegisterMode::Silent);
  (*primary)->set_answer_keepalive(false);
  ASSERT_TRUE((*api)->wait_for_requests(2, 10s, ApiOperation::InitConnection)) << "no reconnection";
  auto failed_over = (*partner)->wait_for(testing_support::control_frame<fk::RegisterRequest>(), 10s);
  ASSERT_TRUE(failed_over.has_value()) << "registration never reached the partner";
  EXPECT_EQ(failed_over->ssid, kSsid);
  ASSERT_TRUE(host.wait([&] {
    return (*partner)->count(testing_support::control_frame<fk::KeepaliveRequest>()) > 0 && !host.sessions.empty() &&
           host.sessions.back() == 1;
  })) << "not Connected through the partner";

  // The periodic check brings a QoS rule: the host's packets to port 5000 then carry class 3.
  (*api)->edit(ApiOperation::CheckConnection, [](json& reply) {
    reply["qos"] = "udp-3:5000";
    reply["qos-version"] = "2";
  });
  const auto checks = (*api)->requests(ApiOperation::CheckConnection).size();
  ASSERT_TRUE((*api)->wait_for_requests(checks + 1, 10s, ApiOperation::CheckConnection));
  // The rule reaches the uplink some time after the check's reply: each try sends a packet anew.
  const bool classified = testing_support::wait_until(
      [&] {
        (*partner)->clear();
        if (vmBlockTunWrite(h, up.data(), static_cast<std::uint32_t>(up.size())) <= 0) return false;
        auto frame = (*partner)->wait_for(testing_support::data_frame(), 1s);
        return frame && frame->qos_class == 3;
      },
      20s);
  EXPECT_TRUE(classified) << "the check's QoS rule never reached the uplink";

  // Disconnect: the partner gets the goodbye, the host its status.
  ASSERT_TRUE(vmDisconnect(h, &host, on_status));
  ASSERT_TRUE(host.wait([&] { return !host.statuses.empty(); }));
  {
    std::lock_guard lock(host.mutex);
    EXPECT_TRUE(host.statuses.front());
  }
  EXPECT_TRUE((*partner)->wait_for(testing_support::control_frame<fk::DisconnectRequest>(), 5s).has_value());
  EXPECT_TRUE(host.session_is(5)) << "UserDisconnected";
  EXPECT_EQ(vmBlockTunWrite(h, up.data(), static_cast<std::uint32_t>(up.size())), -8);

  // Destroy: the threads end, the handle stays usable.
  EXPECT_TRUE(vmDestorySDK(h));
  EXPECT_TRUE(sdk->wait_released(15s));
  EXPECT_FALSE(vmGetAuthentication(h, kUser, &host, on_result));
  {
    // A host that never asked for pass ends gets packets only: one call each, never NULL/0.
    std::lock_guard lock(host.mutex);
    for (const auto& packet : host.packets) EXPECT_FALSE(packet.empty());
  }

  // Nothing secret reached a log line.
  const std::vector<std::string> secrets = {
      kPassword,
      (*api)->secret_of(kUser),
      (*api)->device_key().public_key,
      (*api)->service_key().public_key,
      testing_support::to_hex(kKey),
      telvo_protocol::base64::encode(kKey),
      kToken,
  };
  const auto records = capture.sink().records();
  EXPECT_GT(records.size(), 20u);
  for (const auto& record : records) {
    for (const auto& secret : secrets) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(record.message.find(secret), std::string::npos)
          << "[" << record.target << "] " << record.message;
    }
  }
}

}  // namespace
