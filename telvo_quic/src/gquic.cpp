// Client Initial reader: long header, Initial keys (RFC 9001 section 5), header protection,
// AES-128-GCM payload, CRYPTO frames, ClientHello server_name. Every byte read is checked against
// the datagram (or buffer) end: the input is whatever anyone on the path chose to send.
#include "telvo_quic/gquic.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "telvo_protocol/common/openssl.hpp"

namespace ossl = telvo_protocol::ossl;

namespace {

constexpr std::uint32_t kMinDatagram = 1000;
constexpr std::size_t kWorkBuffer = 1500;
constexpr std::size_t kTagLen = 16;
constexpr std::uint32_t kMaxDatagram = kWorkBuffer + kTagLen;
constexpr std::uint64_t kLengthCap = 1300;
constexpr std::size_t kMaxPnOffset = 73;
constexpr std::size_t kHandshakeBuffer = 4096;
constexpr std::size_t kMaxNameLen = 512;

// HKDF-Expand-Label info (RFC 8446 section 7.1) for an empty context.
template <std::size_t LabelLen>
constexpr auto expand_label_info(std::uint16_t out_len, const char (&label)[LabelLen]) {
  constexpr std::size_t n = LabelLen - 1;  // without the literal's NUL
  std::array<std::uint8_t, 2 + 1 + n + 1> info{};
  info[0] = static_cast<std::uint8_t>(out_len >> 8);
  info[1] = static_cast<std::uint8_t>(out_len);
  info[2] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) info[3 + i] = static_cast<std::uint8_t>(label[i]);
  info[3 + n] = 0;
  return info;
}

using Salt = std::array<std::uint8_t, 20>;

// RFC 9001 section 5.2.
constexpr Salt salt_v1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                          0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr Salt salt_q050 = {0x50, 0x45, 0x74, 0xef, 0xd0, 0x66, 0xfe, 0x2f, 0x9d, 0x94,
                            0x5c, 0xfc, 0xdb, 0xd3, 0xa7, 0xf0, 0xd3, 0xb5, 0x6b, 0x45};
constexpr Salt salt_t050 = {0x7f, 0xf5, 0x79, 0xe5, 0xac, 0xd0, 0x72, 0x91, 0x55, 0x80,
                            0x30, 0x4c, 0x43, 0xa2, 0x36, 0x7c, 0x60, 0x48, 0x83, 0x10};
constexpr Salt salt_t051 = {0x7a, 0x4e, 0xde, 0xf4, 0xe7, 0xcc, 0xee, 0x5f, 0xa4, 0x50,
                            0x6c, 0x19, 0x12, 0x4f, 0xc8, 0xcc, 0xda, 0x6e, 0x03, 0x3d};
// IETF drafts 21/22 (also used for the earlier drafts and Facebook's first version).
constexpr Salt salt_d_22 = {0x7f, 0xbc, 0xdb, 0x0e, 0x7c, 0x66, 0xbb, 0xe9, 0x19, 0x3a,
                            0x96, 0xcd, 0x21, 0x51, 0x9e, 0xbd, 0x7a, 0x02, 0x64, 0x4a};
constexpr Salt salt_d_23 = {0xc3, 0xee, 0xf7, 0x12, 0xc7, 0x2e, 0xbb, 0x5a, 0x11, 0xa7,
                            0xd2, 0x43, 0x2b, 0xb4, 0x63, 0x65, 0xbe, 0xf9, 0xf5, 0x02};
constexpr Salt salt_d_29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                            0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// Rows in the order they are tested; the ranges overlap nowhere, but the order is the one the
// reader has always used, so keep it.
const Salt* salt_for_version(std::uint32_t version) {
  if (version == 0x00000001) return &salt_v1;
  if (version == 0x51303530) return &salt_q050;  // "Q050"
  if (version == 0x54303530) return &salt_t050;  // "T050"
  if (version == 0x54303531) return &salt_t051;  // "T051"
  if (version >= 0xff000001 && version <= 0xff000016) return &salt_d_22;
  if (version >= 0xff000017 && version <= 0xff00001c) return &salt_d_23;
  if (version >= 0xff00001d && version <= 0xff000020) return &salt_d_29;
  if (version == 0xfaceb001) return &salt_d_22;
  if (version == 0xfaceb002 || version == 0xfaceb00e) return &salt_d_23;
  if ((version & 0x0f0f0f0f) == 0x0a0a0a0a) return &salt_d_29;  // greased (RFC 9000 15)
  return nullptr;
}

struct InitialKeys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> hp{};
};

}  // namespace

