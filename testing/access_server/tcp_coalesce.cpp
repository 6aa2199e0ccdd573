#include "tcp_coalesce.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <optional>

namespace testing_support::tcp_coalesce {

namespace {

constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kIpHeader = 20;  // no options: the kernel merges only those, and so do we
constexpr std::size_t kMaxIpLength = 0xFFFF;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPush = 0x08;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::size_t kTcpChecksum = 16;

const std::array<std::uint8_t, kVirtioHeaderLength> kPlainHeader{};

std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

void put16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t value) {
  p[at] = static_cast<std::uint8_t>(value >> 8);
  p[at + 1] = static_cast<std::uint8_t>(value);
}

void store_native(std::span<std::uint8_t> p, std::size_t at, std::uint16_t value) {
  std::memcpy(p.data() + at, &value, sizeof(value));
}

// The pseudo-header of an IPv4 TCP packet whose TCP part is `tcp_length` bytes.
std::uint64_t pseudo_header(std::span<const std::uint8_t> ip, std::size_t tcp_length) {
  std::uint64_t sum = add_bytes(ip.subspan(12, 8));
  return sum + htons(IPPROTO_TCP) + htons(static_cast<std::uint16_t>(tcp_length));
}

void set_ip_checksum(std::span<std::uint8_t> ip) {
  store_native(ip, 10, 0);
  store_native(ip, 10, static_cast<std::uint16_t>(~fold(add_bytes(ip.first(kIpHeader)))));
}

// A segment the kernel would consider merging: plain IPv4 that is not a fragment, TCP with only
// ACK (and perhaps PSH), payload, and checksums that hold. A bad checksum is never merged: the
// super-packet's partial checksum would make the kernel trust the damaged bytes.
struct Segment {
  std::size_t header = 0;  // IP and TCP
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  bool push = false;
};

bool tcp_ipv4(std::span<const std::uint8_t> p) {
  return p.size() >= kIpHeader + 20 && (p[0] >> 4) == 4 && p[9] == IPPROTO_TCP && (p[0] & 0x0F) >= 5;
}

std::optional<Segment> mergeable(std::span<const std::uint8_t> p) {
  if (!tcp_ipv4(p) || p[0] != 0x45 || get16(p, 2) != p.size() || get16(p, 6) != kDontFragment) return std::nullopt;
  const auto tcp = p.subspan(kIpHeader);
  const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcp_header < 20 || tcp_header >= tcp.size()) return std::nullopt;
  if ((tcp[13] & ~kPush) != kAck) return std::nullopt;
  if (fold(add_bytes(p.first(kIpHeader))) != 0xFFFF) return std::nullopt;
  if (fold(add_bytes(tcp, pseudo_header(p, tcp.size()))) != 0xFFFF) return std::nullopt;
  return Segment{kIpHeader + tcp_header, tcp.size() - tcp_header, get32(tcp, 4), (tcp[13] & kPush) != 0};
}

// `held` heads a group, so its IP header has no options; `p` may have some.
bool same_flow(std::span<const std::uint8_t> held, std::span<const std::uint8_t> p) {
  return std::memcmp(held.data() + 12, p.data() + 12, 8) == 0 &&
         std::memcmp(held.data() + kIpHeader, p.data() + (p[0] & 0x0F) * 4, 4) == 0;
}

// Everything the kernel requires to match between segments it merges: TOS and TTL; ack, data
// offset, flags (PSH aside), window, urgent pointer and every option byte.
bool same_headers(std::span<const std::uint8_t> first, std::span<const std::uint8_t> p, std::size_t header) {
  if (first[1] != p[1] || first[8] != p[8]) return false;
  const auto a = first.subspan(kIpHeader);
  const auto b = p.subspan(kIpHeader);
  return std::memcmp(a.data() + 8, b.data() + 8, 5) == 0 && (b[13] & ~kPush) == a[13] &&
         std::memcmp(a.data() + 14, b.data() + 14, 2) == 0 &&
         std::memcmp(a.data() + 18, b.data() + 18, header - kIpHeader - 18) == 0;
}

}  // namespace

std::uint64_t add_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Every segment's payload passes through here once: eight bytes a step into two sums whose
  // 32-bit halves cannot overflow 64 bits for any packet.
  std::uint64_t even = 0, odd = 0;
  constexpr std::uint64_t kLow = 0xFFFFFFFF;
  for (; n >= 16; n -= 16, p += 16) {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, p, sizeof(a));
    std::memcpy(&b, p + 8, sizeof(b));
    even += (a & kLow) + (a >> 32);
    odd += (b & kLow) + (b >> 32);
  }
  sum += fold(even) + std::uint64_t{fold(odd)};
  for (; n >= 4; n -= 4, p += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, sizeof(word));
    sum += word;
  }
  if (n >= 2) {
    std::uint16_t half = 0;
    std::memcpy(&half, p, sizeof(half));
    sum += half;
    n -= 2;
    p += 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t half = 0;
    std::memcpy(&half, last, sizeof(half));
    sum += half;
  }
  return sum;
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  const std::uint16_t sum = fold(add_bytes(packet.subspan(start)));
  store_native(packet, start + offset, static_cast<std::uint16_t>(~sum));
  return true;
}

