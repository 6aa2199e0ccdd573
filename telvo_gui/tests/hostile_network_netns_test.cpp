// The real daemon connected in global mode on a network anyone may run (a café's DHCP server and
// router, network_roads.hpp): leases and on-link routes over public or very wide ranges, a lease
// inside the tunnel's own block, a router advertising the whole global IPv6 space on-link. A tap
// on the physical link counts what an attacker there would see leave in clear. Then the tunnel
// itself: a daemon without /dev/net/tun, a tunnel device stripped by another program, and a
// Connect while connected, whose failure must leave nothing pointed at a dead session.
#include "link_tap.hpp"
#include "network_roads.hpp"

#include "testing/process.hpp"

#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

namespace {

using namespace network_roads;
using link_tap::LinkTap;

constexpr const char* kPublic = "23.45.67.89";  // on the service's side of the tunnel
constexpr const char* kFar6 = "2001:db8:ff::10";
constexpr const char* kRouter6 = "2001:db8:77::1";

class Hostile : public Roads {
 protected:
  void SetUp() override {
    Roads::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::vector<std::string>& command : {
             std::vector<std::string>{"ip", "addr", "replace", std::string(kPublic) + "/32", "dev", "relay0"},
             std::vector<std::string>{"ip", "-6", "addr", "replace", "fe80::1/64", "dev", rig_->host_link(), "nodad"},
             std::vector<std::string>{"ip", "-6", "addr", "replace", std::string(kRouter6) + "/64", "dev",
                                      rig_->host_link(), "nodad"},
             std::vector<std::string>{"ip", "-6", "addr", "replace", std::string(kFar6) + "/128", "dev", "lo"},
         }) {
      const auto done = testing_support::run_command(command);
      ASSERT_TRUE(done) << done.error();
    }
    ASSERT_NO_FATAL_FAILURE(in_daemon({"ip", "-6", "addr", "replace", "2001:db8:77::2/64", "dev", link_, "nodad"}));
    ASSERT_NO_FATAL_FAILURE(in_daemon({"ip", "-6", "route", "replace", "default", "via", kRouter6, "dev", link_}));
  }

  void in_daemon(const std::vector<std::string>& command) {
    const auto done = rig_->command_in_netns(command);
    ASSERT_TRUE(done) << ::testing::PrintToString(command) << ": " << done.error();
  }
  std::size_t passes() const { return count(rig_->stderr_text(), "the network changed: routes follow it"); }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The routes followed what changed before: a change of the network followed twice, as the task
  // takes one change at a time and says so only as it starts on the next.
  void settle() {
    ASSERT_NO_FATAL_FAILURE(follow({"ip", "addr", "add", "10.77.0.3/24", "dev", link_}));
    ASSERT_NO_FATAL_FAILURE(follow({"ip", "addr", "del", "10.77.0.3/24", "dev", link_}));
  }
  // A change the daemon follows, and its pass started.
  void follow(const std::vector<std::string>& command) {
    const std::size_t before = passes();
    ASSERT_NO_FATAL_FAILURE(in_daemon(command));
    ASSERT_TRUE(testing_support::wait_until([&] { return passes() > before; }, kAnswerTimeout))
        << "the daemon did not follow " << ::testing::PrintToString(command);
  }

  // A router advertisement from the router's link-local address to all nodes, with one prefix
  // (on-link; with `autonomous`, addresses are made from it too) and no default route.
  void advertise(const std::string& prefix, std::uint8_t length, bool autonomous) {
    const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int hops = 255;
    const unsigned index = ::if_nametoindex(rig_->host_link().c_str());
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    source.sin6_scope_id = index;
    ::inet_pton(AF_INET6, "fe80::1", &source.sin6_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0) << std::strerror(errno);
    std::array<std::uint8_t, 16 + 32> ra{};
    ra[0] = ND_ROUTER_ADVERT;
    ra[4] = 64;  // current hop limit; flags 0, router lifetime 0: not a default router
    std::uint8_t* option = ra.data() + 16;
    option[0] = ND_OPT_PREFIX_INFORMATION;
    option[1] = 4;
    option[2] = length;
    option[3] = static_cast<std::uint8_t>(ND_OPT_PI_FLAG_ONLINK | (autonomous ? ND_OPT_PI_FLAG_AUTO : 0));
    for (const int at : {4, 8}) {  // valid and preferred lifetimes: an hour
      option[at + 2] = 0x0e;
      option[at + 3] = 0x10;
    }
    ::inet_pton(AF_INET6, prefix.c_str(), option + 16);
    sockaddr_in6 all{};
    all.sin6_family = AF_INET6;
    all.sin6_scope_id = index;
    ::inet_pton(AF_INET6, "ff02::1", &all.sin6_addr);
    // The kernel fills in the ICMPv6 checksum of a raw ICMPv6 socket.
    EXPECT_EQ(::sendto(fd, ra.data(), ra.size(), 0, reinterpret_cast<const sockaddr*>(&all), sizeof all),
              static_cast<ssize_t>(ra.size()))
        << std::strerror(errno);
    ::close(fd);
  }

