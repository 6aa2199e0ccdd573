/*
 * Turns request and response messages into binary frames and back, steered by the rows of the
 * message kind table. A frame is a magic byte, a 16-bit parameter length P and the kind's code;
 * kinds with parameters add a count byte and P bytes of values, each behind a one-byte length.
 * Encoding runs from fill_buffer or a builder through encode, which lists the fields in row order,
 * to push_parameters. Decoding runs from receive_request or receive_response through check_frame
 * to extract, which finds the row by code, cuts the parameters and fills the message. The debug
 * text of responses uses the same rows and masks the fields they mark.
 */
#include "core_daemon/codec/inner_protocol.hpp"

#include "core_daemon/codec/message_kinds.hpp"
#include "telvo_protocol/common/byte_order.hpp"
#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/common/format.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

namespace telvo_gui::core_daemon::inner_protocol {
namespace {

// The target is looked up once, on the first call, and the reference kept for the later ones.
spdlog::logger& logger() {
  static spdlog::logger& instance = telvo_protocol::log::target("telvo_gui::core_daemon::inner_protocol");
  return instance;
}

using Bytes = std::span<std::uint8_t>;
using View = std::span<const std::uint8_t>;
using Length = InnerProtocol::Length;
namespace byte_order = telvo_protocol::byte_order;

// ---- The codec's log lines, for the few kinds that have one ----

template <class T>
void note_encoding(const T&) {}
void note_encoding(const request::Init& m) {
  logger().info("make:{} {} {}", m.platform, m.device_name, m.uuid);
}
void note_encoding(const request::Connect&) {
  logger().info("connect");
}
void note_encoding(const request::NewPasswdSet& m) {
  // Names the user only; the new password is left out of the line.
  logger().info("make new passwd set for user {}", m.username);
}
void note_encoding(const request::GetUserInfo&) {
  logger().info("make get user info ");
}
void note_encoding(const response::ConnectOk&) {
  logger().info("connect ok");
}
void note_encoding(const response::ConnectFailed&) {
  logger().info("connect failed ");
}

// Declared ahead because the log lines below need it before its definition among the debug forms.
std::string optional_debug(const std::optional<std::string>& text);

// Kinds without a log line end up here: a plain overload is preferred to a template that fits
// equally well, so a new line needs only a new overload.
template <class T>
void note_decoded(const T&) {}
void note_decoded(const request::GetUserInfo&) {
  logger().info("get user info action");
}
void note_decoded(const response::LoginOk& m) {
  // The message is wrapped so that its formatter writes the line, which masks what the row marks
  // as redacted.
  logger().info("core response message {:?}", CoreResponseMessage{m});
}
void note_decoded(const response::ResetPasswdSendFailed& m) {
  logger().info("reset passwd code:{}", optional_debug(m.text));
}

// ---- Encoding ----

std::size_t value_length(const ParamData& p) {
  // Length of the value alone, without its length byte. It has to agree with what push_parameters
  // writes for each type, since the space check there relies on it.
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, param::String> || std::is_same_v<T, param::Str>) {
          return v.value.size();
        } else {
          return sizeof(v.value);
        }
      },
      p);
}

// Writes bytes 1 to 4 and the parameters; byte 0 is the caller's.
Length build(Bytes buffer, std::uint8_t code, std::vector<ParamData> parameters) {
  // Five bytes are the least a frame with parameters takes, count included. The test has to come
  // before subspan(5), which is undefined on a shorter buffer.
  if (buffer.size() < 5) return tl::make_unexpected(EncodeError::BufferTooSmall);
  // Read before the list is moved away in the next step.
  const auto count = static_cast<std::uint8_t>(parameters.size());
  const auto p = InnerProtocol::push_parameters(std::move(parameters), buffer.subspan(5));
  if (!p) return p;
  // P covers the parameters with their length bytes but not the count byte. One text "bob" gives P
  // = 1 + 3 = 4, a count of 1 and a frame of 5 + 4 = 9 bytes. The header is written last, when the
  // parameters are known to fit.
  byte_order::store16(buffer, 1, static_cast<std::uint16_t>(*p));
  buffer[3] = code;
  buffer[4] = count;
  return 5 + *p;
}

