#pragma once
// QoS classes for outgoing packets: the rule table built from the service's rule text, and the
// per-flow server-name cache that lets domain rules classify TLS, HTTP and QUIC flows.
//
// The uplink calls classify() for every packet it sends, so the steady state (a flow whose name
// is known, or that has given up) costs a header read, two binary searches over the rule index,
// one hash lookup and a trie walk, and allocates nothing, however long the rule list is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "first_match_index.hpp"
#include "network.hpp"

#include "telvo_protocol/common/line_writer.hpp"
#include "telvo_protocol/utils/packet.hpp"
#include "telvo_protocol/utils/trie_structure.hpp"
#include "telvo_quic/quic_parser.hpp"

namespace vmsdk::qos {

using telvo_protocol::utils::packet::IpAddress;
using telvo_protocol::utils::packet::PacketAnalyzer;

enum class Transport : std::uint8_t { Tcp, Udp };

// Inclusive; a range whose first port exceeds its last holds no port.
struct PortRange {
  std::uint16_t first;
  std::uint16_t last;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct PortRule {
  Transport transport;
  std::vector<PortRange> ranges;  // may be empty: such a rule never matches
  std::uint8_t qos;
  bool matches(const PacketAnalyzer& summary) const noexcept;
};

// The rules read their networks with the SDK's one network type and its default prefix rule.
using Network = vmsdk::IpNetwork;

struct NetworkRule {
  Network network;
  std::uint8_t qos;
  bool matches(const PacketAnalyzer& summary) const noexcept { return network.contains(summary.destination_address()); }
};

using QoSRule = std::variant<PortRule, NetworkRule>;

// Source and destination IPv4 addresses and ports in host order. No protocol: a TCP and a UDP
// flow between the same ends share one entry.
struct FlowKey {
  std::uint32_t source_address;
  std::uint16_t source_port;
  std::uint32_t destination_address;
  std::uint16_t destination_port;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct SNIInfo {
  std::optional<std::string> name;
  std::uint16_t failed_attempts = 0;
};

// What of a packet the cache looks at: the flow and the transport payload.
struct FlowPayload {
  FlowKey key;
  Transport transport;
  std::span<const std::uint8_t> payload;
};

// The flow and payload of an IPv4 TCP or UDP packet; none for anything the view cannot read.
std::optional<FlowPayload> read_flow(std::span<const std::uint8_t> packet) noexcept;

// The per-flow server-name cache. Used by the uplink's thread only; no lock of its own.
//
// Entries are bounded: once `capacity` flows are held, a new flow evicts the one that was used
// longest ago (whatever its state), so memory stays fixed however many flows the host opens,
// while a flow that keeps sending keeps its name (and its class) however many short flows come
// and go beside it. An evicted flow that shows up again starts over with a fresh entry.
//
// A new flow is the packet path's costly case (a burst of QUIC flows reads a name per packet),
// so a full cache takes it in without allocating: the entries are a pool that only grows up to
// the capacity, and the index over them is one array of cells.
class SNI {
 public:
  // A desktop rarely has more than a few hundred live TCP 80/443 and UDP 443 flows; this keeps
  // well over that while bounding the map to a few hundred kilobytes.
  static constexpr std::size_t kDefaultCapacity = 4096;
  // A flow is read at most this many times before it is given up on.
  static constexpr std::uint16_t kMaxAttempts = 21;

  SNI() : SNI(kDefaultCapacity) {}
  // A capacity of 0 is taken as 1. The "Got QUIC SNI" lines go to `lines` (standard output by
  // default), which never holds up the caller.
  explicit SNI(std::size_t capacity,
               telvo_protocol::output::LineWriter& lines = telvo_protocol::output::standard_output());
  SNI(const SNI&) = delete;
  SNI& operator=(const SNI&) = delete;
  SNI(SNI&&) = default;
  SNI& operator=(SNI&&) = default;

  // The server name of the packet's flow, read from its payload until found or given up on.
  // The view borrows the entry's text and is valid until the cache is next changed.
  std::optional<std::string_view> extract_sni(std::span<const std::uint8_t> packet);

