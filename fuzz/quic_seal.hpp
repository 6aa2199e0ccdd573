#pragma once
// A client Initial of QUIC version 1 sealed with the keys of RFC 9001 Appendix A around any
// plaintext payload, so that fuzz targets reach the frame walk and the ClientHello reader behind
// the AEAD, not only the header checks.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quic_seal {

// RFC 9001 A.1: the client Initial keys of destination connection ID 8394c8f03e515708.
constexpr std::uint8_t kKey[16] = {0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46,
                                   0x77, 0x30, 0xef, 0xcb, 0xe3, 0xb1, 0xa2, 0x2d};
constexpr std::uint8_t kIv[12] = {0xfa, 0x04, 0x4b, 0x2f, 0x42, 0xa3, 0xfd, 0x3b, 0x46, 0xfb, 0x25, 0x5c};
constexpr std::uint8_t kHp[16] = {0x9f, 0x50, 0x44, 0x9e, 0x04, 0xa0, 0xe8, 0x10,
                                  0x28, 0x3a, 0x1e, 0x99, 0x33, 0xad, 0xed, 0xd2};
// First byte (4-byte packet number), version 1, the DCID, no SCID, no token, Length to fill in,
// packet number 0.
constexpr std::uint8_t kHeader[22] = {0xc3, 0,    0,    0, 1, 8,    0x83, 0x94, 0xc8, 0xf0, 0x3e,
                                      0x51, 0x57, 0x08, 0, 0, 0x40, 0x00, 0,    0,    0,    0};
constexpr std::size_t kPnOffset = 18;

inline std::vector<std::uint8_t> seal(const std::uint8_t* data, std::size_t size) {
  // Payload sized so the datagram lands between 1000 and 1516 bytes; short inputs are padded.
  const std::size_t len = size < 962 ? 962 : size > 1478 ? 1478 : size;
  std::vector<std::uint8_t> payload(len, 0);
  std::memcpy(payload.data(), data, size < len ? size : len);

  std::vector<std::uint8_t> packet(kHeader, kHeader + sizeof kHeader);
  const std::size_t length = 4 + len + 16;
  packet[16] = static_cast<std::uint8_t>(0x40 | length >> 8);
  packet[17] = static_cast<std::uint8_t>(length);
  packet.resize(sizeof kHeader + len + 16);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, kIv);  // packet number 0: nonce = IV
  EVP_EncryptUpdate(ctx, nullptr, &out, packet.data(), sizeof kHeader);
  EVP_EncryptUpdate(ctx, packet.data() + sizeof kHeader, &out, payload.data(), static_cast<int>(len));
  EVP_EncryptFinal_ex(ctx, packet.data() + sizeof kHeader + len, &out);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, packet.data() + sizeof kHeader + len);

  std::array<std::uint8_t, 32> mask{};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kHp, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, mask.data(), &out, packet.data() + kPnOffset + 4, 16);
  EVP_CIPHER_CTX_free(ctx);
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < 4; ++i) packet[kPnOffset + i] ^= mask[1 + i];
  return packet;
}

}  // namespace quic_seal