// These frames have no count byte, so P is 0 and the length is 4, not 5.
Length without_parameters(Bytes buffer, std::uint8_t code) {
  if (buffer.size() < 4) return tl::make_unexpected(EncodeError::BufferTooSmall);
  buffer[0] = kFrameMagic;
  buffer[1] = 0;
  buffer[2] = 0;
  buffer[3] = code;
  return 4;
}

Length with_magic(Bytes buffer, Length length) {
  // Set only on success, so a refused message leaves the whole buffer as it was. For a 4-byte
  // frame this repeats the value already there.
  if (length) buffer[0] = kFrameMagic;
  return length;
}

// One field's parameter; an optional text adds one only when there is a text.
void add_parameter(std::vector<ParamData>& list, const std::string& value) {
  list.emplace_back(param::Str{value});
}
void add_parameter(std::vector<ParamData>& list, const std::optional<std::string>& value) {
  // A missing text adds nothing, while an empty one adds a parameter of length 0, so the two stay
  // distinct when read back. If it was the only field, build writes P = 0 and a count of 0, 5
  // bytes in all.
  if (value) list.emplace_back(param::Str{*value});
}
void add_parameter(std::vector<ParamData>& list, bool value) {
  // Sent as 2 for true and 1 for false. The matching read_value takes only 2 as true, so both must
  // change together.
  list.emplace_back(param::U8{static_cast<std::uint8_t>(value ? 2 : 1)});
}
void add_parameter(std::vector<ParamData>& list, std::uint8_t value) {
  list.emplace_back(param::U8{value});
}
void add_parameter(std::vector<ParamData>& list, std::uint16_t value) {
  list.emplace_back(param::U16{value});
}
void add_parameter(std::vector<ParamData>& list, std::uint64_t value) {
  list.emplace_back(param::U64{value});
}

// Writes bytes 1 to 4 and the parameters of any kind from its row; without parameters, the
// whole 4-byte frame.
template <class T>
Length encode(Bytes buffer, const T& message) {
  constexpr const auto& kind = kKind<T>;
  note_encoding(message);
  if constexpr (kind.accepts == Accepts::Nothing) {
    return without_parameters(buffer, kind.code);
  } else {
    std::vector<ParamData> list;
    // An upper bound only: optional fields without a text add no parameter, which is why build
    // counts the list and not the row's fields.
    list.reserve(std::tuple_size_v<decltype(kind.fields)>);
    // The comma fold runs from left to right, so parameters go out in the row's field order.
    // decode reads them back by the same positions; reordering a row changes the frame.
    std::apply([&](const auto&... f) { (add_parameter(list, message.*f.member), ...); }, kind.fields);
    return build(buffer, kind.code, std::move(list));
  }
}

// ---- Decoding ----

using Params = std::vector<View>;

bool read_value(const Params& p, std::size_t i, std::string& out) {
  // A missing parameter refuses the message, but one of length 0 is accepted.
  if (i >= p.size()) return false;
  out = telvo_protocol::utf8::decode_lossy(p[i]);
  return true;
}
// The one field of its kind: the first parameter, when there is one.
bool read_value(const Params& p, std::size_t i, std::optional<std::string>& out) {
  if (i < p.size()) out = telvo_protocol::utf8::decode_lossy(p[i]);
  return true;
}
// The first byte decides: 2 is true, anything else false.
bool read_value(const Params& p, std::size_t i, bool& out) {
  if (i >= p.size() || p[i].empty()) return false;
  out = p[i][0] == 2;
  return true;
}
// A longer value gives its first bytes.
bool read_value(const Params& p, std::size_t i, std::uint8_t& out) {
  if (i >= p.size() || p[i].empty()) return false;
  out = p[i][0];
  return true;
}
bool read_value(const Params& p, std::size_t i, std::uint16_t& out) {
  // A value that is too short is refused, not widened: one byte fails here, two or more give the
  // first two.
  if (i >= p.size() || p[i].size() < sizeof out) return false;
  out = byte_order::load16(p[i], 0);
  return true;
}
bool read_value(const Params& p, std::size_t i, std::uint64_t& out) {
  if (i >= p.size() || p[i].size() < sizeof out) return false;
  out = byte_order::load64(p[i], 0);
  return true;
}

