/*
 * Gathers a batch of packets into device writes, so that consecutive TCP segments of one flow
 * share a write and other packets go out alone. add() links packets into groups by index, and
 * finish() then lays each group out as iovecs behind a virtio header. Those iovecs point into the
 * callers' packets and into the groups themselves, so both must stay in place until the writes are
 * done.
 */
#include "testing/tcp_coalescer.hpp"

#include "telvo_protocol/tun/virtio_net.hpp"

#include <cstring>
#include <limits>

namespace testing_support::tcp_coalescer {

namespace {

using telvo_protocol::tun::kVirtioHeaderSize;
using telvo_protocol::tun::tcp_coalesce::mergeable;
using telvo_protocol::tun::virtio_net::VirtioNetHeader;

constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

const std::array<std::uint8_t, kVirtioHeaderSize> kPlainHeader{};

}  // namespace

Coalescer::Coalescer() {
  // A relay batch's worth, so that steady traffic allocates nothing.
  packets_.reserve(64);
  groups_.reserve(64);
  pieces_.reserve(128);
  writes_.reserve(64);
}

// The pointer goes into groups_, so it is good only until the next push_back.
Coalescer::Group* Coalescer::open_group_of(std::span<const std::uint8_t> packet) {
  for (auto g = groups_.rbegin(); g != groups_.rend(); ++g) {
    if (g->run && g->run->open() && g->run->same_flow(packet)) return &*g;
  }
  return nullptr;
}

void Coalescer::add(std::span<std::uint8_t> packet) {
  const std::size_t index = packets_.size();
  packets_.push_back(Packet{packet, npos});
  const auto segment = mergeable(packet);
  Group* held = open_group_of(packet);
  if (segment && held && held->run->join(packet, *segment)) {
    packets_[held->last].next = index;
    held->last = index;
    return;
  }
  // A SYN, FIN, pure ACK or anything odd of a flow must not overtake the segments held for it,
  // and a segment that does not continue them starts afresh behind them.
  if (held) held->run->close();
  Group g;
  g.first = g.last = index;
  // Without a run the group can never be joined.
  if (segment) g.run.emplace(packet, *segment);
  groups_.push_back(g);
}

std::span<const Write> Coalescer::finish() {
  writes_.clear();
  pieces_.clear();
  // Each write keeps a span into pieces_, so it must not reallocate below. A group takes one
  // header plus its packets: a run of three and a lone packet need 4 + 2 = 2 groups + 4 packets.
  pieces_.reserve(groups_.size() + packets_.size());
  for (auto& g : groups_) {
    const auto first = packets_[g.first].bytes;
    Write write;
    const std::size_t begin = pieces_.size();
    if (!g.run || g.run->segments() == 1) {
      write.segments = 1;
      pieces_.push_back(iovec{const_cast<std::uint8_t*>(kPlainHeader.data()), kVirtioHeaderSize});
      pieces_.push_back(iovec{first.data(), first.size()});
      write.bytes = first.size();
    } else {
      write.segments = g.run->segments();
      const VirtioNetHeader h = g.run->finish();
      std::memcpy(g.virtio.data(), &h, sizeof(h));
      pieces_.push_back(iovec{g.virtio.data(), kVirtioHeaderSize});
      const std::size_t header = g.run->header();
      for (std::size_t i = g.first; i != npos; i = packets_[i].next) {
        const auto p = packets_[i].bytes;
        // Counts every segment's headers, though only the first's are written: three 1040-byte
        // packets with 40-byte headers count 3120 but go out as 1040 + 1000 + 1000.
        write.bytes += p.size();
        const std::size_t skip = i == g.first ? 0 : header;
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

}  // namespace testing_support::tcp_coalescer
