#pragma once
// One read from a stream socket is not one frame: a read may carry several frames, or end inside
// one. Each connection keeps a FrameBuffer that cuts the bytes of its reads into frames by their
// length (4 bytes for the kinds without parameters, 5 + P otherwise) and keeps a partial frame
// for the next read.
//
// A refused frame ends the read it came in: after it the stream cannot be trusted to be cut in
// the right places, so the rest of that read is dropped and the next read starts afresh. Pending
// input never exceeds 4,096 bytes; a header announcing a longer frame is refused at once rather
// than waited for.
#include "core_daemon/codec/inner_protocol.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace telvo_gui::core_daemon::inner_protocol {

class FrameBuffer {
 public:
  static constexpr std::size_t kCapacity = kBufferSize;

  // A complete frame (it passed `check_frame`), or why the frame was refused.
  using Frame = expected<std::span<const std::uint8_t>, ConvertError>;

  // Takes the next frame out of `rest`, the part of the current read not yet taken, and
  // advances `rest` past it. Gives nothing once `rest` is used up (a trailing partial frame is
  // kept for the next read). After a refusal `rest` is empty. A frame's view stays valid until
  // the next call, and as long as the read's own bytes are unchanged.
  //
  //   std::span<const std::uint8_t> rest(read_buffer.data(), n);
  //   while (auto frame = buffer.next(rest)) { ... }
  std::optional<Frame> next(std::span<const std::uint8_t>& rest);

  // The same loop, handing each frame of one read to `on_frame`.
  template <typename OnFrame>
  void feed(std::span<const std::uint8_t> read, OnFrame&& on_frame) {
    while (auto frame = next(read)) on_frame(*frame);
  }

  // Bytes of a partial frame waiting for the next read.
  std::size_t pending() const noexcept { return pending_; }

 private:
  std::optional<Frame> refuse(std::span<const std::uint8_t>& rest, ConvertError error);

  std::array<std::uint8_t, kCapacity> partial_{};
  std::size_t pending_ = 0;
};

}  // namespace telvo_gui::core_daemon::inner_protocol
