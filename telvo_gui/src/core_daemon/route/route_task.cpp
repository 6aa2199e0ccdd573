// Route installation and removal. Requests go one at a time on a connection each routine opens for
// itself; the kernel answers each before the next is sent.
#include "core_daemon/route/route_task.hpp"

#include "core_daemon/route/network_watch.hpp"
#include "core_daemon/route/resolv_conf.hpp"
#include "core_daemon/route/resolv_watch.hpp"

#include "telvo_protocol/common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <linux/rtnetlink.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace telvo_gui::core_daemon::route_operations {
namespace {

using netlink::AttributeOrder;
using netlink::Route;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

// ---- the kernel ---------------------------------------------------------------------------------

class KernelTable final : public RouteTable {
 public:
  explicit KernelTable(netlink::Connection connection) : connection_(std::move(connection)) {}
  telvo_protocol::expected<void, netlink::Error> add(const Route& route, AttributeOrder order) override {
    return netlink::add_route(connection_, route, order);
  }
  telvo_protocol::expected<void, netlink::Error> remove(const Route& route) override {
    return netlink::delete_route(connection_, route);
  }
  netlink::Dump<netlink::RouteEntry> dump() override { return netlink::dump_routes(connection_); }

 private:
  netlink::Connection connection_;
};

class KernelEnvironment final : public RouteEnvironment {
 public:
  explicit KernelEnvironment(NicSettings nic) : nic_(std::move(nic)) {}
  telvo_protocol::expected<std::unique_ptr<RouteTable>, netlink::Error> open() override {
    auto connection = netlink::Connection::open();
    if (!connection) return telvo_protocol::make_unexpected(connection.error());
    return std::unique_ptr<RouteTable>(std::make_unique<KernelTable>(std::move(*connection)));
  }
  boost::asio::awaitable<std::optional<NICInfo>> physical_nic() override { return check_nic(nic_); }
  boost::asio::awaitable<telvo_protocol::expected<NICInfo, netlink::Error>> tun_info(std::string name,
                                                                                     address_v4 gateway) override {
    return get_tun_info(std::move(name), gateway);
  }
  bool has_policy_tables() const override { return true; }
  telvo_protocol::expected<void, netlink::Error> sync_bypass(const bypass::Settings& settings, std::uint32_t tun_index,
                                                             std::optional<address_v4> dns) override {
    auto connection = netlink::Connection::open();
    if (!connection) return telvo_protocol::make_unexpected(connection.error());
    return bypass::sync(*connection, settings, tun_index, dns);
  }
  telvo_protocol::expected<void, netlink::Error> remove_bypass(const bypass::Settings& settings) override {
    auto connection = netlink::Connection::open();
    if (!connection) return telvo_protocol::make_unexpected(connection.error());
    return bypass::remove(*connection, settings);
  }
  telvo_protocol::expected<void, netlink::Error> sync_global(const global_table::Settings& settings,
                                                             std::uint32_t tun_index,
                                                             std::span<const netlink::Route> ours) override {
    auto connection = netlink::Connection::open();
    if (!connection) return telvo_protocol::make_unexpected(connection.error());
    return global_table::sync(*connection, settings, tun_index, ours);
  }
  telvo_protocol::expected<void, netlink::Error> remove_global(const global_table::Settings& settings) override {
    auto connection = netlink::Connection::open();
    if (!connection) return telvo_protocol::make_unexpected(connection.error());
    return global_table::remove(*connection, settings);
  }
  boost::asio::awaitable<std::optional<NICInfo>> physical_nic_for_mark(std::uint32_t mark) override {
    NicSettings settings = nic_;
    settings.mark = mark;
    return check_nic(std::move(settings));
  }
  int open_watch() override {
    auto fd = network_watch::open_socket();
    if (!fd) {
      logger().error("cannot watch the network: {}; routes follow it only on the next Configure",
                     netlink::to_string(fd.error()));
      return -1;
    }
    return *fd;
  }

