// ChaCha20-Poly1305 on a per-thread context (keyed per call, or keeping a session's key); hex,
// HMAC-SHA256, nonce conversion.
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

// How a call treats the key once its packet is done.
enum class Keying {
  PerCall,  // the key is set up for this call and wiped from the context when it ends
  Kept,     // the context keeps it, so the session's next packet on this thread only loads its nonce
};

// One context per thread, bound to the algorithm once, so that a call never allocates.
// Encryption and decryption mostly run on different threads (uplink, tunnel engine), and a
// thread that does both only changes direction, which the nonce load sets as well.
//
// The session entries keep the key of the last packet in the context, and in the copy it is
// compared against, between packets: a session has one key for all its packets and holds it in
// memory for as long anyway. After a session's first packet on a thread a call only loads the
// nonce, which also restarts the block counter and the Poly1305 state, and never sets up or
// wipes a key. The key goes when another key replaces it, when a per-call entry runs on the
// thread, and when the thread ends: the copy is cleansed here and EVP_CIPHER_CTX_free cleanses
// the context.
class ThreadCipher {
 public:
  ThreadCipher() = default;
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;
  ~ThreadCipher() { OPENSSL_cleanse(key_, sizeof key_); }

  // The context, set up for one packet with this key, nonce and direction; null on failure.
  EVP_CIPHER_CTX* start(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, bool encrypt,
                        Keying keying) {
    if (!ctx_) {
      const EVP_CIPHER* cipher = chacha20_poly1305();
      if (cipher == nullptr) return nullptr;
      ossl::CipherCtxPtr fresh(EVP_CIPHER_CTX_new());
      if (!fresh || EVP_CipherInit_ex2(fresh.get(), cipher, nullptr, nullptr, 1, nullptr) != 1) return nullptr;
      ctx_ = std::move(fresh);
    }
    // Constant time, so how long the check takes says nothing of how much of a new key matches.
    const bool same_key =
        keying == Keying::Kept && has_key_ && CRYPTO_memcmp(key_, key.data(), kKeyLen) == 0;
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, same_key ? nullptr : key.data(), nonce.data(), encrypt ? 1 : 0,
                           nullptr) != 1) {
      // What the context holds after a refused set-up is unknown: the next call sets the key again.
      forget();
      ossl::clear_errors();
      return nullptr;
    }
    if (keying == Keying::PerCall) {
      forget();
    } else if (!same_key) {
      std::memcpy(key_, key.data(), kKeyLen);
      has_key_ = true;
    }
    return ctx_.get();
  }

  // Ends a per-call packet: the caller's key does not stay in thread-local memory after it.
  void wipe() {
    static constexpr unsigned char kZeroKey[kKeyLen] = {};
    if (ctx_) EVP_CipherInit_ex2(ctx_.get(), nullptr, kZeroKey, nullptr, -1, nullptr);
  }

 private:
  void forget() {
    if (has_key_) OPENSSL_cleanse(key_, sizeof key_);
    has_key_ = false;
  }

  ossl::CipherCtxPtr ctx_;
  unsigned char key_[kKeyLen] = {};
  bool has_key_ = false;
};

// Seals (encrypt) or opens (!encrypt) `data` in place. On opening, `tag` is the expected tag; on
// sealing it receives the computed one. The caller has checked every length.
bool run_aead(bool encrypt, std::span<std::uint8_t> data, std::span<const std::uint8_t> key,
              std::span<const std::uint8_t> nonce, Tag& tag, Keying keying) {
  thread_local ThreadCipher cipher;
  EVP_CIPHER_CTX* ctx = cipher.start(key, nonce, encrypt, keying);
  if (ctx == nullptr) return false;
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
  // A kept key stays: the next packet's nonce load starts the context afresh.
  if (!ok) ossl::clear_errors();
  if (keying == Keying::PerCall) cipher.wipe();
  return ok;
}

expected<std::optional<Tag>, std::string> encrypt_in_place(std::span<std::uint8_t> buffer, std::string_view method,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce, Keying keying) {
  if (method == kPlain) return std::optional<Tag>{};
  if (method != kChacha20) return make_unexpected("no such encoder named '" + std::string(method) + "'");
  if (key.size() != kKeyLen) return make_unexpected(key_length_failure(key.size()));
  if (nonce.size() != kNonceLen) return make_unexpected(failure("nonce key error: "));
  if (buffer.size() > static_cast<std::size_t>(INT_MAX)) return make_unexpected(failure("Encrypt error: "));
  Tag tag{};
  if (!run_aead(true, buffer, key, nonce, tag, keying)) return make_unexpected(failure("Encrypt error: "));
  return std::optional<Tag>{tag};
}

expected<std::size_t, std::string> decrypt_in_place(std::span<std::uint8_t> buffer, std::string_view method,
                                                    std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce, Keying keying) {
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
  if (!run_aead(false, buffer.first(text_len), key, nonce, tag, keying))
    return make_unexpected(failure("Decrypt error: "));
  return text_len;
}

}  // namespace

expected<std::optional<Tag>, std::string> client_encrypt_in_place(std::span<std::uint8_t> buffer,
                                                                  std::string_view method,
                                                                  std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce) {
  return encrypt_in_place(buffer, method, key, nonce, Keying::PerCall);
}

expected<std::size_t, std::string> client_decrypt_in_place(std::span<std::uint8_t> buffer, std::string_view method,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce) {
  return decrypt_in_place(buffer, method, key, nonce, Keying::PerCall);
}

expected<std::optional<Tag>, std::string> session_encrypt_in_place(std::span<std::uint8_t> buffer,
                                                                   std::string_view method,
                                                                   std::span<const std::uint8_t> key,
                                                                   std::span<const std::uint8_t> nonce) {
  return encrypt_in_place(buffer, method, key, nonce, Keying::Kept);
}

expected<std::size_t, std::string> session_decrypt_in_place(std::span<std::uint8_t> buffer, std::string_view method,
                                                            std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> nonce) {
  return decrypt_in_place(buffer, method, key, nonce, Keying::Kept);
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
