#pragma once
// The route task's route-netlink client: the requests it sends, built byte for byte into a
// caller's buffer, the replies it reads, and one blocking socket per operation.
//
// Requests on a connection go one at a time: each is answered in full (ACK, reply or the end of
// a dump) before the next is sent. rtnetlink handles a request inside the sender's sendmsg, so
// the answer (or a dump's first part) is already queued when the send returns and the reads
// below do not wait on the network.
#include "core_daemon/codec/message.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <sys/socket.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace telvo_gui::core_daemon::route_operations::netlink {

using boost::asio::ip::address_v6;
using message::address_v4;
using message::Ipv4Network;

struct Ipv6Network {
  address_v6 address;
  std::uint8_t prefix_length = 128;
  // As Ipv4Network writes it: the bare address at the full length.
  std::string to_string() const;
  friend bool operator==(const Ipv6Network&, const Ipv6Network&) = default;
};

// A destination of either family, for the routes of the daemon's own tables.
struct Network {
  boost::asio::ip::address address;
  std::uint8_t prefix_length = 32;

  Network() = default;
  Network(const Ipv4Network& prefix) : address(prefix.address), prefix_length(prefix.prefix_length) {}
  Network(const Ipv6Network& prefix) : address(prefix.address), prefix_length(prefix.prefix_length) {}
  std::uint8_t family() const noexcept { return address.is_v6() ? AF_INET6 : AF_INET; }
  std::string to_string() const;
  friend bool operator==(const Network&, const Network&) = default;
};

// A failure of the socket or a refusal by the kernel: the errno it carries. An answer that could
// not be read (EBADMSG) also says what was wrong with it.
struct Error {
  int os_error = 0;
  // Empty for the system's and the kernel's own errors.
  std::string detail{};
  friend bool operator==(const Error&, const Error&) = default;
};
// "File exists (os error 17)"; the detail instead, when there is one.
std::string to_string(const Error& error);
// The refusals the route task tells apart: an add that NLM_F_EXCL turned down because the route
// is there already, and a delete of a route the table does not hold.
inline bool already_present(const Error& error) noexcept {
  return error.os_error == EEXIST;
}
inline bool missing(const Error& error) noexcept {
  return error.os_error == ESRCH;
}

// ---- requests -------------------------------------------------------------------------------------

// A route of the main table, static, universe scope, unicast. Gateway and output interface are
// sent only when present; no metric is ever sent.
struct Route {
  Ipv4Network destination;
  std::optional<address_v4> gateway;
  std::optional<std::uint32_t> output_interface;
  friend bool operator==(const Route&, const Route&) = default;
};

// Where RTA_OIF goes in an add request: after the destination and gateway (host routes through
// the physical gateway, split-mode tunnel routes) or before them (the tunnel's own routes).
enum class AttributeOrder : unsigned char { DestinationFirst, InterfaceFirst };

// A route of any table, kind, metric and family: the routes of the daemon's own tables. Sent
// with RTA_TABLE, so tables beyond 255 work. The destination's family is the route's; the
// addresses below are of the same family.
struct TableRoute {
  std::uint32_t table = 0;
  Network destination;
  std::optional<boost::asio::ip::address> gateway;
  std::optional<std::uint32_t> output_interface;
  std::optional<std::uint32_t> priority;                     // RTA_PRIORITY, the metric
  std::optional<boost::asio::ip::address> preferred_source;  // RTA_PREFSRC
  std::uint8_t scope = 0;                         // RT_SCOPE_UNIVERSE
  std::uint8_t type = 1;                          // RTN_UNICAST
  std::uint8_t protocol = 4;                      // RTPROT_STATIC
  friend bool operator==(const TableRoute&, const TableRoute&) = default;
};

