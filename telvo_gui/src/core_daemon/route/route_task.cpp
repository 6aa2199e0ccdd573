// The route task: each message handled to its end, what is in place outside the tunnel kept in
// the record.
#include "core_daemon/route/route_task.hpp"

#include "core_daemon/route/resolv_conf.hpp"
#include "core_daemon/route/route_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace telvo_gui::core_daemon::route_operations {
namespace {

using netlink::Route;

std::string text(const netlink::Error& error) {
  return netlink::to_string(error);
}

}  // namespace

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
      "removing what an earlier run left: {} server routes, {} exclude routes via {}{}{}{}{}", leftovers.servers.size(),
      leftovers.exclude_routes.size(), leftovers.gateway.to_string(),
      leftovers.bypass
          ? fmt::format(", the rule of mark {:#x} and table {}", leftovers.bypass->mark, leftovers.bypass->table)
          : std::string(),
      leftovers.global ? fmt::format(", global mode's rules and table {}", leftovers.global->table) : std::string(),
      leftovers.dns ? ", dns " + leftovers.dns->to_string() : std::string(),
      leftovers.resolved_link ? fmt::format(", systemd-resolved's link {}", *leftovers.resolved_link) : std::string());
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
  if (leftovers.dns) {
    resolv_conf::GlobalHold held{.rotate_held = leftovers.dns_rotate_held};
    for (const auto& text : leftovers.dns_servers_held) {
      if (auto server = resolv_conf::parse_nameserver(text)) held.servers.push_back(std::move(*server));
    }
    if (!resolv_conf::clear_dns(settings_.resolv_conf, *leftovers.dns, leftovers.dns_listed_at, held, std::nullopt)) {
      rest.dns = leftovers.dns;
      rest.dns_listed_at = leftovers.dns_listed_at;
      rest.dns_rotate_held = leftovers.dns_rotate_held;
      rest.dns_servers_held = leftovers.dns_servers_held;
    }
  }
  if (leftovers.resolved_link && settings_.desktop) {
    if (auto reverted = settings_.desktop->revert_link(*leftovers.resolved_link); !reverted) {
      logger().error("{}", reverted.error());
      rest.resolved_link = leftovers.resolved_link;
    }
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
    leftovers.dns_rotate_held = dns_hold_.rotate_held;
    for (const auto& server : dns_hold_.servers) leftovers.dns_servers_held.push_back(server.to_string());
  }
  leftovers.resolved_link = resolved_link_;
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
}

boost::asio::awaitable<void> RouteTask::configure(operation::Configure message) {
  configured_ = message;
  const std::uint32_t id = message.id;
  auto failure = co_await install(std::move(message), ResolverFile::Configured);
  if (settings_.on_configured) settings_.on_configured(ConfigureOutcome{id, std::move(failure)});
}

boost::asio::awaitable<void> RouteTask::follow_network() {
  if (!configured_) co_return;
  logger().info("the network changed: routes follow it");
  (void)co_await install(*configured_, ResolverFile::LeftAlone);
}

void RouteTask::tell_carrying(bool carrying) {
  if (settings_.carrying) settings_.carrying->store(carrying);
}

std::optional<std::string> RouteTask::judge(std::span<const Refusal> refused) const {
  std::optional<std::string> failure;
  const bool global_table_carries =
      state_.global_mode && settings_.global.enabled() && settings_.environment->has_policy_tables();
  for (const auto& refusal : refused) {
    const std::string destination = refusal.destination.to_string();
    if (global_table_carries && netlink::already_present(refusal.error)) {
      logger().warn("route {} into the tunnel is held by another route of the main table: table {} carries it",
                    destination, settings_.global.table);
      continue;
    }
    auto text = fmt::format("route {} into the tunnel not set: {}", destination, netlink::to_string(refusal.error));
    if (!failure) failure = text;
  }
  return failure;
}

