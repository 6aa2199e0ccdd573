// Tests of the tunnel frame: error texts, the header view, the control kinds, golden frames, no allocation.
#include "telvo_protocol/frame.hpp"
#include "telvo_protocol/error.hpp"

#include <testing/hex.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/alloc_counter.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <vector>


namespace telvo_protocol {
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FrameError. A failed comparison then prints the debug text, such as SizeError(13), instead of
// raw bytes.
void PrintTo(const FrameError& e, std::ostream* os) {
  *os << debug_string(e);
}
}  // namespace telvo_protocol

namespace telvo_protocol::frame_kind {
// Readable failure output for the kinds: the code and every field.
template <typename K>
concept FrameKind = requires(const K& k) {
  // Accepts a type from which an ExtFrameType can be brace-initialised. An ExtFrameType can itself
  // be copied that way, so the exclusion below is needed to keep the operator to the single kinds.
  ExtFrameType{k};
}
&&!std::is_same_v<K, ExtFrameType>;

// One template serves the kinds by probing for field names: a part whose field the kind lacks is
// dropped at compile time, and a kind with none of them prints just its code. A new field under
// another name stays out of failure messages until a probe is added here. It lives in the
// namespace of the kinds so that argument-dependent lookup finds it.
template <FrameKind K>
std::ostream& operator<<(std::ostream& os, const K& k) {
  // The code is optional because Unknown has none; the next line prints a word in its place.
  const auto code = control_code(ExtFrameType{k});
  os << (code ? fmt::format("kind {:04X}", *code) : std::string("kind Unknown"));
  // Probing for token alone is enough to read flag as well, so a kind that has token must also
  // have flag or this stops compiling.
  if constexpr (requires { k.token; }) os << " token=" << ::testing::PrintToString(k.token) << " flag=" << k.flag;
  if constexpr (requires { k.value; }) os << fmt::format(" value={:#x}", k.value);
  // The casts to int matter: a std::uint8_t would be streamed as a character, not as a number.
  if constexpr (requires { k.byte1; }) os << " byte1=" << int{k.byte1} << " byte2=" << int{k.byte2};
  if constexpr (requires { k.extra; }) os << " extra=" << (k.extra ? ::testing::PrintToString(*k.extra) : "none");
  if constexpr (requires { k.word; }) os << " word=" << k.word;
  if constexpr (requires { k.value2; }) os << fmt::format(" value2={:#x}", k.value2);
  if constexpr (requires { k.data; }) os << " data=" << testing_support::to_hex(k.data);
  return os;
}
}  // namespace telvo_protocol::frame_kind

using namespace telvo_protocol;
using testing_support::from_hex;
using testing_support::to_hex;
namespace fk = telvo_protocol::frame_kind;
using Kind = FrameError::Kind;

namespace {

// A value other than zero, so that a stray write of zeros shows up too. A write of 0x5A itself
// would go unnoticed by untouched().
constexpr std::uint8_t kPattern = 0x5A;

std::vector<std::uint8_t> patterned(std::size_t n) {
  return std::vector<std::uint8_t>(n, kPattern);
}

// Hex with blanks, as the golden frames are written, to compare against to_hex output.
std::string hex(std::string_view spaced) {
  return to_hex(from_hex(spaced));
}

// Goes with patterned(): fill a buffer, make a call that must be refused, then check here that no
// byte changed. An empty buffer counts as untouched.
bool untouched(const std::vector<std::uint8_t>& b) {
  for (auto x : b)
    if (x != kPattern) return false;
  return true;
}

// 64 ASCII bytes, the length of a real registration token.
const std::string kToken64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same 64 characters as kToken64 in hex, two digits per byte, so both constants must change
// together. The invalid UTF-8 case relies on this layout when it drops the first two digits to
// replace the first byte.
const std::string kToken64Hex =
    "30313233343536373839616263646566303132333435363738396162636465663031323334353637383961626364656630313233"
    "343536373839616263646566";

// Spelled as its three UTF-8 bytes. The reading cases put it where a received text holds an
// invalid byte.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// ---------------------------------------------------------------------------------------------
// FrameError

struct ErrorCase {
  // FrameError converts implicitly from a Kind, which lets the table name a bare Kind for errors
  // that carry no number.
  FrameError error;
  std::string display;
  std::string debug;
};

class FrameErrorText : public ::testing::TestWithParam<ErrorCase> {};

// Each text is reachable by two routes, a function and a format specifier. Plain braces must agree
// with to_string and the question mark form with debug_string, so a change to one route has to be
// made in the other.
TEST_P(FrameErrorText, DisplayAndDebug) {
  const auto& c = GetParam();
  EXPECT_EQ(to_string(c.error), c.display);
  EXPECT_EQ(fmt::format("{}", c.error), c.display);
  EXPECT_EQ(debug_string(c.error), c.debug);
  EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
}

// The 65536 row shows that the number is not cut to 16 bits on its way into the error or its
// texts.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameErrorText,
    ::testing::Values(ErrorCase{FrameError::size_error(13), "size error:13", "SizeError(13)"},
                      ErrorCase{FrameError::size_error(0), "size error:0", "SizeError(0)"},
                      ErrorCase{FrameError::size_error(65536), "size error:65536", "SizeError(65536)"},
                      ErrorCase{Kind::MaskNotSet, "Header's Mask Not Set!", "MaskNotSet"},
                      ErrorCase{Kind::NeedGroupInfo, "Need Group Info!", "NeedGroupInfo"},
                      ErrorCase{Kind::AddressParseError, "Address Parse Error", "AddressParseError"},
                      ErrorCase{Kind::CryptionError, "Cryption Error", "CryptionError"},
                      ErrorCase{Kind::NeedSequenceNumber, "Please provide Sequence Number", "NeedSequenceNumber"},
                      ErrorCase{Kind::HeaderIdError, "Header ID is not valid", "HeaderIdError"},
                      ErrorCase{Kind::NeedGroupId, "Please provide group id", "NeedGroupId"},
                      ErrorCase{Kind::InvalidPacketData, "Invalid packet data error", "InvalidPacketData"}));

