#pragma once
// The test relay's receive coalescing: a batch of packets, every TCP flow in it merged into
// super-packets with the product's own merge (telvo_protocol/tun/tcp_coalesce.hpp: Segment,
// mergeable, Run), so that what the relay writes into its device and what the daemon writes into
// utun9 are cut by the same code. For a writer that sees a whole batch at once; the daemon holds
// its runs across passes instead (TunMerge). Pure: nothing here touches a device, so tests can
// check every byte it produces.
#include "telvo_protocol/tun/configuration.hpp"
#include "telvo_protocol/tun/tcp_coalesce.hpp"

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace testing_support::tcp_coalescer {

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
    std::optional<telvo_protocol::tun::tcp_coalesce::Run> run;  // none: a packet that merges with nothing
    std::size_t first = 0;                                      // index into packets_
    std::size_t last = 0;
    std::array<std::uint8_t, telvo_protocol::tun::kVirtioHeaderSize> virtio{};
  };

  Group* open_group_of(std::span<const std::uint8_t> packet);

  std::vector<Packet> packets_;
  std::vector<Group> groups_;
  std::vector<iovec> pieces_;
  std::vector<Write> writes_;
};

}  // namespace testing_support::tcp_coalescer
