#pragma once
// Notifications of the kernel's network changes, read while a tunnel is configured so that the
// routes follow the network: a link going down and up (suspend, a cable, Wi-Fi), an address lost
// or gained (an IPv6 one of global scope too, whose prefix global mode's table lists), the default
// route or its gateway changed, a route deleted by another program.
//
// Only what may change the way out counts. The tunnel device's own links and addresses never do
// (the daemon makes and addresses it), and neither do the route task's own changes, which the
// kernel names by the port of the connection that made them: so following the network never sets
// itself off again.
#include "core_daemon/route/netlink.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <string_view>

struct nlmsghdr;

namespace telvo_gui::core_daemon::route_operations::network_watch {

// Whether one notification may mean the machine's way out changed.
bool matters(const nlmsghdr* message, std::string_view tun_name);

// A non-blocking NETLINK_ROUTE socket, close-on-exec, subscribed to link, IPv4 and IPv6 address
// and IPv4 route notifications; its descriptor, owned by the caller.
telvo_protocol::expected<int, netlink::Error> open_socket();

// Reads what is queued on `fd` without waiting. True when some of it matters, or when the kernel
// had to drop notifications (ENOBUFS): what was lost may have mattered.
bool drain(int fd, std::string_view tun_name);

}  // namespace telvo_gui::core_daemon::route_operations::network_watch
