// Interface discovery. The connections are blocking route-netlink sockets (the kernel answers
// from within the send), so only dump_routes' pauses ever give the io_context back.
#include "core_daemon/route/nic.hpp"

#include "telvo_protocol/common/format.hpp"
#include "telvo_protocol/common/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace telvo_gui::core_daemon::route_operations {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

// A name as quoted text, with the escapes a reader of the log line needs to see it exactly.
std::string quoted(std::string_view text) {
  std::string out;
  telvo_protocol::append_debug_quoted(out, text);
  return out;
}

// No address bit beyond the prefix length (always so for 32).
bool is_network_address(address_v4 address, std::uint8_t prefix_length) {
  if (prefix_length >= 32) return true;
  const std::uint32_t host_bits = prefix_length == 0 ? ~std::uint32_t{0} : ~std::uint32_t{0} >> prefix_length;
  return (address.to_uint() & host_bits) == 0;
}

}  // namespace

std::string debug_string(const NICInfo& info) {
  return fmt::format("NICInfo {{ link_id: {}, name: {}, ip: {}, gateway: {} }}", info.link_id, quoted(info.name),
                     info.ip.to_string(), info.gateway.to_string());
}

std::string debug_string(const std::optional<NICInfo>& info) {
  return info ? "Some(" + debug_string(*info) + ")" : std::string("None");
}

boost::asio::awaitable<std::optional<NICInfo>> check_nic(NicSettings settings) {
  auto connection = netlink::Connection::open();
  if (!connection) {
    logger().error("open route netlink socket error: {}", netlink::to_string(connection.error()));
    co_return std::nullopt;
  }
  auto route = netlink::lookup_route(*connection, settings.probe, settings.mark);
  if (!route) {
    // No way out yet is how every boot begins (the daemon starts before the link is up) and how
    // a laptop without a network looks: the interface is looked up again when the network changes
    // and at each Configure. Any other refusal is a fault.
    const int error = route.error().os_error;
    if (error == ENETUNREACH || error == EHOSTUNREACH) {
      logger().warn("check nic error: {}", netlink::to_string(route.error()));
    } else {
      logger().error("check nic error: {}", netlink::to_string(route.error()));
    }
    co_return std::nullopt;
  }
  if (!*route || !(*route)->output_interface) co_return std::nullopt;
  auto info = co_await get_nic_info_by_id(*connection, *(*route)->output_interface, settings);
  if (!info) co_return std::nullopt;
  co_return std::move(*info);
}

boost::asio::awaitable<telvo_protocol::expected<NICInfo, netlink::Error>> get_nic_info_by_id(
    netlink::Connection& connection, std::uint32_t index, const NicSettings& settings) {
  NICInfo info;
  auto links = netlink::get_link(connection, index);
  if (!links) co_return telvo_protocol::make_unexpected(links.error());
  for (const auto& link : *links) {
    if (!link.name) continue;
    info.link_id = link.index;
    info.name = *link.name;
  }

  // The dump is read whole before any route dump goes out: one request at a time per connection.
  auto addresses = netlink::dump_addresses(connection);
  for (const auto& entry : addresses.entries) {
    if (entry.index != index || entry.family != AF_INET) continue;
    for (const auto& local : entry.locals) {
      info.ip = local;
      auto route = co_await dump_routes(connection, index, settings);
      if (route && route->gateway) {
        info.gateway = *route->gateway;
        co_return info;
      }
    }
    // An interface with no routed next hop (a /32 on a point-to-point link, say) is its own
    // gateway.
    if (!info.ip.is_unspecified() && info.gateway.is_unspecified() &&
        is_network_address(info.ip, entry.prefix_length)) {
      info.gateway = info.ip;
    }
  }
  if (addresses.error) co_return telvo_protocol::make_unexpected(*addresses.error);
  co_return info;
}

boost::asio::awaitable<telvo_protocol::expected<netlink::RouteEntry, std::optional<netlink::Error>>> dump_routes(
    netlink::Connection& connection, std::uint32_t index, const NicSettings& settings) {
  auto dump = netlink::dump_routes(connection);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (const auto& route : dump.entries) {
    // The interface's gateway is what the main table says. The daemon's own tables are listed
    // first and may still hold a route through a gateway the network has since moved away from.
    if (!route.output_interface || !route.in_main_table()) continue;
    if (*route.output_interface == index && route.type == RTN_UNICAST && route.scope == RT_SCOPE_UNIVERSE) {
      co_return route;
    }
    if (settings.on_route_pause) settings.on_route_pause();
    timer.expires_after(settings.route_pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return telvo_protocol::make_unexpected(dump.error);
}

boost::asio::awaitable<telvo_protocol::expected<NICInfo, netlink::Error>> get_tun_info(std::string name,
                                                                                       address_v4 gateway) {
  auto connection = netlink::Connection::open();
  if (!connection) co_return telvo_protocol::make_unexpected(connection.error());
  NICInfo info;
  auto links = netlink::dump_links(*connection);
  for (const auto& link : links.entries) {
    if (link.name != name) continue;
    info.name = name;
    info.link_id = link.index;
    auto addresses = netlink::dump_addresses(*connection);
    for (const auto& entry : addresses.entries) {
      if (entry.index != link.index || entry.family != AF_INET || entry.locals.empty()) continue;
      info.ip = entry.locals.front();
      info.gateway = gateway;
    }
    if (addresses.error) co_return telvo_protocol::make_unexpected(*addresses.error);
  }
  if (links.error) co_return telvo_protocol::make_unexpected(*links.error);
  co_return info;
}

}  // namespace telvo_gui::core_daemon::route_operations
