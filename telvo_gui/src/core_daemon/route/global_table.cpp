#include "core_daemon/route/global_table.hpp"

#include "core_daemon/route/policy_table.hpp"

#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace telvo_gui::core_daemon::route_operations::global_table {
namespace {

using netlink::address_v4;
using netlink::address_v6;
using netlink::Ipv4Network;
using netlink::Ipv6Network;
using netlink::Network;
using netlink::RouteEntry;
using netlink::TableRoute;

constexpr std::string_view kWhat = "global mode's";
constexpr std::uint8_t kFamilies[] = {AF_INET, AF_INET6};

// The ranges that are nobody's on the Internet: a connected prefix is kept outside the tunnel
// only where it lies inside one of them.
const Ipv4Network kPrivate[] = {
    {address_v4(0x0a000000u), 8},   // 10/8
    {address_v4(0xac100000u), 12},  // 172.16/12
    {address_v4(0xc0a80000u), 16},  // 192.168/16
    {address_v4(0xa9fe0000u), 16},  // 169.254/16, link-local
    {address_v4(0x64400000u), 10},  // 100.64/10, shared address space
    {address_v4(0xe0000000u), 4},   // multicast
};

const Ipv6Network kPrivate6[] = {
    {address_v6::from_string("fe80::"), 10},
    {address_v6::from_string("fc00::"), 7},
    {address_v6::from_string("ff00::"), 8},
};

// Whether `inner` lies within `outer`, both of one family.
bool within(const Network& inner, const Network& outer) {
  if (inner.family() != outer.family() || inner.prefix_length < outer.prefix_length) return false;
  if (inner.address.is_v4()) {
    const std::uint32_t mask = outer.prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - outer.prefix_length);
    return ((inner.address.to_v4().to_uint() ^ outer.address.to_v4().to_uint()) & mask) == 0;
  }
  const auto a = inner.address.to_v6().to_bytes();
  const auto b = outer.address.to_v6().to_bytes();
  for (unsigned bit = 0; bit < outer.prefix_length; ++bit) {
    const unsigned byte = bit / 8;
    const unsigned shift = 7 - bit % 8;
    if (((a[byte] >> shift) & 1) != ((b[byte] >> shift) & 1)) return false;
  }
  return true;
}

// The part two prefixes share: the longer one when one holds the other, otherwise nothing.
std::optional<Network> overlap(const Network& a, const Network& b) {
  if (within(a, b)) return a;
  if (within(b, a)) return b;
  return std::nullopt;
}

bool is_ours(const RouteEntry& entry, std::span<const netlink::Route> ours) {
  const auto prefix = entry.prefix();
  return prefix && std::any_of(ours.begin(), ours.end(), [&](const netlink::Route& route) {
           return route.destination == *prefix && route.gateway == entry.gateway &&
                  (!route.output_interface || route.output_interface == entry.output_interface);
         });
}

// The half-spaces that carry everything, whatever the main table holds: a lease with a /1 mask
// takes the destination of one of them there.
const Ipv4Network kHalfSpaces[] = {{address_v4(0), 1}, {address_v4(0x80000000u), 1}};

TableRoute into_tunnel(const Settings& settings, const Tunnel& tunnel, const Ipv4Network& destination,
                       bool through_gateway) {
  TableRoute route;
  route.table = settings.table;
  route.destination = destination;
  if (through_gateway) {
    route.gateway = tunnel.gateway;
  } else {
    route.scope = RT_SCOPE_LINK;
  }
  route.output_interface = tunnel.index;
  return route;
}

void add_private_parts(std::vector<TableRoute>& wanted, const RouteEntry& entry, const Network& destination,
                       std::uint32_t table, std::span<const Network> tunnel_prefixes) {
  const auto add = [&](const Network& range) {
    const auto part = overlap(destination, range);
    if (!part) return;
    // Within one of the tunnel's own prefixes, the tunnel's route must win; one of them within
    // the part wins by its length, as the tunnel's routes are in the table too.
    if (std::any_of(tunnel_prefixes.begin(), tunnel_prefixes.end(),
                    [&](const Network& own) { return within(*part, own); })) {
      return;
    }
    wanted.push_back(policy_table::copy_into(entry, table, *part));
  };
  if (destination.address.is_v4()) {
    for (const auto& range : kPrivate) add(Network(range));
  } else {
    for (const auto& range : kPrivate6) add(Network(range));
  }
}

void push_unique(std::vector<TableRoute>& wanted, const TableRoute& route) {
  const bool listed = std::any_of(wanted.begin(), wanted.end(), [&](const TableRoute& other) {
    return other.destination == route.destination && other.priority.value_or(0) == route.priority.value_or(0);
  });
  if (!listed) wanted.push_back(route);
}

}  // namespace

std::array<netlink::Rule, 2> Settings::rules() const noexcept {
  return {netlink::Rule{.priority = priority, .mark = mark, .table = table, .family = AF_INET, .invert = true},
          netlink::Rule{.priority = priority, .mark = mark, .table = table, .family = AF_INET6, .invert = true}};
}