void RouteTask::place_dns(std::optional<address_v4> earlier) {
  // A tunnel DNS server other than the one before: the earlier entry goes, as nothing would
  // take it out later. Each call logs its own failure.
  if (earlier && *earlier != state_.dns) {
    if (resolv_conf::clear_dns(settings_.resolv_conf, *earlier, dns_listed_at_, dns_hold_, dns_written_)) forget_dns();
  }
  // Where the machine listed the server itself is noted by the first Configure of it only: a
  // second one finds the tunnel's own entry first.
  std::optional<std::size_t> listed_at;
  dns_hold_.hold = state_.global_mode;
  if (resolv_conf::configure_dns(settings_.resolv_conf, state_.dns, listed_at, dns_hold_, dns_written_) && !dns_installed_) {
    dns_installed_ = true;
    dns_listed_at_ = listed_at;
  }
  rewrites_.clear();
  rewrites_refused_ = false;
}

std::optional<std::string> RouteTask::point_dns(std::optional<address_v4> earlier, ResolverFile resolver,
                                               bool tunnel) {
  if (resolver == ResolverFile::LeftAlone && !resolved_link_) return std::nullopt;
  if (!tunnel || state_.dns.is_unspecified() || !resolved_manages()) {
    // resolved gone meanwhile (or the tunnel): nothing of what it was told is left to take back.
    if (resolved_link_) (void)revert_resolved();
    if (resolver == ResolverFile::Configured) place_dns(earlier);
    return std::nullopt;
  }
  const std::uint32_t link = state_.tun_nic.link_id;
  // A device made anew has another index; the old link's settings went with it or go now.
  if (resolved_link_ && *resolved_link_ != link) (void)revert_resolved();
  // Recorded before it is asked for: a link half told is still ours to revert.
  resolved_link_ = link;
  const auto routing = state_.global_mode ? desktop_bus::LinkDns::Global : desktop_bus::LinkDns::Split;
  if (auto told = settings_.desktop->set_link(link, state_.dns, routing); !told) {
    logger().error("{}", told.error());
    if (state_.global_mode) return "the tunnel's name server not given to systemd-resolved: " + told.error();
    return std::nullopt;
  }
  if (resolver == ResolverFile::Configured) {
    logger().info("systemd-resolved resolves {} through the tunnel's name server {} on {}: {} left alone",
                  state_.global_mode ? "every name" : "names", state_.dns.to_string(), settings_.tun_name,
                  settings_.resolv_conf.string());
  }
  return std::nullopt;
}

bool RouteTask::resolved_manages() {
  if (!settings_.desktop) return false;
  if (settings_.desktop->resolved_running()) return true;
  // Its stub with resolved not running yet: the bus starts it on the first call.
  auto text = resolv_conf::read_file(settings_.resolv_conf);
  if (!text) return false;
  auto config = resolv_conf::parse(*text);
  return config && resolv_conf::is_resolved_stub(*config);
}

bool RouteTask::revert_resolved() {
  if (!resolved_link_ || !settings_.desktop) return true;
  if (auto reverted = settings_.desktop->revert_link(*resolved_link_); !reverted) {
    logger().error("{}", reverted.error());
    return false;
  }
  resolved_link_.reset();
  return true;
}

void RouteTask::keep_tun_unmanaged() {
  if (!settings_.desktop || unmanaged_link_ == state_.tun_nic.link_id) return;
  if (auto kept = settings_.desktop->keep_unmanaged(settings_.tun_name); !kept) {
    // Not yet seen by NetworkManager: asked again when the network next changes.
    logger().debug("{}", kept.error());
    return;
  }
  unmanaged_link_ = state_.tun_nic.link_id;
}

void RouteTask::forget_dns() {
  dns_installed_ = false;
  dns_listed_at_.reset();
  dns_hold_ = resolv_conf::GlobalHold{.hold = dns_hold_.hold};
  dns_written_.reset();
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
  const auto listed_before = dns_listed_at_;
  const auto held_before = dns_hold_;
  if (auto rewritten = resolv_conf::keep_first(settings_.resolv_conf, state_.dns, dns_hold_, dns_listed_at_, dns_written_);
      rewritten && *rewritten) {
    rewrites_.push_back(now);
    logger().info("{} was rewritten by another program: the tunnel's name server {} is first again",
                  settings_.resolv_conf.string(), state_.dns.to_string());
  }
  // Another program's version changes what Clear gives back: the record follows, for the start
  // after a crash.
  if (dns_listed_at_ != listed_before || dns_hold_ != held_before) save_record();
}

