// Route netlink over libmnl: each request is put together in wire order, header first, then the
// family header, then the attributes, so the bytes on the wire are exactly the calls below.
#include "core_daemon/route/netlink.hpp"

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

namespace telvo_gui::core_daemon::route_operations::netlink {
namespace {

// A link dump's messages carry statistics and run to a few kilobytes each; the kernel sizes its
// dump parts by the reader's buffer, so a page would truncate them.
constexpr std::size_t kReceiveBufferSize = 32768;

// No acknowledgement is asked for: a dump ends with its own NLMSG_DONE, which read_answer takes as
// the end.
constexpr std::uint16_t kDumpFlags = NLM_F_REQUEST | NLM_F_DUMP;

// The ports of the last connections opened, newest overwriting oldest. A notification is read a
// little after its change, when the connection that made it may be closed already; the kernel
// picks fresh port numbers, so a short history is enough.
std::array<std::atomic<std::uint32_t>, 64> recent_ports{};
// Counts up without ever being reset; the remainder by 64 picks the slot, so the 65th connection
// (count 64) lands in slot 0 again and replaces the first.
std::atomic<std::size_t> next_port_slot{0};

// The fetch_add hands callers on different threads different counts, so two connections opened at
// once do not fight over a slot. Relaxed order is enough, since a slot is a lone number and no
// other data is published through it.
void remember_port(std::uint32_t port_id) noexcept {
  recent_ports[next_port_slot.fetch_add(1, std::memory_order_relaxed) % recent_ports.size()].store(
      port_id, std::memory_order_relaxed);
}

std::array<unsigned char, 4> bytes_of(address_v4 address) {
  return address.to_bytes();
}

// The header and the zeroed family header; the caller adds the attributes.
template <class FamilyHeader>
std::pair<nlmsghdr*, FamilyHeader*> start(std::span<std::byte> buffer, std::uint16_t type, std::uint16_t flags) {
  // Clears kRequestBufferSize bytes whatever the span's size, so each builder must check the size
  // before calling this. Fields that a builder does not set, the sequence number and sender port
  // among them, go out as zero.
  std::memset(buffer.data(), 0, kRequestBufferSize);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = flags;
  // libmnl adds the family header's aligned size to nlmsg_len here, and each attribute put later
  // adds its own, so the puts must follow in wire order.
  auto* family = static_cast<FamilyHeader*>(mnl_nlmsg_put_extra_header(header, sizeof(FamilyHeader)));
  return {header, family};
}

// Reads the length as it stands now, so it must be called after the last attribute; an attribute
// put later would lie outside the span.
std::span<const std::byte> bytes(std::span<std::byte> buffer, const nlmsghdr* header) {
  return {buffer.data(), header->nlmsg_len};
}

// mnl_attr_put does not check for room, so the builders depend on kRequestBufferSize holding the
// largest message they make.
void put_address(nlmsghdr* header, std::uint16_t type, address_v4 address) {
  const auto raw = bytes_of(address);
  mnl_attr_put(header, type, raw.size(), raw.data());
}
// Writes 4 bytes or 16 by the address's own kind, so the message's family field has to be set to
// match.
void put_address(nlmsghdr* header, std::uint16_t type, const boost::asio::ip::address& address) {
  if (address.is_v4()) return put_address(header, type, address.to_v4());
  const auto raw = address.to_v6().to_bytes();
  mnl_attr_put(header, type, raw.size(), raw.data());
}

// The fields every route of the route task has in common.
rtmsg* start_route(nlmsghdr*& header, std::span<std::byte> buffer, std::uint16_t type, std::uint16_t flags,
                   std::uint8_t destination_length) {
  // Hands the message header back through `header`, as the callers need it for their attributes
  // and for the final length, while the route's own fields are filled in here.
  auto [h, route] = start<rtmsg>(buffer, type, flags);
  header = h;
  route->rtm_family = AF_INET;
  route->rtm_dst_len = destination_length;
  route->rtm_table = RT_TABLE_MAIN;
  // A delete carries these fields too, and the kernel compares them: a route to the same prefix
  // that was put there with another protocol or scope is not the one removed.
  route->rtm_protocol = RTPROT_STATIC;
  route->rtm_scope = RT_SCOPE_UNIVERSE;
  route->rtm_type = RTN_UNICAST;
  return route;
}

// Without an interface the attribute is left out, and the kernel derives the device from the
// gateway.
void put_interface(nlmsghdr* header, const Route& route) {
  if (route.output_interface) mnl_attr_put_u32(header, RTA_OIF, *route.output_interface);
}
void put_destination_and_gateway(nlmsghdr* header, const Route& route) {
  put_address(header, RTA_DST, route.destination.address);
  if (route.gateway) put_address(header, RTA_GATEWAY, *route.gateway);
}

// The attributes of one message, in order; `offset` is the size of its family header.
template <class F>
void for_each_attribute(const nlmsghdr* message, std::size_t offset, F&& f) {
  const auto* attribute = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, offset));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
  // mnl_attr_ok needs a whole attribute header and a length that fits in what remains, so the walk
  // ends quietly at the first attribute that does not. The remainder is signed because stepping
  // over padding could pass the tail, and a negative value must end the loop as well.
  while (mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)))) {
    f(attribute);
    attribute = mnl_attr_next(attribute);
  }
}