std::vector<TableRoute> plan(std::span<const RouteEntry> dump, const Settings& settings, const Tunnel& tunnel,
                             std::span<const netlink::Route> ours) {
  std::vector<TableRoute> wanted;
  // The tunnel's own prefixes, beside the half-spaces: no part of the local network within one
  // of them stays outside (a lease inside the tunnel's address block would answer its name server).
  std::vector<Network> tunnel_prefixes;
  if (tunnel.index != 0) {
    if (tunnel.block) tunnel_prefixes.emplace_back(*tunnel.block);
    if (tunnel.dns) tunnel_prefixes.emplace_back(Ipv4Network{*tunnel.dns, 32});
    tunnel_prefixes.emplace_back(Ipv4Network{tunnel.gateway, 32});
  }
  std::vector<const RouteEntry*> local;
  for (const auto& entry : dump) {
    if (entry.family != AF_INET || !policy_table::copyable(entry)) continue;
    const auto destination = *policy_table::destination_of(entry);
    const bool into = tunnel.index != 0 && *entry.output_interface == tunnel.index;
    if (into) {
      if (destination.prefix_length > 1) tunnel_prefixes.push_back(destination);
      wanted.push_back(policy_table::copy_into(entry, settings.table, destination));
    } else if (is_ours(entry, ours)) {
      wanted.push_back(policy_table::copy_into(entry, settings.table, destination));
    } else if (!entry.through_gateway()) {
      local.push_back(&entry);
    }
  }
  if (tunnel.index != 0) {
    for (const auto& half : kHalfSpaces) push_unique(wanted, into_tunnel(settings, tunnel, half, true));
    if (tunnel.block) push_unique(wanted, into_tunnel(settings, tunnel, *tunnel.block, false));
    // The name server the resolver file lists first: a lease over it must not answer for it.
    if (tunnel.dns) {
      push_unique(wanted, into_tunnel(settings, tunnel, Ipv4Network{*tunnel.dns, 32}, *tunnel.dns != tunnel.gateway));
    }
  }
  for (const RouteEntry* entry : local) {
    add_private_parts(wanted, *entry, *policy_table::destination_of(*entry), settings.table, tunnel_prefixes);
  }
  wanted.push_back(policy_table::unreachable_default(settings.table, AF_INET));
  return wanted;
}

std::vector<TableRoute> plan6(std::span<const RouteEntry> dump, const Settings& settings, std::uint32_t tun_index) {
  std::vector<TableRoute> wanted;
  for (const auto& entry : dump) {
    if (entry.family != AF_INET6 || !policy_table::copyable(entry) || entry.through_gateway()) continue;
    // The kernel keeps one route of a prefix and metric per table: the device's own link-local
    // prefix would take the place of the link's.
    if (tun_index != 0 && *entry.output_interface == tun_index) continue;
    add_private_parts(wanted, entry, *policy_table::destination_of(entry), settings.table, {});
  }
  wanted.push_back(policy_table::unreachable_default(settings.table, AF_INET6));
  return wanted;
}

telvo_protocol::expected<void, netlink::Error> sync(netlink::Connection& connection, const Settings& settings,
                                                    const Tunnel& tunnel, std::span<const netlink::Route> ours) {
  std::optional<netlink::Error> tunnel_refused;
  // The tables first: a rule in place before its table would refuse everything meanwhile.
  for (const auto family : kFamilies) {
    const auto dump = netlink::dump_routes(connection, family);
    if (dump.error && family == AF_INET6 && policy_table::no_such_family(*dump.error)) continue;
    if (dump.error) return telvo_protocol::make_unexpected(*dump.error);
    const auto wanted =
        family == AF_INET ? plan(dump.entries, settings, tunnel, ours) : plan6(dump.entries, settings, tunnel.index);
    const auto refused = policy_table::make_equal(connection, dump.entries, settings.table, family, wanted, kWhat);
    for (const auto& [route, error] : refused) {
      if (tunnel.index == 0 || route.output_interface != tunnel.index || tunnel_refused) continue;
      tunnel_refused = netlink::Error{error.os_error, fmt::format("route {} into the tunnel refused in table {}: {}",
                                                                  route.destination.to_string(), settings.table,
                                                                  netlink::to_string(error))};
    }
  }
  const auto rules = settings.rules();
  if (auto added = policy_table::add_rules(connection, rules); !added) return added;
  if (tunnel_refused) return telvo_protocol::make_unexpected(*tunnel_refused);
  return {};
}

telvo_protocol::expected<void, netlink::Error> remove(netlink::Connection& connection, const Settings& settings) {
  const auto rules = settings.rules();
  return policy_table::remove(connection, rules, settings.table, kFamilies, kWhat);
}

}  // namespace telvo_gui::core_daemon::route_operations::global_table
