// Client Initial reader: long header, Initial keys (RFC 9001 section 5), header protection,
// AES-128-GCM payload, CRYPTO frames, ClientHello server_name. Every byte read is checked against
// the datagram (or buffer) end: the input is whatever anyone on the path chose to send.
//
// The reader runs on every packet of a new UDP-443 flow, so OpenSSL set-up is kept off that path:
// algorithm fetches, binding a context to its cipher and keying an HMAC with a fixed salt each
// cost more than the keyed work itself. The algorithms are fetched once for the process, each
// parser binds its contexts once, and a packet only loads the keys derived from its connection
// ID. The Initial keys are at most 32 bytes, so every HKDF-Expand is the first HMAC block
// (info || 0x01) and HKDF-Extract is one HMAC keyed by the salt; both run as plain HMAC-SHA256.
#include "telvo_quic/gquic.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "telvo_protocol/common/byte_order.hpp"
#include "telvo_protocol/common/line_writer.hpp"
#include "telvo_protocol/common/openssl.hpp"

namespace byte_order = telvo_protocol::byte_order;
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

// The HMAC input of HKDF-Expand-Label (RFC 8446 section 7.1) for an empty context and an output
// of one block: the label's info followed by the block counter 1.
template <std::size_t LabelLen>
constexpr auto expand_label_block(std::uint16_t out_len, const char (&label)[LabelLen]) {
  constexpr std::size_t n = LabelLen - 1;  // without the literal's NUL
  std::array<std::uint8_t, 2 + 1 + n + 1 + 1> block{};
  block[0] = static_cast<std::uint8_t>(out_len >> 8);
  block[1] = static_cast<std::uint8_t>(out_len);
  block[2] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) block[3 + i] = static_cast<std::uint8_t>(label[i]);
  block[3 + n] = 0;
  block[4 + n] = 1;
  return block;
}

constexpr std::size_t kHmacLen = 32;  // SHA-256

using Salt = std::array<std::uint8_t, 20>;

// Indexes into kSalts, and into each parser's salt-keyed HMAC contexts.
enum SaltId : std::size_t { salt_v1, salt_q050, salt_t050, salt_t051, salt_d_22, salt_d_23, salt_d_29, salt_count };

constexpr std::array<Salt, salt_count> kSalts = {{
    // v1, RFC 9001 section 5.2.
    {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
    // Q050, T050, T051.
    {0x50, 0x45, 0x74, 0xef, 0xd0, 0x66, 0xfe, 0x2f, 0x9d, 0x94,
     0x5c, 0xfc, 0xdb, 0xd3, 0xa7, 0xf0, 0xd3, 0xb5, 0x6b, 0x45},
    {0x7f, 0xf5, 0x79, 0xe5, 0xac, 0xd0, 0x72, 0x91, 0x55, 0x80,
     0x30, 0x4c, 0x43, 0xa2, 0x36, 0x7c, 0x60, 0x48, 0x83, 0x10},
    {0x7a, 0x4e, 0xde, 0xf4, 0xe7, 0xcc, 0xee, 0x5f, 0xa4, 0x50,
     0x6c, 0x19, 0x12, 0x4f, 0xc8, 0xcc, 0xda, 0x6e, 0x03, 0x3d},
    // IETF drafts 21/22 (also used for the earlier drafts and Facebook's first version).
    {0x7f, 0xbc, 0xdb, 0x0e, 0x7c, 0x66, 0xbb, 0xe9, 0x19, 0x3a,
     0x96, 0xcd, 0x21, 0x51, 0x9e, 0xbd, 0x7a, 0x02, 0x64, 0x4a},
    // IETF drafts 23 to 28, and Facebook's later versions.
    {0xc3, 0xee, 0xf7, 0x12, 0xc7, 0x2e, 0xbb, 0x5a, 0x11, 0xa7,
     0xd2, 0x43, 0x2b, 0xb4, 0x63, 0x65, 0xbe, 0xf9, 0xf5, 0x02},
    // IETF drafts 29 to 32, and greased versions.
    {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
     0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
}};

// Rows in the order they are tested; the ranges overlap nowhere, but the order is the one the
// reader has always used, so keep it. salt_count: no Initial salt.
SaltId salt_for_version(std::uint32_t version) {
  if (version == 0x00000001) return salt_v1;
  if (version == 0x51303530) return salt_q050;  // "Q050"
  if (version == 0x54303530) return salt_t050;  // "T050"
  if (version == 0x54303531) return salt_t051;  // "T051"
  if (version >= 0xff000001 && version <= 0xff000016) return salt_d_22;
  if (version >= 0xff000017 && version <= 0xff00001c) return salt_d_23;
  if (version >= 0xff00001d && version <= 0xff000020) return salt_d_29;
  if (version == 0xfaceb001) return salt_d_22;
  if (version == 0xfaceb002 || version == 0xfaceb00e) return salt_d_23;
  if ((version & 0x0f0f0f0f) == 0x0a0a0a0a) return salt_d_29;  // greased (RFC 9000 15)
  return salt_count;
}

// Fetched once for the process: a fetch searches the provider store under its lock, and a
// fetched algorithm is immutable, so all parsers on all threads share these. Never freed: the
// contexts made from them hold references of their own, and a parser may be made or used while
// static objects are being destroyed. A null member is an algorithm OpenSSL could not provide;
// the step that needs it then fails with its code.
struct Algorithms {
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms fetched;
  return fetched;
}

// A new HMAC context with its digest chosen (the digest is fetched here, not per packet): null
// with `code` set to the step it fails.
ossl::MacCtxPtr new_hmac_sha256(std::int32_t& code) {
  EVP_MAC* hmac = algorithms().hmac;
  if (hmac == nullptr) {
    code = GQUIC_ERR_KDF_INIT;
    return nullptr;
  }
  ossl::MacCtxPtr ctx(EVP_MAC_CTX_new(hmac));
  if (!ctx) {
    code = GQUIC_ERR_KDF_INIT;
    return nullptr;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx.get(), params) <= 0) {
    code = GQUIC_ERR_KDF_DIGEST;
    return nullptr;
  }
  return ctx;
}

struct InitialKeys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> hp{};
};

}  // namespace