// Must pass before a parser casts the payload to its family header. For a route that means at
// least 16 bytes of netlink header and 12 of rtmsg, 28 in all.
bool holds(const nlmsghdr* message, std::uint16_t type, std::size_t family_header) {
  return message->nlmsg_type == type && message->nlmsg_len >= MNL_ALIGN(sizeof(nlmsghdr)) + family_header;
}

// With `exact`, a 16-byte IPv6 value is refused; without it, the first four bytes of a longer
// value are taken, so the caller must check the family before using the result.
std::optional<address_v4> address_attribute(const nlattr* attribute, bool exact) {
  const auto length = mnl_attr_get_payload_len(attribute);
  if (exact ? length != 4 : length < 4) return std::nullopt;
  std::array<unsigned char, 4> raw{};
  std::memcpy(raw.data(), mnl_attr_get_payload(attribute), raw.size());
  return address_v4(raw);
}

// Accepts 16 bytes and nothing else, so for any one attribute at most one of this and the exact
// IPv4 reader gives a value.
std::optional<address_v6> address6_attribute(const nlattr* attribute) {
  if (mnl_attr_get_payload_len(attribute) != 16) return std::nullopt;
  address_v6::bytes_type raw{};
  std::memcpy(raw.data(), mnl_attr_get_payload(attribute), raw.size());
  return address_v6(raw);
}

// mnl_attr_get_u32 reads four bytes without looking at the length, hence the check; a longer
// payload is accepted and its first four bytes are used.
std::optional<std::uint32_t> u32_attribute(const nlattr* attribute) {
  if (mnl_attr_get_payload_len(attribute) < sizeof(std::uint32_t)) return std::nullopt;
  return mnl_attr_get_u32(attribute);
}

// Gathers what `parse` accepts and passes over the messages it declines. When the exchange fails
// midway, the entries read so far stay beside the error, so a caller must look at `error` before
// treating the list as complete.
template <class Entry, class Parse>
Dump<Entry> collect(Connection& connection, std::span<const std::byte> request, Parse parse) {
  Dump<Entry> dump;
  auto result = connection.exchange(request, Connection::Answer::Dump, [&](const nlmsghdr* message) {
    if (auto entry = parse(message)) dump.entries.push_back(std::move(*entry));
  });
  if (!result) dump.error = result.error();
  return dump;
}

// Unlike collect, a failure discards whatever was found. The Reply mode reads a single datagram,
// which suits a request for one link but not a dump.
template <class Parse>
telvo_protocol::expected<std::vector<LinkEntry>, Error> links(Connection& connection,
                                                              std::span<const std::byte> request, Parse parse) {
  std::vector<LinkEntry> found;
  auto result = connection.exchange(request, Connection::Answer::Reply, [&](const nlmsghdr* message) {
    if (auto entry = parse(message)) found.push_back(std::move(*entry));
  });
  if (!result) return telvo_protocol::make_unexpected(result.error());
  return found;
}

}  // namespace

// The detail, where there is one, replaces the system's text entirely. Otherwise code 17 reads
// "File exists (os error 17)".
std::string to_string(const Error& error) {
  if (!error.detail.empty()) return error.detail;
  return fmt::format("{} (os error {})", std::strerror(error.os_error), error.os_error);
}

// ---- reading what arrives ---------------------------------------------------------------------

namespace {

// Uses EBADMSG so that a datagram which cannot be read has an error number like the kernel's
// refusals do, with the place and cause in the detail.
Error malformed(std::size_t offset, std::string what) {
  return Error{EBADMSG, fmt::format("malformed netlink message at byte {}: {}", offset, what)};
}

// Why the message at `offset` cannot be read, when it cannot: the header is read by copy, since
// nothing is known yet about how much of it is there.
std::optional<Error> check_message(std::span<const std::byte> datagram, std::size_t offset) {
  // Needs `offset` to be no greater than the datagram's size, or the subtraction wraps; the walk
  // keeps to this, as no message is accepted that is longer than what is left.
  const std::size_t left = datagram.size() - offset;
  if (left < sizeof(nlmsghdr)) return malformed(offset, fmt::format("the {} bytes left hold no header", left));
  std::uint32_t length = 0;
  std::memcpy(&length, datagram.data() + offset + offsetof(nlmsghdr, nlmsg_len), sizeof length);
  // This also keeps the walk moving: a length of 0 would leave the offset where it is for ever.
  if (length < sizeof(nlmsghdr)) return malformed(offset, fmt::format("length {} is shorter than its header", length));
  if (length > left) return malformed(offset, fmt::format("length {} runs past the {} bytes left", length, left));
  // The next header is read in place right after this message, so it must start on a 4-byte
  // boundary: length 20 passes, 21 does not.
  if (length % NLMSG_ALIGNTO != 0) return malformed(offset, fmt::format("length {} is not a multiple of 4", length));
  return std::nullopt;
}

}  // namespace