std::optional<std::chrono::steady_clock::time_point> RouteTask::dns_check_due() const {
  if (!configured_ || !dns_installed_ || !rewrites_refused_ || rewrites_.empty()) return std::nullopt;
  return rewrites_.front() + std::chrono::minutes(1);
}

std::optional<std::string> RouteTask::sync_global(const message::DHCP& dhcp) {
  if (!settings_.global.enabled() || !settings_.environment->has_policy_tables()) return std::nullopt;
  global_installed_ = true;  // as for the bypass: half in place is still ours to take away
  const auto ours = placed_routes(state_, servers_installed_);
  global_table::Tunnel tunnel;
  tunnel.index = state_.tun_nic.link_id;
  tunnel.gateway = state_.tun_nic.gateway;
  if (dhcp.cidr.prefix_length > 0) tunnel.block = dhcp.cidr;
  if (!state_.dns.is_unspecified()) tunnel.dns = state_.dns;
  if (auto synced = settings_.environment->sync_global(settings_.global, tunnel, ours); !synced) {
    return "routes of global mode not set: " + text(synced.error());
  }
  return std::nullopt;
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

boost::asio::awaitable<std::optional<std::string>> RouteTask::install(operation::Configure message,
                                                                     ResolverFile resolver) {
  // What the Configure before put in place and no removal took, with the next hops it used. It is
  // checked against the kernel, not trusted: what the kernel dropped meanwhile is sent again, and
  // what the new lists no longer name is taken out, so that nothing of ours is left untracked.
  const auto earlier = placed_routes(state_, servers_installed_);
  const std::optional<address_v4> earlier_dns = dns_installed_ ? std::optional(state_.dns) : std::nullopt;
  const message::DHCP dhcp = message.dhcp;
  std::optional<std::string> failure;
  bool failure_logged = false;
  // `logged`: its own error line has said it already.
  const auto fail = [&](std::string text, bool logged = false) {
    if (failure) return;
    failure = std::move(text);
    failure_logged = logged;
  };

  // The ways out. The tunnel first: the table of marked traffic leaves its routes out, and marked
  // packets must have their way out before any route points into the tunnel.
  state_.dns = message.dns;
  auto tun = co_await settings_.environment->tun_info(settings_.tun_name, dhcp.gateway);
  if (tun && tun->link_id != 0 && !dhcp.ip.is_unspecified()) {
    // Another program may have stripped the device (a network manager's switch takes the address
    // of a device it deactivates), and every route into it went with the address.
    if (auto restored = settings_.environment->restore_tun(tun->link_id, dhcp); !restored) {
      fail(fmt::format("the tunnel device {} cannot be given its address {} again: {}", settings_.tun_name,
                       dhcp.ip.to_string(), text(restored.error())));
    } else if (tun->ip != dhcp.ip) {
      logger().info("the tunnel device {} had lost its address {}: put back", settings_.tun_name, dhcp.ip.to_string());
      tun = co_await settings_.environment->tun_info(settings_.tun_name, dhcp.gateway);
    }
  }
  if (tun) state_.tun_nic = *tun;
  sync_bypass();
  co_await find_physical_nic();
  if (!state_.physical_nic) {
    logger().error("no physical interface: no route configured");
    fail("no physical interface: no route configured", true);
  } else if (!tun) {
    logger().error("get tun info error: {}", netlink::to_string(tun.error()));
    fail("get tun info error: " + netlink::to_string(tun.error()), true);
  }
  if (tun && tun->link_id == 0) fail(fmt::format("no tunnel device {}", settings_.tun_name));
  const bool tunnel = tun && tun->link_id != 0;

  // What the new state wants.
  want(std::move(message), tunnel);

  if (state_.physical_nic) {
    const NICInfo physical = *state_.physical_nic;
    // What was placed and is no longer wanted goes; then what the kernel lacks is added.
    remove_stale_routes(*settings_.environment, earlier, placed_routes(state_, true));
    configure_server_route(*settings_.environment, state_.servers, physical);
    servers_installed_ = true;
    if (tunnel) {
      logger().info("route type: {}, routes: {}, exclude_routes: {}", state_.global_mode, state_.routes.size(),
                    state_.exclude_routes.size());
      const auto refused =
          state_.global_mode
              ? configure_global_route(*settings_.environment, state_.exclude_routes, physical, state_.tun_nic, earlier)
              : make_routes(*settings_.environment, state_.routes, state_.exclude_routes, physical, state_.tun_nic,
                            earlier);
      if (auto judged = judge(refused)) fail(std::move(*judged));
    }
  }
  // Again, now that the tunnel's routes are in: the DNS server's way into the tunnel follows them.
  sync_bypass();
  // Only once the tunnel's routes are in: before, the table would refuse everything. Without a
  // tunnel or a way out nothing was installed, and nothing is held back either.
  if (state_.global_mode && tunnel && state_.physical_nic) {
    if (auto synced = sync_global(dhcp)) fail(std::move(*synced));
  } else {
    remove_global();
  }
  if (tunnel) keep_tun_unmanaged();
  if (auto pointed = point_dns(earlier_dns, resolver, tunnel)) fail(std::move(*pointed));
  save_record();
  if (failure && !failure_logged) logger().error("the tunnel cannot carry: {}", *failure);
  tell_carrying(!failure);
  co_return failure;
}

void RouteTask::want(operation::Configure message, bool tunnel) {
  state_.global_mode = std::any_of(message.routes.begin(), message.routes.end(),
                                   [](const Ipv4Network& prefix) { return prefix.prefix_length == 0; });
  // Without a next hop outside the tunnel no route can be pointed anywhere sound (nor was one
  // before: the interface once found is kept); without a tunnel only the servers' host routes
  // can. Global mode keeps its route list as it came: it is given, not installed.
  const bool outside = state_.physical_nic.has_value();
  const bool routed = outside && tunnel;
  state_.routes = state_.global_mode || routed ? std::move(message.routes) : std::vector<Ipv4Network>{};
  state_.exclude_routes = routed ? std::move(message.exclude_routes) : std::vector<Ipv4Network>{};
  state_.servers = outside ? std::move(message.servers) : std::vector<address_v4>{};
  if (outside && state_.global_mode) {
    // Fail-over must not loop into the tunnel either.
    for (const auto& partner : message.ha_servers) {
      if (std::find(state_.servers.begin(), state_.servers.end(), partner) == state_.servers.end()) {
        state_.servers.push_back(partner);
      }
    }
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
    if (auto done =
            purge_routes(*settings_.environment, state_.routes, state_.exclude_routes, physical, state_.tun_nic);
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
  tell_carrying(false);
  // Global mode's rules first: with the tunnel's routes gone the table would refuse everything.
  remove_global();
  remove_routes("clean global route error: {}", "Failed to cleanup routes", true);
  remove_bypass();
  // resolved's stub file is not the daemon's to rewrite: the file is edited only where the
  // daemon put its entry, or where resolved was not told.
  const bool resolved = resolved_link_.has_value() || resolved_manages();
  (void)revert_resolved();
  unmanaged_link_.reset();
  // Logs its own failure.
  if ((dns_installed_ || !resolved) &&
      resolv_conf::clear_dns(settings_.resolv_conf, state_.dns, dns_installed_ ? dns_listed_at_ : std::nullopt,
                             dns_installed_ ? dns_hold_ : resolv_conf::GlobalHold{}, dns_written_)) {
    forget_dns();
  }
  save_record();
}

void RouteTask::cleanup() {
  configured_.reset();
  tell_carrying(false);
  remove_global();
  remove_routes("clean up global route error: {}", "purge routes error", false);
  remove_bypass();
  save_record();
}

}  // namespace telvo_gui::core_daemon::route_operations
