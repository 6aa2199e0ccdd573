// Route netlink and interface discovery against a real kernel, in a network namespace of this
// program's own: veth pairs and a TUN device "utun9" made there, routes added, dumped and
// deleted there. The host's routes and interfaces are never touched. Needs root; every case is
// skipped with the reason otherwise.
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/nic.hpp"

#include "telvo_protocol/common/log.hpp"
#include "own_netns.hpp"
#include "testing/run_awaitable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>


namespace {

namespace ro = telvo_gui::core_daemon::route_operations;
namespace nl = ro::netlink;
using ro::address_v4;
using ro::Ipv4Network;
using ro::NICInfo;
using testing_support::run_awaitable;
using testing_support::own_netns::ip;

// Compared as text with the target of the captured log record, so the compiler does not tie it to
// the namespace whose spelling it repeats.
constexpr const char* kTarget = "telvo_gui::core_daemon::route_operations";

// The one-argument make_address_v4 throws on text that is no IPv4 address, so a mistyped literal
// ends the case with an exception rather than comparing as 0.0.0.0.
address_v4 a(const char* text) {
  return boost::asio::ip::make_address_v4(text);
}


// Gives 0 when no interface has the name. TearDown relies on that to tell which links a case made.
std::uint32_t index_of(const char* name) {
  return ::if_nametoindex(name);
}

// Only the length of the pause becomes zero; the other settings keep their defaults. The pauses
// still happen as events, which is how GatewaySearchPausesOncePerRouteThroughAnotherInterface can
// count them without waiting.
ro::NicSettings no_pauses() {
  ro::NicSettings settings;
  settings.route_pause = std::chrono::nanoseconds(0);
  return settings;
}

// Hands the caller a connection of its own. googletest evaluates the streamed text only when the
// expectation fails, so error() is not called on a connection that opened.
nl::Connection connect() {
  auto connection = nl::Connection::open();
  EXPECT_TRUE(connection.has_value()) << nl::to_string(connection.error());
  return std::move(*connection);
}

// Looks the prefix up in a fresh dump on each call, so the answer is the kernel's present state.
// The dump covers other tables too, and only a row of the main table counts. If several main-table
// routes share the prefix, the first one listed is returned; nullopt means that the main table has
// none.
std::optional<nl::RouteEntry> find_route(nl::Connection& connection, Ipv4Network prefix) {
  const auto dump = nl::dump_routes(connection);
  EXPECT_FALSE(dump.error.has_value()) << nl::to_string(*dump.error);
  for (const auto& route : dump.entries) {
    if (route.table_number() == RT_TABLE_MAIN && route.prefix() == prefix) return route;
  }
  return std::nullopt;
}

// Every case starts from the namespace's bare loopback and leaves it so, whether ctest runs the
// cases one per process or the program runs them all in one namespace.
class NicNetns : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_NAMESPACE(); }
  void TearDown() override {
    // googletest calls TearDown even when SetUp has skipped the case. Without this return, a run
    // that got no namespace could go on to delete an eth0 of the host.
    if (!testing_support::own_netns::skip_reason().empty()) return;
    // Deleting one end of a veth pair removes the other, so eth0peer and other0peer need no entry.
    // The kernel drops the addresses and routes of a link along with it. A case makes only some of
    // these links, hence the index check.
    for (const char* name : {"eth0", "other0", "utun9"}) {
      if (index_of(name) != 0) ip({"link", "del", name});
    }
  }

  // eth0 holding 192.168.1.20/24, its peer up so that it has a carrier.
  static void make_physical(const char* address = "192.168.1.20/24") {
    IP("link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer");
    IP("addr", "add", address, "dev", "eth0");
    IP("link", "set", "eth0peer", "up");
    IP("link", "set", "eth0", "up");
  }
  // utun9 as Connect leaves it: 10.8.0.2 with its peer 10.8.0.1.
  static void make_tunnel() {
    // The ip command makes the device persistent, so it outlives that command and stays until
    // TearDown deletes it.
    IP("tuntap", "add", "utun9", "mode", "tun");
    IP("addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "utun9");
    IP("link", "set", "utun9", "up");
  }
};

