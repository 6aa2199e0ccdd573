/*
 * Checks a binary message codec from both ends: messages are encoded and compared with hex frames,
 * frames are decoded and compared with messages, and refusals, log lines and printed forms are
 * fixed as well. The table from golden_frames() drives the encoding and decoding tests. A second
 * table pairs the InnerProtocol builders with messages whose encoded frames they must match from
 * byte 1 on. Malformed and leniently accepted frames have tables of their own, run through
 * check_frame first and InnerProtocol::extract second. Tests that look at logging open a
 * ScopedCapture before the codec runs, since records are read back from its sink.
 */
#include "core_daemon/codec/inner_protocol.hpp"

#include "core_daemon/codec/message_kinds.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using namespace telvo_gui::core_daemon::inner_protocol;
using testing_support::from_hex;
using testing_support::to_hex;

// Target the codec's log records must carry; the refused-frame and log-line tests compare it
// exactly.
constexpr std::string_view kTarget = "telvo_gui::core_daemon::inner_protocol";

// Visits whichever direction the message holds and encodes into the caller's buffer without
// clearing it first. That leaves the caller free to start from zeros or from 0xEE and see which
// bytes were touched.
expected<std::size_t, EncodeError> fill(const ProtocolMessage& message, std::span<std::uint8_t> buffer) {
  return std::visit([&](const auto& m) { return m.fill_buffer(buffer); }, message);
}

// The frame a message encodes to in a cleared 4096-byte buffer, as both ends encode.
std::vector<std::uint8_t> encode(const ProtocolMessage& message) {
  std::array<std::uint8_t, kBufferSize> buffer{};
  const auto length = fill(message, buffer);
  // A refusal turns into an empty vector, which cannot be taken for a frame because the shortest
  // one has 4 bytes. Callers that read byte 3 depend on the message being encodable.
  if (!length) return {};
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length)};
}

// The parameter type does the first of two conversions, request struct to CoreRequestMessage, and
// the return does the second. Table rows can then name just the struct; res() does the same for
// responses.
ProtocolMessage req(CoreRequestMessage m) {
  return m;
}
ProtocolMessage res(CoreResponseMessage m) {
  return m;
}

// One-byte characters, so n is also the length in encoded bytes, which is what the 255 limit
// counts.
std::string text_of_size(std::size_t n) {
  return std::string(n, 'x');
}

// ---- Golden frames: every kind, written byte for byte ----

struct Golden {
  const char* name;
  ProtocolMessage message;
  // Hex, with blanks only for reading. In "AA 0003 01 01 02 6162" AA is the magic, 0003 is P in
  // big-endian order, then come code 01, count 01, and one parameter as a length byte 02 with its
  // value 6162. P covers the length bytes and values (1 + 2 = 3) but not the count byte, so a
  // frame with parameters is 5 + P bytes long.
  const char* frame;
};

