// The test encoder's parts: Initial secrets, header protection, varints, CRYPTO frames and ClientHellos.
#include "quic_encoder.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quic_test {
namespace {

// Builds protected client Initials and ClientHello messages byte by byte, so a test controls each
// length and offset. encode_initial pads the frames, lays out the clear header, derives keys from
// salt and destination ID, seals the payload with that header as additional data, and masks the
// header last. The order is fixed: the tag covers the unmasked header, and the mask is computed
// from a sample of the ciphertext. All key derivation passes through run_hkdf, and failures
// surface as exceptions. The deleter's overloads let one type release the three OpenSSL handles
// used here.
struct KdfDeleter {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

Bytes run_hkdf(int mode, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SHA256";
  // Six slots hold the fullest case: mode, digest, key, salt, info and the end marker. Salt and
  // info are left out when empty, so n, not a fixed index, places the marker. The entries point at
  // mode, digest and the spans, which must outlive the derive call.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // An empty IKM (a zero-length connection ID) is still a key.
  static std::uint8_t none = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, key.empty() ? &none : const_cast<std::uint8_t*>(key.data()), key.size());
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) throw std::runtime_error("HKDF derive failed");
  return out;
}

Bytes aes_ecb_block(std::span<const std::uint8_t> key, std::span<const std::uint8_t> block) {
  std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
  Bytes out(32);
  int len = 0;
  // The size checks come first, so OpenSSL never reads 16 bytes from a shorter span. With padding
  // off, one block in gives exactly one block out, which the final len check confirms.
  if (key.size() != 16 || block.size() != 16 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) <= 0 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(), 16) <= 0 || len != 16)
    throw std::runtime_error("AES-128-ECB failed");
  out.resize(16);
  return out;
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes the low `size` bytes, highest first, and silently drops anything above them: 0x12345 in
// two bytes becomes 23 45. Callers must pick a size that holds the value.
void append_be(Bytes& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes salt_v1() {
  return {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
          0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
}

Bytes hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, 32);
}

Bytes hkdf_expand_label(std::span<const std::uint8_t> secret, std::string_view label, std::size_t length) {
  const std::string full = "tls13 " + std::string(label);
  Bytes info;
  // For label "quic key" and length 16, info is 00 10, then 0e for the 14 characters of "tls13
  // quic key", then those characters and a zero: 18 bytes.
  append_be(info, length, 2);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // empty context
  return run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, secret, info, length);
}

InitialSecrets derive_client_initial(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> dcid) {
  InitialSecrets s;
  s.initial_secret = hkdf_extract(salt, dcid);
  s.client_secret = hkdf_expand_label(s.initial_secret, "client in", 32);
  s.key = hkdf_expand_label(s.client_secret, "quic key", 16);
  s.iv = hkdf_expand_label(s.client_secret, "quic iv", 12);
  s.hp = hkdf_expand_label(s.client_secret, "quic hp", 16);
  return s;
}

Bytes header_protection_mask(std::span<const std::uint8_t> hp_key, std::span<const std::uint8_t> sample) {
  Bytes block = aes_ecb_block(hp_key, sample);
  block.resize(5);
  return block;
}

Bytes varint(std::uint64_t value, std::size_t size) {
  if (size == 0) size = value < 64 ? 1 : value < 16384 ? 2 : value < (1u << 30) ? 4 : 8;
  const unsigned prefix = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : 4;
  // Testing the prefix first rejects sizes such as 3 or 9 before the shift uses them. Two bits go
  // to the prefix, so two bytes hold values below 16384; 37 forced into two bytes is 40 25.
  if (prefix == 4 || value >= (std::uint64_t{1} << (8 * size - 2)))
    throw std::invalid_argument("value does not fit the varint size");
  Bytes out;
  append_be(out, value, size);
  out[0] |= static_cast<std::uint8_t>(prefix << 6);
  return out;
}

Bytes crypto_frame(std::uint64_t offset, std::span<const std::uint8_t> data) {
  Bytes out{0x06};
  append(out, varint(offset));
  append(out, varint(data.size()));
  append(out, data);
  return out;
}

std::size_t pn_offset(const InitialFields& fields) {
  return 1 + 4 + 1 + fields.dcid.size() + 1 + fields.scid.size() + varint(fields.token.size()).size() +
         fields.token.size() + fields.length_varint_size;
}