namespace detail {

// Checks and visits one message at a time, so those before a malformed one have already been
// visited when the error comes back. An empty datagram succeeds without any visit.
telvo_protocol::expected<void, Error> for_each_message(std::span<const std::byte> datagram, void* context,
                                                       Visit visit) {
  // The headers and attributes are read in place, as the kernel lays them out on 4-byte
  // boundaries; a buffer that starts elsewhere is read from a copy that does not.
  std::vector<std::uint32_t> aligned;
  if (!datagram.empty() && reinterpret_cast<std::uintptr_t>(datagram.data()) % alignof(nlmsghdr) != 0) {
    // Rounds up to whole 32-bit words: 30 bytes take 8 words. The span keeps the true size, so the
    // padding is never read as part of a message. The vector is declared outside this block
    // because the span points into it for the rest of the walk.
    aligned.resize((datagram.size() + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t));
    std::memcpy(aligned.data(), datagram.data(), datagram.size());
    datagram = std::span<const std::byte>(reinterpret_cast<const std::byte*>(aligned.data()), datagram.size());
  }
  for (std::size_t offset = 0; offset < datagram.size();) {
    // Comes before the cast below, which relies on the whole header and message being inside the
    // buffer.
    if (auto bad = check_message(datagram, offset)) return telvo_protocol::make_unexpected(std::move(*bad));
    const auto* message = reinterpret_cast<const nlmsghdr*>(datagram.data() + offset);
    // Read before the visit, which is handed the message only to read it.
    const std::size_t length = message->nlmsg_len;
    // A visitor that stops early is not a failure of the walk; it has to keep its own reason, as
    // read_answer does in `failed`.
    if (!visit(context, message)) break;
    offset += length;
  }
  return {};
}

// Reads one datagram of an answer. True means the answer is complete, false that the caller may
// have to receive more, and an error that the kernel refused or the data cannot be used. Messages
// handed to `on_message` before an error are not taken back.
telvo_protocol::expected<bool, Error> read_answer(std::span<const std::byte> datagram, std::uint32_t port_id,
                                                  void* context, void (*on_message)(void*, const nlmsghdr*)) {
  std::optional<Error> failed;
  bool answered = false;
  std::size_t offset = 0;
  auto walked = netlink::for_each_message(datagram, [&](const nlmsghdr* message) {
    // The visitor is not told where its message lies, so the offset is counted alongside the walk;
    // `at` is the current message's start, for error texts.
    const std::size_t at = offset;
    offset += message->nlmsg_len;
    // Port 0 is the kernel's own, in notifications; a reply to another socket is not ours to read.
    if (message->nlmsg_pid != 0 && port_id != 0 && message->nlmsg_pid != port_id) {
      failed = Error{ESRCH};
      return false;
    }
    // The kernel sets this flag when the table changed while it was being dumped, so entries may
    // be missing or doubled. It is checked before the message is handed on, and EINTR tells the
    // caller that the dump is not a consistent picture.
    if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
      failed = Error{EINTR};
      return false;
    }
    // Types from NLMSG_MIN_TYPE (16) up belong to the route family and carry data; those below are
    // netlink's own control messages, handled in the switch.
    if (message->nlmsg_type >= NLMSG_MIN_TYPE) {
      if (on_message != nullptr) on_message(context, message);
      return true;
    }
    switch (message->nlmsg_type) {
      case NLMSG_DONE:
        answered = true;
        return false;
      case NLMSG_ERROR: {
        // The error code and the copied request header take 20 bytes, so with the message's own 16
        // the item must be at least 36 long before it is read.
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          failed = malformed(at, fmt::format("error item of length {} holds no error code", message->nlmsg_len));
          return false;
        }
        const auto* item = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
        // An error item with code 0 is the kernel's acknowledgement, which ends a request sent
        // with NLM_F_ACK.
        if (item->error == 0) {
          answered = true;
        } else if (item->error == std::numeric_limits<int>::min()) {
          // No errno has that number, and it has no positive form.
          failed = malformed(at, "error item with no errno in it");
        } else {
          // The kernel sends errno negated: -17 becomes 17, EEXIST. A positive number is kept as
          // it is.
          failed = Error{item->error < 0 ? -item->error : item->error};
        }
        return false;
      }
      default:  // NLMSG_NOOP, NLMSG_OVERRUN and the unassigned control types
        return true;
    }
  });
  // At most one of the two errors is set: a visitor that recorded a failure also stopped the walk,
  // which then counts as successful.
  if (!walked) return telvo_protocol::make_unexpected(std::move(walked.error()));
  if (failed) return telvo_protocol::make_unexpected(std::move(*failed));
  return answered;
}

}  // namespace detail

