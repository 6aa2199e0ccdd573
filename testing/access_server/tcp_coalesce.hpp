#pragma once
// Receive coalescing for the relay's TUN device, in the manner of the kernel's GRO: consecutive
// segments of one TCP flow become one super-packet the device takes in a single write, behind a
// virtio_net_hdr that tells the kernel how the segments were cut. One write costs a system call
// and a pass through the service side's TCP receive, so carrying 32 segments in one write is
// what lets the relay keep up with a fast flow.
//
// Pure: it never touches a device, so tests can check every byte it produces.
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testing_support::tcp_coalesce {

// struct virtio_net_hdr, the header the device takes before every packet written and puts before
// every packet read once it is opened with IFF_VNET_HDR. Spelled out here: <linux/virtio_net.h>
// does not compile as C++ (a member is named `class`). Fields in the machine's byte order.
struct VirtioNetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
constexpr std::size_t kVirtioHeaderLength = 10;
static_assert(sizeof(VirtioNetHeader) == kVirtioHeaderLength);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
constexpr std::uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
// Segments per super-packet at most, as the kernel's own GRO caps a merge well below what the
// 16-bit IP length allows.
constexpr std::size_t kMaxSegments = 44;

// The Internet checksum of `bytes` added to `sum`, in the machine's byte order: load and store it
// with memcpy, never through ntohs. Fold with fold() to get the 16-bit result.
std::uint64_t add_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
std::uint16_t fold(std::uint64_t sum);  // not complemented

// Completes a checksum the kernel left partial (VIRTIO_NET_HDR_F_NEEDS_CSUM): the field at
// `start` + `offset` holds the pseudo-header's sum; the result covers everything from `start` to
// the end. False when the positions do not fit the packet.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset);

// One write into the device, in writev's terms: a virtio_net_hdr, then the packet's bytes.
struct Write {
  std::span<const iovec> pieces;
  std::size_t segments = 0;  // the original packets it carries
  std::size_t bytes = 0;     // their lengths, summed
};

class Coalescer {
 public:
  Coalescer();

  // A packet as the client sent it. Its bytes must stay valid until clear(); finish() may
  // rewrite the headers of a packet that heads a super-packet.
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
    std::size_t first = 0;  // index into packets_
    std::size_t last = 0;
    std::size_t count = 0;
    std::size_t payload = 0;  // TCP payload bytes of every member
    std::size_t header = 0;   // IP and TCP headers of the first member
    std::uint32_t next_seq = 0;
    std::uint16_t gso_size = 0;
    bool open = false;  // a later segment may still join
    bool push = false;  // the last member carries PSH
    std::array<std::uint8_t, kVirtioHeaderLength> virtio{};
  };

  Group* open_group_of(std::span<const std::uint8_t> packet);
  void start_group(std::size_t index, bool open, std::size_t header, std::size_t payload, bool push);

  std::vector<Packet> packets_;
  std::vector<Group> groups_;
  std::vector<iovec> pieces_;
  std::vector<Write> writes_;
};

}  // namespace testing_support::tcp_coalesce
