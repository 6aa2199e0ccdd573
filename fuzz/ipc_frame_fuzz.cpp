// Treats the input as bytes read from the window/daemon socket. Once as one frame: the frame
// check and the decoder must refuse it with a ConvertError or give a message that encodes, decodes
// to itself again and, when the input was written the way the encoder writes, encodes back to the
// input's own bytes. Then as a stream cut into reads of varying size: the framer must stay within
// its bound and yield only frames that pass the frame check, and the frames it accepted, written
// out again, must come back whole and in order however that stream is cut.
#include "core_daemon/codec/frame_buffer.hpp"
#include "core_daemon/codec/inner_protocol.hpp"

#include "telvo_protocol/common/utf8.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace {

using namespace telvo_gui::core_daemon::inner_protocol;
using Bytes = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// An independent statement of the wire schema, so that the encoder is not its own oracle.
// Indexed by action code. T text, B boolean, C one-byte code, S 16-bit, L 64-bit; "-" no
// parameters; "?" an optional text.
constexpr std::array<std::string_view, 41> kSchema = {
    "",   "T", "TTTTB", "TT", "-",  "T",   "T", "T",     "T", "T",   "T",   "-", "-", "LLS",
    "CT", "-", "B",     "TT", "-",  "TTT", "-", "TTTTT", "-", "?",   "?",   "?", "T", "-",
    "TT", "-", "?",     "?",  "TT", "?",   "-", "T",     "-", "TTT", "TTT", "T", "T",
};

// True when the bytes are exactly what the encoder writes for some message: no extra
// parameters or bytes, numbers at their width, booleans 1 or 2, texts valid UTF-8.
bool canonical(Bytes frame) {
  if (frame.size() < 4 || frame[0] != 0xAA || frame[3] == 0 || frame[3] > 40) return false;
  const std::string_view schema = kSchema[frame[3]];
  const std::size_t p = std::size_t{frame[1]} << 8 | frame[2];
  if (schema == "-") return p == 0 && frame.size() == 4;
  if (frame.size() != 5 + p) return false;
  const std::size_t count = frame[4];
  if (schema == "?" ? count > 1 : count != schema.size()) return false;
  std::size_t at = 5;
  for (std::size_t i = 0; i < count; ++i) {
    if (at >= frame.size()) return false;
    const std::size_t length = frame[at++];
    if (frame.size() - at < length) return false;
    const Bytes value = frame.subspan(at, length);
    at += length;
    switch (schema == "?" ? 'T' : schema[i]) {
      case 'T':
        if (!telvo_protocol::utf8::is_valid({reinterpret_cast<const char*>(value.data()), value.size()})) return false;
        break;
      case 'B':
        if (length != 1 || (value[0] != 1 && value[0] != 2)) return false;
        break;
      case 'C':
        if (length != 1) return false;
        break;
      case 'S':
        if (length != 2) return false;
        break;
      case 'L':
        if (length != 8) return false;
        break;
    }
  }
  return at == frame.size();
}

expected<std::size_t, EncodeError> fill(const ProtocolMessage& message, std::span<std::uint8_t> buffer) {
  return std::visit([&](const auto& m) { return m.fill_buffer(buffer); }, message);
}

// Decodes one frame and checks the way back; gives the re-encoded frame when there is one.
std::vector<std::uint8_t> decode_and_write_back(Bytes frame) {
  const auto checked = check_frame(frame);
  if (!checked) {
    check(checked.error() == ConvertError::SizeError || checked.error() == ConvertError::IDError);
    return {};
  }
  const auto message = InnerProtocol::extract(frame);
  if (!message) {
    check(message.error() == ConvertError::ActionError || message.error() == ConvertError::ParamError);
    check(!canonical(frame));
    return {};
  }
  std::array<std::uint8_t, kBufferSize> buffer{};
  const auto length = fill(*message, buffer);
  if (!length) {
    // Only lossy decoding can lengthen a text past what a length byte holds.
    check(length.error() == EncodeError::TextTooLong && !canonical(frame));
    return {};
  }
  const Bytes written(buffer.data(), *length);
  check(*length == 4 || *length == 5 + (std::size_t{buffer[1]} << 8 | buffer[2]));
  check(canonical(written));
  const auto again = InnerProtocol::extract(written);
  check(again.has_value() && *again == *message);
  if (canonical(frame))
    check(written.size() == frame.size() && std::equal(written.begin(), written.end(), frame.begin()));
  return {written.begin(), written.end()};
}

// Read sizes from 1 to 64 bytes, taken from the input itself so the fuzzer steers the cuts.
std::size_t read_size(Bytes data, std::size_t i) {
  return data.empty() ? 1 : 1 + data[i % data.size()] % 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  (void)decode_and_write_back(input);

  // The same bytes as a stream.
  FrameBuffer framer;
  std::vector<std::uint8_t> stream;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    const std::size_t n = std::min(read_size(input, i), size - at);
    framer.feed(input.subspan(at, n), [&](const FrameBuffer::Frame& frame) {
      if (!frame) return;
      check(frame->size() >= 4 && frame->size() <= FrameBuffer::kCapacity);
      check(check_frame(*frame).has_value());
      auto written = decode_and_write_back(*frame);
      if (!written.empty()) {
        stream.insert(stream.end(), written.begin(), written.end());
        frames.push_back(std::move(written));
      }
    });
    check(framer.pending() < FrameBuffer::kCapacity);
    at += n;
  }

  // Frames written by the encoder survive any cutting of the stream.
  FrameBuffer again;
  std::size_t next = 0;
  for (std::size_t at = 0, i = 7; at < stream.size(); ++i) {
    const std::size_t n = std::min(read_size(input, i), stream.size() - at);
    again.feed(Bytes(stream).subspan(at, n), [&](const FrameBuffer::Frame& frame) {
      check(frame.has_value() && next < frames.size());
      check(std::equal(frame->begin(), frame->end(), frames[next].begin(), frames[next].end()));
      ++next;
    });
    at += n;
  }
  check(next == frames.size() && again.pending() == 0);
  return 0;
}
