#include "core_daemon/codec/inner_protocol.hpp"

#include "telvo_protocol/common/format.hpp"

#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <array>
#include <type_traits>
#include <utility>

namespace telvo_gui::core_daemon::inner_protocol {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = telvo_protocol::log::target("telvo_gui::core_daemon::inner_protocol");
  return instance;
}

using Bytes = std::span<std::uint8_t>;
using View = std::span<const std::uint8_t>;
using Length = InnerProtocol::Length;

// Action codes; requests and responses share one numbering.
enum Code : std::uint8_t {
  kAuth = 1,
  kInit = 2,
  kLogin = 3,
  kConnect = 4,
  kInitOk = 5,
  kInitFailed = 6,
  kAuthOk = 7,
  kAuthFailed = 8,
  kLoginOk = 9,
  kLoginFailed = 10,
  kConnectOk = 11,
  kConnectFailed = 12,
  kKeepAlive = 13,
  kErrorMessage = 14,
  kDisconnect = 15,
  kDisconnectResult = 16,
  kSignupSendCode = 17,
  kSignupCodeSendOk = 18,
  kSignupCodeCheck = 19,
  kSignupCodeCheckOk = 20,
  kSignup = 21,
  kSignupOk = 22,
  kSignupCodeSendFailed = 23,
  kSignupCodeCheckFailed = 24,
  kSignupFailed = 25,
  kResetPasswdSend = 26,
  kResetPasswdSendOk = 27,
  kResetPasswdCheck = 28,
  kResetPasswdCheckOk = 29,
  kResetPasswdSendFailed = 30,
  kResetPasswdCheckFailed = 31,
  kNewPasswdSet = 32,
  kNewPasswordSetFailed = 33,
  kNewPasswdSetOk = 34,
  kSetDeviceKey = 35,
  kGetUserInfo = 36,
  kGetUserInfoResult = 37,
  kCheckSecret = 38,
  kCheckSecretOk = 39,
  kCheckSecretFailed = 40,
};
constexpr std::uint8_t kLastCode = 40;

// How many parameters decoding accepts for a code.
enum class Accepts : std::uint8_t { Nothing, Exactly, AtLeast, OptionalText };
struct Rule {
  Accepts accepts = Accepts::Nothing;
  std::uint8_t count = 0;
};

constexpr std::array<Rule, kLastCode + 1> make_rules() {
  std::array<Rule, kLastCode + 1> r{};
  const auto exactly = [&](std::uint8_t code, std::uint8_t n) { r[code] = {Accepts::Exactly, n}; };
  const auto at_least = [&](std::uint8_t code, std::uint8_t n) { r[code] = {Accepts::AtLeast, n}; };
  const auto optional = [&](std::uint8_t code) { r[code] = {Accepts::OptionalText, 0}; };
  exactly(kAuth, 1);
  exactly(kInit, 5);
  exactly(kLogin, 2);
  exactly(kInitOk, 1);
  exactly(kInitFailed, 1);
  exactly(kAuthOk, 1);
  exactly(kAuthFailed, 1);
  exactly(kLoginOk, 1);
  exactly(kLoginFailed, 1);
  exactly(kKeepAlive, 3);
  exactly(kErrorMessage, 2);
  exactly(kDisconnectResult, 1);
  exactly(kCheckSecretFailed, 1);
  at_least(kSignupSendCode, 2);
  at_least(kSignupCodeCheck, 3);
  at_least(kSignup, 5);
  at_least(kResetPasswdSend, 1);
  at_least(kResetPasswdCheck, 2);
  at_least(kNewPasswdSet, 2);
  at_least(kSetDeviceKey, 1);
  at_least(kGetUserInfoResult, 3);
  at_least(kCheckSecret, 3);
  at_least(kCheckSecretOk, 1);
  optional(kSignupCodeSendFailed);
  optional(kSignupCodeCheckFailed);
  optional(kSignupFailed);
  optional(kResetPasswdSendFailed);
  optional(kResetPasswdCheckFailed);
  optional(kNewPasswordSetFailed);
  return r;
}
constexpr auto kRules = make_rules();

