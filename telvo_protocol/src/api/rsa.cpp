// RSA key pair generation, and PKCS#1 v1.5 encryption to a bare key text and decryption with a PEM key.
#include "telvo_protocol/api/rsa.hpp"

#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/openssl.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <array>
#include <climits>

namespace telvo_protocol::api {
namespace {

constexpr int kKeyBits = 1024;
// Every RSA result lands in a work buffer of this size first; keys whose output would not fit
// are refused before OpenSSL writes anything.
constexpr std::size_t kWorkBuffer = 4096;

constexpr std::string_view kPemHeader = "-----BEGIN PUBLIC KEY-----\n";
constexpr std::string_view kPemTrailer = "\n-----END PUBLIC KEY-----";
// What PEM_write_bio_PUBKEY puts around the Base64 lines: the header line with its newline, and
// the newline closing the last line plus the trailer line with its own newline.
constexpr std::size_t kWrittenHeaderLen = 27;
constexpr std::size_t kWrittenTrailerLen = 26;

spdlog::logger& logger() {
  static spdlog::logger& l = log::target("telvo_protocol::api");
  return l;
}

std::string too_long(std::string_view prefix, std::string_view what) {
  return std::string(prefix) + std::string(what) + " longer than " + std::to_string(INT_MAX) + " bytes";
}

std::string bio_contents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(len));
}

// Never prompts: a PEM that turns out to be encrypted is refused instead of asking the terminal.
int no_passphrase(char*, int, int, void*) {
  return 0;
}

// From OpenSSL 3.2 on, PKCS#1 v1.5 decryption may return random bytes instead of failing on bad
// padding. A wrong key or a corrupt ciphertext must be reported here, so the setting is turned off
// wherever the provider knows it.
bool disable_implicit_rejection(EVP_PKEY_CTX* ctx) {
  static constexpr const char* kParam = "implicit-rejection";
  const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx);
  if (settable == nullptr || OSSL_PARAM_locate_const(settable, kParam) == nullptr) return true;
  unsigned int off = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(kParam, &off), OSSL_PARAM_construct_end()};
  return EVP_PKEY_CTX_set_params(ctx, params) == 1;
}

}  // namespace

KeyPair generate_public_key() {
  ossl::clear_errors();
  ossl::PkeyPtr key(EVP_RSA_gen(kKeyBits));  // public exponent 65537
  ossl::BioPtr pub(BIO_new(BIO_s_mem()));
  // The secure-memory BIO wipes the private key's text when it is freed.
  ossl::BioPtr priv(BIO_new(BIO_s_secmem()));
  if (!key || !pub || !priv || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    // No input can cause this, only an exhausted or broken libcrypto. An empty pair makes the
    // connect request fail at the service rather than bringing the process down.
    logger().error("RSA key pair generation failed: {}", ossl::error_text());
    return {};
  }
  const std::string pem = bio_contents(pub.get());
  if (pem.size() <= kWrittenHeaderLen + kWrittenTrailerLen) {
    logger().error("RSA public key PEM has an unexpected length {}", pem.size());
    return {};
  }
  KeyPair pair;
  pair.public_key.reserve(pem.size() - kWrittenHeaderLen - kWrittenTrailerLen);
  for (std::size_t i = kWrittenHeaderLen; i < pem.size() - kWrittenTrailerLen; ++i)
    if (pem[i] != '\n') pair.public_key.push_back(pem[i]);
  std::string private_pem = bio_contents(priv.get());
  pair.private_pem.assign(private_pem.begin(), private_pem.end());
  OPENSSL_cleanse(private_pem.data(), private_pem.size());
  return pair;
}