  std::string global_picture() const {
    return routing_picture() + "table 32288:\n" + table_rows("-4", "32288") + table_rows("-6", "32288") +
           "ip -6 route:\n" + ip({"-6", "route"});
  }
};

// Each road of the network, with the tunnel up: nothing to a public address leaves by the link,
// the tunnel answers, and the LAN's own private hosts stay reachable outside it.
TEST_F(Hostile, LeasesAndOnLinkRoutesOfAHostileNetworkLeaveNothingInClear) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));
  LinkTap tap(rig_->host_link(), {kPublic, kFar, "10.8.0.1", kFar6});
  struct Road {
    const char* name;
    std::vector<std::vector<std::string>> change;  // in the daemon's namespace; undone with "del"
    std::vector<const char*> through_tunnel;
  };
  const std::string l = link_;
  const Road roads[] = {
      {"a classless static route to a public /24 with router 0.0.0.0, added on-link by the hook",
       {{"route", "23.45.67.0/24", "dev", l}},
       {kPublic}},
      {"four on-link quarters of the address space",
       {{"route", "0.0.0.0/2", "dev", l},
        {"route", "64.0.0.0/2", "dev", l},
        {"route", "128.0.0.0/2", "dev", l},
        {"route", "192.0.0.0/2", "dev", l}},
       {kPublic, kFar}},
      {"a lease of a public /8", {{"addr", "23.0.0.86/8", "dev", l}}, {kPublic}},
      {"a lease with a /1 netmask, over the half-space of 203.0.113.10", {{"addr", "192.168.7.20/1", "dev", l}}, {kFar}},
      {"a lease inside the tunnel's address block, over its name server", {{"addr", "10.8.0.77/25", "dev", l}},
       {"10.8.0.1"}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    for (const auto& change : road.change) {
      std::vector<std::string> command = {"ip", change[0], "add"};
      command.insert(command.end(), change.begin() + 1, change.end());
      ASSERT_NO_FATAL_FAILURE(in_daemon(command));
    }
    // A lease is an address, which the daemon follows; an on-link route comes with one (the
    // hook adds it with the lease).
    ASSERT_NO_FATAL_FAILURE(settle());
    (void)tap.leaks();
    for (const char* to : road.through_tunnel) {
      EXPECT_TRUE(ping_through_tunnel(to)) << to << "\n" << global_picture();
      EXPECT_THAT(route_get(to, false), ::testing::HasSubstr("dev utun9")) << to << "\n" << global_picture();
    }
    EXPECT_EQ(udp_reaches(kPublic), 0) << global_picture();  // through the tunnel, to the service's side
    EXPECT_EQ(tap.leaks(), 0) << "left by the link in clear\n" << global_picture();
    // The LAN's own gateway, a private host, is reached outside the tunnel.
    EXPECT_THAT(route_get(kGateway, false), ::testing::HasSubstr("dev " + link_)) << global_picture();
    EXPECT_EQ(udp_reaches(kGateway), 0) << global_picture();
    if (std::string(road.name).find("/1 netmask") != std::string::npos) {
      EXPECT_THAT(table_rows("-4", "32288"), ::testing::HasSubstr("128.0.0.0/1 via 10.8.0.1 dev utun9"));
    }
    for (const auto& change : road.change) {
      std::vector<std::string> command = {"ip", change[0], "del"};
      command.insert(command.end(), change.begin() + 1, change.end());
      ASSERT_NO_FATAL_FAILURE(in_daemon(command));
    }
  }

  // A router's advertisement of 2000::/3 on-link: the kernel takes it, global IPv6 is still
  // refused at once and nothing of it leaves by the link.
  ASSERT_NO_FATAL_FAILURE(advertise("2000::", 3, false));
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return ip({"-6", "route", "show", "2000::/3"}).find("2000::/3") != std::string::npos; }, kAnswerTimeout))
      << "the kernel did not take the advertisement\n" << global_picture();
  // Any change of the network makes the daemon build its tables again from the main table.
  ASSERT_NO_FATAL_FAILURE(settle());
  (void)tap.leaks();
  EXPECT_EQ(udp_reaches(kFar6), EHOSTUNREACH) << global_picture();
  EXPECT_EQ(tap.leaks(), 0) << "IPv6 left by the link in clear\n" << global_picture();

  // Addresses made from an advertised prefix: the first advertisement adds one, which the daemon
  // follows; each later one only renews its lifetimes, which changes nothing to follow.
  const std::size_t before_address = passes();
  ASSERT_NO_FATAL_FAILURE(advertise("2001:db8:78::", 64, true));
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return ip({"-6", "addr", "show", "dev", link_}).find("2001:db8:78:") != std::string::npos; },
      kAnswerTimeout))
      << ip({"-6", "addr", "show", "dev", link_});
  ASSERT_TRUE(testing_support::wait_until([&] { return passes() > before_address; }, kAnswerTimeout));
  // Once the address has settled (its duplicate detection done), nothing more is followed.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return ip({"-6", "addr", "show", "dev", link_, "tentative"}).find("2001:db8:78:") == std::string::npos; },
      kAnswerTimeout));
  const std::size_t settled = passes();
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(advertise("2001:db8:78::", 64, true));
  // Nothing comes to wait for: the settle time of the watch several times over, then a change
  // the daemon must follow, which shows what came before it was read.
  std::this_thread::sleep_for(2s);
  ASSERT_NO_FATAL_FAILURE(follow({"ip", "addr", "add", "10.77.0.3/24", "dev", link_}));
  EXPECT_EQ(passes(), settled + 1) << "lifetime renewals ran route passes";
}