// ---- Encoding ----

std::size_t value_length(const ParamData& p) {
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

template <typename N>
void put_be(std::uint8_t* out, N value) {
  for (std::size_t i = 0; i < sizeof(N); ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * (sizeof(N) - 1 - i)));
  }
}

param::Str text(std::string_view s) {
  return param::Str{s};
}
param::U8 boolean(bool b) {
  return param::U8{static_cast<std::uint8_t>(b ? 2 : 1)};
}

// Writes bytes 1 to 4 and the parameters; byte 0 is the caller's.
Length build(Bytes buffer, std::uint8_t code, std::vector<ParamData> parameters) {
  if (buffer.size() < 5) return tl::make_unexpected(EncodeError::BufferTooSmall);
  const auto count = static_cast<std::uint8_t>(parameters.size());
  const auto p = InnerProtocol::push_parameters(std::move(parameters), buffer.subspan(5));
  if (!p) return p;
  put_be(&buffer[1], static_cast<std::uint16_t>(*p));
  buffer[3] = code;
  buffer[4] = count;
  return 5 + *p;
}

Length build_optional(Bytes buffer, std::uint8_t code, const std::optional<std::string>& t) {
  std::vector<ParamData> list;
  if (t) list.emplace_back(text(*t));
  return build(buffer, code, std::move(list));
}

Length without_parameters(Bytes buffer, std::uint8_t code) {
  if (buffer.size() < 4) return tl::make_unexpected(EncodeError::BufferTooSmall);
  buffer[0] = kFrameMagic;
  buffer[1] = 0;
  buffer[2] = 0;
  buffer[3] = code;
  return 4;
}

Length with_magic(Bytes buffer, Length length) {
  if (length) buffer[0] = kFrameMagic;
  return length;
}

using IP = InnerProtocol;

Length encode(Bytes b, const request::Init& m) {
  return IP::make_init(b, m.platform, m.device_name, m.uuid, m.client_version, m.is_en);
}
Length encode(Bytes b, const request::Auth& m) {
  return IP::make_auth(b, m.username);
}
Length encode(Bytes b, const request::Login& m) {
  return IP::make_login(b, m.username, m.password);
}
Length encode(Bytes b, const request::Connect&) {
  logger().info("connect");
  return without_parameters(b, kConnect);
}
Length encode(Bytes b, const request::Disconnect&) {
  return without_parameters(b, kDisconnect);
}
Length encode(Bytes b, const request::SignupSendCode& m) {
  return IP::make_signup_send_code(b, m.group_name, m.phone_number);
}
Length encode(Bytes b, const request::SignupCodeCheck& m) {
  return IP::make_signup_code_check(b, m.group_name, m.phone_number, m.code);
}
Length encode(Bytes b, const request::Signup& m) {
  return IP::make_signup(b, m.group_name, m.phone_number, m.password, m.name, m.comment);
}
Length encode(Bytes b, const request::ResetPasswdSend& m) {
  return IP::make_reset_passwd_send(b, m.username);
}
Length encode(Bytes b, const request::ResetPasswdCheck& m) {
  return IP::make_reset_passwd_check(b, m.username, m.code);
}
Length encode(Bytes b, const request::NewPasswdSet& m) {
  return IP::make_new_passwd_set(b, m.username, m.new_password);
}
Length encode(Bytes b, const request::SetDeviceKey& m) {
  return IP::make_set_device_key(b, m.device_key);
}
Length encode(Bytes b, const request::GetUserInfo&) {
  logger().info("make get user info ");
  return without_parameters(b, kGetUserInfo);
}
Length encode(Bytes b, const request::CheckSecret& m) {
  return IP::make_check_secret(b, m.username, m.secret, m.device_key);
}

