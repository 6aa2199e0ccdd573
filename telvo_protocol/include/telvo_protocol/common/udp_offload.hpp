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
#include <span>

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
    // Only what lies within the control length was written: a message cut short there claims
    // bytes that hold nothing of this read.
    const auto at = static_cast<std::size_t>(CMSG_DATA(c) - static_cast<unsigned char*>(message.msg_control));
    if (at + sizeof(int) > message.msg_controllen) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    if (size > 0) return std::min(static_cast<std::size_t>(size), length);
  }
  return length;
}

// Calls `each` with every datagram of a glued read of datagrams of `segment` bytes (the last one
// perhaps shorter), in the order they were sent; how many there were. An empty read is one empty
// datagram.
template <typename Byte, typename Each>
std::size_t for_each_datagram(std::span<Byte> read, std::size_t segment, Each&& each) {
  if (read.empty() || segment == 0) {
    each(read);
    return 1;
  }
  std::size_t datagrams = 0;
  for (std::size_t at = 0; at < read.size(); at += segment, ++datagrams) {
    each(read.subspan(at, std::min(segment, read.size() - at)));
  }
  return datagrams;
}

}  // namespace telvo_protocol::udp_offload
