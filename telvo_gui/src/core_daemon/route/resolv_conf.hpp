#pragma once
// The daemon's edit of the system's name server file: the tunnel's DNS server goes first on
// Configure and comes out again on Clear.
//
// The file is read into a model, edited, and written back whole in one canonical form. What the
// model does not hold (comments, blank lines, spacing, options at their defaults) is not written
// back. A file whose text the reader does not fully understand is never rewritten: dropping the
// part it cannot represent would silently change the machine's name resolution.
//
// Grammar, one directive a line; blanks are space, tab, CR, VT and FF; a '#' or ';' starts a
// comment that runs to the end of the line, wherever it stands:
//   nameserver ADDRESS        an IPv4 address, or an IPv6 address with an optional "%zone"
//   domain NAME               the last domain line wins
//   search NAME...            the last search line wins
//   sortlist ENTRY...         ENTRY is ADDRESS or ADDRESS/NETMASK, both dotted IPv4;
//                             the entries of all sortlist lines add up, in file order
//   options OPTION...         debug, ndots:N, timeout:N, attempts:N, rotate, no-check-names,
//                             inet6, ip6-bytestring, ip6-dotint, no-ip6-dotint, edns0,
//                             single-request, single-request-reopen, no-tld-query
//                             (also spelled no_tld_query), use-vc, no-reload, trust-ad
// Every keyword needs at least one value; nameserver and domain take exactly one. Keywords and
// option names are case-sensitive. An unknown keyword or option, a malformed value, text that is
// not UTF-8 or a control character inside a name is a parse error.
#include "telvo_protocol/common/expected.hpp"
#include "utils/atomic_file.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace telvo_gui::core_daemon::route_operations::resolv_conf {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

inline constexpr std::string_view kDefaultPath = "/etc/resolv.conf";

struct Nameserver {
  std::variant<address_v4, address_v6> address;
  // The interface of an IPv6 link-local address, without the '%'; always empty for IPv4.
  std::string zone;

  // The address in its usual text form, the zone appended after a '%'.
  std::string to_string() const;
  bool operator==(const Nameserver&) const = default;
};

struct SortlistEntry {
  address_v4 address;
  std::optional<address_v4> netmask;

  // "a.b.c.d" or "a.b.c.d/m.m.m.m".
  std::string to_string() const;
  bool operator==(const SortlistEntry&) const = default;
};

// The numbers start at the resolver library's defaults, which the canonical form leaves out.
struct Options {
  bool debug = false;
  std::uint32_t ndots = 1;
  std::uint32_t timeout = 5;
  std::uint32_t attempts = 2;
  bool rotate = false;
  bool no_check_names = false;
  bool inet6 = false;
  bool ip6_bytestring = false;
  bool ip6_dotint = false;
  bool edns0 = false;
  bool single_request = false;
  bool single_request_reopen = false;
  bool no_tld_query = false;
  bool use_vc = false;
  bool no_reload = false;
  bool trust_ad = false;
  bool operator==(const Options&) const = default;
};

struct Config {
  std::vector<Nameserver> nameservers;
  std::optional<std::string> domain;
  // Empty when the file had no search line (a search line without names is rejected).
  std::vector<std::string> search;
  // True only when both are present and the search line stood before the domain line; the
  // resolver lets the later of the two win, so the written file keeps them in that order.
  bool search_before_domain = false;
  std::vector<SortlistEntry> sortlist;
  Options options;
  bool operator==(const Config&) const = default;
};

// Why a text was rejected. The reason names at most the keyword (or option name) involved, never
// the rest of the line, so the log shows nothing of the file's content.
struct ParseError {
  std::size_t line = 0;  // 1-based
  std::string reason;
  bool operator==(const ParseError&) const = default;
};
// "line 3: options: unknown option".
std::string to_string(const ParseError& error);

telvo_protocol::expected<Config, ParseError> parse(std::string_view text);

// The canonical form: name servers, then domain and search in their kept order, then the
// sortlist, then one line per option that differs from its default, each line ending in "\n".
std::string render(const Config& config);

// Puts `dns` in front of the name servers already listed. An equal entry further down is left
// where it is, so a second Configure without a Clear between them lists the address twice, and
// the Clear then takes out both.
void put_first(Config& config, address_v4 dns);

// Removes every IPv4 name server equal to `dns`; the others keep their order. An IPv6 entry is
// never equal, not even the IPv4-mapped form of the same address.
void take_out(Config& config, address_v4 dns);

// Where the first IPv4 name server equal to `dns` stands; absent when none does.
std::optional<std::size_t> position_of(const Config& config, address_v4 dns);