Length encode(Bytes b, const response::InitOk& m) {
  return IP::make_res_init_ok(b, m.text);
}
Length encode(Bytes b, const response::InitFailed& m) {
  return IP::make_res_init_failed(b, m.text);
}
Length encode(Bytes b, const response::AuthOk& m) {
  return IP::make_res_auth_ok(b, m.text);
}
Length encode(Bytes b, const response::AuthFailed& m) {
  return IP::make_res_auth_failed(b, m.text);
}
Length encode(Bytes b, const response::LoginOk& m) {
  return IP::make_res_login_ok(b, m.text);
}
Length encode(Bytes b, const response::LoginFailed& m) {
  return IP::make_res_login_failed(b, m.text);
}
Length encode(Bytes b, const response::ConnectOk&) {
  logger().info("connect ok");
  return without_parameters(b, kConnectOk);
}
Length encode(Bytes b, const response::ConnectFailed&) {
  logger().info("connect failed ");
  return without_parameters(b, kConnectFailed);
}
Length encode(Bytes b, const response::KeepAlive& m) {
  return IP::make_res_keepalive(b, m.bytes_sent, m.bytes_received, m.status);
}
Length encode(Bytes b, const response::ErrorMessage& m) {
  return IP::make_res_error_message(b, m.code, m.text);
}
Length encode(Bytes b, const response::DisconnectResult& m) {
  return IP::make_res_disconnect_result(b, m.ok);
}
Length encode(Bytes b, const response::SignupCodeSendOk&) {
  return without_parameters(b, kSignupCodeSendOk);
}
Length encode(Bytes b, const response::SignupCodeSendFailed& m) {
  return IP::make_res_signup_send_code_failed(b, m.text);
}
Length encode(Bytes b, const response::SignupCodeCheckOk&) {
  return without_parameters(b, kSignupCodeCheckOk);
}
Length encode(Bytes b, const response::SignupCodeCheckFailed& m) {
  return IP::make_res_signup_check_code_failed(b, m.text);
}
Length encode(Bytes b, const response::SignupOk&) {
  return without_parameters(b, kSignupOk);
}
Length encode(Bytes b, const response::SignupFailed& m) {
  return IP::make_res_signup_failed(b, m.text);
}
Length encode(Bytes b, const response::ResetPasswdSendOk&) {
  return without_parameters(b, kResetPasswdSendOk);
}
Length encode(Bytes b, const response::ResetPasswdSendFailed& m) {
  return IP::make_ret_reset_passwd_send_failed(b, m.text);
}
Length encode(Bytes b, const response::ResetPasswdCheckOk&) {
  return without_parameters(b, kResetPasswdCheckOk);
}
Length encode(Bytes b, const response::ResetPasswdCheckFailed& m) {
  return IP::make_res_reset_passwd_check_failed(b, m.text);
}
Length encode(Bytes b, const response::NewPasswdSetOk&) {
  return without_parameters(b, kNewPasswdSetOk);
}
Length encode(Bytes b, const response::NewPasswordSetFailed& m) {
  return IP::make_res_new_passwd_set_failed(b, m.text);
}
Length encode(Bytes b, const response::GetUserInfoResult& m) {
  return IP::make_get_userinfo_result(b, m.username, m.secret, m.pubkey);
}
Length encode(Bytes b, const response::CheckSecretOk& m) {
  return IP::make_check_secret_result(b, m.text);
}
Length encode(Bytes b, const response::CheckSecretFailed& m) {
  return IP::make_res_check_secret_failed(b, m.text);
}

std::string optional_debug(const std::optional<std::string>& text);

// ---- Decoding ----

using Params = std::vector<View>;

std::string text_of(View value) {
  return telvo_protocol::utf8::decode_lossy(value);
}

expected<bool, ConvertError> boolean_of(View value) {
  if (value.empty()) return tl::make_unexpected(ConvertError::ParamError);
  return value[0] == 2;
}

template <typename N>
expected<N, ConvertError> number_of(View value) {
  if (value.size() < sizeof(N)) return tl::make_unexpected(ConvertError::ParamError);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(N); ++i) v = v << 8 | value[i];
  return static_cast<N>(v);
}

std::optional<std::string> optional_text(const Params& p) {
  if (p.empty()) return std::nullopt;
  return text_of(p[0]);
}

