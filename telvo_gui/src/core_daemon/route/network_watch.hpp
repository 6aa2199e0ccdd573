#pragma once
// Notifications of the kernel's network changes, read while a tunnel is configured so that the
// routes follow the network: a link going down and up (suspend, a cable, Wi-Fi), an address lost
// or gained (an IPv6 one of global scope too, whose prefix global mode's table lists), the default
// route or its gateway changed, a route deleted by another program.
//
// Only what may change the way out counts, since each such notification costs a full route pass.
// An address the watch has seen already, notified again at the same prefix length, does not: every
// IPv6 router advertisement and every DHCP renewal (`ip addr replace`) sends one whose lifetimes
// alone changed. The tunnel device counts only when another program takes it away from us (its
// IPv4 address deleted, the link set down, as NetworkManager's networking switch does), since
// the daemon puts it back; its address gained and the link set up are the daemon's own doing.
// Neither do the route task's own changes count, which the kernel names by the port of the
// connection that made them: so following the network never sets itself off again.
#include "core_daemon/route/netlink.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>

struct nlmsghdr;

namespace telvo_gui::core_daemon::route_operations::network_watch {

// The addresses the watch has seen notified, each with its prefix length. It only learns from
// notifications, so an address present before the watch opened costs one pass when it is first
// refreshed.
class AddressBook {
 public:
  // Past this many the book starts over: what it forgets costs one pass more, not a missed change.
  static constexpr std::size_t kCapacity = 4096;

  struct Address {
    std::uint32_t index = 0;
    std::uint8_t family = 0;
    std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four
    std::uint8_t prefix_length = 0;
  };

  // True when `address` was not known at its prefix length; from now on it is.
  bool learn(const Address& address);
  // At whatever prefix length it was known.
  void forget(const Address& address);
  // After notifications were lost: one of them may have deleted an address that is back now.
  void clear() noexcept { prefixes_.clear(); }
  std::size_t size() const noexcept { return prefixes_.size(); }

 private:
  // Keyed by link and address, the length the value: a length changed in place (`ip -6 addr
  // replace`) then leaves no stale entry that would hide the address gained again later. An IPv4
  // address held at two lengths at once, rare, costs a pass per refresh.
  using Key = std::tuple<std::uint32_t, std::uint8_t, std::array<std::uint8_t, 16>>;
  std::map<Key, std::uint8_t> prefixes_;
};

// Whether one notification may mean the machine's way out changed. Without a book, every address
// gained counts as new.
bool matters(const nlmsghdr* message, std::string_view tun_name);
bool matters(const nlmsghdr* message, std::string_view tun_name, AddressBook& book);

// A non-blocking NETLINK_ROUTE socket, close-on-exec, subscribed to link, IPv4 and IPv6 address
// and IPv4 route notifications; its descriptor, owned by the caller.
telvo_protocol::expected<int, netlink::Error> open_socket();

// Reads what is queued on `fd` without waiting, keeping `book` up to date. True when some of it
// matters, or when the kernel had to drop notifications (ENOBUFS): what was lost may have mattered.
bool drain(int fd, std::string_view tun_name, AddressBook& book);

}  // namespace telvo_gui::core_daemon::route_operations::network_watch
