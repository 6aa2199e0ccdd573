#pragma once
// Strict UTF-8 checks and lossy decoding, so texts read off the wire are always valid.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace telvo_protocol::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// Where a text stops being strict UTF-8: the index of the first sequence that does not read, and
// whether it is cut short (its lead byte asks for more bytes than the text has left, whatever
// they would have been). None for a valid text.
struct Fault {
  std::size_t index;
  bool incomplete;
  bool operator==(const Fault&) const = default;
};
std::optional<Fault> first_fault(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD (the substitution
// Unicode recommends), so a text read from the wire is always valid.
std::string decode_lossy(std::span<const std::uint8_t> bytes);
std::string decode_lossy(std::string_view bytes);

}  // namespace telvo_protocol::utf8
