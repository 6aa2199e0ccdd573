#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace telvo_protocol::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD (the substitution
// Unicode recommends), so a text read from the wire is always valid.
std::string decode_lossy(std::span<const std::uint8_t> bytes);
std::string decode_lossy(std::string_view bytes);

}  // namespace telvo_protocol::utf8
