/*
 * Reads resolv.conf into a Config, changes its servers and options for one DNS address, and writes
 * the model back as text. Parsing is strict: one bad line fails the whole read, so a file that is
 * not fully understood is not rewritten. An edit loads the file, runs a callback on the model,
 * renders it and replaces the file, starting over when somebody else replaced it in between. What
 * has to be undone later lives with the caller: `listed_at`, the GlobalHold and the written
 * Version are filled when DNS is configured, brought up to date by keep_first and used by
 * clear_dns.
 */
#include "core_daemon/route/resolv_conf.hpp"

#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

namespace telvo_gui::core_daemon::route_operations::resolv_conf {
namespace {

namespace af = utils::atomic_file;
using telvo_protocol::make_unexpected;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

// CR among the blanks lets a file saved with CRLF line ends read the same as one without.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
// fall below 0x20 and count as a control character. Tab and CR count as control here too, so
// callers that allow blanks have to test is_blank as well.
bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

std::vector<std::string_view> words_of(std::string_view line) {
  line = line.substr(0, line.find_first_of("#;"));
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks bring the loop round once more with nothing to take; the test keeps that
    // from adding an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// inet_pton wants a terminated string; the callers have made sure the word holds no NUL.
std::optional<address_v4> parse_v4(std::string_view word) {
  const std::string text(word);
  in_addr raw{};
  if (::inet_pton(AF_INET, text.c_str(), &raw) != 1) return std::nullopt;
  // inet_pton leaves the address in network byte order, while address_v4 takes its number in host
  // order.
  return address_v4(ntohl(raw.s_addr));
}

std::optional<address_v6> parse_v6(std::string_view word) {
  const std::string text(word);
  address_v6::bytes_type bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return address_v6(bytes);
}

std::optional<Nameserver> nameserver_of(std::string_view word) {
  const std::size_t percent = word.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = word.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return std::nullopt;
    auto v6 = parse_v6(word.substr(0, percent));
    if (!v6) return std::nullopt;
    return Nameserver{*v6, std::string(zone)};
  }
  if (auto v4 = parse_v4(word)) return Nameserver{*v4, {}};
  if (auto v6 = parse_v6(word)) return Nameserver{*v6, {}};
  return std::nullopt;
}

std::optional<SortlistEntry> parse_sortlist_entry(std::string_view word) {
  const std::size_t slash = word.find('/');
  auto address = parse_v4(word.substr(0, slash));
  if (!address) return std::nullopt;
  // Without a slash, `slash` is npos and the substr above has taken the whole word; this return
  // must come before `slash + 1`, which would wrap round to 0.
  if (slash == std::string_view::npos) return SortlistEntry{*address, std::nullopt};
  auto netmask = parse_v4(word.substr(slash + 1));
  if (!netmask) return std::nullopt;
  return SortlistEntry{*address, *netmask};
}

// Ties an option word to the field it sets and the value it gives it. Two words may share a field:
// "no-ip6-dotint" clears what "ip6-dotint" sets, so the later of them in the file wins.
struct Flag {
  std::string_view name;
  bool Options::*member;
  bool value;
};
// Used for reading only. render has a list of its own, so a flag added here must be added there
// too, or it is lost the first time the file is written back.
constexpr std::array<Flag, 15> kFlags = {{
    {"debug", &Options::debug, true},
    {"rotate", &Options::rotate, true},
    {"no-check-names", &Options::no_check_names, true},
    {"inet6", &Options::inet6, true},
    {"ip6-bytestring", &Options::ip6_bytestring, true},
    {"ip6-dotint", &Options::ip6_dotint, true},
    {"no-ip6-dotint", &Options::ip6_dotint, false},
    {"edns0", &Options::edns0, true},
    {"single-request", &Options::single_request, true},
    {"single-request-reopen", &Options::single_request_reopen, true},
    {"no-tld-query", &Options::no_tld_query, true},
    {"no_tld_query", &Options::no_tld_query, true},
    {"use-vc", &Options::use_vc, true},
    {"no-reload", &Options::no_reload, true},
    {"trust-ad", &Options::trust_ad, true},
}};

// An option of the form "name:value". `fallback` is the value for which render writes no line, so
// it has to equal the field's initial value in Options; otherwise a file read, written and read
// again would change its meaning.
struct Number {
  std::string_view name;
  std::uint32_t Options::*member;
  std::uint32_t fallback;
};
constexpr std::array<Number, 3> kNumbers = {{
    {"ndots", &Options::ndots, 1},
    {"timeout", &Options::timeout, 5},
    {"attempts", &Options::attempts, 2},
}};

// The failure reason of one option word, or nothing when it was applied.
std::optional<std::string> apply_option(Options& options, std::string_view word) {
  // Without a colon the substr below takes the whole word as the name, which is how "ndots" alone
  // reaches the missing-value answer.
  const std::size_t colon = word.find(':');
  const std::string_view name = word.substr(0, colon);
  for (const Number& number : kNumbers) {
    if (number.name != name) continue;
    if (colon == std::string_view::npos) return fmt::format("options: missing value of {}", number.name);
    const std::string_view digits = word.substr(colon + 1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole rest of the word has to be a number that fits 32 bits: "ndots:3" gives 3, while
    // "ndots:", "ndots:3x", "ndots:-1" and "ndots:4294967296" are rejected. The field is assigned
    // only after this check.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
      return fmt::format("options: invalid value of {}", number.name);
    options.*number.member = value;
    return std::nullopt;
  }
  // A flag takes no value, so a word with a colon that names no number, such as "rotate:1", falls
  // through to the unknown option.
  if (colon == std::string_view::npos) {
    for (const Flag& flag : kFlags) {
      if (flag.name != word) continue;
      options.*flag.member = flag.value;
      return std::nullopt;
    }
  }
  return std::string("options: unknown option");
}

// The reason a directive is rejected, or nothing once it is applied to `config`.
std::optional<std::string> apply(Config& config, std::string_view keyword, std::span<const std::string_view> values) {
  // Shared check for the keywords that take exactly one value; `values[0]` may be read only after
  // it has passed.
  const auto single = [&]() -> std::optional<std::string> {
    if (values.empty()) return fmt::format("{}: missing value", keyword);
    if (values.size() > 1) return fmt::format("{}: extra value", keyword);
    return std::nullopt;
  };
  if (keyword == "nameserver") {
    if (auto reason = single()) return reason;
    auto nameserver = nameserver_of(values[0]);
    if (!nameserver) return std::string("nameserver: invalid address");
    // Repeated lines add up in file order and duplicates are kept, since positions in this list
    // are what `listed_at` refers to.
    config.nameservers.push_back(std::move(*nameserver));
    return std::nullopt;
  }
  if (keyword == "domain") {
    if (auto reason = single()) return reason;
    config.domain = std::string(values[0]);
    // Remembers which of the two keywords came last, because for the resolver the last one
    // decides. "search a" followed by "domain b" sets this, and render then writes search before
    // domain; a later "search c" clears it again.
    config.search_before_domain = !config.search.empty();
    return std::nullopt;
  }
  if (keyword == "search") {
    if (values.empty()) return std::string("search: missing value");
    // A later search line replaces the earlier list, whereas sortlist lines below add to theirs.
    config.search.assign(values.begin(), values.end());
    config.search_before_domain = false;
    return std::nullopt;
  }
  if (keyword == "sortlist") {
    if (values.empty()) return std::string("sortlist: missing value");
    for (const std::string_view value : values) {
      auto entry = parse_sortlist_entry(value);
      if (!entry) return std::string("sortlist: invalid entry");
      config.sortlist.push_back(*entry);
    }
    return std::nullopt;
  }
  if (keyword == "options") {
    if (values.empty()) return std::string("options: missing value");
    for (const std::string_view value : values) {
      // Words before the bad one have been applied by then. That does no harm, as parse drops the
      // whole Config once a reason comes back.
      if (auto reason = apply_option(config.options, value)) return reason;
    }
    return std::nullopt;
  }
  // The word itself stays out of the reason: it may be anything at all.
  return std::string("unknown keyword");
}

// "# Generated by NAME", as resolver managers sign the files they write.
bool is_signature(std::string_view line) {
  if (line.empty() || line.front() != '#') return false;
  line.remove_prefix(1);
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  return line.starts_with("Generated by ");
}

// Dropping trailing blanks also drops the CR of a CRLF file, so render, which adds its own
// newline, does not write it back.
std::string signature_of(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// The zone is printed from its own field, and the address from its raw bytes alone, so the text
// has the form nameserver_of reads: "fe80::1%eth0".
std::string Nameserver::to_string() const {
  if (const auto* v4 = std::get_if<address_v4>(&address)) return v4->to_string();
  const auto bytes = std::get<address_v6>(address).to_bytes();
  std::array<char, INET6_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
  std::string out(text.data());
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::string SortlistEntry::to_string() const {
  return netmask ? address.to_string() + "/" + netmask->to_string() : address.to_string();
}

std::string to_string(const ParseError& error) {
  return fmt::format("line {}: {}", error.line, error.reason);
}

// Yields the model of the whole text or the first error with its line number, counted from 1.
// Empty text gives a default Config. Comments other than a signature on the first line are not
// kept in the model, so they are gone after a rewrite.
telvo_protocol::expected<Config, ParseError> parse(std::string_view text) {
  Config config;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is taken whole and ends the loop. A final newline leaves
    // nothing behind it, so no extra empty line is counted.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    // The text is checked line by line so that the error can say where; a newline byte never
    // occurs inside a UTF-8 sequence, so this is the same as checking it whole.
    if (!telvo_protocol::utf8::is_valid(line)) return make_unexpected(ParseError{number, "not UTF-8"});
    // Judged as it will be written back, without its trailing blanks: "# Generated by " signs
    // nothing once they are gone, and the file written must read as the model it came from.
    if (number == 1 && is_signature(signature_of(line)) &&
        std::none_of(line.begin(), line.end(), [](char c) { return is_control(c) && !is_blank(c); })) {
      config.signature = signature_of(line);
      continue;
    }
    const auto words = words_of(line);
    if (words.empty()) continue;
    // Only the words are checked, so a control character inside a comment is let through. A NUL in
    // a word stops here, before the address parsers turn the word into a C string that would end
    // at it.
    const bool control = std::any_of(words.begin(), words.end(), [](std::string_view word) {
      return std::any_of(word.begin(), word.end(), is_control);
    });
    if (control) return make_unexpected(ParseError{number, "control character"});
    if (auto reason = apply(config, words[0], std::span(words).subspan(1)))
      return make_unexpected(ParseError{number, std::move(*reason)});
  }
  return config;
}

// Writes the model in a fixed order, whatever the order of the lines read. Unset options get no
// line, and neither do numbers at their fallback, so "options ndots:1" disappears on a rewrite.
std::string render(const Config& config) {
  std::string out;
  if (config.signature) out += *config.signature + "\n";
  for (const Nameserver& nameserver : config.nameservers) out += "nameserver " + nameserver.to_string() + "\n";
  const auto domain = [&] {
    if (config.domain) out += "domain " + *config.domain + "\n";
  };
  const auto search = [&] {
    if (config.search.empty()) return;
    out += "search";
    for (const std::string& name : config.search) out += " " + name;
    out += "\n";
  };
  if (config.search_before_domain) {
    search();
    domain();
  } else {
    domain();
    search();
  }
  if (!config.sortlist.empty()) {
    out += "sortlist";
    for (const SortlistEntry& entry : config.sortlist) out += " " + entry.to_string();
    out += "\n";
  }
  const Options& o = config.options;
  if (o.debug) out += "options debug\n";
  for (const Number& number : kNumbers) {
    if (o.*number.member != number.fallback) out += fmt::format("options {}:{}\n", number.name, o.*number.member);
  }
  // The flags in the order the resolver's manual lists them; no-ip6-dotint is the absence of
  // ip6-dotint and has no line of its own.
  const std::pair<bool, std::string_view> flags[] = {
      {o.rotate, "rotate"},
      {o.no_check_names, "no-check-names"},
      {o.inet6, "inet6"},
      {o.ip6_bytestring, "ip6-bytestring"},
      {o.ip6_dotint, "ip6-dotint"},
      {o.edns0, "edns0"},
      {o.single_request, "single-request"},
      {o.single_request_reopen, "single-request-reopen"},
      {o.no_tld_query, "no-tld-query"},
      {o.use_vc, "use-vc"},
      {o.no_reload, "no-reload"},
      {o.trust_ad, "trust-ad"},
  };
  for (const auto& [set, name] : flags) {
    if (set) out += fmt::format("options {}\n", name);
  }
  return out;
}

// Adds an entry without looking for an existing one: with `dns` already listed, the list then
// holds it twice. position_of must therefore be asked before this call, or it answers 0.
void put_first(Config& config, address_v4 dns) {
  config.nameservers.insert(config.nameservers.begin(), Nameserver{dns, {}});
}

namespace {

// An IPv6 entry is never equal, not even the IPv4-mapped form of the same address.
bool is_server(const Nameserver& nameserver, address_v4 dns) {
  const auto* v4 = std::get_if<address_v4>(&nameserver.address);
  return v4 != nullptr && *v4 == dns;
}

// Where the first entry of `dns` at or after `from` stands.
std::optional<std::size_t> position_from(const Config& config, address_v4 dns, std::size_t from) {
  for (std::size_t i = from; i < config.nameservers.size(); ++i) {
    if (is_server(config.nameservers[i], dns)) return i;
  }
  return std::nullopt;
}

}  // namespace

// Removes every IPv4 entry of `dns`, the file's own one included; clear_dns puts that one back
// from the noted position.
void take_out(Config& config, address_v4 dns) {
  std::erase_if(config.nameservers, [&](const Nameserver& nameserver) { return is_server(nameserver, dns); });
}

// With `hold` set, takes the rotate option out and remembers having done so; without it, sets the
// option again if it had been taken. Returns whether the option changed. A second call under the
// same hold finds the option off and returns false, leaving `rotate_held` as it was.
bool apply_rotate(Config& config, GlobalHold& rotate) {
  if (rotate.hold) {
    if (!config.options.rotate) return false;
    config.options.rotate = false;
    rotate.rotate_held = true;
    return true;
  }
  // Worked out before the option is set below; afterwards the comparison would always find it set.
  const bool changed = rotate.rotate_held && !config.options.rotate;
  if (rotate.rotate_held) config.options.rotate = true;
  rotate.rotate_held = false;
  return changed;
}

// With `hold` set, leaves only the entries of `dns` in the list and keeps the others in
// `held.servers`; without it, appends the kept ones and forgets them. For dns D, a list D, A, B
// becomes D with A and B held, and the release makes it D, A, B again. Returns whether the Config
// changed.
bool apply_hold(Config& config, GlobalHold& held, address_v4 dns) {
  bool changed = apply_rotate(config, held);
  if (held.hold) {
    // The stable form keeps the other servers in their file order, which is the order they are
    // given back in. They must be copied to `held.servers` before the erase below.
    const auto others =
        std::stable_partition(config.nameservers.begin(), config.nameservers.end(),
                              [&](const Nameserver& nameserver) { return is_server(nameserver, dns); });
    for (auto it = others; it != config.nameservers.end(); ++it) {
      // A rewrite that lists a held server again holds it once.
      if (std::find(held.servers.begin(), held.servers.end(), *it) == held.servers.end()) held.servers.push_back(*it);
    }
    changed = changed || others != config.nameservers.end();
    config.nameservers.erase(others, config.nameservers.end());
  } else if (!held.servers.empty()) {
    // A file written anew meanwhile (at the start after a crash, say) may list them already.
    for (const Nameserver& server : held.servers) {
      if (std::find(config.nameservers.begin(), config.nameservers.end(), server) != config.nameservers.end()) continue;
      config.nameservers.push_back(server);
      changed = true;
    }
    held.servers.clear();
  }
  return changed;
}

// True when the list consists of nothing but the two local addresses systemd-resolved listens on.
// An empty list needs its own test, since all_of is true for it.
bool is_resolved_stub(const Config& config) {
  static const address_v4 kStub = boost::asio::ip::make_address_v4("127.0.0.53");
  static const address_v4 kProxy = boost::asio::ip::make_address_v4("127.0.0.54");
  return !config.nameservers.empty() &&
         std::all_of(config.nameservers.begin(), config.nameservers.end(), [](const Nameserver& server) {
           const auto* v4 = std::get_if<address_v4>(&server.address);
           return v4 != nullptr && (*v4 == kStub || *v4 == kProxy);
         });
}

std::optional<Nameserver> parse_nameserver(std::string_view text) {
  // One word of a line, as the file would hold it: nothing that could end the line or the word.
  if (text.empty() || std::any_of(text.begin(), text.end(), [](char c) { return is_blank(c) || is_control(c); }))
    return std::nullopt;
  return nameserver_of(text);
}

std::optional<std::size_t> position_of(const Config& config, address_v4 dns) {
  return position_from(config, dns, 0);
}

af::Result<std::string> read_file(const std::filesystem::path& path, const Trust& trust) {
  auto at = af::locate(path, {.trust = trust, .open_file = true});
  if (!at) return make_unexpected(std::move(at.error()));
  return af::read(*at, kMaxFileSize);
}

namespace {

// What one attempt of an edit works from: where the file is, what it said, and the version that
// the replacement expects to find still there.
struct Loaded {
  af::Location at;
  Config config;
  std::optional<af::Version> version;
};

telvo_protocol::expected<Loaded, FileError> load(const std::filesystem::path& path, const Trust& trust) {
  auto at = af::locate(path, {.trust = trust, .open_file = true});
  if (!at) {
    // A link that locate refuses is reported as Refused, not as a failed read, so logged() gives a
    // warning for it and no error.
    if (af::is_refused_link(at.error())) return make_unexpected(FileError{Refused{std::move(at.error())}});
    return make_unexpected(FileError{ReadFailed{std::move(at.error())}});
  }
  auto text = af::read(*at, kMaxFileSize);
  if (!text) return make_unexpected(FileError{ReadFailed{std::move(text.error())}});
  auto config = parse(*text);
  if (!config) return make_unexpected(FileError{ParseFailed{std::move(config.error())}});
  auto version = af::version_of(*at);
  at->file.reset();
  return Loaded{std::move(*at), std::move(*config), version};
}

}  // namespace

namespace detail {

// Returns true when the file was written and false when the callback declined. The callback runs
// once per attempt, each time on a freshly read Config, so it must compute its results anew and
// not add to those of an earlier run.
telvo_protocol::expected<bool, FileError> edit(const std::filesystem::path& path, const Trust& trust, const Edit& edit,
                                               std::optional<Version>* written) {
  std::optional<af::IoError> replaced;
  for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
    auto loaded = load(path, trust);
    if (!loaded) return make_unexpected(std::move(loaded.error()));
    // The file counts as foreign only when the caller knows the version it wrote last and the one
    // just read differs from it. With no noted version, or none read, the callback is told false.
    const bool foreign = written != nullptr && written->has_value() && loaded->version &&
                         !loaded->version->unchanged_since(**written);
    if (!edit(loaded->config, foreign)) return false;
    // The file belongs to whoever manages it (a resolver service, the administrator); it keeps
    // that owner and mode. Nor is it made anew when it vanished since it was read: whoever
    // removed it manages it.
    Version after{};
    auto stored = af::replace(loaded->at, render(loaded->config),
                              {.mode = 0644,
                               .keep_mode = true,
                               .keep_owner = true,
                               .create = false,
                               .expect = loaded->version,
                               .written = &after});
    if (stored) {
      if (written != nullptr) *written = after;
      return true;
    }
    // Only a file replaced since it was read is worth another attempt; any other write error ends
    // the edit at once.
    if (!af::is_replaced_meanwhile(stored.error())) return make_unexpected(FileError{WriteFailed{std::move(stored.error())}});
    replaced = std::move(stored.error());
  }
  // Reached only after every attempt lost to another writer, so `replaced` holds the last such
  // error. That relies on kEditAttempts being at least 1.
  return make_unexpected(FileError{Refused{std::move(*replaced)}});
}

}  // namespace detail

namespace {

// Logs a failure and hands the result on unchanged, so callers can wrap it round a return. Refused
// is a warning because the file was deliberately left as it was; the other kinds are errors.
telvo_protocol::expected<void, FileError> logged(telvo_protocol::expected<void, FileError> result) {
  if (result) return result;
  std::visit(
      [](const auto& failure) {
        using T = std::decay_t<decltype(failure)>;
        if constexpr (std::is_same_v<T, ReadFailed>) {
          logger().error("read resolv.conf:{}", failure.error);
        } else if constexpr (std::is_same_v<T, ParseFailed>) {
          logger().error("resolv parse err:{}", failure.error);
        } else if constexpr (std::is_same_v<T, Refused>) {
          logger().warn("resolv.conf left alone:{}", failure.error);
        } else {
          logger().error("write resolv.conf err:{}", failure.error);
        }
      },
      result.error());
  return result;
}

}  // namespace

telvo_protocol::expected<void, FileError> configure_dns(const std::filesystem::path& path, address_v4 dns,
                                                        const Trust& trust) {
  return logged(edit_file(path, [dns](Config& config) { put_first(config, dns); }, trust));
}

telvo_protocol::expected<void, FileError> configure_dns(const std::filesystem::path& path, address_v4 dns,
                                                        std::optional<std::size_t>& listed_at, const Trust& trust) {
  std::optional<std::size_t> found;
  auto done = logged(edit_file(
      path,
      [&](Config& config) {
        found = position_of(config, dns);
        put_first(config, dns);
      },
      trust));
  // The caller's note changes only on success; after a failure it still describes the file as it
  // is.
  if (done) listed_at = found;
  return done;
}

telvo_protocol::expected<void, FileError> configure_dns(const std::filesystem::path& path, address_v4 dns,
                                                        std::optional<std::size_t>& listed_at, GlobalHold& rotate,
                                                        const Trust& trust) {
  std::optional<Version> unknown;
  return configure_dns(path, dns, listed_at, rotate, unknown, trust);
}

// Puts `dns` first and applies the hold in one write, noting where the file itself listed `dns`.
// For dns D and a list A, D, B under a hold, `listed_at` becomes 1, the file lists D twice, and A
// and B are held. Without `hold`, earlier held servers and the rotate option are given back
// instead.
telvo_protocol::expected<void, FileError> configure_dns(const std::filesystem::path& path, address_v4 dns,
                                                        std::optional<std::size_t>& listed_at, GlobalHold& rotate,
                                                        std::optional<Version>& written, const Trust& trust) {
  std::optional<std::size_t> found;
  GlobalHold after;
  auto done = detail::edit(
      path, trust,
      [&](Config& config, bool) {
        found = position_of(config, dns);
        // Each attempt starts from the caller's hold. Working on `rotate` itself would carry
        // servers seen in a lost attempt into the next one, and would change it even when the
        // write fails.
        after = rotate;
        put_first(config, dns);
        (void)apply_hold(config, after, dns);
        return true;
      },
      &written);
  if (!done) return logged(make_unexpected(std::move(done.error())));
  listed_at = found;
  rotate = after;
  return {};
}

telvo_protocol::expected<void, FileError> clear_dns(const std::filesystem::path& path, address_v4 dns,
                                                    std::optional<std::size_t> listed_at, const Trust& trust) {
  return clear_dns(path, dns, listed_at, false, trust);
}

telvo_protocol::expected<void, FileError> clear_dns(const std::filesystem::path& path, address_v4 dns,
                                                    std::optional<std::size_t> listed_at, bool restore_rotate,
                                                    const Trust& trust) {
  // With no written version the file is never taken for foreign, so the noted position and the
  // rotate option are given back as they stand.
  return clear_dns(path, dns, listed_at, GlobalHold{.rotate_held = restore_rotate}, std::nullopt, trust);
}

namespace {

// Where another program's version lists `dns` of its own, as Configure would have noted it. A
// leading entry may be the tunnel's, carried over by a program that edited the daemon's file, so
// only a later one counts then, and with none the note stands.
void follow(const Config& config, address_v4 dns, std::optional<std::size_t>& listed_at) {
  const auto at = position_of(config, dns);
  if (at != std::size_t{0}) {
    listed_at = at;
    return;
  }
  // Its place in the list without the leading entry.
  if (const auto later = position_from(config, dns, 1)) listed_at = *later - 1;
}

}  // namespace

// Undoes configure_dns. Continuing its example, the list D, D with A and B held and `listed_at` 1
// is emptied by take_out, becomes A, B when the hold is released, and ends as A, D, B.
telvo_protocol::expected<void, FileError> clear_dns(const std::filesystem::path& path, address_v4 dns,
                                                    std::optional<std::size_t> listed_at, const GlobalHold& held,
                                                    const std::optional<Version>& written, const Trust& trust) {
  // A copy, because the edit stores the new version through the pointer it gets and the caller's
  // `written` is const.
  std::optional<Version> left = written;
  auto done = detail::edit(
      path, trust,
      [&](Config& config, bool foreign) {
        std::optional<std::size_t> back = listed_at;
        // Another program's version says itself which servers and options it wants.
        if (foreign) follow(config, dns, back);
        take_out(config, dns);
        if (!foreign) {
          GlobalHold given_back = held;
          // The caller's hold may still be set, and apply_hold would then take servers out instead
          // of giving them back.
          given_back.hold = false;
          (void)apply_hold(config, given_back, dns);
        }
        if (back) {
          // Must follow the release above, as the noted position counts the held servers too. The
          // min covers a list that has become shorter: position 3 in a list of one server appends
          // the entry.
          const auto at = std::min(*back, config.nameservers.size());
          config.nameservers.insert(config.nameservers.begin() + static_cast<std::ptrdiff_t>(at), Nameserver{dns, {}});
        }
        return true;
      },
      &left);
  if (!done) return logged(make_unexpected(std::move(done.error())));
  return {};
}

telvo_protocol::expected<bool, FileError> keep_first(const std::filesystem::path& path, address_v4 dns,
                                                     const Trust& trust) {
  GlobalHold left_alone;
  return keep_first(path, dns, left_alone, trust);
}

telvo_protocol::expected<bool, FileError> keep_first(const std::filesystem::path& path, address_v4 dns,
                                                     GlobalHold& rotate, const Trust& trust) {
  std::optional<std::size_t> listed_at;
  std::optional<Version> unknown;
  return keep_first(path, dns, rotate, listed_at, unknown, trust);
}

// Puts `dns` back in first place and renews the hold after somebody else rewrote the file, writing
// only when something has to change. Returns whether it wrote.
telvo_protocol::expected<bool, FileError> keep_first(const std::filesystem::path& path, address_v4 dns,
                                                     GlobalHold& rotate, std::optional<std::size_t>& listed_at,
                                                     std::optional<Version>& written, const Trust& trust) {
  GlobalHold after;
  std::optional<std::size_t> listed;
  auto done = detail::edit(
      path, trust,
      [&](Config& config, bool foreign) {
        after = rotate;
        listed = listed_at;
        if (foreign) {
          // What this version has of the option and its servers is what Clear gives back; the
          // hold below takes them out again.
          after.rotate_held = false;
          after.servers.clear();
          follow(config, dns, listed);
        }
        // Judged before the hold is applied, which would drop the servers ahead of a later `dns`
        // entry and make it look first.
        const bool first = position_of(config, dns) == std::size_t{0};
        // Only a hold is applied here: giving back is Clear's (or a split-mode Configure's).
        const bool held_more = after.hold && apply_hold(config, after, dns);
        if (first && !held_more) return false;
        // The program's own entry of it, where it put one, stays where it put it.
        if (!first) put_first(config, dns);
        return true;
      },
      &written);
  if (!done) {
    (void)logged(make_unexpected(done.error()));
    // The line above logs a copy of the error, since the original is still needed for this return.
    return make_unexpected(std::move(done.error()));
  }
  // The notes are taken over even when nothing was written: a foreign version that already has
  // `dns` first still changes what clear_dns must give back. `written` moves on only with a write.
  rotate = after;
  listed_at = listed;
  return *done;
}

}  // namespace telvo_gui::core_daemon::route_operations::resolv_conf

// Formats through the string_view formatter, so width and alignment given in a format string apply
// to the whole "line N: reason" text.
fmt::format_context::iterator fmt::formatter<telvo_gui::core_daemon::route_operations::resolv_conf::ParseError>::format(
    const telvo_gui::core_daemon::route_operations::resolv_conf::ParseError& error, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(
      telvo_gui::core_daemon::route_operations::resolv_conf::to_string(error), ctx);
}
