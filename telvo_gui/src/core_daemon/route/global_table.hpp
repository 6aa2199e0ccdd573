#pragma once
// Global mode's table of everything but the engine's own traffic. While connected in global
// mode, a policy rule sends every packet without the engine's mark to a table of the daemon's
// own before the main table is consulted. It holds what the tunnel needs and what must stay on
// the machine's links, and nothing that leads through a gateway of the local network:
//   IPv4: the routes into the tunnel, the servers' host routes and the exclusions through the
//         physical gateway, the directly connected subnets (the physical link's, and local
//         bridges of containers and virtual machines), an unreachable default;
//   IPv6: the directly connected prefixes (link-local, the link's own prefix), an unreachable
//         default, so that programs give up on IPv6 at once and fall back to IPv4.
// So a route that another program or a DHCP server puts into the main table (a more specific
// prefix through the local gateway) cannot take the user's traffic out of the tunnel. The engine's
// marked packets are left to the rule of bypass.hpp, which comes first, and to the main table.
//
// Like the table of marked traffic (policy_table.hpp) it is rebuilt from the main table on each
// sync, never edited by hand.
#include "core_daemon/route/netlink.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <array>
#include <cstdint>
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

// The IPv4 table, given a dump of every table: of the main table, the directly connected routes,
// the routes leaving by `tun_index`, and those of `ours` (the servers' host routes and the
// exclusions, each with its gateway) as the main table holds them; then the unreachable default.
std::vector<netlink::TableRoute> plan(std::span<const netlink::RouteEntry> dump, const Settings& settings,
                                      std::uint32_t tun_index, std::span<const netlink::Route> ours);
// The IPv6 table, given an IPv6 dump: the main table's directly connected routes and the
// unreachable default.
std::vector<netlink::TableRoute> plan6(std::span<const netlink::RouteEntry> dump, const Settings& settings);

// Both rules in place and both tables made equal to their plans. Fails when the connection, a
// dump or a rule fails; a single route the kernel refuses is logged and left out.
telvo_protocol::expected<void, netlink::Error> sync(netlink::Connection& connection, const Settings& settings,
                                                    std::uint32_t tun_index, std::span<const netlink::Route> ours);

// Both rules and every route of the table, of both families, gone; what is gone already is no fault.
telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection, const Settings& settings);

}  // namespace telvo_gui::core_daemon::route_operations::global_table