// A policy rule: packets whose mark equals `mark` look up `table`; with `invert`, packets whose
// mark is anything else. A mark of 0 matches every packet (no mark is sent, and `invert` is
// not either).
struct Rule {
  std::uint32_t priority = 0;
  std::uint32_t mark = 0;
  std::uint32_t table = 0;
  std::uint8_t family = AF_INET;
  bool invert = false;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// Large enough for every request below.
inline constexpr std::size_t kRequestBufferSize = 128;

// Each builder writes one message at the start of `buffer` (at least kRequestBufferSize bytes,
// otherwise nothing is written and the result is empty) and returns its bytes. Sequence number
// and port id stay 0.
//
// RTM_NEWROUTE, NLM_F_REQUEST|NLM_F_ACK|NLM_F_EXCL|NLM_F_CREATE.
std::span<const std::byte> build_add_route(std::span<std::byte> buffer, const Route& route, AttributeOrder order);
// RTM_DELROUTE, NLM_F_REQUEST|NLM_F_ACK; attributes always RTA_OIF, RTA_DST, RTA_GATEWAY.
std::span<const std::byte> build_delete_route(std::span<std::byte> buffer, const Route& route);
// RTM_GETROUTE for one address: which route the kernel would take to it; with `mark`, for a
// packet carrying that socket mark (RTA_MARK), so policy rules on marks apply.
std::span<const std::byte> build_route_lookup(std::span<std::byte> buffer, address_v4 destination,
                                              std::optional<std::uint32_t> mark = std::nullopt);
// RTM_GETROUTE, NLM_F_DUMP, of one family.
std::span<const std::byte> build_route_dump(std::span<std::byte> buffer, std::uint8_t family = AF_INET);
// RTM_NEWROUTE (NLM_F_EXCL|NLM_F_CREATE) and RTM_DELROUTE of a route of any table.
std::span<const std::byte> build_add_table_route(std::span<std::byte> buffer, const TableRoute& route);
std::span<const std::byte> build_delete_table_route(std::span<std::byte> buffer, const TableRoute& route);
// RTM_NEWRULE (NLM_F_EXCL|NLM_F_CREATE) and RTM_DELRULE: FRA_PRIORITY, FRA_FWMARK and FRA_FWMASK
// (all bits; both left out for a mark of 0), FRA_TABLE; FIB_RULE_INVERT in the header's flags.
std::span<const std::byte> build_add_rule(std::span<std::byte> buffer, const Rule& rule);
std::span<const std::byte> build_delete_rule(std::span<std::byte> buffer, const Rule& rule);
// RTM_GETLINK of one index, of one name (IFLA_IFNAME), or of all links.
std::span<const std::byte> build_link_get(std::span<std::byte> buffer, std::uint32_t index);
std::span<const std::byte> build_link_get(std::span<std::byte> buffer, std::string_view name);
std::span<const std::byte> build_link_dump(std::span<std::byte> buffer);
// RTM_GETADDR, NLM_F_DUMP, every family (the caller filters).
std::span<const std::byte> build_address_dump(std::span<std::byte> buffer);
// RTM_NEWADDR (NLM_F_EXCL|NLM_F_CREATE) of an IPv4 address with a peer, as the interface ioctls
// leave a point-to-point device: IFA_LOCAL `local`, IFA_ADDRESS `peer`, universe scope.
std::span<const std::byte> build_add_peer_address(std::span<std::byte> buffer, std::uint32_t index,
                                                  address_v4 local, address_v4 peer, std::uint8_t prefix_length);
// RTM_NEWLINK that sets IFF_UP on link `index` and changes no other flag.
std::span<const std::byte> build_set_link_up(std::span<std::byte> buffer, std::uint32_t index);

// ---- replies --------------------------------------------------------------------------------------

struct RouteEntry {
  std::uint8_t family = 0;
  std::uint8_t destination_length = 0;
  std::uint8_t table = 0;
  std::uint8_t protocol = 0;
  std::uint8_t scope = 0;
  std::uint8_t type = 0;
  std::optional<address_v4> destination;  // RTA_DST, when 4 bytes
  std::optional<address_v4> gateway;      // RTA_GATEWAY, when 4 bytes
  std::optional<std::uint32_t> output_interface;
  std::optional<std::uint32_t> table_id;  // RTA_TABLE: the full table number
  std::optional<std::uint32_t> priority;  // RTA_PRIORITY
  std::optional<address_v4> preferred_source;  // RTA_PREFSRC
  bool multipath = false;                 // RTA_MULTIPATH: next hops this reader does not take apart
  std::optional<address_v6> destination6;  // RTA_DST, when 16 bytes (an IPv6 route)
  std::optional<address_v6> gateway6;      // RTA_GATEWAY, when 16 bytes
  // RTA_VIA or RTA_NH_ID: a next hop named otherwise than by RTA_GATEWAY (an IPv4 route through
  // an IPv6 neighbour, a next-hop object), which this reader does not take apart either.
  bool indirect = false;
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;

