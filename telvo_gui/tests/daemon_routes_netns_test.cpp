// The real daemon's routes on the roads where the kernel changes them behind its back: a second
// Connect (or Init again, then log in and connect) makes utun9 anew, and the kernel drops every
// route through the old device; a reboot empties the table and leaves the resolver file. Each case
// runs `telvo_gui Helper` in namespaces of its own (daemon_rig.hpp); the access server relays the
// tunnel into a TUN device of this program's namespace, where 10.20.0.1 answers pings, so a ping
// from the daemon's side shows which way the split network goes.
#include "daemon_rig.hpp"

#include <netinet/ip.h>
#include <netinet/ip_icmp.h>

#include <gtest/gtest.h>

namespace {

using namespace daemon_rig;
namespace fs = std::filesystem;

constexpr const char* kSplitNetwork = "10.20.0.0/16";
constexpr const char* kPinged = "10.20.0.1";

class DaemonRoutes : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The far end of the split network, on the service side of the tunnel only.
    const auto added = testing_support::run_command({"ip", "addr", "add", "10.20.0.1/32", "dev", "relay0"});
    ASSERT_TRUE(added) << added.error();
    api_->edit(ApiOperation::InitConnection, [](json& reply) { reply["routes"] = json::array({kSplitNetwork}); });
    before_ = added_routes();
    link_ = physical_link();
  }

  void shape_access_server(AccessServerConfig& config) const override { config.relay_tun = "relay0"; }

  std::set<std::string> split_routes() const {
    const std::string via = " via " + rig_->host_address() + " dev " + link_ + " proto static";
    return testing_support::route_rows::with(
        before_, {(rig_->host_address() + via).c_str(), "10.20.0.0/16 via 10.8.0.1 dev utun9 proto static"});
  }

  // A window logged in and connected, the listed network in utun9.
  void connect_split(std::unique_ptr<Window>& w) {
    w = window();
    ASSERT_TRUE(w);
    ASSERT_NO_FATAL_FAILURE(connect(*w));
    ASSERT_TRUE(routes_become(split_routes())) << ::testing::PrintToString(added_routes());
  }

  fs::path record() const { return rig_->var_lib_dir() / "telvo_gui" / "routes.json"; }

  // An ICMP echo from the daemon's namespace to `to`, answered back to utun9's own address: it
  // went through the tunnel both ways (the physical interface has another address). Sent again
  // each second until it is answered, as the SDK drops what it cannot send while it registers.
  bool ping_through_tunnel(const char* to) {
    int fd = -1;
    rig_->run_in_netns([&] { fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    if (fd < 0) {
      ADD_FAILURE() << "no raw ICMP socket in the daemon's namespace: " << std::strerror(errno);
      return false;
    }
    const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
    const sockaddr_in target = endpoint(to, 0);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    bool answered = false;
    for (std::uint16_t sequence = 1; !answered && std::chrono::steady_clock::now() < deadline; ++sequence) {
      std::uint8_t echo[16] = {ICMP_ECHO, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                               static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
                               't', 'e', 'l', 'v', 'o', 'p', 'n', 'g'};
      const std::uint16_t sum = ip_checksum(echo, sizeof echo);
      echo[2] = static_cast<std::uint8_t>(sum >> 8);
      echo[3] = static_cast<std::uint8_t>(sum);
      if (::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
        ADD_FAILURE() << "ping not sent: " << std::strerror(errno);
        break;
      }
      const auto wait_until = std::chrono::steady_clock::now() + 1s;
      while (!answered && std::chrono::steady_clock::now() < wait_until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        std::uint8_t reply[2048];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n < 20) continue;
        const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
        if (static_cast<std::size_t>(n) < header + 8 || reply[header] != ICMP_ECHOREPLY) continue;
        if ((reply[header + 4] << 8 | reply[header + 5]) != id) continue;
        char source[INET_ADDRSTRLEN] = {};
        char destination[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, reply + 12, source, sizeof source);
        ::inet_ntop(AF_INET, reply + 16, destination, sizeof destination);
        EXPECT_STREQ(source, to);
        EXPECT_STREQ(destination, "10.8.0.2") << "the ping went outside the tunnel";
        answered = std::string(destination) == "10.8.0.2";
      }
    }
    ::close(fd);
    return answered;
  }

  std::set<std::string> before_;
  std::string link_;
};

// Both make utun9 anew, and the kernel drops every route through the old device.
TEST_F(DaemonRoutes, ASecondConnectInSplitModeKeepsTheListedNetworkInTheTunnel) {
  for (const bool init_again : {false, true}) {
    SCOPED_TRACE(init_again ? "Init again on the same connection, then log in and connect" : "Connect again");
    std::unique_ptr<Window> w;
    ASSERT_NO_FATAL_FAILURE(connect_split(w));
    ASSERT_TRUE(ping_through_tunnel(kPinged));

    if (init_again) {
      ASSERT_NO_FATAL_FAILURE(log_in(*w));
    }
    ASSERT_TRUE(w->send(rq::Connect{}));
    ASSERT_TRUE(w->answer_as<rs::ConnectOk>());
    EXPECT_TRUE(routes_become(split_routes())) << ::testing::PrintToString(added_routes());
    EXPECT_TRUE(ping_through_tunnel(kPinged));

    w->close();
    EXPECT_TRUE(routes_become(before_)) << ::testing::PrintToString(added_routes());
    EXPECT_TRUE(resolv_conf_becomes("nameserver 10.77.0.1\n")) << resolv_conf();
  }
}

TEST_F(DaemonRoutes, TheRecordLivesUnderVarLibForRootAlone) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_split(w));
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(record()); }, kAnswerTimeout));
  EXPECT_EQ(fs::status(record()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(record().parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(rig_->run_dir() / "telvo_gui"));
  w->close();
  EXPECT_TRUE(testing_support::wait_until([&] { return !fs::exists(record()); }, kAnswerTimeout));
}

// Power lost while connected: the table starts empty, /run is empty, utun9 is gone; the resolver
// file (a plain one) and /var/lib keep what they held.
TEST_F(DaemonRoutes, TheStartAfterAPowerLossTakesTheDeadTunnelsDnsEntryOut) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_split(w));
  ASSERT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\nnameserver 10.77.0.1\n")) << resolv_conf();
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(record()); }, kAnswerTimeout));

  rig_->stop(SIGKILL);
  w.reset();
  tl::expected<void, std::string> flushed = tl::make_unexpected(std::string("namespace not joined"));
  rig_->run_in_netns([&] { flushed = testing_support::run_command({"ip", "route", "flush", "proto", "static"}); });
  ASSERT_TRUE(flushed) << flushed.error();
  for (const auto& entry : fs::directory_iterator(rig_->run_dir())) fs::remove_all(entry.path());
  ASSERT_EQ(added_routes(), before_);

  const std::size_t logged_before = rig_->stderr_text().size();
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.77.0.1\n")) << resolv_conf();
  EXPECT_TRUE(testing_support::wait_until([&] { return !fs::exists(record()); }, kAnswerTimeout));
  EXPECT_EQ(added_routes(), before_);
  // The routes the record names are gone, which is no fault.
  const std::string logged = rig_->stderr_text().substr(logged_before);
  EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
  EXPECT_NE(logged.find("removing what an earlier run left"), std::string::npos) << logged;

  // And the product works from there.
  std::unique_ptr<Window> again;
  ASSERT_NO_FATAL_FAILURE(connect_split(again));
  EXPECT_TRUE(ping_through_tunnel(kPinged));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  daemon_rig::enter_own_namespace();
  return RUN_ALL_TESTS();
}