// Rows to note when adding a kind: a kind without parameters ends after its code (4 bytes), while
// an absent optional text still writes a count of 00 (5 bytes). Booleans travel as 02 for true and
// 01 for false, and numbers go high byte first, as KeepAliveByteOrder shows with a different value
// in each byte.
const std::vector<Golden>& golden_frames() {
  using namespace request;
  using namespace response;
  static const std::vector<Golden> table = {
      {"Auth", req(Auth{"ab"}), "AA 0003 01 01 02 6162"},
      {"Init", req(Init{"l", "d", "u", "v", false}), "AA 000A 02 05 016C 0164 0175 0176 01 01"},
      {"InitEnglish", req(Init{"l", "d", "u", "v", true}), "AA 000A 02 05 016C 0164 0175 0176 01 02"},
      {"InitEmptyText", req(Init{"", "d", "u", "v", true}), "AA 0009 02 05 00 0164 0175 0176 01 02"},
      {"Login", req(Login{"a", "p"}), "AA 0004 03 02 0161 0170"},
      {"Connect", req(Connect{}), "AA 0000 04"},
      {"Disconnect", req(Disconnect{}), "AA 0000 0F"},
      {"SignupSendCode", req(SignupSendCode{"g", "1"}), "AA 0004 11 02 0167 0131"},
      {"SignupCodeCheck", req(SignupCodeCheck{"g", "1", "c"}), "AA 0006 13 03 0167 0131 0163"},
      {"Signup", req(Signup{"g", "1", "p", "n", "c"}), "AA 000A 15 05 0167 0131 0170 016E 0163"},
      {"ResetPasswdSend", req(ResetPasswdSend{"a"}), "AA 0002 1A 01 0161"},
      {"ResetPasswdCheck", req(ResetPasswdCheck{"a", "c"}), "AA 0004 1C 02 0161 0163"},
      {"NewPasswdSet", req(NewPasswdSet{"a", "p"}), "AA 0004 20 02 0161 0170"},
      {"SetDeviceKey", req(SetDeviceKey{"k"}), "AA 0002 23 01 016B"},
      {"GetUserInfo", req(GetUserInfo{}), "AA 0000 24"},
      {"CheckSecret", req(CheckSecret{"a", "s", "k"}), "AA 0006 26 03 0161 0173 016B"},

      {"InitOk", res(InitOk{"ok"}), "AA 0003 05 01 02 6F6B"},
      {"InitFailed", res(InitFailed{"x"}), "AA 0002 06 01 0178"},
      {"AuthOk", res(AuthOk{"x"}), "AA 0002 07 01 0178"},
      {"AuthFailed", res(AuthFailed{"x"}), "AA 0002 08 01 0178"},
      {"LoginOk", res(LoginOk{"x"}), "AA 0002 09 01 0178"},
      {"LoginFailed", res(LoginFailed{"x"}), "AA 0002 0A 01 0178"},
      {"ConnectOk", res(ConnectOk{}), "AA 0000 0B"},
      {"ConnectFailed", res(ConnectFailed{}), "AA 0000 0C"},
      {"KeepAlive", res(KeepAlive{1, 2, 1}), "AA 0015 0D 03 08 0000000000000001 08 0000000000000002 02 0001"},
      {"KeepAliveByteOrder", res(KeepAlive{0x0102030405060708, 0x1112131415161718, 0x2122}),
       "AA 0015 0D 03 08 0102030405060708 08 1112131415161718 02 2122"},
      {"ErrorMessage", res(ErrorMessage{3, "e"}), "AA 0004 0E 02 01 03 0165"},
      {"DisconnectResultTrue", res(DisconnectResult{true}), "AA 0002 10 01 01 02"},
      {"DisconnectResultFalse", res(DisconnectResult{false}), "AA 0002 10 01 01 01"},
      {"SignupCodeSendOk", res(SignupCodeSendOk{}), "AA 0000 12"},
      {"SignupCodeSendFailed", res(SignupCodeSendFailed{"x"}), "AA 0002 17 01 0178"},
      {"SignupCodeCheckOk", res(SignupCodeCheckOk{}), "AA 0000 14"},
      {"SignupCodeCheckFailed", res(SignupCodeCheckFailed{std::nullopt}), "AA 0000 18 00"},
      {"SignupOk", res(SignupOk{}), "AA 0000 16"},
      {"SignupFailed", res(SignupFailed{std::nullopt}), "AA 0000 19 00"},
      {"SignupFailedText", res(SignupFailed{"x"}), "AA 0002 19 01 0178"},
      {"ResetPasswdSendOk", res(ResetPasswdSendOk{}), "AA 0000 1B"},
      {"ResetPasswdCheckOk", res(ResetPasswdCheckOk{}), "AA 0000 1D"},
      {"ResetPasswdSendFailed", res(ResetPasswdSendFailed{"x"}), "AA 0002 1E 01 0178"},
      {"ResetPasswdCheckFailed", res(ResetPasswdCheckFailed{std::nullopt}), "AA 0000 1F 00"},
      {"NewPasswordSetFailed", res(NewPasswordSetFailed{"x"}), "AA 0002 21 01 0178"},
      {"NewPasswdSetOk", res(NewPasswdSetOk{}), "AA 0000 22"},
      {"GetUserInfoResult", res(GetUserInfoResult{"u", "s", "k"}), "AA 0006 25 03 0175 0173 016B"},
      {"CheckSecretOk", res(CheckSecretOk{"t"}), "AA 0002 27 01 0174"},
      {"CheckSecretFailed", res(CheckSecretFailed{"u"}), "AA 0002 28 01 0175"},
      // Texts travel as their UTF-8 bytes.
      {"Utf8Text", res(AuthOk{"\xC3\xA9"}), "AA 0003 07 01 02 C3A9"},
  };
  return table;
}

TEST(InnerProtocolGolden, EveryKindHasAFrame) {
  // Indexed directly by the code in byte 3, so slot 0 stays unused and 41 slots cover codes 1 to
  // 40. A kind with a higher code needs both this size and the loop bound below raised.
  std::array<bool, 41> seen{};
  for (const auto& g : golden_frames()) seen[from_hex(g.frame)[3]] = true;
  for (std::size_t code = 1; code <= 40; ++code) EXPECT_TRUE(seen[code]) << "no golden frame for code " << code;
}

TEST(InnerProtocolGolden, EncodesToTheFrame) {
  for (const auto& g : golden_frames()) {
    SCOPED_TRACE(g.name);
    const auto expected = from_hex(g.frame);
    std::array<std::uint8_t, kBufferSize> buffer{};
    const auto length = fill(g.message, buffer);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, expected.size());
    EXPECT_EQ(to_hex(std::span(buffer).first(*length)), to_hex(expected));
    // The buffer started as zeros, so a nonzero byte here was written beyond the returned length.
    // ASSERT stops at the first one instead of reporting up to thousands.
    for (std::size_t i = *length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << "written past the frame at " << i;
  }
}

TEST(InnerProtocolGolden, EncodesTheSameIntoAnUnclearedBuffer) {
  for (const auto& g : golden_frames()) {
    SCOPED_TRACE(g.name);
    std::array<std::uint8_t, kBufferSize> buffer;
    // With 0xEE underneath, a zero byte the encoder skipped would show. An encoder that counted on
    // a cleared buffer, for instance for the high byte of P in 0003, would pass the test above and
    // fail here.
    buffer.fill(0xEE);
    const auto length = fill(g.message, buffer);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(to_hex(std::span(buffer).first(*length)), to_hex(from_hex(g.frame)));
  }
}

// ---- The builders: each writes what the row encoder writes for its kind, all but byte 0 ----

struct BuilderRow {
  const char* name;
  ProtocolMessage message;
  // Must pass the same values as `message`, because the two resulting frames are compared byte for
  // byte.
  std::function<InnerProtocol::Length(std::span<std::uint8_t>)> build;
};

