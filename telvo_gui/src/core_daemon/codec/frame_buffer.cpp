#include "core_daemon/codec/frame_buffer.hpp"

#include "telvo_protocol/common/byte_order.hpp"

#include <algorithm>

namespace telvo_gui::core_daemon::inner_protocol {
namespace {

// The length of the frame that starts with `head`, as soon as its first bytes tell: nothing
// while they do not yet, a refusal as soon as they cannot start a frame we would take.
expected<std::optional<std::size_t>, ConvertError> frame_length(std::span<const std::uint8_t> head) {
  if (!head.empty() && head[0] != kFrameMagic) return tl::make_unexpected(ConvertError::IDError);
  if (head.size() < 4) return std::optional<std::size_t>{};
  const std::size_t p = telvo_protocol::byte_order::load16(head, 1);
  const std::size_t length = carries_parameters(head[3]) ? 5 + p : 4;
  if (length > FrameBuffer::kCapacity) return tl::make_unexpected(ConvertError::SizeError);
  return std::optional<std::size_t>{length};
}

}  // namespace

std::optional<FrameBuffer::Frame> FrameBuffer::refuse(std::span<const std::uint8_t>& rest, ConvertError error) {
  rest = {};
  pending_ = 0;
  return Frame{tl::make_unexpected(error)};
}

std::optional<FrameBuffer::Frame> FrameBuffer::next(std::span<const std::uint8_t>& rest) {
  if (pending_ > 0) {
    // Complete the partial frame from the new bytes: first its header, then its body.
    auto length = frame_length(std::span(partial_).first(pending_));
    if (!length) return refuse(rest, length.error());
    while (!*length && !rest.empty()) {
      partial_[pending_++] = rest.front();
      rest = rest.subspan(1);
      length = frame_length(std::span(partial_).first(pending_));
      if (!length) return refuse(rest, length.error());
    }
    if (!*length) return std::nullopt;
    const std::size_t take = std::min(**length - pending_, rest.size());
    std::copy_n(rest.begin(), take, partial_.begin() + static_cast<std::ptrdiff_t>(pending_));
    pending_ += take;
    rest = rest.subspan(take);
    if (pending_ < **length) return std::nullopt;
    const auto frame = std::span<const std::uint8_t>(partial_).first(pending_);
    pending_ = 0;
    if (auto checked = check_frame(frame); !checked) return refuse(rest, checked.error());
    return Frame{frame};
  }

  if (rest.empty()) return std::nullopt;
  const auto length = frame_length(rest);
  if (!length) return refuse(rest, length.error());
  if (!*length || **length > rest.size()) {
    std::copy(rest.begin(), rest.end(), partial_.begin());
    pending_ = rest.size();
    rest = {};
    return std::nullopt;
  }
  const auto frame = rest.first(**length);
  rest = rest.subspan(**length);
  if (auto checked = check_frame(frame); !checked) return refuse(rest, checked.error());
  return Frame{frame};
}

}  // namespace telvo_gui::core_daemon::inner_protocol
