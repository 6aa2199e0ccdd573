// The QoS rule table: reading rule texts, the index, classifying packets, and the server-name cache.
#include "qos.hpp"

#include <algorithm>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "telvo_protocol/common/byte_order.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/utf8.hpp"
#include "telvo_protocol/utils/sni/hello.hpp"

namespace vmsdk::qos {
namespace {

namespace byte_order = telvo_protocol::byte_order;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk::qos");
  return l;
}

// The first two fields of `text` split at `sep`; the second is none when `sep` does not occur.
struct TwoFields {
  std::string_view first;
  std::optional<std::string_view> second;
};

TwoFields first_two(std::string_view text, char sep) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return {text, std::nullopt};
  std::string_view rest = text.substr(at + 1);
  return {text.substr(0, at), rest.substr(0, rest.find(sep))};
}

template <typename F>
void for_each_field(std::string_view text, char sep, F&& f) {
  for (;;) {
    const auto at = text.find(sep);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// Decimal, an optional leading "+", no blanks, at most `max`.
std::optional<std::uint32_t> read_decimal(std::string_view text, std::uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<std::uint8_t> read_u8(std::string_view text) {
  if (auto v = read_decimal(text, 0xFF)) return static_cast<std::uint8_t>(*v);
  return std::nullopt;
}

std::optional<std::uint16_t> read_u16(std::string_view text) {
  if (auto v = read_decimal(text, 0xFFFF)) return static_cast<std::uint16_t>(*v);
  return std::nullopt;
}

// The bits below a prefix of `length`; a shift by the full width would be undefined.
template <typename Key>
Key host_bits(unsigned length) {
  constexpr unsigned kWidth = sizeof(Key) * 8;
  return length >= kWidth ? Key{0} : static_cast<Key>(~Key{0} >> length);
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// ---- rules -------------------------------------------------------------------------------

bool PortRule::matches(const PacketAnalyzer& summary) const noexcept {
  using telvo_protocol::utils::packet::TransportKind;
  const TransportKind wanted = transport == Transport::Tcp ? TransportKind::Tcp : TransportKind::Udp;
  if (summary.transport() != wanted) return false;
  const std::uint16_t port = summary.destination_port();
  for (const auto& r : ranges)
    if (r.first <= port && port <= r.last) return true;
  return false;
}

QoSRulesTable QoSRulesTable::from_str(std::string_view text) {
  QoSRulesTable table;
  // A carriage return before the line feed stays part of the line, as the service's lines are
  // taken byte for byte.
  for_each_field(text, '\n', [&](std::string_view line) { table.read_line(line); });
  table.build_index();
  return table;
}

void QoSRulesTable::build_index() {
  std::vector<FirstMatchIndex<std::uint16_t>::Range> tcp;
  std::vector<FirstMatchIndex<std::uint16_t>::Range> udp;
  std::vector<FirstMatchIndex<std::uint32_t>::Range> v4;
  std::vector<FirstMatchIndex<V6Key>::Range> v6;
  classes_.clear();
  classes_.reserve(rules_.size());
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const auto position = static_cast<std::uint32_t>(i);
    if (const auto* port = std::get_if<PortRule>(&rules_[i])) {
      classes_.push_back(port->qos);
      auto& ranges = port->transport == Transport::Tcp ? tcp : udp;
      for (const PortRange& r : port->ranges) ranges.push_back({r.first, r.last, position});
      continue;
    }
    const auto& rule = std::get<NetworkRule>(rules_[i]);
    classes_.push_back(rule.qos);
    const Network& n = rule.network;
    if (n.is_v4()) {
      // A parsed network always has a range; a built one with an impossible prefix holds nothing.
      if (const auto range = n.v4_range()) v4.push_back({range->first, range->last, position});
    } else {
      const V6Key first = V6Key{byte_order::load64(n.octets(), 0)} << 64 | byte_order::load64(n.octets(), 8);
      v6.push_back({first, first | host_bits<V6Key>(n.prefix_length()), position});
    }
  }
  tcp_ports_ = FirstMatchIndex<std::uint16_t>(tcp);
  udp_ports_ = FirstMatchIndex<std::uint16_t>(udp);
  v4_networks_ = FirstMatchIndex<std::uint32_t>(v4);
  v6_networks_ = FirstMatchIndex<V6Key>(v6);
}

void QoSRulesTable::read_line(std::string_view line) {
  if (line.size() < 2) return;
  const std::string_view kind = line.substr(0, 2);
  if (kind != "tc" && kind != "ud" && kind != "ip" && kind != "do") {
    logger().error("Unreachable code: {}", telvo_protocol::utf8::decode_lossy(kind));
    return;
  }
  const auto [head, list] = first_two(line, ':');
  if (!list) return;
  const auto head_fields = first_two(head, '-');
  if (!head_fields.second) return;
  const auto qos = read_u8(*head_fields.second);
  if (!qos) return;

  if (kind == "tc" || kind == "ud") {
    PortRule rule{kind == "tc" ? Transport::Tcp : Transport::Udp, {}, *qos};
    for_each_field(*list, ',', [&](std::string_view item) {
      const auto [first_text, last_text] = first_two(item, '-');
      const auto first = read_u16(first_text);
      if (!first) return;
      const auto last = last_text ? read_u16(*last_text) : std::nullopt;
      rule.ranges.push_back(PortRange{*first, last.value_or(*first)});
    });
    rules_.emplace_back(std::move(rule));
  } else if (kind == "ip") {
    for_each_field(*list, ',', [&](std::string_view item) {
      if (auto network = Network::parse(item)) rules_.emplace_back(NetworkRule{*network, *qos});
    });
  } else {
    // A pattern over the trie's length cap is refused by the trie and simply not added.
    for_each_field(*list, ',', [&](std::string_view item) { domains_.insert(item, *qos); });
  }
}

std::optional<std::uint8_t> QoSRulesTable::match_rules(const PacketAnalyzer& summary) const noexcept {
  using telvo_protocol::utils::packet::TransportKind;
  using Position = FirstMatchIndex<std::uint16_t>::Position;
  Position first = FirstMatchIndex<std::uint16_t>::kNone;
  if (summary.transport() == TransportKind::Tcp)
    first = tcp_ports_.find(summary.destination_port());
  else if (summary.transport() == TransportKind::Udp)
    first = udp_ports_.find(summary.destination_port());
  const IpAddress& address = summary.destination_address();
  const auto octets = address.octets();
  if (address.is_v4()) {
    first = std::min(first, v4_networks_.find(byte_order::load32(octets.data())));
  } else if (address.is_v6()) {
    const V6Key key = V6Key{byte_order::load64(octets, 0)} << 64 | byte_order::load64(octets, 8);
    first = std::min(first, v6_networks_.find(key));
  }
  if (first == FirstMatchIndex<std::uint16_t>::kNone) return std::nullopt;
  return classes_[first];
}

std::optional<std::uint8_t> QoSRulesTable::match_rules_by_walk(const PacketAnalyzer& summary) const noexcept {
  for (const auto& rule : rules_) {
    const auto* r = std::visit([&](const auto& x) -> const void* { return x.matches(summary) ? &x : nullptr; }, rule);
    if (r) return std::visit([](const auto& x) { return x.qos; }, rule);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> QoSRulesTable::classify(const PacketAnalyzer& summary, std::span<const std::uint8_t> packet,
                                                    SNI& sni) const {
  if (auto qos = match_rules(summary)) return qos;
  const auto name = sni.extract_sni(packet);
  if (!name) return std::nullopt;
  if (const std::uint8_t* qos = domains_.find(*name)) return *qos;
  return std::nullopt;
}

// ---- server-name cache ---------------------------------------------------------------------

std::optional<FlowPayload> read_flow(std::span<const std::uint8_t> packet) noexcept {
  if (packet.size() < 20) return std::nullopt;
  const std::uint8_t* p = packet.data();
  if (p[0] >> 4 != 4) return std::nullopt;
  const std::size_t ip_header = std::size_t{p[0] & 0x0Fu} * 4;
  if (ip_header < 20 || ip_header > packet.size()) return std::nullopt;
  // The IP length bounds the payload when it is sane; padding after it is not payload.
  std::size_t end = packet.size();
  const std::size_t total = byte_order::load16(p + 2);
  if (total >= ip_header && total < end) end = total;

  FlowKey key{byte_order::load32(p + 12), 0, byte_order::load32(p + 16), 0};
  const std::uint8_t protocol = p[9];
  const std::uint8_t* t = p + ip_header;
  const std::size_t available = end - ip_header;
  if (protocol == 6) {
    if (available < 20) return std::nullopt;
    const std::size_t tcp_header = static_cast<std::size_t>(t[12] >> 4) * 4;
    if (tcp_header < 20 || tcp_header > available) return std::nullopt;
    key.source_port = byte_order::load16(t);
    key.destination_port = byte_order::load16(t + 2);
    return FlowPayload{key, Transport::Tcp, {t + tcp_header, available - tcp_header}};
  }
  if (protocol == 17) {
    if (available < 8) return std::nullopt;
    key.source_port = byte_order::load16(t);
    key.destination_port = byte_order::load16(t + 2);
    return FlowPayload{key, Transport::Udp, {t + 8, available - 8}};
  }
  return std::nullopt;
}

std::uint32_t SNI::hash_of(const FlowKey& key) const noexcept {
  const std::uint64_t addresses = std::uint64_t{key.source_address} << 32 | key.destination_address;
  const std::uint64_t ports = std::uint64_t{key.source_port} << 16 | key.destination_port;
  return static_cast<std::uint32_t>(mix(mix(addresses ^ seed_) ^ ports));
}

SNI::SNI(std::size_t capacity, telvo_protocol::output::LineWriter& lines)
    : capacity_(capacity == 0 ? 1 : capacity),
      seed_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32),
      lines_(&lines) {
  // Nothing is reserved up front: the host makes one object per window and keeps every stopped
  // one, so a cache that was never used must cost nothing. The slots and cells grow with the
  // flows up to the capacity; a full cache reuses them and neither grows nor rebuilds again.
}

void SNI::release() noexcept {
  std::vector<Slot>().swap(slots_);
  std::vector<Cell>().swap(cells_);
  newest_ = oldest_ = kNoSlot;
  { telvo_quic::QuicParser gone = std::move(quic_); }
}

std::size_t SNI::cell_of(const FlowKey& key, std::uint32_t hash) const noexcept {
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Cell& cell = cells_[at];
    if (cell.slot == kNoSlot || (cell.hash == hash && slots_[cell.slot].key == key)) return at;
  }
}

void SNI::erase_cell(std::size_t hole) noexcept {
  const std::size_t mask = cells_.size() - 1;
  // Every cell of the run after the hole whose probe passes the hole moves back into it, and its
  // own place becomes the hole, until the run ends: look-ups never meet a gap on their way.
  for (std::size_t at = (hole + 1) & mask; cells_[at].slot != kNoSlot; at = (at + 1) & mask) {
    const std::size_t home = cells_[at].hash & mask;
    if (((at - hole) & mask) <= ((at - home) & mask)) {
      cells_[hole] = cells_[at];
      hole = at;
    }
  }
  cells_[hole] = Cell{};
}

void SNI::grow_index() {
  std::size_t size = 16;
  while (size < 2 * (slots_.size() + 1)) size *= 2;
  cells_.assign(size, Cell{});
  for (SlotIndex slot = 0; slot < slots_.size(); ++slot) {
    const std::uint32_t hash = hash_of(slots_[slot].key);
    cells_[cell_of(slots_[slot].key, hash)] = Cell{slot, hash};
  }
}

const SNIInfo* SNI::find(const FlowKey& key) const {
  if (cells_.empty()) return nullptr;
  const Cell& cell = cells_[cell_of(key, hash_of(key))];
  return cell.slot == kNoSlot ? nullptr : &slots_[cell.slot].info;
}

void SNI::unlink(SlotIndex slot) noexcept {
  Slot& s = slots_[slot];
  (s.newer == kNoSlot ? newest_ : slots_[s.newer].older) = s.older;
  (s.older == kNoSlot ? oldest_ : slots_[s.older].newer) = s.newer;
  s.newer = s.older = kNoSlot;
}

void SNI::make_newest(SlotIndex slot) noexcept {
  Slot& s = slots_[slot];
  s.older = newest_;
  s.newer = kNoSlot;
  (newest_ == kNoSlot ? oldest_ : slots_[newest_].newer) = slot;
  newest_ = slot;
}

SNIInfo& SNI::entry_for(const FlowKey& key) {
  const std::uint32_t hash = hash_of(key);
  if (!cells_.empty()) {
    if (const SlotIndex slot = cells_[cell_of(key, hash)].slot; slot != kNoSlot) {
      if (slot != newest_) {
        unlink(slot);
        make_newest(slot);
      }
      return slots_[slot].info;
    }
  }
  SlotIndex slot = oldest_;
  if (slots_.size() < capacity_) {
    if (2 * (slots_.size() + 1) > cells_.size()) grow_index();
    slot = static_cast<SlotIndex>(slots_.size());
    slots_.push_back(Slot{key, SNIInfo{}});
  } else {
    // Full: the least recently used flow gives up its slot and its cell to the new one, so a
    // full cache allocates nothing for a new flow's entry.
    erase_cell(cell_of(slots_[slot].key, hash_of(slots_[slot].key)));
    unlink(slot);
    slots_[slot].key = key;
    slots_[slot].info = SNIInfo{};
  }
  // Placed after the erase, which may have moved the cells this key's probe passes.
  cells_[cell_of(key, hash)] = Cell{slot, hash};
  make_newest(slot);
  return slots_[slot].info;
}

std::optional<std::string> SNI::read_name(const FlowPayload& flow) {
  if (flow.transport == Transport::Udp) {
    auto name = quic_.parse(flow.payload);
    if (name) {
      // Made in a buffer on the stack, so the line costs a new flow no allocation of its own,
      // and handed to the writer's own thread: whoever reads standard output cannot hold up a
      // packet.
      fmt::memory_buffer line;
      fmt::format_to(std::back_inserter(line), "Got QUIC SNI: {}\n", *name);
      lines_->offer(std::string_view(line.data(), line.size()));
    }
    return name;
  }
  if (flow.key.destination_port == 80) return telvo_protocol::utils::sni::hello::parse_message(flow.payload);
  if (auto name = telvo_protocol::utils::sni::hello::get_hostname_443(flow.payload)) return name;
  return telvo_quic::tcp_tls_sni_v2(flow.payload);
}

std::optional<std::string_view> SNI::extract_sni(std::span<const std::uint8_t> packet) {
  const auto flow = read_flow(packet);
  if (!flow) return std::nullopt;
  const std::uint16_t port = flow->key.destination_port;
  const bool watched = flow->transport == Transport::Tcp ? (port == 443 || port == 80) : port == 443;
  if (!watched) return std::nullopt;

  SNIInfo& info = entry_for(flow->key);
  if (info.name) return std::string_view(*info.name);
  if (info.failed_attempts >= kMaxAttempts) return std::nullopt;
  if (auto name = read_name(*flow)) {
    info.name = std::move(name);
    return std::string_view(*info.name);
  }
  ++info.failed_attempts;
  return std::nullopt;
}

}  // namespace vmsdk::qos