struct gquic_parser {
  ossl::CipherCtxPtr aead;  // AES-128-GCM, the payload
  ossl::CipherCtxPtr hp;    // AES-128-ECB, header protection
  ossl::PkeyCtxPtr hkdf;
  static constexpr auto info_client_in = expand_label_info(32, "tls13 client in");
  static constexpr auto info_key = expand_label_info(16, "tls13 quic key");
  static constexpr auto info_iv = expand_label_info(12, "tls13 quic iv");
  static constexpr auto info_hp = expand_label_info(16, "tls13 quic hp");
  std::array<std::uint8_t, kWorkBuffer> work{};
};

static_assert(gquic_parser::info_client_in.size() == 19);
static_assert(gquic_parser::info_key.size() == 18);
static_assert(gquic_parser::info_iv.size() == 17);
static_assert(gquic_parser::info_hp.size() == 17);

namespace {

// Bounds-checked reader over [pos, end).
struct Cursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;

  std::size_t left() const { return static_cast<std::size_t>(end - pos); }
  bool byte(std::uint8_t& out) {
    if (pos >= end) return false;
    out = *pos++;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    pos += n;
    return true;
  }
  bool varint(std::uint64_t& out) { return buffer_pull_uint_var(end, &pos, &out) == GQUIC_OK; }
};

bool copy_name(const std::uint8_t* bytes, std::size_t len, char** name, std::uint32_t* name_len) {
  auto* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) return false;
  if (len != 0) std::memcpy(copy, bytes, len);
  copy[len] = '\0';
  *name = copy;
  *name_len = static_cast<std::uint32_t>(len);
  return true;
}

// The OpenSSL calls of each step come with the code that names the step when the call fails;
// the later expansions leave their set-up calls unchecked as they always have: a fault there
// shows in the checked calls that follow.
std::int32_t derive_initial_keys(EVP_PKEY_CTX* ctx, const Salt& salt, const std::uint8_t* dcid, std::size_t dcid_len,
                                 InitialKeys& keys) {
  std::array<std::uint8_t, 32> initial_secret{};
  std::array<std::uint8_t, 32> client_secret{};
  auto derive = [ctx](std::uint8_t* out, std::size_t len) {
    std::size_t out_len = len;
    return EVP_PKEY_derive(ctx, out, &out_len) > 0 && out_len == len;
  };
  const auto wipe = [&] {
    OPENSSL_cleanse(initial_secret.data(), initial_secret.size());
    OPENSSL_cleanse(client_secret.data(), client_secret.size());
  };
  auto fail = [&](std::int32_t code) {
    wipe();
    return code;
  };

  if (EVP_PKEY_derive_init(ctx) <= 0) return fail(GQUIC_ERR_KDF_INIT);
  if (EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) <= 0) return fail(GQUIC_ERR_KDF_EXTRACT_MODE);
  if (EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) <= 0) return fail(GQUIC_ERR_KDF_DIGEST);
  if (EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) <= 0)
    return fail(GQUIC_ERR_KDF_SALT);
  if (EVP_PKEY_CTX_set1_hkdf_key(ctx, dcid, static_cast<int>(dcid_len)) <= 0) return fail(GQUIC_ERR_KDF_DCID);
  if (!derive(initial_secret.data(), initial_secret.size())) return fail(GQUIC_ERR_KDF_EXTRACT);

  if (EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) <= 0) return fail(GQUIC_ERR_KDF_EXPAND_MODE);
  // A zero-length salt, not a null one: OpenSSL 3.0 refuses a null pointer here.
  static constexpr std::uint8_t no_salt[1] = {0};
  if (EVP_PKEY_CTX_set1_hkdf_salt(ctx, no_salt, 0) <= 0) return fail(GQUIC_ERR_KDF_EMPTY_SALT);
  if (EVP_PKEY_CTX_set1_hkdf_key(ctx, initial_secret.data(), 32) <= 0) return fail(GQUIC_ERR_KDF_INITIAL_SECRET);
  const auto& ci = gquic_parser::info_client_in;
  if (EVP_PKEY_CTX_add1_hkdf_info(ctx, ci.data(), static_cast<int>(ci.size())) <= 0)
    return fail(GQUIC_ERR_KDF_CLIENT_INFO);
  if (!derive(client_secret.data(), client_secret.size())) return fail(GQUIC_ERR_KDF_CLIENT_SECRET);

  auto expand = [&](const auto& info, std::uint8_t* out, std::size_t len, std::int32_t key_code, std::int32_t info_code,
                    std::int32_t derive_code) -> std::int32_t {
    (void)EVP_PKEY_derive_init(ctx);
    (void)EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
    (void)EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
    const bool key_ok = EVP_PKEY_CTX_set1_hkdf_key(ctx, client_secret.data(), 32) > 0;
    if (!key_ok && key_code != 0) return key_code;
    if (EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) <= 0) return info_code;
    if (!derive(out, len)) return derive_code;
    return GQUIC_OK;
  };
  std::int32_t rc = expand(gquic_parser::info_key, keys.key.data(), keys.key.size(), GQUIC_ERR_KDF_KEY_SECRET,
                           GQUIC_ERR_KDF_KEY_INFO, GQUIC_ERR_KDF_KEY);
  if (rc == GQUIC_OK)
    rc = expand(gquic_parser::info_iv, keys.iv.data(), keys.iv.size(), 0, GQUIC_ERR_KDF_IV_INFO, GQUIC_ERR_KDF_IV);
  if (rc == GQUIC_OK)
    rc = expand(gquic_parser::info_hp, keys.hp.data(), keys.hp.size(), 0, GQUIC_ERR_KDF_HP_INFO, GQUIC_ERR_KDF_HP);
  wipe();
  return rc;
}