const std::vector<BuilderRow>& builder_rows() {
  using namespace request;
  using namespace response;
  using P = InnerProtocol;
  using B = std::span<std::uint8_t>;
  // The lambdas below capture this by copy: the table is static and outlives the local, so a
  // reference would dangle once the function returns.
  const std::optional<std::string> none;
  // Rows with several texts give each one a different value, so two arguments swapped inside a
  // builder change the frame. The numbers of make_res_keepalive differ in each byte for the same
  // reason, which also exposes a wrong byte order.
  static const std::vector<BuilderRow> table = {
      {"make_auth", req(Auth{"u"}), [](B b) { return P::make_auth(b, "u"); }},
      {"make_init", req(Init{"p", "d", "i", "v", true}), [](B b) { return P::make_init(b, "p", "d", "i", "v", true); }},
      {"make_login", req(Login{"u", "p"}), [](B b) { return P::make_login(b, "u", "p"); }},
      {"make_signup_send_code", req(SignupSendCode{"g", "1"}),
       [](B b) { return P::make_signup_send_code(b, "g", "1"); }},
      {"make_signup_code_check", req(SignupCodeCheck{"g", "1", "c"}),
       [](B b) { return P::make_signup_code_check(b, "g", "1", "c"); }},
      {"make_signup", req(Signup{"g", "1", "p", "n", "c"}),
       [](B b) { return P::make_signup(b, "g", "1", "p", "n", "c"); }},
      {"make_reset_passwd_send", req(ResetPasswdSend{"u"}), [](B b) { return P::make_reset_passwd_send(b, "u"); }},
      {"make_reset_passwd_check", req(ResetPasswdCheck{"u", "c"}),
       [](B b) { return P::make_reset_passwd_check(b, "u", "c"); }},
      {"make_new_passwd_set", req(NewPasswdSet{"u", "p"}), [](B b) { return P::make_new_passwd_set(b, "u", "p"); }},
      {"make_set_device_key", req(SetDeviceKey{"k"}), [](B b) { return P::make_set_device_key(b, "k"); }},
      {"make_check_secret", req(CheckSecret{"u", "s", "k"}),
       [](B b) { return P::make_check_secret(b, "u", "s", "k"); }},
      {"make_res_init_ok", res(InitOk{"t"}), [](B b) { return P::make_res_init_ok(b, "t"); }},
      {"make_res_init_failed", res(InitFailed{"t"}), [](B b) { return P::make_res_init_failed(b, "t"); }},
      {"make_res_auth_ok", res(AuthOk{"t"}), [](B b) { return P::make_res_auth_ok(b, "t"); }},
      {"make_res_auth_failed", res(AuthFailed{"t"}), [](B b) { return P::make_res_auth_failed(b, "t"); }},
      {"make_res_login_ok", res(LoginOk{"t"}), [](B b) { return P::make_res_login_ok(b, "t"); }},
      {"make_res_login_failed", res(LoginFailed{"t"}), [](B b) { return P::make_res_login_failed(b, "t"); }},
      {"make_res_keepalive", res(KeepAlive{0x0102030405060708, 0x1112131415161718, 0x2122}),
       [](B b) { return P::make_res_keepalive(b, 0x0102030405060708, 0x1112131415161718, 0x2122); }},
      {"make_res_error_message", res(ErrorMessage{3, "t"}), [](B b) { return P::make_res_error_message(b, 3, "t"); }},
      {"make_res_disconnect_result", res(DisconnectResult{true}),
       [](B b) { return P::make_res_disconnect_result(b, true); }},
      {"make_res_signup_send_code_failed", res(SignupCodeSendFailed{"t"}),
       [](B b) { return P::make_res_signup_send_code_failed(b, "t"); }},
      {"make_res_signup_check_code_failed", res(SignupCodeCheckFailed{none}),
       [none](B b) { return P::make_res_signup_check_code_failed(b, none); }},
      {"make_res_signup_failed", res(SignupFailed{"t"}), [](B b) { return P::make_res_signup_failed(b, "t"); }},
      {"make_ret_reset_passwd_send_failed", res(ResetPasswdSendFailed{"t"}),
       [](B b) { return P::make_ret_reset_passwd_send_failed(b, "t"); }},
      {"make_res_reset_passwd_check_failed", res(ResetPasswdCheckFailed{none}),
       [none](B b) { return P::make_res_reset_passwd_check_failed(b, none); }},
      {"make_res_new_passwd_set_failed", res(NewPasswordSetFailed{"t"}),
       [](B b) { return P::make_res_new_passwd_set_failed(b, "t"); }},
      {"make_get_userinfo_result", res(GetUserInfoResult{"u", "s", "k"}),
       [](B b) { return P::make_get_userinfo_result(b, "u", "s", "k"); }},
      {"make_check_secret_result", res(CheckSecretOk{"t"}), [](B b) { return P::make_check_secret_result(b, "t"); }},
      {"make_res_check_secret_failed", res(CheckSecretFailed{"t"}),
       [](B b) { return P::make_res_check_secret_failed(b, "t"); }},
  };
  return table;
}

TEST(InnerProtocolBuilders, EveryKindWithParametersHasOne) {
  // Counts rows instead of marking them, so a duplicate builder row fails as well as a lacking
  // one.
  std::array<int, kLastCode + 1> rows{};
  for (const auto& row : builder_rows()) ++rows[encode(row.message)[3]];
  for (std::size_t code = 1; code <= kLastCode; ++code) {
    // Kinds without parameters must have no row at all. A kind whose only parameter is an optional
    // text still counts as carrying parameters: code 24 is listed with an absent text and is
    // expected exactly once.
    const int wanted = carries_parameters(static_cast<std::uint8_t>(code)) ? 1 : 0;
    EXPECT_EQ(rows[code], wanted) << "builder rows for code " << code;
  }
}

