#pragma once
// The downlink's merge for an offloading utun9: the TCP segments of one flow that an engine pass
// delivers one after another leave as one super-packet, so the kernel takes a pass's worth of a
// bulk flow in one write and one trip through its TCP receive instead of dozens.
//
// Order is kept exactly: only a run of consecutive segments is held, and anything that does not
// continue it (another flow, a gap, FIN, a UDP packet, ...) writes the run first and then goes
// itself, as it came. The end of a pass writes whatever is held. An engine that never marks the
// end of its passes would leave a run held until the next packet, so runs are only started
// once one pass end has been seen.
#include "telvo_protocol/tun/tcp_coalesce.hpp"

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace telvo_gui::core_daemon::core_service {

class TunMerge {
 public:
  // One write into the device: a virtio_net_hdr, then the packet or super-packet.
  using Write = std::array<iovec, 2>;

  TunMerge();  // its buffers, once

  // What the device must take now that `packet` has come, in order; nothing while the packet is
  // held. Valid until the next call, and pointing into `packet` when it goes as it is.
  std::span<const Write> add(std::span<const std::uint8_t> packet);
  // The end of an engine pass: what is held, if anything. Valid until the next call.
  std::span<const Write> end_pass();
  // Forgets what is held: the device it was meant for is gone.
  void drop() noexcept;
  bool holding() const noexcept { return run_.has_value(); }

 private:
  // A held run's bytes: the first segment whole and every payload behind it, so the
  // super-packet is contiguous. Two, so that a run written out stays whole while the next starts.
  struct Buffer {
    std::vector<std::uint8_t> bytes;
    telvo_protocol::tun::virtio_net::VirtioNetHeader header;
  };
  void write_held();
  void write_alone(std::span<const std::uint8_t> packet);

  std::array<Buffer, 2> buffers_;
  std::size_t current_ = 0;  // the buffer of the held run
  std::optional<telvo_protocol::tun::tcp_coalesce::Run> run_;
  bool passes_marked_ = false;
  std::array<Write, 2> due_{};
  std::size_t due_count_ = 0;
};

}  // namespace telvo_gui::core_daemon::core_service