// ---- requests -------------------------------------------------------------------------------------

std::span<const std::byte> build_add_route(std::span<std::byte> buffer, const Route& route, AttributeOrder order) {
  // An empty span stands for a request that cannot be built. Connection::exchange_raw turns it
  // into EINVAL without sending anything, and the other builders follow the same convention.
  if (buffer.size() < kRequestBufferSize) return {};
  nlmsghdr* header = nullptr;
  // NLM_F_CREATE with NLM_F_EXCL makes the kernel answer EEXIST for a route already there, in
  // place of replacing it; NLM_F_ACK brings an answer on success too.
  start_route(header, buffer, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE,
              route.destination.prefix_length);
  // The kernel finds attributes by their type, so both orders ask for the same route and only the
  // bytes sent differ.
  if (order == AttributeOrder::InterfaceFirst) {
    put_interface(header, route);
    put_destination_and_gateway(header, route);
  } else {
    put_destination_and_gateway(header, route);
    put_interface(header, route);
  }
  return bytes(buffer, header);
}

// Names the route by the same fields and attributes as build_add_route, always with the interface
// first. Leaving out the interface or gateway makes the request match more loosely.
std::span<const std::byte> build_delete_route(std::span<std::byte> buffer, const Route& route) {
  if (buffer.size() < kRequestBufferSize) return {};
  nlmsghdr* header = nullptr;
  start_route(header, buffer, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, route.destination.prefix_length);
  put_interface(header, route);
  put_destination_and_gateway(header, route);
  return bytes(buffer, header);
}

std::span<const std::byte> build_route_lookup(std::span<std::byte> buffer, address_v4 destination,
                                              std::optional<std::uint32_t> mark) {
  if (buffer.size() < kRequestBufferSize) return {};
  nlmsghdr* header = nullptr;
  // Neither a dump nor acknowledged: the kernel answers with the one route it would use, or with
  // an error item. The length 32 asks about a single address.
  start_route(header, buffer, RTM_GETROUTE, NLM_F_REQUEST, 32);
  put_address(header, RTA_DST, destination);
  // With a mark, the kernel goes through its policy rules as for a packet carrying that mark, so
  // the route found can come from another table than an unmarked packet's.
  if (mark) mnl_attr_put_u32(header, RTA_MARK, *mark);
  return bytes(buffer, header);
}

namespace {

// Serves both adding and deleting, so a delete describes the route exactly as the add did. Unlike
// start_route, it takes table, family, protocol, scope and type from the route.
std::span<const std::byte> build_table_route(std::span<std::byte> buffer, const TableRoute& route,
                                             std::uint16_t type, std::uint16_t flags) {
  if (buffer.size() < kRequestBufferSize) return {};
  auto [header, message] = start<rtmsg>(buffer, type, flags);
  message->rtm_family = route.destination.family();
  message->rtm_dst_len = route.destination.prefix_length;
  // This header field has only 8 bits. Table 0x7e20 would be cut to 0x20, another table
  // altogether, so numbers from 256 up are sent as unspecified here and in full in RTA_TABLE
  // below.
  message->rtm_table = route.table < 256 ? static_cast<std::uint8_t>(route.table) : std::uint8_t{RT_TABLE_UNSPEC};
  message->rtm_protocol = route.protocol;
  message->rtm_scope = route.scope;
  message->rtm_type = route.type;
  mnl_attr_put_u32(header, RTA_TABLE, route.table);
  if (route.destination.prefix_length != 0) put_address(header, RTA_DST, route.destination.address);
  if (route.gateway) put_address(header, RTA_GATEWAY, *route.gateway);
  if (route.output_interface) mnl_attr_put_u32(header, RTA_OIF, *route.output_interface);
  if (route.priority) mnl_attr_put_u32(header, RTA_PRIORITY, *route.priority);
  if (route.preferred_source) put_address(header, RTA_PREFSRC, *route.preferred_source);
  return bytes(buffer, header);
}

// Builds a rule that sends matching packets to `rule.table`. Adding and deleting share it, so that
// a delete matches on the same priority, mark, mask and table as the rule that was added.
std::span<const std::byte> build_rule(std::span<std::byte> buffer, const Rule& rule, std::uint16_t type,
                                      std::uint16_t flags) {
  if (buffer.size() < kRequestBufferSize) return {};
  auto [header, message] = start<fib_rule_hdr>(buffer, type, flags);
  message->family = rule.family;
  message->action = FR_ACT_TO_TBL;
  message->table = rule.table < 256 ? static_cast<std::uint8_t>(rule.table) : std::uint8_t{RT_TABLE_UNSPEC};
  // Inversion needs a mark to invert: without one the rule matches every packet, and inverted it
  // would match none. With mark 0 the flag is therefore dropped and the rule takes everything.
  if (rule.mark != 0 && rule.invert) message->flags = FIB_RULE_INVERT;
  mnl_attr_put_u32(header, FRA_PRIORITY, rule.priority);
  if (rule.mark != 0) {
    mnl_attr_put_u32(header, FRA_FWMARK, rule.mark);
    // A mask of all ones compares the whole mark, so a packet that shares only some of its bits
    // does not match.
    mnl_attr_put_u32(header, FRA_FWMASK, ~std::uint32_t{0});
  }
  mnl_attr_put_u32(header, FRA_TABLE, rule.table);
  return bytes(buffer, header);
}

}  // namespace

