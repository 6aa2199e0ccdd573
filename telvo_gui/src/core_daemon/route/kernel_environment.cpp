// The route task's environment on a real machine: each routine's connection to the main table is
// a route-netlink connection of its own, the interfaces are read by route netlink, and the
// daemon's own rules and tables are set on a connection opened for the one call.
#include "core_daemon/route/network_watch.hpp"
#include "core_daemon/route/route_log.hpp"
#include "core_daemon/route/route_settings.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace telvo_gui::core_daemon::route_operations {
namespace {

using netlink::AttributeOrder;
using netlink::Route;

// One call on a connection of its own, as each change of the daemon's rules and tables is made.
template <class Call>
telvo_protocol::expected<void, netlink::Error> on_own_connection(Call&& call) {
  // This connection is a local, so its socket closes on return whether the call succeeded or not.
  // When the open fails, the call is not made at all and the caller gets the open's own error.
  auto connection = netlink::Connection::open();
  if (!connection) return telvo_protocol::make_unexpected(connection.error());
  return call(*connection);
}

// Owns one connection for its whole life, so a run of adds, removes and dumps shares a single
// socket. Each operation blocks until its exchange with the kernel has ended, and the next may
// start only then.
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

// Keeps nothing but the interface settings between calls. The tables from open() hold their
// connection as long as they live, while the sync, remove and restore calls each open and close
// one of their own.
class KernelEnvironment final : public RouteEnvironment {
 public:
  explicit KernelEnvironment(NicSettings nic) : nic_(std::move(nic)) {}
  telvo_protocol::expected<std::unique_ptr<RouteTable>, netlink::Error> open() override {
    auto connection = netlink::Connection::open();
    if (!connection) return telvo_protocol::make_unexpected(connection.error());
    // The pointer is turned into one to the base class here, as that is the type the expected
    // result holds; the connection moves into the table, which closes it when destroyed.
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
    // The lambda captures by reference, which holds because on_own_connection runs it before
    // returning; it must not be kept for later.
    return on_own_connection(
        [&](netlink::Connection& connection) { return bypass::sync(connection, settings, tun_index, dns); });
  }
  telvo_protocol::expected<void, netlink::Error> remove_bypass(const bypass::Settings& settings) override {
    return on_own_connection([&](netlink::Connection& connection) { return bypass::remove(connection, settings); });
  }
  telvo_protocol::expected<void, netlink::Error> sync_global(const global_table::Settings& settings,
                                                             const global_table::Tunnel& tunnel,
                                                             std::span<const netlink::Route> ours) override {
    return on_own_connection(
        [&](netlink::Connection& connection) { return global_table::sync(connection, settings, tunnel, ours); });
  }
  telvo_protocol::expected<void, netlink::Error> remove_global(const global_table::Settings& settings) override {
    return on_own_connection(
        [&](netlink::Connection& connection) { return global_table::remove(connection, settings); });
  }
  // Brings the device back to carrying its leased address. It can be repeated: a link already up
  // and an address already held both end in success, with nothing added twice.
  telvo_protocol::expected<void, netlink::Error> restore_tun(std::uint32_t index,
                                                             const message::DHCP& dhcp) override {
    return on_own_connection([&](netlink::Connection& connection) -> telvo_protocol::expected<void, netlink::Error> {
      // The link comes first, and a failure here ends the call before any address is read or
      // added.
      if (auto up = netlink::set_link_up(connection, index); !up) return up;
      // Another address beside it (its prefix differing) would be a second route into the device.
      const auto held = netlink::link_ipv4_addresses(connection, index);
      if (!held) return telvo_protocol::make_unexpected(held.error());
      // Only the address is compared, not its prefix length or peer, so an address held with a
      // different prefix counts as present and is left as it is.
      if (std::find(held->begin(), held->end(), dhcp.ip) != held->end()) return {};
      auto added = netlink::add_peer_address(connection, index, dhcp.ip, dhcp.gateway, dhcp.cidr.prefix_length);
      // The address may have appeared between the dump above and this request, which the kernel
      // then refuses as existing; the wanted state is reached, so that is a success.
      if (!added && netlink::already_present(added.error())) return {};
      return added;
    });
  }
  boost::asio::awaitable<std::optional<NICInfo>> physical_nic_for_mark(std::uint32_t mark) override {
    // The mark is set on a copy, so the settings that physical_nic() uses keep their own mark.
    NicSettings settings = nic_;
    settings.mark = mark;
    return check_nic(std::move(settings));
  }
  // Gives the watching socket's descriptor, or -1 when it cannot be opened. The error is logged
  // here because the return value has no room for it.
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

}  // namespace

std::shared_ptr<RouteEnvironment> kernel_environment(NicSettings nic) {
  return std::make_shared<KernelEnvironment>(std::move(nic));
}

}  // namespace telvo_gui::core_daemon::route_operations
