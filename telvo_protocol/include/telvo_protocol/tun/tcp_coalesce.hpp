#pragma once
// Receive coalescing for a TUN device opened with a virtio_net_hdr, in the manner of the kernel's
// GRO: consecutive segments of one TCP flow become one super-packet the device takes in a single
// write, behind a header that tells the kernel how the segments were cut. One write costs a
// system call and a pass through the receiving TCP stack, so carrying 32 segments in one write
// is what lets a fast flow through.
//
// Segment and mergeable() are the test a packet passes to be merged at all; Run is the merge
// itself: which segments may join, and the super-packet they make. A writer keeps its runs as
// it likes (the daemon's TunMerge holds one across a pass). Pure: nothing here touches a
// device, so tests can check every byte it produces.
#include "telvo_protocol/tun/virtio_net.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

}  // namespace telvo_protocol::tun::tcp_coalesce
