// The route task reads route netlink: notifications of link, address and route changes, and
// the replies and dump parts of its own requests. Those bytes come from the kernel, and anything
// on the machine may put links, names and routes in them. The input is one datagram as a read
// gives it (exactly that many bytes, nothing readable behind them), walked both ways the route
// task walks one: message by message as the network watch does, and through libmnl's callback run
// as a request's answer is read. Every reader must take any message without reading outside it,
// and what it reads must be what the message says.
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/network_watch.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

int on_message(const nlmsghdr* message, void*) {
  read_message(message);
  return MNL_CB_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Aligned as a receive buffer is, and no longer than what was received.
  const auto buffer = std::make_unique<std::byte[]>(size);
  if (size != 0) std::memcpy(buffer.get(), data, size);

  int left = static_cast<int>(size);
  for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.get()); mnl_nlmsg_ok(message, left);
       message = mnl_nlmsg_next(message, &left)) {
    read_message(message);
  }
  // As a request's answer: sequence number 0 and the kernel's port, which libmnl then checks not.
  static_cast<void>(mnl_cb_run(buffer.get(), size, 0, 0, on_message, nullptr));
  return 0;
}