expected<ProtocolMessage, ConvertError> request_of(CoreRequestMessage m) {
  return ProtocolMessage{std::move(m)};
}
expected<ProtocolMessage, ConvertError> response_of(CoreResponseMessage m) {
  return ProtocolMessage{std::move(m)};
}

expected<ProtocolMessage, ConvertError> without_parameters_of(std::uint8_t code) {
  switch (code) {
    case kConnect:
      return request_of(request::Connect{});
    case kDisconnect:
      return request_of(request::Disconnect{});
    case kGetUserInfo:
      logger().info("get user info action");
      return request_of(request::GetUserInfo{});
    case kConnectOk:
      return response_of(response::ConnectOk{});
    case kConnectFailed:
      return response_of(response::ConnectFailed{});
    case kSignupCodeSendOk:
      return response_of(response::SignupCodeSendOk{});
    case kSignupCodeCheckOk:
      return response_of(response::SignupCodeCheckOk{});
    case kSignupOk:
      return response_of(response::SignupOk{});
    case kResetPasswdSendOk:
      return response_of(response::ResetPasswdSendOk{});
    case kResetPasswdCheckOk:
      return response_of(response::ResetPasswdCheckOk{});
    case kNewPasswdSetOk:
      return response_of(response::NewPasswdSetOk{});
    default:
      return tl::make_unexpected(ConvertError::ActionError);
  }
}

// The parameters are there in the number the code accepts.
expected<ProtocolMessage, ConvertError> with_parameters_of(std::uint8_t code, const Params& p) {
  const auto t = [&](std::size_t i) { return text_of(p[i]); };
  switch (code) {
    case kAuth:
      return request_of(request::Auth{t(0)});
    case kInit: {
      const auto is_en = boolean_of(p[4]);
      if (!is_en) return tl::make_unexpected(is_en.error());
      return request_of(request::Init{t(0), t(1), t(2), t(3), *is_en});
    }
    case kLogin:
      return request_of(request::Login{t(0), t(1)});
    case kSignupSendCode:
      return request_of(request::SignupSendCode{t(0), t(1)});
    case kSignupCodeCheck:
      return request_of(request::SignupCodeCheck{t(0), t(1), t(2)});
    case kSignup:
      return request_of(request::Signup{t(0), t(1), t(2), t(3), t(4)});
    case kResetPasswdSend:
      return request_of(request::ResetPasswdSend{t(0)});
    case kResetPasswdCheck:
      return request_of(request::ResetPasswdCheck{t(0), t(1)});
    case kNewPasswdSet:
      return request_of(request::NewPasswdSet{t(0), t(1)});
    case kSetDeviceKey:
      return request_of(request::SetDeviceKey{t(0)});
    case kCheckSecret:
      return request_of(request::CheckSecret{t(0), t(1), t(2)});

    case kInitOk:
      return response_of(response::InitOk{t(0)});
    case kInitFailed:
      return response_of(response::InitFailed{t(0)});
    case kAuthOk:
      return response_of(response::AuthOk{t(0)});
    case kAuthFailed:
      return response_of(response::AuthFailed{t(0)});
    case kLoginOk: {
      CoreResponseMessage m{response::LoginOk{t(0)}};
      logger().info("core response message {:?}", m);
      return response_of(std::move(m));
    }
    case kLoginFailed:
      return response_of(response::LoginFailed{t(0)});
    case kKeepAlive: {
      const auto sent = number_of<std::uint64_t>(p[0]);
      const auto received = number_of<std::uint64_t>(p[1]);
      const auto status = number_of<std::uint16_t>(p[2]);
      if (!sent || !received || !status) return tl::make_unexpected(ConvertError::ParamError);
      return response_of(response::KeepAlive{*sent, *received, *status});
    }
    case kErrorMessage: {
      const auto error_code = number_of<std::uint8_t>(p[0]);
      if (!error_code) return tl::make_unexpected(error_code.error());
      return response_of(response::ErrorMessage{*error_code, t(1)});
    }
    case kDisconnectResult: {
      const auto ok = boolean_of(p[0]);
      if (!ok) return tl::make_unexpected(ok.error());
      return response_of(response::DisconnectResult{*ok});
    }
    case kSignupCodeSendFailed:
      return response_of(response::SignupCodeSendFailed{optional_text(p)});
    case kSignupCodeCheckFailed:
      return response_of(response::SignupCodeCheckFailed{optional_text(p)});
    case kSignupFailed:
      return response_of(response::SignupFailed{optional_text(p)});
    case kResetPasswdSendFailed: {
      response::ResetPasswdSendFailed m{optional_text(p)};
      logger().info("reset passwd code:{}", optional_debug(m.text));
      return response_of(std::move(m));
    }
    case kResetPasswdCheckFailed:
      return response_of(response::ResetPasswdCheckFailed{optional_text(p)});
    case kNewPasswordSetFailed:
      return response_of(response::NewPasswordSetFailed{optional_text(p)});
    case kGetUserInfoResult:
      return response_of(response::GetUserInfoResult{t(0), t(1), t(2)});
    case kCheckSecretOk:
      return response_of(response::CheckSecretOk{t(0)});
    case kCheckSecretFailed:
      return response_of(response::CheckSecretFailed{t(0)});
    default:
      return tl::make_unexpected(ConvertError::ActionError);
  }
}