  // The destination as a prefix, when it is one (length up to 32, no bit beyond it).
  std::optional<Ipv4Network> prefix() const;
  // The same for an IPv6 route; a default route is listed without RTA_DST.
  std::optional<Ipv6Network> prefix6() const;
  // A next hop of any kind besides the output interface: not a directly connected route.
  bool through_gateway() const noexcept { return gateway || gateway6 || multipath || indirect; }
  // The table the route is in, RTA_TABLE winning over the 8-bit header field.
  std::uint32_t table_number() const noexcept { return table_id.value_or(table); }
  // The main table (254): the only one the route task adds to or deletes from. A dump lists the
  // local table's routes too.
  bool in_main_table() const noexcept { return table_number() == 254; }
};

struct LinkEntry {
  std::uint32_t index = 0;
  std::optional<std::string> name;  // IFLA_IFNAME
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

struct AddressEntry {
  std::uint8_t family = 0;
  std::uint8_t prefix_length = 0;
  std::uint32_t index = 0;
  // Every IFA_LOCAL of the message that holds at least 4 bytes, in order.
  std::vector<address_v4> locals;
  friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
};

// ---- reading what arrives --------------------------------------------------------------------

// Cuts one received datagram into its messages and hands each, in order, to `on_message`, which
// may return false to stop the walk there. Each message's length is checked against what is left
// before anything of the message is read: at least a header, no more than the rest of the
// datagram, and a multiple of 4 (the attribute walk steps in 4-byte units up to the aligned end,
// so an unaligned length would let it read past the message). The first message that fails ends
// the walk with an EBADMSG error whose detail names its offset, its length and what is wrong;
// the rest of the datagram is dropped, and the messages before it have been handed out. A
// datagram that does not start on a 4-byte boundary is read from an aligned copy.
//
// Every message handed out may be given to the parsers below; whatever `datagram` holds, no byte
// outside it is read.
template <class F>
telvo_protocol::expected<void, Error> for_each_message(std::span<const std::byte> datagram, F&& on_message);

// What one datagram of the answer to a request sent from `port_id` says, read as libmnl's
// mnl_cb_run reads it after for_each_message has checked the lengths: reply messages (types from
// NLMSG_MIN_TYPE on) go to `on_message`; an ACK (an error item carrying 0) or NLMSG_DONE ends the
// answer, true, and whatever follows it in the datagram is not read; an error item is the kernel's
// errno; a message addressed to another port is ESRCH, a dump that changed while it was read
// (NLM_F_DUMP_INTR) EINTR, an error item too short for its code EBADMSG. False: the answer goes
// on in the next datagram.
template <class F>
telvo_protocol::expected<bool, Error> read_answer(std::span<const std::byte> datagram, std::uint32_t port_id,
                                                  F&& on_message);

// Each takes one reply message, as for_each_message hands it out (the parsers trust its length);
// a message of another type or too short for its family header gives nothing.
std::optional<RouteEntry> parse_route(const nlmsghdr* message);
std::optional<LinkEntry> parse_link(const nlmsghdr* message);
std::optional<AddressEntry> parse_address(const nlmsghdr* message);

// Of a message whose family header takes `offset` bytes: the text of its last attribute of
// `type` (up to a NUL), or its 32-bit value.
std::optional<std::string> text_attribute(const nlmsghdr* message, std::size_t offset, std::uint16_t type);
std::optional<std::uint32_t> u32_attribute(const nlmsghdr* message, std::size_t offset, std::uint16_t type);

// What a dump yielded: the entries read, and the error item that ended it early, if any.
template <class Entry>
struct Dump {
  std::vector<Entry> entries;
  std::optional<Error> error;
};

namespace detail {
using Visit = bool (*)(void* context, const nlmsghdr* message);
telvo_protocol::expected<void, Error> for_each_message(std::span<const std::byte> datagram, void* context, Visit visit);
telvo_protocol::expected<bool, Error> read_answer(std::span<const std::byte> datagram, std::uint32_t port_id,
                                                  void* context, void (*on_message)(void*, const nlmsghdr*));
}  // namespace detail

template <class F>
telvo_protocol::expected<void, Error> for_each_message(std::span<const std::byte> datagram, F&& on_message) {
  using Handler = std::remove_reference_t<F>;
  return detail::for_each_message(datagram, const_cast<void*>(static_cast<const void*>(&on_message)),
                                  [](void* f, const nlmsghdr* m) {
                                    if constexpr (std::is_void_v<std::invoke_result_t<Handler&, const nlmsghdr*>>) {
                                      (*static_cast<Handler*>(f))(m);
                                      return true;
                                    } else {
                                      return static_cast<bool>((*static_cast<Handler*>(f))(m));
                                    }
                                  });
}

template <class F>
telvo_protocol::expected<bool, Error> read_answer(std::span<const std::byte> datagram, std::uint32_t port_id,
                                                  F&& on_message) {
  using Handler = std::remove_reference_t<F>;
  return detail::read_answer(datagram, port_id, const_cast<void*>(static_cast<const void*>(&on_message)),
                             [](void* f, const nlmsghdr* m) { (*static_cast<Handler*>(f))(m); });
}

// ---- operations -----------------------------------------------------------------------------------

// One NETLINK_ROUTE socket, close-on-exec, bound to a port the kernel picks.
class Connection {
 public:
  static telvo_protocol::expected<Connection, Error> open();
  // Whether `port_id` is that of a connection this process opened lately: the kernel names the
  // requester's port in the notifications a change sends, which tells our own changes apart.
  static bool recently_ours(std::uint32_t port_id) noexcept;

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // What answers a request: an ACK (NLM_F_ACK), one reply datagram, or a dump ended by
  // NLMSG_DONE.
  enum class Answer : unsigned char { Ack, Reply, Dump };