// Header protection and AEAD (RFC 9001 sections 5.3, 5.4). On success the work buffer holds the
// unprotected header followed by the plaintext, which starts at `*payload`.
std::int32_t decrypt_initial(gquic_parser& p, const std::uint8_t* data, std::uint32_t len, std::size_t pn_offset,
                             const InitialKeys& keys, const std::uint8_t** payload, std::size_t* payload_len) {
  // The caller's limits (len from 1000 to 1516, pn_offset up to 73) already keep the sample, the
  // header copy, the tag and the plaintext inside their buffers; checked again so this never
  // depends on the caller.
  if (len > kMaxDatagram) return GQUIC_ERR_TOO_LARGE;
  if (pn_offset + 4 + 16 > len) return GQUIC_ERR_TRUNCATED;

  EVP_CIPHER_CTX* ecb = p.hp.get();
  EVP_CIPHER_CTX* gcm = p.aead.get();
  EVP_CIPHER_CTX_reset(ecb);
  EVP_CIPHER_CTX_reset(gcm);

  // Zero if the cipher could not be set up (authentication then fails); room for a whole extra
  // block so no OpenSSL build can write past it.
  std::array<std::uint8_t, 32> mask{};
  EVP_EncryptInit_ex(ecb, EVP_get_cipherbyname("AES-128-ECB"), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(ecb, 16);
  EVP_EncryptInit_ex(ecb, nullptr, nullptr, keys.hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  int mask_len = 0;
  EVP_EncryptUpdate(ecb, mask.data(), &mask_len, data + pn_offset + 4, 16);

  std::uint8_t* work = p.work.data();
  std::memset(work, 0, p.work.size());
  std::memcpy(work, data, pn_offset + 4);

  work[0] ^= mask[0] & 0x0f;
  const std::size_t pn_len = (work[0] & 3u) + 1;
  if (pn_offset + pn_len > len) return GQUIC_ERR_DECRYPT;
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    work[pn_offset + i] ^= mask[1 + i];
    pn = pn << 8 | work[pn_offset + i];
  }

  std::array<std::uint8_t, 12> nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(pn >> (56 - 8 * i));

  const std::size_t header_len = pn_offset + pn_len;
  if (header_len + kTagLen > len) return GQUIC_ERR_DECRYPT;
  const std::size_t cipher_len = len - header_len - kTagLen;

  EVP_DecryptInit_ex(gcm, EVP_get_cipherbyname("AES-128-GCM"), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(gcm, 16);
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(gcm, nullptr, nullptr, keys.key.data(), nonce.data());
  // OpenSSL copies the expected tag; it does not write through the pointer.
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                      const_cast<std::uint8_t*>(data + len - kTagLen));
  int out_len = 0;
  if (EVP_DecryptUpdate(gcm, nullptr, &out_len, work, static_cast<int>(header_len)) <= 0) return GQUIC_ERR_DECRYPT;
  if (EVP_DecryptUpdate(gcm, work + header_len, &out_len, data + header_len, static_cast<int>(cipher_len)) <= 0 ||
      static_cast<std::size_t>(out_len) != cipher_len)
    return GQUIC_ERR_DECRYPT;
  int final_len = 0;
  if (EVP_DecryptFinal_ex(gcm, work + header_len + cipher_len, &final_len) <= 0) return GQUIC_ERR_DECRYPT;

  *payload = work + header_len;
  *payload_len = cipher_len;
  return GQUIC_OK;
}

// CRYPTO frames of the payload gathered at their offsets. Other frames are stepped over the way
// the reader always has: by the length of the last CRYPTO frame, which is how the padding and
// ACK-free Initials of common clients come out right. Fails on anything it cannot step over.
bool gather_crypto(const std::uint8_t* payload, std::size_t len, std::array<std::uint8_t, kHandshakeBuffer>& hs,
                   std::size_t& sum) {
  Cursor c{payload, payload + len};
  std::uint64_t lowest = kHandshakeBuffer;
  std::uint64_t total = 0;
  std::uint64_t last_crypto = 0;
  while (c.left() > 0) {
    std::uint8_t type = 0;
    c.byte(type);
    if (type == 0x00) {
      while (c.left() > 0 && *c.pos == 0) ++c.pos;
    } else if (type == 0x06) {
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      if (!c.varint(offset) || !c.varint(length)) return false;
      if (offset + length > kHandshakeBuffer || length > c.left()) return false;
      std::memcpy(hs.data() + offset, c.pos, length);
      c.pos += length;
      lowest = std::min(lowest, offset);
      total += length;
      last_crypto = length;
    } else if ((type >= 0x01 && type <= 0x05) || type == 0x1c) {
      return false;
    } else {
      if (last_crypto == 0 || !c.skip(last_crypto)) return false;
    }
  }
  // Overlapping or repeated frames can make the sum exceed what the buffer holds; reading "sum"
  // bytes from the lowest offset must stay inside it (also when the lowest offset is 0).
  if (lowest + total > kHandshakeBuffer) return false;
  if (lowest != 0 && total != 0) std::memmove(hs.data(), hs.data() + lowest, static_cast<std::size_t>(total));
  sum = static_cast<std::size_t>(total);
  return true;
}

enum class HelloResult { found, not_found };

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The ClientHello's server_name, read the short way: the session ID is taken to be empty, as a
// QUIC client sends it (no TLS 1.3 compatibility mode).
HelloResult read_client_hello(const std::uint8_t* hs, std::size_t sum, char** name, std::uint32_t* name_len) {
  if (sum < 41 || hs[0] != 1) return HelloResult::not_found;
  std::size_t pos = 41 + std::size_t{be16(hs + 39)};
  if (pos >= sum) return HelloResult::not_found;
  pos += 1 + std::size_t{hs[pos]};  // compression methods
  if (pos + 2 > sum) return HelloResult::not_found;
  pos += 2;  // extensions length, not trusted: the walk is bounded by the data itself

  while (pos + 4 <= sum) {
    const std::size_t start = pos;
    const std::uint16_t type = be16(hs + start);
    const std::uint16_t ext_len = be16(hs + start + 2);
    if (type != 0) {
      pos = start + 4 + ext_len;
      continue;
    }
    // server_name: list length (2), name type (1), name length (2), name.
    if (start + 9 > sum) break;
    std::size_t len = be16(hs + start + 7);
    const std::size_t name_at = start + 9;
    if (len == 0 || name_at + len > sum) {
      pos = name_at;
      continue;
    }
    if (len > kMaxNameLen) {
      std::printf("server name length is larger than 512: %d\n", static_cast<int>(len));
      std::fflush(stdout);
      len = kMaxNameLen;
    }
    if (!copy_name(hs + name_at, len, name, name_len)) return HelloResult::not_found;
    return HelloResult::found;
  }
  return HelloResult::not_found;
}

}  // namespace

