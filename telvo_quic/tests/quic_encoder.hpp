#pragma once
// Test-side QUIC client Initial encoder (RFC 9000 section 17.2.2, RFC 9001 section 5): derives the
// Initial keys, seals the payload and applies header protection, so the reader can be fed real
// packets. Written against OpenSSL's EVP_KDF interface, not the reader's EVP_PKEY one, and checked
// against the RFC 9001 Appendix A vectors.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quic_test {

using Bytes = std::vector<std::uint8_t>;

// RFC 9001 section 5.2.
Bytes salt_v1();

struct InitialSecrets {
  Bytes initial_secret;  // 32
  Bytes client_secret;   // 32
  Bytes key;             // 16
  Bytes iv;              // 12
  Bytes hp;              // 16
};

Bytes hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
Bytes hkdf_expand_label(std::span<const std::uint8_t> secret, std::string_view label, std::size_t length);
InitialSecrets derive_client_initial(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> dcid);

// The first 5 bytes of AES-128-ECB(hp, sample).
Bytes header_protection_mask(std::span<const std::uint8_t> hp_key, std::span<const std::uint8_t> sample);

// QUIC variable-length integer; `size` 0 picks the shortest form, else 1, 2, 4 or 8 bytes.
Bytes varint(std::uint64_t value, std::size_t size = 0);
Bytes crypto_frame(std::uint64_t offset, std::span<const std::uint8_t> data);

struct InitialFields {
  std::uint32_t version = 1;
  Bytes salt = salt_v1();
  Bytes dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};  // RFC 9001 Appendix A
  Bytes scid;
  Bytes token;
  std::uint8_t type_bits = 0xc0;  // high bits of the first byte; the packet-number length is added
  std::uint64_t packet_number = 2;
  std::size_t pn_length = 4;
  Bytes frames;                               // plaintext frames
  std::size_t datagram_size = 1200;           // PADDING appended up to this size (never removed)
  std::optional<std::uint64_t> length_field;  // replaces the true Length value
  std::size_t length_varint_size = 2;
};

// The protected datagram.
Bytes encode_initial(const InitialFields& fields);

// The packet-number offset of an encoded Initial's header, for size arithmetic in tests.
std::size_t pn_offset(const InitialFields& fields);

// Deterministic ClientHello handshake messages, for cases OpenSSL will not write (names over 255
// bytes, odd characters, a server_name as the very last bytes).
Bytes tls_extension(std::uint16_t type, std::span<const std::uint8_t> body);
Bytes server_name_extension(std::string_view name);
Bytes client_hello_message(const std::vector<Bytes>& extensions, const Bytes& session_id = {});

// The same ClientHello message with its legacy session ID replaced (QUIC clients send an empty
// one; OpenSSL's TLS 1.3 client sends 32 random bytes).
Bytes with_session_id(std::span<const std::uint8_t> hello, const Bytes& session_id);

}  // namespace quic_test