// The message of row I from its parameters, there in the number the row accepts.
template <std::size_t I>
expected<ProtocolMessage, ConvertError> decode(const Params& p) {
  constexpr const auto& kind = std::get<I>(kMessageKinds);
  using Kind = std::remove_cvref_t<decltype(kind)>;
  typename Kind::message_type message{};
  const bool read = [&]<std::size_t... F>(std::index_sequence<F...>) {
    // Field F reads parameter F, and the fold stops at the first one that fails. The closing true
    // makes the expression hold for a row without fields. Parameters beyond the row's fields are
    // not looked at.
    return (read_value(p, F, message.*std::get<F>(kind.fields).member) && ... && true);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(kind.fields)>>{});
  if (!read) return tl::make_unexpected(ConvertError::ParamError);
  // Noted only once every field was read, so a refused message leaves no such line.
  note_decoded(message);
  // The row's direction picks the outer alternative, by which receive_request and receive_response
  // later tell the two sides apart.
  if constexpr (Kind::direction == Direction::Request) {
    return ProtocolMessage{CoreRequestMessage{std::move(message)}};
  } else {
    return ProtocolMessage{CoreResponseMessage{std::move(message)}};
  }
}

// What decoding needs of a code's row, indexed by the code.
struct Decoder {
  Accepts accepts = Accepts::Nothing;
  std::uint8_t count = 0;
  // Stays null for a code without a row. extract calls it unchecked, so every code from 1 to
  // kLastCode needs a row.
  expected<ProtocolMessage, ConvertError> (*decode)(const Params&) = nullptr;
};

// Built at compile time, so a row whose code lies above kLastCode does not compile. Slot 0 is left
// at its defaults, and both users of the table sort out code 0 before they index it. Two rows with
// the same code would leave only the later one.
constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  std::array<Decoder, kLastCode + 1> decoders{};
  ((decoders[std::get<I>(kMessageKinds).code] =
        Decoder{std::get<I>(kMessageKinds).accepts,
                static_cast<std::uint8_t>(std::tuple_size_v<decltype(std::get<I>(kMessageKinds).fields)>), &decode<I>}),
   ...);
  return decoders;
}
(std::make_index_sequence<kKindCount>{});

// ---- Debug forms ----

std::string optional_debug(const std::optional<std::string>& text) {
  // Keeps a missing text apart from an empty one, which is shown as quotes inside Some( ).
  if (!text) return "None";
  std::string out = "Some(";
  telvo_protocol::append_debug_quoted(out, *text);
  out += ')';
  return out;
}

// Collects the fields of one message as a list in parentheses. The first field opens the
// parenthesis and done closes it only if one was opened: the values 7 and true give Name(7, true),
// no fields give just Name.
struct Fields {
  std::string out;
  bool first = true;
  void sep() {
    out += first ? "(" : ", ";
    first = false;
  }
  void add(const std::string& s) {
    sep();
    telvo_protocol::append_debug_quoted(out, s);
  }
  void add(const std::optional<std::string>& s) {
    sep();
    out += optional_debug(s);
  }
  // std::is_unsigned_v holds for bool too, so the template below would also take it. This plain
  // overload wins and prints a word instead of a number.
  void add(bool b) {
    sep();
    out += b ? "true" : "false";
  }
  template <class N>
  requires std::is_unsigned_v<N>
  void add(N n) {
    sep();
    out += fmt::format("{}", std::uint64_t{n});
  }
  // Keeps the field's place in the list without ever receiving its value.
  void redacted() {
    sep();
    out += "<redacted>";
  }
  std::string done(std::string_view name) { return std::string(name) + (first ? "" : out + ")"); }
};

}  // namespace