extern "C" {

gquic_parser* create_gquic_parser(void) {
  auto* p = new (std::nothrow) gquic_parser;
  if (p == nullptr) return nullptr;
  p->aead.reset(EVP_CIPHER_CTX_new());
  p->hp.reset(EVP_CIPHER_CTX_new());
  p->hkdf.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!p->aead || !p->hp || !p->hkdf) {
    delete p;
    return nullptr;
  }
  return p;
}

int32_t cleanup_gquic_parser(gquic_parser* parser) {
  if (parser == nullptr) return GQUIC_ERR_NULL_PARSER;
  delete parser;
  return GQUIC_OK;
}

int32_t buffer_pull_uint_var(const uint8_t* end, const uint8_t** cursor, uint64_t* value) {
  if (cursor == nullptr || *cursor == nullptr || end == nullptr || value == nullptr || *cursor >= end)
    return GQUIC_ERR_TRUNCATED;
  const std::uint8_t* p = *cursor;
  const std::size_t n = std::size_t{1} << (p[0] >> 6);
  if (static_cast<std::size_t>(end - p) < n) return GQUIC_ERR_TRUNCATED;
  std::uint64_t v = p[0] & 0x3fu;
  for (std::size_t i = 1; i < n; ++i) v = v << 8 | p[i];
  *value = v;
  *cursor = p + n;
  return GQUIC_OK;
}

