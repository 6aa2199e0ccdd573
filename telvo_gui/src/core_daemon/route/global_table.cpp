#include "core_daemon/route/global_table.hpp"

#include "core_daemon/route/policy_table.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace telvo_gui::core_daemon::route_operations::global_table {
namespace {

using netlink::RouteEntry;
using netlink::TableRoute;

constexpr std::string_view kWhat = "global mode's";
constexpr std::uint8_t kFamilies[] = {AF_INET, AF_INET6};

bool is_ours(const RouteEntry& entry, std::span<const netlink::Route> ours) {
  const auto prefix = entry.prefix();
  return prefix && std::any_of(ours.begin(), ours.end(), [&](const netlink::Route& route) {
           return route.destination == *prefix && route.gateway == entry.gateway &&
                  (!route.output_interface || route.output_interface == entry.output_interface);
         });
}

}  // namespace

std::array<netlink::Rule, 2> Settings::rules() const noexcept {
  return {netlink::Rule{.priority = priority, .mark = mark, .table = table, .family = AF_INET, .invert = true},
          netlink::Rule{.priority = priority, .mark = mark, .table = table, .family = AF_INET6, .invert = true}};
}

std::vector<TableRoute> plan(std::span<const RouteEntry> dump, const Settings& settings, std::uint32_t tun_index,
                             std::span<const netlink::Route> ours) {
  std::vector<TableRoute> wanted;
  for (const auto& entry : dump) {
    if (entry.family != AF_INET || !policy_table::copyable(entry)) continue;
    const bool into_tunnel = tun_index != 0 && *entry.output_interface == tun_index;
    if (entry.through_gateway() && !into_tunnel && !is_ours(entry, ours)) continue;
    wanted.push_back(policy_table::copy_into(entry, settings.table, *policy_table::destination_of(entry)));
  }
  wanted.push_back(policy_table::unreachable_default(settings.table, AF_INET));
  return wanted;
}

std::vector<TableRoute> plan6(std::span<const RouteEntry> dump, const Settings& settings) {
  std::vector<TableRoute> wanted;
  for (const auto& entry : dump) {
    if (entry.family != AF_INET6 || !policy_table::copyable(entry) || entry.through_gateway()) continue;
    wanted.push_back(policy_table::copy_into(entry, settings.table, *policy_table::destination_of(entry)));
  }
  wanted.push_back(policy_table::unreachable_default(settings.table, AF_INET6));
  return wanted;
}

telvo_protocol::expected<void, netlink::Error> sync(netlink::Connection& connection, const Settings& settings,
                                                    std::uint32_t tun_index, std::span<const netlink::Route> ours) {
  // The tables first: a rule in place before its table would refuse everything meanwhile.
  for (const auto family : kFamilies) {
    const auto dump = netlink::dump_routes(connection, family);
    if (dump.error && family == AF_INET6 && policy_table::no_such_family(*dump.error)) continue;
    if (dump.error) return telvo_protocol::make_unexpected(*dump.error);
    const auto wanted =
        family == AF_INET ? plan(dump.entries, settings, tun_index, ours) : plan6(dump.entries, settings);
    policy_table::make_equal(connection, dump.entries, settings.table, family, wanted, kWhat);
  }
  const auto rules = settings.rules();
  return policy_table::add_rules(connection, rules);
}

telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection, const Settings& settings) {
  const auto rules = settings.rules();
  return policy_table::remove(connection, rules, settings.table, kFamilies, kWhat);
}

}  // namespace telvo_gui::core_daemon::route_operations::global_table
