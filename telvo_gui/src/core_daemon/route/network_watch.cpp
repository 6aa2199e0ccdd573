#include "core_daemon/route/network_watch.hpp"

#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/log.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

namespace telvo_gui::core_daemon::route_operations::network_watch {
namespace {

spdlog::logger& log() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

// Room for a burst: the kernel drops notifications that do not fit, and says so once.
constexpr int kReceiveBuffer = 1 << 20;

bool fits(const nlmsghdr* message, std::size_t family_header) {
  return message->nlmsg_len >= MNL_ALIGN(sizeof(nlmsghdr)) + family_header;
}

bool route_matters(const nlmsghdr* message) {
  if (!fits(message, sizeof(rtmsg))) return false;
  const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (route->rtm_family != AF_INET) return false;
  if (netlink::u32_attribute(message, sizeof(rtmsg), RTA_TABLE).value_or(route->rtm_table) != RT_TABLE_MAIN) {
    return false;
  }
  if (netlink::Connection::recently_ours(message->nlmsg_pid)) return false;
  // A default route came, went or changed its gateway; or somebody took a route away, perhaps
  // one of ours. Routes others add elsewhere leave our way out as it was.
  return route->rtm_dst_len == 0 || message->nlmsg_type == RTM_DELROUTE;
}

}  // namespace

bool matters(const nlmsghdr* message, std::string_view tun_name) {
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (!fits(message, sizeof(ifinfomsg))) return false;
      const auto name = netlink::text_attribute(message, sizeof(ifinfomsg), IFLA_IFNAME);
      return !name || *name != tun_name;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (!fits(message, sizeof(ifaddrmsg))) return false;
      const auto* address = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
      // A prefix of the link's own gained or lost: global mode's IPv6 table lists it. Link-local
      // addresses come and go with the link, whose own notification covers them.
      if (address->ifa_family == AF_INET6) return address->ifa_scope == RT_SCOPE_UNIVERSE;
      if (address->ifa_family != AF_INET) return false;
      // An IPv4 address is labelled with its interface's name.
      const auto label = netlink::text_attribute(message, sizeof(ifaddrmsg), IFA_LABEL);
      return !label || *label != tun_name;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return route_matters(message);
    default:
      return false;
  }
}

telvo_protocol::expected<int, netlink::Error> open_socket() {
  telvo_protocol::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return telvo_protocol::make_unexpected(netlink::Error{errno});
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return telvo_protocol::make_unexpected(netlink::Error{errno});
  }
  // The watch's stream descriptor takes it over.
  return fd.release();
}

bool drain(int fd, std::string_view tun_name) {
  // A link notification carries the interface's statistics and runs to a few kilobytes.
  alignas(nlmsghdr) std::array<std::byte, 32768> buffer;
  bool any = false;
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        any = true;
        continue;
      }
      return any;  // EAGAIN: all read
    }
    if (received == 0) return any;
    const auto walked =
        netlink::for_each_message(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(received)),
                                  [&](const nlmsghdr* message) { any = any || matters(message, tun_name); });
    // What could not be read may have mattered as much as what was lost to ENOBUFS.
    if (!walked) {
      log().warn("route notification dropped: {}", netlink::to_string(walked.error()));
      any = true;
    }
  }
}

}  // namespace telvo_gui::core_daemon::route_operations::network_watch
