#pragma once
// The SDK object behind a handle of vmsdk.h. It keeps only what the synchronous calls need: the
// sending end of the engine's message queue, the last-error text, the first handle of the tunnel
// socket and the uplink's state. Its threads own everything else, so when they end after a
// Destroy the threads, the runtime and the queues are gone while the object and its handle stay
// usable.
//
// The host makes one object per window and keeps every one for its whole life, so the object is
// split in two: the handle proper, a few words that answer every call after a Destroy, and the
// uplink's state (buffers, the server-name cache, its shares of the engine's tables), which
// Destroy releases, with its end of the engine's queue. What a destroyed handle keeps is the
// handle, the last-error text, the session record whose lock guards the uplink and the stop
// state: a few hundred bytes.
#include "clock.hpp"
#include "common/channel.hpp"
#include "common/settings.hpp"
#include "errors.hpp"
#include "session_shell.hpp"
#include "sdk/engine_thread.hpp"
#include "sdk/message.hpp"
#include "sdk/qos_slot.hpp"
#include "sdk/uplink_batch.hpp"
#include "shared.hpp"
#include "vmsdk.h"

#include "telvo_protocol/common/expected.hpp"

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
  // Posts Destroy the first time, closes the object's socket and releases the uplink's state;
  // later calls do nothing. A post that fails by an exception counts as not made, so the next
  // call tries again. The uplink then answers NoSession.
  void destroy() noexcept;
  bool destroyed() const { return destroyed_.load(std::memory_order_acquire); }
  // Whether the connects posted from now on ask for the TUN-write callback's NULL/0 call after
  // each pass; any host thread may set it.
  void set_tun_write_pass_end(bool on) { tun_write_pass_end_.store(on, std::memory_order_relaxed); }
  bool tun_write_pass_end() const { return tun_write_pass_end_.load(std::memory_order_relaxed); }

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
  // be set while no uplink call runs; and whether every run goes segmented, no refusal holding
  // any size back. Both only before destroy().
  void set_send_calls_for_testing(uplink::SendCalls& calls);
  bool uplink_segmenting() const;

  bool wait_released(std::chrono::milliseconds timeout) { return stop_->wait_released(timeout); }
  // -1 once stopped.
  int socket_fd() const { return socket_fd_.load(std::memory_order_acquire); }
  std::uint16_t local_port() const;
  const SharedPtr<std::string>& last_error_record() const { return last_error_; }
  const SharedPtr<inner::UdpSendInfo>& send_info() const { return send_info_; }
  // The uplink's shares of the engine's tables; only before destroy(), which lets go of them.
  const SharedPtr<QosTable>& qos_table() const;
  const SharedPtr<DisableRoutesSet>& disable_routes() const;

 private:
  // The uplink's own state; defined in sdk/uplink.hpp.
  struct Uplink;

  SDK();
  // Ends the session the uplink sees, closes the object's socket and releases the uplink's
  // state, all under UdpSendInfo's write lock.
  void release_uplink() noexcept;
  // The socket to send into, or -1 when `session` is none or the object has been stopped.
  int session_socket(const inner::UdpSendInfo& session) const noexcept;
  // Checks, classifies and seals `packet` into `frame` as one data frame of `session`: the
  // datagram's size, or why there is none. The arguments have passed the checks before the lock.
  UplinkOutcome seal(Uplink& state, const std::uint8_t* packet, std::uint32_t length,
                     const inner::UdpSendInfo& session, std::span<std::uint8_t, uplink::kFrameBufferSize> frame);
  // Counts a datagram sent at `now` and posts the count once the report interval is over.
  UplinkOutcome count_sent(Uplink& state, std::int32_t bytes, Clock::time_point now);
  // One piece of a batch, at most kBatchSlots packets.
  void write_piece(const std::uint8_t* const* packets, const std::uint32_t* lengths, std::size_t count,
                   std::int32_t* results);

  std::atomic<bool> destroyed_{false};
  std::atomic<bool> tun_write_pass_end_{false};
  // Written under UdpSendInfo's write lock, read by the uplink under its read lock.
  std::atomic<int> socket_fd_{-1};
  // Posts under way, on any of the host's threads. A post counts itself in before it looks at
  // destroyed_, so destroy() lets go of `messages_` only once no post can still be using it.
  std::atomic<std::uint32_t> posting_{0};
  Sender<Message> messages_;
  SharedPtr<std::string> last_error_;
  // Its lock is the uplink's too: every uplink call holds the read lock from its session check to
  // its send, and destroy() closes the socket and releases `uplink_` under the write lock. A call
  // that finds the socket gone answers NoSession before it looks at `uplink_`, so the hot path
  // pays for nothing it did not already take.
  SharedPtr<inner::UdpSendInfo> send_info_;
  std::unique_ptr<Uplink> uplink_;
  std::shared_ptr<StopState> stop_;
};

}  // namespace vmsdk
