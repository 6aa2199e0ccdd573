// Tests of the RSA helpers: generated pairs, round trips, refused keys and inputs, and the openssl command.
#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/openssl.hpp"

#include <testing/hex.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace telvo_protocol;
using namespace telvo_protocol::api;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kReadPublic = "public_key_from_pem error: ";
constexpr std::string_view kEncrypt = "public_encrypt error: ";
constexpr std::string_view kReadPrivate = "private_key_from_pem error: ";
constexpr std::string_view kDecrypt = "private_decrypt error: ";

// The DER of every 1024-bit RSA SubjectPublicKeyInfo starts with the same 29 bytes (lengths,
// rsaEncryption OID, the modulus INTEGER's header and its leading zero); in Base64 these are the
// first 38 characters.
constexpr std::string_view kBare1024Prefix = "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQ";

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes random_bytes(std::size_t n) {
  static std::mt19937 rng(12345);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Test keys made here, not by the code under test, so their bare text comes from an independent
// path: Base64 of the DER SubjectPublicKeyInfo.
struct TestKey {
  ossl::PkeyPtr key;
  std::string bare;
  Bytes private_pem;
};

std::string bare_text_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  EXPECT_GT(len, 0);
  std::string out = base64::encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return out;
}

Bytes pkcs8_pem_of(EVP_PKEY* key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return bytes_of(bio_text(bio.get()));
}

const TestKey& rsa_key(unsigned bits) {
  static std::map<unsigned, TestKey> keys;
  auto it = keys.find(bits);
  if (it == keys.end()) {
    TestKey k;
    k.key.reset(EVP_RSA_gen(bits));
    EXPECT_TRUE(k.key);
    k.bare = bare_text_of(k.key.get());
    k.private_pem = pkcs8_pem_of(k.key.get());
    it = keys.emplace(bits, std::move(k)).first;
  }
  return it->second;
}

std::string wrap_lines(std::string_view text, std::size_t width, std::string_view eol = "\n") {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) {
    if (i != 0) out += eol;
    out += text.substr(i, width);
  }
  return out;
}

std::string public_pem_of(std::string_view bare) {
  return "-----BEGIN PUBLIC KEY-----\n" + wrap_lines(bare, 64) + "\n-----END PUBLIC KEY-----\n";
}

// An RSA public key with a modulus of `bytes` bytes that nobody can decrypt for: enough to see
// how the size limits are handled without generating a huge key.
std::string bare_text_of_fake_modulus(std::size_t bytes) {
  Bytes n(bytes, 0xc5);
  n.back() = 0x01;  // odd
  BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_new();
  BN_set_word(bn_e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
  ossl::PkeyPtr key(raw);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return key ? bare_text_of(key.get()) : std::string();
}

ossl::PkeyPtr ec_key() {
  return ossl::PkeyPtr(EVP_EC_gen("P-256"));
}

// Raw RSA on a block of our choice, to make ciphertexts whose padding is wrong in a known way.
Bytes raw_rsa_encrypt(EVP_PKEY* key, const Bytes& block) {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 4096;
  Bytes out(len);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, block.data(), block.size()), 1);
  out.resize(len);
  return out;
}

// ---------------------------------------------------------------------------------------------
// generate_public_key

bool is_base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

TEST(GeneratePublicKey, BareTextIsOneLineBase64OfA1024BitRsaKey) {
  const KeyPair pair = generate_public_key();
  ASSERT_EQ(pair.public_key.size(), 216u);
  for (char c : pair.public_key) ASSERT_TRUE(is_base64_alphabet(c)) << "character " << int(c);
  EXPECT_EQ(pair.public_key.find('\n'), std::string::npos);
  EXPECT_TRUE(pair.public_key.starts_with(kBare1024Prefix)) << pair.public_key;
  // The next character holds the modulus's top bit, which is set for a full 1024-bit modulus.
  EXPECT_TRUE(pair.public_key[kBare1024Prefix.size()] == 'C' || pair.public_key[kBare1024Prefix.size()] == 'D');

  auto der = base64::decode(pair.public_key);
  ASSERT_TRUE(der.has_value()) << der.error();
  ASSERT_EQ(der->size(), 162u);
  const unsigned char* p = der->data();
  ossl::PkeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_is_a(pub.get(), "RSA"), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 1024);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_TRUE(BN_is_word(e, 65537));
  BN_free(e);

  // The private half belongs to the public one.
  ossl::BioPtr bio(BIO_new_mem_buf(pair.private_pem.data(), static_cast<int>(pair.private_pem.size())));
  ossl::PkeyPtr priv(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(priv);
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);
}

