#include "core_daemon/route/network_watch.hpp"

#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/log.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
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

bool ours(const nlmsghdr* message) {
  return netlink::Connection::recently_ours(message->nlmsg_pid);
}

bool route_matters(const nlmsghdr* message) {
  if (!fits(message, sizeof(rtmsg))) return false;
  const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (route->rtm_family != AF_INET) return false;
  if (netlink::u32_attribute(message, sizeof(rtmsg), RTA_TABLE).value_or(route->rtm_table) != RT_TABLE_MAIN) {
    return false;
  }
  if (ours(message)) return false;
  // A default route came, went or changed its gateway; or somebody took a route away, perhaps
  // one of ours. Routes others add elsewhere leave our way out as it was.
  return route->rtm_dst_len == 0 || message->nlmsg_type == RTM_DELROUTE;
}

bool link_matters(const nlmsghdr* message, std::string_view tun_name) {
  if (!fits(message, sizeof(ifinfomsg))) return false;
  const auto name = netlink::text_attribute(message, sizeof(ifinfomsg), IFLA_IFNAME);
  if (!name || *name != tun_name) return true;
  // The tunnel set down by another program: the daemon sets it up again. Set up, it is as the
  // daemon wants it; gone, there is nothing to put back.
  if (message->nlmsg_type != RTM_NEWLINK) return false;
  const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  return (link->ifi_flags & IFF_UP) == 0 && !ours(message);
}

// IFA_LOCAL, else IFA_ADDRESS: on a point-to-point link IFA_ADDRESS is the peer's, and an IPv6
// notification carries IFA_LOCAL only then. Empty when neither has the family's size.
std::optional<AddressBook::Address> notified_address(const nlmsghdr* message) {
  const auto* header = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  const std::size_t size = header->ifa_family == AF_INET6 ? 16 : 4;
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
  const auto* attribute = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(ifaddrmsg)));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
  for (; mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)));
       attribute = mnl_attr_next(attribute)) {
    if (mnl_attr_get_payload_len(attribute) != size) continue;
    if (mnl_attr_get_type(attribute) == IFA_LOCAL) local = attribute;
    if (mnl_attr_get_type(attribute) == IFA_ADDRESS) address = attribute;
  }
  const nlattr* found = local != nullptr ? local : address;
  if (found == nullptr) return std::nullopt;
  AddressBook::Address notified{
      .index = header->ifa_index, .family = header->ifa_family, .prefix_length = header->ifa_prefixlen};
  std::memcpy(notified.bytes.data(), mnl_attr_get_payload(found), size);
  return notified;
}

// Whether a change of this address may move the way out, were it new.
bool address_counts(const nlmsghdr* message, std::string_view tun_name) {
  const auto* address = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  // A prefix of the link's own gained or lost: global mode's IPv6 table lists it. Link-local
  // addresses come and go with the link, whose own notification covers them.
  if (address->ifa_family == AF_INET6) return address->ifa_scope == RT_SCOPE_UNIVERSE;
  if (address->ifa_family != AF_INET) return false;
  // An IPv4 address is labelled with its interface's name. The tunnel's address gained is the
  // daemon's doing; lost, another program took it, which the daemon puts right.
  const auto label = netlink::text_attribute(message, sizeof(ifaddrmsg), IFA_LABEL);
  if (!label || *label != tun_name) return true;
  return message->nlmsg_type == RTM_DELADDR && !ours(message);
}

bool address_matters(const nlmsghdr* message, std::string_view tun_name, AddressBook* book) {
  if (!fits(message, sizeof(ifaddrmsg))) return false;
  const auto address = book != nullptr ? notified_address(message) : std::nullopt;
  if (message->nlmsg_type == RTM_DELADDR) {
    if (address) book->forget(*address);
    return address_counts(message, tun_name);
  }
  if (!address_counts(message, tun_name)) return false;
  // One the book cannot name may be new all the same.
  return !address || book->learn(*address);
}

bool matters(const nlmsghdr* message, std::string_view tun_name, AddressBook* book) {
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return link_matters(message, tun_name);
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return address_matters(message, tun_name, book);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return route_matters(message);
    default:
      return false;
  }
}

}  // namespace

bool AddressBook::learn(const Address& address) {
  Key key{address.index, address.family, address.bytes};
  if (const auto known = prefixes_.find(key); known != prefixes_.end()) {
    if (known->second == address.prefix_length) return false;
    known->second = address.prefix_length;
    return true;
  }
  if (prefixes_.size() >= kCapacity) prefixes_.clear();
  prefixes_.emplace(std::move(key), address.prefix_length);
  return true;
}

void AddressBook::forget(const Address& address) {
  prefixes_.erase(Key{address.index, address.family, address.bytes});
}

bool matters(const nlmsghdr* message, std::string_view tun_name) {
  return matters(message, tun_name, nullptr);
}

bool matters(const nlmsghdr* message, std::string_view tun_name, AddressBook& book) {
  return matters(message, tun_name, &book);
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

bool drain(int fd, std::string_view tun_name, AddressBook& book) {
  // A link notification carries the interface's statistics and runs to a few kilobytes.
  alignas(nlmsghdr) std::array<std::byte, 32768> buffer;
  bool any = false;
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        book.clear();
        any = true;
        continue;
      }
      return any;  // EAGAIN: all read
    }
    if (received == 0) return any;
    // Every message goes through the book, also once one has mattered: it has to learn them all.
    const auto walked = netlink::for_each_message(
        std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(received)), [&](const nlmsghdr* message) {
          if (matters(message, tun_name, book)) any = true;
        });
    // What could not be read may have mattered as much as what was lost to ENOBUFS.
    if (!walked) {
      log().warn("route notification dropped: {}", netlink::to_string(walked.error()));
      book.clear();
      any = true;
    }
  }
}

}  // namespace telvo_gui::core_daemon::route_operations::network_watch
