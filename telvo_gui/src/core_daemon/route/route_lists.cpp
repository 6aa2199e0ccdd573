// The route lists against the main table. Installation sends the rows of one table, each a kind
// of route a Configure puts in place; removal takes back what the lists hold.
#include "core_daemon/route/route_lists.hpp"

#include "core_daemon/route/route_log.hpp"

#include <fmt/format.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace telvo_gui::core_daemon::route_operations {
namespace {

using netlink::AttributeOrder;
using netlink::Route;

// ---- lists and outcomes -------------------------------------------------------------------------

std::uint64_t key(const Ipv4Network& prefix) noexcept {
  return (std::uint64_t{prefix.address.to_uint()} << 8) | prefix.prefix_length;
}

bool contains(const Ipv4Network& prefix, address_v4 address) noexcept {
  return (address.to_uint() & prefix.netmask().to_uint()) == prefix.address.to_uint();
}

// Per prefix, the flag recorded last for it in one pass over a list.
using Outcomes = std::unordered_map<std::uint64_t, bool>;

// Keeps, in order, the entries whose recorded flag equals `keep`; an entry with no flag goes.
void filter(std::vector<Ipv4Network>& list, const Outcomes& outcomes, bool keep) {
  std::erase_if(list, [&](const Ipv4Network& prefix) {
    const auto found = outcomes.find(key(prefix));
    return found == outcomes.end() || found->second != keep;
  });
}

std::uint64_t key(const Route& route) noexcept {
  return key(route.destination);
}

// A route with its next hop, so that the same destination through another gateway or interface
// is another route.
using RouteKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

RouteKey route_key(const Route& route) noexcept {
  const std::uint64_t present = std::uint64_t{1} << 32;
  return {key(route.destination), route.gateway ? present | route.gateway->to_uint() : 0,
          route.output_interface ? present | *route.output_interface : 0};
}

// The main table as one dump shows it: the only table these routines add to or delete from, so a
// local-table entry of the machine's own address is no route of ours. A dump cut short by an
// error item gives what came before it.
class MainTable {
 public:
  explicit MainTable(RouteTable& table) {
    const auto dump = table.dump();
    for (const auto& entry : dump.entries) {
      if (!entry.in_main_table()) continue;
      if (const auto prefix = entry.prefix()) entries_.emplace(key(*prefix), entry);
    }
  }

  bool has_destination(const Ipv4Network& prefix) const { return entries_.contains(key(prefix)); }

  // `route` itself: a static route to its destination through its gateway (none when it names
  // none) and, when it names one, its interface.
  bool holds(const Route& route) const {
    const auto [first, last] = entries_.equal_range(key(route));
    return std::any_of(first, last, [&](const auto& item) {
      const netlink::RouteEntry& entry = item.second;
      return entry.protocol == RTPROT_STATIC && entry.gateway == route.gateway &&
             (!route.output_interface || entry.output_interface == route.output_interface);
    });
  }

