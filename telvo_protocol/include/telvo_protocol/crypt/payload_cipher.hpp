#pragma once
// The tunnel payload cipher and the small crypto helpers of the account API. Keys, nonces and
// method names always come from the caller. The client_ entries set the key up for each call and
// keep nothing after it; the session_ entries, for the packet path, give the same results but let
// the thread's context keep the key between calls.
#include "telvo_protocol/common/expected.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_protocol::crypt::x86 {

using Tag = std::array<std::uint8_t, 16>;

// Seals `buffer` in place. "plain": untouched, no tag. "chacha20": ChaCha20-Poly1305 with no
// associated data; the tag is handed back for the caller to append. Allocates only on failure.
expected<std::optional<Tag>, std::string> client_encrypt_in_place(std::span<std::uint8_t> buffer,
                                                                  std::string_view method,
                                                                  std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce);

// Opens ciphertext followed by its 16-byte tag in place; returns the plaintext length, the
// plaintext now at the start of `buffer`.
expected<std::size_t, std::string> client_decrypt_in_place(std::span<std::uint8_t> buffer, std::string_view method,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce);

// The two above for a session's packets, with the same results and texts. The thread's context
// keeps the last key it was given (compared by value), so after a session's first packet on a
// thread a call loads only the nonce: the key set-up and its wipe were a fifth of opening a
// packet. The key stays in that context until another key or a client_ call replaces it, or the
// thread ends.
expected<std::optional<Tag>, std::string> session_encrypt_in_place(std::span<std::uint8_t> buffer,
                                                                   std::string_view method,
                                                                   std::span<const std::uint8_t> key,
                                                                   std::span<const std::uint8_t> nonce);
expected<std::size_t, std::string> session_decrypt_in_place(std::span<std::uint8_t> buffer, std::string_view method,
                                                            std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> nonce);

// Lower-case hexadecimal HMAC-SHA256 of `message` under `key` (64 characters).
std::string hash_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
std::string hash_hmac(std::string_view key, std::string_view message);

std::string encode_hex(std::span<const std::uint8_t> bytes);

// The 12-byte tunnel nonce from the connect reply's Base64 text.
expected<std::vector<std::uint8_t>, std::string> sdk_nonce_conversion(std::string_view text);

}  // namespace telvo_protocol::crypt::x86