// ---- discovery --------------------------------------------------------------------------------------

TEST_F(NicNetns, CheckNicFindsTheInterfaceOfTheDefaultRoute) {
  make_physical();
  IP("route", "add", "default", "via", "192.168.1.1", "dev", "eth0");
  // Must be in place before check_nic runs, since the last expectation is that a successful search
  // logs nothing.
  telvo_protocol::log::ScopedCapture capture;
  const auto nic = run_awaitable(ro::check_nic(no_pauses()));
  ASSERT_TRUE(nic.has_value());
  EXPECT_EQ(*nic, (NICInfo{index_of("eth0"), "eth0", a("192.168.1.20"), a("192.168.1.1")}));
  EXPECT_TRUE(capture.sink().records().empty());
}

// A boot before the link is up: a warning, not an error in the journal.
TEST_F(NicNetns, CheckNicWithoutARouteLogsTheRefusalAndFindsNothing) {
  make_physical();  // an interface, but no route out
  telvo_protocol::log::ScopedCapture capture;
  EXPECT_EQ(run_awaitable(ro::check_nic(no_pauses())), std::nullopt);
  const auto records = capture.sink().records();
  // An ASSERT, because records[0] below must not be read from an empty list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].message, "check nic error: Network is unreachable (os error 101)");
}

// The daemon's own tables are listed before the main table and may still hold a route through
// a gateway the network has moved away from: the interface's gateway is the main table's.
TEST_F(NicNetns, ARouteOfAnotherTableThroughAnotherGatewayIsNotTheInterfacesGateway) {
  make_physical();
  IP("route", "add", "default", "via", "192.168.1.1", "dev", "eth0");
  // This route leaves through eth0 as well, so a search that matched on the interface alone could
  // answer 192.168.1.254. Only the table number tells it from the default route.
  IP("route", "add", "1.0.0.0/8", "via", "192.168.1.254", "dev", "eth0", "table", "32288");
  const auto nic = run_awaitable(ro::check_nic(no_pauses()));
  // Flushed ahead of the ASSERT, which would leave the case early on failure.
  IP("route", "flush", "table", "32288");
  ASSERT_TRUE(nic.has_value());
  EXPECT_EQ(nic->gateway, a("192.168.1.1"));
}

TEST_F(NicNetns, CheckNicOnAHostAddressWithoutAGatewayRouteTakesTheAddress) {
  make_physical("10.0.0.5/32");
  IP("route", "add", "default", "dev", "eth0", "scope", "link");
  const auto nic = run_awaitable(ro::check_nic(no_pauses()));
  ASSERT_TRUE(nic.has_value());
  // The default route names no gateway. For the /32 address the expected gateway is the
  // interface's own address; the next case differs only in its /24 and expects 0.0.0.0.
  EXPECT_EQ(*nic, (NICInfo{index_of("eth0"), "eth0", a("10.0.0.5"), a("10.0.0.5")}));
}

TEST_F(NicNetns, CheckNicOnASubnetAddressWithoutAGatewayRouteLeavesTheGatewayEmpty) {
  make_physical("10.0.0.5/24");
  IP("route", "add", "default", "dev", "eth0", "scope", "link");
  const auto nic = run_awaitable(ro::check_nic(no_pauses()));
  ASSERT_TRUE(nic.has_value());
  EXPECT_EQ(*nic, (NICInfo{index_of("eth0"), "eth0", a("10.0.0.5"), a("0.0.0.0")}));
}

