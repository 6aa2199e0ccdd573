#pragma once
// The uplink's datagrams of one batch on their way out. vmBlockTunWriteBatch seals each packet
// into a slot of its own and hands the batch here, which sends it in the order it was sealed with
// as few system calls as the kernel allows: a run of datagrams of one size goes out as one send
// the kernel cuts into datagrams (UDP_SEGMENT), whatever is left by one sendmmsg. Most of a
// sender's time went into one sendto per datagram; a batch of a bulk flow's equal-size packets
// now costs one or two calls.
//
// A refused segmented send loses nothing: its run goes out by sendmmsg in its place. What the
// refusal says decides how long the road stays closed. A segment the route's MTU cannot carry
// (EINVAL, EMSGSIZE: a PPPoE or tunnelled network joined for a moment) closes it for that size
// and larger ones, while smaller runs still go segmented; a device that cannot checksum one (EIO)
// closes it for every size. Either is tried again after a back-off, and at once on a new
// session or server address. Only a kernel without UDP_SEGMENT keeps it closed for good. A
// change of road is one log line, not one a batch.
#include "clock.hpp"
#include "telvo_protocol/common/udp_offload.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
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
// How long a refused segment size waits before it is tried again: the first wait, doubled for
// each try refused again, up to the longest. A try costs one failed call (the run then leaves by
// sendmmsg), so a second is cheap and soon enough for a network that settles as it is joined;
// a route that keeps a small MTU for hours costs one try a minute. The wait stands in for
// watching the path's MTU, which an unconnected socket cannot read (IP_MTU wants a connected one).
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kLongestRetry{64};

// The system calls a batch leaves by. A test stands in for the kernel here, to refuse
// segmentation or to see which road a batch took.
class SendCalls {
 public:
  virtual ~SendCalls() = default;
  // getsockopt(2) of UDP_SEGMENT: 0, or the errno it failed with.
  virtual int probe_segmentation(int socket) noexcept = 0;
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
  // `clock` times the back-off after a refusal and outlives the batch.
  explicit DatagramBatch(const Clock& clock = BootClock::instance()) noexcept : clock_(&clock) {}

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

  // The session's count of published send parameters, given before each batch: a new count is
  // a new session or path, on which every refused size is tried again.
  void follow_session(std::uint64_t published) noexcept {
    if (published != session_) new_path(published);
  }

  // True while every run goes segmented: false from a refusal until a segmented send of the
  // refused size goes out again or a new session comes, and for good on a kernel without
  // UDP_SEGMENT.
  bool segmenting() const noexcept { return supported_ && refused_from_ == kNoRefusal; }
  // Only between batches.
  void set_calls(SendCalls& calls) noexcept { calls_ = &calls; }

 private:
  static constexpr std::size_t kNoRefusal = std::numeric_limits<std::size_t>::max();

  // How many datagrams from `first` on one segmented send can carry.
  std::size_t run_length(std::size_t first) const noexcept;
  // 0 when the run went out, otherwise the send's error; its datagrams are then still to be sent.
  int send_segmented(int socket, const sockaddr* to, socklen_t to_length, std::size_t first,
                     std::size_t count) noexcept;
  void send_each(int socket, const sockaddr* to, socklen_t to_length, std::size_t first, std::size_t last) noexcept;
  // A segmented send of `segment`-byte datagrams refused with `error` at `now`.
  void refused(std::size_t segment, int error, Clock::time_point now) noexcept;
  // A segmented send went out at or above the refused size: the road is open again.
  void accepted() noexcept;
  void new_path(std::uint64_t published) noexcept;

  struct Work {
    std::array<std::size_t, kBatchSlots> sizes;
    std::array<std::int32_t, kBatchSlots> sent;
    std::array<iovec, kBatchSlots> iov;
    std::array<mmsghdr, kBatchSlots> messages;
    std::array<std::array<std::uint8_t, kFrameBufferSize>, kBatchSlots> slots;
  };

  SendCalls* calls_ = &kernel_send_calls();
  const Clock* clock_;
  bool probed_ = false;
  // False for good once the kernel turns out not to know UDP_SEGMENT.
  bool supported_ = true;
  // Runs of segments of this size or more go by sendmmsg until `retry_at_`, then one of them
  // is tried segmented again; kNoRefusal while every size is taken. A plain size, so that the
  // road of a run costs one comparison while nothing is refused.
  std::size_t refused_from_ = kNoRefusal;
  Clock::time_point retry_at_{};
  Clock::duration retry_after_ = kFirstRetry;
  std::uint64_t session_ = 0;
  std::size_t count_ = 0;
  std::unique_ptr<Work> work_;
};

}  // namespace vmsdk::uplink
