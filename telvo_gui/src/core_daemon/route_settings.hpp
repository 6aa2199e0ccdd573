#pragma once
// Where the route task's work lands: the kernel's main routing table, the interfaces it reads and
// the resolver file. The daemon uses the kernel through route netlink; a test hands the task a
// table of its own so that nothing of the host is read or changed.
#include "core_daemon/netlink.hpp"
#include "core_daemon/nic.hpp"
#include "core_daemon/route_record.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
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
};

// The machine's own: route netlink, check_nic with `nic`, get_tun_info.
std::shared_ptr<RouteEnvironment> kernel_environment(NicSettings nic = {});

struct RouteSettings {
  std::shared_ptr<RouteEnvironment> environment;  // empty: kernel_environment()
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // What outlives a killed daemon, kept while it is in place; empty: no record.
  std::filesystem::path record = route_record::kDefaultPath;
  std::string tun_name = "utun9";
};

}  // namespace telvo_gui::core_daemon::route_operations
