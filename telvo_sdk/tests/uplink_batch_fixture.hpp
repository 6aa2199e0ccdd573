#pragma once
// What the tests of the uplink's batches share: a loopback socket in the access server's place,
// and system calls that stand in for the kernel's, recording which road each batch took and
// refusing segmentation or cutting a sendmmsg short on request.
#include "sdk/uplink_batch.hpp"

#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace uplink_batch_fixture {

using Datagram = std::vector<std::uint8_t>;

// Receives what the uplink sends. Without UDP_GRO the kernel hands a segmented send over as the
// datagrams it was cut into, each on its own, which is what an access server sees. The buffer
// holds far more than any test sends at once, so nothing is dropped while the test is not reading.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_GE(fd_, 0);
    const int bytes = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
  }
  ~Sink() { ::close(fd_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::uint16_t port() const { return ntohs(address_.sin_port); }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t address_length() const { return sizeof address_; }

  // What arrived before the first datagram of `marker_size` bytes, in order of arrival. Datagrams
  // from one socket to another on loopback keep their order, so a marker sent after a batch
  // closes it. Fails the test when the marker never comes.
  std::vector<Datagram> until_marker(std::size_t marker_size) {
    std::vector<Datagram> got;
    const bool marked = testing_support::wait_until([&] {
      for (;;) {
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) == marker_size) return true;
        got.emplace_back(buffer_.begin(), buffer_.begin() + n);
      }
    });
    EXPECT_TRUE(marked) << "the marker of " << marker_size << " bytes never arrived";
    return got;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  std::array<std::uint8_t, 65536> buffer_{};
};

// The kernel's calls, watched. Every send is recorded; a segmented send of segments of at least
// `refuse_from` bytes is refused with `refuse_segmentation` when that is set (a route whose MTU
// is below them, or a device or kernel that refuses every size), the probe fails with
// `probe_error` when that is set, and a sendmmsg sends at most `cut_after` of its messages when
// that is set (none: fails with EAGAIN, as a full send buffer does).
class RecordingCalls final : public vmsdk::uplink::SendCalls {
 public:
  struct Call {
    bool segmented = false;
    std::uint16_t segment = 0;  // the segment size of a segmented send
    std::size_t datagrams = 0;  // iovecs of a segmented send, messages of a sendmmsg
    bool operator==(const Call&) const = default;
  };
  static Call segmented(std::uint16_t segment, std::size_t datagrams) { return {true, segment, datagrams}; }
  static Call each(std::size_t datagrams) { return {false, 0, datagrams}; }

  int refuse_segmentation = 0;
  std::uint16_t refuse_from = 0;
  int probe_error = 0;
  std::optional<std::size_t> cut_after;
  std::vector<Call> calls;

  int probe_segmentation(int socket) noexcept override {
    return probe_error != 0 ? probe_error : vmsdk::uplink::kernel_send_calls().probe_segmentation(socket);
  }

  ssize_t send_message(int socket, const msghdr& message, int flags) noexcept override {
    const auto segment = segment_of(message);
    calls.push_back({segment.has_value(), segment.value_or(0), message.msg_iovlen});
    if (segment && refuse_segmentation != 0 && *segment >= refuse_from) {
      errno = refuse_segmentation;
      return -1;
    }
    return vmsdk::uplink::kernel_send_calls().send_message(socket, message, flags);
  }

  int send_messages(int socket, std::span<mmsghdr> messages, int flags) noexcept override {
    calls.push_back(each(messages.size()));
    if (cut_after && *cut_after < messages.size()) {
      if (*cut_after == 0) {
        errno = EAGAIN;
        return -1;
      }
      return vmsdk::uplink::kernel_send_calls().send_messages(socket, messages.first(*cut_after), flags);
    }
    return vmsdk::uplink::kernel_send_calls().send_messages(socket, messages, flags);
  }

 private:
  static std::optional<std::uint16_t> segment_of(const msghdr& message) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_SEGMENT) continue;
      std::uint16_t segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      return segment;
    }
    return std::nullopt;
  }
};

inline std::ostream& operator<<(std::ostream& out, const RecordingCalls::Call& call) {
  return out << (call.segmented ? "segmented(" + std::to_string(call.segment) + ", " : std::string("each("))
             << call.datagrams << ")";
}

}  // namespace uplink_batch_fixture
