// Treats the input as the TCP payload of one packet to port 443. A name found must be valid
// UTF-8 bytes of the input, must come from a whole first record (the same bytes cut by one fail,
// the same bytes followed by more succeed alike), and the reader must never read past the end.
#include "telvo_protocol/common/utf8.hpp"
#include "telvo_protocol/utils/sni/hello.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace {

using telvo_protocol::utils::sni::hello::get_hostname_443;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  const auto name = get_hostname_443(payload);
  if (!name) return 0;

  check(!name->empty() && telvo_protocol::utf8::is_valid(*name));
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input.find(*name) != std::string_view::npos);
  check(size >= 5 && data[0] == 22);
  const std::size_t record = 5 + (static_cast<std::size_t>(data[3]) << 8 | data[4]);
  check(record <= size && name->size() < record);

  // Exactly sized copies, so a read past either end is caught.
  const std::vector<std::uint8_t> cut(data, data + record - 1);
  check(!get_hostname_443(cut));
  std::vector<std::uint8_t> longer(data, data + record);
  check(get_hostname_443(longer) == name);
  longer.push_back(0x16);
  check(get_hostname_443(longer) == name);
  return 0;
}