TEST(FrameError, EqualityComparesVariantAndNumber) {
  EXPECT_EQ(FrameError::size_error(7), FrameError::size_error(7));
  EXPECT_NE(FrameError::size_error(7), FrameError::size_error(8));
  // A SizeError built from the bare kind has the number 0, which makes it equal to size_error(0).
  EXPECT_EQ(FrameError(Kind::SizeError), FrameError::size_error(0));
  EXPECT_NE(FrameError(Kind::MaskNotSet), FrameError(Kind::NeedSequenceNumber));
  // Both sides have the number 0, so the kind alone has to tell them apart.
  EXPECT_NE(FrameError(Kind::MaskNotSet), FrameError::size_error(0));
  EXPECT_EQ(FrameError::size_error(9).size(), 9u);
  EXPECT_EQ(FrameError(Kind::MaskNotSet).size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Header view

// ssid 0x0102030405060708, flags 0x91, length 24, masked with 5: marker 0x15, bytes 1-11 ^ 05.
const char* const kMaskedHeader5 = "15 04070601 0003020d 94 051d";

// The view undoes the mask while reading and leaves the bytes alone. The marker 0x15 is 21, and 21
// / 4 gives mask 5. The length bytes 051d XOR 0505 give 0018, which is 24; the flags 94 XOR 05
// give 91, whose top bit marks a control frame.
TEST(FrameHeader, ReadsMaskedHeader) {
  const auto bytes = from_hex(kMaskedHeader5);
  const TelvoFrameHeaderView h(bytes, false);
  EXPECT_EQ(h.ssid(), 0x0102030405060708u);
  EXPECT_EQ(h.length(), 24);
  EXPECT_EQ(h.is_control(), true);
}

TEST(FrameHeader, MarkerLowBitsIgnored) {
  // Byte 0 of 4..7 all mean mask 1.
  for (std::uint8_t marker : {4, 5, 6, 7}) {
    // With mask 1 the last ssid byte 00 reads as 01 and the others as 00, so the ssid is 1. The
    // length 0110 XOR 0101 gives 0011.
    auto bytes = from_hex("00 01010101 01010100 81 0110");
    bytes[0] = marker;
    const TelvoFrameHeaderView h(bytes, false);
    EXPECT_EQ(h.ssid(), 1u) << int{marker};
    EXPECT_EQ(h.length(), 0x0011) << int{marker};
  }
}

TEST(FrameHeader, MarkerBelowFourIsMaskNotSet) {
  for (std::uint8_t marker : {0, 1, 2, 3}) {
    auto bytes = from_hex("00 01010101 01010100 81 0110");
    bytes[0] = marker;
    // Markers 0 to 3 give mask 0, and that is refused even for a plain view, although a plain view
    // has no use for the mask. A header whose marker is still zero can therefore not be read back
    // through ssid() or length().
    for (bool plain : {false, true}) {
      const TelvoFrameHeaderView h(bytes, plain);
      EXPECT_EQ(h.ssid(), make_unexpected(FrameError(Kind::MaskNotSet)));
      EXPECT_EQ(h.length(), make_unexpected(FrameError(Kind::MaskNotSet)));
    }
  }
}

// Marker 09 means mask 2, which gets past the mask check, yet the bytes come back as they stand:
// the length stays 0x1234 and is not XORed to 0x1036.
TEST(FrameHeader, PlainViewIsReadWithoutUnmasking) {
  const auto bytes = from_hex("09 0102030405060708 80 1234");
  const TelvoFrameHeaderView h(bytes, true);
  EXPECT_EQ(h.ssid(), 0x0102030405060708u);
  EXPECT_EQ(h.length(), 0x1234);
}

// Each field asks just for the bytes up to its own end: the ssid ends at byte 8 and needs 9 bytes,
// the flags at byte 9 and need 10, the length at byte 11 and needs 12. A view of 10 bytes thus
// gives the ssid and the control bit but no length.
struct ShortViewCase {
  std::size_t size;
  expected<std::uint64_t, FrameError> ssid;
  expected<std::uint16_t, FrameError> length;
  expected<bool, FrameError> control;
};

class FrameHeaderShort : public ::testing::TestWithParam<ShortViewCase> {};

TEST_P(FrameHeaderShort, RefusedWithViewSize) {
  const auto& c = GetParam();
  const auto full = from_hex(kMaskedHeader5);
  // The view refers to the bytes of full and copies nothing out of it here, so full has to outlive
  // it.
  const TelvoFrameHeaderView h{std::span<const std::uint8_t>(full).first(c.size), false};
  EXPECT_EQ(h.ssid(), c.ssid);
  EXPECT_EQ(h.length(), c.length);
  EXPECT_EQ(h.is_control(), c.control);
}

// The returned error compares with an expected of whatever value type the call under test has, so
// one helper serves the ssid, the length, the control bit, body lengths and void results.
auto size_err(std::size_t n) {
  return make_unexpected(FrameError::size_error(n));
}

INSTANTIATE_TEST_SUITE_P(Table, FrameHeaderShort,
                         ::testing::Values(ShortViewCase{0, size_err(0), size_err(0), size_err(0)},
                                           ShortViewCase{1, size_err(1), size_err(1), size_err(1)},
                                           ShortViewCase{8, size_err(8), size_err(8), size_err(8)},
                                           ShortViewCase{9, 0x0102030405060708u, size_err(9), size_err(9)},
                                           ShortViewCase{10, 0x0102030405060708u, size_err(10), true},
                                           ShortViewCase{11, 0x0102030405060708u, size_err(11), true},
                                           ShortViewCase{12, 0x0102030405060708u, 24, true}));

TEST(FrameHeader, MaskHeaderOnShortViewTouchesNothing) {
  auto bytes = patterned(11);
  TelvoFrameHeader h(bytes, true);
  // The size is checked before the mask is applied, so an 11-byte header is left whole, not half
  // masked. The view also keeps its plain state, as the last check shows.
  EXPECT_EQ(h.mask_header(5), size_err(11));
  EXPECT_TRUE(untouched(bytes));
  EXPECT_TRUE(h.plain());
}

struct MaskCase {
  std::uint8_t mask;
  expected<void, FrameError> result;
  std::string bytes;  // the 12 header bytes afterwards
};

class MaskHeader : public ::testing::TestWithParam<MaskCase> {};

// A successful call writes the marker, XORs bytes 1 to 11 in place and turns the view from plain
// to masked. A refused mask leaves both the bytes and the state as they were.
TEST_P(MaskHeader, MarkerAndXor) {
  const auto& c = GetParam();
  auto bytes = from_hex("00 0102030405060708 80 000e");
  TelvoFrameHeader h(bytes, true);
  const auto result = h.mask_header(c.mask);
  // Has to stop the test on a mismatch: the comparison of errors below may read both error()
  // values only when both sides failed.
  ASSERT_EQ(result.has_value(), c.result.has_value());
  if (!result) {
    EXPECT_EQ(result.error(), c.result.error());
  }
  EXPECT_EQ(to_hex(bytes), c.bytes);
  EXPECT_EQ(h.plain(), !c.result.has_value());
}

// Mask 62 gives the marker 62 * 4 + 1 = 249 = f9, and the flags 80 XOR 3e = be. Mask 63 would
// still fit the marker byte as 253, but it lies above the accepted range and is refused like 0 and
// 255. Empty braces stand for success.
INSTANTIATE_TEST_SUITE_P(
    Table, MaskHeader,
    ::testing::Values(MaskCase{1, {}, "05000302050407060981010f"}, MaskCase{62, {}, "f93f3c3d3a3b383936be3e30"},
                      MaskCase{0, make_unexpected(FrameError(Kind::MaskNotSet)), "00010203040506070880000e"},
                      MaskCase{63, make_unexpected(FrameError(Kind::MaskNotSet)), "00010203040506070880000e"},
                      MaskCase{255, make_unexpected(FrameError(Kind::MaskNotSet)), "00010203040506070880000e"}));

TEST(MaskHeader, EveryValidMaskRoundTrips) {
  for (unsigned mask = 1; mask <= kMaxFrameMask; ++mask) {
    // The flag values cover both states of the top bit, with and without lower bits set. 0x60 has
    // many bits but not 0x80, so it must not read as control.
    for (std::uint8_t flags : {0x00, 0x80, 0x91, 0x60, 0xFF}) {
      auto bytes = from_hex("00 fedcba9876543210 00 beef");
      bytes[9] = flags;
      const auto plain = bytes;
      TelvoFrameHeader h(bytes, true);
      ASSERT_TRUE(h.mask_header(static_cast<std::uint8_t>(mask)));
      EXPECT_EQ(bytes[0], mask * 4 + 1);
      EXPECT_FALSE(h.plain());
      // The view was switched to masked by mask_header, so these reads remove the mask again and
      // must yield the values from before it.
      EXPECT_EQ(h.ssid(), 0xfedcba9876543210u) << mask;
      EXPECT_EQ(h.length(), 0xbeef) << mask;
      EXPECT_EQ(h.is_control(), (flags & 0x80) != 0) << mask;
      // Masks stay under 64, so the top two bits of every masked byte are the plain ones.
      for (std::size_t i = 1; i < kFrameHeaderLength; ++i) EXPECT_EQ(bytes[i] & 0xC0, plain[i] & 0xC0);
      // XORing masked and plain flags leaves the mask itself, which proves that the byte was
      // masked exactly once.
      EXPECT_EQ(bytes[9] ^ plain[9], mask);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Control kinds: writing

struct WriteCase {
  std::string name;
  ExtFrameType kind;
  std::string body;  // hex
};

class WriteTo : public ::testing::TestWithParam<WriteCase> {};

// Length, writer and code must agree for a kind: body_length announces the size, write_to fills a
// buffer of just that size and returns the same number, and control_code equals the first two
// bytes read high byte first, so 0a 02 is 0x0A02.
TEST_P(WriteTo, GoldenBody) {
  const auto& c = GetParam();
  const auto expected_body = from_hex(c.body);
  EXPECT_EQ(body_length(c.kind), expected_body.size());

  auto out = patterned(expected_body.size());
  const auto written = write_to(c.kind, out);
  ASSERT_TRUE(written) << debug_string(written.error());
  EXPECT_EQ(*written, expected_body.size());
  EXPECT_EQ(to_hex(out), to_hex(expected_body));
  EXPECT_EQ(control_code(c.kind), expected_body[0] << 8 | expected_body[1]);

  // One byte short: refused, nothing written.
  auto small = patterned(expected_body.size() - 1);
  // The error carries the size that is needed, not the size that was given: a two-byte body
  // offered one byte yields 2. The header view does it the other way round and reports the size it
  // was given.
  EXPECT_EQ(write_to(c.kind, small), size_err(expected_body.size()));
  EXPECT_TRUE(untouched(small));
}

// Eight different bytes, so a wrong byte order or a dropped byte shows in the golden text.
constexpr std::uint64_t kV = 0x0102030405060708;
// Shares no byte with kV, so swapping the two fields of 6406 would be noticed.
constexpr std::uint64_t kV2 = 0x1112131415161718;

// The register flag is written as 01 for false and 02 for true, right after a token that has no
// length byte of its own. An absent extra and an empty one differ on the wire: the first ends the
// keepalive body at 12 bytes, the second adds a length byte 00. The case names become test names,
// so they must be unique and free of blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteTo,
    ::testing::Values(
        WriteCase{"FF01", fk::ControlFF01{}, "ff01"}, WriteCase{"FF0B", fk::ControlFF0B{}, "ff0b"},
        WriteCase{"RegisterFalse", fk::RegisterRequest{"ab", false}, "0a02 6162 01"},
        WriteCase{"RegisterTrue", fk::RegisterRequest{"ab", true}, "0a02 6162 02"},
        WriteCase{"RegisterEmpty", fk::RegisterRequest{"", true}, "0a02 02"},
        WriteCase{"RegisterReply", fk::RegisterReply{}, "0a0c"},
        WriteCase{"Keepalive", fk::KeepaliveRequest{kV, 9, 10, std::nullopt}, "0a03 0102030405060708 09 0a"},
        WriteCase{"KeepaliveExtra", fk::KeepaliveRequest{kV, 9, 10, "xyz"}, "0a03 0102030405060708 09 0a 03 78797a"},
        WriteCase{"KeepaliveEmptyExtra", fk::KeepaliveRequest{kV, 9, 10, ""}, "0a03 0102030405060708 09 0a 00"},
        WriteCase{"KeepaliveReply", fk::KeepaliveReply{kV, 0xBEEF}, "0a0d 0102030405060708 beef"},
        // The next four keep their value in memory only.
        WriteCase{"DisconnectRequest", fk::DisconnectRequest{kV}, "0a04"},
        WriteCase{"DisconnectReply", fk::DisconnectReply{kV}, "0a0e"}, WriteCase{"0A05", fk::Control0A05{kV}, "0a05"},
        WriteCase{"0A0F", fk::Control0A0F{kV}, "0a0f"}, WriteCase{"0A06", fk::Control0A06{}, "0a06"},
        WriteCase{"0A10", fk::Control0A10{}, "0a10"},
        WriteCase{"ReconnectNotice", fk::ReconnectNotice{kV}, "0ad8 0102030405060708"},
        WriteCase{"FFFF", fk::ControlFFFF{}, "ffff"}, WriteCase{"640A", fk::Control640A{}, "640a"},
        WriteCase{"640C", fk::Control640C{}, "640c"}, WriteCase{"640B", fk::Control640B{}, "640b"},
        WriteCase{"0A07", fk::Control0A07{{1, 2, 3}}, "0a07 03 010203"},
        WriteCase{"0A07Empty", fk::Control0A07{}, "0a07 00"},
        WriteCase{"6405", fk::Control6405{kV}, "6405 0102030405060708"},
        WriteCase{"6406", fk::Control6406{kV, kV2}, "6406 0102030405060708 1112131415161718"}),
    [](const auto& p) { return p.param.name; });

TEST(WriteTo, UnknownHasNoCodeAndIsNeverWritten) {
  const ExtFrameType kind = fk::Unknown{};
  EXPECT_EQ(control_code(kind), std::nullopt);
  auto out = patterned(32);
  // The buffer has ample room, so the refusal comes from the kind and not from the size.
  EXPECT_EQ(write_to(kind, out), make_unexpected(FrameError(Kind::HeaderIdError)));
  EXPECT_TRUE(untouched(out));
}

TEST(WriteTo, ShortPayloadsStopAt255Bytes) {
  auto out = patterned(300);
  // The 13 bytes before the text are 2 for the code, 8 for the value, 2 for the single bytes and 1
  // for the length, which puts the length at index 12.
  EXPECT_EQ(write_to(fk::KeepaliveRequest{1, 2, 3, std::string(255, 'e')}, out), 13u + 255u);
  EXPECT_EQ(out[12], 255);
  // Written over the previous body in the same buffer. Here just the code precedes the length, so
  // it sits at index 2.
  EXPECT_EQ(write_to(fk::Control0A07{std::vector<std::uint8_t>(255, 7)}, out), 3u + 255u);
  EXPECT_EQ(out[2], 255);

  // A 256-byte payload cannot be announced by one length byte: refused, not cut.
  auto fresh = patterned(300);
  // The whole body would take 13 + 256 = 269 bytes and fit into 300, so the limit comes from the
  // length byte. The error names the payload size 256, not the body size 269.
  EXPECT_EQ(write_to(fk::KeepaliveRequest{1, 2, 3, std::string(256, 'e')}, fresh), size_err(256));
  EXPECT_EQ(write_to(fk::Control0A07{std::vector<std::uint8_t>(256, 7)}, fresh), size_err(256));
  EXPECT_TRUE(untouched(fresh));
  // The limit is already enforced when the size is computed, so a caller that asks for the length
  // first gets the same error as one that writes.
  EXPECT_EQ(body_length(fk::KeepaliveRequest{1, 2, 3, std::string(256, 'e')}), size_err(256));
}

// ---------------------------------------------------------------------------------------------
// Control kinds: reading

struct ReadCase {
  std::string name;
  std::string body;  // hex
  ExtFrameType expected;
};

class FromBuffer : public ::testing::TestWithParam<ReadCase> {};

// Reading has no error result: from_buffer returns a kind for whatever it is given. Depending on
// the code, a body that is too short becomes Unknown or a kind with its missing fields at zero, so
// a caller cannot tell a short keepalive from one that really carried zeros.
TEST_P(FromBuffer, ReadingRule) {
  const auto& c = GetParam();
  const auto body = from_hex(c.body);
  EXPECT_EQ(from_buffer(body), c.expected);
}

// Code, token and flag are joined as hex text. Either part may contain blanks or be empty, which
// is how the cases without a flag or with trailing bytes are made.
std::string token_body(const std::string& token_hex, const std::string& flag_hex) {
  return "0a02" + token_hex + flag_hex;
}

// The same eight bytes as kV, high byte first; the two must change together.
const std::string kVHex = "0102030405060708";

// Short bodies are treated by kind. Register and 0A07 turn into Unknown. A keepalive of 11 bytes
// keeps its value but drops the lone byte after it, and below 10 bytes the value is zero too. An
// extra that announces 5 bytes with 2 present is taken as absent. In the text c3 28, c3 opens a
// two-byte sequence that 28 cannot continue, so it becomes U+FFFD and the 28 stays as a bracket.
// Just flag 02 reads as true; 01 and 03 are both false.
INSTANTIATE_TEST_SUITE_P(
    Table, FromBuffer,
    ::testing::Values(
        // Code-only kinds ignore whatever follows the code.
        ReadCase{"FF01", "ff01", fk::ControlFF01{}}, ReadCase{"FF01Trailing", "ff01 dead", fk::ControlFF01{}},
        ReadCase{"FF0B", "ff0b 00", fk::ControlFF0B{}}, ReadCase{"FFFF", "ffff 0102", fk::ControlFFFF{}},
        ReadCase{"0A0C", "0a0c 01", fk::RegisterReply{}}, ReadCase{"0A06", "0a06 ff", fk::Control0A06{}},
        ReadCase{"0A10", "0a10 ff", fk::Control0A10{}}, ReadCase{"640A", "640a 00", fk::Control640A{}},
        ReadCase{"640B", "640b 00", fk::Control640B{}}, ReadCase{"640C", "640c 00", fk::Control640C{}},
        // 0A 02: exactly 64 token bytes, then the flag byte.
        ReadCase{"RegisterFlag2", token_body(kToken64Hex, "02"), fk::RegisterRequest{kToken64, true}},
        ReadCase{"RegisterFlag1", token_body(kToken64Hex, "01"), fk::RegisterRequest{kToken64, false}},
        ReadCase{"RegisterFlag3", token_body(kToken64Hex, "03"), fk::RegisterRequest{kToken64, false}},
        ReadCase{"RegisterTrailing", token_body(kToken64Hex, "02 3132"), fk::RegisterRequest{kToken64, true}},
        ReadCase{"RegisterInvalidUtf8", token_body("ff" + kToken64Hex.substr(2), "02"),
                 fk::RegisterRequest{R + kToken64.substr(1), true}},
        ReadCase{"RegisterNoFlag", token_body(kToken64Hex, ""), fk::Unknown{}},
        ReadCase{"RegisterShortToken", token_body("6162", "02"), fk::Unknown{}},
        ReadCase{"RegisterCodeOnly", "0a02", fk::Unknown{}},
        // 0A 03 by body length.
        ReadCase{"Keepalive12", "0a03" + kVHex + "090a", fk::KeepaliveRequest{kV, 9, 10, std::nullopt}},
        ReadCase{"KeepaliveExtra", "0a03" + kVHex + "090a 03 78797a", fk::KeepaliveRequest{kV, 9, 10, "xyz"}},
        ReadCase{"KeepaliveExtraTrailing", "0a03" + kVHex + "090a 03 78797a7b", fk::KeepaliveRequest{kV, 9, 10, "xyz"}},
        ReadCase{"KeepaliveEmptyExtra", "0a03" + kVHex + "090a 00", fk::KeepaliveRequest{kV, 9, 10, ""}},
        ReadCase{"KeepaliveExtraShort", "0a03" + kVHex + "090a 05 7879", fk::KeepaliveRequest{kV, 9, 10, std::nullopt}},
        ReadCase{"KeepaliveExtraInvalid", "0a03" + kVHex + "090a 02 c328", fk::KeepaliveRequest{kV, 9, 10, R + "("}},
        ReadCase{"Keepalive11", "0a03" + kVHex + "09", fk::KeepaliveRequest{kV, 0, 0, std::nullopt}},
        ReadCase{"Keepalive10", "0a03" + kVHex, fk::KeepaliveRequest{kV, 0, 0, std::nullopt}},
        ReadCase{"Keepalive9", "0a03 01020304050607", fk::KeepaliveRequest{}},
        ReadCase{"Keepalive2", "0a03", fk::KeepaliveRequest{}},
        // 0A 0D.
        ReadCase{"KeepaliveReply9", "0a0d 01020304050607", fk::KeepaliveReply{}},
        ReadCase{"KeepaliveReply10", "0a0d" + kVHex, fk::KeepaliveReply{kV, 0}},
        ReadCase{"KeepaliveReply11", "0a0d" + kVHex + "be", fk::KeepaliveReply{kV, 0}},
        ReadCase{"KeepaliveReply12", "0a0d" + kVHex + "beef", fk::KeepaliveReply{kV, 0xBEEF}},
        ReadCase{"KeepaliveReply14", "0a0d" + kVHex + "beef 0000", fk::KeepaliveReply{kV, 0xBEEF}},
        // 0A D8.
        ReadCase{"Reconnect9", "0ad8 01020304050607", fk::ReconnectNotice{0}},
        ReadCase{"Reconnect2", "0ad8", fk::ReconnectNotice{0}},
        ReadCase{"Reconnect10", "0ad8" + kVHex, fk::ReconnectNotice{kV}},
        ReadCase{"Reconnect12", "0ad8" + kVHex + "ffff", fk::ReconnectNotice{kV}},
        // Values of these four never travel.
        ReadCase{"DisconnectRequest", "0a04" + kVHex, fk::DisconnectRequest{0}},
        ReadCase{"DisconnectRequestBare", "0a04", fk::DisconnectRequest{0}},
        ReadCase{"DisconnectReply", "0a0e" + kVHex, fk::DisconnectReply{0}},
        ReadCase{"0A05", "0a05" + kVHex, fk::Control0A05{0}}, ReadCase{"0A0F", "0a0f" + kVHex, fk::Control0A0F{0}},
        // 0A 07.
        ReadCase{"0A07", "0a07 03 010203", fk::Control0A07{{1, 2, 3}}},
        ReadCase{"0A07Trailing", "0a07 02 010203", fk::Control0A07{{1, 2}}},
        ReadCase{"0A07Empty", "0a07 00", fk::Control0A07{}},
        ReadCase{"0A07LengthTooBig", "0a07 04 010203", fk::Unknown{}}, ReadCase{"0A07NoLength", "0a07", fk::Unknown{}},
        // Written with values, read with zeros.
        ReadCase{"6405", "6405" + kVHex, fk::Control6405{0}}, ReadCase{"6405Bare", "6405", fk::Control6405{0}},
        ReadCase{"6406", "6406" + kVHex + kVHex, fk::Control6406{0, 0}},
        // Everything else.
        ReadCase{"0A08", "0a08 00", fk::Unknown{}}, ReadCase{"FF02", "ff02", fk::Unknown{}},
        ReadCase{"0A00", "0a00", fk::Unknown{}}, ReadCase{"6401", "6401", fk::Unknown{}},
        ReadCase{"0B02", "0b02" + kVHex, fk::Unknown{}}, ReadCase{"0000", "0000", fk::Unknown{}},
        ReadCase{"OneByte", "0a", fk::Unknown{}}, ReadCase{"Empty", "", fk::Unknown{}}),
    [](const auto& p) { return p.param.name; });

// The 67 bytes are 2 for the code, 64 for the token and 1 for the flag. A round trip needs a token
// of exactly 64 bytes, since reading takes the flag from a fixed place.
TEST(FromBuffer, RegisterWithFullTokenRoundTrips) {
  const ExtFrameType kind = fk::RegisterRequest{kToken64, true};
  std::array<std::uint8_t, 67> body{};
  ASSERT_EQ(write_to(kind, body), 67u);
  EXPECT_EQ(from_buffer(body), kind);
}

// ---------------------------------------------------------------------------------------------
// Frame writer: golden frames

constexpr std::uint64_t kSsid = 0x0102030405060708;

TEST(PacketBuilder, KeepaliveGolden) {
  std::array<std::uint8_t, 64> buf{};
  PacketBuilder b{std::nullopt, buf, kSsid, 5};
  // The frame is 12 header bytes plus a 12-byte body. The result is the frame length, and the rest
  // of the larger buffer is not part of the frame. The mask covers the header alone; the body
  // appears in the clear.
  const auto n = b.keepalive_request(fk::KeepaliveRequest{0x20803, 1, 0, std::nullopt}, true, 0);
  ASSERT_EQ(n, 24u);
  // Marker 5*4+1; ssid, flags 0x91 and length 24 XORed with 5; body 0A 03, value, 01, 00.
  EXPECT_EQ(to_hex(std::span(buf).first(24)), hex("15 040706010003020d 94 051d  0a03 0000000000020803 01 00"));
}

TEST(PacketBuilder, DisconnectGolden) {
  std::array<std::uint8_t, 32> buf{};
  // The first argument is the sequence number. A disconnect request is refused without one, while
  // the register and keepalive tests succeed with none.
  PacketBuilder b{7, buf, 0x1122334455667788, 1};
  ASSERT_EQ(b.disconnect_request(), 14u);
  // The sequence number is not on the wire: the body is the code alone.
  EXPECT_EQ(to_hex(std::span(buf).first(14)), hex("05 1023324554677689 81 010f  0a04"));
  // The first byte behind the 14-byte frame is still zero: nothing was written past the returned
  // length.
  EXPECT_EQ(buf[14], 0);
}

TEST(PacketBuilder, RegisterGolden) {
  std::array<std::uint8_t, 79> buf{};
  PacketBuilder b{std::nullopt, buf, 0xA1B2C3D4E5F60718, 62};
  // 12 header bytes and a 67-byte body fill the buffer to the last byte. The length 79 is 004f,
  // which masked with 3e reads 3e71.
  ASSERT_EQ(b.register_request(kToken64, true), 79u);
  EXPECT_EQ(to_hex(buf), hex("f9 9f8cfdeadbc83926 be 3e71  0a02 " + kToken64Hex + " 02"));
  // What the access server sees of it.
  const TelvoFrameHeaderView h(buf, false);
  EXPECT_EQ(h.length(), 79);
  EXPECT_EQ(from_buffer(std::span(buf).subspan(12)), ExtFrameType(fk::RegisterRequest{kToken64, true}));
}

// The writer takes a token of any length that fits, but the reader insists on 64 bytes. With 11
// bytes the frame is built, 12 + 2 + 11 + 1 = 26, and its body then reads as Unknown.
TEST(PacketBuilder, RegisterShortTokenIsUnreadable) {
  std::array<std::uint8_t, 64> buf{};
  PacketBuilder b{std::nullopt, buf, kSsid, 3};
  ASSERT_EQ(b.register_request("short-token", false), 26u);
  EXPECT_EQ(to_hex(std::span(buf).subspan(12, 14)),
            "0a02"
            "73686f72742d746f6b656e"
            "01");
  EXPECT_EQ(from_buffer(std::span(buf).subspan(12, 14)), ExtFrameType(fk::Unknown{}));
}

struct ProxyCase {
  std::string name;
  // Just the low two bits reach the flags, shifted to bits 5 and 6: class 3 gives 0x60, class 1
  // gives 0x20, class 4 wraps to 0 and 255 acts like 3. The top bit stays clear, which marks the
  // frame as not control.
  std::uint8_t qos_class;
  std::size_t payload;
  std::string header;
};

class FillProxyHeader : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(FillProxyHeader, Golden) {
  const auto& c = GetParam();
  // Garbage in the header bytes: every one of them is assigned.
  std::array<std::uint8_t, 12> buf;
  buf.fill(0xAA);
  PacketBuilder b{std::nullopt, buf, 1, 9};
  // A 12-byte buffer is enough because just the header is written. The length field is payload
  // plus the second argument plus the header: 100 + 16 + 12 = 128 = 0080, masked with 09 as 0989.
  ASSERT_TRUE(b.fill_proxy_header(c.payload, 16, c.qos_class));
  EXPECT_EQ(to_hex(buf), hex(c.header));
  const TelvoFrameHeaderView h(buf, false);
  EXPECT_EQ(h.is_control(), false);
}

// Marker 9*4+1 = 0x25; ssid 1 ^ 09; flags and length ^ 09.
INSTANTIATE_TEST_SUITE_P(Table, FillProxyHeader,
                         ::testing::Values(ProxyCase{"Class3", 3, 100, "25 0909090909090908 69 0989"},
                                           ProxyCase{"Class4", 4, 100, "25 0909090909090908 09 0989"},
                                           ProxyCase{"Class1", 1, 100, "25 0909090909090908 29 0989"},
                                           ProxyCase{"Class255", 255, 100, "25 0909090909090908 69 0989"},
                                           // 65530 + 16 + 12 = 0x10016: the field keeps its low 16 bits.
                                           ProxyCase{"LengthWraps", 0, 65530, "25 0909090909090908 09 091f"}),
                         [](const auto& p) { return p.param.name; });

struct KeepaliveFlagCase {
  bool flag_high;
  std::uint8_t flag_low;
  std::uint8_t flags;
};

class KeepaliveFlags : public ::testing::TestWithParam<KeepaliveFlagCase> {};

TEST_P(KeepaliveFlags, FlagsByte) {
  const auto& c = GetParam();
  std::array<std::uint8_t, 24> buf{};
  PacketBuilder b{std::nullopt, buf, kSsid, 17};
  ASSERT_EQ(b.keepalive_request(fk::KeepaliveRequest{}, c.flag_high, c.flag_low), 24u);
  // XOR with the mask 17 recovers the plain flags, so the table can list unmasked values.
  EXPECT_EQ(buf[9] ^ 17, c.flags);
}

// The rows start from 0x88 when flag_high is false and 0x90 when it is true. A flag_low of 0 to 3
// then adds 1 to 4, so true with 2 gives 0x93. The value 4 adds nothing and leaves 0x90. The
// control bit 0x80 is set throughout.
INSTANTIATE_TEST_SUITE_P(Table, KeepaliveFlags,
                         ::testing::Values(KeepaliveFlagCase{false, 0, 0x89}, KeepaliveFlagCase{false, 1, 0x8A},
                                           KeepaliveFlagCase{false, 2, 0x8B}, KeepaliveFlagCase{false, 3, 0x8C},
                                           KeepaliveFlagCase{true, 0, 0x91}, KeepaliveFlagCase{true, 1, 0x92},
                                           KeepaliveFlagCase{true, 2, 0x93}, KeepaliveFlagCase{true, 3, 0x94},
                                           KeepaliveFlagCase{true, 4, 0x90}));

TEST(PacketBuilder, KeepaliveLengthFollowsTheKind) {
  std::array<std::uint8_t, 300> buf{};
  PacketBuilder b{std::nullopt, buf, kSsid, 2};
  EXPECT_EQ(b.keepalive_request(fk::KeepaliveRequest{1, 2, 3, "hello"}, true, 0), 12u + 13u + 5u);
  EXPECT_EQ(TelvoFrameHeaderView(buf, false).length(), 30);

  buf.fill(0);
  // keepalive_request takes kinds other than KeepaliveRequest too, and the frame length follows
  // the body of the kind: 12 + 10 = 22 here.
  EXPECT_EQ(b.keepalive_request(fk::ReconnectNotice{kV}, false, 0), 22u);
  EXPECT_EQ(to_hex(std::span(buf).subspan(12, 10)), "0ad8" + kVHex);
}

TEST(PacketBuilder, ReceivedKeepaliveParses) {
  const auto frame = from_hex("15 04070601 0003020d 94 051d 0a03 0000000000020803 0100");
  const TelvoFrameHeaderView h(frame, false);
  // The length field counts the whole frame with its header, not the body alone.
  EXPECT_EQ(h.length(), frame.size());
  EXPECT_EQ(h.ssid(), kSsid);
  EXPECT_EQ(h.is_control(), true);
  // The body has to be cut out by the caller: from_buffer expects the control code in its first
  // two bytes and knows nothing of the header.
  EXPECT_EQ(from_buffer(std::span(frame).subspan(kFrameHeaderLength)),
            ExtFrameType(fk::KeepaliveRequest{0x20803, 1, 0, std::nullopt}));
}

// ---------------------------------------------------------------------------------------------
// Frame writer: refusals write nothing

enum class Op { Register, Disconnect, Keepalive, KeepaliveUnknown, Proxy };

// A row fills in what its operation uses and leaves the other fields empty; sequence is set just
// for the disconnect rows that must get past that check.
struct RefusalCase {
  std::string name;
  Op op;
  std::size_t buffer_size;
  std::uint8_t mask;
  std::optional<std::uint64_t> sequence;
  std::string token;
  std::optional<std::string> extra;
  FrameError error;
};

class BuilderRefuses : public ::testing::TestWithParam<RefusalCase> {};

// The builder has to settle size, mask, kind and sequence number before it touches the buffer.
// Writing the body first and finding a bad mask afterwards would fail the last check here.
TEST_P(BuilderRefuses, NothingWritten) {
  const auto& c = GetParam();
  auto buf = patterned(c.buffer_size);
  PacketBuilder b{c.sequence, buf, kSsid, c.mask};
  // A starting value that no row of the table expects; the switch replaces it for each operation.
  FrameError got = Kind::InvalidPacketData;
  switch (c.op) {
    case Op::Register:
      got = b.register_request(c.token, true).error();
      break;
    case Op::Disconnect:
      got = b.disconnect_request().error();
      break;
    case Op::Keepalive:
      got = b.keepalive_request(fk::KeepaliveRequest{1, 2, 3, c.extra}, true, 0).error();
      break;
    case Op::KeepaliveUnknown:
      got = b.keepalive_request(fk::Unknown{}, true, 0).error();
      break;
    case Op::Proxy:
      got = b.fill_proxy_header(100, 16, 3).error();
      break;
  }
  EXPECT_EQ(got, c.error);
  EXPECT_TRUE(untouched(buf));
}

// Makes a register frame of 12 + 2 + 100 + 1 = 115 bytes, too long for the 64-byte buffer of its
// case.
const std::string kToken100(100, 't');

// The one-short rows offer a byte less than the frame needs, 78 for 79 or 23 for 24, and expect
// the needed size in the error. The mask rows have an exact fit, so that size is not the reason.
// The 16-bit row has 70000 bytes of room, but 65521 + 15 = 65536 no longer fits the length field.
// The 256-byte extra likewise has room enough and fails on its own length byte.
INSTANTIATE_TEST_SUITE_P(
    Table, BuilderRefuses,
    ::testing::Values(
        RefusalCase{"RegisterTokenTooLong", Op::Register, 64, 5, {}, kToken100, {}, FrameError::size_error(115)},
        RefusalCase{"RegisterOneShort", Op::Register, 78, 5, {}, kToken64, {}, FrameError::size_error(79)},
        RefusalCase{"RegisterOver16Bits",
                    Op::Register,
                    70000,
                    5,
                    {},
                    std::string(65521, 't'),
                    {},
                    FrameError::size_error(65536)},
        RefusalCase{"RegisterMask0", Op::Register, 79, 0, {}, kToken64, {}, Kind::MaskNotSet},
        RefusalCase{"RegisterMask63", Op::Register, 79, 63, {}, kToken64, {}, Kind::MaskNotSet},
        RefusalCase{"DisconnectNoSequence", Op::Disconnect, 14, 5, std::nullopt, "", {}, Kind::NeedSequenceNumber},
        RefusalCase{"DisconnectOneShort", Op::Disconnect, 13, 5, 1, "", {}, FrameError::size_error(14)},
        RefusalCase{"DisconnectMask0", Op::Disconnect, 14, 0, 1, "", {}, Kind::MaskNotSet},
        RefusalCase{"KeepaliveOneShort", Op::Keepalive, 23, 5, {}, "", {}, FrameError::size_error(24)},
        RefusalCase{"KeepaliveExtraOneShort", Op::Keepalive, 29, 5, {}, "", "hello", FrameError::size_error(30)},
        RefusalCase{
            "KeepaliveExtra256", Op::Keepalive, 1000, 5, {}, "", std::string(256, 'e'), FrameError::size_error(256)},
        RefusalCase{"KeepaliveMask63", Op::Keepalive, 24, 63, {}, "", {}, Kind::MaskNotSet},
        RefusalCase{"KeepaliveUnknown", Op::KeepaliveUnknown, 64, 5, {}, "", {}, Kind::HeaderIdError},
        RefusalCase{"ProxyShort", Op::Proxy, 11, 5, {}, "", {}, FrameError::size_error(12)},
        RefusalCase{"ProxyMask0", Op::Proxy, 12, 0, {}, "", {}, Kind::MaskNotSet},
        RefusalCase{"ProxyMask63", Op::Proxy, 12, 63, {}, "", {}, Kind::MaskNotSet}),
    [](const auto& p) { return p.param.name; });

TEST(PacketBuilder, RegisterExactFitAndLargestFrame) {
  std::vector<std::uint8_t> buf(65535);
  PacketBuilder b{std::nullopt, buf, kSsid, 5};
  // The longest token that still fits the length field: 65520 + 15 = 65535. One byte more is the
  // refusal row with 65521.
  const std::string token(65520, 't');
  ASSERT_EQ(b.register_request(token, false), 65535u);
  EXPECT_EQ(TelvoFrameHeaderView(buf, false).length(), 65535);
  // The flag is the last byte of the frame, and false is written as 1.
  EXPECT_EQ(buf.back(), 1);
}

// ---------------------------------------------------------------------------------------------
// The packet path does not allocate.

TEST(PacketPath, NoHeapAllocation) {
  std::array<std::uint8_t, 128> buf{};
  // The inputs are built before counting starts, because the vectors from from_hex use the heap.
  // The keepalive has no extra text, so neither writing nor parsing it involves a string.
  const ExtFrameType keepalive = fk::KeepaliveRequest{0x20803, 1, 0, std::nullopt};
  const auto received = from_hex("15 04070601 0003020d 94 051d 0a03 0000000000020803 0100");
  const auto reply = from_hex("0a0d 0102030405060708 beef");
  const auto code_only = from_hex("0a0c");
  // The view refers to the characters of kToken64, so the register call below needs no string
  // built for it.
  const std::string_view token(kToken64);

  testing_support::AllocationCount allocations;
  PacketBuilder b{42, buf, kSsid, 7};
  // The writers share one buffer and overwrite each other's frames. Just their success is kept,
  // gathered in ok, because the test macros may allocate and have to wait until the count is
  // taken.
  bool ok = b.fill_proxy_header(1400, 16, 2).has_value();
  const TelvoFrameHeaderView h(received, false);
  ok = ok && h.length().has_value() && h.ssid().has_value() && h.is_control().has_value();
  ok = ok && b.keepalive_request(keepalive, true, 0).has_value();
  ok = ok && b.disconnect_request().has_value();
  ok = ok && b.register_request(token, true).has_value();
  // The buffer still holds the masked register frame, although the view is told it is plain. The
  // bytes get XORed a second time, which does no harm here since they are not read again.
  TelvoFrameHeader mutable_header(buf, true);
  ok = ok && mutable_header.mask_header(3).has_value();
  // The refusal path is run as well, so that creating and comparing an error is covered by the
  // count.
  ok = ok && mutable_header.mask_header(0).error() == FrameError(Kind::MaskNotSet);
  const auto parsed_keepalive = from_buffer(std::span(received).subspan(12));
  const auto parsed_reply = from_buffer(reply);
  const auto parsed_code_only = from_buffer(code_only);
  // Read before the first EXPECT, so that allocations made by the test framework stay out of the
  // number.
  const std::size_t allocated = allocations.count();

  EXPECT_TRUE(ok);
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(parsed_keepalive, keepalive);
  EXPECT_EQ(parsed_reply, ExtFrameType(fk::KeepaliveReply{kV, 0xBEEF}));
  EXPECT_EQ(parsed_code_only, ExtFrameType(fk::RegisterReply{}));
}

}  // namespace
