#include "testing/link_stats.hpp"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <sys/socket.h>

namespace testing_support {

std::optional<std::uint64_t> received_packets(std::string_view name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::uint64_t> found;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // A link's entry carries its statistics; a device without a hardware address has no ifa_addr.
    if (a->ifa_data == nullptr || (a->ifa_addr != nullptr && a->ifa_addr->sa_family != AF_PACKET)) continue;
    if (name == a->ifa_name) found = static_cast<const rtnl_link_stats*>(a->ifa_data)->rx_packets;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace testing_support