// ---- Debug forms ----


std::string optional_debug(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  telvo_protocol::append_debug_quoted(out, *text);
  out += ')';
  return out;
}

struct Fields {
  std::string out;
  bool first = true;
  void sep() {
    out += first ? "(" : ", ";
    first = false;
  }
  Fields& operator<<(const std::string& s) {
    sep();
    telvo_protocol::append_debug_quoted(out, s);
    return *this;
  }
  Fields& operator<<(const std::optional<std::string>& s) {
    sep();
    out += optional_debug(s);
    return *this;
  }
  Fields& operator<<(bool b) {
    sep();
    out += b ? "true" : "false";
    return *this;
  }
  Fields& operator<<(std::uint64_t n) {
    sep();
    out += fmt::format("{}", n);
    return *this;
  }
  Fields& redacted() {
    sep();
    out += "<redacted>";
    return *this;
  }
  std::string done(std::string_view name) { return std::string(name) + (first ? "" : out + ")"); }
};

}  // namespace

std::string_view to_string(ConvertError error) noexcept {
  switch (error) {
    case ConvertError::SizeError:
      return "SizeError";
    case ConvertError::ActionError:
      return "ActionError";
    case ConvertError::IDError:
      return "IDError";
    case ConvertError::TypeError:
      return "TypeError";
    case ConvertError::ParamError:
      return "ParamError";
  }
  return "ConvertError";
}

std::string_view to_string(EncodeError error) noexcept {
  switch (error) {
    case EncodeError::TextTooLong:
      return "text longer than 255 bytes";
    case EncodeError::BufferTooSmall:
      return "frame larger than the buffer";
  }
  return "encode error";
}

std::string_view name(EncodeError error) noexcept {
  switch (error) {
    case EncodeError::TextTooLong:
      return "TextTooLong";
    case EncodeError::BufferTooSmall:
      return "BufferTooSmall";
  }
  return "EncodeError";
}

bool carries_parameters(std::uint8_t action_code) noexcept {
  return action_code == 0 || action_code > kLastCode || kRules[action_code].accepts != Accepts::Nothing;
}

expected<void, ConvertError> check_frame(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return tl::make_unexpected(ConvertError::SizeError);
  if (bytes[0] != kFrameMagic) return tl::make_unexpected(ConvertError::IDError);
  const std::size_t p = std::size_t{bytes[1]} << 8 | bytes[2];
  // 4 + P, not 5 + P: a frame lacking only its last byte reaches decoding, which refuses it.
  if (4 + p > bytes.size()) return tl::make_unexpected(ConvertError::SizeError);
  return {};
}

expected<std::size_t, EncodeError> CoreRequestMessage::fill_buffer(std::span<std::uint8_t> buffer) const {
  return std::visit([&](const auto& m) { return with_magic(buffer, encode(buffer, m)); }, *this);
}

