/*
 * Makes one routing table hold exactly a wanted set of routes, and adds or takes away the rules
 * given with it. The kernel's dump is narrowed to one table and family, both sides are reduced to
 * comparable tuples, and only the differences are deleted or added. Entries of the main table can
 * be turned into routes for another table on the way. Teardown uses the same comparison with
 * nothing wanted. No state is kept between calls, so the result is only as fresh as the dump
 * passed in.
 */
#include "core_daemon/route/policy_table.hpp"

#include "telvo_protocol/common/log.hpp"

#include <linux/rtnetlink.h>

#include <cerrno>
#include <set>
#include <tuple>

namespace telvo_gui::core_daemon::route_operations::policy_table {
namespace {

using netlink::address_v4;
using netlink::address_v6;
using netlink::Ipv4Network;
using netlink::RouteEntry;
using netlink::TableRoute;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

// Equal as the kernel keeps them. The protocol is only a tag; a metric of 0 is listed without
// RTA_PRIORITY; an IPv6 route that refuses is listed on the loopback device, whatever it was
// added with, so only a unicast route's interface tells it apart.
auto identity(const TableRoute& route) {
  // The table number is left out, so both sides of a comparison must already belong to the same
  // table.
  return std::make_tuple(route.destination.address, route.destination.prefix_length, route.gateway,
                         route.type == RTN_UNICAST ? route.output_interface.value_or(0) : 0u,
                         route.priority.value_or(0), route.preferred_source, route.scope, route.type);
}
using Identity = decltype(identity(TableRoute{}));

// A delete refused for one of these reasons has nothing left to do, which lets teardown be
// repeated.
bool gone_already(const netlink::Error& error) noexcept {
  return netlink::missing(error) || error.os_error == ENOENT || no_such_family(error);
}

}  // namespace

std::optional<netlink::Network> destination_of(const RouteEntry& entry) {
  if (entry.family == AF_INET6) {
    if (auto prefix = entry.prefix6()) return netlink::Network(*prefix);
    return std::nullopt;
  }
  if (entry.family != AF_INET) return std::nullopt;
  if (entry.destination_length == 0 && !entry.destination) return netlink::Network(Ipv4Network{address_v4(0), 0});
  if (auto prefix = entry.prefix()) return netlink::Network(*prefix);
  return std::nullopt;
}

bool copyable(const RouteEntry& entry) {
  // copy_into carries one gateway and one interface, so an entry with several next hops would lose
  // them in the copy.
  return entry.in_main_table() && entry.type == RTN_UNICAST && !entry.multipath && !entry.indirect &&
         entry.output_interface.has_value() && destination_of(entry).has_value();
}

TableRoute copy_into(const RouteEntry& entry, std::uint32_t table, const netlink::Network& destination) {
  TableRoute route;
  route.table = table;
  route.destination = destination;
  if (entry.gateway) route.gateway = *entry.gateway;
  if (entry.gateway6) route.gateway = *entry.gateway6;
  route.output_interface = entry.output_interface;
  route.priority = entry.priority;
  if (entry.preferred_source) route.preferred_source = *entry.preferred_source;
  route.scope = entry.scope;
  // Right for entries that passed copyable; held puts the listed type back afterwards.
  route.type = RTN_UNICAST;
  return route;
}

TableRoute unreachable_default(std::uint32_t table, std::uint8_t family) {
  TableRoute route;
  route.table = table;
  route.destination = family == AF_INET6 ? netlink::Network(netlink::Ipv6Network{address_v6(), 0})
                                         : netlink::Network(Ipv4Network{address_v4(0), 0});
  // A lookup that ends here fails at once instead of going on to the next rule. Among defaults in
  // the same table the lower metric wins.
  route.type = RTN_UNREACHABLE;
  route.priority = kLastResort;
  return route;
}

std::vector<TableRoute> held(std::span<const RouteEntry> dump, std::uint32_t table, std::uint8_t family) {
  std::vector<TableRoute> found;
  for (const auto& entry : dump) {
    if (entry.table_number() != table || entry.family != family) continue;
    const auto destination = destination_of(entry);
    if (!destination) continue;
    TableRoute route = copy_into(entry, table, *destination);
    // Without the real type, an unreachable default would look like a unicast one, match nothing
    // wanted, and be deleted and added again on each sync.
    route.type = entry.type;
    route.protocol = entry.protocol;
    found.push_back(route);
  }
  return found;
}

telvo_protocol::expected<void, netlink::Error> add_rules(netlink::Connection& connection,
                                                         std::span<const netlink::Rule> rules) {
  // Rules already present count as added, so the call can be repeated. The first other error ends
  // it and leaves the earlier rules in place.
  for (const auto& rule : rules) {
    if (auto added = netlink::add_rule(connection, rule);
        !added && !netlink::already_present(added.error()) && !no_such_family(added.error())) {
      return telvo_protocol::make_unexpected(added.error());
    }
  }
  return {};
}

// With A and B held and B and C wanted, A is deleted, B is left untouched and C is added. A
// refusal does not stop the rest; refused additions are returned with their errors, while failed
// deletions are only logged.
std::vector<std::pair<TableRoute, netlink::Error>> make_equal(netlink::Connection& connection,
                                                             std::span<const RouteEntry> dump, std::uint32_t table,
                                                             std::uint8_t family, std::span<const TableRoute> wanted,
                                                             std::string_view what) {
  std::vector<std::pair<TableRoute, netlink::Error>> refused;
  const auto present = held(dump, table, family);
  std::set<Identity> wanted_ids;
  std::set<Identity> held_ids;
  for (const auto& route : wanted) wanted_ids.insert(identity(route));
  for (const auto& route : present) held_ids.insert(identity(route));
  // Stale entries first: a route of the same destination and metric through another gateway
  // would refuse the new one.
  for (const auto& route : present) {
    if (wanted_ids.contains(identity(route))) continue;
    if (auto removed = netlink::delete_table_route(connection, route); !removed && !gone_already(removed.error())) {
      logger().debug("{} route {} not removed: {}", what, route.destination.to_string(),
                     netlink::to_string(removed.error()));
    }
  }
  for (const auto& route : wanted) {
    // The set predates the deletions above, which does no harm: what they removed is not wanted.
    if (held_ids.contains(identity(route))) continue;
    if (auto added = netlink::add_table_route(connection, route); !added && !netlink::already_present(added.error())) {
      // A next hop that is not reachable right now (the link just went down): the next change
      // of the network syncs again.
      logger().debug("{} route {} not added: {}", what, route.destination.to_string(),
                     netlink::to_string(added.error()));
      refused.emplace_back(route, added.error());
    }
  }
  return refused;
}

telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection,
                                                      std::span<const netlink::Rule> rules, std::uint32_t table,
                                                      std::span<const std::uint8_t> families, std::string_view what) {
  // Rules go first, so that no lookup is led into a half-emptied table. If one cannot be deleted,
  // the routes stay.
  for (const auto& rule : rules) {
    if (auto removed = netlink::delete_rule(connection, rule); !removed && !gone_already(removed.error())) {
      return telvo_protocol::make_unexpected(removed.error());
    }
  }
  for (const auto family : families) {
    const auto dump = netlink::dump_routes(connection, family);
    // An absent family has nothing to remove. Any other dump error returns before this family's
    // routes are touched, though families earlier in the list are already emptied.
    if (dump.error && !no_such_family(*dump.error)) return telvo_protocol::make_unexpected(*dump.error);
    (void)make_equal(connection, dump.entries, table, family, {}, what);
  }
  return {};
}

}  // namespace telvo_gui::core_daemon::route_operations::policy_table
