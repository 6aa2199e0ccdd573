// The route task against a real kernel, in a network namespace of this program's own: a veth
// pair stands for the physical interface, a TUN device "utun9" for the tunnel, and the main table
// is read back after each Configure, Clear and Cleanup. The resolver file is a temporary one.
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/nic.hpp"
#include "core_daemon/route/route_task.hpp"

#include "route_messages.hpp"

#include "own_netns.hpp"
#include "route_rows.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/netns.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ro = telvo_gui::core_daemon::route_operations;
namespace nl = ro::netlink;
using ro::address_v4;
using ro::Ipv4Network;
using testing_support::run_awaitable;
using testing_support::route_messages::a;
using testing_support::route_messages::configure;
using testing_support::route_messages::p;
using testing_support::own_netns::ip;
using testing_support::route_rows::main_table;
using testing_support::route_rows::with;

class RouteTaskNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACE();
    char pattern[] = "/tmp/route_task_netns_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    resolv_ = dir_ / "resolv.conf";
    record_ = dir_ / "run" / "routes.json";
    std::ofstream(resolv_) << "nameserver 192.168.1.1\n";
  }
  void TearDown() override {
    if (!testing_support::own_netns::skip_reason().empty()) return;
    task_.reset();
    // Deleting the links takes their routes with them; what is left on loopback is nobody's.
    for (const char* name : {"eth0", "utun9", "br0"}) {
      if (::if_nametoindex(name) != 0) ip({"link", "del", name});
    }
    ip({"route", "flush", "table", "main"});
    // What a case that failed half-way left of marked traffic's rule and table.
    ip({"rule", "del", "fwmark", "0x7e1f"});
    ip({"route", "flush", "table", "32287"});
    for (const char* family : {"-4", "-6"}) {
      ip({family, "rule", "del", "priority", "32288"});
      ip({family, "route", "flush", "table", "32288"});
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // eth0 with `address` and a default route through `gateway`; utun9 as Connect leaves it.
  static void make_links(const char* address = "192.168.1.20/24", const char* gateway = "192.168.1.1") {
    IP("link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer");
    IP("addr", "add", address, "dev", "eth0");
    IP("link", "set", "eth0peer", "up");
    IP("link", "set", "eth0", "up");
    IP("route", "add", "default", "via", gateway, "dev", "eth0");
    IP("tuntap", "add", "utun9", "mode", "tun");
    IP("addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "utun9");
    IP("link", "set", "utun9", "up");
  }

  // The kernel's, with the temporary resolver file and record.
  ro::RouteSettings kernel_settings() const {
    ro::NicSettings nic;
    nic.route_pause = std::chrono::nanoseconds(0);
    ro::RouteSettings settings;
    settings.environment = ro::kernel_environment(nic);
    settings.resolv_conf = resolv_;
    settings.record = record_;
    return settings;
  }

  ro::RouteTask& task() {
    if (!task_) {
      task_.emplace(kernel_settings());
      run_awaitable(task_->start());
    }
    return *task_;
  }
  void send(ro::RouteOperationMessage message) { run_awaitable(task().handle(std::move(message))); }

  std::string resolv() {
    std::ifstream in(resolv_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  fs::path resolv_;
  fs::path record_;
  std::optional<ro::RouteTask> task_;
};

TEST_F(RouteTaskNetns, GlobalModeTakesAllButTheExclusionsAndServersIntoTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  const auto before = main_table();
  telvo_protocol::log::ScopedCapture capture;
  auto message = configure({"0.0.0.0/0", "10.0.0.0/8"}, {"192.168.0.0/16"});
  message.ha_servers = {a("4.4.4.4"), a("5.5.5.5"), a("6.6.6.6")};
  send(message);
  const auto configured = with(before, {
                                           "3.3.3.3 via 192.168.1.1 dev eth0 proto static",
                                           "1.1.1.1 via 192.168.1.1 dev eth0 proto static",
                                           "2.2.2.2 via 192.168.1.1 dev eth0 proto static",
                                           "4.4.4.4 via 192.168.1.1 dev eth0 proto static",
                                           "5.5.5.5 via 192.168.1.1 dev eth0 proto static",
                                           "6.6.6.6 via 192.168.1.1 dev eth0 proto static",
                                           "192.168.0.0/16 via 192.168.1.1 dev eth0 proto static",
                                           "0.0.0.0/1 via 10.8.0.1 dev utun9 proto static",
                                           "128.0.0.0/1 via 10.8.0.1 dev utun9 proto static",
                                           "100.100.100.100/30 via 10.8.0.1 dev utun9 proto static",
                                       });
  EXPECT_EQ(main_table(), configured);
  // The device's own peer route already leads to the tunnel gateway.
  EXPECT_TRUE(capture.sink().contains("add new default failed to tun link:File exists (os error 17)"));
  EXPECT_TRUE(capture.sink().contains("route type: true, routes: 2, exclude_routes: 1"));
  EXPECT_EQ(resolv(), "nameserver 10.8.0.1\n");

  // A second Configure finds its server routes there and the tunnel in the way out; the table
  // stays as it is.
  send(message);
  EXPECT_EQ(main_table(), configured);
  EXPECT_EQ(task().state().physical_nic->name, "eth0");

  send(ro::operation::Cleanup{});
  EXPECT_EQ(main_table(), with(before, {"100.100.100.100/30 via 10.8.0.1 dev utun9 proto static"}));
  EXPECT_EQ(resolv(), "nameserver 10.8.0.1\nnameserver 10.8.0.1\n");
  send(ro::operation::Clear{});
  EXPECT_EQ(main_table(), with(before, {"100.100.100.100/30 via 10.8.0.1 dev utun9 proto static"}));
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
}

TEST_F(RouteTaskNetns, SplitModeKeepsThePhysicalNetworkAndWhatWasThereBefore) {
  ASSERT_NO_FATAL_FAILURE(make_links("10.1.2.3/24", "10.1.2.1"));
  // Already there before the connect: a server route and a route equal to an exclusion.
  IP("route", "add", "1.1.1.1", "via", "10.1.2.1", "dev", "eth0");
  IP("route", "add", "172.20.0.0/16", "via", "10.1.2.1", "dev", "eth0");
  const auto before = main_table();
  telvo_protocol::log::ScopedCapture capture;
  send(configure({"10.0.0.0/8", "172.16.0.0/12"}, {"192.168.0.0/16", "172.20.0.0/16"}));
  EXPECT_EQ(main_table(), with(before, {
                                           "3.3.3.3 via 10.1.2.1 dev eth0 proto static",
                                           "2.2.2.2 via 10.1.2.1 dev eth0 proto static",
                                           "192.168.0.0/16 via 10.1.2.1 dev eth0 proto static",
                                           "172.16.0.0/12 via 10.8.0.1 dev utun9 proto static",
                                       }));
  EXPECT_TRUE(capture.sink().contains("destinatin [1.1.1.1] already existed, skip ..."));
  EXPECT_TRUE(capture.sink().contains(
      "Add exclude route error: File exists (os error 17), dst = 172.20.0.0/16, gateway = 10.1.2.1"));
  EXPECT_EQ(task().state().routes, std::vector<Ipv4Network>{p("172.16.0.0/12")});
  EXPECT_EQ(task().state().exclude_routes, std::vector<Ipv4Network>{p("192.168.0.0/16")});

  send(ro::operation::Clear{});
  // The refused exclusion was never ours and stays; the server routes are all taken, the one that
  // stood before included, as removal deletes every server's host route.
  auto after = before;
  after.erase("1.1.1.1 via 10.1.2.1 dev eth0 proto static");
  EXPECT_EQ(main_table(), after);
  EXPECT_TRUE(task().state().routes.empty());
  EXPECT_TRUE(task().state().exclude_routes.empty());
}

TEST_F(RouteTaskNetns, WithoutUtun9TheKernelRefusesTheTunnelRoutesAndNothingIsLeft) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  IP("link", "del", "utun9");
  const auto before = main_table();
  send(configure({"10.0.0.0/8"}, {"192.168.0.0/16"}));
  EXPECT_EQ(task().state().tun_nic, ro::NICInfo{});
  EXPECT_TRUE(task().state().routes.empty());
  send(ro::operation::Clear{});
  EXPECT_EQ(main_table(), before);
}

TEST_F(RouteTaskNetns, ANewGatewayBetweenTwoConnectsCarriesTheServersAndExclusions) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  const auto message = configure({"0.0.0.0/0"}, {"192.168.0.0/16"});
  send(message);
  send(ro::operation::Clear{});
  IP("route", "replace", "default", "via", "192.168.1.254", "dev", "eth0");
  const auto before = main_table();
  send(message);
  EXPECT_EQ(main_table(), with(before, {
                                           "3.3.3.3 via 192.168.1.254 dev eth0 proto static",
                                           "1.1.1.1 via 192.168.1.254 dev eth0 proto static",
                                           "2.2.2.2 via 192.168.1.254 dev eth0 proto static",
                                           "192.168.0.0/16 via 192.168.1.254 dev eth0 proto static",
                                           "0.0.0.0/1 via 10.8.0.1 dev utun9 proto static",
                                           "128.0.0.0/1 via 10.8.0.1 dev utun9 proto static",
                                       }));
  send(ro::operation::Clear{});
  EXPECT_EQ(main_table(), before);  // 100.100.100.100/30 from the first connect already in `before`
}

TEST_F(RouteTaskNetns, ASplitRouteHoldingThePhysicalAddressIsNotSent) {
  ASSERT_NO_FATAL_FAILURE(make_links("10.1.2.3/24", "10.1.2.1"));
  const auto before = main_table();
  // A split route holding the physical address is not sent; one beside it is.
  send(configure({"10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ(main_table(), with(before, {
                                           "3.3.3.3 via 10.1.2.1 dev eth0 proto static",
                                           "1.1.1.1 via 10.1.2.1 dev eth0 proto static",
                                           "2.2.2.2 via 10.1.2.1 dev eth0 proto static",
                                           "10.2.0.0/16 via 10.8.0.1 dev utun9 proto static",
                                       }));
  send(ro::operation::Cleanup{});
  EXPECT_EQ(main_table(), before);
}

// ---- routes follow the kernel ------------------------------------------------------------------

bool logged_errors(telvo_protocol::log::CaptureSink& sink) {
  const auto records = sink.records();
  return std::any_of(records.begin(), records.end(),
                     [](const telvo_protocol::log::Record& r) { return r.level >= spdlog::level::err; });
}

void physical_interface_down_and_up() {
  IP("link", "set", "eth0", "down");
  IP("link", "set", "eth0", "up");
  IP("route", "add", "default", "via", "192.168.1.1", "dev", "eth0");
}

// As a Connect does: the old device goes, and with it every route through it.
void utun9_anew() {
  IP("link", "del", "utun9");
  IP("tuntap", "add", "utun9", "mode", "tun");
  IP("addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "utun9");
  IP("link", "set", "utun9", "up");
}

TEST_F(RouteTaskNetns, WhatTheKernelDroppedIsPutBackByTheNextConfigure) {
  struct Row {
    const char* name;
    std::vector<const char*> routes;
    std::function<void()> lose;  // what takes routes away behind the task's back
  };
  const Row rows[] = {
      {"split routes deleted", {"10.20.0.0/16", "10.30.0.0/16"},
       [] {
         IP("route", "del", "10.20.0.0/16");
         IP("route", "del", "192.0.2.0/24");
         IP("route", "del", "1.1.1.1");
       }},
      {"split, utun9 made anew", {"10.20.0.0/16", "10.30.0.0/16"}, utun9_anew},
      {"global, utun9 made anew", {"0.0.0.0/0"}, utun9_anew},
      // Wi-Fi lost and found again, or suspend and resume: the interface's routes all go.
      {"split, physical interface down and up", {"10.20.0.0/16"}, physical_interface_down_and_up},
      {"global, physical interface down and up", {"0.0.0.0/0"}, physical_interface_down_and_up},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(make_links());
    telvo_protocol::log::ScopedCapture capture;
    const auto message = configure(row.routes, {"192.0.2.0/24", "198.51.100.0/24"});
    send(message);
    const auto configured = main_table();
    ASSERT_TRUE(configured.contains("192.0.2.0/24 via 192.168.1.1 dev eth0 proto static"));
    ASSERT_NO_FATAL_FAILURE(row.lose());
    ASSERT_NE(main_table(), configured);
    send(message);
    EXPECT_EQ(main_table(), configured);
    const auto state = task().state();
    EXPECT_EQ(state.exclude_routes, (std::vector<Ipv4Network>{p("192.0.2.0/24"), p("198.51.100.0/24")}));
    if (!state.global_mode) {
      EXPECT_EQ(state.routes, message.routes);
    }
    EXPECT_FALSE(logged_errors(capture.sink()));

    send(ro::operation::Clear{});
    auto cleared = configured;
    std::erase_if(cleared, [](const std::string& r) {
      return r.ends_with(" proto static") && !r.starts_with("100.100.100.100/30");
    });
    EXPECT_EQ(main_table(), cleared);
    EXPECT_FALSE(fs::exists(record_));
    TearDown();
    SetUp();
  }
}

TEST_F(RouteTaskNetns, ASecondConfigureWithShorterListsLeavesNoStrayRoute) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  const auto before = main_table();
  send(configure({"10.20.0.0/16", "10.30.0.0/16"}, {"192.0.2.0/24", "198.51.100.0/24"}));
  send(configure({"10.20.0.0/16"}, {"192.0.2.0/24"}));
  EXPECT_EQ(main_table(), with(before, {
                                           "3.3.3.3 via 192.168.1.1 dev eth0 proto static",
                                           "1.1.1.1 via 192.168.1.1 dev eth0 proto static",
                                           "2.2.2.2 via 192.168.1.1 dev eth0 proto static",
                                           "192.0.2.0/24 via 192.168.1.1 dev eth0 proto static",
                                           "10.20.0.0/16 via 10.8.0.1 dev utun9 proto static",
                                       }));
  send(ro::operation::Clear{});
  EXPECT_EQ(main_table(), before);
}

TEST_F(RouteTaskNetns, ClearAfterTheRoutesWentBehindItsBackForgetsThem) {
  for (const char* route : {"10.20.0.0/16", "0.0.0.0/0"}) {
    SCOPED_TRACE(route);
    ASSERT_NO_FATAL_FAILURE(make_links());
    const auto before = main_table();
    send(configure({route}, {"192.0.2.0/24"}));
    ASSERT_TRUE(fs::exists(record_));
    IP("route", "flush", "proto", "static");
    telvo_protocol::log::ScopedCapture capture;
    send(ro::operation::Clear{});
    EXPECT_FALSE(logged_errors(capture.sink()));
    EXPECT_TRUE(task().state().exclude_routes.empty());
    if (!task().state().global_mode) {
      EXPECT_TRUE(task().state().routes.empty());
    }
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_EQ(main_table(), before);
    EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
    TearDown();
    SetUp();
  }
}

TEST_F(RouteTaskNetns, AStartAfterARebootFindsTheRoutesGoneAndTakesTheDnsEntryOut) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  const auto before = main_table();
  std::ofstream(resolv_) << "nameserver 10.8.0.1\nnameserver 192.168.1.1\n";
  fs::create_directories(record_.parent_path());
  std::ofstream(record_) << "{\"dns\":\"10.8.0.1\",\"exclude_routes\":[\"192.0.2.0/24\"],"
                            "\"gateway\":\"192.168.1.1\",\"servers\":[\"3.3.3.3\",\"1.1.1.1\"]}\n";
  telvo_protocol::log::ScopedCapture capture;
  task();
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_FALSE(logged_errors(capture.sink()));
  EXPECT_TRUE(capture.sink().contains("leftover route 3.3.3.3 already gone"));
  EXPECT_EQ(main_table(), before);
}

// ---- marked traffic, and routes that follow the network --------------------------------------------

constexpr std::uint32_t kMark = 0x7e1f;
constexpr std::uint32_t kTable = 0x7e1f;

// Where a packet with the engine's mark goes: the output interface's name, or the refusal.
std::string marked_way(const char* destination, std::optional<std::uint32_t> mark = kMark) {
  auto connection = nl::Connection::open();
  if (!connection) return "no connection";
  const auto route = nl::lookup_route(*connection, a(destination), mark);
  if (!route) return nl::to_string(route.error());
  if (!*route || !(*route)->output_interface) return "nothing";
  return testing_support::route_rows::link_name(*(*route)->output_interface);
}

// The rule is in place when the kernel refuses it again as present; one that was not is taken
// back at once.
bool rule_in_place() {
  auto connection = nl::Connection::open();
  if (!connection) return false;
  const nl::Rule rule{kTable, kMark, kTable};
  const auto added = nl::add_rule(*connection, rule);
  if (added) {
    (void)nl::delete_rule(*connection, rule);
    return false;
  }
  return nl::already_present(added.error());
}

// The marked traffic's table, in ip(8)'s manner.
std::set<std::string> bypass_table() {
  std::set<std::string> rows;
  auto connection = nl::Connection::open();
  if (!connection) return rows;
  for (const auto& route : nl::dump_routes(*connection).entries) {
    if (route.table_number() != kTable) continue;
    std::string row = route.type == RTN_UNREACHABLE ? "unreachable " : "";
    row += route.destination ? Ipv4Network{*route.destination, route.destination_length}.to_string()
                             : std::string("default");
    if (route.gateway) row += " via " + route.gateway->to_string();
    if (route.output_interface) row += " dev " + testing_support::route_rows::link_name(*route.output_interface);
    rows.insert(row);
  }
  return rows;
}

TEST_F(RouteTaskNetns, MarkedTrafficLeavesByThePhysicalInterfaceInBothModesUntilClear) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global ? "global mode" : "split mode");
    send(global ? configure({"0.0.0.0/0"}, {"192.168.0.0/16"}) : configure({"9.0.0.0/8", "1.0.0.0/8"}));
    EXPECT_TRUE(rule_in_place());
    // The account API has no host route: unmarked it follows the tunnel's routes, marked it
    // leaves as if the tunnel were not there. The access servers' own host routes agree.
    EXPECT_EQ(marked_way("9.9.9.9", std::nullopt), "utun9");
    EXPECT_EQ(marked_way("9.9.9.9"), "eth0");
    EXPECT_EQ(marked_way("1.1.1.1"), "eth0");
    EXPECT_EQ(marked_way("192.168.1.7"), "eth0");
    // The tunnel's own DNS server is still reached through the tunnel.
    EXPECT_EQ(marked_way("10.8.0.1"), "utun9");
    // The main table's routes that lead out (the host routes among them), none that leads in
    // but the DNS server's.
    const auto table = bypass_table();
    for (const char* row : {"default via 192.168.1.1 dev eth0", "192.168.1.0/24 dev eth0", "10.8.0.1 dev utun9",
                            "unreachable default"}) {
      EXPECT_TRUE(table.contains(row)) << row;
    }
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [](const std::string& row) { return row.find("utun9") != std::string::npos; }),
              1);

    // With the machine offline a marked packet finds no way, and never the tunnel.
    IP("link", "set", "eth0", "down");
    EXPECT_EQ(marked_way("9.9.9.9"), "No route to host (os error 113)");
    IP("link", "set", "eth0", "up");
    IP("route", "add", "default", "via", "192.168.1.1", "dev", "eth0");

    send(ro::operation::Clear{});
    EXPECT_FALSE(rule_in_place());
    EXPECT_TRUE(bypass_table().empty());
  }
}