Bytes encode_initial(const InitialFields& fields) {
  if (fields.pn_length < 1 || fields.pn_length > 4) throw std::invalid_argument("pn length");
  const std::size_t offset = pn_offset(fields);
  const std::size_t header_len = offset + fields.pn_length;
  Bytes payload = fields.frames;
  // With default fields the number sits at offset 18 and the header is 22 bytes, so the payload
  // grows to 1200 - 22 - 16 = 1162. Frames that are already longer stay whole and the packet
  // exceeds datagram_size.
  if (fields.datagram_size > header_len + 16 + payload.size())
    payload.resize(fields.datagram_size - header_len - 16, 0x00);  // PADDING frames

  Bytes header;
  header.push_back(static_cast<std::uint8_t>(fields.type_bits | (fields.pn_length - 1)));
  append_be(header, fields.version, 4);
  header.push_back(static_cast<std::uint8_t>(fields.dcid.size()));
  append(header, fields.dcid);
  header.push_back(static_cast<std::uint8_t>(fields.scid.size()));
  append(header, fields.scid);
  append(header, varint(fields.token.size()));
  append(header, fields.token);
  const std::uint64_t length = fields.length_field.value_or(fields.pn_length + payload.size() + 16);
  append(header, varint(length, fields.length_varint_size));
  append_be(header, fields.packet_number, fields.pn_length);

  const InitialSecrets keys = derive_client_initial(fields.salt, fields.dcid);
  Bytes nonce = keys.iv;
  // The number is XORed into the last eight nonce bytes, so number 2 changes only the final byte.
  // All 64 bits count here, while the header carries just pn_length bytes; a number wider than its
  // field would not be recoverable from the packet alone.
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(fields.packet_number >> (56 - 8 * i));

  std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
  Bytes sealed(payload.size() + 16);
  int len = 0;
  // The cipher is chosen before the nonce length, and the length before the nonce itself. The
  // update with a null output feeds the header as additional data and must precede the payload.
  // Each call overwrites len, so at the final step it holds the ciphertext length.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) <= 0 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), nonce.data()) <= 0 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())) <= 0 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, payload.data(), static_cast<int>(payload.size())) <= 0 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &len) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload.size()) <= 0)
    throw std::runtime_error("AES-128-GCM failed");

  Bytes packet = header;
  append(packet, sealed);
  // The sample starts four bytes past the number's offset whatever pn_length is. A one-byte number
  // with an empty, unpadded payload ends at offset + 17, short of the 20 needed, and is refused.
  if (packet.size() < offset + 4 + 16) throw std::invalid_argument("packet too short to sample");
  const Bytes mask = header_protection_mask(keys.hp, std::span<const std::uint8_t>(packet).subspan(offset + 4, 16));
  // Only the low four bits of a long header's first byte are masked; they include the number
  // length. The form and type bits stay readable, and only pn_length of the remaining four mask
  // bytes are used.
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < fields.pn_length; ++i) packet[offset + i] ^= mask[1 + i];
  return packet;
}

Bytes tls_extension(std::uint16_t type, std::span<const std::uint8_t> body) {
  Bytes out;
  append_be(out, type, 2);
  append_be(out, body.size(), 2);
  append(out, body);
  return out;
}

Bytes server_name_extension(std::string_view name) {
  Bytes body;
  // The list length also covers the type byte and the two-byte name length: 11 characters of
  // "example.com" give 14 here and a 16-byte body.
  append_be(body, name.size() + 3, 2);  // server_name_list
  body.push_back(0);                    // host_name
  append_be(body, name.size(), 2);
  body.insert(body.end(), name.begin(), name.end());
  return tls_extension(0, body);
}

Bytes client_hello_message(const std::vector<Bytes>& extensions, const Bytes& session_id) {
  Bytes body{0x03, 0x03};
  body.insert(body.end(), 32, 0xa5);  // client random: fixed, and nothing a scan could take
  body.push_back(static_cast<std::uint8_t>(session_id.size()));
  append(body, session_id);
  append(body, Bytes{0x00, 0x04, 0x13, 0x01, 0x13, 0x02});  // two cipher suites
  append(body, Bytes{0x01, 0x00});                          // null compression
  Bytes exts;
  for (const auto& e : extensions) append(exts, e);
  append_be(body, exts.size(), 2);
  append(body, exts);
  Bytes msg{0x01};
  append_be(msg, body.size(), 3);
  append(msg, body);
  return msg;
}

Bytes with_session_id(std::span<const std::uint8_t> hello, const Bytes& session_id) {
  // type (1), length (3), version (2), random (32), session ID length (1).
  if (hello.size() < 39 || hello[0] != 1 || hello.size() < 39u + hello[38])
    throw std::invalid_argument("not a ClientHello message");
  // Keeps version and random, then resumes after the old ID, whose length is in hello[38]. The
  // message length is rebuilt because the new ID may differ in size.
  Bytes body(hello.begin() + 4, hello.begin() + 38);
  body.push_back(static_cast<std::uint8_t>(session_id.size()));
  append(body, session_id);
  body.insert(body.end(), hello.begin() + 39 + hello[38], hello.end());
  Bytes msg{0x01};
  append_be(msg, body.size(), 3);
  append(msg, body);
  return msg;
}

}  // namespace quic_test
