// The batch's roads out: segmented runs, sendmmsg for the rest, and the fall-back between them.
#include "sdk/uplink_batch.hpp"

#include "telvo_protocol/common/log.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace vmsdk::uplink {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk");
  return l;
}

// The errno's text without an allocation, so that naming it cannot fail.
const char* error_text(int error) noexcept {
  const char* text = ::strerrordesc_np(error);
  return text ? text : "unknown error";
}

template <typename... Args>
void note(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    logger().log(level, format, std::forward<Args>(args)...);
  } catch (...) {
    // No memory for the line: the datagrams matter, not the line.
  }
}

class KernelSendCalls final : public SendCalls {
 public:
  int probe_segmentation(int socket) noexcept override {
    int segment = 0;
    socklen_t length = sizeof segment;
    return ::getsockopt(socket, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0 ? 0 : errno;
  }
  ssize_t send_message(int socket, const msghdr& message, int flags) noexcept override {
    return ::sendmsg(socket, &message, flags);
  }
  int send_messages(int socket, std::span<mmsghdr> messages, int flags) noexcept override {
    return ::sendmmsg(socket, messages.data(), static_cast<unsigned>(messages.size()), flags);
  }
};

}  // namespace

SendCalls& kernel_send_calls() noexcept {
  static KernelSendCalls calls;
  return calls;
}

bool refuses_segmentation(int error) noexcept {
  // EIO: the device cannot checksum a segmented send; EINVAL or EMSGSIZE, by the kernel: a
  // segment does not fit the route's MTU, or the whole is more than the kernel will cut;
  // ENOPROTOOPT: no UDP_SEGMENT at all.
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EMSGSIZE;
}

void DatagramBatch::send(int socket, const sockaddr* to, socklen_t to_length) noexcept {
  if (!probed_) {
    // A kernel older than UDP_SEGMENT would not refuse the control message but ignore it, and
    // send a whole run as one datagram; the option it does not know tells it apart before that.
    probed_ = true;
    if (calls_->probe_segmentation(socket) == ENOPROTOOPT) refused(0, ENOPROTOOPT, {});
  }
  for (std::size_t k = 0; k < count_; ++k) {
    work_->iov[k] = iovec{work_->slots[k].data(), work_->sizes[k]};
    work_->sent[k] = -1;
  }
  // Read once a batch at most, and only while a refusal is in force.
  std::optional<Clock::time_point> now;
  const auto time = [&] { return now ? *now : *(now = clock_->now()); };
  // Datagrams before `waiting` have gone out or failed; those from it up to the current run
  // wait for one sendmmsg, which always goes before the next segmented send to keep the order.
  std::size_t waiting = 0;
  std::size_t k = 0;
  while (k < count_ && supported_) {
    const std::size_t run = run_length(k);
    const std::size_t segment = work_->sizes[k];
    // A run of a refused size waits with the others for the sendmmsg until its back-off is over.
    const bool retry = segment >= refused_from_;
    if (run >= 2 && (!retry || time() >= retry_at_)) {
      send_each(socket, to, to_length, waiting, k);
      if (const int error = send_segmented(socket, to, to_length, k, run); error == 0) {
        waiting = k + run;
        if (retry) accepted();
      } else {
        // A run the kernel did not take waits with the datagrams after it: nothing is lost.
        waiting = k;
        if (refuses_segmentation(error)) refused(segment, error, time());
      }
    }
    k += run;
  }
  send_each(socket, to, to_length, waiting, count_);
}

std::size_t DatagramBatch::run_length(std::size_t first) const noexcept {
  const auto& sizes = work_->sizes;
  const std::size_t size = sizes[first];
  std::size_t n = 1;
  std::size_t bytes = size;
  const auto fits = [&](std::size_t next) { return n < kMaxSegments && bytes + next <= kMaxSegmentedBytes; };
  while (first + n < count_ && sizes[first + n] == size && fits(size)) {
    bytes += size;
    ++n;
  }
  // The kernel cuts the last segment short where the bytes end, so one shorter datagram may
  // close a run. Not a lone datagram's: two in one segmented send save nothing over their place
  // in the sendmmsg that carries the singles anyway.
  if (n >= 2 && first + n < count_ && sizes[first + n] < size && fits(sizes[first + n])) ++n;
  return n;
}

