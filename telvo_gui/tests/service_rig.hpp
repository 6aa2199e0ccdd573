#pragma once
// The real daemon (`telvo_gui Helper`) in a network namespace of its own (testing/netns.hpp),
// with the service's two peers beside it on the host end of the veth pair: the account API over
// HTTPS with a test CA, and the tunnel access server. The caller lives in a network namespace of
// its own too (unshare in main), so nothing reaches the machine's network.
#include "testing/access_server.hpp"
#include "testing/account_api.hpp"
#include "testing/hex.hpp"
#include "testing/netns.hpp"
#include "testing/test_ca.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testing_support::service_rig {

inline constexpr const char* kUser = "alice@example.org";
inline constexpr const char* kPassword = "pw-Wonderland-42";
inline constexpr std::uint64_t kSsid = 0x5e55'1011;
inline constexpr const char* kToken = "5f0c7d2e9a8b4c6d1e3f5a7b9c0d2e4f6a8b0c1d3e5f7a9b1c2d4e6f8a0b2c3d";
inline constexpr const char* kReadyLine = "Core service is up running....";

inline const std::vector<std::uint8_t>& key() {
  static const auto k = from_hex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
  return k;
}
inline const std::vector<std::uint8_t>& nonce() {
  static const auto n = from_hex("a1a2a3a4a5a6a7a8a9aaabac");
  return n;
}

struct ServiceRig {
  TestCa ca;
  std::unique_ptr<NetnsProcess> rig;
  std::unique_ptr<AccessServer> access;
  std::unique_ptr<AccountApi> api;

  // The namespace and both peers; empty with `why` filled when something cannot start.
  static std::unique_ptr<ServiceRig> start(bool autologin, std::string& why) {
    auto service = std::make_unique<ServiceRig>();
    auto made = NetnsProcess::create();
    if (!made) {
      why = made.error();
      return nullptr;
    }
    service->rig = std::move(*made);
    const std::string host = service->rig->host_address();

    AccessServerConfig access_config;
    access_config.address = host;
    access_config.key = key();
    access_config.nonce = nonce();
    auto access = AccessServer::start(access_config);
    if (!access) {
      why = access.error();
      return nullptr;
    }
    service->access = std::move(*access);

    AccountApiConfig api_config;
    api_config.address = host;
    api_config.ca = &service->ca;
    api_config.users[kUser] = UserAccount(kPassword);
    api_config.sessionid = kSsid;
    api_config.session = kToken;
    api_config.session_key = key();
    api_config.session_nonce = nonce();
    api_config.pop = node_json(host);
    api_config.ipinfo = ipinfo_json("CTN", "192.0.2.7");
    api_config.mtu = 1400;
    api_config.routes = nlohmann::json::array({"0.0.0.0/0"});
    // The SDK hands the device secret to the host only with autologin; the daemon saves it.
    api_config.autologin = autologin;
    auto api = AccountApi::start(api_config);
    if (!api) {
      why = api.error();
      return nullptr;
    }
    service->api = std::move(*api);
    return service;
  }

  // Starts `program` Helper in the namespace, pointed at the peers; false with `why` when it does
  // not come up.
  bool start_daemon(const std::string& program, std::string& why) {
    const std::string host = rig->host_address();
    // The host's /tmp is hidden from the daemon: its CA file goes into the daemon's own.
    std::ofstream(rig->tmp_dir() / "ca.pem") << ca.ca_pem();
    std::vector<std::string> environment = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "VMSDK_API_URL=" + api->url(host),
        "VMSDK_API_FALLBACK_URL=" + api->url(host),
        "VMSDK_CA_FILE=/tmp/ca.pem",
        "VMSDK_POP_PORT=" + std::to_string(access->port()),
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    auto started = rig->start(program, {"Helper"}, environment);
    if (!started) {
      why = started.error();
      return false;
    }
    if (rig->line() != std::optional<std::string>(kReadyLine)) {
      why = "no start line: " + rig->stderr_text();
      return false;
    }
    return true;
  }

  // Where the daemon's socket is, as a window's temporary directory names it.
  std::string window_temp_dir() const { return (rig->tmp_dir() / "telvo/").string(); }
  std::filesystem::path socket_path() const { return rig->tmp_dir() / "core_daemon.uds"; }
};

}  // namespace testing_support::service_rig