// Everything a packet would otherwise set up again is set up here once: the cipher contexts are
// bound to their cipher (and the GCM nonce length) when the parser is made, and a packet only
// loads its key; the HMAC contexts have their digest from the start, and the salt of each
// version is keyed in once, so a packet restarts from the keyed state instead of recomputing the
// HMAC pads of a salt that never changes. One thread at a time: a packet re-keys these contexts.
struct gquic_parser {
  ossl::CipherCtxPtr aead;  // AES-128-GCM, the payload: key and nonce per packet
  ossl::CipherCtxPtr hp;    // AES-128-ECB, header protection: key per packet
  // False when OpenSSL could not bind the context: the header mask then stays zero and the
  // payload fails to authenticate, as it always has when a cipher could not be set up.
  bool aead_bound = false;
  bool hp_bound = false;
  // HMAC-SHA256 keyed by the initial secret and then by the client secret, for each expansion.
  // Null only when OpenSSL could not provide it; `expand_fault` is then the step's code.
  ossl::MacCtxPtr expand;
  std::int32_t expand_fault = GQUIC_OK;
  // HMAC-SHA256 keyed by each version's salt, made on the first packet of that salt.
  std::array<ossl::MacCtxPtr, salt_count> extract;
  static constexpr auto block_client_in = expand_label_block(32, "tls13 client in");
  static constexpr auto block_key = expand_label_block(16, "tls13 quic key");
  static constexpr auto block_iv = expand_label_block(12, "tls13 quic iv");
  static constexpr auto block_hp = expand_label_block(16, "tls13 quic hp");
  std::array<std::uint8_t, kWorkBuffer> work{};
};

static_assert(gquic_parser::block_client_in.size() == 20);
static_assert(gquic_parser::block_key.size() == 19);
static_assert(gquic_parser::block_iv.size() == 18);
static_assert(gquic_parser::block_hp.size() == 18);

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

// The salt's HMAC context, restarted from its keyed state; keyed on the salt's first packet.
std::int32_t start_extract(gquic_parser& p, SaltId salt, EVP_MAC_CTX*& out) {
  ossl::MacCtxPtr& slot = p.extract[salt];
  if (slot) {
    if (EVP_MAC_init(slot.get(), nullptr, 0, nullptr) <= 0) return GQUIC_ERR_KDF_SALT;
    out = slot.get();
    return GQUIC_OK;
  }
  std::int32_t code = GQUIC_OK;
  ossl::MacCtxPtr ctx = new_hmac_sha256(code);
  if (!ctx) return code;
  if (EVP_MAC_init(ctx.get(), kSalts[salt].data(), kSalts[salt].size(), nullptr) <= 0) return GQUIC_ERR_KDF_SALT;
  slot = std::move(ctx);
  out = slot.get();
  return GQUIC_OK;
}

