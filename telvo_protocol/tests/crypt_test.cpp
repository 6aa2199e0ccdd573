// Tests of the payload cipher (RFC 8439 vectors, argument checks, packet sequences on one thread,
// threads), HMAC, hex, nonce reading.
#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "telvo_protocol/common/base64.hpp"

#include <testing/hex.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace telvo_protocol::crypt::x86;
using testing_support::from_hex;
using testing_support::to_hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The expected texts below are built from this one, so it must stay above them: namespace-scope
// objects are initialised in the order they are written.
const std::string kAeadFailure = "AEAD operation failed";
const std::string kNonceKeyError = "nonce key error: " + kAeadFailure;
const std::string kEncryptError = "Encrypt error: " + kAeadFailure;
const std::string kDecryptError = "Decrypt error: " + kAeadFailure;
// Opening reports a nonce of the wrong length with this text, while sealing reports the same
// mistake with kNonceKeyError.
const std::string kNonceDataError = "Nonce Data Error:Unspecified";

// The text carries the length that was passed in, so key_error(31) ends in "got 31 bytes". The
// check tables call it with the same number they put in key_len.
std::string key_error(std::size_t got) {
  return "key error: chacha20 needs a 32-byte key, got " + std::to_string(got) + " bytes";
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The cast wraps values past 255, so pattern(300) runs 00 to ff and then starts again with 00 to
// 2b. Different seeds keep the key, nonce and buffer of one case from being equal by accident.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

// The generator is taken by reference, so successive calls continue one stream and give different
// bytes. Callers use fixed seeds, which makes a failure repeat on the next run.
Bytes random_bytes(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Key and nonce of RFC 8439 section 2.8.2, and those of its Appendix A.5.
const Bytes kRfcKey = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Bytes kRfcNonce = from_hex("070000004041424344454647");
const Bytes kA5Key = from_hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
const Bytes kA5Nonce = from_hex("000000000102030405060708");
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// Sealing with empty associated data. The ciphertext does not depend on the associated data, so
// the first row's ciphertext is the one printed in RFC 8439 section 2.8.2; every tag (and the other
// ciphertexts) was computed with a separate ChaCha20-Poly1305 written from RFC 8439, which
// reproduces that section's tag when given its associated data.
struct Golden {
  // This also becomes the suffix of the generated test's name, so it must be unique in the table
  // and use only letters, digits and underscores.
  const char* name;
  Bytes key;
  Bytes nonce;
  Bytes plaintext;
  // Has the same length as the plaintext, because the cipher adds no padding. The 16-byte tag is
  // held apart and appended by the tests that open a packet.
  Bytes ciphertext;
  Bytes tag;
};

// The table is built on the first call, and C++ makes that initialisation safe when several
// threads arrive together. It lives until the program ends, so tests may keep references to its
// rows.
const std::vector<Golden>& goldens() {
  // The rows cover a message with a partial last block, no data, one byte, exactly one 64-byte
  // block, and 300 bytes, which is four blocks and 44 more. The last three share key and nonce and
  // so the keystream: their first plaintext byte is 00 in each, and each ciphertext begins with
  // 2d.
  static const std::vector<Golden> table = {
      {"rfc8439_2_8_2_sunscreen", kRfcKey, kRfcNonce, bytes_of(kSunscreen),
       from_hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
                "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                "3ff4def08e4b7a9de576d26586cec64b6116"),
       from_hex("6a23a4681fd59456aea1d29f82477216")},
      {"empty_message", kRfcKey, kRfcNonce, {}, {}, from_hex("a0784d7a4716f3feb4f64e7f4b39bf04")},
      {"one_zero_byte", kA5Key, kA5Nonce, Bytes{0x00}, from_hex("2d"), from_hex("e53abf43d232cd006c17b742e2573b55")},
      {"one_block", kA5Key, kA5Nonce, pattern(64),
       from_hex("2dcff07303ed798745bd1aadf19f3e922fe32bce443b84f89d31197eb804ffc80239ad1b271909a0ec97a50a662069bf"
                "e0e7fd666b5b5a1783af2137601d8a9d"),
       from_hex("b8f25379177988179c465f790dd8c9fd")},
      {"several_blocks_and_a_tail", kA5Key, kA5Nonce, pattern(300),
       from_hex("2dcff07303ed798745bd1aadf19f3e922fe32bce443b84f89d31197eb804ffc80239ad1b271909a0ec97a50a662069bf"
                "e0e7fd666b5b5a1783af2137601d8a9d1c00b525466eb0e7b4a18f608866b8ab6489355935ac008e1480aa8fd306f769"
                "9292ee2dffe7a969cb9c3749222c0d3366159b28717d1ca2f3af0b6f4cc074fe57e39dd59e71eba0436bf8e928074f48"
                "20982317f9d594a0147a4b5b4e9ebcd36685e2117cee689286da88fa697f8ea0cfd8fcc32aa78a3cc58febe82886b9d7"
                "ae1596d1f251d33bf1f1406998e6e4e0724af3e7990fe3e7c816dcc8dba0ccaac4279a4e91b6845366e97b7abb14ecff"
                "ef4898d5ad40804341ebe596e0e0bdb1d4c92dc42801e6f70ebd3c65b3f3e70d17d316f7c3c64456aca987d407f72bd0"
                "9650765d113cef6bbd9b7efb"),
       from_hex("5921d85e36593d009ec1a271eb353334")},
  };
  return table;
}

// The three tests on this fixture each run once for every row of goldens().
class GoldenSeal : public ::testing::TestWithParam<Golden> {};

// The result has two layers. The outer one holds an error text on failure, and the inner one is
// empty when the method makes no tag. Both are asserted before the double dereference, which would
// be undefined on an empty layer.
TEST_P(GoldenSeal, SealsToTheKnownCiphertextAndTag) {
  const Golden& g = GetParam();
  Bytes buffer = g.plaintext;
  auto tag = client_encrypt_in_place(buffer, "chacha20", g.key, g.nonce);
  ASSERT_TRUE(tag.has_value()) << tag.error();
  ASSERT_TRUE(tag->has_value());
  EXPECT_EQ(to_hex(buffer), to_hex(g.ciphertext));
  EXPECT_EQ(to_hex(**tag), to_hex(g.tag));
}

// A sealed packet is the ciphertext followed directly by its tag. The call sees only a span and
// cannot shrink the vector, so it returns the plaintext length, and just that many leading bytes
// are compared.
TEST_P(GoldenSeal, OpensTheKnownCiphertextAndTag) {
  const Golden& g = GetParam();
  Bytes buffer = g.ciphertext;
  buffer.insert(buffer.end(), g.tag.begin(), g.tag.end());
  auto len = client_decrypt_in_place(buffer, "chacha20", g.key, g.nonce);
  ASSERT_TRUE(len.has_value()) << len.error();
  ASSERT_EQ(*len, g.plaintext.size());
  EXPECT_EQ(to_hex(std::span(buffer).first(*len)), to_hex(g.plaintext));
}

// Every single-bit change of ciphertext or tag must be caught, and so must a wrong key or nonce.
TEST_P(GoldenSeal, AnyFlippedBitFailsToOpen) {
  const Golden& g = GetParam();
  Bytes sealed = g.ciphertext;
  sealed.insert(sealed.end(), g.tag.begin(), g.tag.end());
  std::size_t opened = 0;
  // Bit 13, for example, is mask 0x20 in byte 1. The empty message has 128 bits to try, all in the
  // tag, and the 300-byte row has 316 * 8 = 2528.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    // A fresh copy for each attempt keeps the difference at exactly one bit, whatever the previous
    // open did to its buffer.
    Bytes buffer = sealed;
    buffer[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto len = client_decrypt_in_place(buffer, "chacha20", g.key, g.nonce);
    if (len.has_value()) {
      ++opened;
      // This failure is not fatal, so the loop goes on and names each bit that was missed instead
      // of stopping at the first.
      ADD_FAILURE() << "bit " << bit << " flipped and still opened";
    } else {
      EXPECT_EQ(len.error(), kDecryptError);
    }
  }
  EXPECT_EQ(opened, 0u);

  // The first and the last bit of the 32-byte key: 255 is mask 0x80 in byte 31. A key that was
  // read only in part would let one of them through.
  for (std::size_t bit : {std::size_t{0}, std::size_t{255}}) {
    Bytes key = g.key;
    key[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Bytes buffer = sealed;
    auto len = client_decrypt_in_place(buffer, "chacha20", key, g.nonce);
    ASSERT_FALSE(len.has_value()) << "key bit " << bit;
    EXPECT_EQ(len.error(), kDecryptError);
  }
  // The same for the 12-byte nonce, where bit 95 is mask 0x80 in byte 11.
  for (std::size_t bit : {std::size_t{0}, std::size_t{95}}) {
    Bytes nonce = g.nonce;
    nonce[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Bytes buffer = sealed;
    auto len = client_decrypt_in_place(buffer, "chacha20", g.key, nonce);
    ASSERT_FALSE(len.has_value()) << "nonce bit " << bit;
    EXPECT_EQ(len.error(), kDecryptError);
  }
}

// The lambda names each test after its row, so a failure shows the case and not just an index.
INSTANTIATE_TEST_SUITE_P(EmptyAssociatedData, GoldenSeal, ::testing::ValuesIn(goldens()),
                         [](const auto& p) { return std::string(p.param.name); });

// The tag of the empty message is a complete sealed buffer on its own.
TEST(Decrypt, SixteenByteTagOfEmptyMessageOpensToLengthZero) {
  // This is the tag from the empty_message row. Sixteen bytes is the shortest buffer that can
  // open, and it leaves 16 - 16 = 0 bytes of plaintext. The decrypt table holds the 15-byte case,
  // which is refused.
  Bytes buffer = from_hex("a0784d7a4716f3feb4f64e7f4b39bf04");
  auto len = client_decrypt_in_place(buffer, "chacha20", kRfcKey, kRfcNonce);
  ASSERT_TRUE(len.has_value()) << len.error();
  EXPECT_EQ(*len, 0u);
}

// One row per edge of the argument checks: which failure wins, and that a refused call leaves
// the buffer as it was.
struct EncryptCase {
  const char* name;
  std::string method;
  // Only the lengths are listed. The test fills key and nonce with pattern(), since these checks
  // depend on how long they are and not on what they contain.
  std::size_t key_len;
  std::size_t nonce_len;
  std::size_t buffer_len;
  std::string error;  // empty: success
};

class EncryptChecks : public ::testing::TestWithParam<EncryptCase> {};

TEST_P(EncryptChecks, Table) {
  const EncryptCase& c = GetParam();
  // Kept aside so that the buffer can be compared after the call, which works in place.
  const Bytes original = pattern(c.buffer_len, 7);
  Bytes buffer = original;
  auto result = client_encrypt_in_place(buffer, c.method, pattern(c.key_len, 1), pattern(c.nonce_len, 2));
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // "plain" succeeds without a tag and must not touch the data, whereas "chacha20" must return a
    // tag even for an empty buffer.
    if (c.method == "plain") {
      EXPECT_FALSE(result->has_value());
      EXPECT_EQ(buffer, original);
    } else {
      EXPECT_TRUE(result->has_value());
    }
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The arguments must be checked before any byte is encrypted. Otherwise a caller would be left
    // with a half-changed packet and no tag to open it with.
    EXPECT_EQ(buffer, original);
  }
}

// The rows fix the order of the checks: method, key length, nonce length. With a 16-byte key and
// an 11-byte nonce, for instance, the key error wins. Method names must match exactly, including
// case and trailing blanks. A bad nonce is refused even when there is nothing to encrypt, and
// "plain" accepts a key and nonce of any length.
INSTANTIATE_TEST_SUITE_P(
    Edges, EncryptChecks,
    ::testing::Values(EncryptCase{"plain_40", "plain", 32, 12, 40, ""},
                      EncryptCase{"plain_ignores_key_and_nonce", "plain", 0, 0, 40, ""},
                      EncryptCase{"plain_empty", "plain", 5, 3, 0, ""},
                      EncryptCase{"chacha20_empty", "chacha20", 32, 12, 0, ""},
                      EncryptCase{"capital_c", "Chacha20", 32, 12, 40, "no such encoder named 'Chacha20'"},
                      EncryptCase{"all_capitals", "CHACHA20", 32, 12, 40, "no such encoder named 'CHACHA20'"},
                      EncryptCase{"capital_plain", "Plain", 32, 12, 40, "no such encoder named 'Plain'"},
                      EncryptCase{"empty_method", "", 32, 12, 40, "no such encoder named ''"},
                      EncryptCase{"trailing_blank", "chacha20 ", 32, 12, 40, "no such encoder named 'chacha20 '"},
                      EncryptCase{"other_aead", "aes-256-gcm", 32, 12, 40, "no such encoder named 'aes-256-gcm'"},
                      EncryptCase{"method_before_key", "x", 3, 3, 40, "no such encoder named 'x'"},
                      EncryptCase{"key_31", "chacha20", 31, 12, 40, key_error(31)},
                      EncryptCase{"key_33", "chacha20", 33, 12, 40, key_error(33)},
                      EncryptCase{"key_empty", "chacha20", 0, 12, 40, key_error(0)},
                      EncryptCase{"key_before_nonce", "chacha20", 16, 11, 40, key_error(16)},
                      EncryptCase{"nonce_11", "chacha20", 32, 11, 40, kNonceKeyError},
                      EncryptCase{"nonce_13", "chacha20", 32, 13, 40, kNonceKeyError},
                      EncryptCase{"nonce_empty", "chacha20", 32, 0, 40, kNonceKeyError},
                      EncryptCase{"nonce_11_empty_buffer", "chacha20", 32, 11, 0, kNonceKeyError}),
    [](const auto& p) { return std::string(p.param.name); });

struct DecryptCase {
  const char* name;
  std::string method;
  std::size_t key_len;
  std::size_t nonce_len;
  std::size_t buffer_len;
  std::string error;  // empty: "plain" success
};

class DecryptChecks : public ::testing::TestWithParam<DecryptCase> {};

TEST_P(DecryptChecks, Table) {
  const DecryptCase& c = GetParam();
  const Bytes original = pattern(c.buffer_len, 9);
  Bytes buffer = original;
  auto result = client_decrypt_in_place(buffer, c.method, pattern(c.key_len, 1), pattern(c.nonce_len, 2));
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // "plain" has no tag to strip, so the whole buffer length comes back.
    EXPECT_EQ(*result, c.buffer_len);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // No check above reaches the cipher, and the one that does (a bad tag) is not in this table.
  EXPECT_EQ(buffer, original);
}

// Opening checks in another order than sealing: method, nonce length, buffer length, key length.
// An 11-byte nonce beats both a 15-byte buffer and a 31-byte key, and the short buffer in turn
// beats the bad key. A buffer too short for a tag gets the same text as a failed tag check.
// Changing the order changes which error callers see.
INSTANTIATE_TEST_SUITE_P(
    Edges, DecryptChecks,
    ::testing::Values(DecryptCase{"plain_40", "plain", 32, 12, 40, ""},
                      DecryptCase{"plain_empty", "plain", 0, 0, 0, ""},
                      DecryptCase{"plain_short_with_bad_nonce", "plain", 1, 11, 5, ""},
                      DecryptCase{"capital_c", "Chacha20", 32, 12, 40, "no such encoder named 'Chacha20'"},
                      DecryptCase{"empty_method", "", 32, 12, 40, "no such encoder named ''"},
                      DecryptCase{"method_before_nonce", "CHACHA20", 32, 11, 40, "no such encoder named 'CHACHA20'"},
                      DecryptCase{"nonce_11", "chacha20", 32, 11, 40, kNonceDataError},
                      DecryptCase{"nonce_13", "chacha20", 32, 13, 40, kNonceDataError},
                      DecryptCase{"nonce_11_short_buffer", "chacha20", 32, 11, 15, kNonceDataError},
                      DecryptCase{"nonce_13_empty_buffer", "chacha20", 32, 13, 0, kNonceDataError},
                      DecryptCase{"nonce_before_key", "chacha20", 31, 11, 40, kNonceDataError},
                      DecryptCase{"buffer_15", "chacha20", 32, 12, 15, kDecryptError},
                      DecryptCase{"buffer_empty", "chacha20", 32, 12, 0, kDecryptError},
                      DecryptCase{"buffer_before_key", "chacha20", 31, 12, 15, kDecryptError},
                      DecryptCase{"key_31", "chacha20", 31, 12, 40, key_error(31)},
                      DecryptCase{"key_33", "chacha20", 33, 12, 16, key_error(33)},
                      DecryptCase{"key_empty", "chacha20", 0, 12, 40, key_error(0)}),
    [](const auto& p) { return std::string(p.param.name); });

// Unlike the table rows, this sends one buffer through both directions in turn, with empty spans
// for key and nonce.
TEST(Plain, LeavesEveryByteAsItWas) {
  std::mt19937 rng(1);
  Bytes original = random_bytes(40, rng);
  Bytes buffer = original;
  auto tag = client_encrypt_in_place(buffer, "plain", {}, {});
  ASSERT_TRUE(tag.has_value());
  EXPECT_FALSE(tag->has_value());
  EXPECT_EQ(buffer, original);
  auto len = client_decrypt_in_place(buffer, "plain", {}, {});
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(*len, 40u);
  EXPECT_EQ(buffer, original);
}

TEST(RoundTrip, EverySizeAroundBlockAndFrameBoundaries) {
  std::mt19937 rng(42);
  const Bytes key = random_bytes(32, rng);
  const Bytes nonce = random_bytes(12, rng);
  // The sizes sit on and beside the 16-byte unit of the authenticator and the 64-byte block of the
  // cipher, then at packet sizes, and last at a buffer much larger than a packet.
  for (std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1400, 1472, 65536}) {
    const Bytes plain = random_bytes(size, rng);
    Bytes buffer = plain;
    auto tag = client_encrypt_in_place(buffer, "chacha20", key, nonce);
    ASSERT_TRUE(tag.has_value() && tag->has_value()) << size;
    ASSERT_EQ(buffer.size(), size);
    // Short messages may look unchanged by chance: a single byte stays the same whenever its
    // keystream byte is zero, and an empty one cannot change. With 16 bytes or more that chance is
    // negligible.
    if (size >= 16) {
      EXPECT_NE(buffer, plain) << size;
    }
    buffer.insert(buffer.end(), (*tag)->begin(), (*tag)->end());
    auto len = client_decrypt_in_place(buffer, "chacha20", key, nonce);
    ASSERT_TRUE(len.has_value()) << size << ": " << len.error();
    ASSERT_EQ(*len, size);
    // The 16 tag bytes still follow the plaintext after opening, so they are cut off before the
    // vectors are compared.
    buffer.resize(size);
    EXPECT_EQ(buffer, plain) << size;
  }
}

// The cipher context is reused between calls on a thread; nothing of one call (key, direction,
// a refused tag) may leak into the next.
TEST(RoundTrip, CallsDoNotInfluenceEachOther) {
  const Golden& g = goldens()[0];
  // The same packet is sealed after every disturbance and compared with known bytes, so state left
  // over from the call before it shows up as a wrong ciphertext or tag.
  auto seal = [&] {
    Bytes buffer = g.plaintext;
    auto tag = client_encrypt_in_place(buffer, "chacha20", g.key, g.nonce);
    EXPECT_TRUE(tag.has_value() && tag->has_value());
    EXPECT_EQ(to_hex(buffer), to_hex(g.ciphertext));
    EXPECT_EQ(to_hex(**tag), to_hex(g.tag));
  };
  seal();
  // Read as a sealed packet, this is 84 bytes of ciphertext and a 16-byte tag that does not match.
  // The lengths are valid, so the refusal comes from the cipher itself and under another key.
  Bytes garbage = pattern(100);
  EXPECT_FALSE(client_decrypt_in_place(garbage, "chacha20", kA5Key, kA5Nonce).has_value());
  seal();
  // A seal that succeeds under another key and nonce is the second disturbance. Its output does
  // not matter here.
  Bytes other = pattern(33);
  ASSERT_TRUE(client_encrypt_in_place(other, "chacha20", kA5Key, kA5Nonce).has_value());
  seal();
  // An 11-byte nonce is refused by the length check, which must also leave the context fit for the
  // next seal.
  EXPECT_FALSE(client_encrypt_in_place(other, "chacha20", kA5Key, pattern(11)).has_value());
  seal();
}

// The thread's context keeps its key between packets and gets only the next nonce: what each
// packet seals to must still be what a context made for that packet alone gives, whatever came
// before it on the thread (the other direction, another key, another nonce, a refused tag).
struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};

// Makes the reference answer with OpenSSL directly, using a new context for one packet and no
// associated data. Nothing can carry over from an earlier call, and the context under test is not
// disturbed.
Sealed seal_on_fresh_context(const Bytes& key, const Bytes& nonce, const Bytes& plaintext) {
  // The plaintext copy gives the ciphertext buffer its length, and the tag gets its 16 bytes up
  // front, because OpenSSL writes through bare pointers and cannot grow a vector.
  Sealed out{plaintext, Bytes(16)};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  unsigned char final_block[16];
  // Each later step runs only while ok is true, so the first failure skips the rest and still
  // reaches the free below.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) == 1;
  // An empty vector may return a null pointer, and for this kind of cipher OpenSSL takes a null
  // output pointer to mean associated data. With no plaintext the update is therefore left out.
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(ctx, out.ciphertext.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  // The tag can be read only after the final step has completed the authenticator. That step
  // writes no ciphertext for this cipher but still takes an output pointer.
  ok = ok && EVP_EncryptFinal_ex(ctx, final_block, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.tag.data()) == 1;
  // Reached on every path, and OpenSSL accepts null here, so a failed allocation needs no separate
  // branch.
  EVP_CIPHER_CTX_free(ctx);
  // An ASSERT cannot be used in a function that returns a value. The failure is recorded and the
  // caller goes on with whatever is in the result.
  EXPECT_TRUE(ok) << "the reference context failed";
  return out;
}

// The reference must itself give the known answers, or agreeing with it would prove nothing.
TEST(FreshContext, SealsToTheKnownAnswers) {
  for (const Golden& g : goldens()) {
    const Sealed sealed = seal_on_fresh_context(g.key, g.nonce, g.plaintext);
    EXPECT_EQ(to_hex(sealed.ciphertext), to_hex(g.ciphertext)) << g.name;
    EXPECT_EQ(to_hex(sealed.tag), to_hex(g.tag)) << g.name;
  }
}

// The last two differ in what is wrong: OpenForged damages the packet under the right key, while
// OpenOtherKey leaves the packet intact and uses a key that does not belong to it.
enum class Op {
  Seal,          // must give the fresh context's ciphertext and tag
  Open,          // the fresh context's sealed packet must open to the plaintext
  OpenForged,    // the same with the tag's last bit flipped: refused
  OpenOtherKey,  // sealed under `other_key`, opened under `key`: refused
};

struct Step {
  Op op;
  // The key handed to the cipher under test. Only for OpenOtherKey does it differ from the key the
  // packet was sealed with.
  Bytes key;
  Bytes nonce;
  Bytes plaintext;
  // Read only for OpenOtherKey. The default lets the other steps leave it out.
  Bytes other_key = {};
};

struct SequenceCase {
  const char* name;
  // The order is the substance of the case, since each step runs on the context state left by the
  // one before it.
  std::vector<Step> steps;
};

// Takes its argument by value, so the shared constants stay as they are. flipped(kKeyA, 31)
// changes only the last byte, from 5f to 5e.
Bytes flipped(Bytes b, std::size_t byte) {
  b[byte] ^= 0x01;
  return b;
}

// The two keys have no byte value in common (40 to 5f against 90 to af), and neither do the two
// nonces (01 to 0c against 70 to 7b).
const Bytes kKeyA = pattern(32, 0x40);
const Bytes kKeyB = pattern(32, 0x90);
const Bytes kNonceA = pattern(12, 0x01);
const Bytes kNonceB = pattern(12, 0x70);

class Sequence : public ::testing::TestWithParam<SequenceCase> {};

// The per-call entries, the session entries, and the two taking turns on one thread (a per-call
// packet between a session's packets wipes the key the session entries kept).
enum class Entries { PerCall, Session, InTurn };

// Plays the steps through the chosen entry points and checks each against the reference. A failed
// ASSERT leaves only this function, so the caller still tries the remaining kinds of entries.
void run_sequence(const std::vector<Step>& steps, Entries entries) {
  // Key and nonce always come from the same two buffers, rewritten for each step, as a caller's
  // session record is when a new session replaces the old one: the cipher must compare what the
  // key is, not where it lies.
  Bytes key_slot(32), nonce_slot(12);
  // Compared again after each rewrite, to prove that the new key really lies at the old address.
  const auto* key_address = key_slot.data();
  std::size_t index = 0;
  for (const Step& step : steps) {
    // When the entries take turns, even steps use the per-call functions and odd steps the session
    // functions. The index must be read here, before the trace line below increments it.
    const bool session = entries == Entries::Session || (entries == Entries::InTurn && index % 2 == 1);
    SCOPED_TRACE("step " + std::to_string(index++));
    // std::copy does not check the room in its target, so each step's key must be exactly 32 bytes
    // and its nonce 12. Anything shorter would leave bytes of the previous step in place.
    std::copy(step.key.begin(), step.key.end(), key_slot.begin());
    std::copy(step.nonce.begin(), step.nonce.end(), nonce_slot.begin());
    ASSERT_EQ(key_slot.data(), key_address);
    // For OpenOtherKey the packet is sealed with other_key while key_slot already holds the key it
    // will be opened with.
    const Sealed expected =
        seal_on_fresh_context(step.op == Op::OpenOtherKey ? step.other_key : step.key, step.nonce, step.plaintext);
    if (step.op == Op::Seal) {
      Bytes buffer = step.plaintext;
      auto tag = session ? session_encrypt_in_place(buffer, "chacha20", key_slot, nonce_slot)
                         : client_encrypt_in_place(buffer, "chacha20", key_slot, nonce_slot);
      ASSERT_TRUE(tag.has_value()) << tag.error();
      ASSERT_TRUE(tag->has_value());
      EXPECT_EQ(to_hex(buffer), to_hex(expected.ciphertext));
      EXPECT_EQ(to_hex(**tag), to_hex(expected.tag));
      continue;
    }
    Bytes buffer = expected.ciphertext;
    buffer.insert(buffer.end(), expected.tag.begin(), expected.tag.end());
    // The last byte always belongs to the tag, even when the plaintext is empty, so this leaves
    // the ciphertext intact.
    if (step.op == Op::OpenForged) buffer.back() ^= 0x01;
    auto len = session ? session_decrypt_in_place(buffer, "chacha20", key_slot, nonce_slot)
                       : client_decrypt_in_place(buffer, "chacha20", key_slot, nonce_slot);
    if (step.op == Op::Open) {
      ASSERT_TRUE(len.has_value()) << len.error();
      ASSERT_EQ(*len, step.plaintext.size());
      EXPECT_EQ(to_hex(std::span(buffer).first(*len)), to_hex(step.plaintext));
    } else {
      // A forged tag and a wrong key give the same text, so the error does not tell the caller
      // which one it was.
      ASSERT_FALSE(len.has_value());
      EXPECT_EQ(len.error(), kDecryptError);
    }
  }
}

// All three passes run on the same thread, so the second and third start with the state the pass
// before them left behind.
TEST_P(Sequence, EveryPacketAsOnAFreshContext) {
  for (const Entries entries : {Entries::PerCall, Entries::Session, Entries::InTurn}) {
    SCOPED_TRACE("entries " + std::to_string(static_cast<int>(entries)));
    run_sequence(GetParam().steps, entries);
  }
}

// 1400 bytes are 21 cipher blocks and 56 bytes more, and kSmall is one block and 36 bytes. Both
// move the block counter past its first step, so a counter that was not reset would show in the
// next packet.
const Bytes kPacket = pattern(1400, 0x21);
const Bytes kSmall = pattern(100, 0x05);

// The OpenOtherKey steps are placed to catch a key that was not replaced. In
// key_change_between_packets, a packet is opened under kKeyA, then one sealed under kKeyA is
// offered with kKeyB: a context still holding kKeyA would accept it. The next step does the same
// with the keys swapped. Steps that repeat a key and nonce check that counter and authenticator
// restart, and steps after a forged tag check that the refusal leaves nothing behind.
INSTANTIATE_TEST_SUITE_P(OneThread, Sequence,
                         ::testing::Values(SequenceCase{"same_packet_twice_restarts_counter_and_mac",
                                                        {{Op::Seal, kKeyA, kNonceA, kPacket},
                                                         {Op::Seal, kKeyA, kNonceA, kPacket},
                                                         {Op::Seal, kKeyA, kNonceA, kSmall},
                                                         {Op::Seal, kKeyA, kNonceA, kPacket}}},
                                           SequenceCase{"seal_and_open_alternating",
                                                        {{Op::Seal, kKeyA, kNonceA, kPacket},
                                                         {Op::Open, kKeyA, kNonceA, kPacket},
                                                         {Op::Seal, kKeyA, kNonceA, kSmall},
                                                         {Op::Open, kKeyA, kNonceA, kSmall},
                                                         {Op::Open, kKeyA, kNonceA, kPacket},
                                                         {Op::Seal, kKeyA, kNonceA, kPacket},
                                                         {Op::Seal, kKeyA, kNonceA, kSmall},
                                                         {Op::Open, kKeyA, kNonceA, kPacket}}},
                                           SequenceCase{"key_change_between_packets",
                                                        {{Op::Seal, kKeyA, kNonceA, kPacket},
                                                         {Op::Seal, kKeyB, kNonceA, kPacket},
                                                         {Op::Open, kKeyB, kNonceA, kPacket},
                                                         {Op::Open, kKeyA, kNonceA, kPacket},
                                                         {Op::OpenOtherKey, kKeyB, kNonceA, kPacket, kKeyA},
                                                         {Op::OpenOtherKey, kKeyA, kNonceA, kPacket, kKeyB},
                                                         {Op::Seal, kKeyA, kNonceA, kSmall}}},
                                           // A check that looked at part of the key would miss these.
                                           SequenceCase{"keys_that_differ_in_one_byte",
                                                        {{Op::Seal, kKeyA, kNonceA, kSmall},
                                                         {Op::Seal, flipped(kKeyA, 31), kNonceA, kSmall},
                                                         {Op::Seal, flipped(kKeyA, 0), kNonceA, kSmall},
                                                         {Op::Seal, flipped(kKeyA, 16), kNonceA, kSmall},
                                                         {Op::OpenOtherKey, kKeyA, kNonceA, kSmall, flipped(kKeyA, 31)},
                                                         {Op::Open, kKeyA, kNonceA, kSmall}}},
                                           SequenceCase{"same_key_other_nonce",
                                                        {{Op::Seal, kKeyA, kNonceA, kPacket},
                                                         {Op::Seal, kKeyA, kNonceB, kPacket},
                                                         {Op::Open, kKeyA, kNonceA, kPacket},
                                                         {Op::Open, kKeyA, kNonceB, kPacket},
                                                         {Op::Seal, kKeyA, flipped(kNonceA, 11), kPacket},
                                                         {Op::Seal, kKeyA, kNonceA, kPacket}}},
                                           SequenceCase{"forged_tag_then_good_packet",
                                                        {{Op::OpenForged, kKeyA, kNonceA, kPacket},
                                                         {Op::Open, kKeyA, kNonceA, kPacket},
                                                         {Op::OpenForged, kKeyA, kNonceA, kSmall},
                                                         {Op::Seal, kKeyA, kNonceA, kSmall},
                                                         {Op::OpenForged, kKeyB, kNonceB, kPacket},
                                                         {Op::OpenForged, kKeyB, kNonceB, kPacket},
                                                         {Op::Open, kKeyB, kNonceB, kPacket},
                                                         {Op::OpenForged, kKeyA, kNonceA, {}},
                                                         {Op::Open, kKeyA, kNonceA, {}}}},
                                           SequenceCase{"empty_payload",
                                                        {{Op::Seal, kKeyA, kNonceA, {}},
                                                         {Op::Open, kKeyA, kNonceA, {}},
                                                         {Op::Seal, kKeyA, kNonceA, kPacket},
                                                         {Op::Seal, kKeyA, kNonceA, {}},
                                                         {Op::Seal, kKeyB, kNonceA, {}},
                                                         {Op::Open, kKeyB, kNonceA, {}},
                                                         {Op::OpenOtherKey, kKeyA, kNonceA, {}, kKeyB},
                                                         {Op::Seal, kKeyA, kNonceB, {}}}},
                                           SequenceCase{"known_answer_keys_in_turn",
                                                        {{Op::Seal, kRfcKey, kRfcNonce, bytes_of(kSunscreen)},
                                                         {Op::Seal, kA5Key, kA5Nonce, pattern(300)},
                                                         {Op::Open, kRfcKey, kRfcNonce, bytes_of(kSunscreen)},
                                                         {Op::Seal, kRfcKey, kRfcNonce, {}},
                                                         {Op::Open, kA5Key, kA5Nonce, pattern(64)},
                                                         {Op::Seal, kA5Key, kA5Nonce, Bytes{0x00}}}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Each of the four threads works on its own golden row, so state shared between threads would mix
// different keys and give wrong bytes.
TEST(RoundTrip, ThreadsSealAndOpenAtTheSameTime) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The row number is captured by value because the loop changes it while threads start. The
    // counter is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      const Golden& g = goldens()[static_cast<std::size_t>(t) % goldens().size()];
      for (int i = 0; i < 200; ++i) {
        Bytes buffer = g.plaintext;
        auto tag = client_encrypt_in_place(buffer, "chacha20", g.key, g.nonce);
        // The order of the conditions matters: the result and its tag are tested before the
        // dereference that reads the tag.
        if (!tag || !*tag || buffer != g.ciphertext || Bytes((*tag)->begin(), (*tag)->end()) != g.tag) ++wrong;
        // The known tag is appended, not the one just returned, so opening is checked against the
        // table and does not depend on the tag that sealing produced.
        buffer.insert(buffer.end(), g.tag.begin(), g.tag.end());
        auto len = client_decrypt_in_place(buffer, "chacha20", g.key, g.nonce);
        if (!len || *len != g.plaintext.size() || !std::equal(g.plaintext.begin(), g.plaintext.end(), buffer.begin()))
          ++wrong;
      }
    });
  }
  // Joining comes before the counter is read, so it holds the result of all 800 rounds, each of
  // which can add up to two.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A reserved but inaccessible mapping stands in for a huge buffer: the call must refuse it from its
// length alone, as any touch of the memory would crash.
class HugeBuffer : public ::testing::Test {
 protected:
  // Without its 16-byte tag this is INT_MAX + 1 bytes of ciphertext, the first length that no
  // longer fits the int OpenSSL takes. The cast comes before the addition, which would overflow in
  // int.
  static constexpr std::size_t kSize = static_cast<std::size_t>(INT_MAX) + 17;
  void SetUp() override {
    // No access is permitted and no swap is reserved, so this claims only address space and works
    // on machines with little memory.
    mem_ = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Skipping in SetUp keeps the test body from running, so span() never builds on the failed
    // mapping.
    if (mem_ == MAP_FAILED) GTEST_SKIP() << "cannot reserve " << kSize << " bytes of address space";
  }
  void TearDown() override {
    // TearDown runs even after a skip, when there is nothing to unmap.
    if (mem_ != MAP_FAILED) munmap(mem_, kSize);
  }
  // Only pairs the address with a length and reads nothing. The length must not exceed kSize.
  std::span<std::uint8_t> span(std::size_t n) { return {static_cast<std::uint8_t*>(mem_), n}; }
  void* mem_ = MAP_FAILED;
};

TEST_F(HugeBuffer, EncryptRefusesMoreThanIntMax) {
  // One byte over the limit. The plaintext carries no tag, so the bound applies to the full span
  // here, while decryption applies it after taking off 16 bytes.
  auto r = client_encrypt_in_place(span(static_cast<std::size_t>(INT_MAX) + 1), "chacha20", kRfcKey, kRfcNonce);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kEncryptError);
}

TEST_F(HugeBuffer, DecryptRefusesCiphertextOfMoreThanIntMax) {
  auto r = client_decrypt_in_place(span(kSize), "chacha20", kRfcKey, kRfcNonce);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kDecryptError);
}

