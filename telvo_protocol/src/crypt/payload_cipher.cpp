// ChaCha20-Poly1305 on a reused per-thread context, and hex, HMAC-SHA256 and the nonce conversion.
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/openssl.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

namespace telvo_protocol::crypt::x86 {
namespace {

constexpr std::string_view kPlain = "plain";
constexpr std::string_view kChacha20 = "chacha20";
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// Deliberately says nothing about the cause: a caller must not be able to tell a bad tag from
// any other reason the AEAD refused.
constexpr std::string_view kAeadFailure = "AEAD operation failed";

spdlog::logger& logger() {
  static spdlog::logger& l = log::target("telvo_protocol::crypt::x86");
  return l;
}

std::string failure(std::string_view prefix) {
  std::string out(prefix);
  out += kAeadFailure;
  return out;
}

std::string key_length_failure(std::size_t got) {
  return "key error: chacha20 needs a " + std::to_string(kKeyLen) + "-byte key, got " + std::to_string(got) + " bytes";
}

const EVP_CIPHER* chacha20_poly1305() {
  // Fetched once: an implicit fetch per call would take the provider store's lock every packet.
  static const ossl::CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return cipher.get();
}

// One context per thread, bound to the algorithm once, so that a call only loads key and nonce
// into an existing algorithm context and never allocates. Encryption and decryption run on
// different threads (uplink, tunnel engine), so there is no contention to share it away.
EVP_CIPHER_CTX* thread_context() {
  thread_local ossl::CipherCtxPtr ctx;
  if (!ctx) {
    const EVP_CIPHER* cipher = chacha20_poly1305();
    if (cipher == nullptr) return nullptr;
    ossl::CipherCtxPtr fresh(EVP_CIPHER_CTX_new());
    if (!fresh || EVP_CipherInit_ex2(fresh.get(), cipher, nullptr, nullptr, 1, nullptr) != 1) return nullptr;
    ctx = std::move(fresh);
  }
  return ctx.get();
}

// Overwrites the caller's key inside the reused context when a call ends, so the session key does
// not stay in thread-local memory between packets.
class KeyWipe {
 public:
  explicit KeyWipe(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  ~KeyWipe() {
    static constexpr unsigned char kZeroKey[kKeyLen] = {};
    EVP_CipherInit_ex2(ctx_, nullptr, kZeroKey, nullptr, -1, nullptr);
  }
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Seals (encrypt) or opens (!encrypt) `data` in place. On opening, `tag` is the expected tag; on
// sealing it receives the computed one. The caller has checked every length.
bool run_aead(bool encrypt, std::span<std::uint8_t> data, std::span<const std::uint8_t> key,
              std::span<const std::uint8_t> nonce, Tag& tag) {
  EVP_CIPHER_CTX* ctx = thread_context();
  if (ctx == nullptr) return false;
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    ossl::clear_errors();
    return false;
  }
  KeyWipe wipe(ctx);
  bool ok = true;
  if (!encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
  int out_len = 0;
  // No update for an empty payload: a null output pointer would make it an associated-data update.
  if (ok && !data.empty())
    ok = EVP_CipherUpdate(ctx, data.data(), &out_len, data.data(), static_cast<int>(data.size())) == 1;
  unsigned char final_block[kTagLen];
  if (ok) ok = EVP_CipherFinal_ex(ctx, final_block, &out_len) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
  // A refused tag leaves an entry in this thread's queue; the caller gets the generic text only.
  if (!ok) ossl::clear_errors();
  return ok;
}

}  // namespace

expected<std::optional<Tag>, std::string> client_encrypt_in_place(std::span<std::uint8_t> buffer,
                                                                  std::string_view method,
                                                                  std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce) {
  if (method == kPlain) return std::optional<Tag>{};
  if (method != kChacha20) return make_unexpected("no such encoder named '" + std::string(method) + "'");
  if (key.size() != kKeyLen) return make_unexpected(key_length_failure(key.size()));
  if (nonce.size() != kNonceLen) return make_unexpected(failure("nonce key error: "));
  if (buffer.size() > static_cast<std::size_t>(INT_MAX)) return make_unexpected(failure("Encrypt error: "));
  Tag tag{};
  if (!run_aead(true, buffer, key, nonce, tag)) return make_unexpected(failure("Encrypt error: "));
  return std::optional<Tag>{tag};
}

expected<std::size_t, std::string> client_decrypt_in_place(std::span<std::uint8_t> buffer, std::string_view method,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce) {
  if (method == kPlain) return buffer.size();
  if (method != kChacha20) return make_unexpected("no such encoder named '" + std::string(method) + "'");
  if (nonce.size() != kNonceLen) return make_unexpected(std::string("Nonce Data Error:Unspecified"));
  if (buffer.size() < kTagLen) return make_unexpected(failure("Decrypt error: "));
  const std::size_t text_len = buffer.size() - kTagLen;
  if (text_len > static_cast<std::size_t>(INT_MAX)) return make_unexpected(failure("Decrypt error: "));
  // Checked last so the failures every caller can meet keep their order; a wrong key length only
  // comes from a broken connect reply.
  if (key.size() != kKeyLen) return make_unexpected(key_length_failure(key.size()));
  Tag tag;
  std::memcpy(tag.data(), buffer.data() + text_len, kTagLen);
  if (!run_aead(false, buffer.first(text_len), key, nonce, tag)) return make_unexpected(failure("Decrypt error: "));
  return text_len;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hash_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  // HMAC's key setup wants a pointer even for the empty key; a null one would mean "no key".
  static constexpr unsigned char kNoKey = 0;
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  ossl::clear_errors();
  const unsigned char* out = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kNoKey : key.data(),
                                       key.size(), message.data(), message.size(), mac, sizeof mac, &mac_len);
  if (out == nullptr || mac_len != 32) {
    // Only a broken OpenSSL installation gets here. An empty signature makes the service refuse
    // the request, which is the honest outcome.
    logger().error("HMAC-SHA256 failed: {}", ossl::error_text());
    return {};
  }
  return encode_hex(std::span<const std::uint8_t>(mac, mac_len));
}

std::string hash_hmac(std::string_view key, std::string_view message) {
  return hash_hmac(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                   std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

expected<std::vector<std::uint8_t>, std::string> sdk_nonce_conversion(std::string_view text) {
  auto decoded = base64::decode_block(text);
  if (!decoded) return make_unexpected("Nonce base64 format error: " + decoded.error());
  if (decoded->size() < kNonceLen)
    return make_unexpected("Nonce length error: decoded " + std::to_string(decoded->size()) + " bytes, " +
                           std::to_string(kNonceLen) + " needed");
  decoded->resize(kNonceLen);
  return std::move(*decoded);
}

}  // namespace telvo_protocol::crypt::x86
