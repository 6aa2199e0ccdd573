// What the daemon's own tables are made of (that of marked traffic, global mode's), how the record
// keeps them, and which of the kernel's notifications make the routes follow the network.
#include "core_daemon/route/bypass.hpp"
#include "core_daemon/route/global_table.hpp"
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/network_watch.hpp"
#include "core_daemon/route/route_record.hpp"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ro = telvo_gui::core_daemon::route_operations;
namespace nl = ro::netlink;
using telvo_gui::core_daemon::message::address_v4;
using telvo_gui::core_daemon::message::Ipv4Network;

// Throws on text that is not an IPv4 address, so a typing mistake in a test's table ends the test
// instead of becoming another address.
address_v4 a(const char* text) {
  return boost::asio::ip::make_address_v4(text);
}

// Interface indexes as the route entries carry them. They need not exist on the machine, as the
// plans are worked out from the entries alone.
constexpr std::uint32_t kEth0 = 2;
constexpr std::uint32_t kTun = 7;

// Builds a route as a dump of the kernel's tables would report it, static and unicast unless the
// test changes it afterwards. Without a gateway it is an on-link route.
nl::RouteEntry entry(const char* destination, std::uint8_t length, std::optional<const char*> gateway,
                     std::uint32_t interface, std::uint8_t table = RT_TABLE_MAIN) {
  nl::RouteEntry e;
  e.family = AF_INET;
  e.destination_length = length;
  e.table = table;
  e.protocol = RTPROT_STATIC;
  e.type = RTN_UNICAST;
  // A default route has no destination, so the text passed with length 0 is ignored and the field
  // stays unset.
  if (length != 0) e.destination = a(destination);
  if (gateway) e.gateway = a(*gateway);
  e.output_interface = interface;
  return e;
}

// The IPv6 counterpart fills destination6 and gateway6. Its priority of 256 reappears as "metric
// 256" in the expected rows.
nl::RouteEntry entry6(const char* destination, std::uint8_t length, std::optional<const char*> gateway,
                      std::uint32_t interface, std::uint8_t table = RT_TABLE_MAIN) {
  nl::RouteEntry e;
  e.family = AF_INET6;
  e.destination_length = length;
  e.table = table;
  e.protocol = RTPROT_KERNEL;
  e.type = RTN_UNICAST;
  e.priority = 256;
  if (length != 0) e.destination6 = boost::asio::ip::make_address_v6(destination);
  if (gateway) e.gateway6 = boost::asio::ip::make_address_v6(*gateway);
  e.output_interface = interface;
  return e;
}

// Writes planned routes as short text lines, so that a failed comparison can be read. The table is
// named just when it differs from `home`, whose default 32287 is 0x7e1f, the mark used throughout
// these tests.
std::vector<std::string> rows(const std::vector<nl::TableRoute>& routes, std::uint32_t home = 32287) {
  std::vector<std::string> out;
  for (const auto& r : routes) {
    std::string row = r.type == RTN_UNREACHABLE ? "unreachable " : "";
    row += r.destination.prefix_length == 0 ? "default" : r.destination.to_string();
    if (r.gateway) row += " via " + r.gateway->to_string();
    if (r.output_interface) row += " dev " + std::to_string(*r.output_interface);
    if (r.priority) row += " metric " + std::to_string(*r.priority);
    if (r.table != home) row += " table " + std::to_string(r.table);
    out.push_back(row);
  }
  return out;
}