std::span<const std::byte> build_add_table_route(std::span<std::byte> buffer, const TableRoute& route) {
  // With NLM_F_EXCL a route already in the table comes back as EEXIST and is left unchanged.
  return build_table_route(buffer, route, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
}

std::span<const std::byte> build_delete_table_route(std::span<std::byte> buffer, const TableRoute& route) {
  return build_table_route(buffer, route, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
}

std::span<const std::byte> build_add_rule(std::span<std::byte> buffer, const Rule& rule) {
  return build_rule(buffer, rule, RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
}

std::span<const std::byte> build_delete_rule(std::span<std::byte> buffer, const Rule& rule) {
  return build_rule(buffer, rule, RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK);
}

// No table is named, so routes of all tables of the family arrive and the caller sorts them by
// table.
std::span<const std::byte> build_route_dump(std::span<std::byte> buffer, std::uint8_t family) {
  if (buffer.size() < kRequestBufferSize) return {};
  auto [header, route] = start<rtmsg>(buffer, RTM_GETROUTE, kDumpFlags);
  route->rtm_family = family;
  return bytes(buffer, header);
}

std::span<const std::byte> build_link_get(std::span<std::byte> buffer, std::uint32_t index) {
  if (buffer.size() < kRequestBufferSize) return {};
  auto [header, link] = start<ifinfomsg>(buffer, RTM_GETLINK, NLM_F_REQUEST);
  link->ifi_index = static_cast<int>(index);
  return bytes(buffer, header);
}

std::span<const std::byte> build_link_get(std::span<std::byte> buffer, std::string_view name) {
  // IFNAMSIZ is 16 and counts the closing zero, so a name has at most 15 characters; a longer one
  // gives the empty span.
  if (buffer.size() < kRequestBufferSize || name.size() >= IFNAMSIZ) return {};
  auto [header, link] = start<ifinfomsg>(buffer, RTM_GETLINK, NLM_F_REQUEST);
  (void)link;
  // A string_view need not end in a zero, while mnl_attr_put_strz reads up to one, hence the copy.
  const std::string text(name);
  mnl_attr_put_strz(header, IFLA_IFNAME, text.c_str());
  return bytes(buffer, header);
}

std::span<const std::byte> build_link_dump(std::span<std::byte> buffer) {
  if (buffer.size() < kRequestBufferSize) return {};
  auto [header, link] = start<ifinfomsg>(buffer, RTM_GETLINK, kDumpFlags);
  (void)link;
  return bytes(buffer, header);
}

std::span<const std::byte> build_address_dump(std::span<std::byte> buffer) {
  if (buffer.size() < kRequestBufferSize) return {};
  // The family stays zero, which asks for addresses of every family; link_ipv4_addresses picks out
  // the IPv4 ones.
  auto [header, address] = start<ifaddrmsg>(buffer, RTM_GETADDR, kDumpFlags);
  (void)address;
  return bytes(buffer, header);
}

std::span<const std::byte> build_add_peer_address(std::span<std::byte> buffer, std::uint32_t index,
                                                  address_v4 local, address_v4 peer, std::uint8_t prefix_length) {
  if (buffer.size() < kRequestBufferSize || prefix_length > 32) return {};
  auto [header, address] =
      start<ifaddrmsg>(buffer, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
  address->ifa_family = AF_INET;
  address->ifa_prefixlen = prefix_length;
  address->ifa_scope = RT_SCOPE_UNIVERSE;
  address->ifa_index = index;
  // On a point-to-point link IFA_LOCAL is this machine's end and IFA_ADDRESS the other one. The
  // prefix length applies to the peer, so the connected route the kernel adds covers the peer's
  // network. Swapped, the device would take the peer's address as its own.
  put_address(header, IFA_LOCAL, local);
  put_address(header, IFA_ADDRESS, peer);
  return bytes(buffer, header);
}

std::span<const std::byte> build_set_link_up(std::span<std::byte> buffer, std::uint32_t index) {
  if (buffer.size() < kRequestBufferSize) return {};
  auto [header, link] = start<ifinfomsg>(buffer, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  link->ifi_index = static_cast<int>(index);
  link->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter: with IFF_UP alone, the link's other flags keep their
  // values although ifi_flags has them at zero.
  link->ifi_change = IFF_UP;
  return bytes(buffer, header);
}

// ---- replies --------------------------------------------------------------------------------------

std::string Ipv6Network::to_string() const {
  if (prefix_length == 128) return address.to_string();
  return fmt::format("{}/{}", address.to_string(), prefix_length);
}

std::string Network::to_string() const {
  if (address.is_v4()) return Ipv4Network{address.to_v4(), prefix_length}.to_string();
  return Ipv6Network{address.to_v6(), prefix_length}.to_string();
}

// Gives a prefix only for a well-formed IPv6 destination. A missing destination means ::/0 when
// the length is 0; with any other length, or with bits set beyond the length, there is no result.
std::optional<Ipv6Network> RouteEntry::prefix6() const {
  if (family != AF_INET6 || destination_length > 128) return std::nullopt;
  if (!destination6) {
    if (destination_length != 0) return std::nullopt;
    return Ipv6Network{address_v6(), 0};
  }
  auto bytes = destination6->to_bytes();
  for (std::size_t bit = destination_length; bit < 128; ++bit) {
    // Bits count from the top of the first byte: bit 10 is in byte 1, shifted right by 5.
    if ((bytes[bit / 8] >> (7 - bit % 8)) & 1) return std::nullopt;
  }
  return Ipv6Network{*destination6, destination_length};
}

// Here a missing destination gives nothing even with length 0, unlike prefix6: a default route
// sent without RTA_DST has no prefix, and callers must recognise it by other means.
std::optional<Ipv4Network> RouteEntry::prefix() const {
  if (!destination || destination_length > 32) return std::nullopt;
  const std::uint32_t mask = destination_length == 0 ? 0 : ~std::uint32_t{0} << (32 - destination_length);
  if ((destination->to_uint() & ~mask) != 0) return std::nullopt;
  return Ipv4Network{*destination, destination_length};
}

// Returns nothing for a message that is not a whole RTM_NEWROUTE. An attribute of the wrong size
// leaves its field empty but does not reject the route.
std::optional<RouteEntry> parse_route(const nlmsghdr* message) {
  if (!holds(message, RTM_NEWROUTE, sizeof(rtmsg))) return std::nullopt;
  const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  RouteEntry entry;
  entry.family = header->rtm_family;
  entry.destination_length = header->rtm_dst_len;
  // Only 8 bits wide; the full number arrives in RTA_TABLE and is kept apart in table_id.
  entry.table = header->rtm_table;
  entry.protocol = header->rtm_protocol;
  entry.scope = header->rtm_scope;
  entry.type = header->rtm_type;
  for_each_attribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
    switch (mnl_attr_get_type(attribute)) {
      case RTA_DST:
        // Both readers are tried and the payload's length decides: 4 bytes fill the IPv4 field, 16
        // the IPv6 one, and the other stays empty.
        entry.destination = address_attribute(attribute, true);
        entry.destination6 = address6_attribute(attribute);
        break;
      case RTA_GATEWAY:
        entry.gateway = address_attribute(attribute, true);
        entry.gateway6 = address6_attribute(attribute);
        break;
      case RTA_VIA:
      case RTA_NH_ID:
        // The next hop is given in a form not read here, as an address of another family or the
        // number of a next-hop object. Without this note the entry would look like a route with no
        // gateway.
        entry.indirect = true;
        break;
      case RTA_OIF:
        entry.output_interface = u32_attribute(attribute);
        break;
      case RTA_TABLE:
        entry.table_id = u32_attribute(attribute);
        break;
      case RTA_PRIORITY:
        entry.priority = u32_attribute(attribute);
        break;
      case RTA_PREFSRC:
        entry.preferred_source = address_attribute(attribute, true);
        break;
      case RTA_MULTIPATH:
        // The separate hops are not read, only the fact that there are several; gateway and
        // output_interface do not describe such a route.
        entry.multipath = true;
        break;
      default:
        break;
    }
  });
  return entry;
}

std::optional<std::string> text_attribute(const nlmsghdr* message, std::size_t offset, std::uint16_t type) {
  std::optional<std::string> found;
  for_each_attribute(message, offset, [&](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) != type) return;
    const auto* text = static_cast<const char*>(mnl_attr_get_payload(attribute));
    // The payload is not assumed to end in a zero: strnlen stops at the first one or at the
    // payload's end, so nothing beyond the attribute is read.
    found = std::string(text, ::strnlen(text, mnl_attr_get_payload_len(attribute)));
  });
  return found;
}

// If the attribute occurs more than once the last one counts, even when it is too short and so
// yields nothing.
std::optional<std::uint32_t> u32_attribute(const nlmsghdr* message, std::size_t offset, std::uint16_t type) {
  std::optional<std::uint32_t> found;
  for_each_attribute(message, offset, [&](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) == type) found = u32_attribute(attribute);
  });
  return found;
}

