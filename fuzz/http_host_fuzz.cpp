// Treats the input as the TCP payload of one packet to port 80 and compares the reader with a
// literal reading of the rules: every line decoded first, then compared. The reader skips the
// decoding of all but the Host line, which this comparison holds to the same answers.
#include "telvo_protocol/common/utf8.hpp"
#include "telvo_protocol/utils/sni/hello.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using telvo_protocol::utils::sni::hello::parse_message;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::optional<std::string> literal_reading(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (data[i] != '\r' || data[i + 1] != '\n') continue;
    const std::string line = telvo_protocol::utf8::decode_lossy(std::span<const std::uint8_t>(data + start, i - start));
    start = i + 2;
    ++i;
    if (line.empty()) return std::nullopt;
    if (line.size() >= 8 && line.compare(line.size() - 8, 8, "HTTP/1.1") == 0) continue;
    if (line.find(": ") == 4 && line.compare(0, 4, "Host") == 0) return line.substr(6);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto name = parse_message(std::span<const std::uint8_t>(data, size));
  check(name == literal_reading(data, size));
  if (name) {
    check(telvo_protocol::utf8::is_valid(*name));
    // A found name ends at a CR LF, so what follows cannot change it.
    std::vector<std::uint8_t> longer(data, data + size);
    longer.insert(longer.end(), {'\r', '\n', 'H', 'o', 's', 't', ':', ' ', 'x', '\r', '\n'});
    check(parse_message(longer) == name);
  }
  return 0;
}
