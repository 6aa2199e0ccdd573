#pragma once
// The frame protocol between the window and the root daemon over the local stream socket.
//
// A frame is AA, the parameter area length P (16 bits, big-endian), the action code, then, for
// every kind that has parameters, the parameter count and the parameters (a length byte and that
// many value bytes each). The eleven kinds without parameters travel as exactly 4 bytes; every
// other frame is 5 + P bytes. The codec holds no state and does no I/O: callers own the socket
// and the buffers, so it can run on any thread.
//
// Each kind's code, name, parameters and decoding rule are its row in message_kinds.hpp; the
// encoder, the decoder and the debug text read the rows.
#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/common/format.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace telvo_gui::core_daemon::inner_protocol {

using telvo_protocol::expected;

inline constexpr std::uint8_t kFrameMagic = 0xAA;
// Length byte range: a longer text cannot be written without lying about its length.
inline constexpr std::size_t kMaxTextLength = 255;
// What both ends read into and encode into.
inline constexpr std::size_t kBufferSize = 4096;

// The ways a received frame is refused. TypeError is raised by a receiver, not by the codec:
// the frame decoded to a message of the other direction.
enum class ConvertError : std::uint8_t { SizeError, ActionError, IDError, TypeError, ParamError };
constexpr ConvertError last_enumerator(ConvertError) noexcept {
  return ConvertError::ParamError;
}

// The variant's name, e.g. "IDError"; it is also the display and the debug form.
std::string_view to_string(ConvertError error) noexcept;

// Why a message could not be written. Nothing is written to the buffer in either case.
enum class EncodeError : std::uint8_t {
  TextTooLong,     // a text over 255 bytes
  BufferTooSmall,  // the frame does not fit the capacity
};
constexpr EncodeError last_enumerator(EncodeError) noexcept {
  return EncodeError::BufferTooSmall;
}
// The display text, e.g. "text longer than 255 bytes".
std::string_view to_string(EncodeError error) noexcept;
// The variant's name, e.g. "TextTooLong".
std::string_view name(EncodeError error) noexcept;