// RFC 4231 test cases 1 to 7; case 5 lists only the first 128 bits of the MAC.
struct HmacCase {
  const char* name;
  Bytes key;
  Bytes message;
  // Lowercase hex, which may be only the beginning of the MAC. The test compares as many digits as
  // are given.
  std::string mac;
};

class Hmac : public ::testing::TestWithParam<HmacCase> {};

TEST_P(Hmac, Rfc4231) {
  const HmacCase& c = GetParam();
  const std::string out = hash_hmac(std::span<const std::uint8_t>(c.key), std::span<const std::uint8_t>(c.message));
  // 32 bytes of HMAC-SHA-256 as hex. The full length is checked even for the shortened case, whose
  // 32 digits cover only the first half.
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.substr(0, c.mac.size()), c.mac);
  // The text overload must give the same MAC as the byte overload. The views are built from
  // pointer and length, so keys with bytes above 7f, such as case 3's, pass through whole.
  const std::string via_text =
      hash_hmac(std::string_view(reinterpret_cast<const char*>(c.key.data()), c.key.size()),
                std::string_view(reinterpret_cast<const char*>(c.message.data()), c.message.size()));
  EXPECT_EQ(via_text, out);
}

// Cases 6 and 7 use 131-byte keys, longer than the 64-byte block of SHA-256, so the key is hashed
// first. The last row adds an empty key with an empty message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hmac,
    ::testing::Values(
        HmacCase{"case1", Bytes(20, 0x0b), bytes_of("Hi There"),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"case2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{"case4", pattern(25, 1), Bytes(50, 0xcd),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{"case5_truncated", Bytes(20, 0x0c), bytes_of("Test With Truncation"),
                 "a3b6167473100ee06e0c796c2955552b"},
        HmacCase{"case6", Bytes(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"case7", Bytes(131, 0xaa),
                 bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The "
                          "key needs to be hashed before being used by the HMAC algorithm."),
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        HmacCase{"empty_key_and_message", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Hmac, EmptyKeyAndEmptyMessageAreValidAndOutputIsLowercaseHex) {
  for (const auto& [key, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "message"}, {"key", ""}, {"", ""}, {std::string(1000, 'k'), std::string(5000, 'm')}}) {
    const std::string out = hash_hmac(key, message);
    ASSERT_EQ(out.size(), 64u);
    // Checks the alphabet alone, which is enough to rule out capitals and separators for inputs
    // that have no listed MAC.
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos) << out;
  }
  // The empty key is HMAC's all-zero padded key, not "no key": a one-byte zero key means the same.
  EXPECT_EQ(hash_hmac("", "abc"), hash_hmac(std::string(1, '\0'), "abc"));
  // Without this, a function that ignored its message would also pass the equality above.
  EXPECT_NE(hash_hmac("", "abc"), hash_hmac("", "abd"));
}

