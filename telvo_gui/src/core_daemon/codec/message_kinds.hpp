#pragma once
// The table of the frame protocol's message kinds: one row each. A row holds the kind's action
// code, its name, its direction, its parameters (the struct's members in wire order), the rule
// decoding uses to accept its parameter count and, for a request, the answer the daemon gives
// when it cannot pass the request on to the SDK. The encoder, the decoder, the debug text, the
// daemon's failed answer and the IPC client's request words all read the rows. A new kind is one
// struct, one alternative in its direction's message variant and one row here. The checks below
// the table refuse to compile a table that leaves out a kind, or that gives a code twice.
#include "core_daemon/codec/inner_protocol.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace telvo_gui::core_daemon::inner_protocol {

enum class Direction : std::uint8_t {
  Request,   // window to daemon: an alternative of CoreRequestMessage
  Response,  // daemon to window: an alternative of CoreResponseMessage
};

// How many parameters decoding accepts for a code.
enum class Accepts : std::uint8_t {
  Nothing,       // none: the frame is 4 bytes, without a count
  Exactly,       // the count is the number of fields
  AtLeast,       // at least the fields; those after them are read but ignored
  OptionalText,  // any count: the first text, if there is one, is the one optional field
};

// The value types a field may have, and how each travels: a text as its bytes; a boolean as one
// byte, 2 for true and 1 for false; a number big-endian at its width. An optional text is the
// whole parameter list of its kind: no parameter for none, one text for some.
template <class V>
concept WireValue =
    std::is_same_v<V, std::string> || std::is_same_v<V, std::optional<std::string>> || std::is_same_v<V, bool> ||
    std::is_same_v<V, std::uint8_t> || std::is_same_v<V, std::uint16_t> || std::is_same_v<V, std::uint64_t>;

// One parameter: the member that holds it and the member's name, for texts that name the value
// (the IPC client's usage). A redacted field prints as <redacted> in the debug text.
template <class Message, WireValue Value>
struct Field {
  using message_type = Message;
  using value_type = Value;
  Value Message::*member;
  std::string_view name;
  bool redacted = false;
};

template <class Message, WireValue Value>
constexpr Field<Message, Value> field(Value Message::*member, std::string_view name) {
  return {member, name, false};
}
template <class Message, WireValue Value>
constexpr Field<Message, Value> redacted_field(Value Message::*member, std::string_view name) {
  return {member, name, true};
}

// The daemon's answer to a request it could not pass on; null for a kind that has none.
template <class Request>
using FailedAnswer = std::optional<CoreResponseMessage> (*)(const Request&);

// One row.
template <Direction D, class Message, class... Fields>
struct MessageKind {
  using message_type = Message;
  static constexpr Direction direction = D;
  std::uint8_t code;
  std::string_view name;
  Accepts accepts;
  std::tuple<Fields...> fields;
  FailedAnswer<Message> failed = nullptr;  // requests only
};

template <class Message, class... Fields>
constexpr MessageKind<Direction::Request, Message, Fields...> request_kind(std::uint8_t code, std::string_view name,
                                                                           Accepts accepts,
                                                                           FailedAnswer<Message> failed,
                                                                           Fields... fields) {
  static_assert((std::is_same_v<typename Fields::message_type, Message> && ...), "a field of another kind");
  return {code, name, accepts, {fields...}, failed};
}

template <class Message, class... Fields>
constexpr MessageKind<Direction::Response, Message, Fields...> response_kind(std::uint8_t code, std::string_view name,
                                                                             Accepts accepts, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::message_type, Message> && ...), "a field of another kind");
  return {code, name, accepts, {fields...}, nullptr};
}

