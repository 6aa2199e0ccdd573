// Treats the input as one datagram from an access server and walks the receive path: header
// view, control bit, control body. Whatever was read is written back through the frame writer
// into a fixed buffer and read again, so a reader/writer disagreement traps as well as a crash.
#include "telvo_protocol/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace {

using namespace telvo_protocol;
namespace fk = telvo_protocol::frame_kind;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A kind read from the wire comes back unchanged from its written form, except a registration
// whose token is not the 64 bytes the reader takes (lossy decoding may have lengthened it).
bool survives_round_trip(const ExtFrameType& kind) {
  if (const auto* reg = std::get_if<fk::RegisterRequest>(&kind)) return reg->token.size() == 64;
  return !std::holds_alternative<fk::Unknown>(kind);
}

void write_back(const ExtFrameType& kind, std::uint64_t ssid, std::uint8_t mask) {
  std::array<std::uint8_t, 512> buffer{};
  PacketBuilder builder{std::nullopt, buffer, ssid, mask};
  const auto length = builder.keepalive_request(kind, (mask & 1) != 0, mask & 3);
  const bool valid_mask = mask >= 1 && mask <= kMaxFrameMask;
  if (!length) {
    // Only a bad mask, an unwritable kind or an over-long payload may refuse; none writes.
    for (auto b : buffer) check(b == 0);
    return;
  }
  check(valid_mask);
  const TelvoFrameHeaderView header(std::span<const std::uint8_t>(buffer).first(*length), false);
  check(header.length() == static_cast<std::uint16_t>(*length));
  check(header.ssid() == ssid);
  check(header.is_control() == true);
  const auto again = from_buffer(std::span<const std::uint8_t>(buffer).subspan(kFrameHeaderLength, *length - 12));
  if (survives_round_trip(kind)) check(again == kind);

  if (const auto* reg = std::get_if<fk::RegisterRequest>(&kind)) {
    std::array<std::uint8_t, 512> reg_buffer{};
    PacketBuilder reg_builder{std::nullopt, reg_buffer, ssid, mask};
    const auto reg_length = reg_builder.register_request(reg->token, reg->flag);
    check(reg_length.has_value() && *reg_length == reg->token.size() + 15);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const TelvoFrameHeaderView header(datagram, false);
  const auto length = header.length();
  const auto ssid = header.ssid();
  const auto control = header.is_control();
  if (size < 9) check(!ssid && ssid.error() == FrameError::size_error(size));
  if (size < 12) check(!length && length.error() == FrameError::size_error(size));
  if (!length || !ssid || !control) return 0;

  const auto mask = static_cast<std::uint8_t>(data[0] >> 2);
  if (*control) {
    write_back(from_buffer(datagram.subspan(kFrameHeaderLength)), *ssid, mask);
  } else {
    // A data frame: rebuild its header the way the uplink does.
    std::array<std::uint8_t, kFrameHeaderLength> out{};
    PacketBuilder builder{std::nullopt, out, *ssid, mask};
    const std::uint8_t qos_class = static_cast<std::uint8_t>((data[9] ^ mask) >> 5);
    const std::size_t payload = size - kFrameHeaderLength;
    if (builder.fill_proxy_header(payload, 16, qos_class)) {
      const TelvoFrameHeaderView rebuilt(out, false);
      check(rebuilt.length() == static_cast<std::uint16_t>(payload + 16 + kFrameHeaderLength));
      check(rebuilt.ssid() == *ssid);
      check(rebuilt.is_control() == false);
    }
  }
  return 0;
}
