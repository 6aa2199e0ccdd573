#pragma once
// The desktop's network programs, told over the system bus: systemd-resolved, which answers the
// look-ups of every program where it manages DNS, is given the tunnel's name server per link; and
// NetworkManager is kept off the tunnel device, which it would otherwise adopt and take down with
// its networking switch. Where neither runs, nothing here changes anything.
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace telvo_gui::core_daemon::route_operations::desktop_bus {

using boost::asio::ip::address_v4;

// How a link's DNS is routed by systemd-resolved. Global: every name ("~.") goes to the link's
// server and to no other link's. Split: the link is one default route among the others.
enum class LinkDns : bool { Split, Global };

class DesktopBus {
 public:
  virtual ~DesktopBus() = default;
  // Whether systemd-resolved's name on the bus has an owner.
  virtual bool resolved_running() = 0;
  // Link `index` resolves through `server` (LLMNR and multicast DNS off on it).
  virtual telvo_protocol::expected<void, std::string> set_link(std::uint32_t index, address_v4 server,
                                                               LinkDns routing) = 0;
  // What set_link gave the link taken back. A link resolved does not know (gone with its device)
  // and a resolved that does not run have nothing to take back: no fault.
  virtual telvo_protocol::expected<void, std::string> revert_link(std::uint32_t index) = 0;
  // NetworkManager leaves the device `name` alone. No fault where NetworkManager does not run;
  // one that does not know the device yet answers an error, and the caller asks again later.
  virtual telvo_protocol::expected<void, std::string> keep_unmanaged(const std::string& name) = 0;
};

// The system bus at its usual address, or at $DBUS_SYSTEM_BUS_ADDRESS. A connection is made for
// each request, so a bus that restarts (or starts late) is found again; each call waits at most
// `timeout` for its answer.
std::shared_ptr<DesktopBus> system_bus(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace telvo_gui::core_daemon::route_operations::desktop_bus