TEST_F(NicNetns, GatewaySearchPausesOncePerRouteThroughAnotherInterface) {
  make_physical();
  IP("route", "add", "119.0.0.0/8", "via", "192.168.1.1", "dev", "eth0");
  IP("link", "add", "other0", "type", "veth", "peer", "name", "other0peer");
  IP("addr", "add", "10.9.0.2/24", "dev", "other0");
  IP("link", "set", "other0peer", "up");
  IP("link", "set", "other0", "up");

  int pauses = 0;
  auto settings = no_pauses();
  settings.on_route_pause = [&] { ++pauses; };
  // Measured with other0 already up, so the routes the kernel made for its address are part of the
  // baseline. The three added below are then the only difference between the two counts.
  const auto before = run_awaitable(ro::check_nic(settings));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->gateway, a("192.168.1.1"));
  const int baseline = pauses;

  // Listed before 119.0.0.0/8 in the dump, all leaving through other0.
  for (const char* prefix : {"1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8"}) {
    IP("route", "add", prefix, "via", "10.9.0.1", "dev", "other0");
  }
  // The callback holds a reference to this counter, so the same settings serve both runs and the
  // second starts from zero. If the first run paused 4 times, the second must pause 7 times.
  pauses = 0;
  const auto after = run_awaitable(ro::check_nic(settings));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(pauses, baseline + 3);
}

TEST_F(NicNetns, UnknownIndexIsTheKernelsRefusal) {
  auto connection = connect();
  // An index that no link of this small namespace has; the kernel answers ENODEV, which is 19.
  const auto info = run_awaitable(ro::get_nic_info_by_id(connection, 987654, no_pauses()));
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(nl::to_string(info.error()), "No such device (os error 19)");
}

TEST_F(NicNetns, DumpListsTheLocalTableToo) {
  make_physical();
  auto connection = connect();
  const auto dump = nl::dump_routes(connection);
  ASSERT_FALSE(dump.error.has_value()) << nl::to_string(*dump.error);
  // Searches by prefix without looking at the table, unlike find_route, which would pass this row
  // over. The kernel keeps a /32 for each of its own addresses in the local table, while the
  // subnet's /24 goes to the main table.
  const auto local = std::find_if(dump.entries.begin(), dump.entries.end(), [](const nl::RouteEntry& r) {
    return r.prefix() == Ipv4Network{a("192.168.1.20"), 32};
  });
  ASSERT_NE(local, dump.entries.end());
  EXPECT_FALSE(local->in_main_table());
  EXPECT_EQ(local->type, RTN_LOCAL);
  const auto subnet = std::find_if(dump.entries.begin(), dump.entries.end(), [](const nl::RouteEntry& r) {
    return r.prefix() == Ipv4Network{a("192.168.1.0"), 24};
  });
  ASSERT_NE(subnet, dump.entries.end());
  EXPECT_TRUE(subnet->in_main_table());
  EXPECT_EQ(subnet->scope, RT_SCOPE_LINK);
  EXPECT_EQ(subnet->output_interface, index_of("eth0"));
}

TEST_F(NicNetns, GetTunInfoDescribesUtun9WithTheGivenGateway) {
  make_tunnel();
  const auto tun = run_awaitable(ro::get_tun_info("utun9", a("10.8.0.77")));
  ASSERT_TRUE(tun.has_value()) << nl::to_string(tun.error());
  EXPECT_EQ(*tun, (NICInfo{index_of("utun9"), "utun9", a("10.8.0.2"), a("10.8.0.77")}));
}

TEST_F(NicNetns, GetTunInfoWithoutUtun9GivesANewRecord) {
  make_physical();
  const auto tun = run_awaitable(ro::get_tun_info("utun9", a("10.8.0.1")));
  ASSERT_TRUE(tun.has_value()) << nl::to_string(tun.error());
  // A missing utun9 is a success with a default record, although get_link by the same name reports
  // ENODEV. A caller cannot tell absence from has_value() alone.
  EXPECT_EQ(*tun, NICInfo{});
}