TEST(InnerProtocolBuilders, WriteTheRowEncodersFrameButItsFirstByte) {
  for (const auto& row : builder_rows()) {
    SCOPED_TRACE(row.name);
    const auto frame = encode(row.message);
    ASSERT_FALSE(frame.empty());
    std::array<std::uint8_t, kBufferSize> buffer;
    // The filler has to differ from the magic 0xAA; otherwise a builder that wrote byte 0 could
    // not be told from one that left it alone.
    buffer.fill(0xEE);
    const auto length = row.build(buffer);
    ASSERT_TRUE(length.has_value());
    ASSERT_EQ(*length, frame.size());
    EXPECT_EQ(buffer[0], 0xEE) << "byte 0 is fill_buffer's";
    // The returned length includes byte 0 although the builder does not write it. The compared
    // part therefore starts at 1 and is one byte shorter than the length.
    EXPECT_EQ(to_hex(std::span(buffer).subspan(1, *length - 1)), to_hex(std::span(frame).subspan(1)));
    EXPECT_EQ(buffer[*length], 0xEE) << "written past the frame";
  }
}

TEST(InnerProtocolBuilders, RefuseABufferTooSmallWritingNothing) {
  for (const auto& row : builder_rows()) {
    SCOPED_TRACE(row.name);
    const auto frame = encode(row.message);
    ASSERT_FALSE(frame.empty());
    // One byte less than the whole frame, byte 0 included. For make_auth with "u" the frame is 4 +
    // 1 + 2 = 7 bytes and the buffer 6, so a builder that reckoned only the bytes it writes itself
    // would wrongly accept it.
    std::vector<std::uint8_t> buffer(frame.size() - 1, 0xEE);
    const auto length = row.build(buffer);
    ASSERT_FALSE(length.has_value());
    EXPECT_EQ(length.error(), EncodeError::BufferTooSmall);
    // A refusal must leave the caller's bytes as they were, with no half-written header or leading
    // parameters.
    EXPECT_EQ(to_hex(buffer), to_hex(std::vector<std::uint8_t>(buffer.size(), 0xEE)));
  }
}

TEST(InnerProtocolGolden, DecodesToTheMessage) {
  for (const auto& g : golden_frames()) {
    SCOPED_TRACE(g.name);
    const auto frame = from_hex(g.frame);
    // Header check first, decoding second; the refusal and leniency tests keep the same order.
    ASSERT_TRUE(check_frame(frame).has_value());
    const auto decoded = InnerProtocol::extract(frame);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    // Compares the whole variant, so a frame decoded to another kind with the same text fails too.
    EXPECT_TRUE(*decoded == g.message);
  }
}

// ---- The message-kind table: every row, a kind added later too ----

// A value for field `i` of a kind: none equal to the default, none equal to another field's, so
// a row whose field reads or writes the wrong member gives a different message back.
template <class Value>
Value sample(std::size_t i) {
  // An optional text gets a present value, since an absent one would equal the default and send no
  // parameter at all.
  if constexpr (std::is_same_v<Value, std::string> || std::is_same_v<Value, std::optional<std::string>>) {
    return "field-" + std::to_string(i);
  } else if constexpr (std::is_same_v<Value, bool>) {
    // True is the one value that differs from a default of false. Two boolean fields in one kind
    // would therefore get the same sample, and a mix-up between them would go unnoticed here.
    return true;
  } else {
    // Field 0 gets 0xF1, field 1 gets 0xF2 and so on. In a one-byte field this holds up to i = 14
    // (0xFF); at i = 15 the cast wraps to 0, which is the default again.
    return static_cast<Value>(0xF1 + i);
  }
}

TEST(InnerProtocolKinds, EveryKindTravelsWithEachOfItsFields) {
  // The body runs once per row of the kind table, so a new row is covered without touching this
  // test. A failed ASSERT returns from the lambda only, and the remaining kinds are still tried.
  for_each_kind([](const auto& kind) {
    using Row = std::remove_cvref_t<decltype(kind)>;
    using T = typename Row::message_type;
    SCOPED_TRACE(std::string(kind.name));
    T message{};
    // The comma fold below runs left to right, so the numbers follow the order of the row's
    // fields: the first text becomes "field-0", the second "field-1".
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((message.*f.member = sample<typename std::remove_cvref_t<decltype(f)>::value_type>(i++)), ...);
        },
        kind.fields);
    // The direction has to be chosen at compile time, because the branch not taken would try to
    // put the message into a variant of the other direction. The explicit return type brings both
    // branches to one type.
    ProtocolMessage sent = [&]() -> ProtocolMessage {
      if constexpr (Row::direction == Direction::Request) {
        return CoreRequestMessage{message};
      } else {
        return CoreResponseMessage{message};
      }
    }();
    const auto frame = encode(sent);
    // Stops here when encoding was refused: the frame is then empty and reading byte 3 would run
    // past its end.
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(frame[3], kind.code);
    // A fifth byte, the count, exists exactly for kinds that carry parameters, even when an
    // optional one is absent.
    EXPECT_EQ(frame.size() > 4, carries_parameters(kind.code));
    const auto decoded = InnerProtocol::extract(frame);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    EXPECT_TRUE(*decoded == sent);
    // Each direction's receiver takes it; the other refuses it.
    EXPECT_EQ(receive_request(frame).has_value(), Row::direction == Direction::Request);
    EXPECT_EQ(receive_response(frame).has_value(), Row::direction == Direction::Response);
  });
}