TEST(GeneratePublicKey, PrivatePemIsUnencryptedPkcs8InSixtyFourCharacterLines) {
  const KeyPair pair = generate_public_key();
  const std::string pem(pair.private_pem.begin(), pair.private_pem.end());
  const std::string header = "-----BEGIN PRIVATE KEY-----\n";
  const std::string trailer = "-----END PRIVATE KEY-----\n";
  ASSERT_TRUE(pem.starts_with(header)) << pem;
  ASSERT_TRUE(pem.ends_with(trailer)) << pem;
  const std::string body = pem.substr(header.size(), pem.size() - header.size() - trailer.size());
  ASSERT_TRUE(body.ends_with('\n'));
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < body.size();) {
    const std::size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
  EXPECT_LE(lines.back().size(), 64u);
  EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
}

TEST(GeneratePublicKey, EveryCallMakesANewPair) {
  const KeyPair a = generate_public_key();
  const KeyPair b = generate_public_key();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_NE(a.private_pem, b.private_pem);
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(RoundTrip, SixteenBytesThroughAGeneratedPair) {
  const KeyPair pair = generate_public_key();
  const Bytes secret = random_bytes(16);
  auto sealed = openssl_pubkey_encrypt_no_header(pair.public_key, secret);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(sealed->size(), 128u);
  auto opened = openssl_private_decrypt_no_header(pair.private_pem, *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, secret);

  auto again = openssl_pubkey_encrypt_no_header(pair.public_key, secret);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(*again, *sealed) << "PKCS#1 v1.5 padding is random";
  auto opened_again = openssl_private_decrypt_no_header(pair.private_pem, *again);
  ASSERT_TRUE(opened_again.has_value()) << opened_again.error();
  EXPECT_EQ(*opened_again, secret);
}

TEST(RoundTrip, DataLengthsFromEmptyToTheLimit) {
  const KeyPair pair = generate_public_key();
  for (std::size_t n : {0, 1, 116, 117}) {
    const Bytes data = random_bytes(n);
    auto sealed = openssl_pubkey_encrypt_no_header(pair.public_key, data);
    ASSERT_TRUE(sealed.has_value()) << n << ": " << sealed.error();
    auto opened = openssl_private_decrypt_no_header(pair.private_pem, *sealed);
    ASSERT_TRUE(opened.has_value()) << n << ": " << opened.error();
    EXPECT_EQ(*opened, data) << n;
  }
  auto too_long = openssl_pubkey_encrypt_no_header(pair.public_key, random_bytes(118));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(starts_with(too_long.error(), kEncrypt)) << too_long.error();
}

// The bare text of the service may be of any key size; the PEM reader gets it as one long line.
class KeySizes : public ::testing::TestWithParam<unsigned> {};

TEST_P(KeySizes, OneLineBareTextOfAnyLength) {
  const unsigned bits = GetParam();
  const TestKey& k = rsa_key(bits);
  const std::size_t modulus = bits / 8;
  ASSERT_GT(k.bare.size(), 64u);
  for (std::size_t n : {std::size_t{16}, modulus - 11}) {
    const Bytes data = random_bytes(n);
    auto sealed = openssl_pubkey_encrypt_no_header(k.bare, data);
    ASSERT_TRUE(sealed.has_value()) << bits << "/" << n << ": " << sealed.error();
    EXPECT_EQ(sealed->size(), modulus);
    auto opened = openssl_private_decrypt_no_header(k.private_pem, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, data);
  }
  auto too_long = openssl_pubkey_encrypt_no_header(k.bare, random_bytes(modulus - 10));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(starts_with(too_long.error(), kEncrypt)) << too_long.error();
}

INSTANTIATE_TEST_SUITE_P(Rsa, KeySizes, ::testing::Values(1024u, 2048u, 4096u));

TEST(RoundTrip, BareTextSplitIntoLinesStillWorks) {
  const KeyPair pair = generate_public_key();
  for (const std::string& text :
       {wrap_lines(pair.public_key, 64), wrap_lines(pair.public_key, 76), wrap_lines(rsa_key(4096).bare, 64)}) {
    const bool big = text.size() > 300;
    auto sealed = openssl_pubkey_encrypt_no_header(text, bytes_of("sixteen byte key"));
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    auto opened = openssl_private_decrypt_no_header(big ? rsa_key(4096).private_pem : pair.private_pem, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, bytes_of("sixteen byte key"));
  }
}

TEST(RoundTrip, TraditionalRsaPrivateKeyPemIsAccepted) {
  const TestKey& k = rsa_key(2048);
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), k.key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  const std::string pem = bio_text(bio.get());
  ASSERT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem;
  auto sealed = openssl_pubkey_encrypt_no_header(k.bare, bytes_of("traditional"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  auto opened = openssl_private_decrypt_no_header(bytes_of(pem), *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, bytes_of("traditional"));
}

// ---------------------------------------------------------------------------------------------
// Failures of the public-key side

struct BadPublicKey {
  const char* name;
  std::string text;
  std::string exact;  // empty: only the prefix is checked
};

class PublicKeyRefused : public ::testing::TestWithParam<BadPublicKey> {};

TEST_P(PublicKeyRefused, WithTheReadKeyText) {
  const BadPublicKey& c = GetParam();
  auto r = openssl_pubkey_encrypt_no_header(c.text, bytes_of("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.error(), kReadPublic)) << r.error();
  if (!c.exact.empty()) {
    EXPECT_EQ(r.error(), c.exact);
  }
  EXPECT_GT(r.error().size(), kReadPublic.size()) << "the cause must follow the prefix";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublicKeyRefused,
    ::testing::Values(
        BadPublicKey{"empty", "", ""}, BadPublicKey{"not_base64", "this is not base64 at all!", ""},
        BadPublicKey{"base64_of_garbage", base64::encode(std::string(162, 'x')), ""},
        BadPublicKey{"truncated_key", generate_public_key().public_key.substr(0, 100), ""},
        BadPublicKey{"whole_pem_instead_of_bare_text", public_pem_of(generate_public_key().public_key), ""},
        BadPublicKey{"ec_key", bare_text_of(ec_key().get()), std::string(kReadPublic) + "not an RSA key"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PublicKeyLimits, ModulusBeyondTheWorkBufferIsRefusedBeforeEncrypting) {
  // 4097 bytes of output would not fit; the key text is also a single line of over 5000 characters.
  const std::string huge = bare_text_of_fake_modulus(4097);
  ASSERT_GT(huge.size(), 5000u);
  auto r = openssl_pubkey_encrypt_no_header(huge, bytes_of("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kEncrypt) + "key output of 4097 bytes does not fit the 4096-byte buffer");

  // Exactly the buffer size passes the size check and is then OpenSSL's to refuse (it caps
  // moduli far below this).
  auto at_limit = openssl_pubkey_encrypt_no_header(bare_text_of_fake_modulus(4096), bytes_of("data"));
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_TRUE(starts_with(at_limit.error(), kEncrypt)) << at_limit.error();
  EXPECT_EQ(at_limit.error().find("does not fit"), std::string::npos) << at_limit.error();
}

// A reserved, inaccessible mapping stands in for inputs over 2 GiB: they must be refused by their
// length alone, since touching them would crash.
class HugeInput : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = static_cast<std::size_t>(INT_MAX) + 1;
  void SetUp() override {
    mem_ = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem_ == MAP_FAILED) GTEST_SKIP() << "cannot reserve the address space";
  }
  void TearDown() override {
    if (mem_ != MAP_FAILED) munmap(mem_, kSize);
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(mem_), kSize}; }
  void* mem_ = MAP_FAILED;
};

TEST_F(HugeInput, KeyText) {
  auto r = openssl_pubkey_encrypt_no_header(std::string_view(static_cast<const char*>(mem_), kSize), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kReadPublic) + "key text longer than 2147483647 bytes");
}

TEST_F(HugeInput, Data) {
  auto r = openssl_pubkey_encrypt_no_header(rsa_key(1024).bare, bytes());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kEncrypt) + "data longer than 2147483647 bytes");
}

TEST_F(HugeInput, PrivatePem) {
  auto r = openssl_private_decrypt_no_header(bytes(), Bytes(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kReadPrivate) + "PEM longer than 2147483647 bytes");
}

// ---------------------------------------------------------------------------------------------
// Failures of the private-key side

class PrivateKeyRefused : public ::testing::TestWithParam<std::pair<const char*, std::string>> {};

TEST_P(PrivateKeyRefused, WithTheReadKeyText) {
  const auto& [name, pem] = GetParam();
  auto r = openssl_private_decrypt_no_header(bytes_of(pem), Bytes(128, 1));
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_TRUE(starts_with(r.error(), kReadPrivate)) << r.error();
  EXPECT_GT(r.error().size(), kReadPrivate.size());
}

std::string encrypted_pkcs8() {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  static char password[] = "secret";
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), rsa_key(1024).key.get(), EVP_aes_128_cbc(), password, 6, nullptr,
                                          nullptr),
            1);
  return bio_text(bio.get());
}