expected<std::size_t, EncodeError> CoreResponseMessage::fill_buffer(std::span<std::uint8_t> buffer) const {
  return std::visit([&](const auto& m) { return with_magic(buffer, encode(buffer, m)); }, *this);
}

Length InnerProtocol::make_auth(Bytes b, std::string_view username) {
  return build(b, kAuth, {text(username)});
}
Length InnerProtocol::make_init(Bytes b, std::string_view platform, std::string_view device_name, std::string_view uuid,
                                std::string_view client_version, bool is_en) {
  logger().info("make:{} {} {}", platform, device_name, uuid);
  return build(b, kInit, {text(platform), text(device_name), text(uuid), text(client_version), boolean(is_en)});
}
Length InnerProtocol::make_login(Bytes b, std::string_view username, std::string_view password) {
  return build(b, kLogin, {text(username), text(password)});
}
Length InnerProtocol::make_signup_send_code(Bytes b, std::string_view group_name, std::string_view phone_number) {
  return build(b, kSignupSendCode, {text(group_name), text(phone_number)});
}
Length InnerProtocol::make_signup_code_check(Bytes b, std::string_view group_name, std::string_view phone_number,
                                             std::string_view code) {
  return build(b, kSignupCodeCheck, {text(group_name), text(phone_number), text(code)});
}
Length InnerProtocol::make_signup(Bytes b, std::string_view group_name, std::string_view phone_number,
                                  std::string_view password, std::string_view name, std::string_view comment) {
  return build(b, kSignup, {text(group_name), text(phone_number), text(password), text(name), text(comment)});
}
Length InnerProtocol::make_reset_passwd_send(Bytes b, std::string_view username) {
  return build(b, kResetPasswdSend, {text(username)});
}
Length InnerProtocol::make_reset_passwd_check(Bytes b, std::string_view username, std::string_view code) {
  return build(b, kResetPasswdCheck, {text(username), text(code)});
}
Length InnerProtocol::make_new_passwd_set(Bytes b, std::string_view username, std::string_view new_password) {
  logger().info("make new passwd set for user {}", username);
  return build(b, kNewPasswdSet, {text(username), text(new_password)});
}
Length InnerProtocol::make_set_device_key(Bytes b, std::string_view device_key) {
  return build(b, kSetDeviceKey, {text(device_key)});
}
Length InnerProtocol::make_check_secret(Bytes b, std::string_view username, std::string_view secret,
                                        std::string_view device_key) {
  return build(b, kCheckSecret, {text(username), text(secret), text(device_key)});
}