TEST_F(RouteTaskNetns, AStartAfterACrashTakesTheRuleAndTableOfMarkedTrafficAway) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  send(configure({"0.0.0.0/0"}));
  ASSERT_TRUE(rule_in_place());
  std::string record;
  {
    std::ifstream in(record_);
    record.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(record.find("\"bypass\":{\"mark\":32287,\"priority\":32287,\"table\":32287}"), std::string::npos)
      << record;
  task_.reset();  // killed: nothing removed
  task();
  EXPECT_FALSE(rule_in_place());
  EXPECT_TRUE(bypass_table().empty());
  EXPECT_FALSE(fs::exists(record_));
}

// ---- global mode's own table ------------------------------------------------------------------------

// What ip(8) answers for a packet to `destination` (IPv4 or IPv6): the route taken, or the refusal.
std::string way(const std::string& destination, bool marked = false) {
  std::vector<std::string> command = {"ip", "route", "get", destination};
  if (destination.find(':') != std::string::npos) command.insert(command.begin() + 1, "-6");
  if (destination.starts_with("fe80:")) command.insert(command.end(), {"dev", "eth0"});
  if (marked) command.insert(command.end(), {"mark", "0x7e1f"});
  const auto output = testing_support::run_command_output(command);
  return output ? *output : "refused: " + output.error();
}

