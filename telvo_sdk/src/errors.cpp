// The SDK error's constructors with their texts, the kind names and the debug form.
#include "errors.hpp"

#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/common/format.hpp"

#include <fmt/format.h>

#include <array>
#include <ostream>

namespace vmsdk {

namespace {

// Neither side gets a separator added, so a prefix that wants a space before the cause must carry
// it itself: "uuid error: " and "null pointer" give "uuid error: null pointer". Reserving both
// sizes up front means the two appends never have to reallocate.
std::string joined(std::string_view prefix, std::string_view cause) {
  std::string text;
  text.reserve(prefix.size() + cause.size());
  text.append(prefix);
  text.append(cause);
  return text;
}

std::string_view device_text_prefix(DeviceText which) noexcept {
  // The entries stand in the order of DeviceText's enumerators, so Uuid, value 2, pairs with "uuid
  // error: ". A new or moved enumerator needs the same change here. The array is static, so the
  // returned view stays valid after the call.
  static constexpr auto kPrefixes = std::to_array<std::string_view>(
      {"platform string error: ", "device name error: ", "uuid error: ", "client_version error: "});
  return telvo_protocol::enum_text::text(kPrefixes, which, "device text error: ");
}

// Only the tkey's prefix has a space before the cause: the texts are the ones hosts have seen.
std::string_view reply_key_prefix(ReplyKey key) noexcept {
  static constexpr auto kPrefixes =
      std::to_array<std::string_view>({"rkey format error:", "dkey format error:", "tkey format error: "});
  return telvo_protocol::enum_text::text(kPrefixes, key, "key format error:");
}

}  // namespace

// The error owns its text as a string and so does not depend on the frame error's lifetime; which
// frame fault it was survives only in that text.
Error Error::frame(const telvo_protocol::FrameError& error) {
  return Error(Kind::FrameError, telvo_protocol::to_string(error));
}

// The prefix says which input failed, since the kind is BadText for all four device texts.
Error Error::bad_text(DeviceText which, std::string_view fault) {
  return Error(Kind::BadText, joined(device_text_prefix(which), fault));
}
Error Error::runtime_start(std::string_view cause) {
  return Error(Kind::RuntimeStart, joined("failed to build the async runtime: ", cause));
}
Error Error::socket_create(std::string_view cause) {
  return Error(Kind::SocketCreate, joined("failed to create udp socket: ", cause));
}
Error Error::nonblocking_set(std::string_view cause) {
  return Error(Kind::NonblockingSet, joined("Nonblocking set error: ", cause));
}
Error Error::socket_clone(std::string_view cause) {
  return Error(Kind::SocketClone, joined("try clone udp socket error: ", cause));
}
Error Error::poll_create(std::string_view cause) {
  return Error(Kind::PollCreate, joined("Poll create error: ", cause));
}
Error Error::poll_register(std::string_view cause) {
  return Error(Kind::PollRegister, joined("poll register error: ", cause));
}
Error Error::thread_start(std::string_view cause) {
  return Error(Kind::ThreadStart, joined("failed to start an SDK thread: ", cause));
}
Error Error::start_up(std::string_view cause) {
  return Error(Kind::StartUp, joined("SDK start-up failed: ", cause));
}

// The text is built before the return, so a caller may pass a temporary, as parse_target does.
Error Error::unsupported_scheme(std::string_view scheme) {
  return Error(Kind::UnsupportedScheme, fmt::format("scheme {} is neither https nor http", scheme));
}
Error Error::unusable_host() { return Error(Kind::UnusableHost, "the URL has no usable host"); }
Error Error::missing_host() { return Error(Kind::MissingHost, "the URL has no host"); }
// parse_target gives this for a port that is written but empty or zero; an absent port falls back
// to 443 or 80 instead.
Error Error::unusable_port() { return Error(Kind::UnusablePort, "the URL's port is not usable"); }

// The key goes between the quotes as it is. The debug form then escapes those quotes, so key
// "rkey" reads FieldNotFound("Field Not Found: \"rkey\"").
Error Error::field_not_found(std::string_view key) {
  return Error(Kind::FieldNotFound, fmt::format("Field Not Found: \"{}\"", key));
}
Error Error::field_type_error(std::string_view key) {
  return Error(Kind::FieldTypeError, fmt::format("Field Type Error: \"{}\"", key));
}
Error Error::key_format(ReplyKey key, std::string_view cause) {
  return Error(Kind::KeyFormat, joined(reply_key_prefix(key), cause));
}
Error Error::pop_convert(std::string_view cause) {
  return Error(Kind::PopConvert, joined("Pop Convert Error: ", cause));
}
// Unlike pop_convert, no space follows the colon, so the cause stands directly against it.
Error Error::ipinfo_convert(std::string_view cause) {
  return Error(Kind::IpInfoConvert, joined("IpInfo Convert Error:", cause));
}

std::string_view kind_name(Error::Kind kind) noexcept {
  // Same order as Error::Kind, counted from zero: FieldNotFound is 16 in both. An enumerator
  // inserted in the middle without its name here would shift every later name by one.
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"Other",           "FrameError",    "BadText",           "RuntimeStart", "SocketCreate",
       "NonblockingSet",  "SocketClone",   "PollCreate",        "PollRegister", "ThreadStart",
       "StartUp",         "InvalidUrl",    "UnsupportedScheme", "UnusableHost", "MissingHost",
       "UnusablePort",    "FieldNotFound", "FieldTypeError",    "KeyFormat",    "KeyDecrypt",
       "NonceConversion", "PopConvert",    "IpInfoConvert"});
  return telvo_protocol::enum_text::text(kNames, kind, "Other");
}

// The reference points into `error`, so copy the text if it must outlive that object.
const std::string& to_string(const Error& error) noexcept {
  return error.text();
}

std::string debug_string(const Error& error) {
  std::string out(kind_name(error.kind()));
  out += '(';
  telvo_protocol::append_debug_quoted(out, error.text());
  out += ')';
  return out;
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

}  // namespace vmsdk

fmt::format_context::iterator fmt::formatter<vmsdk::Error>::format(const vmsdk::Error& error,
                                                                   fmt::format_context& ctx) const {
  // The text is passed as an argument, not as the format string, so braces in a cause are printed
  // rather than read as placeholders.
  if (debug) return fmt::format_to(ctx.out(), "{}", vmsdk::debug_string(error));
  return fmt::format_to(ctx.out(), "{}", error.text());
}
