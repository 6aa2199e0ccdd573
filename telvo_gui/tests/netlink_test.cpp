// The route task's netlink requests, byte for byte, and the reading of canned kernel replies.
// No socket is opened here. Multi-byte header fields are in host order; the tables are written
// for a little-endian host.
#include "core_daemon/route/netlink.hpp"
#include "core_daemon/route/nic.hpp"

#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace nl = telvo_gui::core_daemon::route_operations::netlink;
using telvo_gui::core_daemon::route_operations::address_v4;
using telvo_gui::core_daemon::route_operations::Ipv4Network;
using telvo_gui::core_daemon::route_operations::NICInfo;

// Header fields and 32-bit attributes such as RTA_OIF are written in host order, so link 7 appears
// in the tables as 07 00 00 00. A big-endian host would write 00 00 00 07 and every comparison of
// such a field would fail for no real reason. Addresses are in network order and read the same on
// both.
static_assert(std::endian::native == std::endian::little, "the golden tables are little-endian");

// Takes a dotted IPv4 literal. Boost throws on text it cannot parse, so a typo in a case ends that
// test with an exception rather than comparing against a wrong address.
address_v4 a(const char* text) {
  return boost::asio::ip::make_address_v4(text);
}

// Copies a built request into the element type of the golden tables, so that one EXPECT_EQ
// compares length and content together and prints both byte lists on a mismatch.
std::vector<unsigned char> as_vector(std::span<const std::byte> bytes) {
  std::vector<unsigned char> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// clang-format off
// ---- golden requests ------------------------------------------------------------------------------

// Server host route 203.0.113.7/32 via the physical gateway 192.168.1.1: RTA_DST, RTA_GATEWAY.
constexpr unsigned char kAddServerRoute[] = {
    0x2c, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // nlmsghdr
    0x02, 0x20, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,                          // rtmsg
    0x08, 0x00, 0x01, 0x00, 0xcb, 0x00, 0x71, 0x07,                                                  // RTA_DST
    0x08, 0x00, 0x05, 0x00, 0xc0, 0xa8, 0x01, 0x01,                                                  // RTA_GATEWAY
};
// Split-mode tunnel route 172.16.0.0/12 via 10.8.0.1 on link 7: RTA_DST, RTA_GATEWAY, RTA_OIF.
constexpr unsigned char kAddSplitRoute[] = {
    0x34, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x0c, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x01, 0x00, 0xac, 0x10, 0x00, 0x00,  // RTA_DST
    0x08, 0x00, 0x05, 0x00, 0x0a, 0x08, 0x00, 0x01,  // RTA_GATEWAY
    0x08, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00,  // RTA_OIF
};
// Tunnel gateway host route 10.8.0.1/32 on link 7: RTA_OIF, RTA_DST.
constexpr unsigned char kAddTunnelGatewayRoute[] = {
    0x2c, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x20, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00,  // RTA_OIF
    0x08, 0x00, 0x01, 0x00, 0x0a, 0x08, 0x00, 0x01,  // RTA_DST
};
// Half-space route 128.0.0.0/1 on link 7 via 10.8.0.1: RTA_OIF, RTA_DST, RTA_GATEWAY.
constexpr unsigned char kAddHalfSpaceRoute[] = {
    0x34, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x01, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00,  // RTA_OIF
    0x08, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,  // RTA_DST
    0x08, 0x00, 0x05, 0x00, 0x0a, 0x08, 0x00, 0x01,  // RTA_GATEWAY
};
// Split route 10.1.0.0/16 via the tunnel gateway 10.8.0.1: RTA_DST, RTA_GATEWAY.
constexpr unsigned char kDeleteSplitRoute[] = {
    0x2c, 0x00, 0x00, 0x00, 0x19, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x10, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x01, 0x00, 0x0a, 0x01, 0x00, 0x00,  // RTA_DST
    0x08, 0x00, 0x05, 0x00, 0x0a, 0x08, 0x00, 0x01,  // RTA_GATEWAY
};
// Tunnel gateway host route 10.8.0.1/32 on link 7: RTA_OIF, RTA_DST.
constexpr unsigned char kDeleteTunnelGatewayRoute[] = {
    0x2c, 0x00, 0x00, 0x00, 0x19, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x20, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00,  // RTA_OIF
    0x08, 0x00, 0x01, 0x00, 0x0a, 0x08, 0x00, 0x01,  // RTA_DST
};
// Half-space route 0.0.0.0/1 on link 7 via 10.8.0.1: RTA_OIF, RTA_DST, RTA_GATEWAY.
constexpr unsigned char kDeleteHalfSpaceRoute[] = {
    0x34, 0x00, 0x00, 0x00, 0x19, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x01, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00,  // RTA_OIF
    0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // RTA_DST
    0x08, 0x00, 0x05, 0x00, 0x0a, 0x08, 0x00, 0x01,  // RTA_GATEWAY
};
// Which route would 119.29.29.29 take.
constexpr unsigned char kRouteLookup[] = {
    0x24, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x20, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x01, 0x00, 0x77, 0x1d, 0x1d, 0x1d,  // RTA_DST
};
// The same look-up as a packet with mark 0x7e1f would see it.
constexpr unsigned char kRouteLookupMarked[] = {
    0x2c, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x20, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x01, 0x00, 0x77, 0x1d, 0x1d, 0x1d,  // RTA_DST
    0x08, 0x00, 0x10, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // RTA_MARK
};
// fwmark 0x7e1f lookup 32287 priority 32287: fib_rule_hdr with table 0 (the number is beyond a
// byte) and FR_ACT_TO_TBL.
constexpr unsigned char kAddMarkRule[] = {
    0x3c, 0x00, 0x00, 0x00, 0x20, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x06, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_PRIORITY
    0x08, 0x00, 0x0a, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_FWMARK
    0x08, 0x00, 0x10, 0x00, 0xff, 0xff, 0xff, 0xff,  // FRA_FWMASK
    0x08, 0x00, 0x0f, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_TABLE
};
// Differs from kAddMarkRule in two header fields only: the type is 0x21 (RTM_DELRULE) and the
// flags are 0x0005, request and acknowledge, without the create and exclusive bits of 0x0605. The
// four attributes are repeated because the kernel finds the rule to remove by matching them.
constexpr unsigned char kDeleteMarkRule[] = {
    0x3c, 0x00, 0x00, 0x00, 0x21, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x06, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_PRIORITY
    0x08, 0x00, 0x0a, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_FWMARK
    0x08, 0x00, 0x10, 0x00, 0xff, 0xff, 0xff, 0xff,  // FRA_FWMASK
    0x08, 0x00, 0x0f, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_TABLE
};
// not fwmark 0x7e1f lookup 32288 priority 32288: FIB_RULE_INVERT in the header's flags.
constexpr unsigned char kAddGlobalRule[] = {
    0x3c, 0x00, 0x00, 0x00, 0x20, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x06, 0x00, 0x20, 0x7e, 0x00, 0x00,  // FRA_PRIORITY
    0x08, 0x00, 0x0a, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_FWMARK
    0x08, 0x00, 0x10, 0x00, 0xff, 0xff, 0xff, 0xff,  // FRA_FWMASK
    0x08, 0x00, 0x0f, 0x00, 0x20, 0x7e, 0x00, 0x00,  // FRA_TABLE
};
// The same rule for IPv6, and its removal.
constexpr unsigned char kAddGlobalRule6[] = {
    0x3c, 0x00, 0x00, 0x00, 0x20, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x06, 0x00, 0x20, 0x7e, 0x00, 0x00,  // FRA_PRIORITY
    0x08, 0x00, 0x0a, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_FWMARK
    0x08, 0x00, 0x10, 0x00, 0xff, 0xff, 0xff, 0xff,  // FRA_FWMASK
    0x08, 0x00, 0x0f, 0x00, 0x20, 0x7e, 0x00, 0x00,  // FRA_TABLE
};
// The removal keeps family 0x0a (AF_INET6) and the invert bit 0x02 at byte 24, just as the add has
// them. Only the type and the flags change, so the request describes the same rule that was
// installed.
constexpr unsigned char kDeleteGlobalRule6[] = {
    0x3c, 0x00, 0x00, 0x00, 0x21, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x06, 0x00, 0x20, 0x7e, 0x00, 0x00,  // FRA_PRIORITY
    0x08, 0x00, 0x0a, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // FRA_FWMARK
    0x08, 0x00, 0x10, 0x00, 0xff, 0xff, 0xff, 0xff,  // FRA_FWMASK
    0x08, 0x00, 0x0f, 0x00, 0x20, 0x7e, 0x00, 0x00,  // FRA_TABLE
};
// With no mark to tell packets apart (0), the rule takes every packet: no FRA_FWMARK, no
// FRA_FWMASK and no FIB_RULE_INVERT, which would turn it into a rule of marked packets only.
constexpr unsigned char kAddRuleOfEveryPacket[] = {
    0x2c, 0x00, 0x00, 0x00, 0x20, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x06, 0x00, 0x20, 0x7e, 0x00, 0x00,  // FRA_PRIORITY
    0x08, 0x00, 0x0f, 0x00, 0x20, 0x7e, 0x00, 0x00,  // FRA_TABLE
};
// unreachable default metric 4294967295 table 32288, IPv6.
constexpr unsigned char kAddUnreachableDefault6[] = {
    0x2c, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0a, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x0f, 0x00, 0x20, 0x7e, 0x00, 0x00,  // RTA_TABLE
    0x08, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff,  // RTA_PRIORITY
};
// fe80::/64 dev 2 metric 256 table 32288: the link-local copy.
constexpr unsigned char kAddLinkLocalCopy[] = {
    0x48, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0a, 0x40, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x0f, 0x00, 0x20, 0x7e, 0x00, 0x00,  // RTA_TABLE
    0x14, 0x00, 0x01, 0x00, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // RTA_DST
    0x08, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00,  // RTA_OIF
    0x08, 0x00, 0x06, 0x00, 0x00, 0x01, 0x00, 0x00,  // RTA_PRIORITY
};
// Flags 0x0301 are NLM_F_REQUEST with NLM_F_DUMP and no NLM_F_ACK, since a dump is closed by
// NLMSG_DONE. Beyond the family the rtmsg stays zero, unlike the look-up, which fills in table,
// protocol and type.
constexpr unsigned char kRouteDump6[] = {
    0x1c, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// unreachable default metric 4294967295 table 32287: no RTA_DST for a length of 0.
constexpr unsigned char kAddUnreachableDefault[] = {
    0x2c, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x0f, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // RTA_TABLE
    0x08, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff,  // RTA_PRIORITY
};
// 192.168.1.0/24 dev 2 scope link src 192.168.1.20 table 32287, and its removal.
constexpr unsigned char kAddLanCopy[] = {
    0x3c, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x18, 0x00, 0x00, 0x00, 0x04, 0xfd, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x0f, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // RTA_TABLE
    0x08, 0x00, 0x01, 0x00, 0xc0, 0xa8, 0x01, 0x00,  // RTA_DST
    0x08, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00,  // RTA_OIF
    0x08, 0x00, 0x07, 0x00, 0xc0, 0xa8, 0x01, 0x14,  // RTA_PREFSRC
};
// Same route as kAddLanCopy, with type 0x19 (RTM_DELROUTE) and flags 0x0005. Scope, output link
// and preferred source stay in the request, so it names this one copy rather than whatever route
// has the prefix.
constexpr unsigned char kDeleteLanCopy[] = {
    0x3c, 0x00, 0x00, 0x00, 0x19, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x18, 0x00, 0x00, 0x00, 0x04, 0xfd, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x0f, 0x00, 0x1f, 0x7e, 0x00, 0x00,  // RTA_TABLE
    0x08, 0x00, 0x01, 0x00, 0xc0, 0xa8, 0x01, 0x00,  // RTA_DST
    0x08, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00,  // RTA_OIF
    0x08, 0x00, 0x07, 0x00, 0xc0, 0xa8, 0x01, 0x14,  // RTA_PREFSRC
};
// The IPv4 twin of kRouteDump6: only the family byte differs, 0x02 in place of 0x0a. The length is
// 0x1c, 16 bytes of header and 12 of rtmsg, with no attributes.
constexpr unsigned char kRouteDump[] = {
    0x1c, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// Asks for one link, so the flags hold NLM_F_REQUEST alone. The index 5 sits at byte 20, the
// ifi_index field of ifinfomsg, and no attribute is needed.
constexpr unsigned char kLinkByIndex[] = {
    0x20, 0x00, 0x00, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ifinfomsg
};
// The index stays 0 and the name selects the link. The attribute length 0x0a is 4 bytes of
// attribute header, 5 letters and the closing NUL; the 2 bytes of padding are left out there but
// counted in the message length, 32 + 12 = 44 = 0x2c.
constexpr unsigned char kLinkByName[] = {
    0x2c, 0x00, 0x00, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0a, 0x00, 0x03, 0x00, 'u', 't', 'u', 'n', '9', 0x00, 0x00, 0x00,  // IFLA_IFNAME, padded to 4
};
// Same size as kLinkByIndex, but with index 0 and the dump flags 0x0301, which turn the request
// for one link into a request for the whole list.
constexpr unsigned char kLinkDump[] = {
    0x20, 0x00, 0x00, 0x00, 0x12, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// Family 0 is AF_UNSPEC, so the dump is not limited to IPv4 addresses. ifaddrmsg has 8 bytes,
// which makes the whole request 24 = 0x18.
constexpr unsigned char kAddressDump[] = {
    0x18, 0x00, 0x00, 0x00, 0x16, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ifaddrmsg
};

// clang-format on

using Builder = std::span<const std::byte> (*)(std::span<std::byte>);

// One description serves both the add and the delete case, which keeps the two requests naming the
// same route. The table number 32287 is 0x7e1f and does not fit the one-byte rtm_table, so the
// expected bytes hold 0 there and carry the number in RTA_TABLE. The type is left at its default,
// and the tables expect 1, RTN_UNICAST.
nl::TableRoute lan_copy() {
  nl::TableRoute route;
  route.table = 32287;
  route.destination = Ipv4Network{a("192.168.1.0"), 24};
  route.output_interface = 2;
  route.preferred_source = a("192.168.1.20");
  route.scope = RT_SCOPE_LINK;
  return route;
}

// One request: how to build it and the bytes it must give. The builder is a plain function
// pointer, so the lambdas in the list can capture nothing and must hold their arguments
// themselves. The expected bytes are only viewed, which is fine for the static tables above.
struct GoldenCase {
  const char* name;
  Builder build;
  std::span<const unsigned char> expected;
};

// Both the byte comparison and the short-buffer test walk this list, so a new row is checked in
// both ways. Each row names its table by hand; a new builder or option needs a table and a row
// here.
const GoldenCase kGoldenCases[] = {
    {"add server host route",
     [](std::span<std::byte> b) {
       // With no output link there is no RTA_OIF, and the kernel picks the link from the gateway.
       // The length is therefore 28 bytes of headers plus two attributes of 8, 44 = 0x2c.
       return nl::build_add_route(b, {Ipv4Network{a("203.0.113.7"), 32}, a("192.168.1.1"), std::nullopt},
                                  nl::AttributeOrder::DestinationFirst);
     },
     kAddServerRoute},
    {"add split tunnel route",
     [](std::span<std::byte> b) {
       // Gateway and link are both given, so three attributes follow: 28 + 24 = 52 = 0x34.
       // DestinationFirst puts RTA_OIF last.
       return nl::build_add_route(b, {Ipv4Network{a("172.16.0.0"), 12}, a("10.8.0.1"), 7u},
                                  nl::AttributeOrder::DestinationFirst);
     },
     kAddSplitRoute},
    {"add tunnel gateway host route",
     [](std::span<std::byte> b) {
       // No gateway means no RTA_GATEWAY. The expected scope byte is still 0 (RT_SCOPE_UNIVERSE),
       // not link scope, although the destination is reached directly over link 7.
       return nl::build_add_route(b, {Ipv4Network{a("10.8.0.1"), 32}, std::nullopt, 7u},
                                  nl::AttributeOrder::InterfaceFirst);
     },
     kAddTunnelGatewayRoute},
    {"add half-space route",
     [](std::span<std::byte> b) {
       return nl::build_add_route(b, {Ipv4Network{a("128.0.0.0"), 1}, a("10.8.0.1"), 7u},
                                  nl::AttributeOrder::InterfaceFirst);
     },
     kAddHalfSpaceRoute},
    {"delete split route",
     [](std::span<std::byte> b) {
       // The delete builder takes no attribute order. Without a link the destination comes first,
       // while the two rows below, which name link 7, expect RTA_OIF in front.
       return nl::build_delete_route(b, {Ipv4Network{a("10.1.0.0"), 16}, a("10.8.0.1"), std::nullopt});
     },
     kDeleteSplitRoute},
    {"delete tunnel gateway host route",
     [](std::span<std::byte> b) {
       // The link is the only thing besides the prefix that identifies this route, so it has to be
       // passed on removal just as it was on adding.
       return nl::build_delete_route(b, {Ipv4Network{a("10.8.0.1"), 32}, std::nullopt, 7u});
     },
     kDeleteTunnelGatewayRoute},
    {"delete half-space route",
     [](std::span<std::byte> b) {
       // The destination is all zero bits, yet RTA_DST must be present with its four zero bytes,
       // because the prefix length is 1 and not 0.
       return nl::build_delete_route(b, {Ipv4Network{a("0.0.0.0"), 1}, a("10.8.0.1"), 7u});
     },
     kDeleteHalfSpaceRoute},
    {"route look-up", [](std::span<std::byte> b) { return nl::build_route_lookup(b, a("119.29.29.29")); },
     kRouteLookup},
    {"marked route look-up",
     [](std::span<std::byte> b) { return nl::build_route_lookup(b, a("119.29.29.29"), 0x7e1fu); }, kRouteLookupMarked},
    {"add mark rule",
     [](std::span<std::byte> b) { return nl::build_add_rule(b, {.priority = 32287, .mark = 0x7e1f, .table = 32287}); },
     kAddMarkRule},
    {"delete mark rule",
     [](std::span<std::byte> b) {
       // The family is not given and the expected first byte of the rule header is 0x02, so the
       // default is AF_INET. The values must equal those of the add case for the kernel to find
       // the rule.
       return nl::build_delete_rule(b, {.priority = 32287, .mark = 0x7e1f, .table = 32287});
     },
     kDeleteMarkRule},
    {"add global mode's rule",
     [](std::span<std::byte> b) {
       // invert turns the match into its opposite: packets without mark 0x7e1f go to table 32288.
       // The mark itself is still sent, and only the flags word at byte 24 changes from 0 to 2.
       return nl::build_add_rule(b, {.priority = 32288, .mark = 0x7e1f, .table = 32288, .invert = true});
     },
     kAddGlobalRule},
    {"add global mode's IPv6 rule",
     [](std::span<std::byte> b) {
       // IPv4 and IPv6 keep separate rule lists in the kernel, so the same rule has to be added
       // once for each family. Only the family byte differs from the IPv4 request.
       return nl::build_add_rule(
           b, {.priority = 32288, .mark = 0x7e1f, .table = 32288, .family = AF_INET6, .invert = true});
     },
     kAddGlobalRule6},
    {"delete global mode's IPv6 rule",
     [](std::span<std::byte> b) {
       // Repeats each field of the add, family and invert included, so that the request points at
       // the IPv6 rule and not at its IPv4 counterpart.
       return nl::build_delete_rule(
           b, {.priority = 32288, .mark = 0x7e1f, .table = 32288, .family = AF_INET6, .invert = true});
     },
     kDeleteGlobalRule6},
    {"add a rule of every packet",
     [](std::span<std::byte> b) {
       // invert is set on purpose: the builder has to drop it together with the mark. The result
       // holds just priority and table, 28 + 16 = 44 = 0x2c bytes, with the flags word 0.
       return nl::build_add_rule(b, {.priority = 32288, .mark = 0, .table = 32288, .invert = true});
     },
     kAddRuleOfEveryPacket},
    {"add IPv6 unreachable default",
     [](std::span<std::byte> b) {
       // The last resort of a table. Lower metrics win, so 0xffffffff lets any other default route
       // in the table go first, and a packet that finds none is refused instead of falling through
       // to the next rule. Length 0 gives no RTA_DST.
       nl::TableRoute route;
       route.table = 32288;
       route.destination = nl::Ipv6Network{boost::asio::ip::address_v6(), 0};
       route.type = RTN_UNREACHABLE;
       route.priority = 0xffffffffu;
       return nl::build_add_table_route(b, route);
     },
     kAddUnreachableDefault6},
    {"add copy of the link-local route",
     [](std::span<std::byte> b) {
       // An IPv6 destination takes a 20-byte attribute (0x14): 4 bytes of header and 16 of
       // address. The total is 28 + 8 + 20 + 8 + 8 = 72 = 0x48. The metric 256 is written as 00 01
       // 00 00.
       nl::TableRoute route;
       route.table = 32288;
       route.destination = nl::Ipv6Network{boost::asio::ip::make_address_v6("fe80::"), 64};
       route.output_interface = 2;
       route.priority = 256;
       return nl::build_add_table_route(b, route);
     },
     kAddLinkLocalCopy},
    {"IPv6 route dump", [](std::span<std::byte> b) { return nl::build_route_dump(b, AF_INET6); }, kRouteDump6},
    {"add unreachable default",
     [](std::span<std::byte> b) {
       // The IPv4 form of the unreachable default. It carries only the table and the metric,
       // because neither a link nor a gateway makes sense for a route that refuses packets.
       nl::TableRoute route;
       route.table = 32287;
       route.destination = Ipv4Network{a("0.0.0.0"), 0};
       route.type = RTN_UNREACHABLE;
       route.priority = 0xffffffffu;
       return nl::build_add_table_route(b, route);
     },
     kAddUnreachableDefault},
    {"add copy of the LAN route", [](std::span<std::byte> b) { return nl::build_add_table_route(b, lan_copy()); },
     kAddLanCopy},
    {"delete copy of the LAN route", [](std::span<std::byte> b) { return nl::build_delete_table_route(b, lan_copy()); },
     kDeleteLanCopy},
    {"route dump", [](std::span<std::byte> b) { return nl::build_route_dump(b); }, kRouteDump},
    {"link by index", [](std::span<std::byte> b) { return nl::build_link_get(b, std::uint32_t{5}); }, kLinkByIndex},
    {"link by name", [](std::span<std::byte> b) { return nl::build_link_get(b, std::string_view("utun9")); },
     kLinkByName},
    {"link dump", [](std::span<std::byte> b) { return nl::build_link_dump(b); }, kLinkDump},
    {"address dump", [](std::span<std::byte> b) { return nl::build_address_dump(b); }, kAddressDump},
};

// Runs each builder over a dirty buffer and compares the entire message, so a changed flag,
// attribute order or padding byte shows up as well as a wrong value.
TEST(NetlinkRequest, BytesMatchTheGoldenTables) {
  for (const auto& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    // Garbage in the buffer must not leak into the message.
    std::array<std::byte, nl::kRequestBufferSize> buffer;
    // A builder has to write zeros itself into reserved fields and padding, for example the two
    // bytes after the NUL of "utun9". A zeroed buffer would hide one that forgets to; with 0xa5
    // the leftover is visible in the comparison.
    buffer.fill(std::byte{0xa5});
    const auto bytes = c.build(buffer);
    EXPECT_EQ(as_vector(bytes), std::vector<unsigned char>(c.expected.begin(), c.expected.end()));
    // The returned span must begin at the caller's own buffer. Equal bytes alone would also pass
    // if a builder returned a view of some other storage.
    EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(buffer.data()));
  }
}

// A buffer just one byte under kRequestBufferSize is refused even for the 24-byte address dump.
// Builders thus ask for the full size up front instead of the size of their own message, and
// signal refusal with an empty span, which callers have to check before sending.
TEST(NetlinkRequest, ShortBufferGetsNothing) {
  for (const auto& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    std::array<std::byte, nl::kRequestBufferSize - 1> buffer{};
    EXPECT_TRUE(c.build(buffer).empty());
  }
}

// Linux link names hold at most 15 characters, since IFNAMSIZ is 16 with the closing NUL. The pair
// sits on both sides of that limit: 16 characters give an empty span rather than a cut name, which
// could select another link, and 15 are accepted.
TEST(NetlinkRequest, OverlongLinkNameGetsNothing) {
  std::array<std::byte, nl::kRequestBufferSize> buffer{};
  EXPECT_TRUE(nl::build_link_get(buffer, std::string_view("sixteen-chars-xx")).empty());
  EXPECT_FALSE(nl::build_link_get(buffer, std::string_view("fifteen-chars-x")).empty());
}

// ---- canned replies ---------------------------------------------------------------------------------

// clang-format off
// A default route via 10.0.0.1 out of link 2, protocol boot, as a dump lists it.
alignas(4) constexpr unsigned char kDefaultRouteReply[] = {
    0x34, 0x00, 0x00, 0x00, 0x18, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0xfe, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x0f, 0x00, 0xfe, 0x00, 0x00, 0x00,  // RTA_TABLE
    0x08, 0x00, 0x05, 0x00, 0x0a, 0x00, 0x00, 0x01,  // RTA_GATEWAY
    0x08, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00,  // RTA_OIF
};
// default via fe80::1 dev 3 proto ra metric 1024, as an IPv6 dump lists it.
alignas(4) constexpr unsigned char kV6DefaultRouteReply[] = {
    0x48, 0x00, 0x00, 0x00, 0x18, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00,
    0x0a, 0x00, 0x00, 0x00, 0xfe, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x0f, 0x00, 0xfe, 0x00, 0x00, 0x00,  // RTA_TABLE
    0x08, 0x00, 0x06, 0x00, 0x00, 0x04, 0x00, 0x00,  // RTA_PRIORITY
    0x14, 0x00, 0x05, 0x00, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // RTA_GATEWAY
    0x08, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00,  // RTA_OIF
};
// 2001:db8:1::/64 dev 3 proto kernel metric 256: the link's own prefix.
alignas(4) constexpr unsigned char kV6PrefixRouteReply[] = {
    0x48, 0x00, 0x00, 0x00, 0x18, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00,
    0x0a, 0x40, 0x00, 0x00, 0xfe, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x0f, 0x00, 0xfe, 0x00, 0x00, 0x00,  // RTA_TABLE
    0x14, 0x00, 0x01, 0x00, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // RTA_DST
    0x08, 0x00, 0x06, 0x00, 0x00, 0x01, 0x00, 0x00,  // RTA_PRIORITY
    0x08, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00,  // RTA_OIF
};
// 198.51.100.0/24 via inet6 fe80::1 dev 3: an IPv4 route whose next hop is no RTA_GATEWAY.
alignas(4) constexpr unsigned char kViaRouteReply[] = {
    0x44, 0x00, 0x00, 0x00, 0x18, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00,
    0x02, 0x18, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x01, 0x00, 0xc6, 0x33, 0x64, 0x00,  // RTA_DST
    0x16, 0x00, 0x12, 0x00, 0x0a, 0x00, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // RTA_VIA, padded to 4
    0x08, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00,  // RTA_OIF
};
// 10.9.9.0/24 on link 3, scope link, protocol kernel.
alignas(4) constexpr unsigned char kSubnetRouteReply[] = {
    0x2c, 0x00, 0x00, 0x00, 0x18, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00,
    0x02, 0x18, 0x00, 0x00, 0xfe, 0x02, 0xfd, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x01, 0x00, 0x0a, 0x09, 0x09, 0x00,  // RTA_DST
    0x08, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00,  // RTA_OIF
};
// 10.9.9.1 with length 24: no prefix.
alignas(4) constexpr unsigned char kHostBitsRouteReply[] = {
    0x24, 0x00, 0x00, 0x00, 0x18, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00,
    0x02, 0x18, 0x00, 0x00, 0xfe, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x01, 0x00, 0x0a, 0x09, 0x09, 0x01,  // RTA_DST
};
// Link 3 named "eth0".
alignas(4) constexpr unsigned char kLinkReply[] = {
    0x2c, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x43, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x09, 0x00, 0x03, 0x00, 'e', 't', 'h', '0', 0x00, 0x00, 0x00, 0x00,  // IFLA_IFNAME
};
// 192.168.1.20/24 on link 3: IFA_ADDRESS, IFA_LOCAL, then an IFA_LOCAL too short to be one.
alignas(4) constexpr unsigned char kAddressReply[] = {
    0x30, 0x00, 0x00, 0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00,
    0x02, 0x18, 0x80, 0x00, 0x03, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x01, 0x00, 0xc0, 0xa8, 0x01, 0x14,  // IFA_ADDRESS
    0x08, 0x00, 0x02, 0x00, 0xc0, 0xa8, 0x01, 0x14,  // IFA_LOCAL
    0x06, 0x00, 0x02, 0x00, 0xc0, 0xa8, 0x00, 0x00,  // IFA_LOCAL, 2 bytes
};

// clang-format on

const nlmsghdr* header(const unsigned char* bytes) {
  // The pointer is only as good as the array behind it: nlmsghdr needs 4-byte alignment, which is
  // why the canned replies are declared alignas(4). The array size is lost here, so a parser
  // relies on nlmsg_len, which has to match the table's real length.
  return reinterpret_cast<const nlmsghdr*>(bytes);
}

// Each canned route goes through parse_route, and the entry and the answers derived from it are
// compared together, so that a route is judged both as raw fields and as the daemon would use it.
TEST(NetlinkReply, RoutesAreRead) {
  struct Case {
    const char* name;
    const unsigned char* bytes;
    // Filled in by position, so a member added or moved in RouteEntry shifts these values. The
    // numbers come first: family, prefix length, table, protocol, scope and type. An attribute
    // missing from the message is nullopt, not 0.
    nl::RouteEntry expected;
    std::optional<Ipv4Network> prefix;
    // Unlike the IPv4 form, an IPv6 default route does give a prefix, ::/0, although its message
    // has no RTA_DST. Code that looks for default routes has to treat the two families
    // differently.
    std::optional<nl::Ipv6Network> prefix6;
    // True for RTA_GATEWAY in either family and for RTA_VIA. Code that copies directly connected
    // routes would otherwise mistake a routed network for a local one.
    bool through_gateway;
  };
  const auto v6 = [](const char* text) { return boost::asio::ip::make_address_v6(text); };
  const Case cases[] = {
      {"default route", kDefaultRouteReply,
       nl::RouteEntry{2, 0, 254, 3, 0, 1, std::nullopt, a("10.0.0.1"), 2u, 254u, std::nullopt, std::nullopt, false,
                      std::nullopt, std::nullopt, false},
       std::nullopt, std::nullopt, true},
      {"subnet route", kSubnetRouteReply,
       nl::RouteEntry{2, 24, 254, 2, 253, 1, a("10.9.9.0"), std::nullopt, 3u, std::nullopt, std::nullopt, std::nullopt,
                      false, std::nullopt, std::nullopt, false},
       Ipv4Network{a("10.9.9.0"), 24}, std::nullopt, false},
      {"host bits beyond the length", kHostBitsRouteReply,
       nl::RouteEntry{2, 24, 254, 4, 0, 1, a("10.9.9.1"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, false, std::nullopt, std::nullopt, false},
       std::nullopt, std::nullopt, false},
      {"IPv6 default route", kV6DefaultRouteReply,
       nl::RouteEntry{10, 0, 254, 9, 0, 1, std::nullopt, std::nullopt, 3u, 254u, 1024u, std::nullopt, false,
                      std::nullopt, v6("fe80::1"), false},
       std::nullopt, nl::Ipv6Network{v6("::"), 0}, true},
      {"IPv6 prefix route", kV6PrefixRouteReply,
       nl::RouteEntry{10, 64, 254, 2, 0, 1, std::nullopt, std::nullopt, 3u, 254u, 256u, std::nullopt, false,
                      v6("2001:db8:1::"), std::nullopt, false},
       std::nullopt, nl::Ipv6Network{v6("2001:db8:1::"), 64}, false},
      // Not taken for a directly connected route: its next hop is there, only not as RTA_GATEWAY.
      {"IPv4 route through an IPv6 neighbour", kViaRouteReply,
       nl::RouteEntry{2, 24, 254, 4, 0, 1, a("198.51.100.0"), std::nullopt, 3u, std::nullopt, std::nullopt,
                      std::nullopt, false, std::nullopt, std::nullopt, true},
       Ipv4Network{a("198.51.100.0"), 24}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = nl::parse_route(header(c.bytes));
    ASSERT_TRUE(entry.has_value());
    // The entry keeps the message as it came, even for the address with host bits beyond its
    // length. Judging whether it forms a usable network is left to prefix() and prefix6().
    EXPECT_EQ(*entry, c.expected);
    EXPECT_EQ(entry->prefix(), c.prefix);
    EXPECT_EQ(entry->prefix6(), c.prefix6);
    EXPECT_EQ(entry->through_gateway(), c.through_gateway);
    // Holds for messages with RTA_TABLE and for those without it. The subnet route has no such
    // attribute, and its number comes from the one-byte rtm_table, 0xfe = 254.
    EXPECT_EQ(entry->table_number(), 254u);
  }
}

TEST(NetlinkReply, LinksAndAddressesAreRead) {
  const auto link = nl::parse_link(header(kLinkReply));
  ASSERT_TRUE(link.has_value());
  // The name attribute is 9 bytes long: 4 of header, 4 letters and a NUL. The NUL must not end up
  // in the string, or a comparison with "eth0" would fail.
  EXPECT_EQ(*link, (nl::LinkEntry{3, std::string("eth0")}));

  const auto address = nl::parse_address(header(kAddressReply));
  ASSERT_TRUE(address.has_value());
  // Three attributes give a single address. IFA_ADDRESS and IFA_LOCAL hold the same value here and
  // it must not be listed twice, and the 2-byte IFA_LOCAL has to be skipped without reading past
  // its end.
  EXPECT_EQ(*address, (nl::AddressEntry{2, 24, 3, {a("192.168.1.20")}}));
}

// Each parser checks the message type before it looks at the body. Without that, the ifinfomsg of
// a link reply would be read as an rtmsg and give a plausible but meaningless route.
TEST(NetlinkReply, OtherMessageTypesGiveNothing) {
  EXPECT_FALSE(nl::parse_route(header(kLinkReply)).has_value());
  EXPECT_FALSE(nl::parse_link(header(kAddressReply)).has_value());
  EXPECT_FALSE(nl::parse_address(header(kDefaultRouteReply)).has_value());
}

// ---- cutting datagrams into messages -----------------------------------------------------------

// A bare header: length, type, flags, sequence 0, port.
std::vector<unsigned char> nl_header(std::uint32_t length, std::uint16_t type, std::uint16_t flags = 0,
                                     std::uint32_t port = 0) {
  // The result is 16 bytes whatever length says. That lets a case claim a length that the data
  // does not back, such as 0 or 2^31, while the caller appends as many bytes as it wants.
  std::vector<unsigned char> out(sizeof(nlmsghdr));
  const nlmsghdr h{length, type, flags, 0, port};
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// An error item: the header, then the code and the header of the request it answers.
std::vector<unsigned char> error_item(int code, std::uint32_t port = 0) {
  // NLMSG_LENGTH adds the 16-byte header to the 20 bytes of nlmsgerr, so the item is 36 bytes long
  // and its stated length is true. Codes are negative errno values as the kernel sends them, and 0
  // is an acknowledgement.
  std::vector<unsigned char> out = nl_header(NLMSG_LENGTH(sizeof(nlmsgerr)), NLMSG_ERROR, 0, port);
  nlmsgerr item{};
  item.error = code;
  out.resize(out.size() + sizeof item);
  std::memcpy(out.data() + sizeof(nlmsghdr), &item, sizeof item);
  return out;
}

// Takes the array by reference so that its size is part of the type and the whole table is copied.
// The copies can then be cut or patched by a case without touching the constant.
template <std::size_t N>
std::vector<unsigned char> bytes_of(const unsigned char (&bytes)[N]) {
  return {bytes, bytes + N};
}

// The pieces one after the other, in a heap block of exactly their size: AddressSanitizer sees a
// read of the first byte beyond.
std::vector<std::byte> datagram(std::initializer_list<std::vector<unsigned char>> pieces) {
  // Pieces are joined without padding. A piece of odd length therefore leaves whatever follows it
  // off the 4-byte boundary, just as a broken sender would.
  std::vector<std::byte> out;
  for (const auto& piece : pieces)
    for (const unsigned char b : piece) out.push_back(std::byte{b});
  // Growing by push_back usually leaves spare capacity, and a read into it would still lie inside
  // the heap block. Giving it back puts the end of the block right behind the last byte.
  out.shrink_to_fit();
  return out;
}

// The smallest length that turns negative when kept in a signed int. A signed check of the form
// "length <= bytes left" would accept it, so these cases only pass when lengths are compared as
// unsigned or wider values.
const std::uint32_t kHuge = std::uint32_t{1} << 31;

// What a walk over a datagram handed out: each message's type and length, and every route read.
struct Walk {
  // Filled before any parsing, so it shows which messages the walk handed out even if no parser
  // knows their type. Messages seen before an error stay in the list.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> messages;
  std::vector<nl::RouteEntry> routes;
  std::string error;  // the error's text, empty when none
};

// Runs the three parsers on every message handed out, so that under AddressSanitizer a message let
// through with a false length is caught by the reads it leads to, not only by the comparison.
Walk walk(std::span<const std::byte> bytes) {
  Walk seen;
  // The visitor returns nothing, which lets the walk go on to the end. A visitor that returns
  // false stops it.
  const auto result = nl::for_each_message(bytes, [&](const nlmsghdr* message) {
    seen.messages.emplace_back(message->nlmsg_type, message->nlmsg_len);
    if (auto route = nl::parse_route(message)) seen.routes.push_back(*route);
    (void)nl::parse_link(message);
    (void)nl::parse_address(message);
  });
  if (!result) {
    // Bad framing is reported as EBADMSG whatever the detail, so callers can test the number. The
    // text, which tells the byte and the reason, is kept for the comparison in the cases.
    EXPECT_EQ(result.error().os_error, EBADMSG);
    seen.error = nl::to_string(result.error());
  }
  return seen;
}

// Each case fixes what is handed out and the exact complaint. Messages before the bad one are
// still delivered, and nothing after it is, because a false length leaves no way to tell where the
// next message starts.
TEST(NetlinkDatagram, LengthsAreCheckedBeforeAnythingIsRead) {
  using Messages = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    Messages messages;
    std::string error;
  };
  const auto route = bytes_of(kDefaultRouteReply);
  const auto link = bytes_of(kLinkReply);
  const std::string at0 = "malformed netlink message at byte 0: ";
  // The canned default route is 0x34 = 52 bytes long, so a second message in the datagram starts
  // at byte 52, and its complaint must count from the start of the datagram.
  const std::string at52 = "malformed netlink message at byte 52: ";
  std::vector<unsigned char> cut_route = route;
  // The header still claims 52 bytes while only 40 are left, so the message starts well and is cut
  // inside its attributes.
  cut_route.resize(40);
  // Both the stated and the real length are 17. The message is neither too short nor past the end,
  // which leaves the alignment as its only fault.
  std::vector<unsigned char> seventeen = nl_header(17, RTM_NEWLINK);
  seventeen.push_back(0);
  // The cases also fix which complaint wins. A length of 0xffffffff is no multiple of 4 either,
  // yet it is reported as running past the end, so that check comes before the one for alignment.
  // Lengths 0 and 8 are aligned and fail for being under the 16 bytes of a header.
  const std::vector<Case> cases = {
      {"nothing", datagram({}), {}, ""},
      {"one route", datagram({route}), {{RTM_NEWROUTE, 52}}, ""},
      {"a route and a link", datagram({route, link}), {{RTM_NEWROUTE, 52}, {RTM_NEWLINK, 44}}, ""},
      {"length 2^31",
       datagram({nl_header(kHuge, RTM_NEWROUTE), std::vector<unsigned char>(12)}),
       {},
       at0 + "length 2147483648 runs past the 28 bytes left"},
      {"length 2^31 + 16, which wraps as an int",
       datagram({nl_header(kHuge + 16, RTM_NEWROUTE), std::vector<unsigned char>(12)}),
       {},
       at0 + "length 2147483664 runs past the 28 bytes left"},
      {"all ones",
       datagram({nl_header(0xffffffff, RTM_NEWROUTE)}),
       {},
       at0 + "length 4294967295 runs past the 16 bytes left"},
      {"length 17, not aligned", datagram({seventeen}), {}, at0 + "length 17 is not a multiple of 4"},
      {"length 18 inside a longer datagram",
       datagram({nl_header(18, RTM_NEWLINK), std::vector<unsigned char>(40)}),
       {},
       at0 + "length 18 is not a multiple of 4"},
      {"length below the header",
       datagram({nl_header(8, RTM_NEWROUTE), route}),
       {},
       at0 + "length 8 is shorter than its header"},
      {"length 0", datagram({nl_header(0, RTM_NEWROUTE)}), {}, at0 + "length 0 is shorter than its header"},
      {"length past the end", datagram({cut_route}), {}, at0 + "length 52 runs past the 40 bytes left"},
      {"fewer bytes than a header",
       datagram({std::vector<unsigned char>(route.begin(), route.begin() + 10)}),
       {},
       at0 + "the 10 bytes left hold no header"},
      {"a good message, then 2^31",
       datagram({route, nl_header(kHuge, RTM_NEWROUTE), std::vector<unsigned char>(12)}),
       {{RTM_NEWROUTE, 52}},
       at52 + "length 2147483648 runs past the 28 bytes left"},
      {"a good message, then one past the end",
       datagram({route, cut_route}),
       {{RTM_NEWROUTE, 52}},
       at52 + "length 52 runs past the 40 bytes left"},
      {"a good message, then an unaligned one",
       datagram({route, seventeen}),
       {{RTM_NEWROUTE, 52}},
       at52 + "length 17 is not a multiple of 4"},
      {"a good message, then stray bytes",
       datagram({route, std::vector<unsigned char>(5)}),
       {{RTM_NEWROUTE, 52}},
       at52 + "the 5 bytes left hold no header"},
      {"a bad message hides the good one after it",
       datagram({nl_header(kHuge, RTM_NEWROUTE), route}),
       {},
       at0 + "length 2147483648 runs past the 68 bytes left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk seen = walk(c.bytes);
    EXPECT_EQ(seen.messages, c.messages);
    EXPECT_EQ(seen.error, c.error);
    // The default route is the only route used in these datagrams, so any other gateway would mean
    // that a route was read from the wrong place.
    for (const auto& r : seen.routes) EXPECT_EQ(r.gateway, a("10.0.0.1"));
    // The same bytes one past a 4-byte boundary read the same way.
    std::vector<std::byte> shifted(c.bytes.size() + 1);
    // Starting at index 1 puts each header off its natural alignment, so the walk may not depend
    // on how the caller's buffer is aligned. For the empty datagram the block has one byte and the
    // subspan is empty, so that case works too.
    std::copy(c.bytes.begin(), c.bytes.end(), shifted.begin() + 1);
    const Walk again = walk(std::span<const std::byte>(shifted).subspan(1));
    EXPECT_EQ(again.messages, c.messages);
    EXPECT_EQ(again.error, c.error);
    EXPECT_EQ(again.routes, seen.routes);
  }
}

// The second header has a length of 2^31 and would be an error if it were looked at. A successful
// result with one visit shows that returning false ends the walk at once and is not itself
// reported as an error.
TEST(NetlinkDatagram, TheVisitCanStopTheWalk) {
  const auto bytes = datagram({bytes_of(kDefaultRouteReply), nl_header(kHuge, RTM_NEWROUTE)});
  int seen = 0;
  const auto result = nl::for_each_message(bytes, [&](const nlmsghdr*) {
    ++seen;
    return false;
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(seen, 1);
}

// Covers read_answer, which decides for one datagram whether the exchange is over. It sorts out
// control messages and replies for other ports, and hands on only real replies.
TEST(NetlinkDatagram, AnswersAreReadAsTheKernelMeansThem) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::uint32_t port;
    std::size_t replies;           // messages handed on
    // true means the answer is complete, by an ACK or the end of a dump; false means that more
    // datagrams are to be read. A caller that mixed these up would stop a dump early or wait for
    // data that never comes.
    std::optional<bool> answered;  // nullopt: an error
    nl::Error error;
  };
  // The canned replies are addressed to port 0x99.
  constexpr std::uint32_t kOurs = 0x99;
  const auto route = bytes_of(kDefaultRouteReply);
  // Only the 16-byte header, though its length already says 20. The resized copy below adds the
  // 4-byte body that makes the end marker well formed.
  const auto done = nl_header(NLMSG_LENGTH(4), NLMSG_DONE);
  auto done_body = done;
  done_body.resize(NLMSG_LENGTH(4));
  auto interrupted = route;
  interrupted[6] |= static_cast<unsigned char>(NLM_F_DUMP_INTR);  // nlmsg_flags, low byte
  // 20 bytes instead of the 36 of a full error item. Its four body bytes are zero, so reading them
  // as a code would turn a malformed item into an ACK; the case expects EBADMSG instead.
  auto short_error = nl_header(NLMSG_LENGTH(4), NLMSG_ERROR);
  short_error.resize(NLMSG_LENGTH(4));
  auto for_port_7 = route;
  // The port is a 32-bit field at byte 12, after length, type, flags and sequence number. Changing
  // its low byte turns 0x99 into 7, and the same bytes are then read once as another port's reply
  // and once as our own.
  for_port_7[12] = 7;  // nlmsg_pid
  // Replies ahead of an error are counted even though the call fails, so a caller must not treat
  // what it has collected as a full list until the result says so. That matters most for an
  // interrupted dump, which gives EINTR after one good route.
  const std::vector<Case> cases = {
      {"ACK", datagram({error_item(0)}), kOurs, 0, true, {}},
      {"refusal", datagram({error_item(-EEXIST)}), kOurs, 0, std::nullopt, nl::Error{EEXIST}},
      // The one code that has no positive form.
      {"an error item of no errno", datagram({error_item(std::numeric_limits<int>::min())}), kOurs, 0, std::nullopt,
       nl::Error{EBADMSG, "malformed netlink message at byte 0: error item with no errno in it"}},
      {"a dump part", datagram({route, route}), kOurs, 2, false, {}},
      {"the end of a dump", datagram({route, done_body}), kOurs, 1, true, {}},
      {"nothing is read after the end", datagram({done_body, nl_header(kHuge, RTM_NEWROUTE)}), kOurs, 0, true, {}},
      {"a no-op is passed over", datagram({nl_header(16, NLMSG_NOOP), route}), kOurs, 1, false, {}},
      {"a reply, then a malformed message", datagram({route, nl_header(kHuge, RTM_NEWROUTE)}), kOurs, 1, std::nullopt,
       nl::Error{EBADMSG, "malformed netlink message at byte 52: length 2147483648 runs past the 16 bytes left"}},
      {"an error item with no room for its code", datagram({short_error}), kOurs, 0, std::nullopt,
       nl::Error{EBADMSG, "malformed netlink message at byte 0: error item of length 20 holds no error code"}},
      {"a reply for another port", datagram({for_port_7}), kOurs, 0, std::nullopt, nl::Error{ESRCH}},
      {"a reply for our port", datagram({for_port_7}), 7, 1, false, {}},
      {"an interrupted dump", datagram({route, interrupted}), kOurs, 1, std::nullopt, nl::Error{EINTR}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t replies = 0;
    const auto result = nl::read_answer(c.bytes, c.port, [&](const nlmsghdr* message) {
      ++replies;
      // Only routes may arrive here. An ACK, an end marker or a no-op that reached the visitor
      // would fail to parse as one.
      EXPECT_TRUE(nl::parse_route(message).has_value());
    });
    EXPECT_EQ(replies, c.replies);
    if (c.answered) {
      ASSERT_TRUE(result.has_value()) << nl::to_string(result.error());
      EXPECT_EQ(*result, *c.answered);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// The two kinds let callers tell a harmless refusal from a real one: adding what is there already
// (EEXIST) and deleting what is gone (ESRCH). ENOENT and ENETUNREACH belong to neither, however
// similar ENOENT sounds.
TEST(NetlinkError, TextsAndKinds) {
  struct Case {
    int error;
    const char* text;
    bool already_present;
    bool missing;
  };
  const Case cases[] = {
      {EEXIST, "File exists (os error 17)", true, false},
      {ESRCH, "No such process (os error 3)", false, true},
      {ENETUNREACH, "Network is unreachable (os error 101)", false, false},
      {ENOENT, "No such file or directory (os error 2)", false, false},
  };
  for (const auto& c : cases) {
    const nl::Error error{c.error};
    // The text joins the system's message with the number, as in "File exists (os error 17)". The
    // expected strings are the English ones of Linux, where the numbers hold as well.
    EXPECT_EQ(nl::to_string(error), c.text);
    EXPECT_EQ(nl::already_present(error), c.already_present) << c.text;
    EXPECT_EQ(nl::missing(error), c.missing) << c.text;
  }
  // A malformed answer says what was wrong with it rather than "Bad message".
  EXPECT_EQ(nl::to_string(nl::Error{EBADMSG, "malformed netlink message at byte 0: length 17 is not a multiple of 4"}),
            "malformed netlink message at byte 0: length 17 is not a multiple of 4");
}

// ---- NICInfo ----------------------------------------------------------------------------------------

TEST(NicInfo, DebugForm) {
  struct Case {
    NICInfo info;
    const char* text;
  };
  // The last case checks the quoting, where a"b\c has to come out as a\"b\\c, and the largest link
  // id, which would print as -1 if it were handled as signed. The empty record shows that unset
  // addresses print as 0.0.0.0.
  const Case cases[] = {
      {NICInfo{2, "eth0", a("10.0.0.2"), a("10.0.0.1")},
       R"(NICInfo { link_id: 2, name: "eth0", ip: 10.0.0.2, gateway: 10.0.0.1 })"},
      {NICInfo{}, R"(NICInfo { link_id: 0, name: "", ip: 0.0.0.0, gateway: 0.0.0.0 })"},
      {NICInfo{4294967295u, "a\"b\\c", a("255.255.255.255"), a("1.2.3.4")},
       R"(NICInfo { link_id: 4294967295, name: "a\"b\\c", ip: 255.255.255.255, gateway: 1.2.3.4 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(telvo_gui::core_daemon::route_operations::debug_string(c.info), c.text);
}

TEST(NicInfo, OptionalDebugForm) {
  using telvo_gui::core_daemon::route_operations::debug_string;
  // An absent record prints as a bare None, so a log line can tell it from a record that exists
  // but has nothing filled in.
  EXPECT_EQ(debug_string(std::optional<NICInfo>{}), "None");
  EXPECT_EQ(debug_string(std::optional<NICInfo>{NICInfo{7, "utun9", a("10.8.0.2"), a("10.8.0.1")}}),
            R"(Some(NICInfo { link_id: 7, name: "utun9", ip: 10.8.0.2, gateway: 10.8.0.1 }))");
}

TEST(NicInfo, NewRecordHasNothingFilledIn) {
  const NICInfo info;
  EXPECT_EQ(info.link_id, 0u);
  EXPECT_TRUE(info.name.empty());
  EXPECT_TRUE(info.ip.is_unspecified());
  EXPECT_TRUE(info.gateway.is_unspecified());
}

TEST(NicSettings, DefaultsAreTheDaemonsOwn) {
  const telvo_gui::core_daemon::route_operations::NicSettings settings;
  EXPECT_EQ(settings.probe, a("119.29.29.29"));
  // Written in nanoseconds, 10'000'000 of them being 10 ms, so a change of the unit in the setting
  // would be noticed as well as a change of the number.
  EXPECT_EQ(settings.route_pause, std::chrono::nanoseconds(10'000'000));
  EXPECT_FALSE(settings.on_route_pause);
}

TEST(NetlinkRoute, InMainTable) {
  nl::RouteEntry entry;
  entry.table = 254;
  EXPECT_TRUE(entry.in_main_table());
  // The attribute outranks the header byte: with table still 254, an id of 255 already takes the
  // route out of the main table.
  entry.table_id = 255u;
  EXPECT_FALSE(entry.in_main_table());
  entry.table = 252;  // RT_TABLE_COMPAT: the real number is in RTA_TABLE
  entry.table_id = 254u;
  EXPECT_TRUE(entry.in_main_table());
}

// ---- no descriptor left ---------------------------------------------------------------------------

// While it lives no new descriptor can be made: the soft limit sits at the lowest free number.
class DescriptorsExhausted {
 public:
  // dup returns the lowest free number, and the kernel refuses any new descriptor at or above the
  // soft limit. With 0 to 4 open, dup gives 5, it is closed again, and a limit of 5 makes the next
  // open fail with EMFILE. Descriptors already open go on working.
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    // The number has to be free again before the limit is lowered to it. Left open, the probe
    // would also stay behind as a leaked descriptor.
    if (lowest_free >= 0) ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    // If dup failed, the lowered limit holds a cast -1. The check on lowest_free comes first, so
    // that value is never passed to setrlimit and the object just reports itself inactive.
    active_ = lowest_free >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // Only the soft limit was lowered and the hard one left alone, so an unprivileged process may
  // raise it back to the saved value.
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would put the limit back when it is destroyed, while the first object still counts on
  // the lowered one.
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  // To be asserted before relying on the shortage; otherwise a limit that could not be set would
  // look like a fault in the code under test.
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

TEST(NetlinkConnection, OpenFailureIsTheSystemsError) {
  // Starts out as an error only because it must hold something before the inner block assigns it.
  // It is declared outside so that the result outlives the guard, and the limit is back to normal
  // before the expectations run.
  telvo_protocol::expected<nl::Connection, nl::Error> connection = telvo_protocol::make_unexpected(nl::Error{});
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    connection = nl::Connection::open();
  }
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(nl::to_string(connection.error()), "Too many open files (os error 24)");
}

// Makes every later socket(AF_NETLINK, ...) of this process fail with EMFILE, as when the daemon is
// out of descriptors; everything else (the sanitizers' own descriptors included) goes on working.
bool refuse_netlink_sockets() {
  // Loads the call number and jumps to the final ALLOW unless it is socket; then loads the first
  // argument and jumps there unless it is AF_NETLINK. Only when both match does the EMFILE return
  // run. The jump counts are relative to the next statement, 3 and 1, so inserting a statement
  // means adjusting them. The 32-bit load takes the low half of the argument, which holds on a
  // little-endian host.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: without privileges the kernel accepts a filter only after
  // PR_SET_NO_NEW_PRIVS is set. The && skips the filter if that fails, and false then tells the
  // caller that nothing is being refused.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Runs in a child of its own, the filter being for good; the exit code tells what went wrong.
[[noreturn]] void discover_without_sockets() {
  namespace ro = telvo_gui::core_daemon::route_operations;
  // Exit code 2 stands for a filter that could not be installed, for instance where the
  // environment forbids it. It is kept apart from 3, 4 and 5, which report wrong behaviour of the
  // discovery itself.
  if (!refuse_netlink_sockets()) std::_Exit(2);
  // Has to exist before the coroutines run, since the records they write are checked at the end.
  telvo_protocol::log::ScopedCapture capture;
  boost::asio::io_context context;
  // co_spawn only queues the work here. Neither coroutine makes progress until context.run() is
  // called, and each future later hands over the result or rethrows what the coroutine threw.
  auto nic = boost::asio::co_spawn(context, ro::check_nic(), boost::asio::use_future);
  auto tun = boost::asio::co_spawn(context, ro::get_tun_info("utun9", a("10.8.0.1")), boost::asio::use_future);
  // Returns once both coroutines have finished, so the get() calls below find their results ready.
  // Calling get() before it would block for ever, as this thread is the only one running the
  // context.
  context.run();
  if (nic.get() != std::nullopt) std::_Exit(3);
  const auto tun_result = tun.get();
  // Unlike check_nic, which answers with nullopt, get_tun_info has to pass on the system's error
  // with its text intact.
  if (tun_result.has_value() || nl::to_string(tun_result.error()) != "Too many open files (os error 24)") {
    std::_Exit(4);
  }
  const auto records = capture.sink().records();
  // Exactly one record is allowed for the two calls together, so a second report of the same
  // failure would fail here as much as a missing one. Target, level and text are all compared.
  if (records.size() != 1 || records[0].target != "telvo_gui::core_daemon::route_operations" ||
      records[0].level != spdlog::level::err ||
      records[0].message != "open route netlink socket error: Too many open files (os error 24)") {
    // The child's stderr is the only way to see what was logged instead, as the parent learns just
    // the exit code.
    for (const auto& r : records) std::fprintf(stderr, "%s: %s\n", r.target.c_str(), r.message.c_str());
    std::_Exit(5);
  }
  // Leaves at once, without running destructors or exit handlers, so nothing in the shutdown under
  // the filter can change the exit code.
  std::_Exit(0);
}

TEST(NicDiscovery, WithoutASocketCheckNicFindsNothingAndGetTunInfoFails) {
  // The threadsafe style starts the test program afresh for the child instead of only forking, so
  // threads left by earlier tests cannot upset it. It has to be set before EXPECT_EXIT. The filter
  // stays confined to that child, and later tests can still open netlink sockets.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(discover_without_sockets(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