std::optional<LinkEntry> parse_link(const nlmsghdr* message) {
  if (!holds(message, RTM_NEWLINK, sizeof(ifinfomsg))) return std::nullopt;
  const auto* header = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  LinkEntry entry;
  entry.index = static_cast<std::uint32_t>(header->ifi_index);
  // A link message without a name still gives an entry, with the index set and the name empty.
  entry.name = text_attribute(message, sizeof(ifinfomsg), IFLA_IFNAME);
  return entry;
}

std::optional<AddressEntry> parse_address(const nlmsghdr* message) {
  if (!holds(message, RTM_NEWADDR, sizeof(ifaddrmsg))) return std::nullopt;
  const auto* header = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  AddressEntry entry;
  entry.family = header->ifa_family;
  entry.prefix_length = header->ifa_prefixlen;
  entry.index = header->ifa_index;
  for_each_attribute(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
    // Only the machine's own address is collected. On a point-to-point link IFA_ADDRESS holds the
    // peer, which must not be listed as local.
    if (mnl_attr_get_type(attribute) != IFA_LOCAL) return;
    if (auto address = address_attribute(attribute, false)) entry.locals.push_back(*address);
  });
  return entry;
}

// ---- operations -----------------------------------------------------------------------------------

telvo_protocol::expected<Connection, Error> Connection::open() {
  // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts.
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) return telvo_protocol::make_unexpected(Error{errno});
  // Group 0 subscribes to no notifications, so only answers to this socket's requests are
  // expected; the kernel chooses the port.
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, since closing the socket may overwrite errno.
    const int error = errno;
    mnl_socket_close(socket);
    return telvo_protocol::make_unexpected(Error{error});
  }
  const std::uint32_t port_id = mnl_socket_get_portid(socket);
  // Noted before the connection is handed out, so its port is already in the history when its
  // first change causes a notification.
  remember_port(port_id);
  return Connection(socket, port_id);
}