// ip(8)'s lines of global mode's rules and table, of both families.
std::string global_rules() {
  std::string rows;
  for (const char* family : {"-4", "-6"}) {
    const auto output = testing_support::run_command_output({"ip", family, "rule", "show", "priority", "32288"});
    if (output) rows += *output;
  }
  return rows;
}
std::string global_table(const char* family) {
  const auto output = testing_support::run_command_output({"ip", family, "route", "show", "table", "32288"});
  return output ? *output : std::string();
}

// A link of the machine's own network (IPv6 too), a local bridge, and the routes a DHCP server's
// classless static routes push into the main table while the tunnel is up.
void add_ipv6_and_a_bridge() {
  IP("-6", "addr", "add", "2001:db8:1::20/64", "dev", "eth0", "nodad");
  IP("-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "eth0");
  IP("link", "add", "br0", "type", "veth", "peer", "name", "br0peer");
  IP("addr", "add", "172.17.0.1/16", "dev", "br0");
  IP("link", "set", "br0peer", "up");
  IP("link", "set", "br0", "up");
}
void push_routes_through_the_gateway() {
  IP("route", "add", "198.51.100.0/24", "via", "192.168.1.1", "dev", "eth0");
  IP("route", "add", "0.0.0.0/2", "via", "192.168.1.1", "dev", "eth0");
}
// What a hostile network hands out without a gateway: a classless static route with router
// 0.0.0.0 (the DHCP client's hook adds it on-link), and a router's advertisement of 2000::/3 as
// on-link.
void push_on_link_routes() {
  IP("route", "add", "203.0.113.0/24", "dev", "eth0");
  IP("-6", "route", "add", "2000::/3", "dev", "eth0");
}

void expect_no_global_rules(const std::string& when) {
  EXPECT_EQ(global_rules(), "") << when;
  EXPECT_EQ(global_table("-4"), "") << when;
  EXPECT_EQ(global_table("-6"), "") << when;
}

TEST_F(RouteTaskNetns, GlobalModeKeepsPushedRoutesFromTakingTrafficOutAndRefusesIPv6UntilClear) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  ASSERT_NO_FATAL_FAILURE(add_ipv6_and_a_bridge());
  // "3.3.3.3" is an access server: its host route goes through the physical gateway.
  send(configure({"0.0.0.0/0"}, {"192.0.2.0/24"}));
  ASSERT_NO_FATAL_FAILURE(push_routes_through_the_gateway());
  ASSERT_NO_FATAL_FAILURE(push_on_link_routes());
  EXPECT_NE(global_rules().find("not from all fwmark 0x7e1f lookup 32288"), std::string::npos) << global_rules();
  // As following the network does: the tables made again from the main table as it is now.
  send(configure({"0.0.0.0/0"}, {"192.0.2.0/24"}));

  struct Case {
    const char* destination;
    bool marked;
    const char* leaves_by;  // a part of ip(8)'s answer
  };
  const Case cases[] = {
      // Pushed through the gateway: the tunnel all the same, but for the engine's own packets.
      {"198.51.100.7", false, "dev utun9"},
      {"23.45.67.89", false, "dev utun9"},
      {"198.51.100.7", true, "via 192.168.1.1 dev eth0"},
      {"203.0.113.9", false, "dev utun9"},
      // What the daemon itself sends outside the tunnel, and the directly connected subnets.
      {"3.3.3.3", false, "via 192.168.1.1 dev eth0"},
      {"192.0.2.9", false, "via 192.168.1.1 dev eth0"},
      {"192.168.1.7", false, "dev eth0"},
      {"172.17.0.5", false, "dev br0"},
      {"10.8.0.1", false, "dev utun9"},
      // IPv6: refused at once, the link's global prefix too (anyone's router may advertise one),
      // but for link-local; the engine's own are left to the main table.
      {"2001:db8:99::1", false, "refused"},
      {"2001:db8:1::7", false, "refused"},
      {"fe80::1", false, "dev eth0"},
      {"2001:db8:99::1", true, "dev eth0"},  // on-link by the advertisement
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + (c.marked ? " marked" : ""));
    EXPECT_NE(way(c.destination, c.marked).find(c.leaves_by), std::string::npos)
        << way(c.destination, c.marked) << "\n"
        << global_table("-4") << global_table("-6");
  }

  send(ro::operation::Clear{});
  expect_no_global_rules("after Clear");
  IP("-6", "route", "del", "2000::/3", "dev", "eth0");
  // The main table decides again, the network's pushed routes with it.
  EXPECT_NE(way("198.51.100.7").find("via 192.168.1.1 dev eth0"), std::string::npos) << way("198.51.100.7");
  EXPECT_NE(way("2001:db8:99::1").find("via 2001:db8:1::1 dev eth0"), std::string::npos) << way("2001:db8:99::1");
}

