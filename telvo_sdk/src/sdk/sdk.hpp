#pragma once
// The SDK object behind a handle of vmsdk.h. It keeps only what the synchronous calls need: the
// sending end of the engine's message queue, the last-error text, the first handle of the tunnel
// socket and the uplink's records. Its threads own everything else, so when they end after a
// Destroy the threads, the runtime and the queues are gone while the object and its handle stay
// usable; Destroy closes the socket itself.
#include "clock.hpp"
#include "errors.hpp"
#include "session_shell.hpp"
#include "sdk/channel.hpp"
#include "sdk/engine_thread.hpp"
#include "sdk/message.hpp"
#include "sdk/qos_slot.hpp"
#include "sdk/settings.hpp"
#include "sdk/uplink_batch.hpp"
#include "shared.hpp"
#include "vmsdk.h"

#include "telvo_protocol/common/expected.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace vmsdk {

// Which of the object's threads have ended; a test waits on it to see the release happen.
class StopState {
 public:
  void engine_ended();
  void worker_ended();
  void runtime_released();
  // Whether the engine thread and the account-API thread have ended and the runtime's threads
  // have been joined, waiting at most `timeout`.
  bool wait_released(std::chrono::milliseconds timeout);
  bool released();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool engine_ = false;
  bool worker_ = false;
  bool runtime_ = false;
};

// What the uplink returns in place of a byte count; the values are vmBlockTunWrite's results.
enum class UplinkResult : std::int32_t {
  BadArguments = -1,     // null packet or length 0
  PoisonedSession = -2,  // UdpSendInfo's lock is poisoned
  SendFailed = -3,
  CipherError = -4,
  NoTag = -5,            // the cipher sealed nothing ("plain")
  ReportNotPosted = -6,  // sent, but the engine's queue is closed
  // A packet that cannot fit one frame; refused before it is copied. The other codes stay as the
  // host knows them, so this takes an unused one.
  PacketTooLarge = -7,
  NoSession = -8,
  UnreadablePacket = -10,
  Dropped = 0,  // a destination in the disable-routes set
};

// The datagram's size in bytes, or why none was sent.
using UplinkOutcome = telvo_protocol::expected<std::int32_t, UplinkResult>;

// The C result: the byte count as it is, or the result's own value.
constexpr std::int32_t to_c_result(const UplinkOutcome& outcome) noexcept {
  return outcome ? *outcome : static_cast<std::int32_t>(outcome.error());
}

namespace uplink {
// Traffic reports go out at most this often instead of one message per packet.
inline constexpr std::chrono::milliseconds kReportInterval{100};
}  // namespace uplink

class SDK {
 public:
  // The whole start-up, on the caller's thread. Texts are the NUL-terminated strings given to
  // vmCreateSDK; a failure releases everything made so far and returns its reason.
  static telvo_protocol::expected<std::unique_ptr<SDK>, Error> init(
      const char* platform, const char* device_name, const char* uuid, const char* client_version, bool is_en,
      void* keepalive_user_data, VmKeepAliveCallback keepalive, SdkSettings settings = {});

  // Handles are never released through the C interface; this runs only for objects a test owns.
  // It stops the threads if that has not happened and waits for them.
  ~SDK();
  SDK(const SDK&) = delete;
  SDK& operator=(const SDK&) = delete;

  // Posts without waiting; false once the object has been stopped or the engine has ended.
  bool post(Message message);
  // Empties the last-error text (left alone when its lock is poisoned).
  void clear_last_error();
  // The text, or absent when its lock is poisoned.
  std::optional<std::string> last_error() const;
  // Posts Destroy the first time and closes the object's socket; later calls do nothing. A post
  // that fails by an exception counts as not made, so the next call tries again. The uplink then
  // answers NoSession.
  void destroy() noexcept;
  bool destroyed() const { return destroyed_.load(std::memory_order_acquire); }

  // The uplink: one TUN packet becomes one sealed data frame sent to the session's access
  // server. Returns the datagram's size, or why nothing was sent (Dropped for a packet the
  // disable-routes set holds back). Only one thread may call it at a time: the frame buffer, the
  // sent-bytes counter and the report time are plain fields.
  UplinkOutcome block_tun_write(const std::uint8_t* packet, std::uint32_t length);
  // The batch entry: results[i] is the C result block_tun_write would give packets[i] sent in
  // turn. Runs of equal-size datagrams leave as segmented sends, the rest by sendmmsg. Returns
  // the number of packets handled: `count`, or INT32_MAX when it is more. The same one caller at
  // a time as block_tun_write, whose fields it shares.
  std::int32_t block_tun_write_batch(const std::uint8_t* const* packets, const std::uint32_t* lengths,
                                     std::uint32_t count, std::int32_t* results);
  // Test seam: the system calls batches leave by (the kernel's unless a test gives others), to
  // be set while no uplink call runs; and whether segmented sends are still in use.
  void set_send_calls_for_testing(uplink::SendCalls& calls) { batch_.set_calls(calls); }
  bool uplink_segmenting() const { return batch_.segmenting(); }

  bool wait_released(std::chrono::milliseconds timeout) { return stop_->wait_released(timeout); }
  // -1 once stopped.
  int socket_fd() const { return socket_fd_.load(std::memory_order_acquire); }
  std::uint16_t local_port() const;
  const SharedPtr<std::string>& last_error_record() const { return last_error_; }
  const SharedPtr<inner::UdpSendInfo>& send_info() const { return send_info_; }
  const SharedPtr<QosTable>& qos_table() const { return qos_; }
  const SharedPtr<DisableRoutesSet>& disable_routes() const { return disable_routes_; }

 private:
  SDK() = default;
  void close_socket() noexcept;
  // The socket to send into, or -1 when `session` is none or the object has been stopped.
  int session_socket(const inner::UdpSendInfo& session) const noexcept;
  // Checks, classifies and seals `packet` into `frame` as one data frame of `session`: the
  // datagram's size, or why there is none. The arguments have passed the checks before the lock.
  UplinkOutcome seal(const std::uint8_t* packet, std::uint32_t length, const inner::UdpSendInfo& session,
                     std::span<std::uint8_t, uplink::kFrameBufferSize> frame);
  // Counts a datagram sent at `now` and posts the count once the report interval is over.
  UplinkOutcome count_sent(std::int32_t bytes, Clock::time_point now);
  // One piece of a batch, at most kBatchSlots packets.
  void write_piece(const std::uint8_t* const* packets, const std::uint32_t* lengths, std::size_t count,
                   std::int32_t* results);

  Sender<Message> messages_;
  SharedPtr<std::string> last_error_;
  // Written under UdpSendInfo's write lock, read by the uplink under its read lock.
  std::atomic<int> socket_fd_{-1};
  SharedPtr<inner::UdpSendInfo> send_info_;
  SharedPtr<QosTable> qos_;
  SharedPtr<DisableRoutesSet> disable_routes_;
  // The uplink's own fields. The frame buffer lives here rather than on the caller's stack so that
  // a host thread with a small stack is not charged for it; it is reused by every call.
  std::array<std::uint8_t, uplink::kFrameBufferSize> frame_{};
  // The batch entry's slots and its road out; the socket's refusal of segmentation is kept here.
  uplink::DatagramBatch batch_;
  // Lives as long as the object; a flow's name, once read, serves its later packets.
  ServerNameCache server_names_;
  const Clock* clock_ = &process_clock();
  Clock::time_point last_traffic_report_{};
  std::uint64_t sent_bytes_ = 0;
  std::shared_ptr<StopState> stop_;
  std::atomic<bool> destroyed_{false};
};

}  // namespace vmsdk