Length InnerProtocol::make_res_init_ok(Bytes b, std::string_view t) {
  return build(b, kInitOk, {text(t)});
}
Length InnerProtocol::make_res_init_failed(Bytes b, std::string_view t) {
  return build(b, kInitFailed, {text(t)});
}
Length InnerProtocol::make_res_auth_ok(Bytes b, std::string_view t) {
  return build(b, kAuthOk, {text(t)});
}
Length InnerProtocol::make_res_auth_failed(Bytes b, std::string_view t) {
  return build(b, kAuthFailed, {text(t)});
}
Length InnerProtocol::make_res_login_ok(Bytes b, std::string_view t) {
  return build(b, kLoginOk, {text(t)});
}
Length InnerProtocol::make_res_login_failed(Bytes b, std::string_view t) {
  return build(b, kLoginFailed, {text(t)});
}
Length InnerProtocol::make_res_keepalive(Bytes b, std::uint64_t bytes_sent, std::uint64_t bytes_received,
                                         std::uint16_t status) {
  return build(b, kKeepAlive, {param::U64{bytes_sent}, param::U64{bytes_received}, param::U16{status}});
}
Length InnerProtocol::make_res_error_message(Bytes b, std::uint8_t code, std::string_view t) {
  return build(b, kErrorMessage, {param::U8{code}, text(t)});
}
Length InnerProtocol::make_res_disconnect_result(Bytes b, bool ok) {
  return build(b, kDisconnectResult, {boolean(ok)});
}
Length InnerProtocol::make_res_signup_send_code_failed(Bytes b, const std::optional<std::string>& t) {
  return build_optional(b, kSignupCodeSendFailed, t);
}
Length InnerProtocol::make_res_signup_check_code_failed(Bytes b, const std::optional<std::string>& t) {
  return build_optional(b, kSignupCodeCheckFailed, t);
}
Length InnerProtocol::make_res_signup_failed(Bytes b, const std::optional<std::string>& t) {
  return build_optional(b, kSignupFailed, t);
}
Length InnerProtocol::make_ret_reset_passwd_send_failed(Bytes b, const std::optional<std::string>& t) {
  return build_optional(b, kResetPasswdSendFailed, t);
}
Length InnerProtocol::make_res_reset_passwd_check_failed(Bytes b, const std::optional<std::string>& t) {
  return build_optional(b, kResetPasswdCheckFailed, t);
}
Length InnerProtocol::make_res_new_passwd_set_failed(Bytes b, const std::optional<std::string>& t) {
  return build_optional(b, kNewPasswordSetFailed, t);
}
Length InnerProtocol::make_get_userinfo_result(Bytes b, std::string_view username, std::string_view secret,
                                               std::string_view pubkey) {
  return build(b, kGetUserInfoResult, {text(username), text(secret), text(pubkey)});
}
Length InnerProtocol::make_check_secret_result(Bytes b, std::string_view t) {
  return build(b, kCheckSecretOk, {text(t)});
}
Length InnerProtocol::make_res_check_secret_failed(Bytes b, std::string_view t) {
  return build(b, kCheckSecretFailed, {text(t)});
}

Length InnerProtocol::push_parameters(std::vector<ParamData>&& parameters, Bytes area) {
  const auto list = std::move(parameters);
  // Checked whole before the first byte is written, so a refusal leaves the area as it was.
  std::size_t total = 0;
  for (const auto& p : list) {
    const auto n = value_length(p);
    if (n > kMaxTextLength) return tl::make_unexpected(EncodeError::TextTooLong);
    total += 1 + n;
  }
  if (total > area.size()) return tl::make_unexpected(EncodeError::BufferTooSmall);
  std::size_t at = 0;
  for (const auto& p : list) {
    area[at++] = static_cast<std::uint8_t>(value_length(p));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, param::String> || std::is_same_v<T, param::Str>) {
            std::copy(v.value.begin(), v.value.end(), area.begin() + static_cast<std::ptrdiff_t>(at));
            at += v.value.size();
          } else {
            put_be(&area[at], v.value);
            at += sizeof(v.value);
          }
        },
        p);
  }
  return total;
}

