#pragma once
// All RSA work of the account API: the service's bare public-key text, the client's per-connect
// key pair, PKCS#1 v1.5 in both directions.
#include "telvo_protocol/common/expected.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvo_protocol::api {

struct KeyPair {
  std::string public_key;                 // bare text: one-line Base64 of the SubjectPublicKeyInfo
  std::vector<std::uint8_t> private_pem;  // unencrypted PKCS#8 PEM, as OpenSSL writes it
};

// A fresh RSA-1024 key pair, exponent 65537.
KeyPair generate_public_key();

expected<std::vector<std::uint8_t>, std::string> openssl_pubkey_encrypt_no_header(
    std::string_view public_key, std::span<const std::uint8_t> data);

expected<std::vector<std::uint8_t>, std::string> openssl_private_decrypt_no_header(
    std::span<const std::uint8_t> private_pem, std::span<const std::uint8_t> ciphertext);

}  // namespace telvo_protocol::api