  std::size_t size() const noexcept { return slots_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  // Looks without counting as a use.
  const SNIInfo* find(const FlowKey& key) const;
  // Gives back every flow's memory and the QUIC reader's, for an owner that is done with the
  // cache for good: afterwards it holds nothing and must not be asked for names again.
  void release() noexcept;

 private:
  using SlotIndex = std::uint32_t;
  static constexpr SlotIndex kNoSlot = ~SlotIndex{0};
  // One flow, linked into the list of slots from the most to the least recently used.
  struct Slot {
    FlowKey key;
    SNIInfo info;
    SlotIndex newer = kNoSlot;
    SlotIndex older = kNoSlot;
  };
  // A cell of the index: the slot it leads to (kNoSlot: empty) and the low bits of its key's
  // hash, which place the cell and spare most probes a look at the slot itself.
  struct Cell {
    SlotIndex slot = kNoSlot;
    std::uint32_t hash = 0;
  };

  std::uint32_t hash_of(const FlowKey& key) const noexcept;
  // The cell that holds `key`, or the empty one where it belongs. The index must have cells.
  std::size_t cell_of(const FlowKey& key, std::uint32_t hash) const noexcept;
  void erase_cell(std::size_t cell) noexcept;
  void grow_index();
  SNIInfo& entry_for(const FlowKey& key);
  void unlink(SlotIndex slot) noexcept;
  void make_newest(SlotIndex slot) noexcept;
  std::optional<std::string> read_name(const FlowPayload& flow);

  std::size_t capacity_;
  // Keys are chosen by whoever sends packets: a seed of this cache's own keeps them from being
  // picked to fall into one run of cells.
  std::uint64_t seed_;
  // Slots are made up to the capacity and then reused, oldest first.
  std::vector<Slot> slots_;
  // Open addressing with linear probing, a power of two in size and at most half full, so that a
  // look-up ends within a few cells; an erased cell is filled from behind it, so no tombstones
  // build up while flows come and go. It grows with the slots and stops with them.
  std::vector<Cell> cells_;
  SlotIndex newest_ = kNoSlot;
  SlotIndex oldest_ = kNoSlot;
  telvo_quic::QuicParser quic_;
  telvo_protocol::output::LineWriter* lines_;
};

class QoSRulesTable {
 public:
  using DomainTree = telvo_protocol::utils::DomainLookupTree<std::uint8_t>;

  QoSRulesTable() = default;
  QoSRulesTable(QoSRulesTable&&) noexcept = default;
  QoSRulesTable& operator=(QoSRulesTable&&) noexcept = default;

  // Never fails: lines and items it cannot read are skipped.
  static QoSRulesTable from_str(std::string_view text);

  // The class of the first rule (in text order) that matches the packet's summary, found
  // through the index built when the text was read.
  std::optional<std::uint8_t> match_rules(const PacketAnalyzer& summary) const noexcept;
  // The same answer by walking the rule list in order: what the index must always agree with.
  std::optional<std::uint8_t> match_rules_by_walk(const PacketAnalyzer& summary) const noexcept;

  // The full classification: rules first, then the flow's server name against the domain
  // patterns. None means class 1. Updates `sni`, so the caller holds the table's read lock and
  // is the cache's only user.
  std::optional<std::uint8_t> classify(const PacketAnalyzer& summary, std::span<const std::uint8_t> packet,
                                       SNI& sni) const;

  const std::vector<QoSRule>& rules() const noexcept { return rules_; }
  const DomainTree& domains() const noexcept { return domains_; }

 private:
  __extension__ typedef unsigned __int128 V6Key;

  void read_line(std::string_view line);
  void build_index();

  DomainTree domains_;
  std::vector<QoSRule> rules_;
  // Rule positions by destination port per transport, and by destination address; the lowest
  // position of the two is the first rule in text order that matches.
  FirstMatchIndex<std::uint16_t> tcp_ports_;
  FirstMatchIndex<std::uint16_t> udp_ports_;
  FirstMatchIndex<std::uint32_t> v4_networks_;
  FirstMatchIndex<V6Key> v6_networks_;
  std::vector<std::uint8_t> classes_;  // by rule position
};

}  // namespace vmsdk::qos
