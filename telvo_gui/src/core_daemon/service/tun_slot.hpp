#pragma once
// The daemon's TUN device and the one place SDK threads write received packets to.
//
// The SDK's engine thread writes each downlink packet while the loop may be replacing the device
// (a new Connect). A descriptor number copied into a callback context could by then be closed, or
// reused by a file or socket opened since, so writers go through this slot instead: the device is
// closed and replaced only under its lock, and a write under the lock always reaches the device
// the slot holds at that moment, or nothing. The slot lives as long as the loop.
//
// An offloading device takes a pass's consecutive TCP segments of a flow as one super-packet
// (TunMerge); the engine marks each pass's end, and nothing is held past it.
#include "core_daemon/service/tun_merge.hpp"

#include "telvo_protocol/tun/platform/linux/device.hpp"

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace telvo_gui::core_daemon::core_service {

using TunDevice = telvo_protocol::tun::platform::linux::device::Device;

class TunSlot {
 public:
  // How long a write waits for a full device queue to drain before the packet is dropped. The
  // writer is the SDK's engine thread, which must get back to its timers.
  static constexpr std::chrono::milliseconds kWriteWait{5};

  TunSlot() = default;
  TunSlot(const TunSlot&) = delete;
  TunSlot& operator=(const TunSlot&) = delete;

  // The device, for the loop's thread (the only one that changes the slot), or null.
  TunDevice* device() noexcept { return device_ ? &*device_ : nullptr; }

  // Deregisters the held device from `epoll_fd` (a failure is ignored) and closes it.
  void clear(int epoll_fd);
  // Holds `device`; the slot must be empty.
  void hold(TunDevice device);

  // Writes one packet to the held device, or holds it to be merged with the segments that follow
  // it (an offloading device only). Each write: EINTR retried, a full queue waited for up to
  // kWriteWait. Without a device the packet is dropped silently; a failed write is logged once
  // and what it carried dropped. Allocates nothing. Any thread.
  void write(std::span<const std::uint8_t> packet) noexcept;
  // The engine's pass has ended: what is held is written.
  void end_pass() noexcept;

 private:
  void put(std::span<const iovec> pieces) noexcept;  // under the lock

  std::mutex mutex_;
  TunMerge merge_;  // what is held for the device in the slot
  std::optional<TunDevice> device_;
  int fd_ = -1;  // the held device's descriptor, for writers
  bool offload_ = false;
};

}  // namespace telvo_gui::core_daemon::core_service