TEST(BypassPlan, CopiesWhatLeadsOutKeepsTheDnsServersWayInAndEndsUnreachable) {
  nl::RouteEntry lan = entry("192.168.1.0", 24, std::nullopt, kEth0);
  lan.scope = RT_SCOPE_LINK;
  lan.protocol = RTPROT_KERNEL;
  lan.preferred_source = a("192.168.1.20");
  nl::RouteEntry metric = entry("0.0.0.0", 0, "192.168.1.1", kEth0);
  metric.priority = 600;
  // A route with several next hops, marked by its flag; it has no place in the expected rows, nor
  // has the blackhole below.
  nl::RouteEntry multipath = entry("172.16.0.0", 12, std::nullopt, kEth0);
  multipath.multipath = true;
  nl::RouteEntry blackhole = entry("203.0.113.0", 24, std::nullopt, kEth0);
  blackhole.type = RTN_BLACKHOLE;
  // Mixes routes to be copied with ones to be passed over: those into the tunnel, the multipath
  // and blackhole routes, and two from tables other than main. Order counts, since the copies are
  // expected in the order of the dump.
  const std::vector<nl::RouteEntry> dump = {
      metric,
      lan,
      entry("0.0.0.0", 1, "10.8.0.1", kTun),
      entry("128.0.0.0", 1, "10.8.0.1", kTun),
      entry("10.8.0.0", 24, std::nullopt, kTun),
      entry("198.51.100.7", 32, "192.168.1.1", kEth0),
      multipath,
      blackhole,
      entry("192.168.1.20", 32, std::nullopt, kEth0, RT_TABLE_LOCAL),
      entry("0.0.0.0", 0, "10.9.9.9", kEth0, 100),
  };
  const ro::bypass::Settings settings{0x7e1f};
  struct Case {
    const char* name;
    std::optional<const char*> dns;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> out = {"default via 192.168.1.1 dev 2 metric 600", "192.168.1.0/24 dev 2",
                                        "198.51.100.7 via 192.168.1.1 dev 2"};
  // Puts a case's extra rows between the copies and the closing unreachable route. That route has
  // the largest 32-bit metric, so any other default is preferred. Without it, a lookup that found
  // nothing here would go on to later rules and the main table, whose half-space routes lead into
  // the tunnel.
  auto with = [&](std::vector<std::string> extra) {
    auto all = out;
    all.insert(all.end(), extra.begin(), extra.end());
    all.push_back("unreachable default metric 4294967295");
    return all;
  };
  const Case cases[] = {
      // The most specific route into the tunnel, through its gateway.
      {"dns through a half-space route", "223.5.5.5", with({"223.5.5.5 via 10.8.0.1 dev 7"})},
      {"dns on the tunnel's own network", "10.8.0.53", with({"10.8.0.53 dev 7"})},
      // The main table sends it out anyway: the copies already do.
      {"dns on the LAN", "192.168.1.1", with({})},
      {"no dns", std::nullopt, with({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dns = c.dns ? std::optional(a(*c.dns)) : std::nullopt;
    EXPECT_EQ(rows(ro::bypass::plan(dump, settings, kTun, dns)), c.expected);
  }
  // Copies keep what source selection needs.
  const auto plan = ro::bypass::plan(dump, settings, kTun, std::nullopt);
  // Index 1 is the LAN route, second in the dump. A copy that lost its preferred source could make
  // the kernel choose another local address for the packets.
  EXPECT_EQ(plan[1].scope, RT_SCOPE_LINK);
  EXPECT_EQ(plan[1].preferred_source, a("192.168.1.20"));
}

// A network that pushed routes of its own into the main table (as a DHCP server's classless
// static routes do) while the tunnel was up in global mode.
TEST(GlobalPlan, HoldsTheTunnelOurRoutesAndTheConnectedSubnetsButNoOtherGatewaysRoute) {
  constexpr std::uint32_t kBridge = 5;
  nl::RouteEntry lan = entry("192.168.1.0", 24, std::nullopt, kEth0);
  lan.scope = RT_SCOPE_LINK;
  lan.protocol = RTPROT_KERNEL;
  lan.preferred_source = a("192.168.1.20");
  nl::RouteEntry bridge = entry("172.17.0.0", 16, std::nullopt, kBridge);
  bridge.scope = RT_SCOPE_LINK;
  nl::RouteEntry physical_default = entry("0.0.0.0", 0, "192.168.1.1", kEth0);
  physical_default.priority = 600;
  nl::RouteEntry multipath = entry("172.16.0.0", 12, std::nullopt, kEth0);
  multipath.multipath = true;
  // This entry has no gateway field and would look like an on-link route; the `indirect` flag is
  // what tells that a next hop is involved, and it must keep the route out of the plan.
  nl::RouteEntry through_ipv6_neighbour = entry("198.18.0.0", 15, std::nullopt, kEth0);
  through_ipv6_neighbour.indirect = true;
  nl::RouteEntry blackhole = entry("203.0.113.0", 24, std::nullopt, kEth0);
  blackhole.type = RTN_BLACKHOLE;
  const std::vector<nl::RouteEntry> dump = {
      physical_default,
      lan,
      bridge,
      entry("0.0.0.0", 1, "10.8.0.1", kTun),
      entry("128.0.0.0", 1, "10.8.0.1", kTun),
      entry("10.8.0.0", 24, std::nullopt, kTun),
      entry("198.51.100.7", 32, "192.168.1.1", kEth0),  // the access server's host route
      entry("192.0.2.0", 24, "192.168.1.1", kEth0),     // an exclusion
      entry("198.51.100.0", 24, "192.168.1.1", kEth0),  // pushed by the network
      entry("0.0.0.0", 2, "192.168.1.1", kEth0),        // pushed by the network
      entry("192.0.2.0", 24, "192.168.1.254", kEth0),   // the exclusion's prefix, another gateway
      multipath,
      through_ipv6_neighbour,
      blackhole,
      entry("192.168.1.20", 32, std::nullopt, kEth0, RT_TABLE_LOCAL),
      entry("0.0.0.0", 0, "10.9.9.9", kEth0, 100),
  };
  const std::vector<nl::Route> ours = {
      {Ipv4Network{a("198.51.100.7"), 32}, a("192.168.1.1"), std::nullopt},
      {Ipv4Network{a("192.0.2.0"), 24}, a("192.168.1.1"), std::nullopt},
  };
  const ro::global_table::Settings settings{0x7e1f};
  const ro::global_table::Tunnel tunnel{kTun, a("10.8.0.1"), Ipv4Network{a("10.8.0.0"), 24}, a("10.8.0.1")};
  // The order is part of the check: the tunnel's routes, ours, the host route into the tunnel, the
  // connected subnets in dump order, and the unreachable default.
  const std::vector<std::string> expected = {
      "0.0.0.0/1 via 10.8.0.1 dev 7",
      "128.0.0.0/1 via 10.8.0.1 dev 7",
      "10.8.0.0/24 dev 7",
      "198.51.100.7 via 192.168.1.1 dev 2",
      "192.0.2.0/24 via 192.168.1.1 dev 2",
      "10.8.0.1 dev 7",
      "192.168.1.0/24 dev 2",
      "172.17.0.0/16 dev 5",
      "unreachable default metric 4294967295",
  };
  EXPECT_EQ(rows(ro::global_table::plan(dump, settings, tunnel, ours), settings.table), expected);
  // Without a tunnel device recorded nothing leads into it, and only our routes leave by a gateway.
  const std::vector<std::string> without_tunnel = {"198.51.100.7 via 192.168.1.1 dev 2",
                                                   "192.0.2.0/24 via 192.168.1.1 dev 2",
                                                   "192.168.1.0/24 dev 2",
                                                   "172.17.0.0/16 dev 5",
                                                   "10.8.0.0/24 dev 7",
                                                   "unreachable default metric 4294967295"};
  EXPECT_EQ(rows(ro::global_table::plan(dump, settings, ro::global_table::Tunnel{}, ours), settings.table),
            without_tunnel);
  const auto plan = ro::global_table::plan(dump, settings, tunnel, ours);
  // Guards the index below: the LAN route is the seventh row, after five tunnel and own routes and
  // the host route.
  ASSERT_GT(plan.size(), 6u);
  EXPECT_EQ(plan[6].scope, RT_SCOPE_LINK);
  EXPECT_EQ(plan[6].preferred_source, a("192.168.1.20"));

  const std::vector<nl::RouteEntry> dump6 = {
      entry6("::", 0, "fe80::1", kEth0),
      entry6("2001:db8:1::", 64, std::nullopt, kEth0),  // the link's global prefix
      entry6("fe80::", 64, std::nullopt, kEth0),
      entry6("2001:db8:99::", 48, "fe80::1", kEth0),  // a route of the router's advertisement
      entry6("::1", 128, std::nullopt, 1, RT_TABLE_LOCAL),
      entry("192.168.1.0", 24, std::nullopt, kEth0),
  };
  // Of six entries one survives. The default and the /48 go through a router, the global /64 is
  // not private, ::1 is in the local table and the last entry is IPv4.
  const std::vector<std::string> expected6 = {"fe80::/64 dev 2 metric 256", "unreachable default metric 4294967295"};
  const auto planned6 = ro::global_table::plan6(dump6, settings);
  EXPECT_EQ(rows(planned6, settings.table), expected6);
  ASSERT_FALSE(planned6.empty());
  // rows() prints "default" for both families, so the text alone would not show an IPv4 route
  // closing the IPv6 table.
  EXPECT_TRUE(planned6.back().destination.address.is_v6());
}

// What a hostile local network hands out: a lease or on-link route (no gateway) over public or
// very wide ranges, or over the tunnel's own block. Only the private parts stay outside, never
// over the tunnel's own; the tunnel's routes are in the table whatever the main table holds.
TEST(GlobalPlan, AHostileNetworksLeasesAndOnLinkRoutesKeepOnlyTheirPrivatePartsOutside) {
  // Link scope and no gateway: what the kernel holds for a leased subnet, and for a static route
  // handed out with router 0.0.0.0.
  const auto on_link = [](const char* destination, std::uint8_t length) {
    nl::RouteEntry e = entry(destination, length, std::nullopt, kEth0);
    e.scope = RT_SCOPE_LINK;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<nl::RouteEntry> network;  // besides the tunnel's routes
    std::vector<std::string> outside;     // rows of the table that leave by the link
  };
  const Case cases[] = {
      {"a classless static route to a public /24 with router 0.0.0.0", {on_link("23.45.67.0", 24)}, {}},
      {"four on-link quarters of the address space",
       {on_link("0.0.0.0", 2), on_link("64.0.0.0", 2), on_link("128.0.0.0", 2), on_link("192.0.0.0", 2)},
       {"10.0.0.0/8 dev 2", "100.64.0.0/10 dev 2", "172.16.0.0/12 dev 2", "169.254.0.0/16 dev 2",
        "192.168.0.0/16 dev 2", "224.0.0.0/4 dev 2"}},
      {"a lease of a public /8", {on_link("23.0.0.0", 8)}, {}},
      {"a lease with a /1 netmask, over a half-space",
       {on_link("128.0.0.0", 1)},
       {"172.16.0.0/12 dev 2", "192.168.0.0/16 dev 2", "169.254.0.0/16 dev 2", "224.0.0.0/4 dev 2"}},
      {"a lease inside the tunnel's address block", {on_link("10.8.0.0", 25)}, {}},
      {"a private lease holding the tunnel's block", {on_link("10.0.0.0", 8)}, {"10.0.0.0/8 dev 2"}},
      {"a private home network", {on_link("192.168.1.0", 24)}, {"192.168.1.0/24 dev 2"}},
  };
  const ro::global_table::Settings settings{0x7e1f};
  const ro::global_table::Tunnel tunnel{kTun, a("10.8.0.1"), Ipv4Network{a("10.8.0.0"), 24}, a("10.8.0.53")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tunnel's half-space routes may be missing from the main table (a /1 lease holds one).
    std::vector<nl::RouteEntry> dump = c.network;
    dump.push_back(entry("10.8.0.0", 24, std::nullopt, kTun));
    const auto planned = rows(ro::global_table::plan(dump, settings, tunnel, {}), settings.table);
    // Rows are picked by their device, so this comparison covers exactly what leaves by the link;
    // the tunnel's rows are looked up one by one afterwards, wherever they stand.
    std::vector<std::string> outside;
    for (const auto& row : planned) {
      if (row.ends_with(" dev 2")) outside.push_back(row);
    }
    EXPECT_EQ(outside, c.outside);
    for (const char* own : {"0.0.0.0/1 via 10.8.0.1 dev 7", "128.0.0.0/1 via 10.8.0.1 dev 7", "10.8.0.0/24 dev 7",
                            "10.8.0.53 via 10.8.0.1 dev 7", "unreachable default metric 4294967295"}) {
      EXPECT_NE(std::find(planned.begin(), planned.end(), own), planned.end()) << own;
    }
  }
  // IPv6: a router's advertisement of 2000::/3 on-link, the link's global prefix, a unique-local
  // prefix and link-local; only the last two stay outside.
  const std::vector<nl::RouteEntry> dump6 = {
      entry6("2000::", 3, std::nullopt, kEth0),
      entry6("2001:db8:77::", 64, std::nullopt, kEth0),
      entry6("fd00:1::", 64, std::nullopt, kEth0),
      entry6("fe80::", 64, std::nullopt, kEth0),
      entry6("::", 0, std::nullopt, kEth0),  // an on-link default
      entry6("fe80::", 64, std::nullopt, kTun),  // the tunnel device's own, which carries no IPv6
  };
  // The on-link default is cut to three blocks, fe80::/10, fc00::/7 and ff00::/8, while 2000::/3
  // holds none of them and vanishes. Passing the tunnel's device is what removes its own
  // fe80::/64.
  EXPECT_EQ(rows(ro::global_table::plan6(dump6, settings, kTun), settings.table),
            (std::vector<std::string>{"fd00:1::/64 dev 2 metric 256", "fe80::/64 dev 2 metric 256",
                                      "fe80::/10 dev 2 metric 256", "fc00::/7 dev 2 metric 256",
                                      "ff00::/8 dev 2 metric 256", "unreachable default metric 4294967295"}));
}

TEST(GlobalPlan, TheRulesLeaveTheEnginesMarkAloneInBothFamilies) {
  const ro::global_table::Settings settings{0x7e1f};
  const auto rules = settings.rules();
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& rule : rules) {
    EXPECT_EQ(rule.mark, 0x7e1fu);
    // An inverted rule matches packets that do not carry the mark. Marked ones meet the bypass
    // rule first, as its priority is the lower number (32287 before 32288), and are not caught by
    // this one.
    EXPECT_TRUE(rule.invert);
    EXPECT_EQ(rule.table, 32288u);
    // Between the rule of marked traffic and the main table's.
    EXPECT_GT(rule.priority, ro::bypass::Settings{0x7e1f}.priority);
    // 32766 is the priority of Linux's standard rule for the main table. A rule with a larger
    // number would be asked after it, when the main table had already answered.
    EXPECT_LT(rule.priority, 32766u);
  }
  EXPECT_EQ(rules[0].family, AF_INET);
  EXPECT_EQ(rules[1].family, AF_INET6);
}

TEST(BypassRecord, TheRuleIsRecordedAndAnOlderRecordWithoutItStillReads) {
  ro::route_record::Leftovers leftovers;
  leftovers.gateway = a("10.0.0.1");
  // Mark, table and priority all differ, so two fields swapped in writing or reading would change
  // the text or break the round trip.
  leftovers.bypass = ro::bypass::Settings{0x7e1f, 100, 200};
  const auto text = ro::route_record::to_json(leftovers);
  // The keys come out in alphabetical order and the mark as a decimal number: 0x7e1f is 32287.
  EXPECT_EQ(text, R"({"bypass":{"mark":32287,"priority":200,"table":100},"exclude_routes":[],"gateway":"10.0.0.1","servers":[]})");
  EXPECT_EQ(ro::route_record::from_json(text), leftovers);
  EXPECT_FALSE(leftovers.empty());

  const auto older = ro::route_record::from_json(R"({"gateway":"10.0.0.1","servers":["1.1.1.1"]})");
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(older->bypass.has_value());

  // A malformed bypass makes the whole record unreadable instead of being skipped: a number in
  // place of an object, a missing priority, a negative mark, and 4294967296, one more than 32 bits
  // can hold.
  for (const char* bad : {R"({"gateway":"10.0.0.1","bypass":7})", R"({"gateway":"10.0.0.1","bypass":{"mark":1,"table":2}})",
                          R"({"gateway":"10.0.0.1","bypass":{"mark":-1,"table":2,"priority":3}})",
                          R"({"gateway":"10.0.0.1","bypass":{"mark":4294967296,"table":2,"priority":3}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ro::route_record::from_json(bad).has_value());
  }
}

TEST(GlobalRecord, GlobalModesRulesAndWhatItHoldsOutOfTheResolverFileAreRecordedAndOlderRecordsStillRead) {
  ro::route_record::Leftovers leftovers;
  leftovers.gateway = a("10.0.0.1");
  leftovers.dns = a("10.8.0.1");
  leftovers.dns_rotate_held = true;
  leftovers.dns_servers_held = {"192.168.1.1", "fe80::1%eth0"};
  leftovers.bypass = ro::bypass::Settings{0x7e1f};
  // From the mark alone, global mode takes table and priority 32288, one above the 32287 of the
  // bypass, so the two sets of rules and routes do not collide.
  leftovers.global = ro::global_table::Settings{0x7e1f};
  const auto text = ro::route_record::to_json(leftovers);
  EXPECT_EQ(text, R"({"bypass":{"mark":32287,"priority":32287,"table":32287},"dns":"10.8.0.1","dns_rotate_held":true,)"
                  R"("dns_servers_held":["192.168.1.1","fe80::1%eth0"],)"
                  R"("exclude_routes":[],"gateway":"10.0.0.1","global":{"mark":32287,"priority":32288,"table":32288},)"
                  R"("servers":[]})");
  EXPECT_EQ(ro::route_record::from_json(text), leftovers);

  ro::route_record::Leftovers only_global;
  only_global.gateway = a("10.0.0.1");
  // A gateway alone leaves nothing to undo, so such a record counts as empty. Adding the global
  // settings must change that, or their rules would be overlooked at cleanup.
  EXPECT_TRUE(only_global.empty());
  only_global.global = ro::global_table::Settings{0x7e1f};
  EXPECT_FALSE(only_global.empty());

  // Fields missing from an older record read as "nothing held" and do not make it invalid.
  const auto older = ro::route_record::from_json(R"({"gateway":"10.0.0.1","dns":"10.8.0.1","servers":[]})");
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(older->global.has_value());
  EXPECT_FALSE(older->dns_rotate_held);
  EXPECT_TRUE(older->dns_servers_held.empty());
  // Held only with the name server entry it went out with.
  const auto no_dns =
      ro::route_record::from_json(R"({"gateway":"10.0.0.1","dns_rotate_held":true,"dns_servers_held":["1.1.1.1"]})");
  ASSERT_TRUE(no_dns.has_value());
  EXPECT_FALSE(no_dns->dns_rotate_held);
  EXPECT_TRUE(no_dns->dns_servers_held.empty());

  // A held server must be one address, with a zone after "%" that is not empty. The entries belong
  // to a line-based file, so a line break inside one would add a line of its own, such as another
  // name server or an option.
  for (const char* bad :
       {R"({"gateway":"10.0.0.1","global":[]})", R"({"gateway":"10.0.0.1","global":{"mark":1,"priority":2}})",
        R"({"gateway":"10.0.0.1","global":{"mark":1,"table":2,"priority":-3}})",
        R"({"gateway":"10.0.0.1","dns":"10.8.0.1","dns_rotate_held":1})",
        R"({"gateway":"10.0.0.1","dns":"10.8.0.1","dns_servers_held":"1.1.1.1"})",
        R"({"gateway":"10.0.0.1","dns":"10.8.0.1","dns_servers_held":[1]})",
        R"({"gateway":"10.0.0.1","dns":"10.8.0.1","dns_servers_held":["1.1.1.1\nnameserver 9.9.9.9"]})",
        R"({"gateway":"10.0.0.1","dns":"10.8.0.1","dns_servers_held":["fe80::1%"]})",
        R"({"gateway":"10.0.0.1","dns":"10.8.0.1","dns_servers_held":["fe80::1%eth0\noptions rotate"]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ro::route_record::from_json(bad).has_value());
  }
}

// The tunnel's link that systemd-resolved was told of alone keeps a record, for it is reverted
// by the start after a crash.
TEST(ResolvedRecord, TheLinkResolvedWasToldOfIsRecordedAndRead) {
  ro::route_record::Leftovers leftovers;
  leftovers.gateway = a("10.0.0.1");
  EXPECT_TRUE(leftovers.empty());
  // An interface index is enough to make the record count as non-empty, although no route, server
  // or rule is listed.
  leftovers.resolved_link = 7;
  EXPECT_FALSE(leftovers.empty());
  const auto text = ro::route_record::to_json(leftovers);
  EXPECT_EQ(text, R"({"exclude_routes":[],"gateway":"10.0.0.1","resolved_link":7,"servers":[]})");
  EXPECT_EQ(ro::route_record::from_json(text), leftovers);
  // Interface indexes start at 1, so 0 is refused along with negative numbers, text and values
  // beyond 32 bits.
  for (const char* bad : {R"({"gateway":"10.0.0.1","resolved_link":0})", R"({"gateway":"10.0.0.1","resolved_link":-1})",
                          R"({"gateway":"10.0.0.1","resolved_link":"7"})",
                          R"({"gateway":"10.0.0.1","resolved_link":4294967296})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ro::route_record::from_json(bad).has_value());
  }
}

// ---- notifications --------------------------------------------------------------------------------

struct Message {
  // Netlink headers are laid over these bytes and contain 32-bit fields, hence the alignment to 4.
  alignas(4) std::array<std::byte, 256> buffer{};
  nlmsghdr* header = nullptr;
};

// Begins a message with the netlink header and the family's own header after it. Attributes are
// appended behind both, so this call has to come first. Port 0 marks the kernel itself as the
// origin; another number names the socket whose request caused the change.
template <class FamilyHeader>
FamilyHeader* start(Message& m, std::uint16_t type, std::uint32_t port = 0) {
  m.header = mnl_nlmsg_put_header(m.buffer.data());
  m.header->nlmsg_type = type;
  m.header->nlmsg_pid = port;
  return static_cast<FamilyHeader*>(mnl_nlmsg_put_extra_header(m.header, sizeof(FamilyHeader)));
}

// The default flags describe a link that is up and running; passing 0 describes one that is down.
Message link(std::uint16_t type, const char* name, unsigned flags = IFF_UP | IFF_RUNNING, std::uint32_t port = 0) {
  Message m;
  start<ifinfomsg>(m, type, port)->ifi_flags = flags;
  mnl_attr_put_strz(m.header, IFLA_IFNAME, name);
  return m;
}

// Defaults describe a global IPv4 address gained on eth0, so a case spells out just what makes it
// different.
struct Address {
  std::uint16_t type = RTM_NEWADDR;
  std::uint8_t family = AF_INET;
  const char* label = nullptr;
  std::uint8_t scope = RT_SCOPE_UNIVERSE;
  // Sent as the kernel sends it: an IPv4 address as IFA_LOCAL and IFA_ADDRESS, an IPv6 one as
  // IFA_ADDRESS alone. None when null.
  const char* address = nullptr;
  std::uint8_t prefix_length = 24;
  std::uint32_t index = kEth0;
  std::uint32_t port = 0;
};

Message address(const Address& fields) {
  Message m;
  auto* header = start<ifaddrmsg>(m, fields.type, fields.port);
  header->ifa_family = fields.family;
  header->ifa_scope = fields.scope;
  header->ifa_prefixlen = fields.prefix_length;
  header->ifa_index = fields.index;
  if (fields.address != nullptr) {
    const auto parsed = boost::asio::ip::make_address(fields.address);
    if (parsed.is_v4()) {
      const auto bytes = parsed.to_v4().to_bytes();
      mnl_attr_put(m.header, IFA_ADDRESS, bytes.size(), bytes.data());
      mnl_attr_put(m.header, IFA_LOCAL, bytes.size(), bytes.data());
    } else {
      const auto bytes = parsed.to_v6().to_bytes();
      mnl_attr_put(m.header, IFA_ADDRESS, bytes.size(), bytes.data());
    }
  }
  if (fields.label != nullptr) mnl_attr_put_strz(m.header, IFA_LABEL, fields.label);
  return m;
}

// Unless told otherwise, the route comes from port 4242, which stands for another program.
Message route(std::uint16_t type, std::uint8_t length, std::uint32_t table, std::uint32_t port = 4242) {
  Message m;
  auto* header = start<rtmsg>(m, type, port);
  header->rtm_family = AF_INET;
  header->rtm_dst_len = length;
  // The header's table field is 8 bits wide, so 32287 does not fit. Such a route says
  // "unspecified" there and carries its number in RTA_TABLE, which a reader must prefer to see the
  // right table.
  header->rtm_table = table < 256 ? static_cast<std::uint8_t>(table) : std::uint8_t{RT_TABLE_UNSPEC};
  mnl_attr_put_u32(m.header, RTA_TABLE, table);
  return m;
}

TEST(NetworkWatch, OnlyChangesOfTheWayOutMatter) {
  // A port of this process's own: what a route-netlink connection was just bound to.
  auto own = nl::Connection::open();
  ASSERT_TRUE(own.has_value());
  // The kernel assigns the port when the socket is bound, so it cannot be a constant. A dump reply
  // carries it in nlmsg_pid, just as a notification about this socket's own changes would.
  const std::uint32_t ours = [&] {
    // The notification names the requester's port: reading it back from a route dump reply.
    std::uint32_t port = 0;
    std::array<std::byte, nl::kRequestBufferSize> request{};
    (void)own->exchange(nl::build_route_dump(request), nl::Connection::Answer::Dump,
                        [&](const nlmsghdr* reply) { port = reply->nlmsg_pid; });
    return port;
  }();
  struct Case {
    const char* name;
    Message message;
    bool matters;
  };
  // The same event may be judged either way depending on its sender. The tunnel set down, its
  // address removed or a route deleted matters when another program did it, and is ignored when
  // the port is ours, or the daemon would react to its own work.
  const Case cases[] = {
      {"the link went down or came up", link(RTM_NEWLINK, "eth0", 0), true},
      {"a link went away", link(RTM_DELLINK, "wlan0"), true},
      {"the tunnel device set up", link(RTM_NEWLINK, "utun9"), false},
      {"the tunnel device set down by another program", link(RTM_NEWLINK, "utun9", 0), true},
      {"the tunnel device set down by ourselves", link(RTM_NEWLINK, "utun9", 0, ours), false},
      {"the tunnel device gone", link(RTM_DELLINK, "utun9", 0), false},
      {"an address lost", address({.type = RTM_DELADDR, .label = "eth0"}), true},
      {"an address gained", address({.label = "eth0"}), true},
      {"the tunnel's address", address({.label = "utun9", .index = kTun}), false},
      {"the tunnel's address lost to another program", address({.type = RTM_DELADDR, .label = "utun9", .index = kTun}),
       true},
      {"the tunnel's address taken away by ourselves",
       address({.type = RTM_DELADDR, .label = "utun9", .index = kTun, .port = ours}), false},
      {"a link-local IPv6 address", address({.family = AF_INET6, .scope = RT_SCOPE_LINK}), false},
      {"a global IPv6 address: the link's prefix", address({.family = AF_INET6}), true},
      {"a global IPv6 address lost", address({.type = RTM_DELADDR, .family = AF_INET6}), true},
      {"a new default route", route(RTM_NEWROUTE, 0, RT_TABLE_MAIN), true},
      {"the default route gone", route(RTM_DELROUTE, 0, RT_TABLE_MAIN), true},
      {"a route deleted by another program", route(RTM_DELROUTE, 1, RT_TABLE_MAIN), true},
      {"a route added by another program", route(RTM_NEWROUTE, 24, RT_TABLE_MAIN), false},
      {"a route of another table", route(RTM_DELROUTE, 0, 32287), false},
      {"a deletion of our own", route(RTM_DELROUTE, 32, RT_TABLE_MAIN, ours), false},
      {"a route of our own", route(RTM_NEWROUTE, 0, RT_TABLE_MAIN, ours), false},
  };
  // Zero would mean that no reply was read. It is also the kernel's port, so the cases of
  // "ourselves" would no longer differ from the others.
  ASSERT_NE(ours, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ro::network_watch::matters(c.message.header, "utun9"), c.matters);
  }
}

TEST(NetworkWatch, AnAddressRenewedWithItsLifetimesAloneDoesNotMatter) {
  // Each notification is sent once per expectation, in a row, as router advertisements and lease
  // renewals send it again and again.
  struct Step {
    const char* name;
    Message message;
    // One expectation for each time the message is delivered; the length of the list is the number
    // of repeats.
    std::vector<bool> matters;
  };
  const Step steps[] = {
      {"a lease gained, then renewed", address({.label = "eth0", .address = "192.168.1.20"}), {true, false}},
      {"its prefix changed", address({.label = "eth0", .address = "192.168.1.20", .prefix_length = 16}), {true, false}},
      {"the same address on another link", address({.label = "wlan0", .address = "192.168.1.20", .index = 3}), {true}},
      {"lost", address({.type = RTM_DELADDR, .label = "eth0", .address = "192.168.1.20", .prefix_length = 16}), {true}},
      {"gained again", address({.label = "eth0", .address = "192.168.1.20", .prefix_length = 16}), {true, false}},
      {"a global IPv6 address renewed by every router advertisement",
       address({.family = AF_INET6, .address = "2001:db8:1::5", .prefix_length = 64}),
       {true, false, false, false, false}},
      {"a link-local IPv6 address",
       address({.family = AF_INET6, .scope = RT_SCOPE_LINK, .address = "fe80::5", .prefix_length = 64}),
       {false, false}},
      {"the tunnel's address", address({.label = "utun9", .address = "10.8.0.2", .index = kTun}), {false, false}},
      {"an address the book cannot name", address({.label = "eth0"}), {true, true}},
  };
  // Shared by all the steps and by the socket check after them; a new book per step would make
  // each known address look new.
  ro::network_watch::AddressBook book;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (std::size_t time = 0; time < step.matters.size(); ++time) {
      SCOPED_TRACE(time);
      EXPECT_EQ(ro::network_watch::matters(step.message.header, "utun9", book), step.matters[time]);
    }
  }

  // What comes through the watch's socket is weighed the same way.
  std::array<int, 2> pair{};
  // A local datagram pair takes the place of the netlink socket. Datagrams keep message
  // boundaries, so each send arrives as one whole notification.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  // This address has not appeared in the steps above, so the first delivery is news and the second
  // a mere renewal.
  const auto renewed = address({.family = AF_INET6, .address = "2001:db8:2::5", .prefix_length = 64});
  for (const bool expected : {true, false}) {
    ASSERT_EQ(::send(pair[1], renewed.buffer.data(), renewed.header->nlmsg_len, MSG_NOSIGNAL),
              static_cast<ssize_t>(renewed.header->nlmsg_len));
    EXPECT_EQ(ro::network_watch::drain(pair[0], "utun9", book), expected);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(NetworkWatch, TheAddressBookStartsOverWhenFull) {
  // Spreads the number over the last two bytes to make distinct addresses: 258 gives 10.0.1.2.
  const auto nth = [](std::size_t n) {
    ro::network_watch::AddressBook::Address address{.index = kEth0, .family = AF_INET, .prefix_length = 24};
    address.bytes[0] = 10;
    address.bytes[2] = static_cast<std::uint8_t>(n >> 8);
    address.bytes[3] = static_cast<std::uint8_t>(n);
    return address;
  };
  ro::network_watch::AddressBook book;
  constexpr auto capacity = ro::network_watch::AddressBook::kCapacity;
  for (std::size_t n = 0; n < capacity; ++n) ASSERT_TRUE(book.learn(nth(n)));
  EXPECT_EQ(book.size(), capacity);
  // A known address is recognised even when the book is full, and does not make it start over.
  EXPECT_FALSE(book.learn(nth(0)));
  // One more, and those known before cost a pass each when next renewed.
  EXPECT_TRUE(book.learn(nth(capacity)));
  // The book does not grow past its capacity: the address that found no room cleared it and is now
  // the single entry, so the first address counts as new again.
  EXPECT_EQ(book.size(), 1u);
  EXPECT_TRUE(book.learn(nth(0)));
}

}  // namespace