std::string ec_private_pem() {
  ossl::PkeyPtr key = ec_key();
  const Bytes pem = pkcs8_pem_of(key.get());
  return std::string(pem.begin(), pem.end());
}

std::string truncated_private_pem() {
  const Bytes& pem = rsa_key(1024).private_pem;
  return std::string(pem.begin(), pem.begin() + static_cast<std::ptrdiff_t>(pem.size() / 2)) +
         "\n-----END PRIVATE KEY-----\n";
}

INSTANTIATE_TEST_SUITE_P(Table, PrivateKeyRefused,
                         ::testing::Values(std::pair<const char*, std::string>{"empty", ""},
                                           std::pair<const char*, std::string>{"garbage", "not a pem"},
                                           std::pair<const char*, std::string>{"public_key_pem",
                                                                               public_pem_of(rsa_key(1024).bare)},
                                           std::pair<const char*, std::string>{"truncated", truncated_private_pem()},
                                           // Refused without asking for a passphrase on the terminal.
                                           std::pair<const char*, std::string>{"encrypted_pkcs8", encrypted_pkcs8()},
                                           std::pair<const char*, std::string>{"ec_key", ec_private_pem()}),
                         [](const auto& p) { return std::string(p.param.first); });

TEST(PrivateKey, EcKeyIsNotAnRsaKey) {
  auto r = openssl_private_decrypt_no_header(bytes_of(ec_private_pem()), Bytes(128, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kReadPrivate) + "not an RSA key");
}

