#pragma once
// The daemon's TUN device and the one place SDK threads write received packets to.
//
// The SDK's engine thread writes each downlink packet while the loop may be replacing the device
// (a new Connect). A descriptor number copied into a callback context could by then be closed, or
// reused by a file or socket opened since, so writers go through this slot instead: the device is
// closed and replaced only under its lock, and a write under the lock always reaches the device
// the slot holds at that moment, or nothing. The slot lives as long as the loop.
#include "telvo_protocol/tun/platform/linux/device.hpp"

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

  // Writes one packet to the held device: one write, EINTR retried, a full queue waited for up to
  // kWriteWait. Without a device the packet is dropped silently; a failed write is logged once
  // and the packet dropped. Allocates nothing on success. Any thread.
  void write(std::span<const std::uint8_t> packet) noexcept;

 private:
  std::mutex mutex_;
  std::optional<TunDevice> device_;
  int fd_ = -1;  // the held device's descriptor, for writers
  bool offload_ = false;
};

}  // namespace telvo_gui::core_daemon::core_service
