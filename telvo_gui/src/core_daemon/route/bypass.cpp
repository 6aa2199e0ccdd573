/*
 * Builds the routing table that marked packets use from one dump of the kernel's routes, and puts
 * it in place or takes it away together with its rule. plan() only computes and changes nothing in
 * the kernel; sync() adds the rule, takes a fresh dump, and has policy_table bring the table in
 * line with what plan() returns. remove() undoes both the rule and the table. Only AF_INET routes
 * are planned.
 */
#include "core_daemon/route/bypass.hpp"

#include "core_daemon/route/policy_table.hpp"

#include <sys/socket.h>

namespace telvo_gui::core_daemon::route_operations::bypass {
namespace {

using netlink::RouteEntry;
using netlink::TableRoute;

constexpr std::string_view kWhat = "marked traffic's";

bool contains(const message::Ipv4Network& prefix, address_v4 address) noexcept {
  return (address.to_uint() & prefix.netmask().to_uint()) == prefix.address.to_uint();
}

}  // namespace

std::vector<TableRoute> plan(std::span<const RouteEntry> dump, const Settings& settings, std::uint32_t tun_index,
                             std::optional<address_v4> dns) {
  std::vector<TableRoute> wanted;
  const RouteEntry* best_for_dns = nullptr;
  for (const auto& entry : dump) {
    if (entry.family != AF_INET || !policy_table::copyable(entry)) continue;
    const auto listed = *policy_table::destination_of(entry);
    const message::Ipv4Network destination{listed.address.to_v4(), listed.prefix_length};
    if (dns && contains(destination, *dns) &&
        (best_for_dns == nullptr || destination.prefix_length > best_for_dns->destination_length ||
         (destination.prefix_length == best_for_dns->destination_length &&
          entry.priority.value_or(0) < best_for_dns->priority.value_or(0)))) {
      best_for_dns = &entry;
    }
    if (tun_index != 0 && *entry.output_interface == tun_index) continue;
    wanted.push_back(policy_table::copy_into(entry, settings.table, destination));
  }
  // Narrowed to a /32 so that the server's address alone goes into the tunnel, not the rest of the
  // route it was found by.
  if (best_for_dns != nullptr && tun_index != 0 && best_for_dns->output_interface == tun_index) {
    TableRoute route = policy_table::copy_into(*best_for_dns, settings.table, message::Ipv4Network{*dns, 32});
    route.preferred_source.reset();
    wanted.push_back(route);
  }
  wanted.push_back(policy_table::unreachable_default(settings.table, AF_INET));
  return wanted;
}

telvo_protocol::expected<void, netlink::Error> sync(netlink::Connection& connection, const Settings& settings,
                                                    std::uint32_t tun_index, std::optional<address_v4> dns) {
  const netlink::Rule rules[] = {settings.rule()};
  if (auto added = policy_table::add_rules(connection, rules); !added) return added;
  // One dump serves twice: plan() copies from it, and make_equal() finds in it what the table
  // holds at present.
  const auto dump = netlink::dump_routes(connection);
  if (dump.error) return telvo_protocol::make_unexpected(*dump.error);
  (void)policy_table::make_equal(connection, dump.entries, settings.table, AF_INET,
                                 plan(dump.entries, settings, tun_index, dns), kWhat);
  return {};
}

telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection, const Settings& settings) {
  const netlink::Rule rules[] = {settings.rule()};
  const std::uint8_t families[] = {AF_INET};
  return policy_table::remove(connection, rules, settings.table, families, kWhat);
}

}  // namespace telvo_gui::core_daemon::route_operations::bypass