TEST(Decrypt, CiphertextForAnotherKeyFails) {
  const KeyPair mine = generate_public_key();
  const KeyPair other = generate_public_key();
  auto sealed = openssl_pubkey_encrypt_no_header(other.public_key, random_bytes(16));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  auto r = openssl_private_decrypt_no_header(mine.private_pem, *sealed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.error(), kDecrypt)) << r.error();
}

// Blocks that decrypt fine with RSA but are not PKCS#1 v1.5 encryption padding. A decryption that
// answers them with random bytes (implicit rejection) instead of a failure is caught here.
TEST(Decrypt, BadPaddingFailsInsteadOfGivingBytes) {
  const TestKey& k = rsa_key(1024);
  std::vector<std::pair<const char*, Bytes>> blocks;
  Bytes no_separator(128, 0x5a);
  no_separator[0] = 0x00;
  no_separator[1] = 0x02;
  blocks.emplace_back("type 2 without a zero separator", no_separator);
  Bytes signature_padding(128, 0xff);
  signature_padding[0] = 0x00;
  signature_padding[1] = 0x01;
  signature_padding[100] = 0x00;
  blocks.emplace_back("type 1 (signature) padding", signature_padding);
  Bytes short_padding(128, 0x5a);
  short_padding[0] = 0x00;
  short_padding[1] = 0x02;
  short_padding[5] = 0x00;  // fewer than 8 padding bytes
  blocks.emplace_back("padding shorter than 8 bytes", short_padding);
  Bytes zero(128, 0x00);
  blocks.emplace_back("all zero", zero);
  for (const auto& [name, block] : blocks) {
    auto r = openssl_private_decrypt_no_header(k.private_pem, raw_rsa_encrypt(k.key.get(), block));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(starts_with(r.error(), kDecrypt)) << name << ": " << r.error();
  }
}

