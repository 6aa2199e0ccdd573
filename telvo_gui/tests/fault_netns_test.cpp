// Faults the whole system must survive, through the daemon's own rig: the real `telvo_gui Helper`
// in namespaces of its own, the account API and the access server (and its partner) run here. A
// user's machine must come out of each with its routing and name resolution whole.
//
// main() runs every case twice in a row; the second run must find the machine as clean as the
// first did.
#include "daemon_rig.hpp"
#include "route_rows.hpp"

#include "testing/netns_setup.hpp"
#include "testing/process.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <set>
#include <string>

namespace {

using namespace daemon_rig;
namespace fs = std::filesystem;

// The access server's partner, an address of this namespace's loopback on the access server's
// port (the engine uses one port for every access server).
constexpr const char* kPartner = "198.51.100.9";
constexpr const char* kExclusion = "192.0.2.0/24";
// Losing the access server takes the engine's own clock: 13 s without a keepalive reply, then a
// registration cycle that moves to the partner after 15 frames a quarter of a second apart. Wide
// for a sanitizer build on a loaded machine.
constexpr auto kFailoverTimeout = 120s;

// Links of namespace rigs in this namespace: a rig that is gone has taken its pair along.
std::size_t rig_links() {
  std::size_t count = 0;
  if (struct if_nameindex* links = ::if_nameindex()) {
    for (struct if_nameindex* entry = links; entry->if_index != 0; ++entry) {
      if (std::string(entry->if_name).rfind("tvh", 0) == 0) ++count;
    }
    ::if_freenameindex(links);
  }
  return count;
}

class Faults : public Daemon {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACES();
    EXPECT_EQ(rig_links(), 0u) << "a rig of the run before is still here";
    Daemon::SetUp();
    if (HasFatalFailure()) return;
    before_ = added_routes();
    link_ = physical_link();
    resolv_before_ = resolv_conf();
  }

  // The service's answer to Connect: all traffic, one exclusion, and the partner to fail over to.
  void full_tunnel_with_partner() {
    api_->edit(ApiOperation::InitConnection, [](json& reply) {
      reply["exclude-routes"] = json::array({kExclusion});
      reply["ha_pop"] = testing_support::node_json(kPartner);
    });
  }

  // What stays behind a killed daemon: the host routes through the physical gateway. The tunnel's
  // own routes go with utun9.
  std::set<std::string> outside_routes() const {
    const std::string via = " via " + rig_->host_address() + " dev " + link_ + " proto static";
    auto rows = before_;
    for (const std::string& destination : {rig_->host_address(), std::string(kPartner), std::string(kExclusion)}) {
      rows.insert(destination + via);
    }
    return rows;
  }
  std::set<std::string> connected_routes() const {
    auto rows = outside_routes();
    rows.insert("10.8.0.1 dev utun9 proto static");
    rows.insert("0.0.0.0/1 via 10.8.0.1 dev utun9 proto static");
    rows.insert("128.0.0.0/1 via 10.8.0.1 dev utun9 proto static");
    rows.insert("100.100.100.100/30 via 10.8.0.1 dev utun9 proto static");
    return rows;
  }
  // After a disconnect: the service range stays with utun9, which outlives the session.
  std::set<std::string> disconnected_routes() const {
    return testing_support::route_rows::with(before_, {"100.100.100.100/30 via 10.8.0.1 dev utun9 proto static"});
  }

  // A window connected in full-tunnel mode, its routes and DNS entry in place.
  void connect_full_tunnel(std::unique_ptr<Window>& w) {
    full_tunnel_with_partner();
    w = window();
    ASSERT_TRUE(w);
    ASSERT_NO_FATAL_FAILURE(connect(*w));
    ASSERT_TRUE(routes_become(connected_routes())) << ::testing::PrintToString(added_routes());
    ASSERT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\n")) << resolv_conf();
  }

  fs::path route_record() const { return rig_->var_lib_dir() / "telvo_gui" / "routes.json"; }
  bool route_record_gone() const {
    return testing_support::wait_until([&] { return !fs::exists(route_record()); }, kAnswerTimeout);
  }

  std::set<std::string> before_;
  std::string link_;
  std::string resolv_before_;
};

