#pragma once
// The uplink's second thread. The loop reads utun9 (one read may carry dozens of packets) and
// cuts what it read into packets; sealing and sending each one is the larger share of the work,
// and done here beside the loop instead of after it, so a bulk flow keeps two processors busy.
//
// Packets go in order, each with the SDK handle that was current when it was read. A handle may
// only be destroyed after flush(): no packet queued with it is still waiting or being sent.
#include "core_daemon/sdk_api.hpp"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace telvo_gui::core_daemon::core_service {

class UplinkSender {
 public:
  using Send = std::function<void(VmSdk* sdk, std::span<const std::uint8_t> packet)>;
  // Longest packet the tunnel carries.
  static constexpr std::size_t kMaxPacket = 1472;

  // `slots` packets may wait; a full queue makes push() wait for the sender.
  explicit UplinkSender(Send send, std::size_t slots = 256);
  ~UplinkSender();  // what is still queued is sent first
  UplinkSender(const UplinkSender&) = delete;
  UplinkSender& operator=(const UplinkSender&) = delete;

  // Queues a copy of `packet` (at most kMaxPacket bytes). The sender is woken by wake(), once a
  // batch is queued, or by a full queue.
  void push(VmSdk* sdk, std::span<const std::uint8_t> packet);
  void wake();
  // Returns once every packet pushed before it has been sent.
  void flush();

 private:
  struct Slot {
    VmSdk* sdk = nullptr;
    std::size_t length = 0;
    std::array<std::uint8_t, kMaxPacket> bytes{};
  };
  void run();

  Send send_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable work_;      // the sender waits for packets
  std::condition_variable progress_;  // push and flush wait for the sender
  std::uint64_t pushed_ = 0;          // packets queued so far
  std::uint64_t sent_ = 0;            // packets sent so far
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace telvo_gui::core_daemon::core_service
