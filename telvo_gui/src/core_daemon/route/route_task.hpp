#pragma once
// The route task: what the daemon put into the main routing table and the resolver file, and the
// routines that install and remove it. The task is the only owner of its state, so nothing here
// takes a lock: one message is handled to its end before the next is read.
//
// Every list the task keeps holds exactly what is in place as the task put it there: what the
// kernel acknowledged, or what an earlier Configure installed and the kernel still holds. So
// removal never deletes a route somebody else added, and a route the kernel dropped behind the
// task's back (with a replaced tunnel device, a flushed interface) is installed again.
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/nic.hpp"
#include "core_daemon/route/resolv_conf.hpp"
#include "core_daemon/route/route_operations.hpp"
#include "core_daemon/route/route_settings.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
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

// ---- the routines; each holds its own table connection for the length of the call -------------

void configure_server_route(RouteEnvironment& environment, const std::vector<address_v4>& servers,
                            const NICInfo& physical);
// `ours`: the routes an earlier Configure put in place. Those the main table still holds as they
// were put there are not sent again and stay listed; every other entry is sent.
void make_routes(RouteEnvironment& environment, std::vector<Ipv4Network>& routes,
                 std::vector<Ipv4Network>& exclude_routes, const NICInfo& physical, const NICInfo& tun,
                 std::span<const netlink::Route> ours = {});
void configure_global_route(RouteEnvironment& environment, std::vector<Ipv4Network>& exclude_routes,
                            const NICInfo& physical, const NICInfo& tun, std::span<const netlink::Route> ours = {});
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
    {address_v4(0), 1},
    {address_v4(0x80000000u), 1},
    {address_v4(0x64646464u), 30},  // 100.100.100.100/30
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

class RouteTask {
 public:
  explicit RouteTask(RouteSettings settings);

  // Finds the physical interface.
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> handle(RouteOperationMessage message);
  // After a change of the network: what the last Configure did against the kernel, done again
  // (the physical interface and gateway looked up anew, every listed route the kernel lacks put
  // back, the host routes and exclusions moved to a new gateway, the marked traffic's table and
  // global mode's rebuilt), the resolver file left alone. Nothing without a tunnel configured.
  boost::asio::awaitable<void> follow_network();
  // After another program's rewrite of the resolver file: the tunnel's name server first again,
  // at most resolv_rewrites_per_minute times a minute. Nothing without a tunnel configured.
  void keep_dns_first();
  // When a program that kept rewriting the file was left alone: the time it may be looked at
  // again, for nothing may change it meanwhile.
  std::optional<std::chrono::steady_clock::time_point> dns_check_due() const;

  const RouteState& state() const noexcept { return state_; }
  // A Configure is in force: no Clear or Cleanup since.
  bool configured() const noexcept { return configured_.has_value(); }
  RouteEnvironment& environment() noexcept { return *settings_.environment; }
  const RouteSettings& settings() const noexcept { return settings_; }

 private:
  boost::asio::awaitable<void> configure(operation::Configure message);
  // The routes of `message` against the kernel: the part of a Configure that following the
  // network repeats.
  boost::asio::awaitable<void> install(operation::Configure message);
  boost::asio::awaitable<void> find_physical_nic();
  void sync_bypass();
  void remove_bypass();
  // Global mode's rules and table, made to follow the main table; taken away in split mode.
  void sync_global();
  void remove_global();
  void clear();
  void cleanup();
  void remove_routes(std::string_view global_failure, std::string_view split_failure, bool announce_purge);
  // What a killed daemon left outside the tunnel, found in the record at start.
  void remove_leftovers();
  void save_record();
  void keep_record(const route_record::Leftovers& leftovers);  // an empty record removes the file

  RouteSettings settings_;
  RouteState state_;
  // Whether the servers' host routes and the name server entry are in place now: the state keeps
  // the lists after a removal, the record must not.
  bool servers_installed_ = false;
  bool dns_installed_ = false;
  // The rule and table of marked traffic are in place; global mode's are.
  bool bypass_installed_ = false;
  bool global_installed_ = false;
  // The Configure in force, as it came.
  std::optional<operation::Configure> configured_;
  // Where the machine listed the tunnel's name server itself before it went first, and whether
  // its `options rotate` is held out of the file.
  std::optional<std::size_t> dns_listed_at_;
  resolv_conf::RotateHold rotate_;
  // The rewrites of the resolver file in the last minute, and whether one was refused since.
  std::deque<std::chrono::steady_clock::time_point> rewrites_;
  bool rewrites_refused_ = false;
};

}  // namespace telvo_gui::core_daemon::route_operations
