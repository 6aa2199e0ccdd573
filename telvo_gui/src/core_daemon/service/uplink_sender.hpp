#pragma once
// The uplink's second thread. The loop reads utun9 (one read may carry dozens of packets) and
// cuts what it read into packets; sealing and sending each one is the larger share of the work,
// and done here beside the loop instead of after it, so a bulk flow keeps two processors busy.
//
// Each wake-up hands the SDK everything the loop had queued by then, whole reads only, in as few
// calls as the handles allow: the SDK takes its lock once per call and sends runs of equal-size
// datagrams together. Packets go in order, each with the SDK handle that was current when it was
// read. A handle may only be destroyed after flush(): no packet queued with it is still waiting
// or being sent.
//
// A download's uplink is mostly lone TCP ACKs, a read each. Handing one over costs more than
// sending it (a futex wake, the sender's wake-up and its wait again), so short reads are only
// queued, and once the device is drained they are sent on the loop's own thread if the sender
// is idle; a bulk read is still handed over as soon as it is read. One thread reads the device
// and calls push, wake and drained; flush may come from any thread.
#include "core_daemon/service/sdk_api.hpp"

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
  // Consecutive packets queued under one handle, as vmBlockTunWriteBatch takes them: their
  // addresses and lengths side by side, and room for a result each.
  struct Batch {
    std::span<const std::uint8_t* const> packets;
    std::span<const std::uint32_t> lengths;
    std::span<std::int32_t> results;
  };
  using Send = std::function<void(VmSdk* sdk, const Batch& batch)>;
  // Longest packet the tunnel carries.
  static constexpr std::size_t kMaxPacket = 1472;
  // A read no longer than this (an ACK, a DNS query) is not worth a wake-up of its own.
  static constexpr std::size_t kShortRead = 256;

  // `slots` packets may wait; a full queue makes push() wait for the sender.
  explicit UplinkSender(Send send, std::size_t slots = 256);
  ~UplinkSender();  // what is still queued is sent first
  UplinkSender(const UplinkSender&) = delete;
  UplinkSender& operator=(const UplinkSender&) = delete;

  // Queues a copy of `packet` (at most kMaxPacket bytes). It is sent once wake() has been called
  // after it (the end of a read), or when a full queue leaves no other way.
  void push(VmSdk* sdk, std::span<const std::uint8_t> packet);
  void wake();
  // The reader has nothing more for now: what it queued since the last wake() is sent here, on
  // the caller's thread, while the sender is idle (everything before it has left, so order
  // holds), and handed to the sender otherwise.
  void drained();
  // Returns once every packet pushed before it has been sent.
  void flush();

 private:
  struct Slot {
    VmSdk* sdk = nullptr;
    std::size_t length = 0;
    std::array<std::uint8_t, kMaxPacket> bytes{};
  };
  void run();
  // Hands the slots from `begin` to `end` to send_, one call per run of one handle.
  void send_range(std::uint64_t begin, std::uint64_t end);

  Send send_;
  std::vector<Slot> slots_;
  // A batch's addresses, lengths and results: the sender's, or the reader's while it sends.
  std::vector<const std::uint8_t*> packets_;
  std::vector<std::uint32_t> lengths_;
  std::vector<std::int32_t> results_;
  std::mutex mutex_;
  std::condition_variable work_;      // the sender waits for packets
  std::condition_variable progress_;  // push and flush wait for the sender
  std::uint64_t pushed_ = 0;          // packets queued so far
  std::uint64_t ready_ = 0;           // packets the sender may take: queued before the last wake
  std::uint64_t sent_ = 0;            // packets sent so far
  bool reader_sending_ = false;       // drained() is sending: the sender keeps off
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace telvo_gui::core_daemon::core_service