std::string_view to_string(ConvertError error) noexcept {
  static constexpr auto kNames =
      std::to_array<std::string_view>({"SizeError", "ActionError", "IDError", "TypeError", "ParamError"});
  return telvo_protocol::enum_text::text(kNames, error, "ConvertError");
}

std::string_view to_string(EncodeError error) noexcept {
  static constexpr auto kTexts =
      std::to_array<std::string_view>({"text longer than 255 bytes", "frame larger than the buffer"});
  return telvo_protocol::enum_text::text(kTexts, error, "encode error");
}

// The identifier for debug output, where to_string gives the sentence. Both tables put TextTooLong
// first; a new enumerator needs an entry at the same place in each.
std::string_view name(EncodeError error) noexcept {
  static constexpr auto kNames = std::to_array<std::string_view>({"TextTooLong", "BufferTooSmall"});
  return telvo_protocol::enum_text::text(kNames, error, "EncodeError");
}

bool carries_parameters(std::uint8_t action_code) noexcept {
  // Unknown codes count as carrying parameters, so FrameBuffer cuts them as 5 + P bytes and the
  // refusal is left to extract. The two range tests must stay in front of the table access.
  return action_code == 0 || action_code > kLastCode || kDecoders[action_code].accepts != Accepts::Nothing;
}

// Checks the header against the size and nothing else; code and count are left to extract. For the
// single text "bob", P is 4: 9 bytes are the whole frame, 8 pass here and fail in pull_parameters
// with ParamError, and 7 fail here with SizeError. Bytes beyond the frame are not refused.
expected<void, ConvertError> check_frame(std::span<const std::uint8_t> bytes) noexcept {
  // Must come first: the magic byte and P are read from these bytes.
  if (bytes.size() < 4) return tl::make_unexpected(ConvertError::SizeError);
  if (bytes[0] != kFrameMagic) return tl::make_unexpected(ConvertError::IDError);
  const std::size_t p = byte_order::load16(bytes, 1);
  // 4 + P, not 5 + P: a frame lacking only its last byte reaches decoding, which refuses it.
  if (4 + p > bytes.size()) return tl::make_unexpected(ConvertError::SizeError);
  return {};
}

expected<std::size_t, EncodeError> CoreRequestMessage::fill_buffer(std::span<std::uint8_t> buffer) const {
  // Gives the number of bytes to send, which may be less than the buffer holds.
  return std::visit([&](const auto& m) { return with_magic(buffer, encode(buffer, m)); }, *this);
}

expected<std::size_t, EncodeError> CoreResponseMessage::fill_buffer(std::span<std::uint8_t> buffer) const {
  return std::visit([&](const auto& m) { return with_magic(buffer, encode(buffer, m)); }, *this);
}

