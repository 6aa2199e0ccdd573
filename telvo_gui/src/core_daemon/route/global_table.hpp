#pragma once
// Global mode's table of everything but the engine's own traffic. While connected in global
// mode, a policy rule sends every packet without the engine's mark to a table of the daemon's
// own before the main table is consulted. It holds what the tunnel needs and, of the machine's
// links, only what is private, and nothing that leads through a gateway of the local network:
//   IPv4: the routes into the tunnel (its half-spaces, its address block, its name server, put
//         there whatever the main table says), the servers' host routes and the exclusions
//         through the physical gateway, the parts inside private ranges of the directly
//         connected subnets and on-link routes (the physical link's, and local bridges of
//         containers and virtual machines) unless they lie within one of the tunnel's own
//         prefixes, an unreachable default;
//   IPv6: the parts inside link-local, unique-local and multicast of the directly connected
//         prefixes, an unreachable default, so that programs give up on IPv6 at once and fall
//         back to IPv4.
// A network anyone may run (a café's DHCP server, a router's advertisements) can hand out a public
// or very wide lease, or push on-link routes without a gateway; copied as they are, those would
// take the user's traffic past the tunnel in clear. So can a route another program or a DHCP
// server puts into the main table through the local gateway. The engine's marked packets are
// left to the rule of bypass.hpp, which comes first and reaches the physical gateway whatever
// the lease.
//
// Like the table of marked traffic (policy_table.hpp) it is rebuilt from the main table on each
// sync, never edited by hand.
#include "core_daemon/route/netlink.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace telvo_gui::core_daemon::route_operations::global_table {

struct Settings {
  std::uint32_t mark = 0;  // the engine's mark; 0: it marks nothing, and the rule takes every packet
  std::uint32_t table = 0x7e20;
  // After the rule of marked traffic (32287), before the main table's (32766).
  std::uint32_t priority = 0x7e20;
  bool enabled() const noexcept { return table != 0; }
  // "not fwmark MARK lookup TABLE", one for IPv4 and one for IPv6.
  std::array<netlink::Rule, 2> rules() const noexcept;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The tunnel as the table must carry it.
struct Tunnel {
  std::uint32_t index = 0;  // 0: no tunnel device
  netlink::address_v4 gateway;
  std::optional<netlink::Ipv4Network> block;  // the tunnel's address block
  std::optional<netlink::address_v4> dns;     // the tunnel's name server
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// The IPv4 table, given a dump of every table: of the main table, the routes leaving by the
// tunnel and those of `ours` (the servers' host routes and the exclusions, each with its
// gateway) as the main table holds them, the tunnel's own routes, the private parts of the
// gateway-less routes; then the unreachable default.
std::vector<netlink::TableRoute> plan(std::span<const netlink::RouteEntry> dump, const Settings& settings,
                                      const Tunnel& tunnel, std::span<const netlink::Route> ours);
// The IPv6 table, given an IPv6 dump: the private parts of the main table's directly connected
// routes but the tunnel device's (it carries IPv4 alone), and the unreachable default.
std::vector<netlink::TableRoute> plan6(std::span<const netlink::RouteEntry> dump, const Settings& settings,
                                       std::uint32_t tun_index = 0);

// Both rules in place and both tables made equal to their plans. Fails when the connection, a
// dump or a rule fails, or when the kernel refuses a route into the tunnel (the detail names it):
// the table would then send that traffic nowhere, or elsewhere. Any other single route the
// kernel refuses is logged and left out.
telvo_protocol::expected<void, netlink::Error> sync(netlink::Connection& connection, const Settings& settings,
                                                    const Tunnel& tunnel, std::span<const netlink::Route> ours);

// Both rules and every route of the table, of both families, gone; what is gone already is no fault.
telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection, const Settings& settings);

}  // namespace telvo_gui::core_daemon::route_operations::global_table