// ---- Encoder refusals: texts are never cut, lengths never lie ----

TEST(InnerProtocolEncode, LongestTextIsWritten) {
  // 255 is the largest length a single length byte can state.
  const std::string longest = text_of_size(255);
  const auto frame = encode(res(response::AuthOk{longest}));
  ASSERT_EQ(frame.size(), 5u + 256u);
  // P is 1 + 255 = 256, or 0100 in hex, so this frame also needs the high byte of P. The total is
  // 5 + 256 = 261 bytes.
  EXPECT_EQ(to_hex(std::span(frame).first(6)), "aa01000701ff");
  const auto decoded = receive_response(frame);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == CoreResponseMessage{response::AuthOk{longest}});
}

TEST(InnerProtocolEncode, LargestFrameFitsTheBuffer) {
  const std::string t = text_of_size(255);
  const auto frame = encode(req(request::Signup{t, t, t, t, t}));
  // Five texts at their limit take 5 * (1 + 255) = 1280 bytes; magic, P, code and count add 5.
  // That is well below the 4096 bytes of the buffer.
  EXPECT_EQ(frame.size(), 1285u);
}

TEST(InnerProtocolEncode, RefusesATextOver255BytesWritingNothing) {
  const std::string over = text_of_size(256);
  // The oversized text stands first, in the middle, last or in an optional. The later positions
  // matter most: an encoder that wrote parameters as it went would have put down the earlier ones
  // before meeting the long text.
  const std::vector<std::pair<const char*, ProtocolMessage>> cases = {
      {"Auth", req(request::Auth{over})},
      {"InitLastText", req(request::Init{"l", "d", "u", over, true})},
      {"SignupLastText", req(request::Signup{"g", "1", "p", "n", over})},
      {"ErrorMessage", res(response::ErrorMessage{1, over})},
      {"OptionalText", res(response::SignupFailed{over})},
      {"GetUserInfoResult", res(response::GetUserInfoResult{"u", over, "k"})},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    std::array<std::uint8_t, kBufferSize> buffer{};
    const auto length = fill(message, buffer);
    ASSERT_FALSE(length.has_value());
    EXPECT_EQ(length.error(), EncodeError::TextTooLong);
    // Even the magic must not be there; one stray nonzero byte would show in the cleared buffer.
    for (auto b : buffer) ASSERT_EQ(b, 0);
  }
}

TEST(InnerProtocolEncode, RefusesAFrameLargerThanTheBuffer) {
  struct Case {
    const char* name;
    ProtocolMessage message;
    std::size_t capacity;
    bool fits;
  };
  // Auth with "ab" needs 4 + 1 + 3 = 8 bytes. An absent optional needs 5, because its count byte
  // is written even when zero, so 4 is one short. Connect has no count byte and fits in 4.
  const std::vector<Case> cases = {
      {"ExactFit", req(request::Auth{"ab"}), 8, true},
      {"OneShort", req(request::Auth{"ab"}), 7, false},
      {"NoRoomForCount", res(response::SignupFailed{std::nullopt}), 4, false},
      {"WithoutParametersExactFit", req(request::Connect{}), 4, true},
      {"WithoutParametersOneShort", req(request::Connect{}), 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.capacity, 0);
    const auto length = fill(c.message, buffer);
    EXPECT_EQ(length.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(length.error(), EncodeError::BufferTooSmall);
      for (auto b : buffer) EXPECT_EQ(b, 0);
    }
  }
}

TEST(InnerProtocolEncode, PushParametersWritesEveryKind) {
  std::array<std::uint8_t, 64> area{};
  std::vector<ParamData> list;
  // One entry per parameter type, with distinct bytes throughout the numbers so that width and
  // order are both visible. U16 0x0102 becomes 02 0102, and the empty Str becomes a lone length
  // byte 00.
  list.emplace_back(param::U8{0x7F});
  list.emplace_back(param::U16{0x0102});
  list.emplace_back(param::U32{0x03040506});
  list.emplace_back(param::U64{0x0708090A0B0C0D0E});
  list.emplace_back(param::String{"ab"});
  list.emplace_back(param::Str{""});
  // Takes the list by move and writes parameters only, without header or count. The result is the
  // number of bytes used: 2 + 3 + 5 + 9 + 3 + 1 = 23.
  const auto p = InnerProtocol::push_parameters(std::move(list), area);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(to_hex(std::span(area).first(*p)),
            "017f"
            "020102"
            "0403040506"
            "080708090a0b0c0d0e"
            "026162"
            "00");
}

// ---- Refused frames ----

struct Refused {
  const char* name;
  const char* frame;
  ConvertError error;
  const char* error_line;  // the error line logged, or "" when there is none
};