// The window's own program, killed with SIGKILL mid-session.
TEST_F(Faults, TheWindowKilledMidSessionTakesTheTunnelRoutesAndTheDnsEntry) {
  full_tunnel_with_partner();
  testing_support::PeerProcess window;
  ASSERT_TRUE(window.start(TELVO_IPC_CLIENT_PROGRAM,
                           {"--socket", socket_path_, "init", "linux", "faults", "uuid-f", "1.0", "true", "--", "auth",
                            kUser, "--", "login", kUser, kPassword, "--", "connect", "--wait", "600"}));
  bool connected = false;
  while (auto line = window.line(kAnswerTimeout)) {
    if (*line == "ConnectOk") {
      connected = true;
      break;
    }
  }
  ASSERT_TRUE(connected) << rig_->stderr_text();
  expect_uplink("while the window lives", 6670);
  ASSERT_TRUE(routes_become(connected_routes())) << ::testing::PrintToString(added_routes());
  ASSERT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\n")) << resolv_conf();
  EXPECT_TRUE(testing_support::wait_until([&] { return fs::exists(route_record()); }, kAnswerTimeout));

  window.finish(SIGKILL);
  // The session went with the window that made it: nothing the access server still sends on it
  // comes out of utun9.
  expect_downlink_stops(6671);
  EXPECT_TRUE(routes_become(disconnected_routes())) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes(resolv_before_)) << resolv_conf();
  EXPECT_TRUE(route_record_gone());
}

// As systemd stops it (SIGTERM: a stop, a shutdown, a package upgrade) or a terminal does (SIGINT):
// the daemon takes its routes and DNS entry back before it ends, and ends well.
TEST_F(Faults, AStopSignalMidSessionPutsRoutesAndDnsBackBeforeTheDaemonEnds) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    std::unique_ptr<Window> w;
    ASSERT_NO_FATAL_FAILURE(connect_full_tunnel(w));

    const auto status = rig_->stop(signal, kAnswerTimeout);
    ASSERT_TRUE(status) << "still running " << kAnswerTimeout.count() << " s after the signal\n" << rig_->stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                                 << rig_->stderr_text();
    // Done before it ended: nothing is waited for here.
    EXPECT_EQ(added_routes(), before_);
    EXPECT_EQ(resolv_conf(), resolv_before_);
    EXPECT_FALSE(fs::exists(socket_path_));
    EXPECT_FALSE(w->answer(kAnswerTimeout));
    EXPECT_TRUE(w->ended());
    const std::string errors = rig_->stderr_text();
    EXPECT_EQ(errors.find("ERROR: AddressSanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("ERROR: LeakSanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;

    // systemd starts it again; it finds nothing to take back.
    ASSERT_NO_FATAL_FAILURE(start_daemon());
  }
}

// As systemd would: the daemon killed mid-session and started again in the same namespaces.
TEST_F(Faults, TheDaemonKilledMidSessionAndStartedAgainLeavesTheMachineWhole) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_full_tunnel(w));
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(route_record()); }, kAnswerTimeout));

  rig_->stop(SIGKILL);
  // The window sees its connection end.
  EXPECT_FALSE(w->answer(kAnswerTimeout));
  EXPECT_TRUE(w->ended());
  // What the killed daemon left: utun9 and its routes are gone, the rest is not.
  EXPECT_TRUE(routes_become(outside_routes())) << ::testing::PrintToString(added_routes());
  EXPECT_EQ(resolv_conf(), "nameserver 10.8.0.1\n");

  ASSERT_NO_FATAL_FAILURE(start_daemon());
  EXPECT_TRUE(routes_become(before_)) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes(resolv_before_)) << resolv_conf();
  EXPECT_TRUE(route_record_gone());

  // And the product works again from there.
  auto again = window();
  ASSERT_TRUE(again);
  ASSERT_NO_FATAL_FAILURE(connect(*again));
  EXPECT_TRUE(routes_become(connected_routes())) << ::testing::PrintToString(added_routes());
  ASSERT_TRUE(again->send(rq::Disconnect{}));
  ASSERT_TRUE(again->answer_as<rs::DisconnectResult>());
  EXPECT_TRUE(routes_become(disconnected_routes())) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes(resolv_before_)) << resolv_conf();
}