TEST_F(RouteTaskNetns, GlobalModesRulesGoWithASplitConfigureACleanupAndTheStartAfterACrash) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  send(configure({"0.0.0.0/0"}));
  ASSERT_NE(global_rules(), "");
  send(configure({"9.0.0.0/8"}));
  expect_no_global_rules("after a split-mode Configure");
  EXPECT_TRUE(rule_in_place()) << "the rule of marked traffic stays with split mode";

  send(configure({"0.0.0.0/0"}));
  ASSERT_NE(global_rules(), "");
  send(ro::operation::Cleanup{});
  expect_no_global_rules("after Cleanup");

  send(configure({"0.0.0.0/0"}));
  ASSERT_NE(global_rules(), "");
  std::string record;
  {
    std::ifstream in(record_);
    record.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(record.find("\"global\":{\"mark\":32287,\"priority\":32288,\"table\":32288}"), std::string::npos) << record;
  task_.reset();  // killed: nothing removed
  ASSERT_NE(global_rules(), "");
  task();
  expect_no_global_rules("after the start after a crash");
  EXPECT_FALSE(fs::exists(record_));
}

// The task as the daemon runs it, on its runtime with the network watch, posted to through its
// queue; the routes are read back from the kernel.
class RouteRuntimeNetns : public RouteTaskNetns {
 protected:
  static constexpr std::chrono::milliseconds kSettle{100};
  // Several times what the settle time and a Configure take, also under sanitizers.
  static constexpr std::chrono::seconds kPatience{20};
  // How long a case watches for a follow that must not come: several settle times, so a change
  // the task would follow has been followed by then. Nothing marks an absence; a slower machine
  // only weakens the check.
  static constexpr std::chrono::milliseconds kQuiet{5 * kSettle};