// Why the file was not rewritten. The file is unchanged in each case.
struct ReadFailed {
  utils::atomic_file::IoError error;
  bool operator==(const ReadFailed&) const = default;
};
struct ParseFailed {
  ParseError error;
  bool operator==(const ParseFailed&) const = default;
};
struct WriteFailed {
  utils::atomic_file::IoError error;
  bool operator==(const WriteFailed&) const = default;
};
// The path is a link that leads through a place another user could change (atomic_file.hpp):
// the daemon neither reads nor writes what it leads to.
struct Refused {
  utils::atomic_file::IoError error;
  bool operator==(const Refused&) const = default;
};
using FileError = std::variant<ReadFailed, ParseFailed, WriteFailed, Refused>;
using utils::atomic_file::Trust;

// The whole content of the file at `path`, symlinks followed as the atomic file's walk allows.
// Only a regular file of at most kMaxFileSize bytes is read, so that a link to a device or a FIFO
// can neither block nor exhaust the daemon.
inline constexpr std::size_t kMaxFileSize = 1 << 20;
utils::atomic_file::Result<std::string> read_file(const std::filesystem::path& path, const Trust& trust = {});

// Reads and parses the file, applies `edit`, and replaces the file with the rendering, even when
// the edit changed nothing. When `path` is a symlink, or a chain of them, the file at its end is
// replaced and the links stay; the temporary file lies beside that file, which keeps its mode
// and owner. The write goes to the file the read found, in the directory the read walked to: a
// link changed while `edit` runs changes nothing, and a file gone meanwhile is not made anew.
// Nothing is logged here.
template <class Edit>
telvo_protocol::expected<void, FileError> edit_file(const std::filesystem::path& path, Edit&& edit,
                                                    const Trust& trust = {});

// The route task's two DNS steps. Each logs its own failure under the route task's target, at
// error level: "read resolv.conf:{}" with the system's error text, "resolv parse err:{}" with
// the parse error, "write resolv.conf err:{}" with the system's error text; at warn level
// "resolv.conf left alone:{}" for a link that is not followed. The caller logs nothing more; the
// returned error is for callers that want to branch on it.
// Configure: `dns` becomes the first name server.
telvo_protocol::expected<void, FileError> configure_dns(const std::filesystem::path& path, address_v4 dns,
                                                        const Trust& trust = {});
// The same, noting in `listed_at` where `dns` stood before (absent: the machine did not list it),
// so that Clear can give back an entry the machine had of its own.
telvo_protocol::expected<void, FileError> configure_dns(const std::filesystem::path& path, address_v4 dns,
                                                        std::optional<std::size_t>& listed_at,
                                                        const Trust& trust = {});
// Clear: every name server equal to `dns` goes; with `listed_at`, the machine's own entry of it
// goes back where it stood (or last, when the list has grown shorter since).
telvo_protocol::expected<void, FileError> clear_dns(const std::filesystem::path& path, address_v4 dns,
                                                    std::optional<std::size_t> listed_at = std::nullopt,
                                                    const Trust& trust = {});
// While connected: when another program's rewrite left `dns` anywhere but first, it is put first
// again (the rest as that program wrote it). True when the file was rewritten; a file already
// right is not touched.
telvo_protocol::expected<bool, FileError> keep_first(const std::filesystem::path& path, address_v4 dns,
                                                     const Trust& trust = {});

// --- implementation of the template ---

namespace detail {
// The parsed file and where it was found, so that the write lands where the read was.
struct Loaded {
  utils::atomic_file::Location at;
  Config config;
};
telvo_protocol::expected<Loaded, FileError> load(const std::filesystem::path& path, const Trust& trust);
telvo_protocol::expected<void, FileError> store(const utils::atomic_file::Location& at, const Config& config);
}  // namespace detail

template <class Edit>
telvo_protocol::expected<void, FileError> edit_file(const std::filesystem::path& path, Edit&& edit,
                                                    const Trust& trust) {
  auto loaded = detail::load(path, trust);
  if (!loaded) return telvo_protocol::make_unexpected(std::move(loaded.error()));
  static_cast<Edit&&>(edit)(loaded->config);
  return detail::store(loaded->at, loaded->config);
}

}  // namespace telvo_gui::core_daemon::route_operations::resolv_conf

template <>
struct fmt::formatter<telvo_gui::core_daemon::route_operations::resolv_conf::ParseError>
    : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const telvo_gui::core_daemon::route_operations::resolv_conf::ParseError& error,
                                       fmt::format_context& ctx) const;
};
