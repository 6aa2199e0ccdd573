#pragma once
// What the route task knows of the machine's interfaces: the physical one that carries ordinary
// traffic, with its address and next hop, and the tunnel device. Read from the kernel through
// route netlink; nothing here changes kernel state.
#include "core_daemon/codec/message.hpp"
#include "core_daemon/route/netlink.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace telvo_gui::core_daemon::route_operations {

using message::address_v4;
using message::Ipv4Network;

struct NICInfo {
  std::uint32_t link_id = 0;
  std::string name;
  address_v4 ip;
  address_v4 gateway;
  friend bool operator==(const NICInfo&, const NICInfo&) = default;
};

// NICInfo { link_id: 2, name: "eth0", ip: 10.0.0.2, gateway: 10.0.0.1 }
std::string debug_string(const NICInfo& info);
// Some(NICInfo { ... }) or None.
std::string debug_string(const std::optional<NICInfo>& info);

struct NicSettings {
  // The address whose route tells which interface is the physical one.
  address_v4 probe = address_v4({119, 29, 29, 29});
  // The look-up as a packet with this socket mark sees it: while a tunnel's routes cover the
  // probe, the marked packets' own table still leads out by the physical interface.
  std::optional<std::uint32_t> mark;
  // dump_routes' wait after each route that leaves through another interface (or is not a
  // unicast route of universe scope).
  std::chrono::nanoseconds route_pause = std::chrono::milliseconds(10);
  // Told of each such wait before it starts (tests count them).
  std::function<void()> on_route_pause;
};

// The physical interface, or nothing when it cannot be described. Never fails; an error reply to
// the look-up is logged.
boost::asio::awaitable<std::optional<NICInfo>> check_nic(NicSettings settings = {});

// Interface `index`: its name, an IPv4 address and the gateway it reaches other networks by.
boost::asio::awaitable<telvo_protocol::expected<NICInfo, netlink::Error>> get_nic_info_by_id(
    netlink::Connection& connection, std::uint32_t index, const NicSettings& settings);

// The first unicast route of universe scope that leaves through `index`, in the kernel's dump
// order. Failure: the dump's error item, or nothing when the dump ended without such a route.
boost::asio::awaitable<telvo_protocol::expected<netlink::RouteEntry, std::optional<netlink::Error>>> dump_routes(
    netlink::Connection& connection, std::uint32_t index, const NicSettings& settings);

// The interface named `name` with its first IPv4 address and `gateway` as given. No such
// interface is not an error: the record then has nothing filled in.
boost::asio::awaitable<telvo_protocol::expected<NICInfo, netlink::Error>> get_tun_info(std::string name,
                                                                                       address_v4 gateway);

}  // namespace telvo_gui::core_daemon::route_operations