// ---- Messages from the window to the daemon ----
namespace request {
struct Init {
  std::string platform;
  std::string device_name;
  std::string uuid;
  std::string client_version;
  bool is_en = false;
  bool operator==(const Init&) const = default;
};
struct Auth {
  std::string username;
  bool operator==(const Auth&) const = default;
};
struct Login {
  std::string username;
  std::string password;
  bool operator==(const Login&) const = default;
};
struct Connect {
  bool operator==(const Connect&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct SignupSendCode {
  std::string group_name;
  std::string phone_number;
  bool operator==(const SignupSendCode&) const = default;
};
struct SignupCodeCheck {
  std::string group_name;
  std::string phone_number;
  std::string code;
  bool operator==(const SignupCodeCheck&) const = default;
};
struct Signup {
  std::string group_name;
  std::string phone_number;
  std::string password;
  std::string name;
  std::string comment;
  bool operator==(const Signup&) const = default;
};
struct ResetPasswdSend {
  std::string username;
  bool operator==(const ResetPasswdSend&) const = default;
};
struct ResetPasswdCheck {
  std::string username;
  std::string code;
  bool operator==(const ResetPasswdCheck&) const = default;
};
struct NewPasswdSet {
  std::string username;
  std::string new_password;
  bool operator==(const NewPasswdSet&) const = default;
};
struct SetDeviceKey {
  std::string device_key;
  bool operator==(const SetDeviceKey&) const = default;
};
struct GetUserInfo {
  bool operator==(const GetUserInfo&) const = default;
};
struct CheckSecret {
  std::string username;
  std::string secret;
  std::string device_key;
  bool operator==(const CheckSecret&) const = default;
};
}  // namespace request

// ---- Messages from the daemon to the window ----
namespace response {
struct InitOk {
  std::string text;
  bool operator==(const InitOk&) const = default;
};
struct InitFailed {
  std::string text;
  bool operator==(const InitFailed&) const = default;
};
struct AuthOk {
  std::string text;
  bool operator==(const AuthOk&) const = default;
};
struct AuthFailed {
  std::string text;
  bool operator==(const AuthFailed&) const = default;
};
struct LoginOk {
  std::string text;
  bool operator==(const LoginOk&) const = default;
};
struct LoginFailed {
  std::string text;
  bool operator==(const LoginFailed&) const = default;
};
struct ConnectOk {
  bool operator==(const ConnectOk&) const = default;
};
struct ConnectFailed {
  bool operator==(const ConnectFailed&) const = default;
};
struct KeepAlive {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint16_t status = 0;  // a session_status value (session_status.hpp)
  bool operator==(const KeepAlive&) const = default;
};
struct ErrorMessage {
  std::uint8_t code = 0;
  std::string text;
  bool operator==(const ErrorMessage&) const = default;
};
struct DisconnectResult {
  bool ok = false;
  bool operator==(const DisconnectResult&) const = default;
};
struct SignupCodeSendOk {
  bool operator==(const SignupCodeSendOk&) const = default;
};
struct SignupCodeSendFailed {
  std::optional<std::string> text;
  bool operator==(const SignupCodeSendFailed&) const = default;
};
struct SignupCodeCheckOk {
  bool operator==(const SignupCodeCheckOk&) const = default;
};
struct SignupCodeCheckFailed {
  std::optional<std::string> text;
  bool operator==(const SignupCodeCheckFailed&) const = default;
};
struct SignupOk {
  bool operator==(const SignupOk&) const = default;
};
struct SignupFailed {
  std::optional<std::string> text;
  bool operator==(const SignupFailed&) const = default;
};
struct ResetPasswdSendOk {
  bool operator==(const ResetPasswdSendOk&) const = default;
};
struct ResetPasswdSendFailed {
  std::optional<std::string> text;
  bool operator==(const ResetPasswdSendFailed&) const = default;
};
struct ResetPasswdCheckOk {
  bool operator==(const ResetPasswdCheckOk&) const = default;
};
struct ResetPasswdCheckFailed {
  std::optional<std::string> text;
  bool operator==(const ResetPasswdCheckFailed&) const = default;
};
struct NewPasswdSetOk {
  bool operator==(const NewPasswdSetOk&) const = default;
};
struct NewPasswordSetFailed {
  std::optional<std::string> text;
  bool operator==(const NewPasswordSetFailed&) const = default;
};
// The saved user record.
struct GetUserInfoResult {
  std::string username;
  std::string secret;
  std::string pubkey;
  bool operator==(const GetUserInfoResult&) const = default;
};
struct CheckSecretOk {
  std::string text;
  bool operator==(const CheckSecretOk&) const = default;
};
struct CheckSecretFailed {
  std::string text;
  bool operator==(const CheckSecretFailed&) const = default;
};
}  // namespace response

// Both message types are variants of their kinds in declaration order, with the one operation of
// the Serialize interface: `fill_buffer` writes the frame at the start of `buffer` and gives its
// length (4 for the kinds without parameters, 5 + P for the others). Callers send exactly that
// many bytes, one frame per write.
struct CoreRequestMessage
    : std::variant<request::Init, request::Auth, request::Login, request::Connect, request::Disconnect,
                   request::SignupSendCode, request::SignupCodeCheck, request::Signup, request::ResetPasswdSend,
                   request::ResetPasswdCheck, request::NewPasswdSet, request::SetDeviceKey, request::GetUserInfo,
                   request::CheckSecret> {
  using variant::variant;
  expected<std::size_t, EncodeError> fill_buffer(std::span<std::uint8_t> buffer) const;
};

struct CoreResponseMessage
    : std::variant<response::InitOk, response::InitFailed, response::AuthOk, response::AuthFailed, response::LoginOk,
                   response::LoginFailed, response::ConnectOk, response::ConnectFailed, response::KeepAlive,
                   response::ErrorMessage, response::DisconnectResult, response::SignupCodeSendOk,
                   response::SignupCodeSendFailed, response::SignupCodeCheckOk, response::SignupCodeCheckFailed,
                   response::SignupOk, response::SignupFailed, response::ResetPasswdSendOk,
                   response::ResetPasswdSendFailed, response::ResetPasswdCheckOk, response::ResetPasswdCheckFailed,
                   response::NewPasswdSetOk, response::NewPasswordSetFailed, response::GetUserInfoResult,
                   response::CheckSecretOk, response::CheckSecretFailed> {
  using variant::variant;
  expected<std::size_t, EncodeError> fill_buffer(std::span<std::uint8_t> buffer) const;
};

// The kind name alone, or the name and the field values in parentheses: LoginOk("alice"),
// KeepAlive(1, 2, 1), SignupFailed(None), SignupFailed(Some("busy")). The saved user record's
// values never reach a log line, so GetUserInfoResult prints its fields as <redacted>.
std::string debug_string(const CoreResponseMessage& message);

// What decoding yields: a request (only the daemon accepts one) or a response (only the window).
using ProtocolMessage = std::variant<CoreRequestMessage, CoreResponseMessage>;

// A parameter as the writer sees it. No kind tag travels; the reader knows the parameters from
// the action code.
namespace param {
struct U8 {
  std::uint8_t value;
};
struct U16 {
  std::uint16_t value;
};
struct U32 {
  std::uint32_t value;
};
struct U64 {
  std::uint64_t value;
};
struct String {  // owned text
  std::string value;
};
struct Str {  // a view of a text that the message keeps
  std::string_view value;
};
}  // namespace param
using ParamData = std::variant<param::U8, param::U16, param::U32, param::U64, param::String, param::Str>;

// False for the eleven kinds that travel as 4 bytes; true for every other code, including the
// unknown ones, whose frames are 5 + P bytes like any frame with parameters.
bool carries_parameters(std::uint8_t action_code) noexcept;

// The frame check each receiver runs on the bytes of one frame before `extract`: at least 4
// bytes, the magic, and 4 + P within the bytes.
expected<void, ConvertError> check_frame(std::span<const std::uint8_t> bytes) noexcept;

// What a receiver does with the bytes of one frame: the frame check, decoding, then the
// direction test. The daemon takes only requests and the window only responses; a message of
// the other direction is refused with TypeError and dropped.
expected<CoreRequestMessage, ConvertError> receive_request(std::span<const std::uint8_t> bytes);
expected<CoreResponseMessage, ConvertError> receive_response(std::span<const std::uint8_t> bytes);

// The codec. Each builder writes bytes 1 to 4 and the parameters of its kind and gives 5 + P;
// byte 0 is written by `fill_buffer` once the builder succeeded. A builder that refuses writes
// nothing.
class InnerProtocol {
 public:
  using Length = expected<std::size_t, EncodeError>;
  using Bytes = std::span<std::uint8_t>;

