#pragma once
// Receive coalescing for a TUN device opened with a virtio_net_hdr, in the manner of the kernel's
// GRO: consecutive segments of one TCP flow become one super-packet the device takes in a single
// write, behind a header that tells the kernel how the segments were cut. One write costs a
// system call and a pass through the receiving TCP stack, so carrying 32 segments in one write
// is what lets a fast flow through.
//
// Run is the merge itself: which segments may join, and the super-packet they make. Coalescer
// holds a batch of packets and merges every flow in it, for a writer that sees a whole batch at
// once. Pure: nothing here touches a device, so tests can check every byte it produces.
#include "telvo_protocol/tun/virtio_net.hpp"

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace telvo_protocol::tun::tcp_coalesce {

using virtio_net::VirtioNetHeader;

// Segments per super-packet at most, as the kernel's own GRO caps a merge well below what the
// 16-bit IP length allows.
constexpr std::size_t kMaxSegments = 44;
// Longest super-packet: what the IPv4 total length can say.
constexpr std::size_t kMaxLength = 0xFFFF;

// A segment the kernel would consider merging, as mergeable() read it.
struct Segment {
  std::size_t header = 0;  // IP and TCP header bytes
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  bool push = false;
};

// Plain IPv4 (no options, DF, not a fragment) carrying TCP with only ACK (and perhaps PSH), a
// payload, and checksums that hold; nullopt for anything else. A bad checksum is never merged:
// the super-packet's partial checksum would make the kernel trust the damaged bytes.
std::optional<Segment> mergeable(std::span<const std::uint8_t> packet) noexcept;

// Consecutive segments of one flow on their way to becoming one super-packet. The run keeps a
// view of its first packet, which must stay valid (and is rewritten by finish()); the others are
// only read while they join, so a writer may keep just their payloads.
class Run {
 public:
  // `first` as mergeable() read it into `segment`. A run that starts with PSH is already closed.
  Run(std::span<std::uint8_t> first, const Segment& segment) noexcept;

  // Whether `packet` (any IPv4 packet) belongs to this run's flow: addresses and ports.
  bool same_flow(std::span<const std::uint8_t> packet) const noexcept;
  // Takes `packet` of this run's flow, read as `segment`, when it continues the run as the
  // kernel would merge it: the next sequence number, no longer than the first, headers alike;
  // false leaves the run as it was. A short segment or PSH closes the run behind it, as does the
  // cap on segments.
  bool join(std::span<const std::uint8_t> packet, const Segment& segment) noexcept;
  // A run that is closed takes nothing more.
  bool open() const noexcept { return open_; }
  void close() noexcept { open_ = false; }

  std::size_t segments() const noexcept { return count_; }
  std::size_t header() const noexcept { return header_; }
  // The super-packet's length: the first packet's headers and every segment's payload.
  std::size_t length() const noexcept { return header_ + payload_; }

  // The header to write before the super-packet. With two or more segments the first packet's
  // headers become the super-packet's (its lengths and IP checksum, PSH when the last carried it,
  // the TCP checksum left partial as the kernel keeps it), and the payloads follow the first's,
  // each without its headers. A run of one segment is left as it came, behind a zero header.
  VirtioNetHeader finish() noexcept;

 private:
  std::span<std::uint8_t> first_;  // its headers are the super-packet's
  std::size_t count_ = 1;
  std::size_t header_ = 0;      // every member's headers are this long
  std::size_t payload_ = 0;     // of all members
  std::uint32_t next_seq_ = 0;  // where the next member must start
  std::uint16_t gso_size_ = 0;  // the first's payload: no member may be longer
  bool open_ = false;
  bool push_ = false;  // the last member carries PSH
};

// One write into the device, in writev's terms: a virtio_net_hdr, then the packet's bytes.
struct Write {
  std::span<const iovec> pieces;
  std::size_t segments = 0;  // the original packets it carries
  std::size_t bytes = 0;     // their lengths, summed
};

class Coalescer {
 public:
  Coalescer();

  // A packet as it arrived. Its bytes must stay valid until clear(); finish() may rewrite the
  // headers of a packet that heads a super-packet.
  void add(std::span<std::uint8_t> packet);
  bool empty() const { return packets_.empty(); }

  // Every packet added since the last clear(), as writes. A flow's packets stay in their order;
  // packets of different flows may pass each other, as they may under GRO. Valid until clear().
  std::span<const Write> finish();
  void clear();

 private:
  struct Packet {
    std::span<std::uint8_t> bytes;
    std::size_t next = 0;  // the group's next member, or npos
  };
  struct Group {
    std::optional<Run> run;  // none: a packet that merges with nothing
    std::size_t first = 0;   // index into packets_
    std::size_t last = 0;
    std::array<std::uint8_t, kVirtioHeaderSize> virtio{};
  };

  Group* open_group_of(std::span<const std::uint8_t> packet);

  std::vector<Packet> packets_;
  std::vector<Group> groups_;
  std::vector<iovec> pieces_;
  std::vector<Write> writes_;
};

}  // namespace telvo_protocol::tun::tcp_coalesce
