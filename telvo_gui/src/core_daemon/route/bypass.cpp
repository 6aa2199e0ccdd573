#include "core_daemon/route/bypass.hpp"

#include "telvo_protocol/common/log.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>

namespace telvo_gui::core_daemon::route_operations::bypass {
namespace {

using netlink::RouteEntry;
using netlink::TableRoute;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

constexpr std::uint32_t kLastResort = 0xffffffffu;

// A default route is listed without RTA_DST.
std::optional<message::Ipv4Network> destination_of(const RouteEntry& entry) {
  if (entry.destination_length == 0 && !entry.destination) return message::Ipv4Network{address_v4(0), 0};
  return entry.prefix();
}

bool contains(const message::Ipv4Network& prefix, address_v4 address) noexcept {
  return (address.to_uint() & prefix.netmask().to_uint()) == prefix.address.to_uint();
}

bool usable_main_route(const RouteEntry& entry) {
  return entry.family == AF_INET && entry.in_main_table() && entry.type == RTN_UNICAST && !entry.multipath &&
         entry.output_interface.has_value() && destination_of(entry).has_value();
}

TableRoute copy_into(const RouteEntry& entry, std::uint32_t table, const message::Ipv4Network& destination) {
  TableRoute route;
  route.table = table;
  route.destination = destination;
  route.gateway = entry.gateway;
  route.output_interface = entry.output_interface;
  route.priority = entry.priority;
  route.preferred_source = entry.preferred_source;
  route.scope = entry.scope;
  route.type = RTN_UNICAST;
  return route;
}

// Equal as the kernel keeps them; the protocol is only a tag, and a metric of 0 is listed
// without RTA_PRIORITY.
auto identity(const TableRoute& route) {
  return std::make_tuple(route.destination.address.to_uint(), route.destination.prefix_length,
                         route.gateway ? route.gateway->to_uint() : 0u, route.gateway.has_value(),
                         route.output_interface.value_or(0), route.priority.value_or(0),
                         route.preferred_source ? route.preferred_source->to_uint() : 0u, route.scope, route.type);
}

std::vector<TableRoute> current(std::span<const RouteEntry> dump, std::uint32_t table) {
  std::vector<TableRoute> held;
  for (const auto& entry : dump) {
    if (entry.family != AF_INET || entry.table_number() != table) continue;
    const auto destination = destination_of(entry);
    if (!destination) continue;
    TableRoute route = copy_into(entry, table, *destination);
    route.type = entry.type;
    route.protocol = entry.protocol;
    held.push_back(route);
  }
  return held;
}

bool gone_already(const netlink::Error& error) noexcept {
  return netlink::missing(error) || error.os_error == ENOENT;
}

}  // namespace

std::vector<TableRoute> plan(std::span<const RouteEntry> dump, const Settings& settings, std::uint32_t tun_index,
                             std::optional<address_v4> dns) {
  std::vector<TableRoute> wanted;
  const RouteEntry* best_for_dns = nullptr;
  for (const auto& entry : dump) {
    if (!usable_main_route(entry)) continue;
    const auto destination = *destination_of(entry);
    if (dns && contains(destination, *dns) &&
        (best_for_dns == nullptr || destination.prefix_length > best_for_dns->destination_length ||
         (destination.prefix_length == best_for_dns->destination_length &&
          entry.priority.value_or(0) < best_for_dns->priority.value_or(0)))) {
      best_for_dns = &entry;
    }
    if (tun_index != 0 && *entry.output_interface == tun_index) continue;
    wanted.push_back(copy_into(entry, settings.table, destination));
  }
  if (best_for_dns != nullptr && tun_index != 0 && best_for_dns->output_interface == tun_index) {
    TableRoute route = copy_into(*best_for_dns, settings.table, {*dns, 32});
    route.preferred_source.reset();
    wanted.push_back(route);
  }
  TableRoute last_resort;
  last_resort.table = settings.table;
  last_resort.destination = {address_v4(0), 0};
  last_resort.type = RTN_UNREACHABLE;
  last_resort.priority = kLastResort;
  wanted.push_back(last_resort);
  return wanted;
}

telvo_protocol::expected<void, netlink::Error> sync(netlink::Connection& connection, const Settings& settings,
                                                    std::uint32_t tun_index, std::optional<address_v4> dns) {
  if (auto added = netlink::add_rule(connection, settings.rule()); !added && !netlink::already_present(added.error())) {
    return telvo_protocol::make_unexpected(added.error());
  }
  const auto dump = netlink::dump_routes(connection);
  if (dump.error) return telvo_protocol::make_unexpected(*dump.error);
  const auto wanted = plan(dump.entries, settings, tun_index, dns);
  const auto held = current(dump.entries, settings.table);
  std::set<decltype(identity(wanted.front()))> wanted_ids;
  std::set<decltype(identity(wanted.front()))> held_ids;
  for (const auto& route : wanted) wanted_ids.insert(identity(route));
  for (const auto& route : held) held_ids.insert(identity(route));
  // Stale entries first: a route of the same destination and metric through another gateway
  // would refuse the new one.
  for (const auto& route : held) {
    if (wanted_ids.contains(identity(route))) continue;
    if (auto removed = netlink::delete_table_route(connection, route); !removed && !gone_already(removed.error())) {
      logger().debug("marked traffic's route {} not removed: {}", route.destination.to_string(),
                     netlink::to_string(removed.error()));
    }
  }
  for (const auto& route : wanted) {
    if (held_ids.contains(identity(route))) continue;
    if (auto added = netlink::add_table_route(connection, route); !added && !netlink::already_present(added.error())) {
      // A next hop that is not reachable right now (the link just went down): the next change
      // of the network syncs again.
      logger().debug("marked traffic's route {} not added: {}", route.destination.to_string(),
                     netlink::to_string(added.error()));
    }
  }
  return {};
}

telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection, const Settings& settings) {
  if (auto removed = netlink::delete_rule(connection, settings.rule()); !removed && !gone_already(removed.error())) {
    return telvo_protocol::make_unexpected(removed.error());
  }
  const auto dump = netlink::dump_routes(connection);
  if (dump.error) return telvo_protocol::make_unexpected(*dump.error);
  for (const auto& route : current(dump.entries, settings.table)) {
    if (auto removed = netlink::delete_table_route(connection, route); !removed && !gone_already(removed.error())) {
      logger().debug("marked traffic's route {} not removed: {}", route.destination.to_string(),
                     netlink::to_string(removed.error()));
    }
  }
  return {};
}

}  // namespace telvo_gui::core_daemon::route_operations::bypass