Coalescer::Coalescer() {
  // A relay batch's worth, so that steady traffic allocates nothing.
  packets_.reserve(64);
  groups_.reserve(64);
  pieces_.reserve(128);
  writes_.reserve(64);
}

Coalescer::Group* Coalescer::open_group_of(std::span<const std::uint8_t> packet) {
  for (auto g = groups_.rbegin(); g != groups_.rend(); ++g) {
    if (g->open && same_flow(packets_[g->first].bytes, packet)) return &*g;
  }
  return nullptr;
}

void Coalescer::start_group(std::size_t index, bool open, std::size_t header, std::size_t payload, bool push) {
  Group g;
  g.first = g.last = index;
  g.count = 1;
  g.payload = payload;
  g.header = header;
  g.gso_size = static_cast<std::uint16_t>(payload);
  g.open = open;
  g.push = push;
  if (open) g.next_seq = get32(packets_[index].bytes, kIpHeader + 4) + static_cast<std::uint32_t>(payload);
  groups_.push_back(g);
}

void Coalescer::add(std::span<std::uint8_t> packet) {
  const std::size_t index = packets_.size();
  packets_.push_back(Packet{packet, npos});
  const auto segment = mergeable(packet);
  if (!segment) {
    // A SYN, FIN, pure ACK or anything odd of a flow must not overtake the segments held for it.
    if (tcp_ipv4(packet) && packet.size() >= (packet[0] & 0x0F) * 4u + 4) {
      if (Group* held = open_group_of(packet)) held->open = false;
    }
    start_group(index, false, 0, 0, false);
    return;
  }
  if (Group* g = open_group_of(packet)) {
    const auto& first = packets_[g->first].bytes;
    const bool joins = segment->header == g->header && segment->seq == g->next_seq && segment->payload <= g->gso_size &&
                       g->count < kMaxSegments && g->header + g->payload + segment->payload <= kMaxIpLength &&
                       same_headers(first, packet, g->header);
    if (joins) {
      packets_[g->last].next = index;
      g->last = index;
      ++g->count;
      g->payload += segment->payload;
      g->next_seq += static_cast<std::uint32_t>(segment->payload);
      g->push = segment->push;
      // A short segment or a push ends what the sender had queued: nothing may follow it.
      g->open = segment->payload == g->gso_size && !segment->push;
      return;
    }
    g->open = false;
  }
  start_group(index, !segment->push, segment->header, segment->payload, segment->push);
}

std::span<const Write> Coalescer::finish() {
  writes_.clear();
  pieces_.clear();
  pieces_.reserve(groups_.size() + packets_.size());
  for (auto& g : groups_) {
    const auto first = packets_[g.first].bytes;
    Write write;
    write.segments = g.count;
    const std::size_t begin = pieces_.size();
    if (g.count == 1) {
      pieces_.push_back(iovec{const_cast<std::uint8_t*>(kPlainHeader.data()), kVirtioHeaderLength});
      pieces_.push_back(iovec{first.data(), first.size()});
      write.bytes = first.size();
    } else {
      const std::size_t total = g.header + g.payload;
      put16(first, 2, static_cast<std::uint16_t>(total));
      set_ip_checksum(first);
      if (g.push) first[kIpHeader + 13] |= kPush;
      // CHECKSUM_PARTIAL as the kernel keeps it: the pseudo-header's sum over the whole
      // super-packet's TCP length, left for whoever finishes (or re-segments) the checksum.
      store_native(first, kIpHeader + kTcpChecksum, fold(pseudo_header(first, total - kIpHeader)));
      VirtioNetHeader h;
      h.flags = kNeedsChecksum;
      h.gso_type = kGsoTcpV4;
      h.hdr_len = static_cast<std::uint16_t>(g.header);
      h.gso_size = g.gso_size;
      h.csum_start = kIpHeader;
      h.csum_offset = kTcpChecksum;
      std::memcpy(g.virtio.data(), &h, sizeof(h));
      pieces_.push_back(iovec{g.virtio.data(), kVirtioHeaderLength});
      for (std::size_t i = g.first; i != npos; i = packets_[i].next) {
        const auto p = packets_[i].bytes;
        write.bytes += p.size();
        const std::size_t skip = i == g.first ? 0 : g.header;
        pieces_.push_back(iovec{p.data() + skip, p.size() - skip});
      }
    }
    write.pieces = std::span<const iovec>(pieces_.data() + begin, pieces_.size() - begin);
    writes_.push_back(write);
  }
  return writes_;
}

void Coalescer::clear() {
  packets_.clear();
  groups_.clear();
  pieces_.clear();
  writes_.clear();
}

}  // namespace testing_support::tcp_coalesce