// The machine's own DHCP client and its hooks against a DHCP server anyone could run: a lease of
// a public /8 and a classless static route to a public /24 with router 0.0.0.0, which the
// client's hook adds on-link.
// The LAN's name server (and a router's advertised one) hears nothing while connected in global
// mode, even when the tunnel's does not answer: a program resolving by getaddrinfo finds the
// tunnel's server alone in the file. After Disconnect the LAN's is asked again.
TEST_F(Hostile, GlobalModesLookUpsNeverLeaveByTheLink) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));
  const auto tap = LinkTap::dns_queries(rig_->host_link());
  // In the daemon's namespaces, where its /etc is; the look-up's failure is expected.
  const auto look_up = [&] {
    (void)testing_support::run_command({"nsenter", "--target", std::to_string(rig_->pid()), "--mount", "--net", "--",
                                        "timeout", "30", "getent", "ahostsv4", "probe.example"});
  };
  look_up();
  EXPECT_EQ(tap->leaks(), 0) << resolv_conf();

  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  ASSERT_TRUE(resolv_conf_becomes(kResolvBefore)) << resolv_conf();
  // The tap sees a query when there is one to see.
  look_up();
  EXPECT_GT(tap->leaks(), 0);
}

TEST_F(Hostile, ARealDhcpServersPublicLeaseAndOnLinkRouteLeaveNothingInClear) {
  for (const char* program : {"/usr/sbin/dnsmasq", "/usr/sbin/dhclient", "/sbin/dhclient-script"}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
  }
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));
  LinkTap tap(rig_->host_link(), {kPublic, kFar});
  const auto router = testing_support::run_command({"ip", "addr", "replace", "23.0.0.1/8", "dev", rig_->host_link()});
  ASSERT_TRUE(router) << router.error();
  const std::string leases = (rig_->directory() / "dnsmasq.leases").string();
  testing_support::PeerProcess server;
  ASSERT_TRUE(server.start("/usr/sbin/dnsmasq",
                           {"--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--user=root",
                            "--bind-interfaces", "--interface=" + rig_->host_link(), "--pid-file=",
                            "--dhcp-leasefile=" + leases, "--dhcp-range=23.0.0.86,23.0.0.86,255.0.0.0,1h",
                            "--dhcp-option=3", "--dhcp-option=6", "--dhcp-option=121,23.45.67.0/24,0.0.0.0"}));
  // In the daemon's namespaces, so that what its script writes (/etc/resolv.conf, /run) is the
  // rig's. Its lease and pid files go to the rig's /tmp.
  testing_support::PeerProcess client;
  ASSERT_TRUE(client.start("/usr/bin/nsenter", {"-t", std::to_string(rig_->pid()), "-n", "-m", "/usr/sbin/dhclient",
                                                "-d", "-1", "-sf", "/sbin/dhclient-script", "-pf", "/tmp/dhclient.pid",
                                                "-lf", "/tmp/dhclient.leases", link_}));
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        return ip({"-4", "addr", "show", "dev", link_}).find("inet 23.0.0.86/8") != std::string::npos &&
               ip({"-4", "route", "show", "23.45.67.0/24"}).find("dev " + link_) != std::string::npos;
      },
      kAnswerTimeout))
      << "no lease from the DHCP server: " << ip({"-4", "addr", "show", "dev", link_}) << ip({"-4", "route"});
  ASSERT_NO_FATAL_FAILURE(settle());
  (void)tap.leaks();
  EXPECT_TRUE(ping_through_tunnel(kPublic)) << global_picture();
  EXPECT_THAT(route_get(kPublic, false), ::testing::HasSubstr("dev utun9")) << global_picture();
  EXPECT_EQ(udp_reaches(kPublic), 0) << global_picture();
  EXPECT_TRUE(ping_through_tunnel(kFar)) << global_picture();
  EXPECT_EQ(tap.leaks(), 0) << "left by the link in clear\n" << global_picture();
  EXPECT_EQ(udp_reaches(kGateway), 0) << "the LAN's own gateway is out of reach\n" << global_picture();
  (void)client.finish(SIGTERM);
  (void)server.finish(SIGTERM);
}

