#pragma once
// The daemon's own routing tables, each looked up by policy rules of its own before the main
// table: the one of the engine's marked traffic (bypass.hpp) and the one of everything else in
// global mode (global_table.hpp). A table is never edited by hand: each sync makes it equal to a
// plan made from what the kernel's main table says now, so it follows the network as the main
// table does and nothing of an earlier network stays in it.
#include "core_daemon/route/netlink.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace telvo_gui::core_daemon::route_operations::policy_table {

// The lowest preference there is: the last route a look-up in the table can take.
inline constexpr std::uint32_t kLastResort = 0xffffffffu;

// The destination of a listed route, of either family; a default route is listed without RTA_DST.
std::optional<netlink::Network> destination_of(const netlink::RouteEntry& entry);

// A route of the main table that a table of ours may copy: unicast, one next hop that this reader
// knows, leaving by a named interface.
bool copyable(const netlink::RouteEntry& entry);

// `entry` as a route of `table`, with what source selection needs (scope, preferred source).
netlink::TableRoute copy_into(const netlink::RouteEntry& entry, std::uint32_t table,
                              const netlink::Network& destination);

// Keeps a packet that no other route of `table` takes from falling through to the tables of
// later rules (the main table among them) while the machine has no way for it.
netlink::TableRoute unreachable_default(std::uint32_t table, std::uint8_t family);

// The routes of `family` that `table` holds, as `dump` lists them.
std::vector<netlink::TableRoute> held(std::span<const netlink::RouteEntry> dump, std::uint32_t table,
                                      std::uint8_t family);

// A kernel without the family (IPv6 turned off at boot) refuses its rules and routes so: it has
// nothing of that family to route, nor to remove.
inline bool no_such_family(const netlink::Error& error) noexcept {
  return error.os_error == EAFNOSUPPORT;
}

// Each rule in place; one that is there already, or of a family the kernel lacks, is no fault.
telvo_protocol::expected<void, netlink::Error> add_rules(netlink::Connection& connection,
                                                         std::span<const netlink::Rule> rules);

// The routes of `family` in `table`, as `dump` lists them, made equal to `wanted`: the stale ones
// out first, then what is missing. A single route the kernel refuses is logged at debug with
// `what` (the table's purpose) and left for the next sync; the refused additions are returned.
std::vector<std::pair<netlink::TableRoute, netlink::Error>> make_equal(netlink::Connection& connection,
                                                                       std::span<const netlink::RouteEntry> dump,
                                                                       std::uint32_t table, std::uint8_t family,
                                                                       std::span<const netlink::TableRoute> wanted,
                                                                       std::string_view what);

// The rules gone, and every route of `table` in each of `families`; what is gone already is no
// fault. Fails when a rule's removal or a dump fails.
telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection,
                                                      std::span<const netlink::Rule> rules, std::uint32_t table,
                                                      std::span<const std::uint8_t> families, std::string_view what);

}  // namespace telvo_gui::core_daemon::route_operations::policy_table