  static Length make_auth(Bytes buffer, std::string_view username);
  static Length make_init(Bytes buffer, std::string_view platform, std::string_view device_name, std::string_view uuid,
                          std::string_view client_version, bool is_en);
  static Length make_login(Bytes buffer, std::string_view username, std::string_view password);
  static Length make_signup_send_code(Bytes buffer, std::string_view group_name, std::string_view phone_number);
  static Length make_signup_code_check(Bytes buffer, std::string_view group_name, std::string_view phone_number,
                                       std::string_view code);
  static Length make_signup(Bytes buffer, std::string_view group_name, std::string_view phone_number,
                            std::string_view password, std::string_view name, std::string_view comment);
  static Length make_reset_passwd_send(Bytes buffer, std::string_view username);
  static Length make_reset_passwd_check(Bytes buffer, std::string_view username, std::string_view code);
  static Length make_new_passwd_set(Bytes buffer, std::string_view username, std::string_view new_password);
  static Length make_set_device_key(Bytes buffer, std::string_view device_key);
  static Length make_check_secret(Bytes buffer, std::string_view username, std::string_view secret,
                                  std::string_view device_key);

  static Length make_res_init_ok(Bytes buffer, std::string_view text);
  static Length make_res_init_failed(Bytes buffer, std::string_view text);
  static Length make_res_auth_ok(Bytes buffer, std::string_view text);
  static Length make_res_auth_failed(Bytes buffer, std::string_view text);
  static Length make_res_login_ok(Bytes buffer, std::string_view text);
  static Length make_res_login_failed(Bytes buffer, std::string_view text);
  static Length make_res_keepalive(Bytes buffer, std::uint64_t bytes_sent, std::uint64_t bytes_received,
                                   std::uint16_t status);
  static Length make_res_error_message(Bytes buffer, std::uint8_t code, std::string_view text);
  static Length make_res_disconnect_result(Bytes buffer, bool ok);
  static Length make_res_signup_send_code_failed(Bytes buffer, const std::optional<std::string>& text);
  static Length make_res_signup_check_code_failed(Bytes buffer, const std::optional<std::string>& text);
  static Length make_res_signup_failed(Bytes buffer, const std::optional<std::string>& text);
  static Length make_ret_reset_passwd_send_failed(Bytes buffer, const std::optional<std::string>& text);
  static Length make_res_reset_passwd_check_failed(Bytes buffer, const std::optional<std::string>& text);
  static Length make_res_new_passwd_set_failed(Bytes buffer, const std::optional<std::string>& text);
  static Length make_get_userinfo_result(Bytes buffer, std::string_view username, std::string_view secret,
                                         std::string_view pubkey);
  static Length make_check_secret_result(Bytes buffer, std::string_view text);
  static Length make_res_check_secret_failed(Bytes buffer, std::string_view text);

  // Writes each parameter (length byte, then the value: numbers big-endian, text bytes as they
  // are) into `area` and gives the bytes written, P. The list is consumed. Refuses, writing
  // nothing, a text over 255 bytes or parameters that do not fit the area.
  static Length push_parameters(std::vector<ParamData>&& parameters, Bytes area);

  // Reads `count` parameters from `area` (the received bytes after the count byte) and gives the
  // value bytes of each; the views point into `area`. ParamError when the bytes run out.
  static expected<std::vector<std::span<const std::uint8_t>>, ConvertError> pull_parameters(
      std::size_t count, std::span<const std::uint8_t> area);

  // Decodes the bytes of one frame (the frame check passed). Bytes after the last parameter
  // read are ignored.
  static expected<ProtocolMessage, ConvertError> extract(std::span<const std::uint8_t> bytes);
};

}  // namespace telvo_gui::core_daemon::inner_protocol

template <>
struct fmt::formatter<telvo_gui::core_daemon::inner_protocol::ConvertError> : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(telvo_gui::core_daemon::inner_protocol::ConvertError error,
                                       fmt::format_context& ctx) const;
};

// "{}" gives the display text, "{:?}" the variant name.
template <>
struct fmt::formatter<telvo_gui::core_daemon::inner_protocol::EncodeError> : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(telvo_gui::core_daemon::inner_protocol::EncodeError error,
                                       fmt::format_context& ctx) const;
};

// Both forms print the debug form described at `debug_string`.
template <>
struct fmt::formatter<telvo_gui::core_daemon::inner_protocol::CoreResponseMessage>
    : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(const telvo_gui::core_daemon::inner_protocol::CoreResponseMessage& message,
                                       fmt::format_context& ctx) const;
};
