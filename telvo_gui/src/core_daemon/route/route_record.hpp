#pragma once
// What the route task installed that outlives the daemon's process: the servers' host routes and
// the exclusions through the physical gateway, the rule and table of marked traffic, global
// mode's rules and table, and the tunnel's name server in the resolver file (with the option it
// held out of it) or given to systemd-resolved on the tunnel's link.
// (Routes through utun9 go with the device when the process ends.) The task keeps this record in a
// file under /var/lib while any of it is in place, so that a daemon killed mid-session and started
// again removes what the killed one left, and the machine's routing and name resolution are whole.
// The file survives a reboot on purpose: the routes die with it, but a plain resolver file keeps
// the dead tunnel's name server first, and the start after the reboot takes it out. The routes the
// record names are then gone, which is no fault.
#include "core_daemon/codec/message.hpp"
#include "core_daemon/route/bypass.hpp"
#include "core_daemon/route/global_table.hpp"
#include "utils/atomic_file.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_gui::core_daemon::route_operations::route_record {

using message::address_v4;
using message::Ipv4Network;

inline constexpr std::string_view kDefaultPath = "/var/lib/telvo_gui/routes.json";

struct Leftovers {
  address_v4 gateway;  // the physical next hop the routes below go through
  std::vector<address_v4> servers;
  std::vector<Ipv4Network> exclude_routes;
  std::optional<address_v4> dns;
  // Where the machine listed `dns` itself before the tunnel's entry went first: it goes back there.
  std::optional<std::size_t> dns_listed_at;
  // `options rotate` was held out of the resolver file with `dns` in it: it goes back with it.
  bool dns_rotate_held = false;
  // The machine's name servers held out of the resolver file while global mode was connected, in
  // the file's form ("192.168.1.1", "fe80::1%eth0"): they go back after what it lists then.
  std::vector<std::string> dns_servers_held;
  // The tunnel device's index whose DNS systemd-resolved was told: the link is reverted.
  std::optional<std::uint32_t> resolved_link;
  std::optional<bypass::Settings> bypass;  // the rule (mark, table, priority) and its table
  std::optional<global_table::Settings> global;  // global mode's rules (mark, table, priority) and table

  bool empty() const noexcept {
    return servers.empty() && exclude_routes.empty() && !dns && !resolved_link && !bypass && !global;
  }
  friend bool operator==(const Leftovers&, const Leftovers&) = default;
};

// {"bypass":{"mark":32287,"priority":32287,"table":32287},"dns":"10.8.0.1","dns_listed_at":1,
//  "dns_rotate_held":true,"dns_servers_held":["192.168.1.1"],"exclude_routes":["192.0.2.0/24"],"gateway":"10.0.0.1",
//  "global":{"mark":32287,"priority":32288,"table":32288},"resolved_link":7,"servers":["198.51.100.7"]}
// A record of an earlier version has no "bypass", "global", "dns_listed_at", "dns_rotate_held",
// "dns_servers_held" or "resolved_link".
std::string to_json(const Leftovers& leftovers);
// A text that is not such a record gives an error naming what is wrong (never its content).
telvo_protocol::expected<Leftovers, std::string> from_json(std::string_view text);

// Writes the record atomically, readable by root alone (its directory made 0700 when missing); an
// empty record removes the file instead.
utils::atomic_file::Result<void> save(const std::filesystem::path& path, const Leftovers& leftovers);
// Absent when there is no file.
telvo_protocol::expected<std::optional<Leftovers>, std::string> load(const std::filesystem::path& path);

}  // namespace telvo_gui::core_daemon::route_operations::route_record
