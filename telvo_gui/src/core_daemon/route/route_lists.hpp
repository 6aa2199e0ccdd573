#pragma once
// The route lists: what the route task keeps of the routes it put into the main table, and the
// routines that install and remove them. Each routine holds its own table connection for the
// length of the call; requests go one at a time, the kernel answering each before the next.
//
// Every list holds exactly what is in place as the task put it there: what the kernel
// acknowledged, or what an earlier Configure installed and the kernel still holds. So removal
// never deletes a route somebody else added, and a route the kernel dropped behind the task's back
// (with a replaced tunnel device, a flushed interface) is installed again.
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/nic.hpp"
#include "core_daemon/route/route_operations.hpp"
#include "core_daemon/route/route_settings.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace telvo_gui::core_daemon::route_operations {

struct RouteState {
  // The interface ordinary traffic leaves by: found at start and again on each Configure, so a
  // machine that moved to another network routes the servers through its new gateway. Removal
  // uses the record the last Configure used.
  std::optional<NICInfo> physical_nic;
  bool global_mode = false;
  std::vector<Ipv4Network> routes;
  std::vector<Ipv4Network> exclude_routes;
  // The servers whose host routes were asked for: the access servers and, in global mode, their
  // high-availability partners.
  std::vector<address_v4> servers;
  address_v4 dns;
  NICInfo tun_nic;
  friend bool operator==(const RouteState&, const RouteState&) = default;
};

// A route into the tunnel the kernel did not take, and its answer; a table that could not be
// opened is one for the whole space.
struct Refusal {
  Ipv4Network destination;
  netlink::Error error;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// ---- the routines; each holds its own table connection for the length of the call -------------

void configure_server_route(RouteEnvironment& environment, const std::vector<address_v4>& servers,
                            const NICInfo& physical);
// `ours`: the routes an earlier Configure put in place. Those the main table still holds as they
// were put there are not sent again and stay listed; every other entry is sent. Both return the
// routes into the tunnel that the kernel refused (an exclusion's refusal is only logged).
std::vector<Refusal> make_routes(RouteEnvironment& environment, std::vector<Ipv4Network>& routes,
                                 std::vector<Ipv4Network>& exclude_routes, const NICInfo& physical, const NICInfo& tun,
                                 std::span<const netlink::Route> ours = {});
std::vector<Refusal> configure_global_route(RouteEnvironment& environment, std::vector<Ipv4Network>& exclude_routes,
                                            const NICInfo& physical, const NICInfo& tun,
                                            std::span<const netlink::Route> ours = {});
// Fail only when the connection cannot be opened. A refused deletion leaves its entry listed; one
// the kernel answers with "no such route" forgets it, as the route is gone already.
telvo_protocol::expected<void, netlink::Error> purge_routes(RouteEnvironment& environment,
                                                            std::vector<Ipv4Network>& routes,
                                                            std::vector<Ipv4Network>& exclude_routes,
                                                            const NICInfo& physical, const NICInfo& tun);
telvo_protocol::expected<void, netlink::Error> clean_global_route(RouteEnvironment& environment,
                                                                  std::vector<Ipv4Network>& exclude_routes,
                                                                  const NICInfo& physical, const NICInfo& tun);
telvo_protocol::expected<void, netlink::Error> clear_server_route(RouteEnvironment& environment,
                                                                  const std::vector<address_v4>& servers,
                                                                  const NICInfo& physical);

// The half-space routes and the service range that global mode points at the tunnel.
inline const Ipv4Network kGlobalRoutes[] = {
    {address_v4(0), 1}, {address_v4(0x80000000u), 1}, {address_v4(0x64646464u), 30},  // 100.100.100.100/30
};

// The routes `state` has put in place, each with the next hop it went through: the servers' host
// routes (when `servers_in_place`), the exclusions and the tunnel routes. Left out: the service
// range, which stays after every removal, and the tunnel gateway's host route, which the device's
// own peer route usually stands for.
std::vector<netlink::Route> placed_routes(const RouteState& state, bool servers_in_place);
// Deletes the routes of `earlier` that `wanted` does not hold with the same next hop. A route
// already gone is no fault; a refused deletion is logged at trace.
void remove_stale_routes(RouteEnvironment& environment, std::span<const netlink::Route> earlier,
                         std::span<const netlink::Route> wanted);

// ---- for the task's own removals ----------------------------------------------------------------

inline Ipv4Network host(address_v4 address) noexcept {
  return {address, 32};
}
// A connection to the table; a failure to open one is logged.
telvo_protocol::expected<std::unique_ptr<RouteTable>, netlink::Error> open_table(RouteEnvironment& environment);

}  // namespace telvo_gui::core_daemon::route_operations
