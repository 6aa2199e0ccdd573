/*
 * Turns a Leftovers record into JSON text and back, and keeps that text in a file. Saving goes
 * through to_json and replaces the file, or removes it when the record is empty; loading reads the
 * file piece by piece up to a size limit and passes the text to from_json. The reader is strict: a
 * known field of the wrong type or out of range fails the whole record with a text naming it,
 * while an absent one is accepted, save for the gateway. The details of the DNS entry are written
 * and kept only together with the DNS address itself.
 */
#include "core_daemon/route/route_record.hpp"

#include "core_daemon/route/resolv_conf.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

namespace telvo_gui::core_daemon::route_operations::route_record {
namespace {

using nlohmann::json;
using telvo_protocol::make_unexpected;

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxRecordSize = 1 << 20;

// The rule and table of a policy table: {"mark":M,"priority":P,"table":T}.
template <class Settings>
json policy_json(const Settings& settings) {
  return {{"mark", settings.mark}, {"priority", settings.priority}, {"table", settings.table}};
}

// Tells three cases apart: an absent member is a success holding nothing, a malformed one is an
// error, and a complete one gives the settings. All three numbers must be present.
template <class Settings>
telvo_protocol::expected<std::optional<Settings>, std::string> read_policy(const json& record, const char* name) {
  const auto member = record.find(name);
  if (member == record.end()) return std::optional<Settings>{};
  if (!member->is_object()) return make_unexpected(fmt::format("{} is not an object", name));
  Settings settings;
  // Pairing each name with the address of its field lets one check serve all three; the
  // initializer list compiles only while the fields share one type.
  for (auto [field_name, field] : {std::pair{"mark", &settings.mark}, std::pair{"priority", &settings.priority},
                                   std::pair{"table", &settings.table}}) {
    const auto field_member = member->find(field_name);
    // Compared as 64 bits before narrowing: 4294967296 would otherwise turn into 0 and name
    // another mark or table. A negative number is not stored as unsigned, so it is refused too.
    if (field_member == member->end() || !field_member->is_number_unsigned() ||
        field_member->template get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return make_unexpected(fmt::format("{} {} is not a 32-bit number", name, field_name));
    }
    *field = field_member->template get<std::uint32_t>();
  }
  return std::optional<Settings>(settings);
}

}  // namespace

std::string to_json(const Leftovers& leftovers) {
  json record = json::object();
  // Written without condition, because from_json refuses a record that has no gateway.
  record["gateway"] = leftovers.gateway.to_string();
  json servers = json::array();
  for (const auto& server : leftovers.servers) servers.push_back(server.to_string());
  record["servers"] = std::move(servers);
  json excludes = json::array();
  for (const auto& prefix : leftovers.exclude_routes) {
    excludes.push_back(fmt::format("{}/{}", prefix.address.to_string(), prefix.prefix_length));
  }
  record["exclude_routes"] = std::move(excludes);
  if (leftovers.dns) record["dns"] = leftovers.dns->to_string();
  // This and the next two fields describe the DNS entry, so they are left out when no DNS address
  // is recorded.
  if (leftovers.dns && leftovers.dns_listed_at) record["dns_listed_at"] = *leftovers.dns_listed_at;
  if (leftovers.dns && leftovers.dns_rotate_held) record["dns_rotate_held"] = true;
  if (leftovers.dns && !leftovers.dns_servers_held.empty()) record["dns_servers_held"] = leftovers.dns_servers_held;
  if (leftovers.resolved_link) record["resolved_link"] = *leftovers.resolved_link;
  if (leftovers.bypass) record["bypass"] = policy_json(*leftovers.bypass);
  if (leftovers.global) record["global"] = policy_json(*leftovers.global);
  return record.dump();
}

telvo_protocol::expected<Leftovers, std::string> from_json(std::string_view text) {
  // With exceptions turned off, the parser returns a discarded value for broken text, which
  // becomes an ordinary error on the next line.
  const json record = json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return make_unexpected(std::string("not a JSON object"));
  Leftovers leftovers;
  const auto gateway = record.find("gateway");
  if (gateway == record.end() || !gateway->is_string()) return make_unexpected(std::string("no gateway"));
  const auto gateway_address = message::read_ipv4(gateway->get_ref<const std::string&>());
  if (!gateway_address) return make_unexpected(std::string("gateway is not an IPv4 address"));
  leftovers.gateway = *gateway_address;

  // Returns the fault's text, so an empty optional means success. An absent list is accepted and
  // leaves `out` as it was.
  auto list = [&](const char* name, auto read, auto& out) -> std::optional<std::string> {
    const auto member = record.find(name);
    if (member == record.end()) return std::nullopt;
    if (!member->is_array()) return fmt::format("{} is not an array", name);
    for (std::size_t i = 0; i < member->size(); ++i) {
      const json& entry = (*member)[i];
      if (!entry.is_string()) return fmt::format("{}[{}] is not a string", name, i);
      auto value = read(entry.get_ref<const std::string&>());
      // The first letter of the list's name picks the wording: "servers[1] is not an IPv4
      // address", but "exclude_routes[0] is not an IPv4 network". A further list has to fit this
      // test.
      if (!value) return fmt::format("{}[{}] is not an IPv4 {}", name, i, name[0] == 's' ? "address" : "network");
      out.push_back(*value);
    }
    return std::nullopt;
  };
  if (auto fault = list("servers", message::read_ipv4, leftovers.servers)) return make_unexpected(*fault);
  if (auto fault = list("exclude_routes", message::read_ipv4_network, leftovers.exclude_routes)) {
    return make_unexpected(*fault);
  }
  // Must be read before the dns_ fields below, which are kept only if an address was found here.
  if (const auto dns = record.find("dns"); dns != record.end()) {
    const auto address = dns->is_string() ? message::read_ipv4(dns->get_ref<const std::string&>()) : std::nullopt;
    if (!address) return make_unexpected(std::string("dns is not an IPv4 address"));
    leftovers.dns = *address;
  }
  if (const auto listed = record.find("dns_listed_at"); listed != record.end()) {
    // Checked even when no DNS address is present, so a bad value still fails the record; a valid
    // one is then ignored. 1024 is accepted, 1025 is not.
    if (!listed->is_number_unsigned() || listed->get<std::uint64_t>() > 1024) {
      return make_unexpected(std::string("dns_listed_at is not a name server's place"));
    }
    if (leftovers.dns) leftovers.dns_listed_at = listed->get<std::size_t>();
  }
  if (const auto held = record.find("dns_rotate_held"); held != record.end()) {
    if (!held->is_boolean()) return make_unexpected(std::string("dns_rotate_held is not a boolean"));
    leftovers.dns_rotate_held = leftovers.dns && held->get<bool>();
  }
  if (const auto held = record.find("dns_servers_held"); held != record.end()) {
    if (!held->is_array()) return make_unexpected(std::string("dns_servers_held is not an array"));
    for (std::size_t i = 0; i < held->size(); ++i) {
      const json& entry = (*held)[i];
      // Parsing serves only as a check; the text itself is kept, so saving the record again writes
      // the same string.
      if (!entry.is_string() || !resolv_conf::parse_nameserver(entry.get_ref<const std::string&>())) {
        return make_unexpected(fmt::format("dns_servers_held[{}] is not a name server", i));
      }
      if (leftovers.dns) leftovers.dns_servers_held.push_back(entry.get<std::string>());
    }
  }
  if (const auto link = record.find("resolved_link"); link != record.end()) {
    // Linux interface indexes are positive signed 32-bit numbers, so 0 and anything above
    // 2147483647 are refused.
    if (!link->is_number_unsigned() || link->get<std::uint64_t>() == 0 ||
        link->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) {
      return make_unexpected(std::string("resolved_link is not an interface index"));
    }
    leftovers.resolved_link = link->get<std::uint32_t>();
  }
  auto bypass = read_policy<bypass::Settings>(record, "bypass");
  if (!bypass) return make_unexpected(bypass.error());
  leftovers.bypass = *bypass;
  auto global = read_policy<global_table::Settings>(record, "global");
  if (!global) return make_unexpected(global.error());
  leftovers.global = *global;
  return leftovers;
}

utils::atomic_file::Result<void> save(const std::filesystem::path& path, const Leftovers& leftovers) {
  namespace af = utils::atomic_file;
  // Nothing left means no file, which load() reports as a success without a record.
  if (leftovers.empty()) return af::remove(path);
  // The directory has to exist before the file can be put in it. Modes 0700 and 0600 keep both to
  // their owner.
  if (auto made = af::create_directories(path.parent_path(), 0700); !made) return made;
  af::Options options;
  options.mode = 0600;
  options.keep_owner = false;
  return af::replace(path, to_json(leftovers) + "\n", options);
}

telvo_protocol::expected<std::optional<Leftovers>, std::string> load(const std::filesystem::path& path) {
  std::error_code error;
  // exists() returns false both for a missing file and for a failed lookup; only the latter sets
  // the error, and it must not pass for "nothing left".
  if (!std::filesystem::exists(path, error)) {
    if (error) return make_unexpected(fmt::format("cannot look it up: {}", error.message()));
    return std::optional<Leftovers>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_unexpected(fmt::format("cannot open: {}", std::strerror(errno)));
  std::string text;
  char chunk[4096];
  // The last, short read fails yet still delivers bytes, hence the gcount() test: a 5000-byte file
  // comes as 4096 and then 904, and the next read yields 0 and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Tested after each piece, so an oversized file is given up at most one piece past the limit
    // rather than read whole.
    if (text.size() > kMaxRecordSize) return make_unexpected(std::string("too large for a route record"));
  }
  auto leftovers = from_json(text);
  if (!leftovers) return make_unexpected(leftovers.error());
  return std::optional<Leftovers>(std::move(*leftovers));
}

}  // namespace telvo_gui::core_daemon::route_operations::route_record