// Every kind, in action-code order: a kind's code is its place in the table plus one.
inline constexpr auto kMessageKinds = [] {
  namespace rq = request;
  namespace rs = response;
  using A = Accepts;
  using Answer = std::optional<CoreResponseMessage>;
  // clang-format off
  return std::tuple{
      request_kind<rq::Auth>(1, "Auth", A::Exactly,
          [](const rq::Auth& r) -> Answer { return rs::AuthFailed{r.username}; },
          field(&rq::Auth::username, "username")),
      request_kind<rq::Init>(2, "Init", A::Exactly,
          [](const rq::Init&) -> Answer { return rs::InitFailed{"init texts must not hold a NUL byte"}; },
          field(&rq::Init::platform, "platform"), field(&rq::Init::device_name, "device_name"),
          field(&rq::Init::uuid, "uuid"), field(&rq::Init::client_version, "client_version"),
          field(&rq::Init::is_en, "is_en")),
      request_kind<rq::Login>(3, "Login", A::Exactly,
          [](const rq::Login& r) -> Answer { return rs::LoginFailed{r.username}; },
          field(&rq::Login::username, "username"), field(&rq::Login::password, "password")),
      request_kind<rq::Connect>(4, "Connect", A::Nothing,
          [](const rq::Connect&) -> Answer { return rs::ConnectFailed{}; }),
      response_kind<rs::InitOk>(5, "InitOk", A::Exactly, field(&rs::InitOk::text, "text")),
      response_kind<rs::InitFailed>(6, "InitFailed", A::Exactly, field(&rs::InitFailed::text, "text")),
      response_kind<rs::AuthOk>(7, "AuthOk", A::Exactly, field(&rs::AuthOk::text, "text")),
      response_kind<rs::AuthFailed>(8, "AuthFailed", A::Exactly, field(&rs::AuthFailed::text, "text")),
      response_kind<rs::LoginOk>(9, "LoginOk", A::Exactly, field(&rs::LoginOk::text, "text")),
      response_kind<rs::LoginFailed>(10, "LoginFailed", A::Exactly, field(&rs::LoginFailed::text, "text")),
      response_kind<rs::ConnectOk>(11, "ConnectOk", A::Nothing),
      response_kind<rs::ConnectFailed>(12, "ConnectFailed", A::Nothing),
      response_kind<rs::KeepAlive>(13, "KeepAlive", A::Exactly,
          field(&rs::KeepAlive::bytes_sent, "bytes_sent"), field(&rs::KeepAlive::bytes_received, "bytes_received"),
          field(&rs::KeepAlive::status, "status")),
      response_kind<rs::ErrorMessage>(14, "ErrorMessage", A::Exactly,
          field(&rs::ErrorMessage::code, "code"), field(&rs::ErrorMessage::text, "text")),
      request_kind<rq::Disconnect>(15, "Disconnect", A::Nothing,
          [](const rq::Disconnect&) -> Answer { return rs::DisconnectResult{false}; }),
      response_kind<rs::DisconnectResult>(16, "DisconnectResult", A::Exactly, field(&rs::DisconnectResult::ok, "ok")),
      request_kind<rq::SignupSendCode>(17, "SignupSendCode", A::AtLeast,
          [](const rq::SignupSendCode&) -> Answer { return rs::SignupCodeSendFailed{}; },
          field(&rq::SignupSendCode::group_name, "group_name"),
          field(&rq::SignupSendCode::phone_number, "phone_number")),
      response_kind<rs::SignupCodeSendOk>(18, "SignupCodeSendOk", A::Nothing),
      request_kind<rq::SignupCodeCheck>(19, "SignupCodeCheck", A::AtLeast,
          [](const rq::SignupCodeCheck&) -> Answer { return rs::SignupCodeCheckFailed{}; },
          field(&rq::SignupCodeCheck::group_name, "group_name"),
          field(&rq::SignupCodeCheck::phone_number, "phone_number"), field(&rq::SignupCodeCheck::code, "code")),
      response_kind<rs::SignupCodeCheckOk>(20, "SignupCodeCheckOk", A::Nothing),
      request_kind<rq::Signup>(21, "Signup", A::AtLeast,
          [](const rq::Signup&) -> Answer { return rs::SignupFailed{}; },
          field(&rq::Signup::group_name, "group_name"), field(&rq::Signup::phone_number, "phone_number"),
          field(&rq::Signup::password, "password"), field(&rq::Signup::name, "name"),
          field(&rq::Signup::comment, "comment")),
      response_kind<rs::SignupOk>(22, "SignupOk", A::Nothing),
      response_kind<rs::SignupCodeSendFailed>(23, "SignupCodeSendFailed", A::OptionalText,
          field(&rs::SignupCodeSendFailed::text, "text")),
      response_kind<rs::SignupCodeCheckFailed>(24, "SignupCodeCheckFailed", A::OptionalText,
          field(&rs::SignupCodeCheckFailed::text, "text")),
      response_kind<rs::SignupFailed>(25, "SignupFailed", A::OptionalText, field(&rs::SignupFailed::text, "text")),
      request_kind<rq::ResetPasswdSend>(26, "ResetPasswdSend", A::AtLeast,
          [](const rq::ResetPasswdSend&) -> Answer { return rs::ResetPasswdSendFailed{}; },
          field(&rq::ResetPasswdSend::username, "username")),
      response_kind<rs::ResetPasswdSendOk>(27, "ResetPasswdSendOk", A::Nothing),
      request_kind<rq::ResetPasswdCheck>(28, "ResetPasswdCheck", A::AtLeast,
          [](const rq::ResetPasswdCheck&) -> Answer { return rs::ResetPasswdCheckFailed{}; },
          field(&rq::ResetPasswdCheck::username, "username"), field(&rq::ResetPasswdCheck::code, "code")),
      response_kind<rs::ResetPasswdCheckOk>(29, "ResetPasswdCheckOk", A::Nothing),
      response_kind<rs::ResetPasswdSendFailed>(30, "ResetPasswdSendFailed", A::OptionalText,
          field(&rs::ResetPasswdSendFailed::text, "text")),
      response_kind<rs::ResetPasswdCheckFailed>(31, "ResetPasswdCheckFailed", A::OptionalText,
          field(&rs::ResetPasswdCheckFailed::text, "text")),
      request_kind<rq::NewPasswdSet>(32, "NewPasswdSet", A::AtLeast,
          [](const rq::NewPasswdSet&) -> Answer { return rs::NewPasswordSetFailed{}; },
          field(&rq::NewPasswdSet::username, "username"), field(&rq::NewPasswdSet::new_password, "new_password")),
      response_kind<rs::NewPasswordSetFailed>(33, "NewPasswordSetFailed", A::OptionalText,
          field(&rs::NewPasswordSetFailed::text, "text")),
      response_kind<rs::NewPasswdSetOk>(34, "NewPasswdSetOk", A::Nothing),
      // The SDK call behind it gives no result: nothing is answered, refused or not.
      request_kind<rq::SetDeviceKey>(35, "SetDeviceKey", A::AtLeast, nullptr,
          field(&rq::SetDeviceKey::device_key, "device_key")),
      // Answered by the daemon itself, with the saved record or not at all.
      request_kind<rq::GetUserInfo>(36, "GetUserInfo", A::Nothing, nullptr),
      // The saved user record: its values never reach a log line.
      response_kind<rs::GetUserInfoResult>(37, "GetUserInfoResult", A::AtLeast,
          redacted_field(&rs::GetUserInfoResult::username, "username"),
          redacted_field(&rs::GetUserInfoResult::secret, "secret"),
          redacted_field(&rs::GetUserInfoResult::pubkey, "pubkey")),
      request_kind<rq::CheckSecret>(38, "CheckSecret", A::AtLeast,
          [](const rq::CheckSecret& r) -> Answer { return rs::CheckSecretFailed{r.username}; },
          field(&rq::CheckSecret::username, "username"), field(&rq::CheckSecret::secret, "secret"),
          field(&rq::CheckSecret::device_key, "device_key")),
      response_kind<rs::CheckSecretOk>(39, "CheckSecretOk", A::AtLeast, field(&rs::CheckSecretOk::text, "text")),
      response_kind<rs::CheckSecretFailed>(40, "CheckSecretFailed", A::Exactly,
          field(&rs::CheckSecretFailed::text, "text")),
  };
  // clang-format on
}();