 private:
  NicSettings nic_;
};

// ---- lists and outcomes -------------------------------------------------------------------------

std::uint64_t key(const Ipv4Network& prefix) noexcept {
  return (std::uint64_t{prefix.address.to_uint()} << 8) | prefix.prefix_length;
}

Ipv4Network host(address_v4 address) noexcept {
  return {address, 32};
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

// Of the routes an earlier Configure put in place, those the kernel still holds as they were put
// there. They are not sent again and stay listed; every other entry is sent, so a route the kernel
// dropped meanwhile (with a replaced utun9, or a flushed interface) is put back.
class StillInPlace {
 public:
  StillInPlace(RouteTable& table, std::span<const Route> ours) {
    if (ours.empty()) return;
    const MainTable main(table);
    for (const auto& route : ours) {
      ours_.insert(route_key(route));
      if (main.holds(route)) kept_.insert(route_key(route));
    }
  }

  bool kept(const Route& route) const {
    if (!kept_.contains(route_key(route))) return false;
    logger().debug("route [{}] already in place, skip ...", route.destination.to_string());
    return true;
  }

  // An add of one of ours refused as present: held still (a dump cut short missed it), and ours.
  bool held(const Route& route, const telvo_protocol::expected<void, netlink::Error>& added) const {
    if (added || !netlink::already_present(added.error()) || !ours_.contains(route_key(route))) return false;
    logger().debug("route [{}] already in place, skip ...", route.destination.to_string());
    return true;
  }

 private:
  std::set<RouteKey> ours_;
  std::set<RouteKey> kept_;
};

telvo_protocol::expected<std::unique_ptr<RouteTable>, netlink::Error> open_table(RouteEnvironment& environment) {
  auto table = environment.open();
  if (!table) logger().error("open route netlink socket error: {}", netlink::to_string(table.error()));
  return table;
}

std::string text(const netlink::Error& error) {
  return netlink::to_string(error);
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

// Each exclusion through the physical gateway; the list keeps those the kernel took and those
// still in place from before.
template <class Report>
void add_exclusions(RouteTable& table, std::vector<Ipv4Network>& exclude_routes, const NICInfo& physical,
                    const StillInPlace& in_place, Report&& report) {
  Outcomes outcomes;
  for (const auto& prefix : exclude_routes) {
    const Route route{prefix, physical.gateway, std::nullopt};
    if (in_place.kept(route)) {
      outcomes[key(prefix)] = true;
      continue;
    }
    const auto added = table.add(route, AttributeOrder::DestinationFirst);
    const bool held = in_place.held(route, added);
    outcomes[key(prefix)] = added.has_value() || held;
    if (!held) report(prefix, added);
  }
  filter(exclude_routes, outcomes, true);
}

bool tun_recorded(const NICInfo& tun) noexcept {
  return tun.link_id != 0 && !tun.gateway.is_unspecified();
}

}  // namespace

std::shared_ptr<RouteEnvironment> kernel_environment(NicSettings nic) {
  return std::make_shared<KernelEnvironment>(std::move(nic));
}

// ---- installation -------------------------------------------------------------------------------

void configure_server_route(RouteEnvironment& environment, const std::vector<address_v4>& servers,
                            const NICInfo& physical) {
  auto table = open_table(environment);
  if (!table) return;
  const MainTable existing(**table);
  for (const auto& server : servers) {
    if (existing.has_destination(host(server))) {
      logger().debug("destinatin [{}] already existed, skip ...", server.to_string());
      continue;
    }
    logger().debug("{} set to {}", server.to_string(), physical.gateway.to_string());
    if (auto added = (*table)->add(Route{host(server), physical.gateway, std::nullopt}, AttributeOrder::DestinationFirst);
        !added) {
      logger().trace("Add route error: {}, dst = {}, gateway = {}", text(added.error()), server.to_string(),
                     physical.gateway.to_string());
    }
  }
}

void make_routes(RouteEnvironment& environment, std::vector<Ipv4Network>& routes,
                 std::vector<Ipv4Network>& exclude_routes, const NICInfo& physical, const NICInfo& tun,
                 std::span<const netlink::Route> ours) {
  auto table = open_table(environment);
  if (!table) {
    // Nothing was installed, so nothing may be listed for removal.
    routes.clear();
    exclude_routes.clear();
    return;
  }
  const StillInPlace in_place(**table, ours);
  add_exclusions(**table, exclude_routes, physical, in_place, [&](const Ipv4Network& prefix, const auto& added) {
    if (added) {
      logger().info("Add exclude route ok, dst = {}, gateway = {}", prefix.to_string(), physical.gateway.to_string());
    } else {
      logger().error("Add exclude route error: {}, dst = {}, gateway = {}", text(added.error()), prefix.to_string(),
                     physical.gateway.to_string());
    }
  });
  Outcomes outcomes;
  for (const auto& prefix : routes) {
    // The physical interface's own network must stay on it, or the tunnel would carry itself.
    if (contains(prefix, physical.ip)) continue;
    const Route route{prefix, tun.gateway, tun.link_id};
    if (in_place.kept(route)) {
      outcomes[key(prefix)] = true;
      continue;
    }
    const auto added = (*table)->add(route, AttributeOrder::DestinationFirst);
    outcomes[key(prefix)] = added.has_value() || in_place.held(route, added);
  }
  filter(routes, outcomes, true);
}

void configure_global_route(RouteEnvironment& environment, std::vector<Ipv4Network>& exclude_routes,
                            const NICInfo& physical, const NICInfo& tun, std::span<const netlink::Route> ours) {
  auto table = open_table(environment);
  if (!table) {
    exclude_routes.clear();
    return;
  }
  const StillInPlace in_place(**table, ours);
  add_exclusions(**table, exclude_routes, physical, in_place, [&](const Ipv4Network& prefix, const auto& added) {
    if (!added) {
      logger().trace("Add route error: {}, dst = {}, gateway = {}", text(added.error()), prefix.to_string(),
                     physical.gateway.to_string());
    }
  });
  if (auto added = (*table)->add(Route{host(tun.gateway), std::nullopt, tun.link_id}, AttributeOrder::InterfaceFirst);
      !added) {
    logger().trace("add new default failed to tun link:{}", text(added.error()));
  }
  for (const auto& prefix : kGlobalRoutes) {
    const Route route{prefix, tun.gateway, tun.link_id};
    if (in_place.kept(route)) continue;
    if (auto added = (*table)->add(route, AttributeOrder::InterfaceFirst); !added) {
      logger().trace("add new default failed:{}", text(added.error()));
    }
  }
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

// ---- the task -----------------------------------------------------------------------------------

RouteTask::RouteTask(RouteSettings settings) : settings_(std::move(settings)) {
  if (!settings_.environment) settings_.environment = kernel_environment();
}

boost::asio::awaitable<void> RouteTask::start() {
  state_ = RouteState{};
  remove_leftovers();
  state_.physical_nic = co_await settings_.environment->physical_nic();
  logger().info("got nic: {}", debug_string(state_.physical_nic));
}

void RouteTask::remove_leftovers() {
  if (settings_.record.empty()) return;
  auto loaded = route_record::load(settings_.record);
  if (!loaded) {
    // Nothing in it can be acted on; kept, it would only be read again at every start.
    logger().error("route record {} unreadable ({}): removed", settings_.record.string(), loaded.error());
    (void)utils::atomic_file::remove(settings_.record);
    return;
  }
  if (!*loaded) return;
  const auto& leftovers = **loaded;
  logger().info(
      "removing what an earlier run left: {} server routes, {} exclude routes via {}{}{}{}", leftovers.servers.size(),
      leftovers.exclude_routes.size(), leftovers.gateway.to_string(),
      leftovers.bypass
          ? fmt::format(", the rule of mark {:#x} and table {}", leftovers.bypass->mark, leftovers.bypass->table)
          : std::string(),
      leftovers.global ? fmt::format(", global mode's rules and table {}", leftovers.global->table) : std::string(),
      leftovers.dns ? ", dns " + leftovers.dns->to_string() : std::string());
  auto table = open_table(*settings_.environment);
  if (!table) return;  // logged; the record stays for the next start
  // What could not be taken now stays recorded for the next start. A route already gone (after a
  // reboot, all of them) is what was wanted.
  route_record::Leftovers rest;
  rest.gateway = leftovers.gateway;
  const auto remove = [&](const Ipv4Network& prefix) {
    const auto removed = (*table)->remove(Route{prefix, leftovers.gateway, std::nullopt});
    if (removed) return true;
    if (netlink::missing(removed.error())) {
      logger().debug("leftover route {} already gone", prefix.to_string());
      return true;
    }
    logger().debug("leftover route {} not removed: {}", prefix.to_string(), text(removed.error()));
    return false;
  };
  for (const auto& server : leftovers.servers) {
    if (!remove(host(server))) rest.servers.push_back(server);
  }
  for (const auto& prefix : leftovers.exclude_routes) {
    if (!remove(prefix)) rest.exclude_routes.push_back(prefix);
  }
  if (leftovers.global && settings_.environment->has_policy_tables()) {
    if (auto removed = settings_.environment->remove_global(*leftovers.global); !removed) {
      logger().debug("leftover rules of global mode not removed: {}", text(removed.error()));
      rest.global = leftovers.global;
    }
  }
  if (leftovers.bypass && settings_.environment->has_policy_tables()) {
    if (auto removed = settings_.environment->remove_bypass(*leftovers.bypass); !removed) {
      logger().debug("leftover rule of marked traffic not removed: {}", text(removed.error()));
      rest.bypass = leftovers.bypass;
    }
  }
  // The resolver file that cannot be edited logs why; the entry is still ours to take.
  if (leftovers.dns && !resolv_conf::clear_dns(settings_.resolv_conf, *leftovers.dns, leftovers.dns_listed_at,
                                               leftovers.dns_rotate_held)) {
    rest.dns = leftovers.dns;
    rest.dns_listed_at = leftovers.dns_listed_at;
    rest.dns_rotate_held = leftovers.dns_rotate_held;
  }
  keep_record(rest);
}

void RouteTask::save_record() {
  route_record::Leftovers leftovers;
  if (state_.physical_nic) {
    leftovers.gateway = state_.physical_nic->gateway;
    if (servers_installed_) leftovers.servers = state_.servers;
    leftovers.exclude_routes = state_.exclude_routes;
  }
  if (dns_installed_) {
    leftovers.dns = state_.dns;
    leftovers.dns_listed_at = dns_listed_at_;
    leftovers.dns_rotate_held = rotate_.held;
  }
  if (bypass_installed_) leftovers.bypass = settings_.bypass;
  if (global_installed_) leftovers.global = settings_.global;
  keep_record(leftovers);
}

void RouteTask::keep_record(const route_record::Leftovers& leftovers) {
  if (settings_.in_place) settings_.in_place->store(!leftovers.empty());
  if (settings_.record.empty()) return;
  if (auto saved = route_record::save(settings_.record, leftovers); !saved) {
    logger().error("cannot keep the route record {}: {}", settings_.record.string(), saved.error());
  }
}

boost::asio::awaitable<void> RouteTask::find_physical_nic() {
  // With the marked traffic's table in place the look-up sees the way out as if the tunnel were
  // not there, also in global mode and after the gateway changed.
  // (Not a conditional expression: g++ 12 frees the wrong frame for a co_await in one.)
  std::optional<NICInfo> found;
  if (bypass_installed_) {
    found = co_await settings_.environment->physical_nic_for_mark(settings_.bypass.mark);
  } else {
    found = co_await settings_.environment->physical_nic();
  }
  // While an earlier Configure's routes are still in place the way out leads into the tunnel;
  // the interface found before is then still the physical one.
  if (found && found->name == settings_.tun_name) found.reset();
  if (found) {
    if (found != state_.physical_nic) logger().info("got nic: {}", debug_string(found));
    state_.physical_nic = std::move(found);
  } else if (state_.physical_nic) {
    logger().info("no physical interface found now, keeping {}", debug_string(*state_.physical_nic));
  }
}

boost::asio::awaitable<void> RouteTask::handle(RouteOperationMessage message) {
  logger().debug("route operation: {}", describe(message));
  if (auto* configure = std::get_if<operation::Configure>(&message)) {
    co_await this->configure(std::move(*configure));
  } else if (std::holds_alternative<operation::Clear>(message)) {
    clear();
  } else {
    cleanup();
  }
  save_record();
}

boost::asio::awaitable<void> RouteTask::configure(operation::Configure message) {
  const std::optional<address_v4> earlier_dns = dns_installed_ ? std::optional(state_.dns) : std::nullopt;
  configured_ = message;
  co_await install(std::move(message));

  // A tunnel DNS server other than the one before: the earlier entry goes, as nothing would
  // take it out later. Each call logs its own failure.
  if (earlier_dns && *earlier_dns != state_.dns) {
    if (resolv_conf::clear_dns(settings_.resolv_conf, *earlier_dns, dns_listed_at_, rotate_.held)) {
      dns_installed_ = false;
      dns_listed_at_.reset();
      rotate_.held = false;
    }
  }
  // Where the machine listed the server itself is noted by the first Configure of it only: a
  // second one finds the tunnel's own entry first.
  std::optional<std::size_t> listed_at;
  rotate_.hold = state_.global_mode;
  if (resolv_conf::configure_dns(settings_.resolv_conf, state_.dns, listed_at, rotate_) && !dns_installed_) {
    dns_installed_ = true;
    dns_listed_at_ = listed_at;
  }
  rewrites_.clear();
  rewrites_refused_ = false;
}

boost::asio::awaitable<void> RouteTask::follow_network() {
  if (!configured_) co_return;
  logger().info("the network changed: routes follow it");
  co_await install(*configured_);
  save_record();
}

void RouteTask::keep_dns_first() {
  if (!configured_ || !dns_installed_) return;
  const auto now = std::chrono::steady_clock::now();
  while (!rewrites_.empty() && now - rewrites_.front() >= std::chrono::minutes(1)) rewrites_.pop_front();
  if (rewrites_.size() >= settings_.resolv_rewrites_per_minute) {
    if (!rewrites_refused_) {
      logger().warn("{} keeps being rewritten without the tunnel's name server {}: left alone for now",
                    settings_.resolv_conf.string(), state_.dns.to_string());
      rewrites_refused_ = true;
    }
    return;
  }
  rewrites_refused_ = false;
  // A file that cannot be read or parsed is left alone, as on Configure; that call logged why.
  if (auto rewritten = resolv_conf::keep_first(settings_.resolv_conf, state_.dns, rotate_); rewritten && *rewritten) {
    rewrites_.push_back(now);
    logger().info("{} was rewritten by another program: the tunnel's name server {} is first again",
                  settings_.resolv_conf.string(), state_.dns.to_string());
  }
}

std::optional<std::chrono::steady_clock::time_point> RouteTask::dns_check_due() const {
  if (!configured_ || !dns_installed_ || !rewrites_refused_ || rewrites_.empty()) return std::nullopt;
  return rewrites_.front() + std::chrono::minutes(1);
}

void RouteTask::sync_global() {
  if (!settings_.global.enabled() || !settings_.environment->has_policy_tables()) return;
  global_installed_ = true;  // as for the bypass: half in place is still ours to take away
  const auto ours = placed_routes(state_, servers_installed_);
  if (auto synced = settings_.environment->sync_global(settings_.global, state_.tun_nic.link_id, ours); !synced) {
    logger().error("routes of global mode not set: {}", text(synced.error()));
  }
}

void RouteTask::remove_global() {
  if (!global_installed_) return;
  if (auto removed = settings_.environment->remove_global(settings_.global); !removed) {
    logger().error("rules of global mode not removed: {}", text(removed.error()));
    return;
  }
  global_installed_ = false;
}

void RouteTask::sync_bypass() {
  if (!settings_.bypass.enabled() || !settings_.environment->has_policy_tables()) return;
  const std::optional<address_v4> dns =
      state_.dns.is_unspecified() ? std::nullopt : std::optional<address_v4>(state_.dns);
  // Recorded before it is asked for: a rule half in place is still ours to take away.
  bypass_installed_ = true;
  if (auto synced = settings_.environment->sync_bypass(settings_.bypass, state_.tun_nic.link_id, dns); !synced) {
    logger().error("routes of marked traffic not set: {}", text(synced.error()));
  }
}

void RouteTask::remove_bypass() {
  if (!bypass_installed_) return;
  if (auto removed = settings_.environment->remove_bypass(settings_.bypass); !removed) {
    logger().error("rule of marked traffic not removed: {}", text(removed.error()));
    return;
  }
  bypass_installed_ = false;
}

boost::asio::awaitable<void> RouteTask::install(operation::Configure message) {
  // What the Configure before put in place and no removal took, with the next hops it used. It is
  // checked against the kernel, not trusted: what the kernel dropped meanwhile is sent again, and
  // what the new lists no longer name is taken out, so that nothing of ours is left untracked.
  const auto earlier = placed_routes(state_, servers_installed_);

  state_.global_mode = std::any_of(message.routes.begin(), message.routes.end(),
                                   [](const Ipv4Network& prefix) { return prefix.prefix_length == 0; });
  state_.routes = std::move(message.routes);
  state_.exclude_routes = std::move(message.exclude_routes);
  state_.servers = std::move(message.servers);
  state_.dns = message.dns;
  if (state_.global_mode) {
    // Fail-over must not loop into the tunnel either.
    for (const auto& partner : message.ha_servers) {
      if (std::find(state_.servers.begin(), state_.servers.end(), partner) == state_.servers.end()) {
        state_.servers.push_back(partner);
      }
    }
  }
  const std::size_t route_count = state_.routes.size();
  const std::size_t exclude_count = state_.exclude_routes.size();
  const auto all_routes = state_.routes;

  // The tunnel first: the table of marked traffic leaves its routes out, and marked packets must
  // have their way out before any route points into the tunnel.
  auto tun = co_await settings_.environment->tun_info(settings_.tun_name, message.dhcp.gateway);
  if (tun) state_.tun_nic = *tun;
  sync_bypass();
  co_await find_physical_nic();
  if (!state_.physical_nic) {
    // Without a next hop outside the tunnel no route can be pointed anywhere sound (nor was one
    // before: the interface once found is kept).
    logger().error("no physical interface: no route configured");
    state_.routes.clear();
    state_.exclude_routes.clear();
    state_.servers.clear();
  } else {
    const NICInfo physical = *state_.physical_nic;
    if (!tun) {
      logger().error("get tun info error: {}", netlink::to_string(tun.error()));
      // Nothing is installed for these lists, so removal must not act on them.
      state_.routes.clear();
      state_.exclude_routes.clear();
    }
    remove_stale_routes(*settings_.environment, earlier, placed_routes(state_, true));
    configure_server_route(*settings_.environment, state_.servers, physical);
    servers_installed_ = true;
    if (tun) {
      logger().info("route type: {}, routes: {}, exclude_routes: {}", state_.global_mode, route_count,
                    exclude_count);
      if (state_.global_mode) {
        configure_global_route(*settings_.environment, state_.exclude_routes, physical, state_.tun_nic, earlier);
      } else {
        make_routes(*settings_.environment, state_.routes, state_.exclude_routes, physical, state_.tun_nic, earlier);
      }
    }
  }
  if (state_.global_mode) state_.routes = all_routes;  // given, not installed: global mode keeps the list as it came
  // Again, now that the tunnel's routes are in: the DNS server's way into the tunnel follows them.
  sync_bypass();
  // Only once the tunnel's routes are in: before, the table would refuse everything. Without a
  // tunnel or a way out nothing was installed, and nothing is held back either.
  if (state_.global_mode && tun && state_.physical_nic) {
    sync_global();
  } else {
    remove_global();
  }
}

void RouteTask::remove_routes(std::string_view global_failure, std::string_view split_failure, bool announce_purge) {
  const NICInfo physical = state_.physical_nic.value_or(NICInfo{});
  if (state_.global_mode) {
    if (auto done = clean_global_route(*settings_.environment, state_.exclude_routes, physical, state_.tun_nic);
        !done) {
      logger().error(fmt::runtime(global_failure), netlink::to_string(done.error()));
    }
  } else {
    if (announce_purge) logger().info("execute purge_routes");
    if (auto done = purge_routes(*settings_.environment, state_.routes, state_.exclude_routes, physical, state_.tun_nic);
        !done) {
      logger().error(fmt::runtime(split_failure));
    }
  }
  if (auto done = clear_server_route(*settings_.environment, state_.servers, physical); !done) {
    logger().error("clear server route error: {}", netlink::to_string(done.error()));
  } else {
    servers_installed_ = false;
  }
}

void RouteTask::clear() {
  logger().info("clear route routes:{}, excludes: {}", state_.routes.size(), state_.exclude_routes.size());
  configured_.reset();
  // Global mode's rules first: with the tunnel's routes gone the table would refuse everything.
  remove_global();
  remove_routes("clean global route error: {}", "Failed to cleanup routes", true);
  remove_bypass();
  // Logs its own failure.
  if (resolv_conf::clear_dns(settings_.resolv_conf, state_.dns, dns_installed_ ? dns_listed_at_ : std::nullopt,
                             dns_installed_ && rotate_.held)) {
    dns_installed_ = false;
    dns_listed_at_.reset();
    rotate_.held = false;
  }
}

void RouteTask::cleanup() {
  configured_.reset();
  remove_global();
  remove_routes("clean up global route error: {}", "purge routes error", false);
  remove_bypass();
}

namespace {

// What the task and its watches share. All run on the task's strand.
struct WatchState {
  bool configured = false;
  // A word of that kind waits in the queue: later changes are covered by it.
  bool network_word_queued = false;
  bool resolv_word_queued = false;
  bool resolv_check_planned = false;
};

using Descriptor = boost::asio::posix::stream_descriptor;

boost::asio::awaitable<bool> wait_for(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration how_long) {
  timer.expires_after(how_long);
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

// Tells the task, unless a word of the kind waits already or no tunnel is configured; waits
// while the queue is full. False once the queue is closed.
boost::asio::awaitable<bool> tell_task(RouteChannel& channel, WatchState& state, bool WatchState::*queued,
                                       TaskInput word) {
  if (!state.configured || state.*queued) co_return true;
  state.*queued = true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!channel.try_send(boost::system::error_code{}, word)) {
    if (!channel.is_open() || !co_await wait_for(timer, std::chrono::milliseconds{100})) co_return false;
  }
  co_return true;
}

// Waits for what `socket` reads; once a burst that `drain` finds to matter has settled (a link
// coming up brings its address, routes and default route one after the other; a manager writes
// its file and renames it over, sometimes twice), calls `settled` (when given) and tells the task
// with `word`. Ends when its socket is closed.
boost::asio::awaitable<void> watch(std::shared_ptr<Descriptor> socket, std::function<bool()> drain,
                                   std::function<void()> settled, std::shared_ptr<RouteChannel> channel,
                                   std::shared_ptr<WatchState> state, bool WatchState::*queued, TaskInput word,
                                   std::chrono::milliseconds settle) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto [error] = co_await socket->async_wait(Descriptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error || !socket->is_open()) co_return;
    if (!drain()) continue;
    if (!co_await wait_for(timer, settle) || !socket->is_open()) co_return;
    (void)drain();  // what came meanwhile is covered by the word
    if (settled) settled();
    if (!co_await tell_task(*channel, *state, queued, word)) co_return;
  }
}

// A program that kept rewriting the file was left alone: one more look once the minute allows.
boost::asio::awaitable<void> check_resolv_at(std::chrono::steady_clock::time_point due,
                                             std::shared_ptr<RouteChannel> channel, std::shared_ptr<WatchState> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(due);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  state->resolv_check_planned = false;
  (void)co_await tell_task(*channel, *state, &WatchState::resolv_word_queued, ResolvChanged{});
}

// Starts a watch of `fd` beside the task, on its strand; the socket is the task's to close.
std::shared_ptr<Descriptor> start_watch(const boost::asio::any_io_executor& executor, int fd,
                                        std::function<bool()> drain, std::function<void()> settled,
                                        std::shared_ptr<RouteChannel> channel, std::shared_ptr<WatchState> state,
                                        bool WatchState::*queued, TaskInput word, std::chrono::milliseconds settle) {
  if (fd < 0) return nullptr;
  auto socket = std::make_shared<Descriptor>(executor, fd);
  boost::asio::co_spawn(executor,
                        watch(socket, std::move(drain), std::move(settled), std::move(channel), std::move(state),
                              queued, std::move(word), settle),
                        boost::asio::detached);
  return socket;
}

std::shared_ptr<Descriptor> start_network_watch(const boost::asio::any_io_executor& executor, RouteTask& task,
                                                std::shared_ptr<RouteChannel> channel,
                                                std::shared_ptr<WatchState> state) {
  const int fd = task.environment().open_watch();
  return start_watch(
      executor, fd, [fd, tun_name = task.settings().tun_name] { return network_watch::drain(fd, tun_name); }, {},
      std::move(channel), std::move(state), &WatchState::network_word_queued, NetworkChanged{},
      task.settings().network_settle);
}

std::shared_ptr<Descriptor> start_resolv_watch(const boost::asio::any_io_executor& executor, RouteTask& task,
                                               std::shared_ptr<RouteChannel> channel,
                                               std::shared_ptr<WatchState> state) {
  auto opened = std::make_shared<resolv_watch::Watch>(resolv_watch::open(task.settings().resolv_conf));
  // Events are only read while they come; a link that leads elsewhere now is followed once a
  // burst has settled, so a storm of them costs one walk.
  auto drain = [opened] { return resolv_watch::drain(*opened); };
  auto settled = [opened] { resolv_watch::follow_link(*opened); };
  return start_watch(executor, opened->fd, std::move(drain), std::move(settled), std::move(channel), std::move(state),
                     &WatchState::resolv_word_queued, ResolvChanged{}, task.settings().resolv_settle);
}

void close(std::shared_ptr<Descriptor>& socket) {
  if (!socket) return;
  boost::system::error_code ignored;
  socket->close(ignored);
  socket.reset();
}

}  // namespace

// g++ 12 reports Asio's own allocation and release of this coroutine's frame as a mismatched
// pair (its aligned operator new and sized operator delete); they are one pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> route_task(std::shared_ptr<RouteChannel> channel, RouteSettings settings) {
  const auto executor = co_await boost::asio::this_coro::executor;
  RouteTask task(std::move(settings));
  co_await task.start();
  auto watch = std::make_shared<WatchState>();
  auto network = start_network_watch(executor, task, channel, watch);
  std::shared_ptr<Descriptor> resolv;
  for (;;) {
    auto [error, input] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) break;  // closed: the daemon is ending; what is installed stays
    if (std::holds_alternative<NetworkChanged>(input)) {
      watch->network_word_queued = false;
      co_await task.follow_network();
    } else if (std::holds_alternative<ResolvChanged>(input)) {
      watch->resolv_word_queued = false;
      task.keep_dns_first();
      if (const auto due = task.dns_check_due(); due && !watch->resolv_check_planned) {
        watch->resolv_check_planned = true;
        boost::asio::co_spawn(executor, check_resolv_at(*due, channel, watch), boost::asio::detached);
      }
    } else {
      auto& message = std::get<RouteOperationMessage>(input);
      // The resolver file is watched while a tunnel is configured, from before the Configure
      // writes it, so no rewrite after that write goes unseen.
      if (std::holds_alternative<operation::Configure>(message)) {
        watch->configured = true;
        if (!resolv) resolv = start_resolv_watch(executor, task, channel, watch);
      }
      co_await task.handle(std::move(message));
    }
    watch->configured = task.configured();
    if (!task.configured()) close(resolv);
  }
  close(resolv);
  close(network);
}
#pragma GCC diagnostic pop

}  // namespace telvo_gui::core_daemon::route_operations
