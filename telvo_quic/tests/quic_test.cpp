// The Initial reader against RFC 9001 Appendix A and against real client Initials built around
// OpenSSL ClientHellos by the test encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quic_encoder.hpp"
#include "telvo_protocol/common/line_writer.hpp"
#include "telvo_quic/gquic.h"
#include "telvo_quic/quic_parser.hpp"
#include "testing/client_hello.hpp"
#include "testing/hex.hpp"
#include "testing/wait.hpp"

// Encodes Initials from known frames, feeds them to the reader and compares the return code and
// name. The encoder is first pinned to published vectors, since nearly all later packets come from
// it. Most tests go through Reader::pull, which also checks the output rules, and some repeat the
// packet through QuicParser. Names containing "!" separate strict reading from the scans, which
// reject that character. The last groups push many packets through one parser and compare with a
// new parser per packet, so that state left behind shows up. The function declared here is defined
// in C, hence the linkage.
extern "C" int gquic_c_smoke(void);

namespace {

using quic_test::Bytes;
using testing_support::from_hex;
using testing_support::to_hex;

// RFC 9001 A.2: the client's CRYPTO frame (offset 0, 241 bytes of ClientHello naming
// example.com).
constexpr const char* kRfcCryptoFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";

// RFC 9001 A.2: the protected 1200-byte client Initial.
constexpr const char* kRfcProtectedInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

// Only the frames are set; the field defaults supply the rest. The 245 frame bytes (a 4-byte frame
// header and 241 of data) are padded by 917 zeros to the 1162-byte payload that a 1200-byte packet
// needs.
quic_test::InitialFields rfc9001_example_initial() {
  quic_test::InitialFields fields;  // version 1, the RFC's DCID, packet number 2, 4-byte number
  fields.frames = from_hex(kRfcCryptoFrame);
  return fields;
}

// Compares each stage of the derivation separately. The client secret comes from the initial
// secret, and key, iv and hp come from the client secret, so the first mismatch points at the
// stage that went wrong.
TEST(RfcVectors, ClientInitialSecrets) {
  const auto s = quic_test::derive_client_initial(quic_test::salt_v1(), from_hex("8394c8f03e515708"));
  EXPECT_EQ(to_hex(s.initial_secret), "7dbbd8c0d6c19c2593b05ffb85136d5dd6b0227f2edd5e227a2e597b43e8c718");
  EXPECT_EQ(to_hex(s.client_secret), "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
  EXPECT_EQ(to_hex(s.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(to_hex(s.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(to_hex(s.hp), "9f50449e04a0e810283a1e9933adedd2");
}

// The sample is the 16 bytes at offset 22 of the protected packet, four past the number's offset
// of 18. Applying the expected mask by hand: 00000002 XOR 7b9aec36 gives 7b9aec34, the number
// bytes seen in that packet.
TEST(RfcVectors, HeaderProtectionMask) {
  EXPECT_EQ(to_hex(quic_test::header_protection_mask(from_hex("9f50449e04a0e810283a1e9933adedd2"),
                                                     from_hex("d1b1c98dd7689fb8ec11d242b123dc9b"))),
            "437b9aec36");
}

// Byte equality covers keys, nonce, additional data, padding and header mask together. A change to
// any InitialFields default that reaches the wire breaks this test first.
TEST(RfcVectors, EncoderReproducesProtectedInitial) {
  const Bytes packet = quic_test::encode_initial(rfc9001_example_initial());
  ASSERT_EQ(packet.size(), 1200u);
  EXPECT_EQ(to_hex(packet), std::string(kRfcProtectedInitial));
}

// --- Helpers ---------------------------------------------------------------------------------

// What pull_gquic_sni gave, with the output rules checked on the way.
struct Pulled {
  std::int32_t rc = 0;
  std::optional<std::string> name;  // exactly name_len bytes
};

// Owns one C parser for its lifetime, which lets a test choose between reusing a parser and
// starting afresh. Copying is deleted because two owners would both clean up the same pointer.
class Reader {
 public:
  Reader() : parser_(create_gquic_parser()) {}
  ~Reader() { cleanup_gquic_parser(parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Pulled pull(const Bytes& datagram) {
    char* name = reinterpret_cast<char*>(this);  // must be overwritten
    // Both outputs start out as junk, so a call that returns early without resetting them fails
    // the checks below instead of passing on a lucky null or zero.
    std::uint32_t len = 12345;
    Pulled out;
    out.rc = pull_gquic_sni(parser_, datagram.data(), static_cast<std::uint32_t>(datagram.size()), &name, &len);
    if (name != nullptr) {
      EXPECT_EQ(name[len], '\0');
      // Built from the pointer and the length, so a NUL inside the name survives and the length
      // itself is tested. The bytes are the caller's to release with free, which must wait until
      // after this copy.
      out.name = std::string(name, len);
      std::free(name);
    } else {
      EXPECT_EQ(len, 0u);
    }
    // The rule runs one way only: a refusal must carry no name, but GQUIC_OK may come without one,
    // as the 64-byte SNI case shows.
    if (out.rc != GQUIC_OK) {
      EXPECT_FALSE(out.name.has_value()) << "a refusal handed out a name";
    }
    return out;
  }

 private:
  gquic_parser* parser_;
};

// An OpenSSL ClientHello as a QUIC client sends it: no TLS 1.3 compatibility-mode session ID.
Bytes openssl_hello(const std::string& name, bool tls13 = true, std::vector<std::string> alpn = {"h3"}) {
  testing_support::ClientHelloOptions options;
  options.server_name = name;
  options.tls13 = tls13;
  options.alpn = std::move(alpn);
  return quic_test::with_session_id(testing_support::make_client_hello_message(options), {});
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the half-open range from `from` up to `to`. Callers must keep from <= to <= b.size(),
// because the iterators are not checked; adjacent slices that share a bound split a hello without
// gap or overlap.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

quic_test::InitialFields initial_with(Bytes frames) {
  quic_test::InitialFields fields;
  fields.frames = std::move(frames);
  return fields;
}

Bytes initial(Bytes frames) {
  return quic_test::encode_initial(initial_with(std::move(frames)));
}

// Puts server_name last, so the name forms the final bytes of the message;
// NameEndingWithTheHandshakeData depends on that order. Unlike openssl_hello it accepts any bytes
// as a name, including "!", NUL and invalid UTF-8.
Bytes synthetic_hello(std::string_view name) {
  return quic_test::client_hello_message({quic_test::tls_extension(0x10, from_hex("0003026833")),  // ALPN h3
                                          quic_test::server_name_extension(name)});
}

// --- RFC 9001 Appendix A through the reader ----------------------------------------------------

TEST(RfcVectors, ReaderReadsProtectedInitial) {
  const Bytes packet = from_hex(kRfcProtectedInitial);
  Reader reader;
  const Pulled got = reader.pull(packet);
  EXPECT_EQ(got.rc, GQUIC_OK);
  EXPECT_EQ(got.name, "example.com");

  // The same packet goes through the C++ wrapper, which adds a UTF-8 check and a cut at the first
  // NUL; neither alters this name.
  telvo_quic::QuicParser parser;
  ASSERT_TRUE(parser.valid());
  EXPECT_EQ(parser.parse(packet), "example.com");
}

// --- Codes and the C interface -----------------------------------------------------------------

TEST(GquicCodes, HaveTheirBitPatterns) {
  // The codes are signed but laid out as bit patterns, so each is compared after a cast to
  // unsigned and also checked to be negative, because callers such as QuicParser::parse test rc <
  // 0. The short-datagram code is a plain -1 and stands apart.
  const std::pair<std::int32_t, std::uint32_t> codes[] = {
      {GQUIC_ERR_TRUNCATED, 0x80010000u}, {GQUIC_ERR_SHORT_HEADER, 0x80020000u}, {GQUIC_ERR_NO_SALT, 0x80020001u},
      {GQUIC_ERR_RETRY, 0x80040000u},     {GQUIC_ERR_NULL_PARSER, 0x80060000u},  {GQUIC_ERR_DECRYPT, 0x80070000u},
      {GQUIC_ERR_NO_NAME, 0x80080000u},   {GQUIC_ERR_GQUIC_NO_SNI, 0x80090000u}, {GQUIC_ERR_PN_OFFSET, 0x80030014u},
      {GQUIC_ERR_KDF_INIT, 0x80030002u},  {GQUIC_ERR_KDF_HP, 0x80030015u},
  };
  for (const auto& [code, pattern] : codes) {
    EXPECT_LT(code, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(code), pattern);
  }
  EXPECT_EQ(GQUIC_ERR_SHORT_DATAGRAM, -1);
}

TEST(GquicCApi, CallableFromC) {
  // Zero means that every check in the C routine passed. Any other value is the number of its
  // first failing check, so the failure message alone tells where to look.
  EXPECT_EQ(gquic_c_smoke(), 0);
}

TEST(GquicCApi, CleanupRefusesNull) {
  EXPECT_EQ(cleanup_gquic_parser(nullptr), GQUIC_ERR_NULL_PARSER);
  // A parser that has never read a packet must also clean up with GQUIC_OK.
  EXPECT_EQ(cleanup_gquic_parser(create_gquic_parser()), GQUIC_OK);
}

TEST(GquicCApi, PullRefusesMissingArguments) {
  // The packet is a good one, so the argument left out of each call is the one reason it can be
  // refused.
  const Bytes packet = from_hex(kRfcProtectedInitial);
  char* name = nullptr;
  std::uint32_t len = 0;
  EXPECT_EQ(pull_gquic_sni(nullptr, packet.data(), 1200, &name, &len), GQUIC_ERR_NULL_PARSER);
  gquic_parser* p = create_gquic_parser();
  EXPECT_EQ(pull_gquic_sni(p, packet.data(), 1200, nullptr, &len), GQUIC_ERR_NULL_PARSER);
  EXPECT_EQ(pull_gquic_sni(p, packet.data(), 1200, &name, nullptr), GQUIC_ERR_NULL_PARSER);
  EXPECT_EQ(pull_gquic_sni(p, nullptr, 1200, &name, &len), GQUIC_ERR_NULL_PARSER);
  cleanup_gquic_parser(p);
}

// --- Variable-length integers (RFC 9000 section 16 and Appendix A.1) -------------------------

struct VarintCase {
  const char* hex;
  std::uint64_t value;
  std::size_t consumed;
};

class VarintTest : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintTest, ReadsValueAndAdvances) {
  // The end pointer is the end of the vector, which may lie beyond the integer. The cursor
  // distance is therefore checked on its own: "3fff" decodes to 63 from one byte and must leave
  // the second byte unread.
  const Bytes bytes = from_hex(GetParam().hex);
  const std::uint8_t* cursor = bytes.data();
  std::uint64_t value = 0;
  ASSERT_EQ(buffer_pull_uint_var(bytes.data() + bytes.size(), &cursor, &value), GQUIC_OK);
  EXPECT_EQ(value, GetParam().value);
  EXPECT_EQ(cursor - bytes.data(), static_cast<long>(GetParam().consumed));
}

// The top two bits give the size and are not part of the value: 7bbd loses its 01 prefix and
// becomes 3bbd, or 15293. "25" and "4025" both mean 37, so a longer form than needed must be
// accepted. All-ones in eight bytes is the largest value, 2^62 - 1.
INSTANTIATE_TEST_SUITE_P(Rfc9000, VarintTest,
                         ::testing::Values(VarintCase{"c2197c5eff14e88c", 151288809941952652ull, 8},
                                           VarintCase{"9d7f3e7d", 494878333, 4}, VarintCase{"7bbd", 15293, 2},
                                           VarintCase{"25", 37, 1}, VarintCase{"4025", 37, 2},
                                           VarintCase{"3fff", 63, 1},  // trailing byte left alone
                                           VarintCase{"ffffffffffffffff", 0x3fffffffffffffffull, 8},
                                           VarintCase{"00", 0, 1}));

struct TruncatedVarint {
  const char* hex;
  std::size_t available;  // bytes before `end`
};

class TruncatedVarintTest : public ::testing::TestWithParam<TruncatedVarint> {};

TEST_P(TruncatedVarintTest, RefusesAndLeavesCursor) {
  // The vector holds the whole encoding while `end` points inside it. A read past `end` would thus
  // return a believable number instead of failing by chance. The 99 shows that a refusal leaves
  // the output alone, just as it leaves the cursor.
  const Bytes bytes = from_hex(GetParam().hex);
  const std::uint8_t* cursor = bytes.data();
  std::uint64_t value = 99;
  EXPECT_EQ(buffer_pull_uint_var(bytes.data() + GetParam().available, &cursor, &value), GQUIC_ERR_TRUNCATED);
  EXPECT_EQ(cursor, bytes.data());
  EXPECT_EQ(value, 99u);
}

// Each encoded size is tried one byte short (0 of 1, 1 of 2, 3 of 4, 7 of 8). The last case has
// only the first byte of eight, enough to learn the size and nothing more.
INSTANTIATE_TEST_SUITE_P(PastTheEnd, TruncatedVarintTest,
                         ::testing::Values(TruncatedVarint{"25", 0}, TruncatedVarint{"4025", 1},
                                           TruncatedVarint{"9d7f3e7d", 3}, TruncatedVarint{"c2197c5eff14e88c", 7},
                                           TruncatedVarint{"c2197c5eff14e88c", 1}));

// --- Real OpenSSL ClientHellos in single-frame Initials ---------------------------------------

struct HelloCase {
  const char* label;
  std::string name;
  bool tls13;
  std::vector<std::string> alpn;
};

class OpenSslHelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(OpenSslHelloTest, NameWithExactLength) {
  const auto& c = GetParam();
  // The hello goes into a single CRYPTO frame at offset 0, the simplest layout, so a failure here
  // concerns the ClientHello and not the reassembly. The size is compared before the text to make
  // a cut or overlong name obvious.
  const Bytes hello = openssl_hello(c.name, c.tls13, c.alpn);
  const Bytes packet = initial(quic_test::crypto_frame(0, hello));
  Reader reader;
  const Pulled got = reader.pull(packet);
  EXPECT_EQ(got.rc, GQUIC_OK);
  ASSERT_TRUE(got.name.has_value());
  EXPECT_EQ(got.name->size(), c.name.size());
  EXPECT_EQ(*got.name, c.name);
  telvo_quic::QuicParser parser;
  EXPECT_EQ(parser.parse(packet), c.name);
}

std::string long_dns_name() {
  std::string name;
  // Each pass adds 62 letters and a dot, so four passes give 252 characters and the closing "x"
  // makes 253.
  for (int i = 0; i < 4; ++i) name += std::string(62, static_cast<char>('a' + i)) + ".";
  return name + "x";  // 253 characters, the longest DNS name
}

// Two names lie outside what a length-byte scan can return, as its lengths run from 4 to 43: "a.b"
// has 3 characters and the longest name 253. Those two must come from the strict reader, whereas
// "example.com" alone would not prove that.
INSTANTIATE_TEST_SUITE_P(Names, OpenSslHelloTest,
                         ::testing::Values(HelloCase{"h3", "example.com", true, {"h3"}},
                                           HelloCase{"tls12", "www.example.org", false, {}},
                                           HelloCase{"short", "a.b", true, {}},
                                           HelloCase{"idn", "xn--bcher-kva.example", true, {"h3", "h3-29"}},
                                           HelloCase{"longest", long_dns_name(), true, {"h3"}}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// --- CRYPTO frame layouts --------------------------------------------------------------------

struct LayoutCase {
  const char* label;
  std::function<Bytes(const Bytes& hello)> frames;
};

class CryptoLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CryptoLayoutTest, Reassembled) {
  // The "!" keeps the scans from finding it: only a correct reassembly yields the name.
  const std::string name = "split!.example.net";
  const Bytes hello = openssl_hello(name);
  // The highest split point used by the layouts is 250, so this guarantees that each slice is
  // non-empty and in range. Raise the bound if a layout is given a later split.
  ASSERT_GT(hello.size(), 260u);
  Reader reader;
  const Pulled got = reader.pull(initial(GetParam().frames(hello)));
  EXPECT_EQ(got.rc, GQUIC_OK);
  EXPECT_EQ(got.name, name);
}

using quic_test::crypto_frame;

// Each layout carries the same hello, cut and ordered differently. "reversed" sends bytes from 200
// on before bytes 0 to 199, so arrival order cannot stand in for the offsets. In the last layout
// the 30 filler bytes after 0x1e equal the length of the first slice; changing one means changing
// the other.
INSTANTIATE_TEST_SUITE_P(
    Frames, CryptoLayoutTest,
    ::testing::Values(
        LayoutCase{"single", [](const Bytes& h) { return crypto_frame(0, h); }},
        LayoutCase{"leading_padding",
                   [](const Bytes& h) {
                     return concat({Bytes(7, 0x00), crypto_frame(0, h)});
                   }},
        LayoutCase{"in_order",
                   [](const Bytes& h) {
                     return concat({crypto_frame(0, slice(h, 0, 200)), crypto_frame(200, slice(h, 200, h.size()))});
                   }},
        LayoutCase{"reversed",
                   [](const Bytes& h) {
                     return concat({crypto_frame(200, slice(h, 200, h.size())), crypto_frame(0, slice(h, 0, 200))});
                   }},
        LayoutCase{"three_with_padding_between",
                   [](const Bytes& h) {
                     return concat({crypto_frame(120, slice(h, 120, 250)), Bytes(3, 0x00),
                                    crypto_frame(250, slice(h, 250, h.size())), Bytes(5, 0x00),
                                    crypto_frame(0, slice(h, 0, 120))});
                   }},
        LayoutCase{"nonzero_start",  // only the lowest offset present: moved down
                   [](const Bytes& h) { return crypto_frame(100, h); }},
        LayoutCase{"overlapping_retransmit",  // sum counts both copies; the hello is intact
                   [](const Bytes& h) {
                     return concat({crypto_frame(0, h), crypto_frame(0, slice(h, 0, 40))});
                   }},
        LayoutCase{"unknown_frame_skipped_by_last_crypto_length",
                   [](const Bytes& h) {
                     // 0x1e is stepped over by the length of the CRYPTO frame before it.
                     return concat({crypto_frame(0, slice(h, 0, 30)), Bytes{0x1e}, Bytes(30, 0xee),
                                    crypto_frame(30, slice(h, 30, h.size()))});
                   }}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// --- Frame walk failures: the payload fallbacks ----------------------------------------------

TEST(FrameWalk, PingFirstStillFindsDottedNameInPayload) {
  // The leading PING ends the frame walk, so the name has to come from the payload scan. From the
  // first dot the scan walks back over "fallback" to the length byte 20, and the 20 bytes after it
  // are all allowed characters. The padding behind the hello supplies the room the scan's bound
  // requires.
  Reader reader;
  const Pulled got =
      reader.pull(initial(concat({Bytes{0x01}, crypto_frame(0, synthetic_hello("fallback.example.com"))})));
  EXPECT_EQ(got.rc, GQUIC_OK);
  EXPECT_EQ(got.name, "fallback.example.com");
}

struct WalkFailure {
  const char* label;
  Bytes frames;
};

class WalkFailureTest : public ::testing::TestWithParam<WalkFailure> {};

// "a!b.example.com" is a fine server_name for the strict reader but not a name the scans accept,
// so a name here proves the strict path ran and none proves it did not.
TEST_P(WalkFailureTest, StrictReaderSkipped) {
  // The expected code is the same for each case, so the frames alone vary. The pull helper also
  // checks that no name came out with the refusal.
  Reader reader;
  const Pulled got = reader.pull(initial(GetParam().frames));
  EXPECT_EQ(got.rc, GQUIC_ERR_NO_NAME);
}

// The scans fail on this name because "!" is 33, itself a possible length byte. Walking back from
// the first dot, the scan meets it before the true length 15 and takes the 33 bytes after it;
// these run past "b.example.com" into zeros, so the candidate is rejected.
const Bytes kBangHello = synthetic_hello("a!b.example.com");

// Frames that fill the default 1200-byte Initial's payload exactly, `tail` at the very end.
Bytes ending_payload(const Bytes& head, const Bytes& tail) {
  // With default fields this is 1200 - 18 - 4 - 16 = 1162, the size at which encode_initial adds
  // no padding of its own. Without that, zeros would follow the tail and it would no longer be cut
  // off by the end of the payload.
  const std::size_t payload = 1200 - quic_test::pn_offset(quic_test::InitialFields{}) - 4 - 16;
  Bytes out = head;
  // The resize also cuts, so head and tail together must fit in the payload.
  out.resize(payload - tail.size(), 0x00);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Every case holds kBangHello in a complete CRYPTO frame and adds one thing that should stop the
// walk. Offset 4000 plus 97 bytes ends at 4097, one past 4096. The bytes 06005000 announce 4096
// bytes of data, more than the payload has. The final 06c0 starts an eight-byte varint with
// nothing behind it.
INSTANTIATE_TEST_SUITE_P(
    Frames, WalkFailureTest,
    ::testing::Values(
        WalkFailure{"ack", concat({from_hex("0200000000"), crypto_frame(0, kBangHello)})},
        WalkFailure{"ping_after", concat({crypto_frame(0, kBangHello), Bytes{0x01}})},
        WalkFailure{"connection_close", concat({crypto_frame(0, kBangHello), Bytes{0x1c}})},
        WalkFailure{"unknown_before_any_crypto", concat({Bytes{0x1e}, crypto_frame(0, kBangHello)})},
        WalkFailure{"crypto_past_4096", concat({crypto_frame(0, kBangHello), crypto_frame(4000, Bytes(97, 0x41))})},
        WalkFailure{"crypto_past_payload", concat({crypto_frame(0, kBangHello), from_hex("06005000")})},
        WalkFailure{"truncated_crypto_varint", ending_payload(crypto_frame(0, kBangHello), from_hex("06c0"))}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Shows that kBangHello is readable when it stands alone. The refusals in WalkFailureTest
// therefore come from the added frames and not from the name or the hello.
TEST(FrameWalk, ControlBangNameReadByStrictPath) {
  Reader reader;
  const Pulled got = reader.pull(initial(crypto_frame(0, kBangHello)));
  EXPECT_EQ(got.rc, GQUIC_OK);
  EXPECT_EQ(got.name, "a!b.example.com");
}

// --- Header refusals and limits --------------------------------------------------------------

struct HeaderCase {
  const char* label;
  std::function<void(quic_test::InitialFields&)> edit_fields;  // changes before encoding
  std::function<void(Bytes&)> mutate;                          // changes after encoding
  // Cases expecting GQUIC_OK also have their name compared; for the others the helper demands that
  // there is none.
  std::int32_t rc;
};

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, Code) {
  const auto& c = GetParam();
  quic_test::InitialFields fields = initial_with(crypto_frame(0, synthetic_hello("hdr.example.com")));
  // Edits made here are sealed with the packet, so it still authenticates and the reader's own
  // header checks decide. Changes made after encoding leave the keys and tag as they were and can
  // break authentication. Either function may be empty, which is why both are tested before the
  // call.
  if (c.edit_fields) c.edit_fields(fields);
  Bytes packet = quic_test::encode_initial(fields);
  if (c.mutate) c.mutate(packet);
  Reader reader;
  const Pulled got = reader.pull(packet);
  EXPECT_EQ(got.rc, c.rc);
  if (c.rc == GQUIC_OK) {
    EXPECT_EQ(got.name, "hdr.example.com");
  }
}

auto set_size(std::size_t n) {
  // The size only sets how much padding is added. A size below what the frames need would change
  // nothing, so these cases rely on the hello being short.
  return [n](quic_test::InitialFields& s) { s.datagram_size = n; };
}
auto set_version(std::uint32_t v) {
  return [v](quic_test::InitialFields& s) { s.version = v; };
}
auto set_token(std::size_t n) {
  return [n](quic_test::InitialFields& s) { s.token.assign(n, 0x77); };
}
auto set_length(std::uint64_t v, std::size_t size = 1200) {
  // Only the announced Length changes; the true amount of data follows datagram_size. The altered
  // field is part of the sealed header, so it does not by itself cause an authentication failure.
  return [v, size](quic_test::InitialFields& s) {
    s.length_field = v;
    s.datagram_size = size;
  };
}
auto first_byte(std::uint8_t b) {
  // Overwrites the protected byte completely, masked bits included. For expected refusals that is
  // harmless, since the cases turn on the upper four bits: 0x43 lacks the long-header bit, 0x83
  // lacks the fixed bit, and 0xd3, 0xe3 and 0xf0 carry other packet types.
  return [b](Bytes& p) { p[0] = b; };
}
auto flip(std::size_t from_end, std::uint8_t bit = 1) {
  // Counts from the end starting at 1, so 1 is the last byte of the 16-byte tag and 600 falls
  // within the ciphertext. Zero would index past the packet.
  return [from_end, bit](Bytes& p) { p[p.size() - from_end] ^= bit; };
}
auto truncate_to(std::size_t n) {
  return [n](Bytes& p) { p.resize(n); };
}

// With default fields the number sits at offset 18. An exact Length is 1200 - 18 = 1182, and 1183
// is one too many. A Length capped at 1300 ends at 1318, inside a 1400-byte packet but outside one
// of 1300. Tokens of 55 and 56 bytes move the offset to 73 and 74, either side of the limit.
INSTANTIATE_TEST_SUITE_P(
    Refusals, HeaderTest,
    ::testing::Values(HeaderCase{"baseline", {}, {}, GQUIC_OK},
                      HeaderCase{"size_999", set_size(1000), truncate_to(999), GQUIC_ERR_SHORT_DATAGRAM},
                      HeaderCase{"size_1000", set_size(1000), {}, GQUIC_OK},
                      HeaderCase{"size_1516", set_size(1516), {}, GQUIC_OK},
                      HeaderCase{"size_1517_over_work_buffer", set_size(1517), {}, GQUIC_ERR_TOO_LARGE},
                      HeaderCase{"size_9000", set_size(9000), {}, GQUIC_ERR_TOO_LARGE},
                      HeaderCase{"short_header", {}, first_byte(0x43), GQUIC_ERR_SHORT_HEADER},
                      HeaderCase{"retry", {}, first_byte(0xf0), GQUIC_ERR_RETRY},
                      HeaderCase{"zero_rtt", {}, first_byte(0xd3), GQUIC_ERR_NOT_INITIAL},
                      HeaderCase{"handshake", {}, first_byte(0xe3), GQUIC_ERR_NOT_INITIAL},
                      HeaderCase{"fixed_bit_clear", {}, first_byte(0x83), GQUIC_ERR_NOT_INITIAL},
                      HeaderCase{"version_2", set_version(0x6b3343cf), {}, GQUIC_ERR_NO_SALT},
                      HeaderCase{"version_0", set_version(0), {}, GQUIC_ERR_NO_SALT},
                      HeaderCase{"version_0_retry_nibble", set_version(0), first_byte(0xf0), GQUIC_ERR_NO_SALT},
                      HeaderCase{"draft_0", set_version(0xff000000), {}, GQUIC_ERR_NO_SALT},
                      HeaderCase{"draft_33", set_version(0xff000021), {}, GQUIC_ERR_NO_SALT},
                      HeaderCase{"faceb003", set_version(0xfaceb003), {}, GQUIC_ERR_NO_SALT},
                      HeaderCase{"almost_greased", set_version(0x1a2a3a4b), {}, GQUIC_ERR_NO_SALT},
                      HeaderCase{"q046", set_version(0x51303436), {}, GQUIC_ERR_NO_SALT},
                      HeaderCase{"pn_offset_73", set_token(55), {}, GQUIC_OK},
                      HeaderCase{"pn_offset_74", set_token(56), {}, GQUIC_ERR_PN_OFFSET},
                      HeaderCase{"length_exact", set_length(1182), {}, GQUIC_OK},
                      HeaderCase{"length_one_past", set_length(1183), {}, GQUIC_ERR_TRUNCATED},
                      HeaderCase{"length_small_ignored", set_length(10), {}, GQUIC_OK},
                      HeaderCase{"length_capped_at_1300", set_length(5000, 1400), {}, GQUIC_OK},
                      HeaderCase{"length_cap_still_checked", set_length(5000, 1300), {}, GQUIC_ERR_TRUNCATED},
                      HeaderCase{"token_past_end",
                                 {},
                                 [](Bytes& p) { p[15] = 0x80 | 0x3f; },  // token length 4-byte varint, huge
                                 GQUIC_ERR_TRUNCATED},
                      HeaderCase{"version_0_length_past_end", set_version(0),
                                 [](Bytes& p) {
                                   // Bytes 15 and 16 now read as one two-byte varint: 0x7fff
                                   // without its two prefix bits is 16383, far beyond the
                                   // 1200-byte packet.
                                   p[15] = 0x7f;
                                   p[16] = 0xff;
                                 },  // the skipped Length: 16383
                                 GQUIC_ERR_TRUNCATED},
                      HeaderCase{"flipped_payload_bit", {}, flip(600), GQUIC_ERR_DECRYPT},
                      HeaderCase{"flipped_tag_bit", {}, flip(1, 0x80), GQUIC_ERR_DECRYPT},
                      HeaderCase{"flipped_dcid_bit", {}, [](Bytes& p) { p[6] ^= 1; }, GQUIC_ERR_DECRYPT}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Guards the offsets that the pn_offset_73 and pn_offset_74 cases rely on. Tokens of 55 and 56
// bytes both need a one-byte length, so the base of 18 simply grows by the token size. If a field
// default changes, this test explains why those cases moved.
TEST(Header, TokenArithmeticMatchesOffsets) {
  quic_test::InitialFields fields;
  set_token(55)(fields);
  EXPECT_EQ(quic_test::pn_offset(fields), 73u);
  set_token(56)(fields);
  EXPECT_EQ(quic_test::pn_offset(fields), 74u);
}

TEST(Header, ConnectionIdLengthsAsGiven) {
  // No 20-byte limit on connection IDs, and an empty destination ID is still key material.
  quic_test::InitialFields fields = initial_with(crypto_frame(0, synthetic_hello("cid.example.com")));
  Reader reader;
  // IDs of 30 and 20 bytes put the number at offset 60, still within the limit of 73.
  fields.dcid.assign(30, 0x5a);
  fields.scid.assign(20, 0x11);
  EXPECT_EQ(reader.pull(quic_test::encode_initial(fields)).name, "cid.example.com");
  // With both IDs empty the offset drops to 10. The keys then depend on the salt alone, and the
  // encoder passes HKDF an empty key.
  fields.dcid.clear();
  fields.scid.clear();
  EXPECT_EQ(reader.pull(quic_test::encode_initial(fields)).name, "cid.example.com");
  fields.dcid.assign(255, 0x5a);  // pushes the packet-number offset past 73
  EXPECT_EQ(reader.pull(quic_test::encode_initial(fields)).rc, GQUIC_ERR_PN_OFFSET);
}

// --- Versions and their salts -----------------------------------------------------------------

struct SaltCase {
  std::uint32_t version;
  const char* salt;
};

class SaltTest : public ::testing::TestWithParam<SaltCase> {};

constexpr const char* kSaltV1 = "38762cf7f55934b34d179ae6a4c80cadccbb7f0a";
constexpr const char* kSaltQ050 = "504574efd066fe2f9d945cfcdbd3a7f0d3b56b45";
constexpr const char* kSaltT050 = "7ff579e5acd072915580304c43a2367c60488310";
constexpr const char* kSaltT051 = "7a4edef4e7ccee5fa4506c19124fc8ccda6e033d";
constexpr const char* kSaltD22 = "7fbcdb0e7c66bbe9193a96cd21519ebd7a02644a";
constexpr const char* kSaltD23 = "c3eef712c72ebb5a11a7d2432bb46365bef9f502";
constexpr const char* kSaltD29 = "afbfec289993d24c9e9786f19c6111e04390a899";

// Reads one packet sealed with the version's own salt, then the same fields sealed with a
// different one. The second salt is v1's, unless the case already uses that, when draft-29's
// replaces it. The comparison is by text, so the two are sure to differ. Both packets go through
// the same reader.
TEST_P(SaltTest, ReadWithTheVersionsSalt) {
  quic_test::InitialFields fields = initial_with(crypto_frame(0, synthetic_hello("salt.example.com")));
  fields.version = GetParam().version;
  fields.salt = from_hex(GetParam().salt);
  Reader reader;
  const Pulled got = reader.pull(quic_test::encode_initial(fields));
  EXPECT_EQ(got.rc, GQUIC_OK);
  EXPECT_EQ(got.name, "salt.example.com");

  // Any other salt gives other keys: the packet then fails to authenticate.
  fields.salt = from_hex(std::string_view(GetParam().salt) == kSaltV1 ? kSaltD29 : kSaltV1);
  EXPECT_EQ(reader.pull(quic_test::encode_initial(fields)).rc, GQUIC_ERR_DECRYPT);
}

// Draft versions are tried at both ends of each salt's range: 0x16 is the last for one salt and
// 0x17 the first for the next, and 0x1c and 0x1d divide in the same way. This catches a bound that
// is off by one. Versions of the form ?a?a?a?a are tried with equal and with differing digits.
INSTANTIATE_TEST_SUITE_P(Versions, SaltTest,
                         ::testing::Values(SaltCase{0x00000001, kSaltV1}, SaltCase{0x51303530, kSaltQ050},
                                           SaltCase{0x54303530, kSaltT050}, SaltCase{0x54303531, kSaltT051},
                                           SaltCase{0xff000001, kSaltD22}, SaltCase{0xff000016, kSaltD22},
                                           SaltCase{0xff000017, kSaltD23}, SaltCase{0xff00001c, kSaltD23},
                                           SaltCase{0xff00001d, kSaltD29}, SaltCase{0xff000020, kSaltD29},
                                           SaltCase{0xfaceb001, kSaltD22}, SaltCase{0xfaceb002, kSaltD23},
                                           SaltCase{0xfaceb00e, kSaltD23}, SaltCase{0x0a0a0a0a, kSaltD29},
                                           SaltCase{0x1a2a3a4a, kSaltD29}, SaltCase{0xfafafafa, kSaltD29}),
                         [](const auto& param_info) {
                           char buf[16];
                           // Writes "v" and eight hex digits, nine characters and a NUL, well
                           // within the buffer. The leading letter and fixed width give each
                           // version a distinct, valid test name.
                           std::snprintf(buf, sizeof buf, "v%08x", param_info.param.version);
                           return std::string(buf);
                         });

// --- Packet numbers ----------------------------------------------------------------------------

class PacketNumberTest : public ::testing::TestWithParam<std::pair<std::size_t, std::uint64_t>> {};

TEST_P(PacketNumberTest, AnyLengthAndValue) {
  quic_test::InitialFields fields = initial_with(crypto_frame(0, synthetic_hello("pn.example.com")));
  // A shorter number shortens the header, and the padding makes up for it: one byte gives a
  // 1165-byte payload instead of 1162. The header-protection sample stays at offset + 4, so with
  // fewer than four number bytes it begins inside the ciphertext.
  fields.pn_length = GetParam().first;
  fields.packet_number = GetParam().second;
  Reader reader;
  EXPECT_EQ(reader.pull(quic_test::encode_initial(fields)).name, "pn.example.com");
}

// Each number fits its field, as it must: the nonce uses the whole number while the packet shows
// only the field. 0xff and 0xfedcba98 set the top bit, which would expose sign extension or a
// guess at a higher number.
INSTANTIATE_TEST_SUITE_P(Lengths, PacketNumberTest,
                         ::testing::Values(std::pair<std::size_t, std::uint64_t>{1, 0},
                                           std::pair<std::size_t, std::uint64_t>{1, 0xff},
                                           std::pair<std::size_t, std::uint64_t>{2, 0x1234},
                                           std::pair<std::size_t, std::uint64_t>{3, 0xabcdef},
                                           std::pair<std::size_t, std::uint64_t>{4, 0xfedcba98}));

// --- ClientHello edge cases -------------------------------------------------------------------

TEST(ClientHello, NameOver512IsCutAndReported) {
  std::string name = std::string(300, 'a') + "." + std::string(299, 'b');  // 600 bytes
  const Bytes hello = quic_test::client_hello_message({quic_test::server_name_extension(name)});
  quic_test::InitialFields fields = initial_with(crypto_frame(0, hello));
  fields.datagram_size = 1400;
  Reader reader;
  ::testing::internal::CaptureStdout();
  // Capturing has to begin before this call, because the notice may be written at any time after
  // it. The captured text is collected only once the writer has nothing pending.
  const Pulled got = reader.pull(quic_test::encode_initial(fields));
  // The line goes out from the writer's own thread.
  EXPECT_TRUE(testing_support::wait_until([] { return telvo_protocol::output::standard_output().pending() == 0; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "server name length is larger than 512: 600\n");
  EXPECT_EQ(got.rc, GQUIC_OK);
  // The 512 bytes kept are the 300 letters, the dot and 211 of the 299 that follow, while the
  // printed line gives the full 600.
  EXPECT_EQ(got.name, name.substr(0, 512));
}

TEST(ClientHello, NameOf512IsWhole) {
  std::string name = std::string(256, 'c') + "." + std::string(255, 'd');
  // 256 + 1 + 255 is exactly the limit, so this is the longest name that must come back uncut and
  // without a notice.
  ASSERT_EQ(name.size(), 512u);
  quic_test::InitialFields fields =
      initial_with(crypto_frame(0, quic_test::client_hello_message({quic_test::server_name_extension(name)})));
  fields.datagram_size = 1400;
  Reader reader;
  // Comparing this value before and after the pull shows that nothing was handed to the writer.
  // The empty capture alone could not, as the writer's thread might not have run yet.
  const auto offered = telvo_protocol::output::standard_output().offered();
  ::testing::internal::CaptureStdout();
  const Pulled got = reader.pull(quic_test::encode_initial(fields));
  EXPECT_EQ(telvo_protocol::output::standard_output().offered(), offered);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(got.name, name);
}

TEST(ClientHello, NameEndingWithTheHandshakeData) {
  // server_name is the last extension and the CRYPTO data stops right after the name.
  const Bytes hello = synthetic_hello("end.example.com");
  // Confirms that the helper still puts the name last, without which the test would pass for the
  // wrong reason. When the last byte is then cut, the length byte still says 15, and the fifteenth
  // byte found in the payload is a padding zero, which no scan accepts.
  ASSERT_EQ(std::string(hello.end() - 15, hello.end()), "end.example.com");
  Reader reader;
  EXPECT_EQ(reader.pull(initial(crypto_frame(0, hello))).name, "end.example.com");
  // One byte short: the strict reader cannot take it and no scan finds a whole name.
  EXPECT_EQ(reader.pull(initial(crypto_frame(0, slice(hello, 0, hello.size() - 1)))).rc, GQUIC_ERR_NO_NAME);
}

TEST(ClientHello, EmptyNameSkippedForTheNextOne) {
  // server_name with a zero name length: the walk goes on right after the length field, where a
  // second server_name extension begins.
  const Bytes hello = quic_test::client_hello_message(
      {quic_test::tls_extension(0, from_hex("0003000000")), quic_test::server_name_extension("second!.example")});
  // The "!" rules out a scan as the source, so this name shows that the walk really reached the
  // second extension.
  Reader reader;
  EXPECT_EQ(reader.pull(initial(crypto_frame(0, hello))).name, "second!.example");
}

TEST(ClientHello, SessionIdMisreadButDottedScanFindsName) {
  // The reader takes the session ID to be empty; a 32-byte one (TLS 1.3 compatibility mode)
  // derails it, and the dotted-name scan of the gathered data picks the name up instead.
  const Bytes hello =
      quic_test::client_hello_message({quic_test::server_name_extension("compat.example.com")}, Bytes(32, 0xee));
  // The filler 0xee is neither a possible length byte nor a name character, so the session ID
  // cannot itself supply a candidate to the scan.
  Reader reader;
  const Pulled got = reader.pull(initial(crypto_frame(0, hello)));
  EXPECT_EQ(got.rc, GQUIC_OK);
  EXPECT_EQ(got.name, "compat.example.com");
}

TEST(ClientHello, NoServerName) {
  // ALPN is the only extension and the message has no dot, so neither the strict reader nor a
  // dot-anchored scan has anything to offer.
  const Bytes hello = quic_test::client_hello_message({quic_test::tls_extension(0x10, from_hex("0003026833"))});
  Reader reader;
  EXPECT_EQ(reader.pull(initial(crypto_frame(0, hello))).rc, GQUIC_ERR_NO_NAME);
}

TEST(ClientHello, NotAClientHello) {
  // The "!" matters here: with a plain name the payload scan could return it despite the wrong
  // message type, and the refusal would not be seen.
  Bytes hello = synthetic_hello("sh!.example.com");
  hello[0] = 2;  // ServerHello
  Reader reader;
  EXPECT_EQ(reader.pull(initial(crypto_frame(0, hello))).rc, GQUIC_ERR_NO_NAME);
}

TEST(ClientHello, WrapperRefusesNonUtf8AndStopsAtNul) {
  Reader reader;
  telvo_quic::QuicParser parser;

  // The explicit length is needed where a name holds a NUL, as in the 12-byte one below; building
  // it from the literal alone would stop after "abc". The C routine must return all the bytes,
  // while the wrapper rejects the first name and shortens the second.
  const std::string bad("\xff\xfe.example", 10);
  const Bytes bad_packet = initial(crypto_frame(0, synthetic_hello(bad)));
  EXPECT_EQ(reader.pull(bad_packet).name, bad);  // the C routine hands the bytes out
  EXPECT_EQ(parser.parse(bad_packet), std::nullopt);

  const std::string nul("abc\0.example", 12);
  const Bytes nul_packet = initial(crypto_frame(0, synthetic_hello(nul)));
  const Pulled got = reader.pull(nul_packet);
  EXPECT_EQ(got.name, nul);
  EXPECT_EQ(parser.parse(nul_packet), "abc");
}

// --- gQUIC CHLO inside an Initial --------------------------------------------------------------

// A CHLO message: tag table with cumulative end offsets, then the values.
Bytes chlo(const std::vector<std::pair<std::string, Bytes>>& tags) {
  // The eight-byte head is the tag, a two-byte count with the low byte first, and two zero bytes
  // that read_chlo requires. The caller supplies the tags in the order they should appear.
  Bytes out{'C', 'H', 'L', 'O', static_cast<std::uint8_t>(tags.size()), static_cast<std::uint8_t>(tags.size() >> 8),
            0,   0};
  std::uint32_t end = 0;
  Bytes values;
  for (const auto& [tag, value] : tags) {
    Bytes t(tag.begin(), tag.end());
    t.resize(4, 0);
    out.insert(out.end(), t.begin(), t.end());
    // Offsets are running totals of value sizes, not positions in the message. With PAD of 10
    // bytes and SNI of 9 the ends are 10 and 19, so the SNI value is bytes 10 to 18 of the value
    // area. A value starts where the previous tag ended.
    end += static_cast<std::uint32_t>(value.size());
    // Low byte first, the reverse of the encoder's append_be.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(end >> (8 * i)));
    values.insert(values.end(), value.begin(), value.end());
  }
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

struct ChloCase {
  const char* label;
  Bytes payload;
  std::int32_t rc;
  std::optional<std::string> name;
};

class ChloTest : public ::testing::TestWithParam<ChloCase> {};

TEST_P(ChloTest, Result) {
  // The CHLO takes the place of CRYPTO frames as the packet's plaintext. The version and salt must
  // be changed together, or the packet would fail to authenticate before its contents were looked
  // at.
  quic_test::InitialFields fields = initial_with(GetParam().payload);
  fields.version = 0x51303530;  // Q050
  fields.salt = from_hex(kSaltQ050);
  Reader reader;
  const Pulled got = reader.pull(quic_test::encode_initial(fields));
  EXPECT_EQ(got.rc, GetParam().rc);
  EXPECT_EQ(got.name, GetParam().name);
}

const Bytes kStreamHead = {0x08, 0x00, 0x00};  // frame byte 8, then two varints, the first 0

// Lengths of 63 and 64 straddle the limit in read_chlo: the longer value is not copied, yet the
// code is still GQUIC_OK because the tag was found. A table with no SNI, or no tags at all, has
// its own code, while a wrong message tag or a non-zero first varint counts as no name.
INSTANTIATE_TEST_SUITE_P(
    Gquic, ChloTest,
    ::testing::Values(
        // No dot anywhere: only the tag table can yield this name.
        ChloCase{
            "sni_tag",
            concat({kStreamHead, chlo({{"PAD", Bytes(10, 0xff)}, {"SNI", text("localhost")}, {"VER", text("Q050")}})}),
            GQUIC_OK, "localhost"},
        ChloCase{"sni_first_tag", concat({kStreamHead, chlo({{"SNI", text("gquic-host")}})}), GQUIC_OK, "gquic-host"},
        ChloCase{"no_sni_tag", concat({kStreamHead, chlo({{"PAD", Bytes(10, 0xff)}, {"VER", text("Q050")}})}),
                 GQUIC_ERR_GQUIC_NO_SNI, std::nullopt},
        ChloCase{"zero_tags", concat({kStreamHead, chlo({})}), GQUIC_ERR_GQUIC_NO_SNI, std::nullopt},
        ChloCase{"sni_64_bytes", concat({kStreamHead, chlo({{"SNI", Bytes(64, 'x')}})}), GQUIC_OK, std::nullopt},
        ChloCase{"sni_63_bytes", concat({kStreamHead, chlo({{"SNI", Bytes(63, 'x')}})}), GQUIC_OK,
                 std::string(63, 'x')},
        ChloCase{"stream_id_not_zero", concat({Bytes{0x08, 0x01, 0x00}, chlo({{"SNI", text("h")}})}), GQUIC_ERR_NO_NAME,
                 std::nullopt},
        ChloCase{"not_chlo", concat({kStreamHead, text("SHLO"), Bytes(8, 0)}), GQUIC_ERR_NO_NAME, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// --- One parser over many packets -------------------------------------------------------------

// A parser keeps its cipher and HMAC contexts from one packet to the next, so whatever a packet
// leaves in them (another salt, another key, a failed authentication, a shorter connection ID)
// must not reach the next one. Every packet of a sequence is read by one parser, by a parser of
// its own and through one wrapper, and each must give what the step says.

struct Step {
  Bytes packet;
  std::int32_t rc;
  std::optional<std::string> name;
};

// The fields that the sequences vary. The defaults repeat those of InitialFields, so an untouched
// Variant is the ordinary version 1 packet; keep the two in step.
struct Variant {
  std::uint32_t version = 1;
  const char* salt = kSaltV1;
  Bytes dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  std::size_t pn_length = 4;
  std::uint64_t packet_number = 2;
  std::size_t size = 1200;
};

quic_test::InitialFields fields_for(const Variant& v, const std::string& name) {
  quic_test::InitialFields fields = initial_with(crypto_frame(0, synthetic_hello(name)));
  fields.version = v.version;
  fields.salt = from_hex(v.salt);
  fields.dcid = v.dcid;
  fields.pn_length = v.pn_length;
  fields.packet_number = v.packet_number;
  fields.datagram_size = v.size;
  return fields;
}

Step read_as(const Variant& v, const std::string& name) {
  return {quic_test::encode_initial(fields_for(v, name)), GQUIC_OK, name};
}

Step with_flipped(const Variant& v, std::size_t from_end, std::uint8_t bit = 1) {
  Bytes packet = quic_test::encode_initial(fields_for(v, "flipped.example"));
  // from_end must be at least 1 and must stay clear of the header, since a changed header byte
  // could be refused with a different code than the one promised here.
  packet[packet.size() - from_end] ^= bit;
  return {std::move(packet), GQUIC_ERR_DECRYPT, std::nullopt};
}

Step sealed_with_salt(Variant v, const char* salt) {
  // The version keeps its value while the salt changes, so the reader derives other keys than the
  // packet was sealed with. The argument is a copy, leaving the caller's variant unchanged for the
  // good packet that follows.
  v.salt = salt;
  return {quic_test::encode_initial(fields_for(v, "other-salt.example")), GQUIC_ERR_DECRYPT, std::nullopt};
}

Step refused(Bytes packet, std::int32_t rc) {
  return {std::move(packet), rc, std::nullopt};
}

Variant version(std::uint32_t v, const char* salt) {
  Variant out;
  out.version = v;
  out.salt = salt;
  return out;
}

Variant dcid(std::size_t len, std::uint8_t fill, std::size_t pn_length = 4, std::size_t size = 1200) {
  Variant out;
  out.dcid.assign(len, fill);
  out.pn_length = pn_length;
  // Keeps the top pn_length bytes of the constant so that the number fits its field: length 1
  // gives 0x12, length 2 gives 0x1234 and length 4 the whole value.
  out.packet_number = 0x12345678u >> (8 * (4 - pn_length));
  out.size = size;
  return out;
}

Bytes q050_chlo(const std::string& sni) {
  quic_test::InitialFields fields = initial_with(concat({kStreamHead, chlo({{"SNI", text(sni)}})}));
  fields.version = 0x51303530;
  fields.salt = from_hex(kSaltQ050);
  return quic_test::encode_initial(fields);
}

// Each salt in turn, with a name per packet; greased and draft-29 share a salt, v1 and draft-29
// come back after the others.
std::vector<Step> versions_in_turn() {
  return {
      read_as(version(0x00000001, kSaltV1), "v1.example"),
      read_as(version(0xff00001d, kSaltD29), "d29.example"),
      read_as(version(0x1a2a3a4a, kSaltD29), "greased.example"),
      read_as(version(0x51303530, kSaltQ050), "q050.example"),
      read_as(version(0x54303530, kSaltT050), "t050.example"),
      read_as(version(0x54303531, kSaltT051), "t051.example"),
      read_as(version(0xff000016, kSaltD22), "d22.example"),
      read_as(version(0xff000017, kSaltD23), "d23.example"),
      read_as(version(0xfaceb002, kSaltD23), "faceb002.example"),
      read_as(version(0x00000001, kSaltV1), "v1-again.example"),
      read_as(version(0xff000020, kSaltD29), "d29-again.example"),
  };
}

// A failed authentication leaves the GCM state mid-way; the good packet after it (same keys, or
// another salt's) must still open.
std::vector<Step> failed_authentication_then_good() {
  // Bad payload, bad tag and wrong salt are each followed by a packet that must open with the same
  // version. The end differs: two failures under different keys in a row, and then a packet with a
  // third salt.
  const Variant v1;
  const Variant d29 = version(0xff00001d, kSaltD29);
  return {
      with_flipped(v1, 600),
      read_as(v1, "after-payload.example"),
      with_flipped(v1, 1, 0x80),
      read_as(v1, "after-tag.example"),
      sealed_with_salt(d29, kSaltV1),
      read_as(d29, "after-salt.example"),
      with_flipped(d29, 1),
      with_flipped(v1, 1),
      read_as(version(0x51303530, kSaltQ050), "after-two.example"),
  };
}

// The sample and the packet number move with the connection ID length, and the keys change with
// its bytes.
std::vector<Step> connection_ids_in_turn() {
  // An ID of n bytes puts the number at offset 10 + n, so the offsets jump between 10 and 40.
  // Short IDs follow long ones, to expose leftovers of a longer key. The two eight-byte IDs differ
  // only in their bytes, which catches a parser that reuses keys on equal length.
  return {
      read_as(dcid(8, 0x11), "cid8.example"),
      read_as(dcid(0, 0x00, 1), "cid0.example"),
      read_as(dcid(20, 0x22, 2, 1516), "cid20.example"),
      read_as(dcid(1, 0x33, 3, 1000), "cid1.example"),
      read_as(dcid(30, 0x44, 1), "cid30.example"),
      read_as(dcid(8, 0x12), "cid8-other.example"),
      read_as(dcid(0, 0x00, 4, 1516), "cid0-again.example"),
  };
}

// Refusals made before any key work, and a gQUIC hello, between Initials.
std::vector<Step> refusals_between() {
  // Starts from a good packet and overwrites its first byte, so nothing but the header form is
  // wrong.
  Bytes short_header = read_as(Variant{}, "x.example").packet;
  short_header[0] = 0x43;
  Variant no_salt;
  // The variant keeps the v1 salt, because the encoder needs some salt to seal with. The expected
  // refusal depends on the version number alone.
  no_salt.version = 0x6b3343cf;
  return {
      read_as(Variant{}, "first.example"),
      refused(short_header, GQUIC_ERR_SHORT_HEADER),
      refused(read_as(no_salt, "v2.example").packet, GQUIC_ERR_NO_SALT),
      refused(read_as(dcid(255, 0x5a), "long.example").packet, GQUIC_ERR_PN_OFFSET),
      refused(read_as(dcid(8, 0x66, 4, 1517), "big.example").packet, GQUIC_ERR_TOO_LARGE),
      Step{q050_chlo("gquic-host"), GQUIC_OK, "gquic-host"},
      read_as(dcid(4, 0x77), "last.example"),
  };
}

struct SequenceCase {
  const char* label;
  // A function and not a finished list, so the packets are encoded when the test runs and not
  // while the tests are being registered.
  std::vector<Step> (*steps)();
};

// GoogleTest finds this overload by argument type and prints the label. Without it, the parameter
// would be shown as raw bytes, among them a function address.
void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.label;
}

class ReusedParserTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ReusedParserTest, EachPacketAsIfAlone) {
  const std::vector<Step> steps = GetParam().steps();
  Reader reused;
  telvo_quic::QuicParser wrapper;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i);
    const Step& step = steps[i];
    // A new parser for each step checks the step's own expectation. If this one agrees and the
    // reused one does not, the difference comes from an earlier packet and not from the packet
    // itself.
    Reader fresh;
    const Pulled alone = fresh.pull(step.packet);
    EXPECT_EQ(alone.rc, step.rc);
    EXPECT_EQ(alone.name, step.name);
    const Pulled got = reused.pull(step.packet);
    EXPECT_EQ(got.rc, step.rc);
    EXPECT_EQ(got.name, step.name);
    // The wrapper gives no codes, so each refusal becomes an empty result.
    EXPECT_EQ(wrapper.parse(step.packet), step.rc == GQUIC_OK ? step.name : std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, ReusedParserTest,
                         ::testing::Values(SequenceCase{"versions_in_turn", versions_in_turn},
                                           SequenceCase{"failed_authentication_then_good",
                                                        failed_authentication_then_good},
                                           SequenceCase{"connection_ids_in_turn", connection_ids_in_turn},
                                           SequenceCase{"refusals_between", refusals_between}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// Every combination of salt, connection ID length, packet-number length and damage, read in a
// scattered order, twice, by one parser: the same as a parser per packet.
TEST(ReusedParser, MatchesAParserPerPacket) {
  const Variant versions[] = {version(0x00000001, kSaltV1),   version(0xff00001d, kSaltD29),
                              version(0x3a4a5a6a, kSaltD29),  version(0x51303530, kSaltQ050),
                              version(0x54303531, kSaltT051), version(0xff000005, kSaltD22),
                              version(0xfaceb00e, kSaltD23)};
  const std::size_t dcid_lengths[] = {0, 4, 8, 20};
  std::vector<Step> table;
  std::size_t n = 0;
  for (const Variant& base : versions) {
    for (const std::size_t len : dcid_lengths) {
      // n counts the 28 pairs of version and ID length. It gives every pair its own fill byte,
      // from 0x10 to 0x2b, and spreads packet sizes from 1000 to 1481, so neighbouring entries
      // differ in more than the salt. Version and salt are then set from the outer loop.
      Variant v = dcid(len, static_cast<std::uint8_t>(0x10 + n), 1 + n % 4, 1000 + 37 * (n % 14));
      v.version = base.version;
      v.salt = base.salt;
      table.push_back(read_as(v, "t" + std::to_string(n) + ".example"));
      // The first flip lands 100 to 127 bytes from the end, in the ciphertext, and the next one
      // within the last 16 bytes, the tag. With the good packet that makes three entries per pair
      // and 84 in all.
      table.push_back(with_flipped(v, 100 + n));
      table.push_back(with_flipped(v, 1 + n % 16));
      ++n;
    }
  }
  std::vector<Pulled> alone;
  for (const Step& step : table) {
    Reader fresh;
    alone.push_back(fresh.pull(step.packet));
    // The reference results are checked against the steps before use, and a mismatch ends the
    // test. Otherwise two parsers sharing the same wrong answer would count as agreement.
    ASSERT_EQ(alone.back().rc, step.rc);
    ASSERT_EQ(alone.back().name, step.name);
  }
  Reader reused;
  constexpr std::size_t stride = 25;
  ASSERT_EQ(std::gcd(stride, table.size()), 1u);  // so the walk visits every packet, out of order
  // The second round starts with the state left by the first: packet 0 now follows packet 59, the
  // last one visited, instead of meeting a new parser.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k < table.size(); ++k) {
      // Steps of 25 through 84 entries visit 0, 25, 50, 75, 16 and so on, mixing good and damaged
      // packets of different versions. If the table's size changes and shares a factor with the
      // stride, the assertion above fails.
      const std::size_t i = k * stride % table.size();
      const Pulled got = reused.pull(table[i].packet);
      EXPECT_EQ(got.rc, alone[i].rc) << "packet " << i;
      EXPECT_EQ(got.name, alone[i].name) << "packet " << i;
    }
  }
}

// --- The wrapper's ownership ------------------------------------------------------------------

TEST(QuicParserWrapper, MovesOwnership) {
  const Bytes packet = from_hex(kRfcProtectedInitial);
  telvo_quic::QuicParser a;
  telvo_quic::QuicParser b(std::move(a));
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  // Parsing through the emptied object must give no name: parse returns early on the null pointer
  // and never reaches the C routine.
  EXPECT_EQ(a.parse(packet), std::nullopt);
  EXPECT_EQ(b.parse(packet), "example.com");
  telvo_quic::QuicParser c;
  // Here the target already owns a parser, so the assignment has to clean that one up before
  // taking over b's. The constructor case above has nothing to release.
  c = std::move(b);
  EXPECT_EQ(c.parse(packet), "example.com");
  // At 999 bytes the datagram is one short of the smallest accepted size, so a refusal is expected
  // even though the parser just taken over works.
  EXPECT_EQ(c.parse(Bytes(999, 0xc0)), std::nullopt);
}

}  // namespace