  void start_runtime() {
    auto settings = kernel_settings();
    settings.network_settle = kSettle;
    runtime_ = std::make_unique<ro::RouteRuntime>(1, settings);
  }
  void TearDown() override {
    if (runtime_) (void)runtime_->finish(std::chrono::seconds(5));
    runtime_.reset();
    RouteTaskNetns::TearDown();
  }
  void post(ro::RouteOperationMessage message) { ASSERT_TRUE(runtime_->sender().post(std::move(message))); }
  std::unique_ptr<ro::RouteRuntime> runtime_;
};

TEST_F(RouteRuntimeNetns, RoutesComeBackAfterTheLinkWentDownAndUpAndFollowANewGateway) {
  ASSERT_NO_FATAL_FAILURE(make_links());
  const auto before = main_table();
  telvo_protocol::log::ScopedCapture capture;
  start_runtime();
  ASSERT_NO_FATAL_FAILURE(post(configure({"0.0.0.0/0"}, {"192.0.2.0/24"})));
  const auto configured = with(before, {
                                           "3.3.3.3 via 192.168.1.1 dev eth0 proto static",
                                           "1.1.1.1 via 192.168.1.1 dev eth0 proto static",
                                           "2.2.2.2 via 192.168.1.1 dev eth0 proto static",
                                           "192.0.2.0/24 via 192.168.1.1 dev eth0 proto static",
                                           "0.0.0.0/1 via 10.8.0.1 dev utun9 proto static",
                                           "128.0.0.0/1 via 10.8.0.1 dev utun9 proto static",
                                           "100.100.100.100/30 via 10.8.0.1 dev utun9 proto static",
                                       });
  ASSERT_TRUE(testing_support::wait_until([&] { return main_table() == configured; }, kPatience));
  // Its own routes set nothing off (nothing to wait for but a quiet while past the settle time).
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(capture.sink().contains("the network changed"));

  // Suspend and resume: the kernel flushes every route through the link, DHCP brings the
  // default route back.
  IP("link", "set", "eth0", "down");
  IP("link", "set", "eth0", "up");
  IP("route", "add", "default", "via", "192.168.1.1", "dev", "eth0");
  EXPECT_TRUE(testing_support::wait_until([&] { return main_table() == configured; }, kPatience));
  // The marked traffic's table follows within the same run, just after the main table.
  EXPECT_TRUE(testing_support::wait_until([&] { return marked_way("9.9.9.9") == "eth0"; }, kPatience))
      << marked_way("9.9.9.9");
  // And global mode's: the link's subnet and the servers' way out are back in it.
  const auto global_has = [](std::initializer_list<const char*> rows) {
    const std::string table = global_table("-4");
    return std::all_of(rows.begin(), rows.end(), [&](const char* row) { return table.find(row) != std::string::npos; });
  };
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        return global_has({"192.168.1.0/24 dev eth0", "3.3.3.3 via 192.168.1.1 dev eth0"});
      },
      kPatience))
      << global_table("-4");

  // Another gateway on the same link.
  IP("route", "replace", "default", "via", "192.168.1.254", "dev", "eth0");
  auto moved = before;
  moved.erase("default via 192.168.1.1 dev eth0");
  moved.insert("default via 192.168.1.254 dev eth0");
  moved = with(moved, {
                          "3.3.3.3 via 192.168.1.254 dev eth0 proto static",
                          "1.1.1.1 via 192.168.1.254 dev eth0 proto static",
                          "2.2.2.2 via 192.168.1.254 dev eth0 proto static",
                          "192.0.2.0/24 via 192.168.1.254 dev eth0 proto static",
                          "0.0.0.0/1 via 10.8.0.1 dev utun9 proto static",
                          "128.0.0.0/1 via 10.8.0.1 dev utun9 proto static",
                          "100.100.100.100/30 via 10.8.0.1 dev utun9 proto static",
                      });
  EXPECT_TRUE(testing_support::wait_until([&] { return main_table() == moved; }, kPatience));
  EXPECT_TRUE(testing_support::wait_until([&] { return bypass_table().contains("default via 192.168.1.254 dev eth0"); },
                                          kPatience));
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        return global_has({"3.3.3.3 via 192.168.1.254 dev eth0", "192.0.2.0/24 via 192.168.1.254 dev eth0"}) &&
               global_table("-4").find("192.168.1.1 ") == std::string::npos;
      },
      kPatience))
      << global_table("-4");
  // Never a route of the main table through the gateway, the default among them.
  EXPECT_EQ(global_table("-4").find("default via"), std::string::npos) << global_table("-4");

  // One of ours deleted by another program is put back.
  IP("route", "del", "0.0.0.0/1");
  EXPECT_TRUE(testing_support::wait_until([&] { return main_table() == moved; }, kPatience));

  // Each change was followed once it had settled; the task's own changes started nothing more.
  std::this_thread::sleep_for(kQuiet);
  const auto follows = [&] {
    const auto records = capture.sink().records();
    return std::count_if(records.begin(), records.end(),
                         [](const auto& r) { return r.message == "the network changed: routes follow it"; });
  };
  const auto settled = follows();
  EXPECT_GE(settled, 3);
  EXPECT_LE(settled, 6);
  std::this_thread::sleep_for(2 * kQuiet);
  EXPECT_EQ(follows(), settled);

  // Without a tunnel nothing follows.
  ASSERT_NO_FATAL_FAILURE(post(ro::operation::Clear{}));
  ASSERT_TRUE(testing_support::wait_until([&] { return !rule_in_place(); }, kPatience));
  expect_no_global_rules("after Clear");
  IP("route", "replace", "default", "via", "192.168.1.1", "dev", "eth0");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(follows(), settled);
  EXPECT_FALSE(main_table().contains("3.3.3.3 via 192.168.1.1 dev eth0 proto static"));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testing_support::own_netns::enter(true, "needs root for a network namespace, veth pairs and a TUN device");
  return RUN_ALL_TESTS();
}
