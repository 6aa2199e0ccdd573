#pragma once
// The main routing table of the calling thread's network namespace, one text row per route in
// ip(8)'s manner, for tests that compare whole tables.
#include "core_daemon/route/netlink.hpp"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <initializer_list>
#include <set>
#include <string>

namespace testing_support::route_rows {

namespace nl = telvo_gui::core_daemon::route_operations::netlink;
using telvo_gui::core_daemon::message::Ipv4Network;

inline std::string link_name(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(index, name) != nullptr ? name : "?";
}

// The main table, one line per route in ip(8)'s manner, the kernel's own routes marked.
inline std::set<std::string> main_table() {
  std::set<std::string> rows;
  auto connection = nl::Connection::open();
  EXPECT_TRUE(connection.has_value());
  if (!connection) return rows;
  const auto dump = nl::dump_routes(*connection);
  EXPECT_FALSE(dump.error.has_value());
  for (const auto& route : dump.entries) {
    if (!route.in_main_table()) continue;
    std::string row = route.destination ? Ipv4Network{*route.destination, route.destination_length}.to_string()
                                        : std::string("default");
    if (route.gateway) row += " via " + route.gateway->to_string();
    if (route.output_interface) row += " dev " + link_name(*route.output_interface);
    if (route.protocol == RTPROT_KERNEL) row += " proto kernel";
    if (route.protocol == RTPROT_STATIC) row += " proto static";
    rows.insert(row);
  }
  return rows;
}

inline std::set<std::string> with(std::set<std::string> rows, std::initializer_list<const char*> added) {
  rows.insert(added.begin(), added.end());
  return rows;
}

}  // namespace testing_support::route_rows