TEST_F(Faults, TheAccessServerGoingSilentFailsOverToThePartnerAndTheRoutesHold) {
  ASSERT_EQ(testing_support::netns_setup::ip({"addr", "replace", "198.51.100.9/32", "dev", "lo"}), 0);
  AccessServerConfig partner_config;
  partner_config.address = kPartner;
  partner_config.port = access_->port();
  partner_config.key = kKey;
  partner_config.nonce = kNonce;
  auto partner = AccessServer::start(partner_config);
  ASSERT_TRUE(partner) << partner.error();

  full_tunnel_with_partner();
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  ASSERT_TRUE(routes_become(connected_routes())) << ::testing::PrintToString(added_routes());
  expect_uplink("before the silence", 5601);

  access_->set_answer_keepalive(false);
  access_->set_register_mode(testing_support::RegisterMode::Silent);
  access_->set_answer_disconnect(false);
  EXPECT_TRUE((*partner)->wait_for(testing_support::control_frame<fk::RegisterRequest>(), kFailoverTimeout))
      << "registration never moved to the partner\n"
      << rig_->stderr_text();
  EXPECT_TRUE(w->keepalive_with(kConnected, kFailoverTimeout)) << "the session never came back";
  expect_uplink("after the fail-over", 5602, partner->get());
  // The partner's host route kept the fail-over out of the tunnel, and nothing else moved.
  EXPECT_EQ(added_routes(), connected_routes());
  EXPECT_EQ(resolv_conf(), "nameserver 10.8.0.1\n");
}

TEST_F(Faults, TheAccountApiDownAtConnectInstallsNothing) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  api_->stop();
  ASSERT_TRUE(w->send(rq::Connect{}));
  // The engine tries its base URLs and their addresses before it gives up.
  EXPECT_TRUE(w->answer_as<rs::ConnectFailed>(60s)) << rig_->stderr_text();
  EXPECT_EQ(added_routes(), before_);
  EXPECT_EQ(resolv_conf(), resolv_before_);
  EXPECT_FALSE(fs::exists(route_record()));
  EXPECT_EQ(access_->count(testing_support::control_frame<fk::RegisterRequest>()), 0u);
}

// A resolver manager's file behind a symlink: the file it leads to is edited, the link stays.
class FaultsWithLinkedResolver : public Faults {
 protected:
  testing_support::NetnsConfig rig_config() const override {
    testing_support::NetnsConfig config;
    config.resolv_conf_link = "/run/resolvconf/resolv.conf";
    return config;
  }
  fs::path target() const { return rig_->run_dir() / "resolvconf" / "resolv.conf"; }
};

TEST_F(FaultsWithLinkedResolver, TheFileBehindTheLinkTakesTheEntryAndTheLinkStays) {
  ASSERT_EQ(read_file(target()), "nameserver 10.77.0.1\n");
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return read_file(target()) == "nameserver 10.8.0.1\n"; }, kAnswerTimeout))
      << read_file(target());
  EXPECT_TRUE(fs::is_symlink(rig_->etc_upper() / "resolv.conf"));
  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  EXPECT_TRUE(testing_support::wait_until([&] { return read_file(target()) == "nameserver 10.77.0.1\n"; },
                                          kAnswerTimeout))
      << read_file(target());
  EXPECT_TRUE(fs::is_symlink(rig_->etc_upper() / "resolv.conf"));
  EXPECT_TRUE(route_record_gone());
}

// A resolver file the daemon cannot fully read is never rewritten; the routes still come and go.
class FaultsWithUnreadableResolver : public Faults {
 protected:
  testing_support::NetnsConfig rig_config() const override {
    testing_support::NetnsConfig config;
    config.resolv_conf = "nameserver 10.77.0.1\noptions frobnicate\n";
    return config;
  }
};

TEST_F(FaultsWithUnreadableResolver, TheFileIsLeftAsItIsAndTheRoutesStillFollowTheSession) {
  full_tunnel_with_partner();
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  EXPECT_TRUE(routes_become(connected_routes())) << ::testing::PrintToString(added_routes());
  EXPECT_EQ(resolv_conf(), "nameserver 10.77.0.1\noptions frobnicate\n");
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(route_record()); }, kAnswerTimeout));
  // Only the routes are recorded: there is no entry of ours in the file to take back.
  EXPECT_EQ(read_file(route_record()).find("\"dns\""), std::string::npos) << read_file(route_record());
  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  EXPECT_TRUE(routes_become(disconnected_routes())) << ::testing::PrintToString(added_routes());
  EXPECT_EQ(resolv_conf(), "nameserver 10.77.0.1\noptions frobnicate\n");
  EXPECT_TRUE(route_record_gone());
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command line is read, so that --gtest_repeat still overrides it.
  GTEST_FLAG_SET(repeat, 2);
  ::testing::InitGoogleTest(&argc, argv);
  daemon_rig::enter_own_namespace();
  return RUN_ALL_TESTS();
}