TEST(EncodeHex, LowercaseZeroPaddedInOrder) {
  EXPECT_EQ(encode_hex({}), "");
  // A byte below 10 must keep its leading zero, or the digits of the following bytes would shift.
  EXPECT_EQ(encode_hex(Bytes{0x0a}), "0a");
  EXPECT_EQ(encode_hex(Bytes{0x00, 0xff, 0x10, 0xab, 0x09}), "00ff10ab09");
  // Holds each byte value exactly once, so every pair of digits is compared with the separate
  // encoder of the test helpers.
  const Bytes all = pattern(256);
  EXPECT_EQ(encode_hex(all), to_hex(all));
}

struct NonceCase {
  const char* name;
  std::string text;
  std::string expected_hex;  // empty: failure
  std::string error;         // for a failure that is not a Base64 error
};

class NonceConversion : public ::testing::TestWithParam<NonceCase> {};

// A row has one of three outcomes: the expected bytes, a fixed error text, or, when both fields
// are empty, an error that must wrap the Base64 decoder's own.
TEST_P(NonceConversion, Table) {
  const NonceCase& c = GetParam();
  auto r = sdk_nonce_conversion(c.text);
  if (!c.expected_hex.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(to_hex(*r), c.expected_hex);
  } else if (!c.error.empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  } else {
    ASSERT_FALSE(r.has_value());
    // The decoder is asked for its message so that its wording is not repeated here. It gets the
    // text untrimmed, which makes no difference for the present rows because none of the malformed
    // ones has outer white space. A new row with both could get another message.
    auto block = telvo_protocol::base64::decode_block(c.text);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(r.error(), "Nonce base64 format error: " + block.error());
  }
}

