#pragma once
// The way out for the engine's own traffic. Every socket the engine opens carries one socket
// mark; while a tunnel is configured, a policy rule sends packets with that mark to a table of
// the daemon's own, which holds the machine's routes as they would be without the tunnel: its
// LAN, its physical default route, whatever else leads out by another interface. So the tunnel's
// datagrams, the account API and the engine's DNS queries never follow 0.0.0.0/1 or a split
// route into utun9, whatever becomes of the host routes when the network changes.
//
// The table is rebuilt from the main table, never edited by hand: each sync makes it equal to
// what the main table says now. Two entries are not copies: the tunnel's own DNS server keeps its
// way into the tunnel when the main table sends it there (the engine asks it first, as
// /etc/resolv.conf lists it first), and an unreachable default of the lowest preference stops a
// marked packet from falling through to the main table, and into the tunnel, while the machine
// has no way out at all.
#include "core_daemon/route/netlink.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace telvo_gui::core_daemon::route_operations::bypass {

using message::address_v4;

struct Settings {
  std::uint32_t mark = 0;  // 0: the engine marks nothing, and nothing is installed
  std::uint32_t table = 0x7e1f;
  // Before the main table's rule (32766), so marked packets never reach it.
  std::uint32_t priority = 0x7e1f;
  bool enabled() const noexcept { return mark != 0 && table != 0; }
  netlink::Rule rule() const noexcept { return {.priority = priority, .mark = mark, .table = table}; }
  friend bool operator==(const Settings&, const Settings&) = default;
};

// What the table must hold, given a dump of every table: the main table's unicast routes that
// leave by an interface other than `tun_index`, the DNS server's way into the tunnel when the
// main table's best route for it leads there, and the unreachable default.
std::vector<netlink::TableRoute> plan(std::span<const netlink::RouteEntry> dump, const Settings& settings,
                                      std::uint32_t tun_index, std::optional<address_v4> dns);

// The rule in place and the table made equal to plan(). Fails when the connection, the dump or
// the rule fails; a single route the kernel refuses is logged and left out.
telvo_protocol::expected<void, netlink::Error> sync(netlink::Connection& connection, const Settings& settings,
                                                    std::uint32_t tun_index, std::optional<address_v4> dns);

// The rule and every route of the table gone; what is gone already is no fault.
telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection, const Settings& settings);

}  // namespace telvo_gui::core_daemon::route_operations::bypass