bool Connection::recently_ours(std::uint32_t port_id) noexcept {
  // Slots not yet used hold 0 as well, so without this test the kernel's port would be found among
  // them.
  if (port_id == 0) return false;  // the kernel's own
  return std::any_of(recent_ports.begin(), recent_ports.end(),
                     [&](const std::atomic<std::uint32_t>& port) { return port.load(std::memory_order_relaxed) == port_id; });
}

Connection::Connection(mnl_socket* socket, std::uint32_t port_id)
    : socket_(socket), port_id_(port_id), receive_buffer_(std::make_unique<std::byte[]>(kReceiveBufferSize)) {}

// The source is left without a socket, so its destructor closes nothing and an exchange on it
// answers EBADF. The buffer's memory does not move, only its ownership.
Connection::Connection(Connection&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)),
      port_id_(other.port_id_),
      receive_buffer_(std::move(other.receive_buffer_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Assigning to itself must not reach the close, which would destroy the socket about to be kept.
  if (this != &other) {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    port_id_ = other.port_id_;
    receive_buffer_ = std::move(other.receive_buffer_);
  }
  return *this;
}

Connection::~Connection() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

// Sends one request and blocks until its answer has been read. Ack and Dump go on receiving until
// an acknowledgement, NLMSG_DONE or an error; Reply stops after the first datagram that reads
// without error. The receive buffer is reused each round, so a callback must copy what it wants to
// keep.
telvo_protocol::expected<void, Error> Connection::exchange_raw(std::span<const std::byte> request, Answer answer,
                                                               void* context, Callback callback) {
  if (socket_ == nullptr) return telvo_protocol::make_unexpected(Error{EBADF});
  if (request.empty()) return telvo_protocol::make_unexpected(Error{EINVAL});
  if (mnl_socket_sendto(socket_, request.data(), request.size()) < 0) {
    return telvo_protocol::make_unexpected(Error{errno});
  }
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(socket_, receive_buffer_.get(), kReceiveBufferSize);
    // libmnl reports a datagram larger than the buffer as a failure here (ENOSPC), so a truncated
    // one never reaches the parser.
    if (received < 0) return telvo_protocol::make_unexpected(Error{errno});
    // Every request goes out with sequence number 0, so no sequence is checked.
    const auto read =
        detail::read_answer(std::span<const std::byte>(receive_buffer_.get(), static_cast<std::size_t>(received)),
                            port_id_, context, callback);
    if (!read) return telvo_protocol::make_unexpected(read.error());
    // A Reply request asked for no acknowledgement, so waiting for another datagram would block; a
    // dump in several parts gives false until its last one.
    if (*read || answer == Answer::Reply) return {};
  }
}