// Every row that succeeds gives these twelve bytes. Longer input is cut, so of sixteen decoded
// bytes the last four are dropped.
const std::string kFirst12 = "000102030405060708090a0b";

// White space around the text is ignored, but a blank inside it is an error. Twelve decoded bytes
// are the minimum: eleven, ten and none are refused with the count in the message. Empty text and
// text of only white space count as zero bytes, not as malformed Base64. The 17 characters of
// partial_group do not form whole groups of four.
INSTANTIATE_TEST_SUITE_P(
    Table, NonceConversion,
    ::testing::Values(
        NonceCase{"sixteen_bytes_newline", "AAECAwQFBgcICQoLDA0ODw==\n", kFirst12, ""},
        NonceCase{"sixteen_bytes", "AAECAwQFBgcICQoLDA0ODw==", kFirst12, ""},
        NonceCase{"surrounding_white_space", " \t\r\nAAECAwQFBgcICQoLDA0ODw==\r\n ", kFirst12, ""},
        NonceCase{"exactly_twelve", "AAECAwQFBgcICQoL", kFirst12, ""},
        NonceCase{"thirteen_double_pad", "AAECAwQFBgcICQoLDA==", kFirst12, ""},
        NonceCase{"fourteen_single_pad", "AAECAwQFBgcICQoLDA0=", kFirst12, ""},
        NonceCase{"eleven_single_pad", "AAECAwQFBgcICQo=", "", "Nonce length error: decoded 11 bytes, 12 needed"},
        NonceCase{"ten_double_pad", "AAECAwQFBgcICQ==", "", "Nonce length error: decoded 10 bytes, 12 needed"},
        NonceCase{"empty", "", "", "Nonce length error: decoded 0 bytes, 12 needed"},
        NonceCase{"only_white_space", " \n", "", "Nonce length error: decoded 0 bytes, 12 needed"},
        NonceCase{"bad_character", "AAECAwQFBgcICQoL!!!!", "", ""},
        NonceCase{"partial_group", "AAECAwQFBgcICQoLD", "", ""},
        NonceCase{"inner_blank", "AAECAwQF BgcICQoLDA0", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
