// A glued read (UDP_GRO) holds a burst of one sender's datagrams behind a control message that
// gives their size; the engine cuts the read at that size and hands each datagram to the session
// as if it had come alone. The input is a control area (a length byte, then that many bytes, as
// the kernel might fill the room it was given) and the read's bytes. The size must be read from
// within the control area alone and lie between 1 and the read's length, and the cut must give
// back the read whole, in order, every datagram of that size but the last.
#include "telvo_protocol/common/udp_offload.hpp"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t control_length = std::min<std::size_t>(data[0], size - 1);
  // Aligned as the engine's control room is (the allocator's alignment is a header's at least),
  // and no longer than what the kernel says it wrote.
  const auto control = std::make_unique<std::uint8_t[]>(control_length);
  if (control_length != 0) std::memcpy(control.get(), data + 1, control_length);
  std::vector<std::uint8_t> read(data + 1 + control_length, data + size);

  msghdr message{};
  message.msg_control = control.get();
  message.msg_controllen = control_length;
  const std::size_t segment = telvo_protocol::udp_offload::gro_segment_size(message, read.size());
  require(segment <= read.size() && (segment >= 1 || read.empty()));

  std::size_t at = 0;
  const std::size_t count = telvo_protocol::udp_offload::for_each_datagram(
      std::span<std::uint8_t>(read), segment, [&](std::span<std::uint8_t> datagram) {
        require(datagram.data() == read.data() + at || (read.empty() && datagram.empty()));
        require(at + datagram.size() == read.size() ? datagram.size() <= segment || read.empty()
                                                    : datagram.size() == segment);
        at += datagram.size();
      });
  require(at == read.size());
  require(count == (read.empty() ? 1 : (read.size() + segment - 1) / segment));
  return 0;
}