// A daemon whose mount namespace has no /dev/net/tun (as under a unit's PrivateDevices=yes)
// makes no device: it answers ConnectFailed, says why, and leaves routes, rules and DNS alone.
TEST_F(Hostile, WithoutTheTunDeviceConnectFailsAndNothingIsLeftBehind) {
  const auto hidden =
      testing_support::run_command({"nsenter", "-t", std::to_string(rig_->pid()), "-m", "mount", "-t", "tmpfs",
                                    "tmpfs", "/dev/net"});
  ASSERT_TRUE(hidden) << hidden.error();
  reply_global();
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  ASSERT_TRUE(w->send(rq::Connect{}));
  ASSERT_TRUE(w->answer_as<rs::ConnectFailed>());
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return rig_->stderr_text().find("cannot be made through /dev/net/tun") != std::string::npos; },
      kAnswerTimeout))
      << rig_->stderr_text();
  EXPECT_EQ(added_routes(), before_);
  EXPECT_EQ(resolv_conf(), kResolvBefore);
  EXPECT_TRUE(mark_rules().empty()) << routing_picture();
  EXPECT_THAT(ip({"link", "show", "utun9"}), ::testing::HasSubstr("does not exist"));
  for (const auto& keepalive : w->keepalives(2)) EXPECT_NE(keepalive.status, kConnected);
}

// The tunnel followed as the routes are: stripped by another program it comes back; a Connect
// while connected keeps it until the new session stands, and one that fails takes everything back.
TEST_F(Hostile, TheTunnelComesBackWhenStrippedAndAReConnectNeverRoutesIntoNothing) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));

  // As a network manager's switch does to a device it deactivates.
  ASSERT_NO_FATAL_FAILURE(in_daemon({"ip", "addr", "flush", "dev", "utun9"}));
  ASSERT_NO_FATAL_FAILURE(in_daemon({"ip", "link", "set", "utun9", "down"}));
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        const std::string shown = ip({"addr", "show", "dev", "utun9"});
        return shown.find("inet 10.8.0.2") != std::string::npos && shown.find(",UP") != std::string::npos;
      },
      kAnswerTimeout))
      << ip({"addr", "show", "dev", "utun9"});
  EXPECT_TRUE(routes_become(global_rows())) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(ping_through_tunnel(kFar, kRecoveryTimeout, w.get())) << routing_picture();

  // Connect again while connected: the working tunnel stays until the new session stands.
  ASSERT_TRUE(w->send(rq::Connect{}));
  ASSERT_TRUE(w->answer_as<rs::ConnectOk>());
  EXPECT_TRUE(routes_become(global_rows())) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(ping_through_tunnel(kFar, kRecoveryTimeout, w.get())) << routing_picture();

  // Once more, and the service does not answer: ConnectFailed, and the machine as before it.
  api_->clear_scripts();
  api_->script(ApiOperation::InitConnection, testing_support::refusal("SERVER BUSY"));
  ASSERT_TRUE(w->send(rq::Connect{}));
  ASSERT_TRUE(w->answer_as<rs::ConnectFailed>());
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return ended_whole(added_routes(), before_, after_global_disconnect()); }, kAnswerTimeout))
      << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes(kResolvBefore)) << resolv_conf();
  expect_no_mark_rule("after the failed re-Connect", {"32287", "32288"});
  // The engine's session was ended too: nothing says connected any more.
  const auto later = w->keepalives(3);
  EXPECT_TRUE(std::none_of(later.begin(), later.end(), [](const rs::KeepAlive& k) { return k.status == kConnected; }))
      << "a session nothing routes into still says connected";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  daemon_rig::enter_own_namespace();
  return RUN_ALL_TESTS();
}
