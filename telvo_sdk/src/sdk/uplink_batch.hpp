#pragma once
// The uplink's datagrams of one batch on their way out. vmBlockTunWriteBatch seals each packet
// into a slot of its own and hands the batch here, which sends it in the order it was sealed with
// as few system calls as the kernel allows: a run of datagrams of one size goes out as one send
// the kernel cuts into datagrams (UDP_SEGMENT), whatever is left by one sendmmsg. Most of a
// sender's time went into one sendto per datagram; a batch of a bulk flow's equal-size packets
// now costs one or two calls.
//
// A kernel or route that refuses segmentation is told once: that run goes out by sendmmsg, and
// so does every later batch of the socket's life, with one log line.
#include "telvo_protocol/common/udp_offload.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace vmsdk::uplink {

inline constexpr std::size_t kFrameBufferSize = 1500;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kLargestPacket = kFrameBufferSize - kHeaderSize - kTagSize;  // 1472
// Packets sealed and sent together. A longer batch from the host is taken in pieces of this
// size, so that the session's lock is never held for longer than one piece.
inline constexpr std::size_t kBatchSlots = 64;
// Datagrams the kernel cuts out of one send at most (UDP_MAX_SEGMENTS of the kernels that have
// the smaller limit).
inline constexpr std::size_t kMaxSegments = 64;
// Until it is cut, a segmented send is one UDP datagram to the IP layer, so its payload must fit
// one IPv4 datagram: 65,535 bytes less the IPv4 and UDP headers.
inline constexpr std::size_t kMaxSegmentedBytes = 65535 - 20 - 8;

// The two system calls a batch leaves by. A test stands in for the kernel here, to refuse
// segmentation or to see which road a batch took.
class SendCalls {
 public:
  virtual ~SendCalls() = default;
  // sendmsg(2): the bytes sent, or -1 with errno set.
  virtual ssize_t send_message(int socket, const msghdr& message, int flags) noexcept = 0;
  // sendmmsg(2): how many of `messages` were sent, or -1 with errno set.
  virtual int send_messages(int socket, std::span<mmsghdr> messages, int flags) noexcept = 0;

 protected:
  SendCalls() = default;
  SendCalls(const SendCalls&) = default;
  SendCalls& operator=(const SendCalls&) = default;
};

// The kernel's own calls; lives as long as the process.
SendCalls& kernel_send_calls() noexcept;

using telvo_protocol::udp_offload::SegmentControl;

// The errors by which a segmented send says the kernel, the route or the device will not
// segment it. Anything else fails the datagrams, not the road.
bool refuses_segmentation(int error) noexcept;

class DatagramBatch {
 public:
  // Everything a batch is sealed into and sent from is made at the first batch and given back by
  // release(): the host keeps a stopped object for each window it served, and a hundred KiB each
  // would add up over a day of windows, while most windows never send a batch at all. False
  // when there is no memory for it.
  bool hold_slots() noexcept {
    if (!work_) work_.reset(new (std::nothrow) Work);
    return work_ != nullptr;
  }
  // Only while no batch is being sealed or sent.
  void release() noexcept {
    work_.reset();
    count_ = 0;
  }
  // Where the next datagram is to be written; only after hold_slots() and while size() < kBatchSlots.
  std::span<std::uint8_t, kFrameBufferSize> next_slot() noexcept { return work_->slots[count_]; }
  // The next slot's first `size` bytes become the batch's next datagram.
  void add(std::size_t size) noexcept { work_->sizes[count_++] = size; }
  std::size_t size() const noexcept { return count_; }

  // Sends the datagrams to `to` in the order they were added. Afterwards sent(k) is the k-th
  // datagram's byte count, or -1 when it did not go out.
  void send(int socket, const sockaddr* to, socklen_t to_length) noexcept;
  std::int32_t sent(std::size_t k) const noexcept { return work_->sent[k]; }
  // Ready for the next batch.
  void clear() noexcept { count_ = 0; }

  // False once the kernel has refused a segmented send on this batch's socket.
  bool segmenting() const noexcept { return segmenting_; }
  // Only between batches.
  void set_calls(SendCalls& calls) noexcept { calls_ = &calls; }

 private:
  // How many datagrams from `first` on one segmented send can carry.
  std::size_t run_length(std::size_t first) const noexcept;
  // False when the run did not go out; its datagrams are then still to be sent.
  bool send_segmented(int socket, const sockaddr* to, socklen_t to_length, std::size_t first,
                      std::size_t count) noexcept;
  void send_each(int socket, const sockaddr* to, socklen_t to_length, std::size_t first, std::size_t last) noexcept;
  void stop_segmenting(int error) noexcept;

  struct Work {
    std::array<std::size_t, kBatchSlots> sizes;
    std::array<std::int32_t, kBatchSlots> sent;
    std::array<iovec, kBatchSlots> iov;
    std::array<mmsghdr, kBatchSlots> messages;
    std::array<std::array<std::uint8_t, kFrameBufferSize>, kBatchSlots> slots;
  };

  SendCalls* calls_ = &kernel_send_calls();
  bool probed_ = false;
  bool segmenting_ = true;
  std::size_t count_ = 0;
  std::unique_ptr<Work> work_;
};

}  // namespace vmsdk::uplink