TEST(Decrypt, CiphertextNotAsLongAsTheModulusFails) {
  const TestKey& k = rsa_key(1024);
  auto sealed = openssl_pubkey_encrypt_no_header(k.bare, bytes_of("payload"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  struct Case {
    const char* name;
    Bytes ciphertext;
    std::string exact;
  };
  Bytes leading_zero(sealed->begin(), sealed->end());
  leading_zero.insert(leading_zero.begin(), 0x00);
  const std::vector<Case> cases = {
      {"empty", {}, std::string(kDecrypt) + "ciphertext of 0 bytes for a 128-byte modulus"},
      {"one short", Bytes(sealed->begin() + 1, sealed->end()),
       std::string(kDecrypt) + "ciphertext of 127 bytes for a 128-byte modulus"},
      {"one long", leading_zero, std::string(kDecrypt) + "ciphertext of 129 bytes for a 128-byte modulus"},
      {"larger than the modulus", Bytes(128, 0xff), ""},
  };
  for (const auto& c : cases) {
    auto r = openssl_private_decrypt_no_header(k.private_pem, c.ciphertext);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(starts_with(r.error(), kDecrypt)) << c.name << ": " << r.error();
    if (!c.exact.empty()) {
      EXPECT_EQ(r.error(), c.exact);
    }
  }
}

TEST(Decrypt, FailureLeavesNoErrorForTheNextCall) {
  const TestKey& k = rsa_key(1024);
  ASSERT_FALSE(openssl_private_decrypt_no_header(k.private_pem, Bytes(128, 0xff)).has_value());
  auto r = openssl_private_decrypt_no_header(bytes_of("garbage"), Bytes(128));
  ASSERT_FALSE(r.has_value());
  // Only this call's queue entries follow the prefix, not the earlier modulus complaint.
  EXPECT_EQ(r.error().find("data too large"), std::string::npos) << r.error();
  auto sealed = openssl_pubkey_encrypt_no_header(k.bare, bytes_of("x"));
  ASSERT_TRUE(sealed.has_value());
  auto ok = openssl_private_decrypt_no_header(k.private_pem, *sealed);
  ASSERT_TRUE(ok.has_value()) << ok.error();
}

// ---------------------------------------------------------------------------------------------
// Interoperation with the openssl command

class OpensslCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = ::testing::TempDir();
    if (!base.empty() && base.back() != '/') base += '/';
    std::string templ = base + "telvo_rsa_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << templ;
    dir_ = templ;
    if (run({"openssl", "version"}) != 0) GTEST_SKIP() << "no openssl command";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  static void write(const std::string& file, std::string_view data) {
    std::ofstream out(file, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static void write(const std::string& file, const Bytes& data) {
    write(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  static Bytes read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs a program from PATH with an argument vector (no shell); its output goes to /dev/null.
  static int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
};

TEST_F(OpensslCommand, DecryptsWhatTheCommandEncryptedToAGeneratedKey) {
  const KeyPair pair = generate_public_key();
  write(path("pub.pem"), public_pem_of(pair.public_key));
  const Bytes secret = random_bytes(32);
  write(path("msg.bin"), secret);
  ASSERT_EQ(run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", path("pub.pem"), "-pkeyopt",
                 "rsa_padding_mode:pkcs1", "-in", path("msg.bin"), "-out", path("ct.bin")}),
            0);
  const Bytes ciphertext = read(path("ct.bin"));
  ASSERT_EQ(ciphertext.size(), 128u);
  auto opened = openssl_private_decrypt_no_header(pair.private_pem, ciphertext);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, secret);
}

TEST_F(OpensslCommand, CommandDecryptsWhatWeEncrypted) {
  const KeyPair pair = generate_public_key();
  write(path("priv.pem"), pair.private_pem);
  const Bytes secret = random_bytes(117);
  auto sealed = openssl_pubkey_encrypt_no_header(pair.public_key, secret);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  write(path("ct.bin"), *sealed);
  ASSERT_EQ(run({"openssl", "pkeyutl", "-decrypt", "-inkey", path("priv.pem"), "-pkeyopt", "rsa_padding_mode:pkcs1",
                 "-in", path("ct.bin"), "-out", path("out.bin")}),
            0);
  EXPECT_EQ(read(path("out.bin")), secret);
}

// A key made by the command, as the service's own tooling would: its public half as a bare text
// for encryption, its private half in traditional form for decryption.
TEST_F(OpensslCommand, KeysMadeByTheCommand) {
  ASSERT_EQ(
      run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path("key.pem")}), 0);
  ASSERT_EQ(run({"openssl", "pkey", "-in", path("key.pem"), "-pubout", "-out", path("pub.pem")}), 0);
  ASSERT_EQ(run({"openssl", "pkey", "-in", path("key.pem"), "-traditional", "-out", path("trad.pem")}), 0);
  const Bytes pub_pem = read(path("pub.pem"));
  std::string bare;
  {
    const std::string text(pub_pem.begin(), pub_pem.end());
    std::size_t start = text.find('\n') + 1;
    const std::size_t end = text.find("-----END");
    for (std::size_t i = start; i < end; ++i)
      if (text[i] != '\n') bare.push_back(text[i]);
  }
  ASSERT_GT(bare.size(), 300u);

  const Bytes secret = random_bytes(16);
  auto sealed = openssl_pubkey_encrypt_no_header(bare, secret);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(sealed->size(), 256u);
  write(path("ct.bin"), *sealed);
  ASSERT_EQ(run({"openssl", "pkeyutl", "-decrypt", "-inkey", path("key.pem"), "-pkeyopt", "rsa_padding_mode:pkcs1",
                 "-in", path("ct.bin"), "-out", path("out.bin")}),
            0);
  EXPECT_EQ(read(path("out.bin")), secret);

  const Bytes trad = read(path("trad.pem"));
  ASSERT_TRUE(std::string(trad.begin(), trad.end()).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  auto opened = openssl_private_decrypt_no_header(trad, *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, secret);
}

}  // namespace