// Each OpenSSL call comes with the code of the derivation step it stands for, so a failure
// (only possible when OpenSSL itself fails) names the same step it always has. EVP_MAC_final
// hands out whole blocks only; each key takes the first bytes of its block.
std::int32_t derive_initial_keys(gquic_parser& p, SaltId salt, const std::uint8_t* dcid, std::size_t dcid_len,
                                 InitialKeys& keys) {
  std::array<std::uint8_t, kHmacLen> initial_secret{};
  std::array<std::uint8_t, kHmacLen> client_secret{};
  std::array<std::uint8_t, kHmacLen> block{};
  auto done = [&](std::int32_t code) {
    OPENSSL_cleanse(initial_secret.data(), initial_secret.size());
    OPENSSL_cleanse(client_secret.data(), client_secret.size());
    OPENSSL_cleanse(block.data(), block.size());
    return code;
  };
  auto finish = [](EVP_MAC_CTX* ctx, std::array<std::uint8_t, kHmacLen>& out) {
    std::size_t out_len = 0;
    return EVP_MAC_final(ctx, out.data(), &out_len, out.size()) > 0 && out_len == out.size();
  };

  if (p.expand_fault != GQUIC_OK) return done(p.expand_fault);
  EVP_MAC_CTX* extract = nullptr;
  if (const std::int32_t rc = start_extract(p, salt, extract); rc != GQUIC_OK) return done(rc);
  if (EVP_MAC_update(extract, dcid, dcid_len) <= 0) return done(GQUIC_ERR_KDF_DCID);
  if (!finish(extract, initial_secret)) return done(GQUIC_ERR_KDF_EXTRACT);

  EVP_MAC_CTX* expand = p.expand.get();
  const auto& ci = gquic_parser::block_client_in;
  if (EVP_MAC_init(expand, initial_secret.data(), initial_secret.size(), nullptr) <= 0)
    return done(GQUIC_ERR_KDF_INITIAL_SECRET);
  if (EVP_MAC_update(expand, ci.data(), ci.size()) <= 0) return done(GQUIC_ERR_KDF_CLIENT_INFO);
  if (!finish(expand, client_secret)) return done(GQUIC_ERR_KDF_CLIENT_SECRET);

  // The three expansions share the client secret: keyed once, then restarted from that state.
  if (EVP_MAC_init(expand, client_secret.data(), client_secret.size(), nullptr) <= 0)
    return done(GQUIC_ERR_KDF_KEY_SECRET);
  auto expand_into = [&](const auto& label_block, std::uint8_t* out, std::size_t len, bool restart,
                         std::int32_t info_code, std::int32_t derive_code) -> std::int32_t {
    if (restart && EVP_MAC_init(expand, nullptr, 0, nullptr) <= 0) return info_code;
    if (EVP_MAC_update(expand, label_block.data(), label_block.size()) <= 0) return info_code;
    if (!finish(expand, block)) return derive_code;
    std::memcpy(out, block.data(), len);
    return GQUIC_OK;
  };
  std::int32_t rc = expand_into(gquic_parser::block_key, keys.key.data(), keys.key.size(), false,
                                GQUIC_ERR_KDF_KEY_INFO, GQUIC_ERR_KDF_KEY);
  if (rc == GQUIC_OK)
    rc = expand_into(gquic_parser::block_iv, keys.iv.data(), keys.iv.size(), true, GQUIC_ERR_KDF_IV_INFO,
                     GQUIC_ERR_KDF_IV);
  if (rc == GQUIC_OK)
    rc = expand_into(gquic_parser::block_hp, keys.hp.data(), keys.hp.size(), true, GQUIC_ERR_KDF_HP_INFO,
                     GQUIC_ERR_KDF_HP);
  return done(rc);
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

  // Zero if the cipher could not be set up (authentication then fails); room for a whole extra
  // block so no OpenSSL build can write past it.
  std::array<std::uint8_t, 32> mask{};
  if (p.hp_bound && EVP_EncryptInit_ex2(ecb, nullptr, keys.hp.data(), nullptr, nullptr) > 0) {
    int mask_len = 0;
    EVP_EncryptUpdate(ecb, mask.data(), &mask_len, data + pn_offset + 4, 16);
  }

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

  // A new key and nonce also restart the GCM state left by the previous packet, whether it
  // authenticated or not.
  if (!p.aead_bound || EVP_DecryptInit_ex2(gcm, nullptr, keys.key.data(), nonce.data(), nullptr) <= 0)
    return GQUIC_ERR_DECRYPT;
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

// The first byte at or after `pos` that is not zero, or `end`. PADDING fills most of an Initial
// (often 900 bytes or more after the ClientHello), so it is stepped over 16 bytes at a time.
const std::uint8_t* skip_zeros(const std::uint8_t* pos, const std::uint8_t* end) {
  while (end - pos >= 16) {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::memcpy(&lo, pos, 8);
    std::memcpy(&hi, pos + 8, 8);
    if ((lo | hi) != 0) break;
    pos += 16;
  }
  while (pos < end && *pos == 0) ++pos;
  return pos;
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
      c.pos = skip_zeros(c.pos, c.end);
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

// The ClientHello's server_name, read the short way: the session ID is taken to be empty, as a
// QUIC client sends it (no TLS 1.3 compatibility mode).
HelloResult read_client_hello(const std::uint8_t* hs, std::size_t sum, char** name, std::uint32_t* name_len) {
  if (sum < 41 || hs[0] != 1) return HelloResult::not_found;
  std::size_t pos = 41 + std::size_t{byte_order::load16(hs + 39)};
  if (pos >= sum) return HelloResult::not_found;
  pos += 1 + std::size_t{hs[pos]};  // compression methods
  if (pos + 2 > sum) return HelloResult::not_found;
  pos += 2;  // extensions length, not trusted: the walk is bounded by the data itself

  while (pos + 4 <= sum) {
    const std::size_t start = pos;
    const std::uint16_t type = byte_order::load16(hs + start);
    const std::uint16_t ext_len = byte_order::load16(hs + start + 2);
    if (type != 0) {
      pos = start + 4 + ext_len;
      continue;
    }
    // server_name: list length (2), name type (1), name length (2), name.
    if (start + 9 > sum) break;
    std::size_t len = byte_order::load16(hs + start + 7);
    const std::size_t name_at = start + 9;
    if (len == 0 || name_at + len > sum) {
      pos = name_at;
      continue;
    }
    if (len > kMaxNameLen) {
      // The packet path must not wait on whoever reads standard output.
      char line[64];
      std::snprintf(line, sizeof line, "server name length is larger than 512: %d\n", static_cast<int>(len));
      telvo_protocol::output::standard_output().offer(line);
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
  if (!p->aead || !p->hp) {
    delete p;
    return nullptr;
  }
  // Only a failed allocation refuses the parser; OpenSSL faults surface per packet, with the
  // codes they have always had.
  const Algorithms& alg = algorithms();
  // Padding stays on: an encrypting update hands out every whole block, and the final that
  // padding concerns is never called. Turning it off would only make every key load turn it off
  // again.
  p->hp_bound = alg.ecb != nullptr && EVP_EncryptInit_ex2(p->hp.get(), alg.ecb, nullptr, nullptr, nullptr) > 0;
  p->aead_bound = alg.gcm != nullptr && EVP_DecryptInit_ex2(p->aead.get(), alg.gcm, nullptr, nullptr, nullptr) > 0 &&
                  EVP_CIPHER_CTX_ctrl(p->aead.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) > 0;
  p->expand = new_hmac_sha256(p->expand_fault);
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
  const std::uint32_t version = byte_order::load32(c.pos);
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

  const SaltId salt = salt_for_version(version);
  if (salt == salt_count) return GQUIC_ERR_NO_SALT;
  if (!initial) return GQUIC_ERR_NOT_INITIAL;
  if (pn_offset > kMaxPnOffset) return GQUIC_ERR_PN_OFFSET;
  if (datagram_len > kMaxDatagram) return GQUIC_ERR_TOO_LARGE;  // before any key work

  InitialKeys keys;
  std::int32_t rc = derive_initial_keys(*parser, salt, dcid, dcid_len, keys);
  if (rc != GQUIC_OK) return rc;

  const std::uint8_t* payload = nullptr;
  std::size_t payload_len = 0;
  rc = decrypt_initial(*parser, datagram, datagram_len, pn_offset, keys, &payload, &payload_len);
  OPENSSL_cleanse(&keys, sizeof keys);
  if (rc != GQUIC_OK) return rc;
  return gquic_read_payload(payload, static_cast<std::uint32_t>(payload_len), name, name_len);
}

}  // extern "C"