expected<std::vector<std::uint8_t>, std::string> openssl_pubkey_encrypt_no_header(std::string_view public_key,
                                                                                  std::span<const std::uint8_t> data) {
  static constexpr std::string_view kReadError = "public_key_from_pem error: ";
  static constexpr std::string_view kEncryptError = "public_encrypt error: ";
  ossl::clear_errors();

  if (public_key.size() > static_cast<std::size_t>(INT_MAX) - kPemHeader.size() - kPemTrailer.size())
    return make_unexpected(too_long(kReadError, "key text"));
  // The text goes in as it is, on one line or on many: OpenSSL's PEM reader takes lines of any
  // length.
  std::string pem;
  pem.reserve(kPemHeader.size() + public_key.size() + kPemTrailer.size());
  pem.append(kPemHeader).append(public_key).append(kPemTrailer);
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return make_unexpected(std::string(kReadError) + ossl::error_text());
  ossl::PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return make_unexpected(std::string(kReadError) + ossl::error_text());
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return make_unexpected(std::string(kReadError) + "not an RSA key");

  const int size = EVP_PKEY_get_size(key.get());
  if (size <= 0 || static_cast<std::size_t>(size) > kWorkBuffer)
    return make_unexpected(std::string(kEncryptError) + "key output of " + std::to_string(size) +
                           " bytes does not fit the " + std::to_string(kWorkBuffer) + "-byte buffer");
  // OpenSSL hands the length on as an int below the EVP layer; longer data would be cut, not
  // refused.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return make_unexpected(too_long(kEncryptError, "data"));

  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::array<std::uint8_t, kWorkBuffer> work{};
  std::size_t out_len = work.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), work.data(), &out_len, data.data(), data.size()) != 1)
    return make_unexpected(std::string(kEncryptError) + ossl::error_text());
  return std::vector<std::uint8_t>(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(out_len));
}

expected<std::vector<std::uint8_t>, std::string> openssl_private_decrypt_no_header(
    std::span<const std::uint8_t> private_pem, std::span<const std::uint8_t> ciphertext) {
  static constexpr std::string_view kReadError = "private_key_from_pem error: ";
  static constexpr std::string_view kDecryptError = "private_decrypt error: ";
  ossl::clear_errors();

  if (private_pem.size() > static_cast<std::size_t>(INT_MAX)) return make_unexpected(too_long(kReadError, "PEM"));
  // An empty span may carry a null pointer, which BIO_new_mem_buf refuses; any valid address
  // gives the same empty read.
  static constexpr char kEmpty = 0;
  const void* pem_data = private_pem.empty() ? static_cast<const void*>(&kEmpty) : private_pem.data();
  ossl::BioPtr bio(BIO_new_mem_buf(pem_data, static_cast<int>(private_pem.size())));
  if (!bio) return make_unexpected(std::string(kReadError) + ossl::error_text());
  ossl::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return make_unexpected(std::string(kReadError) + ossl::error_text());
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return make_unexpected(std::string(kReadError) + "not an RSA key");

  const int size = EVP_PKEY_get_size(key.get());
  if (size <= 0 || static_cast<std::size_t>(size) > kWorkBuffer)
    return make_unexpected(std::string(kDecryptError) + "key output of " + std::to_string(size) +
                           " bytes does not fit the " + std::to_string(kWorkBuffer) + "-byte buffer");
  // OpenSSL reads a shorter ciphertext as a number with leading zeros and may then find valid
  // padding by chance; a PKCS#1 ciphertext is exactly as long as the modulus.
  if (ciphertext.size() != static_cast<std::size_t>(size))
    return make_unexpected(std::string(kDecryptError) + "ciphertext of " + std::to_string(ciphertext.size()) +
                           " bytes for a " + std::to_string(size) + "-byte modulus");

  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::array<std::uint8_t, kWorkBuffer> work{};
  std::size_t out_len = work.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 || !disable_implicit_rejection(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), work.data(), &out_len, ciphertext.data(), ciphertext.size()) != 1) {
    OPENSSL_cleanse(work.data(), work.size());
    return make_unexpected(std::string(kDecryptError) + ossl::error_text());
  }
  std::vector<std::uint8_t> plain(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(out_len));
  OPENSSL_cleanse(work.data(), work.size());
  return plain;
}

}  // namespace telvo_protocol::api