// The builders: each gives its kind's message to the row-driven encoder.
Length InnerProtocol::make_auth(Bytes b, std::string_view username) {
  // Encoding alone does not set byte 0 of a frame with parameters. Whoever calls such a builder
  // writes kFrameMagic there; only fill_buffer does it by itself.
  return encode(b, request::Auth{std::string(username)});
}
Length InnerProtocol::make_init(Bytes b, std::string_view platform, std::string_view device_name, std::string_view uuid,
                                std::string_view client_version, bool is_en) {
  return encode(b, request::Init{std::string(platform), std::string(device_name), std::string(uuid),
                                 std::string(client_version), is_en});
}
Length InnerProtocol::make_login(Bytes b, std::string_view username, std::string_view password) {
  return encode(b, request::Login{std::string(username), std::string(password)});
}
Length InnerProtocol::make_signup_send_code(Bytes b, std::string_view group_name, std::string_view phone_number) {
  return encode(b, request::SignupSendCode{std::string(group_name), std::string(phone_number)});
}
Length InnerProtocol::make_signup_code_check(Bytes b, std::string_view group_name, std::string_view phone_number,
                                             std::string_view code) {
  return encode(b, request::SignupCodeCheck{std::string(group_name), std::string(phone_number), std::string(code)});
}
Length InnerProtocol::make_signup(Bytes b, std::string_view group_name, std::string_view phone_number,
                                  std::string_view password, std::string_view name, std::string_view comment) {
  return encode(b, request::Signup{std::string(group_name), std::string(phone_number), std::string(password),
                                   std::string(name), std::string(comment)});
}
Length InnerProtocol::make_reset_passwd_send(Bytes b, std::string_view username) {
  return encode(b, request::ResetPasswdSend{std::string(username)});
}
Length InnerProtocol::make_reset_passwd_check(Bytes b, std::string_view username, std::string_view code) {
  return encode(b, request::ResetPasswdCheck{std::string(username), std::string(code)});
}
Length InnerProtocol::make_new_passwd_set(Bytes b, std::string_view username, std::string_view new_password) {
  return encode(b, request::NewPasswdSet{std::string(username), std::string(new_password)});
}
Length InnerProtocol::make_set_device_key(Bytes b, std::string_view device_key) {
  return encode(b, request::SetDeviceKey{std::string(device_key)});
}
Length InnerProtocol::make_check_secret(Bytes b, std::string_view username, std::string_view secret,
                                        std::string_view device_key) {
  return encode(b, request::CheckSecret{std::string(username), std::string(secret), std::string(device_key)});
}

Length InnerProtocol::make_res_init_ok(Bytes b, std::string_view t) {
  return encode(b, response::InitOk{std::string(t)});
}
Length InnerProtocol::make_res_init_failed(Bytes b, std::string_view t) {
  return encode(b, response::InitFailed{std::string(t)});
}
Length InnerProtocol::make_res_auth_ok(Bytes b, std::string_view t) {
  return encode(b, response::AuthOk{std::string(t)});
}
Length InnerProtocol::make_res_auth_failed(Bytes b, std::string_view t) {
  return encode(b, response::AuthFailed{std::string(t)});
}
Length InnerProtocol::make_res_login_ok(Bytes b, std::string_view t) {
  return encode(b, response::LoginOk{std::string(t)});
}
Length InnerProtocol::make_res_login_failed(Bytes b, std::string_view t) {
  return encode(b, response::LoginFailed{std::string(t)});
}
Length InnerProtocol::make_res_keepalive(Bytes b, std::uint64_t bytes_sent, std::uint64_t bytes_received,
                                         std::uint16_t status) {
  return encode(b, response::KeepAlive{bytes_sent, bytes_received, status});
}
Length InnerProtocol::make_res_error_message(Bytes b, std::uint8_t code, std::string_view t) {
  return encode(b, response::ErrorMessage{code, std::string(t)});
}
Length InnerProtocol::make_res_disconnect_result(Bytes b, bool ok) {
  return encode(b, response::DisconnectResult{ok});
}
Length InnerProtocol::make_res_signup_send_code_failed(Bytes b, const std::optional<std::string>& t) {
  // The optional goes through as it is: without a text, encode leaves the parameter out instead of
  // sending an empty one.
  return encode(b, response::SignupCodeSendFailed{t});
}
Length InnerProtocol::make_res_signup_check_code_failed(Bytes b, const std::optional<std::string>& t) {
  return encode(b, response::SignupCodeCheckFailed{t});
}
Length InnerProtocol::make_res_signup_failed(Bytes b, const std::optional<std::string>& t) {
  return encode(b, response::SignupFailed{t});
}
Length InnerProtocol::make_ret_reset_passwd_send_failed(Bytes b, const std::optional<std::string>& t) {
  return encode(b, response::ResetPasswdSendFailed{t});
}
Length InnerProtocol::make_res_reset_passwd_check_failed(Bytes b, const std::optional<std::string>& t) {
  return encode(b, response::ResetPasswdCheckFailed{t});
}
Length InnerProtocol::make_res_new_passwd_set_failed(Bytes b, const std::optional<std::string>& t) {
  return encode(b, response::NewPasswordSetFailed{t});
}
Length InnerProtocol::make_get_userinfo_result(Bytes b, std::string_view username, std::string_view secret,
                                               std::string_view pubkey) {
  return encode(b, response::GetUserInfoResult{std::string(username), std::string(secret), std::string(pubkey)});
}
Length InnerProtocol::make_check_secret_result(Bytes b, std::string_view t) {
  return encode(b, response::CheckSecretOk{std::string(t)});
}
Length InnerProtocol::make_res_check_secret_failed(Bytes b, std::string_view t) {
  return encode(b, response::CheckSecretFailed{std::string(t)});
}

