// The route task reads route netlink: notifications of link, address and route changes, and
// the replies and dump parts of its own requests. Those bytes come from the kernel, and anything
// on the machine may put links, names and routes in them. The input is one datagram as a read
// gives it (exactly that many bytes, nothing readable behind them), walked both ways the route
// task walks one: message by message as the network watch does, and as a request's answer is
// read. Every reader must take any message without reading outside it, and what it reads must be
// what the message says.
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/network_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace {

namespace netlink = telvo_gui::core_daemon::route_operations::netlink;
namespace network_watch = telvo_gui::core_daemon::route_operations::network_watch;

void require(bool ok) {
  if (!ok) std::abort();
}

void read_message(const nlmsghdr* message) {
  static_cast<void>(network_watch::matters(message, "utun9"));
  if (const auto route = netlink::parse_route(message)) {
    if (const auto prefix = route->prefix()) {
      require(prefix->prefix_length <= 32 && prefix->address == *route->destination);
      require((prefix->address.to_uint() & ~prefix->netmask().to_uint()) == 0);
    }
    require(route->table_number() == route->table_id.value_or(route->table));
  }
  if (const auto link = netlink::parse_link(message)) {
    if (link->name) require(link->name->find('\0') == std::string::npos && link->name->size() < message->nlmsg_len);
  }
  if (const auto address = netlink::parse_address(message)) {
    // Each address is an attribute of at least eight bytes.
    require(address->locals.size() * 8 <= message->nlmsg_len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Aligned as a receive buffer is, and no longer than what was received.
  const auto buffer = std::make_unique<std::byte[]>(size);
  if (size != 0) std::memcpy(buffer.get(), data, size);

  const std::span<const std::byte> datagram(buffer.get(), size);
  static_cast<void>(netlink::for_each_message(datagram, [](const nlmsghdr* message) { read_message(message); }));
  // As a request's answer: the kernel's port, which the reader then checks not.
  static_cast<void>(netlink::read_answer(datagram, 0, [](const nlmsghdr* message) { read_message(message); }));
  return 0;
}