 private:
  std::unordered_multimap<std::uint64_t, netlink::RouteEntry> entries_;
};

std::string text(const netlink::Error& error) {
  return netlink::to_string(error);
}

bool tun_recorded(const NICInfo& tun) noexcept {
  return tun.link_id != 0 && !tun.gateway.is_unspecified();
}

// A deletion the kernel answers with "no such route" finds the route gone without us (with its
// device, a flushed interface or a reboot): the outcome asked for, and the entry is forgotten.
void log_gone(const Ipv4Network& prefix) {
  logger().trace("destination [{}] not exists, skip...", prefix.to_string());
}

// Whether an entry stays listed once its deletion is answered: a refusal keeps it for the next
// removal (and is told to `report`); an acknowledgement, or a route already gone, forgets it.
template <class Report>
bool still_present(const Ipv4Network& prefix, const telvo_protocol::expected<void, netlink::Error>& removed,
                   Report&& report) {
  if (removed) return false;
  if (netlink::missing(removed.error())) {
    log_gone(prefix);
    return false;
  }
  report(removed.error());
  return true;
}

// ---- the install rows ---------------------------------------------------------------------------

// Where a row's routes lead.
enum class Via : unsigned char {
  PhysicalGateway,  // RTA_GATEWAY: the physical gateway
  TunnelGateway,    // RTA_GATEWAY: the tunnel's gateway; RTA_OIF: the tunnel device
  TunnelDevice,     // RTA_OIF: the tunnel device alone
};

// What a row takes as there already, and so does not send.
enum class Present : unsigned char {
  Never,     // always sent
  AnyRoute,  // any route to its destination in the main table, whoever put it there
  // One of ours, still as an earlier Configure put it; on a listed row an add refused as present
  // counts too (a dump cut short missed it).
  Ours,
};

// A log line; no text, no line. Its placeholders take the destination and the gateway, after the
// error's text on a refusal; a line may use the first of them only.
struct Line {
  spdlog::level::level_enum level = spdlog::level::off;
  std::string_view text;
};

enum class Kind : unsigned char {
  ServerHost,
  SplitExclusion,
  SplitTunnel,
  GlobalExclusion,
  TunnelGatewayHost,
  GlobalHalfSpace,
};

struct InstallRow {
  Kind kind;
  Via via;
  AttributeOrder order;
  Present present;
  bool listed;                // the list keeps, in order, exactly what the kernel took or kept
  bool off_physical_network;  // an entry holding the physical address is not sent: the tunnel would carry itself
  bool into_tunnel;           // a refusal leaves traffic outside the tunnel: the caller hears of it
  Line skipped;               // found there already
  Line sending;
  Line refused;
  Line added;
};

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::trace;

constexpr Line kAlreadyInPlace{debug, "route [{}] already in place, skip ..."};
constexpr Line kAddRouteError{trace, "Add route error: {}, dst = {}, gateway = {}"};

// Every kind of route a Configure installs, as the kernel gets it and as it is logged.
// clang-format off
constexpr InstallRow kInstallRows[] = {
 // kind                     via                   attribute order                   present            listed off-net tunnel
 //   skipped                                                sending                 refused                                                   added
    {Kind::ServerHost,        Via::PhysicalGateway, AttributeOrder::DestinationFirst, Present::AnyRoute, false, false, false,
      {debug, "destinatin [{}] already existed, skip ..."}, {debug, "{} set to {}"}, kAddRouteError,                                           {}},
    {Kind::SplitExclusion,    Via::PhysicalGateway, AttributeOrder::DestinationFirst, Present::Ours,     true,  false, false,
      kAlreadyInPlace,                                      {},                      {err, "Add exclude route error: {}, dst = {}, gateway = {}"},
                                                                                                              {info, "Add exclude route ok, dst = {}, gateway = {}"}},
    {Kind::SplitTunnel,       Via::TunnelGateway,   AttributeOrder::DestinationFirst, Present::Ours,     true,  true,  true,
      kAlreadyInPlace,                                      {},                      {},                                                       {}},
    {Kind::GlobalExclusion,   Via::PhysicalGateway, AttributeOrder::DestinationFirst, Present::Ours,     true,  false, false,
      kAlreadyInPlace,                                      {},                      kAddRouteError,                                           {}},
    {Kind::TunnelGatewayHost, Via::TunnelDevice,    AttributeOrder::InterfaceFirst,   Present::Never,    false, false, false,
      {},                                                   {},                      {trace, "add new default failed to tun link:{}"},         {}},
    {Kind::GlobalHalfSpace,   Via::TunnelGateway,   AttributeOrder::InterfaceFirst,   Present::Ours,     false, false, true,
      kAlreadyInPlace,                                      {},                      {trace, "add new default failed:{}"},                     {}},
};
// clang-format on

constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kInstallRows); ++i) {
    if (static_cast<std::size_t>(kInstallRows[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(), "kInstallRows is indexed by Kind");

constexpr const InstallRow& row(Kind kind) {
  return kInstallRows[static_cast<std::size_t>(kind)];
}

Route route_via(Via via, const Ipv4Network& destination, const NICInfo& physical, const NICInfo& tun) {
  switch (via) {
    case Via::PhysicalGateway:
      return {destination, physical.gateway, std::nullopt};
    case Via::TunnelGateway:
      return {destination, tun.gateway, tun.link_id};
    case Via::TunnelDevice:
      break;
  }
  return {destination, std::nullopt, tun.link_id};
}

template <class... Args>
void say(const Line& line, const Args&... args) {
  if (!line.text.empty()) logger().log(line.level, fmt::runtime(line.text), args...);
}

// One routine's sending of rows on one connection. The main table is read once, before anything
// is sent: whole when a row stands back for any route to its destination, otherwise only to find
// which of `ours` (the routes an earlier Configure put in place) the kernel still holds as they
// were put there. Those are not sent again and stay listed; every other entry is sent, so a route
// the kernel dropped meanwhile (with a replaced utun9, or a flushed interface) is put back.
class Placement {
 public:
  enum class Read : bool { Ours, Whole };

  Placement(RouteTable& table, const NICInfo& physical, const NICInfo& tun, std::span<const Route> ours,
            Read read = Read::Ours)
      : table_(table), physical_(physical), tun_(tun) {
    if (read == Read::Whole || !ours.empty()) main_.emplace(table);
    for (const auto& route : ours) {
      ours_.insert(route_key(route));
      if (main_->holds(route)) kept_.insert(route_key(route));
    }
  }

  // Sends the row's route to each of `destinations`, in order. The outcome of each entry sent or
  // kept is recorded: whether it is in place now as ours.
  Outcomes send(const InstallRow& row, std::span<const Ipv4Network> destinations) {
    Outcomes outcomes;
    for (const auto& prefix : destinations) {
      if (row.off_physical_network && contains(prefix, physical_.ip)) continue;
      const Route route = route_via(row.via, prefix, physical_, tun_);
      const std::string destination = prefix.to_string();
      if (there(row, route)) {
        say(row.skipped, destination);
        outcomes[key(prefix)] = true;
        continue;
      }
      const std::string gateway = route.gateway ? route.gateway->to_string() : std::string();
      say(row.sending, destination, gateway);
      const auto added = table_.add(route, row.order);
      if (row.listed && held(route, added)) {
        say(row.skipped, destination);
        outcomes[key(prefix)] = true;
        continue;
      }
      outcomes[key(prefix)] = added.has_value();
      if (added) {
        say(row.added, destination, gateway);
      } else {
        say(row.refused, text(added.error()), destination, gateway);
        if (row.into_tunnel && !in_place_already(route, added.error())) {
          refused_.push_back(Refusal{prefix, added.error()});
        }
      }
    }
    return outcomes;
  }

  // The routes into the tunnel refused so far.
  std::vector<Refusal> take_refused() { return std::move(refused_); }

 private:
  bool there(const InstallRow& row, const Route& route) const {
    switch (row.present) {
      case Present::AnyRoute:
        return main_->has_destination(route.destination);
      case Present::Ours:
        return kept_.contains(route_key(route));
      case Present::Never:
        break;
    }
    return false;
  }

  // An add refused as present because the main table holds that very route (the service range
  // outlives a Disconnect); the table is read for it only then.
  bool in_place_already(const Route& route, const netlink::Error& error) {
    if (!netlink::already_present(error)) return false;
    if (!main_) main_.emplace(table_);
    return main_->holds(route);
  }

  // An add of one of ours refused as present.
  bool held(const Route& route, const telvo_protocol::expected<void, netlink::Error>& added) const {
    return !added && netlink::already_present(added.error()) && ours_.contains(route_key(route));
  }

  RouteTable& table_;
  const NICInfo physical_;
  const NICInfo tun_;
  std::optional<MainTable> main_;
  std::set<RouteKey> ours_;
  std::set<RouteKey> kept_;
  std::vector<Refusal> refused_;
};

}  // namespace

telvo_protocol::expected<std::unique_ptr<RouteTable>, netlink::Error> open_table(RouteEnvironment& environment) {
  auto table = environment.open();
  if (!table) logger().error("open route netlink socket error: {}", netlink::to_string(table.error()));
  return table;
}

// ---- installation -------------------------------------------------------------------------------

void configure_server_route(RouteEnvironment& environment, const std::vector<address_v4>& servers,
                            const NICInfo& physical) {
  auto table = open_table(environment);
  if (!table) return;
  std::vector<Ipv4Network> hosts;
  for (const auto& server : servers) hosts.push_back(host(server));
  Placement placing(**table, physical, NICInfo{}, {}, Placement::Read::Whole);
  (void)placing.send(row(Kind::ServerHost), hosts);
}

std::vector<Refusal> make_routes(RouteEnvironment& environment, std::vector<Ipv4Network>& routes,
                                 std::vector<Ipv4Network>& exclude_routes, const NICInfo& physical,
                                 const NICInfo& tun, std::span<const netlink::Route> ours) {
  auto table = open_table(environment);
  if (!table) {
    // Nothing was installed, so nothing may be listed for removal.
    routes.clear();
    exclude_routes.clear();
    return {Refusal{Ipv4Network{address_v4(0), 0}, table.error()}};
  }
  Placement placing(**table, physical, tun, ours);
  filter(exclude_routes, placing.send(row(Kind::SplitExclusion), exclude_routes), true);
  filter(routes, placing.send(row(Kind::SplitTunnel), routes), true);
  return placing.take_refused();
}

std::vector<Refusal> configure_global_route(RouteEnvironment& environment, std::vector<Ipv4Network>& exclude_routes,
                                            const NICInfo& physical, const NICInfo& tun,
                                            std::span<const netlink::Route> ours) {
  auto table = open_table(environment);
  if (!table) {
    exclude_routes.clear();
    return {Refusal{Ipv4Network{address_v4(0), 0}, table.error()}};
  }
  Placement placing(**table, physical, tun, ours);
  filter(exclude_routes, placing.send(row(Kind::GlobalExclusion), exclude_routes), true);
  const Ipv4Network gateway_host[] = {host(tun.gateway)};
  (void)placing.send(row(Kind::TunnelGatewayHost), gateway_host);
  (void)placing.send(row(Kind::GlobalHalfSpace), kGlobalRoutes);
  return placing.take_refused();
}

std::vector<netlink::Route> placed_routes(const RouteState& state, bool servers_in_place) {
  std::vector<netlink::Route> placed;
  if (state.physical_nic) {
    const auto gateway = state.physical_nic->gateway;
    if (servers_in_place) {
      for (const auto& server : state.servers) placed.push_back(Route{host(server), gateway, std::nullopt});
    }
    for (const auto& prefix : state.exclude_routes) placed.push_back(Route{prefix, gateway, std::nullopt});
  }
  const NICInfo& tun = state.tun_nic;
  if (!tun_recorded(tun)) return placed;
  if (state.global_mode) {
    // The service range stays after removal, and the tunnel gateway's host route is the device's
    // own business: neither is taken as stale.
    for (const auto& prefix : std::span(kGlobalRoutes).first(2)) {
      placed.push_back(Route{prefix, tun.gateway, tun.link_id});
    }
  } else {
    for (const auto& prefix : state.routes) {
      if (state.physical_nic && contains(prefix, state.physical_nic->ip)) continue;
      placed.push_back(Route{prefix, tun.gateway, tun.link_id});
    }
  }
  return placed;
}

void remove_stale_routes(RouteEnvironment& environment, std::span<const netlink::Route> earlier,
                         std::span<const netlink::Route> wanted) {
  std::set<RouteKey> named;
  for (const auto& route : wanted) named.insert(route_key(route));
  std::vector<netlink::Route> stale;
  for (const auto& route : earlier) {
    if (!named.contains(route_key(route))) stale.push_back(route);
  }
  if (stale.empty()) return;
  auto table = open_table(environment);
  if (!table) return;
  for (const auto& route : stale) {
    const auto removed = (*table)->remove(route);
    if (removed) logger().debug("route [{}] no longer configured, removed", route.destination.to_string());
    (void)still_present(route.destination, removed, [&](const netlink::Error& error) {
      logger().trace("Failed to delete route: {}, msg: {}", route.destination.to_string(), text(error));
    });
  }
}

// ---- removal ------------------------------------------------------------------------------------

telvo_protocol::expected<void, netlink::Error> purge_routes(RouteEnvironment& environment,
                                                            std::vector<Ipv4Network>& routes,
                                                            std::vector<Ipv4Network>& exclude_routes,
                                                            const NICInfo& physical, const NICInfo& tun) {
  auto table = open_table(environment);
  if (!table) return telvo_protocol::make_unexpected(table.error());
  const MainTable present(**table);
  Outcomes outcomes;
  for (const auto& prefix : routes) {
    if (!tun_recorded(tun)) {
      outcomes[key(prefix)] = true;
      continue;
    }
    if (!present.has_destination(prefix)) {
      log_gone(prefix);
      outcomes[key(prefix)] = false;
      continue;
    }
    const auto removed = (*table)->remove(Route{prefix, tun.gateway, std::nullopt});
    outcomes[key(prefix)] = still_present(prefix, removed, [&](const netlink::Error& error) {
      logger().error("Failed to delete route: {}, msg: {}", prefix.to_string(), text(error));
    });
  }
  filter(routes, outcomes, true);
  outcomes.clear();
  for (const auto& prefix : exclude_routes) {
    const auto removed = (*table)->remove(Route{prefix, physical.gateway, std::nullopt});
    outcomes[key(prefix)] = still_present(prefix, removed, [&](const netlink::Error& error) {
      logger().error("Failed to delete exclude route in purge_routes: {}, msg: {}", prefix.to_string(), text(error));
    });
  }
  filter(exclude_routes, outcomes, true);
  return {};
}

telvo_protocol::expected<void, netlink::Error> clean_global_route(RouteEnvironment& environment,
                                                                  std::vector<Ipv4Network>& exclude_routes,
                                                                  const NICInfo& physical, const NICInfo& tun) {
  auto table = open_table(environment);
  if (!table) return telvo_protocol::make_unexpected(table.error());
  if (auto removed = (*table)->remove(Route{host(tun.gateway), std::nullopt, tun.link_id}); !removed) {
    logger().trace("Delete '{}/32 to tun' error:{}", tun.gateway.to_string(), text(removed.error()));
  }
  Outcomes outcomes;
  for (const auto& prefix : exclude_routes) {
    const auto removed = (*table)->remove(Route{prefix, physical.gateway, std::nullopt});
    outcomes[key(prefix)] = still_present(prefix, removed, [&](const netlink::Error& error) {
      logger().trace("Failed to delete exclude route: {}, msg: {}", prefix.to_string(), text(error));
    });
  }
  filter(exclude_routes, outcomes, true);
  if (tun_recorded(tun)) {
    // The service range (the last of kGlobalRoutes) stays: the service's own addresses keep
    // their way through the tunnel device.
    for (const auto& prefix : std::span(kGlobalRoutes).first(2)) {
      if (auto removed = (*table)->remove(Route{prefix, tun.gateway, tun.link_id}); !removed) {
        logger().trace("Delete global route entry error:{}", text(removed.error()));
      }
    }
  }
  return {};
}

telvo_protocol::expected<void, netlink::Error> clear_server_route(RouteEnvironment& environment,
                                                                  const std::vector<address_v4>& servers,
                                                                  const NICInfo& physical) {
  auto table = open_table(environment);
  if (!table) return telvo_protocol::make_unexpected(table.error());
  for (const auto& server : servers) {
    const auto removed = (*table)->remove(Route{host(server), physical.gateway, std::nullopt});
    (void)still_present(host(server), removed, [&](const netlink::Error& error) {
      logger().trace("failed to delete route: {}, error = {}", server.to_string(), text(error));
    });
  }
  return {};
}
}  // namespace telvo_gui::core_daemon::route_operations
