#pragma once
// The tunnel frame shared with the access servers: a 12-byte masked header, then either a
// control body (2-byte code + payload) or an encrypted packet with its tag. Integers are
// big-endian. Every byte written here is part of the wire contract, including the asymmetries
// (kinds whose value is held in memory but never sent, kinds written with values but read back
// as zero).
//
// Nothing here writes outside the span it is given: a writer whose frame does not fit fails with
// SizeError(bytes needed) and leaves the buffer untouched.
#include "telvo_protocol/error.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace telvo_protocol {

inline constexpr std::size_t kFrameHeaderLength = 12;
inline constexpr std::uint8_t kMaxFrameMask = 62;
// Bit 7 of the flags byte; masks never reach it, so it can be tested on the masked byte.
inline constexpr std::uint8_t kControlFrameFlag = 0x80;
// The one-byte length prefix of KeepaliveRequest::extra and Control0A07::data.
inline constexpr std::size_t kMaxShortPayload = 255;

// A view over the first bytes of a frame. `plain` is true while a header is being written and
// still unmasked, false for every received header and after mask_header. Byte = const uint8_t
// gives a read-only view of a received datagram.
template <typename Byte>
class BasicFrameHeader {
  static_assert(std::is_same_v<std::remove_const_t<Byte>, std::uint8_t>);

 public:
  BasicFrameHeader(std::span<Byte> bytes, bool plain) noexcept : bytes_(bytes), plain_(plain) {}

  // Bytes 1-8. Needs 9 bytes (else SizeError(view size)) and a marker byte of at least 4.
  expected<std::uint64_t, FrameError> ssid() const noexcept;
  // Bytes 10-11, the total frame length. Needs 12 bytes and a marker byte of at least 4.
  expected<std::uint16_t, FrameError> length() const noexcept;
  // Bit 7 of the raw flags byte. Needs 10 bytes.
  expected<bool, FrameError> is_control() const noexcept;

  // Marker := mask * 4 + 1, bytes 1-11 XORed with `mask`. A mask of 0 or above 62 is refused
  // with MaskNotSet; a view under 12 bytes with SizeError. On failure nothing is touched.
  expected<void, FrameError> mask_header(std::uint8_t mask) noexcept requires(!std::is_const_v<Byte>);

  bool plain() const noexcept { return plain_; }
  std::span<Byte> bytes() const noexcept { return bytes_; }

 private:
  expected<std::uint8_t, FrameError> read_mask(std::size_t needed) const noexcept;

  std::span<Byte> bytes_;
  bool plain_;
};

using TelvoFrameHeader = BasicFrameHeader<std::uint8_t>;
using TelvoFrameHeaderView = BasicFrameHeader<const std::uint8_t>;
// Both are instantiated in frame.cpp, member by member.

// The control frame kinds. Their order is that of ExtFrameType's alternatives.
namespace frame_kind {

struct ControlFF01 {
  bool operator==(const ControlFF01&) const = default;
};
struct ControlFF0B {
  bool operator==(const ControlFF0B&) const = default;
};
struct RegisterRequest {
  std::string token;
  bool flag = false;
  bool operator==(const RegisterRequest&) const = default;
};
struct RegisterReply {
  bool operator==(const RegisterReply&) const = default;
};
struct KeepaliveRequest {
  std::uint64_t value = 0;
  std::uint8_t byte1 = 0;
  std::uint8_t byte2 = 0;
  std::optional<std::string> extra;  // at most 255 bytes
  bool operator==(const KeepaliveRequest&) const = default;
};
struct KeepaliveReply {
  std::uint64_t value = 0;
  std::uint16_t word = 0;
  bool operator==(const KeepaliveReply&) const = default;
};
// The value of this and the next three kinds never travels: the wire form is the code alone.
struct DisconnectRequest {
  std::uint64_t value = 0;
  bool operator==(const DisconnectRequest&) const = default;
};
struct DisconnectReply {
  std::uint64_t value = 0;
  bool operator==(const DisconnectReply&) const = default;
};
struct Control0A05 {
  std::uint64_t value = 0;
  bool operator==(const Control0A05&) const = default;
};
struct Control0A0F {
  std::uint64_t value = 0;
  bool operator==(const Control0A0F&) const = default;
};
struct Control0A06 {
  bool operator==(const Control0A06&) const = default;
};
struct Control0A10 {
  bool operator==(const Control0A10&) const = default;
};
struct ReconnectNotice {
  std::uint64_t value = 0;
  bool operator==(const ReconnectNotice&) const = default;
};
struct ControlFFFF {
  bool operator==(const ControlFFFF&) const = default;
};
struct Control640A {
  bool operator==(const Control640A&) const = default;
};
struct Control640C {
  bool operator==(const Control640C&) const = default;
};
struct Control640B {
  bool operator==(const Control640B&) const = default;
};
struct Control0A07 {
  std::vector<std::uint8_t> data;  // at most 255 bytes
  bool operator==(const Control0A07&) const = default;
};
// Any code this side does not know. It has no code and cannot be written.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
// Written with their values, read back with zeros.
struct Control6405 {
  std::uint64_t value = 0;
  bool operator==(const Control6405&) const = default;
};
struct Control6406 {
  std::uint64_t value = 0;
  std::uint64_t value2 = 0;
  bool operator==(const Control6406&) const = default;
};

}  // namespace frame_kind