Length InnerProtocol::push_parameters(std::vector<ParamData>&& parameters, Bytes area) {
  // Takes the list over, so the caller's is given up even when the parameters are refused. Being
  // const, it cannot change between the measuring and the writing pass.
  const auto list = std::move(parameters);
  // Checked whole before the first byte is written, so a refusal leaves the area as it was.
  std::size_t total = 0;
  for (const auto& p : list) {
    const auto n = value_length(p);
    // A value's length has a single byte in the frame. A longer text refuses the whole message
    // rather than being cut short.
    if (n > kMaxTextLength) return tl::make_unexpected(EncodeError::TextTooLong);
    // One more for the length byte, which numbers have as well: two U64 values and a U16 take 9 +
    // 9 + 3 = 21 bytes.
    total += 1 + n;
  }
  if (total > area.size()) return tl::make_unexpected(EncodeError::BufferTooSmall);
  std::size_t at = 0;
  for (const auto& p : list) {
    // The cast loses nothing, since the first pass has refused every longer value.
    area[at++] = static_cast<std::uint8_t>(value_length(p));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, param::String> || std::is_same_v<T, param::Str>) {
            std::copy(v.value.begin(), v.value.end(), area.begin() + static_cast<std::ptrdiff_t>(at));
            at += v.value.size();
          } else if constexpr (std::is_same_v<T, param::U8>) {
            area[at] = v.value;
            at += 1;
          } else if constexpr (std::is_same_v<T, param::U16>) {
            byte_order::store16(area, at, v.value);
            at += 2;
          } else if constexpr (std::is_same_v<T, param::U32>) {
            byte_order::store32(area, at, v.value);
            at += 4;
          } else {
            // A type newly added to ParamData would fall into this last branch; the assertion
            // stops the build until it gets a branch of its own.
            static_assert(std::is_same_v<T, param::U64>);
            byte_order::store64(area, at, v.value);
            at += 8;
          }
        },
        p);
  }
  return total;
}

// The views point into the area and copy nothing, so they hold only as long as its bytes do. Bytes
// left over after the last counted parameter are ignored.
expected<std::vector<std::span<const std::uint8_t>>, ConvertError> InnerProtocol::pull_parameters(
    std::size_t count, std::span<const std::uint8_t> area) {
  std::vector<View> out;
  out.reserve(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Reached when the count promises more parameters than there are bytes, and needed before the
    // length byte is read.
    if (at >= area.size()) return tl::make_unexpected(ConvertError::ParamError);
    const std::size_t length = area[at++];
    // The position is at most the area's size here, so the subtraction cannot wrap. With the bytes
    // 3, 'b', 'o' the position is 1 and 2 bytes remain, fewer than the 3 announced, so the value
    // is refused.
    if (area.size() - at < length) return tl::make_unexpected(ConvertError::ParamError);
    out.push_back(area.subspan(at, length));
    at += length;
  }
  return out;
}