inline constexpr std::size_t kKindCount = std::tuple_size_v<decltype(kMessageKinds)>;
// The highest action code; every code from 1 to it is a kind.
inline constexpr std::uint8_t kLastCode = static_cast<std::uint8_t>(kKindCount);

// Calls `f` with every row, in code order.
template <class F>
constexpr void for_each_kind(F&& f) {
  std::apply([&](const auto&... kind) { (f(kind), ...); }, kMessageKinds);
}

template <class Kind>
using message_of = typename std::remove_cvref_t<Kind>::message_type;

namespace message_kinds_detail {

template <class T>
constexpr std::size_t rows_of() {
  std::size_t n = 0;
  for_each_kind([&](const auto& kind) { n += std::is_same_v<message_of<decltype(kind)>, T> ? 1 : 0; });
  return n;
}

// The direction of T's row, when T has exactly one.
template <class T>
constexpr bool one_row_of(Direction direction) {
  bool right = false;
  for_each_kind([&](const auto& kind) {
    if (std::is_same_v<message_of<decltype(kind)>, T>)
      right = std::remove_cvref_t<decltype(kind)>::direction == direction;
  });
  return right && rows_of<T>() == 1;
}

template <class T>
constexpr std::size_t index_of() {
  std::size_t i = 0;
  std::size_t found = kKindCount;
  for_each_kind([&](const auto& kind) {
    if (std::is_same_v<message_of<decltype(kind)>, T>) found = i;
    ++i;
  });
  return found;
}

// Each alternative of the variant has one row, of that direction.
template <Direction D, class Variant>
struct CoveredOnce;
template <Direction D, class... Messages>
struct CoveredOnce<D, std::variant<Messages...>> {
  static constexpr bool value = (one_row_of<Messages>(D) && ...);
  static constexpr std::size_t count = sizeof...(Messages);
};

template <class Kind>
constexpr bool fields_fit_the_rule(const Kind& kind) {
  constexpr std::size_t n = std::tuple_size_v<decltype(Kind::fields)>;
  constexpr bool optional_text = [] {
    if constexpr (n == 1) {
      return std::is_same_v<typename std::tuple_element_t<0, decltype(Kind::fields)>::value_type,
                            std::optional<std::string>>;
    } else {
      return false;
    }
  }();
  constexpr bool any_optional = [] {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::is_same_v<typename std::tuple_element_t<I, decltype(Kind::fields)>::value_type,
                             std::optional<std::string>> ||
              ... || false);
    }
    (std::make_index_sequence<n>{});
  }();
  switch (kind.accepts) {
    case Accepts::Nothing:
      return n == 0;
    case Accepts::OptionalText:
      return optional_text;
    case Accepts::Exactly:
    case Accepts::AtLeast:
      return n > 0 && n <= 255 && !any_optional;
  }
  return false;
}