int32_t gquic_read_payload(const uint8_t* payload, uint32_t payload_len, char** name, uint32_t* name_len) {
  if (name == nullptr || name_len == nullptr) return GQUIC_ERR_NULL_PARSER;
  *name = nullptr;
  *name_len = 0;
  if (payload == nullptr) payload_len = 0;

  std::array<std::uint8_t, kHandshakeBuffer> hs{};
  std::size_t sum = 0;
  if (gather_crypto(payload, payload_len, hs, sum)) {
    if (read_client_hello(hs.data(), sum, name, name_len) == HelloResult::found) return GQUIC_OK;
    if (sum > 8 && gquic_dotted_name_scan(hs.data(), static_cast<std::uint32_t>(sum), name, name_len) == GQUIC_OK)
      return GQUIC_OK;
  }
  return gquic_payload_fallbacks(payload, payload_len, name, name_len);
}

int32_t pull_gquic_sni(gquic_parser* parser, const uint8_t* datagram, uint32_t datagram_len, char** name,
                       uint32_t* name_len) {
  if (name == nullptr || name_len == nullptr) return GQUIC_ERR_NULL_PARSER;
  *name = nullptr;
  *name_len = 0;
  if (parser == nullptr || (datagram == nullptr && datagram_len != 0)) return GQUIC_ERR_NULL_PARSER;
  if (datagram_len < kMinDatagram) return GQUIC_ERR_SHORT_DATAGRAM;

  Cursor c{datagram, datagram + datagram_len};
  std::uint8_t first = 0;
  c.byte(first);
  if ((first & 0x80) == 0) return GQUIC_ERR_SHORT_HEADER;

  if (c.left() < 4) return GQUIC_ERR_TRUNCATED;
  const std::uint32_t version = static_cast<std::uint32_t>(c.pos[0]) << 24 |
                                static_cast<std::uint32_t>(c.pos[1]) << 16 | static_cast<std::uint32_t>(c.pos[2]) << 8 |
                                c.pos[3];
  c.pos += 4;
  std::uint8_t dcid_len = 0;
  if (!c.byte(dcid_len)) return GQUIC_ERR_TRUNCATED;
  const std::uint8_t* dcid = c.pos;
  if (!c.skip(dcid_len)) return GQUIC_ERR_TRUNCATED;
  std::uint8_t scid_len = 0;
  if (!c.byte(scid_len) || !c.skip(scid_len)) return GQUIC_ERR_TRUNCATED;

  const unsigned type_nibble = first >> 4;
  const bool initial = version != 0 && type_nibble == 0xc;
  if (version != 0 && type_nibble == 0xf) return GQUIC_ERR_RETRY;

  std::size_t pn_offset = 0;
  if (initial) {
    std::uint64_t token_len = 0;
    std::uint64_t length = 0;
    if (!c.varint(token_len) || !c.skip(token_len) || !c.varint(length)) return GQUIC_ERR_TRUNCATED;
    pn_offset = static_cast<std::size_t>(c.pos - datagram);
    if (std::min(length, kLengthCap) > c.left()) return GQUIC_ERR_TRUNCATED;
  } else {
    std::uint64_t length = 0;
    if (!c.varint(length) || !c.skip(length)) return GQUIC_ERR_TRUNCATED;
  }

  const Salt* salt = salt_for_version(version);
  if (salt == nullptr) return GQUIC_ERR_NO_SALT;
  if (!initial) return GQUIC_ERR_NOT_INITIAL;
  if (pn_offset > kMaxPnOffset) return GQUIC_ERR_PN_OFFSET;
  if (datagram_len > kMaxDatagram) return GQUIC_ERR_TOO_LARGE;  // before any key work

  InitialKeys keys;
  std::int32_t rc = derive_initial_keys(parser->hkdf.get(), *salt, dcid, dcid_len, keys);
  if (rc != GQUIC_OK) return rc;

  const std::uint8_t* payload = nullptr;
  std::size_t payload_len = 0;
  rc = decrypt_initial(*parser, datagram, datagram_len, pn_offset, keys, &payload, &payload_len);
  OPENSSL_cleanse(&keys, sizeof keys);
  if (rc != GQUIC_OK) return rc;
  return gquic_read_payload(payload, static_cast<std::uint32_t>(payload_len), name, name_len);
}

}  // extern "C"
