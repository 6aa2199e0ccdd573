#pragma once
// The SDK's own error value: a kind that names the failure and the text the host or the log
// reads for it. Frame-layer faults carry the frame error's display text; the session engine's
// drop log lines print the debug form.
#include "telvo_protocol/common/format.hpp"
#include "telvo_protocol/error.hpp"

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <string_view>

namespace vmsdk {

// Which device text given to vmCreateSDK failed; each names itself in the failure text.
enum class DeviceText : unsigned char { Platform, DeviceName, Uuid, ClientVersion };
constexpr DeviceText last_enumerator(DeviceText) noexcept {
  return DeviceText::ClientVersion;
}

// Which base64 key of a registration reply failed to decode.
enum class ReplyKey : unsigned char { Rkey, Dkey, Tkey };
constexpr ReplyKey last_enumerator(ReplyKey) noexcept {
  return ReplyKey::Tkey;
}

class Error {
 public:
  enum class Kind : unsigned char {
    Other,
    FrameError,
    // Start-up (SDK::init).
    BadText,         // "<which> error: null pointer" or "<which> error: <UTF-8 fault>"
    RuntimeStart,    // "failed to build the async runtime: <cause>"
    SocketCreate,    // "failed to create udp socket: <cause>"
    NonblockingSet,  // "Nonblocking set error: <cause>"
    SocketClone,     // "try clone udp socket error: <cause>"
    PollCreate,      // "Poll create error: <cause>"
    PollRegister,    // "poll register error: <cause>"
    ThreadStart,     // "failed to start an SDK thread: <cause>"
    StartUp,         // "SDK start-up failed: <cause>"
    // An account-API URL that cannot be sent to.
    InvalidUrl,         // the URL parser's own reason
    UnsupportedScheme,  // "scheme <scheme> is neither https nor http"
    UnusableHost,       // "the URL has no usable host"
    MissingHost,        // "the URL has no host"
    UnusablePort,       // "the URL's port is not usable"
    // A registration reply that cannot be used.
    FieldNotFound,    // "Field Not Found: \"<key>\""
    FieldTypeError,   // "Field Type Error: \"<key>\""
    KeyFormat,        // "rkey format error:<cause>", "dkey format error:<cause>", "tkey format error: <cause>"
    KeyDecrypt,       // the RSA reader's own text
    NonceConversion,  // the nonce reader's own text
    PopConvert,       // "Pop Convert Error: <cause>"
    IpInfoConvert,    // "IpInfo Convert Error:<cause>"
  };
  friend constexpr Kind last_enumerator(Kind) noexcept { return Kind::IpInfoConvert; }

  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }
  static Error frame(const telvo_protocol::FrameError& error);

  // `fault` is "null pointer" or what the UTF-8 check found.
  static Error bad_text(DeviceText which, std::string_view fault);
  static Error runtime_start(std::string_view cause);
  static Error socket_create(std::string_view cause);
  static Error nonblocking_set(std::string_view cause);
  static Error socket_clone(std::string_view cause);
  static Error poll_create(std::string_view cause);
  static Error poll_register(std::string_view cause);
  static Error thread_start(std::string_view cause);
  static Error start_up(std::string_view cause);

  static Error invalid_url(std::string reason) { return Error(Kind::InvalidUrl, std::move(reason)); }
  static Error unsupported_scheme(std::string_view scheme);
  static Error unusable_host();
  static Error missing_host();
  static Error unusable_port();

  static Error field_not_found(std::string_view key);
  static Error field_type_error(std::string_view key);
  static Error key_format(ReplyKey key, std::string_view cause);
  static Error key_decrypt(std::string text) { return Error(Kind::KeyDecrypt, std::move(text)); }
  static Error nonce_conversion(std::string text) { return Error(Kind::NonceConversion, std::move(text)); }
  static Error pop_convert(std::string_view cause);
  static Error ipinfo_convert(std::string_view cause);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The kind's own name, e.g. "Other", "FrameError" or "SocketCreate".
std::string_view kind_name(Error::Kind kind) noexcept;
// The display text: the carried text alone.
const std::string& to_string(const Error& error) noexcept;
// The debug form: the variant name, then the text quoted in parentheses, e.g.
// Other("Invalid session") or FrameError("size error:13"). Quotes, backslashes and control
// characters inside the text are escaped so the form stays one readable token.
std::string debug_string(const Error& error);
// The display text, so that test assertions can print a failure as they printed its text.
std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace vmsdk

// "{}" gives the display text, "{:?}" the debug form.
template <>
struct fmt::formatter<vmsdk::Error> : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(const vmsdk::Error& error, fmt::format_context& ctx) const;
};