// The rows also fix which cause wins. "AB 00FF 04" has a wrong magic and announces too much, and
// must give IDError. "AA 0000 03" meets the size rule, since P leaves out the count byte, and is
// refused with ParamError for the lacking count. In "AA 0003 01 01 05 6162" the header agrees with
// the bytes read, but the parameter claims 5 bytes where 2 are left.
const std::vector<Refused>& refused_frames() {
  static const std::vector<Refused> table = {
      // SizeError: fewer than 4 bytes, or 4 + P beyond the bytes read.
      {"OneByte", "AA", ConvertError::SizeError, ""},
      {"ThreeBytes", "AA 0000", ConvertError::SizeError, ""},
      {"AnnouncesMoreThanRead", "AA 0010 01 000000000000", ConvertError::SizeError, ""},
      {"WithoutParametersAnnouncingOne", "AA 0001 04", ConvertError::SizeError, ""},
      // IDError: the magic.
      {"WrongMagic", "AB 0000 04", ConvertError::IDError, ""},
      {"ZeroMagic", "00 0000 04", ConvertError::IDError, ""},
      {"WrongMagicShortLength", "AB 00FF 04", ConvertError::IDError, ""},
      // ActionError: codes outside 1 to 40.
      {"ActionZero", "AA 0000 00", ConvertError::ActionError, "action_id :0"},
      {"Action41", "AA 0000 29", ConvertError::ActionError, "action_id :41"},
      {"Action255", "AA 0002 FF 01 0178", ConvertError::ActionError, "action_id :255"},
      // ParamError: the parameters do not fit the action code.
      {"LoginWithoutCount", "AA 0000 03", ConvertError::ParamError, ""},
      {"OptionalTextWithoutCount", "AA 0000 19", ConvertError::ParamError, ""},
      {"AuthCountTwo", "AA 0004 01 02 0161 0162", ConvertError::ParamError, ""},
      {"InitOkCountZero", "AA 0000 05 00", ConvertError::ParamError, ""},
      {"InitFailedCountTwo", "AA 0004 06 02 0161 0162", ConvertError::ParamError, ""},
      {"LoginFailedCountZero", "AA 0000 0A 00", ConvertError::ParamError, ""},
      {"SignupSendCodeCountOne", "AA 0002 11 01 0167", ConvertError::ParamError, ""},
      {"GetUserInfoResultTooFew", "AA 0004 25 02 0175 0173", ConvertError::ParamError, ""},
      {"ParameterPastTheBytes", "AA 0003 01 01 05 6162", ConvertError::ParamError, ""},
      {"LacksOnlyItsLastByte", "AA 0003 01 01 02 61", ConvertError::ParamError, ""},
      {"CountBeyondTheParameters", "AA 0002 11 03 0167", ConvertError::ParamError, ""},
      {"KeepAliveFirstLengthFour", "AA 0011 0D 03 04 00000001 08 0000000000000002 02 0001", ConvertError::ParamError,
       ""},
      {"KeepAliveStatusOneByte", "AA 0014 0D 03 08 0000000000000001 08 0000000000000002 01 01",
       ConvertError::ParamError, ""},
      {"DisconnectResultEmpty", "AA 0001 10 01 00", ConvertError::ParamError, ""},
      {"InitBooleanEmpty", "AA 0009 02 05 016C 0164 0175 0176 00", ConvertError::ParamError, ""},
      {"ErrorMessageCodeEmpty", "AA 0003 0E 02 00 0165", ConvertError::ParamError, ""},
      {"OptionalTextRunningPast", "AA 0002 19 01 05 78", ConvertError::ParamError, ""},
  };
  return table;
}

TEST(InnerProtocolRefused, EachCauseGivesItsVariantAndLine) {
  for (const auto& r : refused_frames()) {
    SCOPED_TRACE(r.name);
    const auto frame = from_hex(r.frame);
    // Opened before check_frame so that a line logged by either stage is seen. A new capture per
    // row keeps one row's records out of the next.
    telvo_protocol::log::ScopedCapture capture;
    auto checked = check_frame(frame);
    ConvertError got{};
    if (!checked) {
      got = checked.error();
    } else {
      // Reached only when the header passed, so here the refusal has to come from decoding.
      const auto decoded = InnerProtocol::extract(frame);
      ASSERT_FALSE(decoded.has_value());
      got = decoded.error();
    }
    // Compared as names, so a failure prints the two variants in words.
    EXPECT_EQ(to_string(got), to_string(r.error));
    const auto records = capture.sink().records();
    if (std::string_view(r.error_line).empty()) {
      // The streamed message is evaluated only when the expectation fails, which means there is a
      // first record; on the passing path front() is not called on an empty list.
      EXPECT_TRUE(records.empty()) << records.front().message;
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, r.error_line);
      EXPECT_EQ(records[0].level, spdlog::level::err);
      EXPECT_EQ(records[0].target, kTarget);
    }
  }
}

TEST(InnerProtocolRefused, ExtractAloneNeverReadsPastShortInput) {
  // Lengths 0 to 3, each below the 4 header bytes. extract is called without check_frame here, so
  // it has to test the length itself before reading the code at byte 3.
  for (const char* hex : {"", "AA", "AA00", "AA0000"}) {
    const auto bytes = from_hex(hex);
    const auto decoded = InnerProtocol::extract(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), ConvertError::SizeError);
  }
}