  // Sends `request` and reads until it is answered. Every reply message goes to `on_message`. A
  // refusal or error item is the kernel's errno; messages handled before it stay handled.
  template <class F>
  telvo_protocol::expected<void, Error> exchange(std::span<const std::byte> request, Answer answer, F&& on_message) {
    using Handler = std::remove_reference_t<F>;
    return exchange_raw(request, answer, const_cast<void*>(static_cast<const void*>(&on_message)),
                        [](void* f, const nlmsghdr* m) { (*static_cast<Handler*>(f))(m); });
  }
  telvo_protocol::expected<void, Error> exchange(std::span<const std::byte> request, Answer answer) {
    return exchange_raw(request, answer, nullptr, nullptr);
  }

 private:
  using Callback = void (*)(void*, const nlmsghdr*);
  Connection(mnl_socket* socket, std::uint32_t port_id);
  telvo_protocol::expected<void, Error> exchange_raw(std::span<const std::byte> request, Answer answer, void* context,
                                                     Callback callback);

  mnl_socket* socket_ = nullptr;
  std::uint32_t port_id_ = 0;
  std::unique_ptr<std::byte[]> receive_buffer_;
};

// An ACK with error 0 is success; anything else is the kernel's errno.
telvo_protocol::expected<void, Error> add_route(Connection& connection, const Route& route, AttributeOrder order);
telvo_protocol::expected<void, Error> delete_route(Connection& connection, const Route& route);
// The first reply message to the look-up; empty when the kernel sent none.
telvo_protocol::expected<std::optional<RouteEntry>, Error> lookup_route(
    Connection& connection, address_v4 destination, std::optional<std::uint32_t> mark = std::nullopt);
telvo_protocol::expected<void, Error> add_table_route(Connection& connection, const TableRoute& route);
telvo_protocol::expected<void, Error> delete_table_route(Connection& connection, const TableRoute& route);
telvo_protocol::expected<void, Error> add_rule(Connection& connection, const Rule& rule);
telvo_protocol::expected<void, Error> delete_rule(Connection& connection, const Rule& rule);
// An address already there is the kernel's EEXIST.
telvo_protocol::expected<void, Error> add_peer_address(Connection& connection, std::uint32_t index, address_v4 local,
                                                       address_v4 peer, std::uint8_t prefix_length);
telvo_protocol::expected<void, Error> set_link_up(Connection& connection, std::uint32_t index);
// Every route of `family` the kernel lists, of every table (see RouteEntry::in_main_table).
Dump<RouteEntry> dump_routes(Connection& connection, std::uint8_t family = AF_INET);
// The link's reply messages (one, normally); an unknown link is the kernel's ENODEV.
telvo_protocol::expected<std::vector<LinkEntry>, Error> get_link(Connection& connection, std::uint32_t index);
telvo_protocol::expected<std::vector<LinkEntry>, Error> get_link(Connection& connection, std::string_view name);
Dump<LinkEntry> dump_links(Connection& connection);
// Every address of every family and link.
Dump<AddressEntry> dump_addresses(Connection& connection);
// The IPv4 addresses of one link, in the kernel's order.
telvo_protocol::expected<std::vector<address_v4>, Error> link_ipv4_addresses(Connection& connection,
                                                                             std::uint32_t index);

}  // namespace telvo_gui::core_daemon::route_operations::netlink