telvo_protocol::expected<void, Error> add_route(Connection& connection, const Route& route, AttributeOrder order) {
  // The request span points into this array, which therefore has to last until the exchange
  // returns, as in the functions below.
  std::array<std::byte, kRequestBufferSize> buffer{};
  return connection.exchange(build_add_route(buffer, route, order), Connection::Answer::Ack);
}

telvo_protocol::expected<void, Error> delete_route(Connection& connection, const Route& route) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return connection.exchange(build_delete_route(buffer, route), Connection::Answer::Ack);
}

telvo_protocol::expected<void, Error> add_table_route(Connection& connection, const TableRoute& route) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return connection.exchange(build_add_table_route(buffer, route), Connection::Answer::Ack);
}

telvo_protocol::expected<void, Error> delete_table_route(Connection& connection, const TableRoute& route) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return connection.exchange(build_delete_table_route(buffer, route), Connection::Answer::Ack);
}

telvo_protocol::expected<void, Error> add_peer_address(Connection& connection, std::uint32_t index, address_v4 local,
                                                       address_v4 peer, std::uint8_t prefix_length) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  // A prefix length over 32 gives an empty request, so the call fails with EINVAL and the kernel
  // is not asked.
  return connection.exchange(build_add_peer_address(buffer, index, local, peer, prefix_length),
                             Connection::Answer::Ack);
}

telvo_protocol::expected<void, Error> set_link_up(Connection& connection, std::uint32_t index) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return connection.exchange(build_set_link_up(buffer, index), Connection::Answer::Ack);
}

telvo_protocol::expected<void, Error> add_rule(Connection& connection, const Rule& rule) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return connection.exchange(build_add_rule(buffer, rule), Connection::Answer::Ack);
}

telvo_protocol::expected<void, Error> delete_rule(Connection& connection, const Rule& rule) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return connection.exchange(build_delete_rule(buffer, rule), Connection::Answer::Ack);
}

telvo_protocol::expected<std::optional<RouteEntry>, Error> lookup_route(Connection& connection,
                                                                        address_v4 destination,
                                                                        std::optional<std::uint32_t> mark) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  std::optional<RouteEntry> first;
  bool seen = false;
  auto result = connection.exchange(build_route_lookup(buffer, destination, mark), Connection::Answer::Reply,
                                    [&](const nlmsghdr* message) {
                                      // Only the first message decides, even if it is not a
                                      // readable route: the result is then a success holding no
                                      // entry, which callers must tell apart from an error.
                                      if (seen) return;
                                      seen = true;
                                      first = parse_route(message);
                                    });
  if (!result) return telvo_protocol::make_unexpected(result.error());
  return first;
}

Dump<RouteEntry> dump_routes(Connection& connection, std::uint8_t family) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return collect<RouteEntry>(connection, build_route_dump(buffer, family), parse_route);
}

telvo_protocol::expected<std::vector<LinkEntry>, Error> get_link(Connection& connection, std::uint32_t index) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return links(connection, build_link_get(buffer, index), parse_link);
}

telvo_protocol::expected<std::vector<LinkEntry>, Error> get_link(Connection& connection, std::string_view name) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  const auto request = build_link_get(buffer, name);
  // Answered here as an unknown device; passed on, the empty request would come back as EINVAL and
  // look like a fault of the caller.
  if (request.empty()) return telvo_protocol::make_unexpected(Error{ENODEV});  // longer than any link name
  return links(connection, request, parse_link);
}

Dump<LinkEntry> dump_links(Connection& connection) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return collect<LinkEntry>(connection, build_link_dump(buffer), parse_link);
}

Dump<AddressEntry> dump_addresses(Connection& connection) {
  std::array<std::byte, kRequestBufferSize> buffer{};
  return collect<AddressEntry>(connection, build_address_dump(buffer), parse_address);
}

telvo_protocol::expected<std::vector<address_v4>, Error> link_ipv4_addresses(Connection& connection,
                                                                             std::uint32_t index) {
  auto dump = dump_addresses(connection);
  // A partial dump is refused, as an address missing from it would look as if the link did not
  // hold it.
  if (dump.error) return telvo_protocol::make_unexpected(*dump.error);
  std::vector<address_v4> found;
  for (const auto& entry : dump.entries) {
    // The dump covers all links and families, so both are filtered here. A link without IPv4
    // addresses, or an index that does not exist, gives an empty list and no error.
    if (entry.index != index || entry.family != AF_INET) continue;
    found.insert(found.end(), entry.locals.begin(), entry.locals.end());
  }
  return found;
}

}  // namespace telvo_gui::core_daemon::route_operations::netlink