TEST(InnerProtocolRefused, ReceiversRefuseTheOtherDirection) {
  struct Case {
    const char* name;
    const char* frame;
    bool daemon_takes;
  };
  // Well-formed frames for both directions, with and without parameters. The receiver of the other
  // direction has nothing but the direction to object to, hence TypeError.
  const std::vector<Case> cases = {
      {"ResponseWithText", "AA 0002 05 01 0178", false},
      {"ResponseWithoutParameters", "AA 0000 0B", false},
      {"RequestWithText", "AA 0002 01 01 0161", true},
      {"RequestWithoutParameters", "AA 0000 04", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = from_hex(c.frame);
    const auto at_daemon = receive_request(frame);
    const auto at_window = receive_response(frame);
    EXPECT_EQ(at_daemon.has_value(), c.daemon_takes);
    EXPECT_EQ(at_window.has_value(), !c.daemon_takes);
    if (c.daemon_takes) {
      EXPECT_EQ(at_window.error(), ConvertError::TypeError);
    } else {
      EXPECT_EQ(at_daemon.error(), ConvertError::TypeError);
    }
  }
}

TEST(InnerProtocolRefused, ReceiversPassOnTheFrameCheck) {
  // Causes found in the frame itself come out of the receivers unchanged and are not replaced by
  // TypeError. Code 0 belongs to neither direction and still gives ActionError.
  EXPECT_EQ(receive_request(from_hex("AA00")).error(), ConvertError::SizeError);
  EXPECT_EQ(receive_response(from_hex("AB 0000 0B")).error(), ConvertError::IDError);
  EXPECT_EQ(receive_request(from_hex("AA 0000 00")).error(), ConvertError::ActionError);
}

// ---- Frames that decode although they are not what the encoder writes ----

TEST(InnerProtocolLenient, AcceptedForms) {
  using namespace request;
  using namespace response;
  // Here the message is what the frame decodes to; encoding it again would give other bytes. Only
  // 02 as first byte means true, so 00 and 03 are both false. The nine-byte number 00 00 00 00 00
  // 00 00 01 99 is read from its first eight bytes and gives 1. Each malformed UTF-8 piece in
  // these rows becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Golden> cases = {
      {"ConnectFollowedByAnything", req(Connect{}), "AA 0000 04 FF FF 01"},
      {"SignupSendCodeThirdIgnored", req(SignupSendCode{"g", "1"}), "AA 0006 11 03 0167 0131 0178"},
      {"SignupFailedFirstOfTwo", res(SignupFailed{"a"}), "AA 0004 19 02 0161 0162"},
      {"BooleanZeroIsFalse", res(DisconnectResult{false}), "AA 0002 10 01 01 00"},
      {"BooleanThreeIsFalse", res(DisconnectResult{false}), "AA 0002 10 01 01 03"},
      {"BooleanFirstByteDecides", res(DisconnectResult{true}), "AA 0003 10 01 02 0201"},
      {"InvalidUtf8Replaced",
       res(AuthOk{"a\xEF\xBF\xBD"
                  "b"}),
       "AA 0004 07 01 03 61FF62"},
      {"TruncatedSequenceReplaced", res(AuthOk{"\xEF\xBF\xBD"}), "AA 0002 07 01 01 C3"},
      {"LongerNumberTakesItsFirstBytes", res(KeepAlive{1, 2, 1}),
       "AA 0016 0D 03 09 000000000000000199 08 0000000000000002 02 0001"},
      {"BytesAfterTheLastParameter", req(Auth{"a"}), "AA 0002 01 01 0161 DEADBEEF"},
      // The bound is the bytes read, not P.
      {"ParameterBeyondP", req(Auth{"ab"}), "AA 0000 01 01 02 6162"},
      {"ErrorMessageCodeUnchanged", res(ErrorMessage{0xFE, ""}), "AA 0003 0E 02 01 FE 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = from_hex(c.frame);
    // Leniency has to hold in both stages: a frame refused by the header check would not get as
    // far as decoding.
    ASSERT_TRUE(check_frame(frame).has_value());
    const auto decoded = InnerProtocol::extract(frame);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    EXPECT_TRUE(*decoded == c.message);
  }
}

TEST(InnerProtocolLenient, PullParametersGivesTheValueBytes) {
  // Three parameters without a count byte in front, as the count is an argument: 02 6162, then 00,
  // then 01 FF.
  const auto area = from_hex("02 6162 00 01 FF");
  const auto params = InnerProtocol::pull_parameters(3, area);
  ASSERT_TRUE(params.has_value());
  ASSERT_EQ(params->size(), 3u);
  EXPECT_EQ(to_hex((*params)[0]), "6162");
  // Length 0 is a valid parameter with an empty value. Refusing it is left to fields that need a
  // byte, such as booleans.
  EXPECT_TRUE((*params)[1].empty());
  EXPECT_EQ(to_hex((*params)[2]), "ff");
  // The area is used up after three, so a fourth fails the whole call instead of returning a
  // shorter list.
  EXPECT_EQ(InnerProtocol::pull_parameters(4, area).error(), ConvertError::ParamError);
}

// ---- Log lines ----

struct Line {
  const char* name;
  // Run while a capture is open, and expected to log exactly one record.
  std::function<void()> action;
  spdlog::level::level_enum level;
  std::string text;
};

TEST(InnerProtocolLog, CodecLines) {
  // Both helpers return closures, so nothing is logged while the table is being built. encode_it
  // keeps its own copy of the message; decode keeps a pointer to a string literal, which lives as
  // long as the program.
  const auto decode = [](const char* hex) { return [hex] { (void)InnerProtocol::extract(from_hex(hex)); }; };
  const auto encode_it = [](ProtocolMessage m) { return [m] { (void)encode(m); }; };
  // Optional texts are logged as None or Some("..."), with quotes inside escaped: the bytes 61 22
  // 62 are a"b and appear as Some("a\"b"). Trailing blanks, as in "connect failed ", belong to the
  // expected text.
  const std::vector<Line> cases = {
      {"DecodeGetUserInfo", decode("AA 0000 24"), spdlog::level::info, "get user info action"},
      {"DecodeLoginOk", decode("AA 0006 09 01 05 616C696365"), spdlog::level::info,
       "core response message LoginOk(\"alice\")"},
      {"DecodeResetPasswdSendFailedNone", decode("AA 0000 1E 00"), spdlog::level::info, "reset passwd code:None"},
      {"DecodeResetPasswdSendFailedSome", decode("AA 0004 1E 01 03 612262"), spdlog::level::info,
       "reset passwd code:Some(\"a\\\"b\")"},
      {"EncodeInit", encode_it(req(request::Init{"linux", "host", "0a:1b", "1.0", true})), spdlog::level::info,
       "make:linux host 0a:1b"},
      {"EncodeConnect", encode_it(req(request::Connect{})), spdlog::level::info, "connect"},
      {"EncodeGetUserInfo", encode_it(req(request::GetUserInfo{})), spdlog::level::info, "make get user info "},
      {"EncodeConnectOk", encode_it(res(response::ConnectOk{})), spdlog::level::info, "connect ok"},
      {"EncodeConnectFailed", encode_it(res(response::ConnectFailed{})), spdlog::level::info, "connect failed "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    telvo_protocol::log::ScopedCapture capture;
    c.action();
    const auto records = capture.sink().records();
    // ASSERT, because the checks below index the first record. It also catches a second line added
    // to the same path.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.text);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, kTarget);
  }
}

TEST(InnerProtocolLog, NewPasswordNamesTheUserNotThePassword) {
  telvo_protocol::log::ScopedCapture capture;
  (void)encode(req(request::NewPasswdSet{"alice", "hunter2-secret"}));
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  // Only the presence of the user name and the absence of the password are fixed, so the wording
  // around them may change.
  EXPECT_NE(records[0].message.find("alice"), std::string::npos);
  EXPECT_EQ(records[0].message.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(records[0].level, spdlog::level::info);
}

TEST(InnerProtocolLog, SecretsAreNeverLogged) {
  telvo_protocol::log::ScopedCapture capture;
  // Each value that must stay out of the log contains the marker SECRET, so one search covers them
  // all. A new kind with such a value needs a row here with the same marker.
  const std::vector<ProtocolMessage> messages = {
      req(request::Login{"alice", "pw-SECRET"}),
      req(request::CheckSecret{"alice", "sec-SECRET", "key-SECRET"}),
      req(request::SetDeviceKey{"key-SECRET"}),
      req(request::Signup{"g", "1", "pw-SECRET", "n", "c"}),
      res(response::GetUserInfoResult{"alice", "sec-SECRET", "key-SECRET"}),
  };
  for (const auto& m : messages) {
    // Encoding and decoding both run under the capture, so lines from either side are searched. A
    // message that logs nothing passes too.
    const auto frame = encode(m);
    (void)InnerProtocol::extract(frame);
  }
  for (const auto& r : capture.sink().records()) EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
}

// ---- Printed forms ----

TEST(InnerProtocolPrint, ResponseDebugForms) {
  using namespace response;
  const std::vector<std::pair<CoreResponseMessage, std::string>> cases = {
      {ConnectOk{}, "ConnectOk"},
      {SignupCodeSendOk{}, "SignupCodeSendOk"},
      {LoginOk{"alice"}, "LoginOk(\"alice\")"},
      {InitFailed{"a\"b\\c\nd\te\x01"}, "InitFailed(\"a\\\"b\\\\c\\nd\\te\\u{1}\")"},
      {KeepAlive{1, 2, 1}, "KeepAlive(1, 2, 1)"},
      {KeepAlive{18446744073709551615u, 0, 65535}, "KeepAlive(18446744073709551615, 0, 65535)"},
      {ErrorMessage{7, "x"}, "ErrorMessage(7, \"x\")"},
      {DisconnectResult{true}, "DisconnectResult(true)"},
      {DisconnectResult{false}, "DisconnectResult(false)"},
      {SignupFailed{std::nullopt}, "SignupFailed(None)"},
      {NewPasswordSetFailed{"busy"}, "NewPasswordSetFailed(Some(\"busy\"))"},
      {CheckSecretOk{"\xC3\xA9"}, "CheckSecretOk(\"\xC3\xA9\")"},
      {GetUserInfoResult{"alice", "s", "k"}, "GetUserInfoResult(<redacted>, <redacted>, <redacted>)"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(fmt::format("{:?}", message), text);
  }
}

TEST(InnerProtocolPrint, ConvertErrorNames) {
  const std::vector<std::pair<ConvertError, const char*>> cases = {
      {ConvertError::SizeError, "SizeError"},   {ConvertError::ActionError, "ActionError"},
      {ConvertError::IDError, "IDError"},       {ConvertError::TypeError, "TypeError"},
      {ConvertError::ParamError, "ParamError"},
  };
  for (const auto& [error, name] : cases) {
    // The debug and the plain form of ConvertError are the same bare name.
    EXPECT_EQ(fmt::format("convert error: {:?}", error), std::string("convert error: ") + name);
    EXPECT_EQ(fmt::format("{}", error), name);
  }
}

TEST(InnerProtocolPrint, EncodeErrorForms) {
  // EncodeError differs from ConvertError here: {:?} gives the variant's name, while {} gives a
  // sentence for TextTooLong.
  EXPECT_EQ(fmt::format("{:?}", EncodeError::TextTooLong), "TextTooLong");
  EXPECT_EQ(fmt::format("{}", EncodeError::TextTooLong), "text longer than 255 bytes");
  EXPECT_EQ(fmt::format("{:?}", EncodeError::BufferTooSmall), "BufferTooSmall");
}

}  // namespace
