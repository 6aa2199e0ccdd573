#pragma once
// The route task: what the daemon put into the main routing table, its own rules and tables and
// the resolver file, kept in a record that outlives a killed daemon. The task is the only owner of
// its state, so nothing here takes a lock: one message is handled to its end before the next is
// read. The route lists and their routines are route_lists.hpp's; the loop that feeds the task is
// route_loop.cpp's, the watches beside it route_watch.hpp's.
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/nic.hpp"
#include "core_daemon/route/resolv_conf.hpp"
#include "core_daemon/route/route_lists.hpp"
#include "core_daemon/route/route_operations.hpp"
#include "core_daemon/route/route_settings.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace telvo_gui::core_daemon::route_operations {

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
  // Whether an install points the resolver file at the tunnel's name server (a Configure) or
  // leaves it alone (following the network).
  enum class ResolverFile : bool { LeftAlone, Configured };

  boost::asio::awaitable<void> configure(operation::Configure message);
  // A Configure's work against the machine, which following the network repeats: the tunnel
  // device's address and link state put back; what the new state wants; what was placed and is
  // no longer wanted removed; what the kernel lacks added; the record saved. Nothing when the
  // tunnel stands whole (its device, its address and its routes), otherwise the first thing that
  // does not, which was logged.
  boost::asio::awaitable<std::optional<std::string>> install(operation::Configure message, ResolverFile resolver);
  // Whether the routes into the tunnel that the kernel refused leave it unable to carry: in
  // global mode a half-space another route holds in the main table is still carried by global
  // mode's table, which comes first. The first that does, in words; each is logged.
  std::optional<std::string> judge(std::span<const Refusal> refused) const;
  void tell_carrying(bool carrying);
  // The lists as `message` wants them, with the ways out found: nothing without a physical
  // interface, only the servers' host routes without a tunnel.
  void want(operation::Configure message, bool tunnel);
  // The tunnel's name server first in the resolver file; an earlier Configure's other one taken out.
  void place_dns(std::optional<address_v4> earlier);
  // The tunnel's name server where the machine's look-ups go: given to systemd-resolved on the
  // tunnel's link where it manages DNS (the file then left alone), else first in the resolver
  // file on a Configure. Following the network tells resolved again (it may have restarted). Why
  // global mode's look-ups cannot go through the tunnel, if they cannot.
  std::optional<std::string> point_dns(std::optional<address_v4> earlier, ResolverFile resolver, bool tunnel);
  // Whether systemd-resolved manages the machine's DNS: it runs, or the resolver file is its stub.
  bool resolved_manages();
  // What systemd-resolved was told taken back; false (logged) when it could not be.
  bool revert_resolved();
  // NetworkManager kept off the tunnel device, which it would adopt and strip with its switch.
  void keep_tun_unmanaged();
  boost::asio::awaitable<void> find_physical_nic();
  void sync_bypass();
  void remove_bypass();
  // Global mode's rules and table, made to follow the main table; taken away in split mode.
  std::optional<std::string> sync_global(const message::DHCP& dhcp);
  void remove_global();
  // The resolver file's entry taken out: nothing of it is held any more.
  void forget_dns();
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
  // Where the machine listed the tunnel's name server itself before it went first, and what
  // global mode holds out of the file (`options rotate`, the machine's servers).
  std::optional<std::size_t> dns_listed_at_;
  resolv_conf::GlobalHold dns_hold_;
  // The file the last edit of ours left, so that another program's newer version is told from
  // it (absent after a start: every file taken for ours, as before).
  std::optional<resolv_conf::Version> dns_written_;
  // The tunnel device's link whose DNS systemd-resolved was told.
  std::optional<std::uint32_t> resolved_link_;
  // NetworkManager was told to leave the device of this index alone.
  std::optional<std::uint32_t> unmanaged_link_;
  // The rewrites of the resolver file in the last minute, and whether one was refused since.
  std::deque<std::chrono::steady_clock::time_point> rewrites_;
  bool rewrites_refused_ = false;
};

}  // namespace telvo_gui::core_daemon::route_operations