using ExtFrameType =
    std::variant<frame_kind::ControlFF01, frame_kind::ControlFF0B, frame_kind::RegisterRequest,
                 frame_kind::RegisterReply, frame_kind::KeepaliveRequest, frame_kind::KeepaliveReply,
                 frame_kind::DisconnectRequest, frame_kind::DisconnectReply, frame_kind::Control0A05,
                 frame_kind::Control0A0F, frame_kind::Control0A06, frame_kind::Control0A10, frame_kind::ReconnectNotice,
                 frame_kind::ControlFFFF, frame_kind::Control640A, frame_kind::Control640C, frame_kind::Control640B,
                 frame_kind::Control0A07, frame_kind::Unknown, frame_kind::Control6405, frame_kind::Control6406>;

// The 2-byte control code (category << 8 | sub-code); none for Unknown.
std::optional<std::uint16_t> control_code(const ExtFrameType& kind) noexcept;

// The number of body bytes write_to produces. Unknown: HeaderIdError (it has no code). An extra
// or data over 255 bytes: SizeError carrying its length, since one length byte cannot hold it.
expected<std::size_t, FrameError> body_length(const ExtFrameType& kind) noexcept;

// Writes code and payload from out[0] (the byte after the header) and returns the body length.
// Fails as body_length does, or with SizeError(body length) when `out` is shorter; in either case
// nothing is written.
expected<std::size_t, FrameError> write_to(const ExtFrameType& kind, std::span<std::uint8_t> out) noexcept;

// Reads a control body (everything after the header). Never fails: short or malformed payloads
// give zero fields or Unknown; so does a body shorter than its 2 code bytes. Allocates only for
// the kinds that carry a text or bytes.
ExtFrameType from_buffer(std::span<const std::uint8_t> body);

// Writes one outgoing frame from the first byte of `buffer`: body at offset 12, flags, ssid,
// length, then masking. The control-frame writers OR their flag bits into byte 9, so the
// buffer's first 12 bytes must start zeroed. A bad mask (MaskNotSet) or a frame that does not
// fit the buffer or the 16-bit length (SizeError carrying the frame length) is refused before
// anything is written.
struct PacketBuilder {
  std::optional<std::uint64_t> sequence;  // only disconnect_request needs it
  std::span<std::uint8_t> buffer;
  std::uint64_t ssid = 0;
  std::uint8_t mask = 0;  // 1..62

  // Body RegisterRequest{token, flag}; returns the frame length, token length + 15.
  expected<std::size_t, FrameError> register_request(std::string_view token, bool flag) noexcept;

  // Body DisconnectRequest{sequence}, which is the code alone; returns 14. NeedSequenceNumber
  // without a sequence.
  expected<std::size_t, FrameError> disconnect_request() noexcept;

  // Body `kind` (the session sends a KeepaliveRequest); flags 0x80 | low | high where low is
  // 0x01..0x04 for flag_low 0..3 (a larger flag_low adds no low bit) and high is 0x08, or 0x10
  // when flag_high is set. Returns 12 + the kind's body length.
  expected<std::size_t, FrameError> keepalive_request(const ExtFrameType& kind, bool flag_high,
                                                      std::uint8_t flag_low) noexcept;

  // The header of a data frame whose body the caller places after byte 11: flags =
  // (qos_class << 5) & 0x60, length = payload_len + extra_len + 12 cut to 16 bits. Needs only
  // the 12 header bytes in `buffer` and assigns all of them, so they need not start zeroed.
  expected<void, FrameError> fill_proxy_header(std::size_t payload_len, std::size_t extra_len,
                                               std::uint8_t qos_class) noexcept;
};

}  // namespace telvo_protocol
