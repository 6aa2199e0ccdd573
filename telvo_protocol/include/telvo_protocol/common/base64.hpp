#pragma once
// Base64 (standard alphabet, "=" padding, no line breaks), the one place the project codes it.
#include "telvo_protocol/common/expected.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_protocol::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decoding: whole 4-character groups of the standard alphabet, padding only at the end.
expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// OpenSSL's EVP_DecodeBlock as the service's peers use it: leading and trailing white space is
// ignored, whole groups only, then one byte dropped per trailing "=" (at most two). The error
// text is OpenSSL's error queue.
expected<std::vector<std::uint8_t>, std::string> decode_block(std::string_view text);

}  // namespace telvo_protocol::base64