expected<std::vector<std::span<const std::uint8_t>>, ConvertError> InnerProtocol::pull_parameters(
    std::size_t count, std::span<const std::uint8_t> area) {
  std::vector<View> out;
  out.reserve(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (at >= area.size()) return tl::make_unexpected(ConvertError::ParamError);
    const std::size_t length = area[at++];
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
  if (code == 0 || code > kLastCode) {
    logger().error("action_id :{}", code);
    return tl::make_unexpected(ConvertError::ActionError);
  }
  const Rule rule = kRules[code];
  if (rule.accepts == Accepts::Nothing) return without_parameters_of(code);
  if (bytes.size() == 4) return tl::make_unexpected(ConvertError::ParamError);
  const std::uint8_t count = bytes[4];
  if (rule.accepts == Accepts::Exactly && count != rule.count) return tl::make_unexpected(ConvertError::ParamError);
  // Bounded by the bytes read, not by P: the frame check let through up to one byte less.
  const auto params = pull_parameters(count, bytes.subspan(5));
  if (!params) return tl::make_unexpected(params.error());
  if (rule.accepts == Accepts::AtLeast && count < rule.count) return tl::make_unexpected(ConvertError::ParamError);
  return with_parameters_of(code, *params);
}

expected<CoreRequestMessage, ConvertError> receive_request(std::span<const std::uint8_t> bytes) {
  if (auto checked = check_frame(bytes); !checked) return tl::make_unexpected(checked.error());
  auto message = InnerProtocol::extract(bytes);
  if (!message) return tl::make_unexpected(message.error());
  auto* request = std::get_if<CoreRequestMessage>(&*message);
  if (request == nullptr) return tl::make_unexpected(ConvertError::TypeError);
  return std::move(*request);
}

expected<CoreResponseMessage, ConvertError> receive_response(std::span<const std::uint8_t> bytes) {
  if (auto checked = check_frame(bytes); !checked) return tl::make_unexpected(checked.error());
  auto message = InnerProtocol::extract(bytes);
  if (!message) return tl::make_unexpected(message.error());
  auto* response = std::get_if<CoreResponseMessage>(&*message);
  if (response == nullptr) return tl::make_unexpected(ConvertError::TypeError);
  return std::move(*response);
}

std::string debug_string(const CoreResponseMessage& message) {
  using namespace response;
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        Fields f;
        std::string_view name;
        // clang-format off
        if constexpr (std::is_same_v<T, InitOk>) { name = "InitOk"; f << m.text; }
        else if constexpr (std::is_same_v<T, InitFailed>) { name = "InitFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, AuthOk>) { name = "AuthOk"; f << m.text; }
        else if constexpr (std::is_same_v<T, AuthFailed>) { name = "AuthFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, LoginOk>) { name = "LoginOk"; f << m.text; }
        else if constexpr (std::is_same_v<T, LoginFailed>) { name = "LoginFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, ConnectOk>) { name = "ConnectOk"; }
        else if constexpr (std::is_same_v<T, ConnectFailed>) { name = "ConnectFailed"; }
        else if constexpr (std::is_same_v<T, KeepAlive>) {
          name = "KeepAlive";
          f << m.bytes_sent << m.bytes_received << std::uint64_t{m.status};
        }
        else if constexpr (std::is_same_v<T, ErrorMessage>) { name = "ErrorMessage"; f << std::uint64_t{m.code} << m.text; }
        else if constexpr (std::is_same_v<T, DisconnectResult>) { name = "DisconnectResult"; f << m.ok; }
        else if constexpr (std::is_same_v<T, SignupCodeSendOk>) { name = "SignupCodeSendOk"; }
        else if constexpr (std::is_same_v<T, SignupCodeSendFailed>) { name = "SignupCodeSendFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, SignupCodeCheckOk>) { name = "SignupCodeCheckOk"; }
        else if constexpr (std::is_same_v<T, SignupCodeCheckFailed>) { name = "SignupCodeCheckFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, SignupOk>) { name = "SignupOk"; }
        else if constexpr (std::is_same_v<T, SignupFailed>) { name = "SignupFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, ResetPasswdSendOk>) { name = "ResetPasswdSendOk"; }
        else if constexpr (std::is_same_v<T, ResetPasswdSendFailed>) { name = "ResetPasswdSendFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, ResetPasswdCheckOk>) { name = "ResetPasswdCheckOk"; }
        else if constexpr (std::is_same_v<T, ResetPasswdCheckFailed>) { name = "ResetPasswdCheckFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, NewPasswdSetOk>) { name = "NewPasswdSetOk"; }
        else if constexpr (std::is_same_v<T, NewPasswordSetFailed>) { name = "NewPasswordSetFailed"; f << m.text; }
        else if constexpr (std::is_same_v<T, GetUserInfoResult>) {
          name = "GetUserInfoResult";
          f.redacted().redacted().redacted();
        }
        else if constexpr (std::is_same_v<T, CheckSecretOk>) { name = "CheckSecretOk"; f << m.text; }
        else if constexpr (std::is_same_v<T, CheckSecretFailed>) { name = "CheckSecretFailed"; f << m.text; }
        // clang-format on
        return f.done(name);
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
  return fmt::format_to(ctx.out(), "{}", debug ? ip::name(error) : ip::to_string(error));
}

fmt::format_context::iterator fmt::formatter<ip::CoreResponseMessage>::format(const ip::CoreResponseMessage& message,
                                                                              fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{}", ip::debug_string(message));
}