int DatagramBatch::send_segmented(int socket, const sockaddr* to, socklen_t to_length, std::size_t first,
                                  std::size_t count) noexcept {
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = to_length;
  message.msg_iov = &work_->iov[first];
  message.msg_iovlen = count;
  SegmentControl control;
  control.attach(message, static_cast<std::uint16_t>(work_->sizes[first]));

  // A UDP send goes out whole or not at all.
  if (calls_->send_message(socket, message, MSG_NOSIGNAL) < 0) return errno;
  for (std::size_t k = first; k < first + count; ++k) work_->sent[k] = static_cast<std::int32_t>(work_->sizes[k]);
  return 0;
}

void DatagramBatch::send_each(int socket, const sockaddr* to, socklen_t to_length, std::size_t first,
                              std::size_t last) noexcept {
  if (first >= last) return;
  const std::size_t n = last - first;
  auto& messages = work_->messages;
  for (std::size_t j = 0; j < n; ++j) {
    messages[j] = mmsghdr{};
    messages[j].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    messages[j].msg_hdr.msg_namelen = to_length;
    messages[j].msg_hdr.msg_iov = &work_->iov[first + j];
    messages[j].msg_hdr.msg_iovlen = 1;
  }
  // As sendto never did, this does not try again: what did not go out stays -1, the failed
  // sendto's result.
  const int sent = calls_->send_messages(socket, std::span(messages.data(), n), MSG_NOSIGNAL);
  if (sent <= 0) return;
  for (std::size_t j = 0; j < static_cast<std::size_t>(sent); ++j)
    work_->sent[first + j] = static_cast<std::int32_t>(messages[j].msg_len);
  if (static_cast<std::size_t>(sent) < n) {
    // The send that failed after others of the call went out left its error on the socket for
    // the next call, and the engine's receive on the same socket would take it for its own.
    // It belongs to a datagram already counted as lost.
    int error = 0;
    socklen_t length = sizeof error;
    (void)::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
  }
}

void DatagramBatch::refused(std::size_t segment, int error, Clock::time_point now) noexcept {
  if (error == ENOPROTOOPT) {
    // No kernel grows the option later: this is the one refusal that holds for good.
    supported_ = false;
    note(spdlog::level::warn, "UDP segmentation unsupported ({}); the uplink sends its batches by sendmmsg from now on",
         error_text(error));
    return;
  }
  const bool was_open = refused_from_ == kNoRefusal;
  // The try after a back-off refused again: whatever refuses it lasts, so the next try waits longer.
  if (!was_open && segment >= refused_from_) retry_after_ = std::min<Clock::duration>(retry_after_ * 2, kLongestRetry);
  // A device that cannot checksum a segmented send refuses every size; a route's MTU, only
  // segments it cannot carry, which are those of this size and larger.
  refused_from_ = error == EIO ? 0 : std::min(refused_from_, segment);
  retry_at_ = now + retry_after_;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_after_).count();
  if (!was_open) {
    note(spdlog::level::debug, "UDP segmentation still refused ({}); next try in {} s", error_text(error), seconds);
  } else if (error == EIO) {
    note(spdlog::level::warn, "UDP segmentation refused ({}); the uplink's runs go by sendmmsg for {} s",
         error_text(error), seconds);
  } else {
    note(spdlog::level::warn,
         "UDP segmentation refused ({}) from {}-byte datagrams up; their runs go by sendmmsg for {} s",
         error_text(error), segment, seconds);
  }
}

void DatagramBatch::accepted() noexcept {
  refused_from_ = kNoRefusal;
  retry_after_ = kFirstRetry;
  note(spdlog::level::info, "UDP segmentation taken again; the uplink's runs go segmented");
}

void DatagramBatch::new_path(std::uint64_t published) noexcept {
  session_ = published;
  retry_after_ = kFirstRetry;
  if (refused_from_ == kNoRefusal) return;
  // What the last path refused may well fit this one; a refusal on it is told anew.
  refused_from_ = kNoRefusal;
  note(spdlog::level::info, "UDP segmentation tried again on a new session or server address");
}

}  // namespace vmsdk::uplink
