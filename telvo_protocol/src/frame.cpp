// The tunnel frame: the header view and masking, the control kinds' reading and writing, the frame writer.
#include "telvo_protocol/frame.hpp"

#include "telvo_protocol/common/byte_order.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <algorithm>
#include <limits>

namespace telvo_protocol {
namespace {

namespace fk = frame_kind;

// Header layout: byte 0 carries the mask, bytes 1 to 8 the ssid, byte 9 the flags, bytes 10 and 11
// the frame length. kSsidEnd is one past the ssid, so it equals kFlagsOffset.
constexpr std::size_t kSsidEnd = 9;
constexpr std::size_t kFlagsOffset = 9;
constexpr std::size_t kLengthOffset = 10;
constexpr std::size_t kCodeLength = 2;
// The header stores the length in 16 bits, so a control frame, header included, may take at most
// 65535 bytes.
constexpr std::size_t kMaxFrameLength = std::numeric_limits<std::uint16_t>::max();

// Appends bytes to the body while it is being written; the caller has checked the room.
class BodyWriter {
 public:
  // Holds a view and a position only. No method checks bounds, so the span must already be known
  // to fit the whole body.
  explicit BodyWriter(std::span<std::uint8_t> out) noexcept : out_(out) {}
  void code(std::uint16_t c) noexcept { be16(c); }
  void be16(std::uint16_t v) noexcept {
    byte_order::store16(out_, pos_, v);
    pos_ += 2;
  }
  void be64(std::uint64_t v) noexcept {
    byte_order::store64(out_, pos_, v);
    pos_ += 8;
  }
  void byte(std::uint8_t b) noexcept { out_[pos_++] = b; }
  void bytes(std::span<const std::uint8_t> b) noexcept {
    std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ += b.size();
  }
  std::size_t written() const noexcept { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// The result points into the string's own storage, which must stay alive while the span is in use.
std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// These two repeat entries 2 and 6 of kCodes for the builder methods that write without making a
// variant; both places must change together.
constexpr std::uint16_t kRegisterRequestCode = 0x0A02;
constexpr std::uint16_t kDisconnectRequestCode = 0x0A04;

// Register requests are written from a string_view so that the builder need not copy the token
// into a RegisterRequest first.
constexpr std::size_t register_body_length(std::string_view token) noexcept {
  // Two code bytes, the token and one flag byte: a 64-byte token makes a 67-byte body.
  return token.size() + 3;
}

void write_register_payload(BodyWriter& w, std::string_view token, bool flag) noexcept {
  w.bytes(as_bytes(token));
  // The flag travels as 2 for true and 1 for false; read_0a takes only 2 as true.
  w.byte(flag ? 2 : 1);
}

// Code of each kind, indexed by the variant's alternative; Unknown's slot is never used.
constexpr std::uint16_t kCodes[] = {
    0xFF01, 0xFF0B, 0x0A02, 0x0A0C, 0x0A03, 0x0A0D, 0x0A04, 0x0A0E, 0x0A05, 0x0A0F, 0x0A06,
    0x0A10, 0x0AD8, 0xFFFF, 0x640A, 0x640C, 0x640B, 0x0A07, 0x0000, 0x6405, 0x6406,
};
static_assert(std::size(kCodes) == std::variant_size_v<ExtFrameType>);
// Inserting an alternative before Unknown shifts this index. The assertion below catches that,
// while the one above only compares the counts, so the order of the codes has to be kept by hand.
constexpr std::size_t kUnknownIndex = 18;
static_assert(std::is_same_v<std::variant_alternative_t<kUnknownIndex, ExtFrameType>, fk::Unknown>);

// Gives the full body size, code included. write_to relies on it as its only bounds check, so each
// overload must agree byte for byte with its counterpart in PayloadWriter.
struct LengthOf {
  expected<std::size_t, FrameError> operator()(const fk::RegisterRequest& k) const noexcept {
    return register_body_length(k.token);
  }
  expected<std::size_t, FrameError> operator()(const fk::KeepaliveRequest& k) const noexcept {
    // Code 2, value 8 and two single bytes make 12. An extra text adds a length byte even when it
    // is empty, so five characters give 18.
    if (!k.extra) return 12;
    // The length goes out in one byte, and this limit keeps the cast in PayloadWriter from cutting
    // it. The error carries the size of the refused text, not that of the body.
    if (k.extra->size() > kMaxShortPayload) return make_unexpected(FrameError::size_error(k.extra->size()));
    return 13 + k.extra->size();
  }
  expected<std::size_t, FrameError> operator()(const fk::KeepaliveReply&) const noexcept { return 12; }
  expected<std::size_t, FrameError> operator()(const fk::ReconnectNotice&) const noexcept { return 10; }
  expected<std::size_t, FrameError> operator()(const fk::Control0A07& k) const noexcept {
    if (k.data.size() > kMaxShortPayload) return make_unexpected(FrameError::size_error(k.data.size()));
    return 3 + k.data.size();
  }
  expected<std::size_t, FrameError> operator()(const fk::Unknown&) const noexcept {
    // Unknown has no code to write, so it fails here, before write_to looks up its unused slot in
    // kCodes.
    return make_unexpected(FrameError::Kind::HeaderIdError);
  }
  expected<std::size_t, FrameError> operator()(const fk::Control6405&) const noexcept { return 10; }
  expected<std::size_t, FrameError> operator()(const fk::Control6406&) const noexcept { return 18; }
  // Every other kind, including the four whose value stays in memory, is its code alone.
  template <typename K>
  expected<std::size_t, FrameError> operator()(const K&) const noexcept {
    return kCodeLength;
  }
};

// Writes the payload after the code; the room has been checked.
struct PayloadWriter {
  BodyWriter& w;
  void operator()(const fk::RegisterRequest& k) const noexcept { write_register_payload(w, k.token, k.flag); }
  void operator()(const fk::KeepaliveRequest& k) const noexcept {
    w.be64(k.value);
    w.byte(k.byte1);
    w.byte(k.byte2);
    // An absent extra writes nothing, whereas an empty one writes a zero length byte. That byte is
    // what lets read_keepalive tell the two apart.
    if (k.extra) {
      w.byte(static_cast<std::uint8_t>(k.extra->size()));
      w.bytes(as_bytes(*k.extra));
    }
  }
  void operator()(const fk::KeepaliveReply& k) const noexcept {
    w.be64(k.value);
    w.be16(k.word);
  }
  void operator()(const fk::ReconnectNotice& k) const noexcept { w.be64(k.value); }
  void operator()(const fk::Control0A07& k) const noexcept {
    w.byte(static_cast<std::uint8_t>(k.data.size()));
    w.bytes(k.data);
  }
  void operator()(const fk::Control6405& k) const noexcept { w.be64(k.value); }
  void operator()(const fk::Control6406& k) const noexcept {
    w.be64(k.value);
    w.be64(k.value2);
  }
  template <typename K>
  void operator()(const K&) const noexcept {}
};

// Reads as far as the body reaches and never rejects it: missing fields keep their defaults. With
// 11 bytes the value is taken, but neither single byte is.
fk::KeepaliveRequest read_keepalive(std::span<const std::uint8_t> body) {
  fk::KeepaliveRequest k;
  if (body.size() < 10) return k;
  k.value = byte_order::load64(body, 2);
  if (body.size() < 12) return k;
  k.byte1 = body[10];
  k.byte2 = body[11];
  if (body.size() < 13) return k;
  const std::size_t n = body[12];
  // An extra whose announced length runs past the body is dropped, while the fields before it
  // stay. The subtraction cannot wrap, as at least 13 bytes are present here.
  if (body.size() - 13 >= n) k.extra = utf8::decode_lossy(body.subspan(13, n));
  return k;
}

// Same leniency as read_keepalive: 10 bytes yield the value alone, and the word needs all 12.
fk::KeepaliveReply read_keepalive_reply(std::span<const std::uint8_t> body) noexcept {
  fk::KeepaliveReply k;
  if (body.size() < 10) return k;
  k.value = byte_order::load64(body, 2);
  if (body.size() >= 12) k.word = byte_order::load16(body, 10);
  return k;
}

ExtFrameType read_0a(std::uint8_t sub, std::span<const std::uint8_t> body) {
  switch (sub) {
    case 0x02: {
      // The token is always 64 bytes on this side of the wire; anything shorter is not a
      // registration we understand.
      constexpr std::size_t kTokenLength = 64;
      // Two code bytes, 64 token bytes and the flag require 67 bytes; further bytes are ignored.
      // The writer takes a token of any length, but only a 64-byte one is read back unchanged in
      // length.
      if (body.size() < 2 + kTokenLength + 1) return fk::Unknown{};
      return fk::RegisterRequest{utf8::decode_lossy(body.subspan(2, kTokenLength)), body[2 + kTokenLength] == 2};
    }
    case 0x03:
      return read_keepalive(body);
    case 0x04:
      return fk::DisconnectRequest{};
    case 0x05:
      return fk::Control0A05{};
    case 0x06:
      return fk::Control0A06{};
    case 0x07: {
      if (body.size() < 3) return fk::Unknown{};
      const std::size_t n = body[2];
      // Unlike a keepalive's extra, a cut-off payload here turns the whole control into Unknown.
      // Size 3 with a length byte of 0 is valid and gives empty data.
      if (body.size() - 3 < n) return fk::Unknown{};
      const auto data = body.subspan(3, n);
      return fk::Control0A07{std::vector<std::uint8_t>(data.begin(), data.end())};
    }
    case 0x0C:
      return fk::RegisterReply{};
    case 0x0D:
      return read_keepalive_reply(body);
    case 0x0E:
      return fk::DisconnectReply{};
    case 0x0F:
      return fk::Control0A0F{};
    case 0x10:
      return fk::Control0A10{};
    case 0xD8:
      // A notice too short for its value is still a notice, with value 0.
      return fk::ReconnectNotice{body.size() < 10 ? 0 : byte_order::load64(body, 2)};
    default:
      return fk::Unknown{};
  }
}

// Only the second code byte is passed in, so bytes after the code play no part in the result.
ExtFrameType read_64(std::uint8_t sub) noexcept {
  switch (sub) {
    case 0x05:
      return fk::Control6405{};
    case 0x06:
      return fk::Control6406{};
    case 0x0A:
      return fk::Control640A{};
    case 0x0B:
      return fk::Control640B{};
    case 0x0C:
      return fk::Control640C{};
    default:
      return fk::Unknown{};
  }
}

ExtFrameType read_ff(std::uint8_t sub) noexcept {
  switch (sub) {
    case 0x01:
      return fk::ControlFF01{};
    case 0x0B:
      return fk::ControlFF0B{};
    case 0xFF:
      return fk::ControlFFFF{};
    default:
      return fk::Unknown{};
  }
}

}  // namespace

// ---- header view ----

template <typename Byte>
expected<std::uint8_t, FrameError> BasicFrameHeader<Byte>::read_mask(std::size_t needed) const noexcept {
  // Size errors from the header view report the bytes present; those from the frame writer report
  // the bytes needed.
  if (bytes_.size() < needed) return make_unexpected(FrameError::size_error(bytes_.size()));
  // The mask sits in the upper six bits of byte 0, so a value below 4 means mask zero. This is
  // checked for a plain header too, even though its fields are then read with mask 0.
  if (bytes_[0] < 4) return make_unexpected(FrameError::Kind::MaskNotSet);
  return plain_ ? std::uint8_t{0} : static_cast<std::uint8_t>(bytes_[0] >> 2);
}

template <typename Byte>
expected<std::uint64_t, FrameError> BasicFrameHeader<Byte>::ssid() const noexcept {
  const auto mask = read_mask(kSsidEnd);
  if (!mask) return make_unexpected(mask.error());
  std::uint64_t v = 0;
  // Each byte is unmasked before it is shifted in, most significant first, matching the order in
  // which the writer stores the ssid.
  for (std::size_t i = 1; i < kSsidEnd; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes_[i] ^ *mask);
  return v;
}

template <typename Byte>
expected<std::uint16_t, FrameError> BasicFrameHeader<Byte>::length() const noexcept {
  const auto mask = read_mask(kFrameHeaderLength);
  if (!mask) return make_unexpected(mask.error());
  const unsigned hi = bytes_[kLengthOffset] ^ *mask;
  const unsigned lo = bytes_[kLengthOffset + 1] ^ *mask;
  return static_cast<std::uint16_t>(hi << 8 | lo);
}

template <typename Byte>
expected<bool, FrameError> BasicFrameHeader<Byte>::is_control() const noexcept {
  // The flags byte is tested as it stands, with no unmasking and no demand for a mask. The answer
  // holds on a masked header as long as permitted masks leave the kControlFrameFlag bit alone.
  if (bytes_.size() <= kFlagsOffset) return make_unexpected(FrameError::size_error(bytes_.size()));
  return (bytes_[kFlagsOffset] & kControlFrameFlag) != 0;
}

template <typename Byte>
expected<void, FrameError> BasicFrameHeader<Byte>::mask_header(std::uint8_t mask) noexcept
    requires(!std::is_const_v<Byte>) {
  if (bytes_.size() < kFrameHeaderLength) return make_unexpected(FrameError::size_error(bytes_.size()));
  if (mask == 0 || mask > kMaxFrameMask) return make_unexpected(FrameError::Kind::MaskNotSet);
  // Mask 5 is stored as 21, and read_mask gets it back as 21 >> 2 = 5. The low bit is set along
  // with it.
  bytes_[0] = static_cast<std::uint8_t>(mask * 4 + 1);
  // The fields must be plain when this runs: XOR with the same mask a second time would undo it.
  // Clearing plain_ afterwards makes later reads through this view unmask again.
  for (std::size_t i = 1; i < kFrameHeaderLength; ++i) bytes_[i] ^= mask;
  plain_ = false;
  return {};
}

// Member by member: instantiating the whole read-only class would make some compilers
// instantiate mask_header too, whose constraint excludes it.
template expected<std::uint64_t, FrameError> BasicFrameHeader<std::uint8_t>::ssid() const noexcept;
template expected<std::uint16_t, FrameError> BasicFrameHeader<std::uint8_t>::length() const noexcept;
template expected<bool, FrameError> BasicFrameHeader<std::uint8_t>::is_control() const noexcept;
template expected<std::uint64_t, FrameError> BasicFrameHeader<const std::uint8_t>::ssid() const noexcept;
template expected<std::uint16_t, FrameError> BasicFrameHeader<const std::uint8_t>::length() const noexcept;
template expected<bool, FrameError> BasicFrameHeader<const std::uint8_t>::is_control() const noexcept;
template expected<void, FrameError> BasicFrameHeader<std::uint8_t>::mask_header(std::uint8_t) noexcept;

// ---- control kinds ----

std::optional<std::uint16_t> control_code(const ExtFrameType& kind) noexcept {
  // The slot for Unknown holds 0x0000, which must not pass for a real code, hence the empty
  // optional.
  if (kind.index() == kUnknownIndex) return std::nullopt;
  return kCodes[kind.index()];
}

expected<std::size_t, FrameError> body_length(const ExtFrameType& kind) noexcept {
  return std::visit(LengthOf{}, kind);
}

expected<std::size_t, FrameError> write_to(const ExtFrameType& kind, std::span<std::uint8_t> out) noexcept {
  const auto length = body_length(kind);
  if (!length) return length;
  // The size is settled before the first byte, so a refused write leaves the output untouched.
  if (out.size() < *length) return make_unexpected(FrameError::size_error(*length));
  BodyWriter w(out);
  w.code(kCodes[kind.index()]);
  std::visit(PayloadWriter{w}, kind);
  return w.written();
}

// Never fails: a short body or an unfamiliar code becomes Unknown. The first code byte picks the
// family and the second the kind, so 0x0A 0x03 goes through read_0a to read_keepalive.
ExtFrameType from_buffer(std::span<const std::uint8_t> body) {
  if (body.size() < kCodeLength) return fk::Unknown{};
  switch (body[0]) {
    case 0x0A:
      return read_0a(body[1], body);
    case 0x64:
      return read_64(body[1]);
    case 0xFF:
      return read_ff(body[1]);
    default:
      return fk::Unknown{};
  }
}

// ---- frame writer ----

namespace {

// The common checks of every writer, made before any byte is written.
expected<void, FrameError> check_frame(std::span<const std::uint8_t> buffer, std::uint8_t mask,
                                       std::size_t frame_length) noexcept {
  // Both limits report the length the frame would need, whether it exceeds the 16-bit field or
  // just the buffer.
  if (frame_length > kMaxFrameLength || buffer.size() < frame_length)
    return make_unexpected(FrameError::size_error(frame_length));
  if (mask == 0 || mask > kMaxFrameMask) return make_unexpected(FrameError::Kind::MaskNotSet);
  return {};
}

// Flags, ssid, length and masking of a control frame whose body is in place.
expected<std::size_t, FrameError> finish_control(std::span<std::uint8_t> buffer, std::uint64_t ssid, std::uint8_t mask,
                                                 std::uint8_t flags, std::size_t frame_length) noexcept {
  // Flags are ORed in, so bits already set in this byte stay in the frame; fill_proxy_header
  // assigns the byte instead.
  buffer[kFlagsOffset] |= flags;
  byte_order::store64(buffer, 1, ssid);
  byte_order::store16(buffer, kLengthOffset, static_cast<std::uint16_t>(frame_length));
  TelvoFrameHeader header(buffer, true);
  // Masking comes last because it XORs the fields stored above. It covers the header only, so the
  // body stays as written.
  if (auto masked = header.mask_header(mask); !masked) return make_unexpected(masked.error());
  return frame_length;
}

}  // namespace

expected<std::size_t, FrameError> PacketBuilder::register_request(std::string_view token, bool flag) noexcept {
  const std::size_t frame_length = kFrameHeaderLength + register_body_length(token);
  if (auto ok = check_frame(buffer, mask, frame_length); !ok) return make_unexpected(ok.error());
  BodyWriter w(buffer.subspan(kFrameHeaderLength));
  w.code(kRegisterRequestCode);
  write_register_payload(w, token, flag);
  return finish_control(buffer, ssid, mask, kControlFrameFlag, frame_length);
}

expected<std::size_t, FrameError> PacketBuilder::disconnect_request() noexcept {
  // Without a sequence the call fails before the buffer is looked at.
  if (!sequence) return make_unexpected(FrameError::Kind::NeedSequenceNumber);
  // The sequence is the request's value in memory only; the body is the code alone.
  constexpr std::size_t frame_length = kFrameHeaderLength + kCodeLength;
  if (auto ok = check_frame(buffer, mask, frame_length); !ok) return make_unexpected(ok.error());
  byte_order::store16(buffer, kFrameHeaderLength, kDisconnectRequestCode);
  return finish_control(buffer, ssid, mask, kControlFrameFlag, frame_length);
}

expected<std::size_t, FrameError> PacketBuilder::keepalive_request(const ExtFrameType& kind, bool flag_high,
                                                                   std::uint8_t flag_low) noexcept {
  // The kind is not restricted to keepalives: whatever has a body length is accepted, and Unknown
  // returns its HeaderIdError from here.
  const auto body = body_length(kind);
  if (!body) return make_unexpected(body.error());
  const std::size_t frame_length = kFrameHeaderLength + *body;
  if (auto ok = check_frame(buffer, mask, frame_length); !ok) return make_unexpected(ok.error());
  if (auto written = write_to(kind, buffer.subspan(kFrameHeaderLength)); !written)
    return make_unexpected(written.error());
  std::uint8_t flags = kControlFrameFlag | (flag_high ? 0x10 : 0x08);
  // Values 0 to 3 become 1 to 4 in the low three bits, below the 0x08 and 0x10 bits; larger ones
  // leave those bits clear. High set with low 2 adds 0x13 to the control flag.
  if (flag_low <= 3) flags |= static_cast<std::uint8_t>(flag_low + 1);
  return finish_control(buffer, ssid, mask, flags, frame_length);
}

expected<void, FrameError> PacketBuilder::fill_proxy_header(std::size_t payload_len, std::size_t extra_len,
                                                            std::uint8_t qos_class) noexcept {
  // Only the header has to fit in the buffer. The payload is neither checked against it nor
  // touched.
  if (buffer.size() < kFrameHeaderLength) return make_unexpected(FrameError::size_error(kFrameHeaderLength));
  if (mask == 0 || mask > kMaxFrameMask) return make_unexpected(FrameError::Kind::MaskNotSet);
  buffer[0] = 0;
  // Just the two low bits of the class survive, in bits 5 and 6: class 3 gives 0x60, and class 5
  // gives 0x20, the same as class 1. The assignment also clears older flags.
  buffer[kFlagsOffset] = static_cast<std::uint8_t>((qos_class << 5) & 0x60);
  // The wire field is 16 bits; the uplink's packet limit keeps real frames far below it.
  byte_order::store16(buffer, kLengthOffset, static_cast<std::uint16_t>(payload_len + extra_len + kFrameHeaderLength));
  byte_order::store64(buffer, 1, ssid);
  TelvoFrameHeader header(buffer.first(kFrameHeaderLength), true);
  return header.mask_header(mask);
}

}  // namespace telvo_protocol
