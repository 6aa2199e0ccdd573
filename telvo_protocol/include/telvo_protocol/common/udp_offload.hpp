#pragma once
// The control messages of UDP segmentation offload, for the engine and the test relay alike: a
// send cut by the kernel into datagrams of one size (UDP_SEGMENT), and a read that holds a burst
// of one sender's datagrams glued together (UDP_GRO).
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace telvo_protocol::udp_offload {

// The control message that has the kernel cut a send into datagrams of `segment` bytes each
// (the last one takes what is left). It must outlive the send of the message it is attached to.
class SegmentControl {
 public:
  void attach(msghdr& message, std::uint16_t segment) noexcept {
    buffer_.fill(0);
    message.msg_control = buffer_.data();
    message.msg_controllen = buffer_.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  }

 private:
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> buffer_{};
};

// Room for the one control message a glued read carries: the size of its datagrams. It must
// outlive the read of the message it is attached to.
class GroControl {
 public:
  void attach(msghdr& message) noexcept {
    message.msg_control = buffer_.data();
    message.msg_controllen = buffer_.size();
  }

 private:
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> buffer_{};
};

// The size of the datagrams glued into a read of `length` bytes: the control message's, or the
// whole read when there is none (a datagram that came alone).
inline std::size_t gro_segment_size(msghdr& message, std::size_t length) noexcept {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    if (size > 0) return std::min(static_cast<std::size_t>(size), length);
  }
  return length;
}

}  // namespace telvo_protocol::udp_offload