expected<ProtocolMessage, ConvertError> InnerProtocol::extract(std::span<const std::uint8_t> bytes) {
  // The frame check guarantees 4 bytes; a caller that skipped it must not make us read past.
  if (bytes.size() < 4) return tl::make_unexpected(ConvertError::SizeError);
  const std::uint8_t code = bytes[3];
  // Has to precede the table access: code 0 has no decoder and higher codes lie outside the array.
  if (code == 0 || code > kLastCode) {
    logger().error("action_id :{}", code);
    return tl::make_unexpected(ConvertError::ActionError);
  }
  const Decoder& rule = kDecoders[code];
  // No count byte is expected here, and whatever follows the fourth byte is not looked at.
  if (rule.accepts == Accepts::Nothing) return rule.decode({});
  // A 4-byte frame with P = 0 passes check_frame even for a kind with parameters, but it has no
  // count byte to read below.
  if (bytes.size() == 4) return tl::make_unexpected(ConvertError::ParamError);
  const std::uint8_t count = bytes[4];
  // A row that asks neither for exactly nor for at least its count is left to decode, where a
  // missing parameter fails unless its field is optional.
  if (rule.accepts == Accepts::Exactly && count != rule.count) return tl::make_unexpected(ConvertError::ParamError);
  // Bounded by the bytes read, not by P: the frame check let through up to one byte less.
  const auto params = pull_parameters(count, bytes.subspan(5));
  if (!params) return tl::make_unexpected(params.error());
  // Extra parameters are let through: with two fields in the row, a count of 3 passes and decode
  // reads the first two.
  if (rule.accepts == Accepts::AtLeast && count < rule.count) return tl::make_unexpected(ConvertError::ParamError);
  return rule.decode(*params);
}

expected<CoreRequestMessage, ConvertError> receive_request(std::span<const std::uint8_t> bytes) {
  // extract tests neither the magic byte nor P against the size, so this check has to go first.
  if (auto checked = check_frame(bytes); !checked) return tl::make_unexpected(checked.error());
  auto message = InnerProtocol::extract(bytes);
  if (!message) return tl::make_unexpected(message.error());
  auto* request = std::get_if<CoreRequestMessage>(&*message);
  // extract decodes both directions; a well-formed response arriving here is a TypeError, not a
  // broken frame.
  if (request == nullptr) return tl::make_unexpected(ConvertError::TypeError);
  return std::move(*request);
}

expected<CoreResponseMessage, ConvertError> receive_response(std::span<const std::uint8_t> bytes) {
  if (auto checked = check_frame(bytes); !checked) return tl::make_unexpected(checked.error());
  auto message = InnerProtocol::extract(bytes);
  if (!message) return tl::make_unexpected(message.error());
  auto* response = std::get_if<CoreResponseMessage>(&*message);
  if (response == nullptr) return tl::make_unexpected(ConvertError::TypeError);
  // Moved out because the pointer leads into the local message, which ends with this function.
  return std::move(*response);
}

std::string debug_string(const CoreResponseMessage& message) {
  return std::visit(
      [](const auto& m) {
        constexpr const auto& kind = kKind<std::decay_t<decltype(m)>>;
        Fields f;
        // Visits the fields in row order. The row's flag decides whether a value is shown, so
        // hiding one more field takes a change in the table and none here.
        std::apply([&](const auto&... field) { ((field.redacted ? f.redacted() : f.add(m.*field.member)), ...); },
                   kind.fields);
        return f.done(kind.name);
      },
      message);
}

}  // namespace telvo_gui::core_daemon::inner_protocol

namespace ip = telvo_gui::core_daemon::inner_protocol;

fmt::format_context::iterator fmt::formatter<ip::ConvertError>::format(ip::ConvertError error,
                                                                       fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{}", ip::to_string(error));
}

fmt::format_context::iterator fmt::formatter<ip::EncodeError>::format(ip::EncodeError error,
                                                                      fmt::format_context& ctx) const {
  // In debug form a text that is too long shows as TextTooLong, otherwise as "text longer than 255
  // bytes".
  return fmt::format_to(ctx.out(), "{}", debug ? ip::name(error) : ip::to_string(error));
}

fmt::format_context::iterator fmt::formatter<ip::CoreResponseMessage>::format(const ip::CoreResponseMessage& message,
                                                                              fmt::format_context& ctx) const {
  // Responses have no separate display form: the text comes from debug_string either way, so
  // marked fields stay masked in plain output as well.
  return fmt::format_to(ctx.out(), "{}", ip::debug_string(message));
}