TEST_F(NicNetns, GetTunInfoWithoutAnAddressGivesIndexAndNameOnly) {
  IP("tuntap", "add", "utun9", "mode", "tun");
  const auto tun = run_awaitable(ro::get_tun_info("utun9", a("10.8.0.1")));
  ASSERT_TRUE(tun.has_value()) << nl::to_string(tun.error());
  EXPECT_EQ(*tun, (NICInfo{index_of("utun9"), "utun9", a("0.0.0.0"), a("0.0.0.0")}));
}

// ---- links and addresses ------------------------------------------------------------------------------

TEST_F(NicNetns, LinksAndAddressesAreRead) {
  make_physical();
  auto connection = connect();
  const auto by_index = nl::get_link(connection, index_of("eth0"));
  ASSERT_TRUE(by_index.has_value()) << nl::to_string(by_index.error());
  EXPECT_EQ(*by_index, (std::vector<nl::LinkEntry>{{index_of("eth0"), std::string("eth0")}}));
  const auto by_name = nl::get_link(connection, std::string_view("eth0"));
  ASSERT_TRUE(by_name.has_value()) << nl::to_string(by_name.error());
  EXPECT_EQ(*by_name, *by_index);
  const auto addresses = nl::link_ipv4_addresses(connection, index_of("eth0"));
  ASSERT_TRUE(addresses.has_value()) << nl::to_string(addresses.error());
  EXPECT_EQ(*addresses, std::vector<address_v4>{a("192.168.1.20")});

  const auto links = nl::dump_links(connection);
  EXPECT_FALSE(links.error.has_value());
  // Every network namespace has lo, so this holds whatever links the case made.
  EXPECT_TRUE(std::any_of(links.entries.begin(), links.entries.end(),
                          [](const nl::LinkEntry& l) { return l.name == std::string("lo"); }));
}

