#pragma once
// Where the route task's work lands: the kernel's main routing table, the interfaces it reads and
// the resolver file. The daemon uses the kernel through route netlink; a test hands the task a
// table of its own so that nothing of the host is read or changed.
#include "core_daemon/route/bypass.hpp"
#include "core_daemon/route/desktop_bus.hpp"
#include "core_daemon/route/global_table.hpp"
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/nic.hpp"
#include "core_daemon/route/route_record.hpp"

#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/common/socket_mark.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace telvo_gui::core_daemon::route_operations {

// One connection to the routing table, held for the length of one routine. Requests are
// answered one at a time.
class RouteTable {
 public:
  virtual ~RouteTable() = default;
  virtual telvo_protocol::expected<void, netlink::Error> add(const netlink::Route& route,
                                                             netlink::AttributeOrder order) = 0;
  virtual telvo_protocol::expected<void, netlink::Error> remove(const netlink::Route& route) = 0;
  // Every IPv4 route listed, of every table.
  virtual netlink::Dump<netlink::RouteEntry> dump() = 0;
};

class RouteEnvironment {
 public:
  virtual ~RouteEnvironment() = default;
  virtual telvo_protocol::expected<std::unique_ptr<RouteTable>, netlink::Error> open() = 0;
  // check_nic and get_tun_info.
  virtual boost::asio::awaitable<std::optional<NICInfo>> physical_nic() = 0;
  virtual boost::asio::awaitable<telvo_protocol::expected<NICInfo, netlink::Error>> tun_info(std::string name,
                                                                                             address_v4 gateway) = 0;

  // The daemon's own rules and tables: that of marked traffic (bypass.hpp) and global mode's
  // (global_table.hpp). An environment that keeps none, as a test's table in memory, answers
  // false here, and the four below are then never called.
  virtual bool has_policy_tables() const = 0;
  virtual telvo_protocol::expected<void, netlink::Error> sync_bypass(const bypass::Settings& settings,
                                                                     std::uint32_t tun_index,
                                                                     std::optional<address_v4> dns) = 0;
  virtual telvo_protocol::expected<void, netlink::Error> remove_bypass(const bypass::Settings& settings) = 0;
  // `ours`: the routes the route task put into the main table outside the tunnel.
  virtual telvo_protocol::expected<void, netlink::Error> sync_global(const global_table::Settings& settings,
                                                                     const global_table::Tunnel& tunnel,
                                                                     std::span<const netlink::Route> ours) = 0;
  virtual telvo_protocol::expected<void, netlink::Error> remove_global(const global_table::Settings& settings) = 0;
  // check_nic as a packet with `mark` sees it.
  virtual boost::asio::awaitable<std::optional<NICInfo>> physical_nic_for_mark(std::uint32_t mark) = 0;
  // A socket of network_watch::open_socket(), owned by the caller; -1: the network is not watched.
  virtual int open_watch() = 0;
  // The tunnel device `index` up, with the address and peer `dhcp` gives it, as the daemon set
  // them; an address there already is no fault. Another program (a network manager's switch)
  // may take both away while the tunnel runs, and with them every route into it.
  virtual telvo_protocol::expected<void, netlink::Error> restore_tun(std::uint32_t index,
                                                                     const message::DHCP& dhcp) = 0;
};

// What became of one Configure: nothing failed, or the first thing that did, in words for the
// log. `id` is the Configure's own.
struct ConfigureOutcome {
  std::uint32_t id = 0;
  std::optional<std::string> failure;
  friend bool operator==(const ConfigureOutcome&, const ConfigureOutcome&) = default;
};

// The machine's own: route netlink, check_nic with `nic`, get_tun_info.
std::shared_ptr<RouteEnvironment> kernel_environment(NicSettings nic = {});

struct RouteSettings {
  std::shared_ptr<RouteEnvironment> environment;  // empty: kernel_environment()
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // systemd-resolved and NetworkManager where they run (the daemon's: the system bus); empty:
  // the resolver file alone, as for a test's table in memory.
  std::shared_ptr<desktop_bus::DesktopBus> desktop;
  // What outlives a killed daemon, kept while it is in place; empty: no record.
  std::filesystem::path record = route_record::kDefaultPath;
  std::string tun_name = "utun9";
  // The engine's socket mark, and the rule and table that route it outside the tunnel.
  bypass::Settings bypass{telvo_protocol::socket_mark::process_mark()};
  // Global mode's rules and table, which leave the packets of that mark alone.
  global_table::Settings global{telvo_protocol::socket_mark::process_mark()};
  // How long a burst of network changes may settle before the routes follow it.
  std::chrono::milliseconds network_settle{500};
  // While connected: how long another program's rewrite of the resolver file may settle before
  // the tunnel's name server is put first again, and how often a minute that is done before a
  // program that keeps rewriting it is left alone (with one warn line).
  std::chrono::milliseconds resolv_settle{500};
  std::size_t resolv_rewrites_per_minute = 5;
  // Told whether anything of the record is in place after each message; may be empty.
  std::shared_ptr<std::atomic<bool>> in_place;
  // Told after each Configure's work what became of it, on the task's thread; may be empty.
  std::function<void(ConfigureOutcome)> on_configured;
  // Told after each Configure, and each time the routes followed the network, whether the tunnel
  // device, its address and its routes all stand, so that the tunnel can carry; may be empty.
  std::shared_ptr<std::atomic<bool>> carrying;
};

}  // namespace telvo_gui::core_daemon::route_operations