// T is brace-initialised from values of these types, member by member.
template <class T, class... Values>
concept InitialisedBy = requires(Values... values) {
  T{values...};
};

// The row's fields are T's members, all of them: T takes their values in order and no value of
// one more member of a type a field may have.
template <class Kind>
constexpr bool fields_are_the_members() {
  using T = typename Kind::message_type;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    using Fields = decltype(Kind::fields);
    auto takes = []<class... More>() {
      return InitialisedBy<T, typename std::tuple_element_t<I, Fields>::value_type..., More...>;
    };
    const bool one_more = takes.template operator()<std::string>() ||
                          takes.template operator()<std::optional<std::string>>() ||
                          takes.template operator()<bool>() || takes.template operator()<std::uint8_t>() ||
                          takes.template operator()<std::uint16_t>() || takes.template operator()<std::uint64_t>();
    return takes.template operator()<>() && !one_more;
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(Kind::fields)>>{});
}

}  // namespace message_kinds_detail

// The row of kind T.
template <class T>
inline constexpr const auto& kKind = std::get<message_kinds_detail::index_of<T>()>(kMessageKinds);

static_assert(
    [] {
      std::size_t expected = 1;
      bool in_order = true;
      for_each_kind([&](const auto& kind) { in_order = in_order && kind.code == expected++; });
      return in_order;
    }(),
    "the rows are in action-code order from 1: each code once, none left out");
static_assert(message_kinds_detail::CoveredOnce<Direction::Request, CoreRequestMessage::variant>::value,
              "each request kind has one row, a request row");
static_assert(message_kinds_detail::CoveredOnce<Direction::Response, CoreResponseMessage::variant>::value,
              "each response kind has one row, a response row");
static_assert(message_kinds_detail::CoveredOnce<Direction::Request, CoreRequestMessage::variant>::count +
                      message_kinds_detail::CoveredOnce<Direction::Response, CoreResponseMessage::variant>::count ==
                  kKindCount,
              "every row is a kind of one of the two messages");
static_assert(
    [] {
      bool fit = true;
      for_each_kind([&](const auto& kind) { fit = fit && message_kinds_detail::fields_fit_the_rule(kind); });
      return fit;
    }(),
    "Nothing has no fields, OptionalText one optional text, Exactly and AtLeast fields without one");
static_assert(
    [] {
      bool all = true;
      for_each_kind([&](const auto& kind) {
        all = all && message_kinds_detail::fields_are_the_members<std::remove_cvref_t<decltype(kind)>>();
      });
      return all;
    }(),
    "a row names every member of its kind, in declaration order: a member left out would never travel");
static_assert(
    [] {
      std::array<std::string_view, kKindCount> names{};
      std::size_t i = 0;
      for_each_kind([&](const auto& kind) { names[i++] = kind.name; });
      for (std::size_t a = 0; a < names.size(); ++a) {
        for (std::size_t b = a + 1; b < names.size(); ++b) {
          if (names[a] == names[b]) return false;
        }
      }
      return true;
    }(),
    "each kind has a name of its own (the debug text and the IPC client's words go by it)");

}  // namespace telvo_gui::core_daemon::inner_protocol