TEST_F(NicNetns, UnknownLinksAreTheKernelsRefusal) {
  auto connection = connect();
  struct Case {
    const char* name;
    telvo_protocol::expected<std::vector<nl::LinkEntry>, nl::Error> result;
  };
  // Both requests use one connection, so the second also shows that a refusal leaves it usable.
  // The explicit types pick the overload: a number is an index, a string_view a name.
  const Case cases[] = {
      {"index", nl::get_link(connection, std::uint32_t{987654})},
      {"name", nl::get_link(connection, std::string_view("utun9"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(nl::to_string(c.result.error()), "No such device (os error 19)");
  }
}

TEST_F(NicNetns, ConnectionsAreCloseOnExec) {
  // Counts this process's open descriptors that a program started by exec would inherit. The test
  // runner may have handed some down, so only the difference between two counts means anything.
  const auto inheritable = [] {
    int count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      // The listing itself holds a descriptor open, which is not one of those being measured.
      if (fd == ::dirfd(directory)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++count;
    }
    ::closedir(directory);
    return count;
  };
  const int before = inheritable();
  // Stays alive until the end of the case, so its socket is still open during the second count.
  auto connection = connect();
  EXPECT_EQ(inheritable(), before);
}

// ---- routes -------------------------------------------------------------------------------------------

TEST_F(NicNetns, HostRouteIsAddedDumpedAndDeleted) {
  make_physical();
  auto connection = connect();
  const nl::Route route{Ipv4Network{a("203.0.113.7"), 32}, a("192.168.1.1"), std::nullopt};

  ASSERT_TRUE(nl::add_route(connection, route, nl::AttributeOrder::DestinationFirst).has_value());
  const auto listed = find_route(connection, route.destination);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->family, AF_INET);
  EXPECT_EQ(listed->protocol, RTPROT_STATIC);
  EXPECT_EQ(listed->scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(listed->type, RTN_UNICAST);
  EXPECT_EQ(listed->gateway, a("192.168.1.1"));
  EXPECT_EQ(listed->output_interface, index_of("eth0"));

  const auto looked_up = nl::lookup_route(connection, a("203.0.113.7"));
  // The result has two layers: the outer one holds a netlink error, the inner one is empty when
  // there is no route. Both are checked before the route is read.
  ASSERT_TRUE(looked_up.has_value()) << nl::to_string(looked_up.error());
  ASSERT_TRUE(looked_up->has_value());
  EXPECT_EQ((*looked_up)->output_interface, index_of("eth0"));
  EXPECT_EQ((*looked_up)->gateway, a("192.168.1.1"));

  // The identical route is refused with EEXIST, 17, and already_present must recognise it.
  // Deleting twice is the counterpart further down: ESRCH, 3, recognised by missing.
  const auto again = nl::add_route(connection, route, nl::AttributeOrder::DestinationFirst);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(nl::already_present(again.error()));
  EXPECT_EQ(nl::to_string(again.error()), "File exists (os error 17)");

  ASSERT_TRUE(nl::delete_route(connection, route).has_value());
  EXPECT_EQ(find_route(connection, route.destination), std::nullopt);

  const auto gone = nl::delete_route(connection, route);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(nl::missing(gone.error()));
  EXPECT_EQ(nl::to_string(gone.error()), "No such process (os error 3)");
}

TEST_F(NicNetns, TunnelRoutesGoThroughUtun9) {
  make_tunnel();
  const std::uint32_t tun = index_of("utun9");
  struct Case {
    Ipv4Network destination;
    nl::AttributeOrder order;
  };
  const Case cases[] = {
      {{a("10.60.0.0"), 16}, nl::AttributeOrder::DestinationFirst},
      {{a("0.0.0.0"), 1}, nl::AttributeOrder::InterfaceFirst},
      {{a("128.0.0.0"), 1}, nl::AttributeOrder::InterfaceFirst},
      {{a("100.100.100.100"), 30}, nl::AttributeOrder::InterfaceFirst},
  };
  auto connection = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.to_string());
    const nl::Route route{c.destination, a("10.8.0.1"), tun};
    const auto added = nl::add_route(connection, route, c.order);
    ASSERT_TRUE(added.has_value()) << nl::to_string(added.error());
    const auto listed = find_route(connection, c.destination);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->output_interface, tun);
    EXPECT_EQ(listed->gateway, a("10.8.0.1"));
    EXPECT_EQ(listed->protocol, RTPROT_STATIC);
  }
  // Deletion starts only after all the routes are in, so each delete has to pick its own route
  // from among the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.to_string());
    const auto deleted = nl::delete_route(connection, nl::Route{c.destination, a("10.8.0.1"), tun});
    ASSERT_TRUE(deleted.has_value()) << nl::to_string(deleted.error());
    EXPECT_EQ(find_route(connection, c.destination), std::nullopt);
  }
}

TEST_F(NicNetns, RefusedAddsCarryTheKernelsErrno) {
  make_physical();
  make_tunnel();
  struct Case {
    const char* name;
    nl::Route route;
    nl::AttributeOrder order;
    int error;
  };
  const Case cases[] = {
      {"gateway on no connected network",
       {{a("10.50.0.0"), 16}, a("198.51.100.1"), std::nullopt},
       nl::AttributeOrder::DestinationFirst,
       ENETUNREACH},
      {"address bits beyond the prefix length",
       {{a("10.51.0.1"), 16}, a("10.8.0.1"), std::nullopt},
       nl::AttributeOrder::DestinationFirst,
       EINVAL},
      // What the route task sends when Configure found no utun9: gateway 0.0.0.0, index 0.
      {"unrecorded tunnel", {{a("0.0.0.0"), 1}, a("0.0.0.0"), 0u}, nl::AttributeOrder::InterfaceFirst, ENODEV},
  };
  auto connection = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = nl::add_route(connection, c.route, c.order);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().os_error, c.error) << nl::to_string(result.error());
    EXPECT_EQ(find_route(connection, c.route.destination), std::nullopt);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to come before the first case, because the ip commands and netlink sockets act on
  // whichever namespace the process is in. The text is the reason shown when cases are skipped.
  testing_support::own_netns::enter(true, "needs root for a network namespace, veth pairs and a TUN device");
  return RUN_ALL_TESTS();
}
