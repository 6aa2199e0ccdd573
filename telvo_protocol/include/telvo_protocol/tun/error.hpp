#pragma once
// The error of the TUN device module. Only Io, Nul, DeviceNameTooLong and InvalidQueuesNumber come
// out of the device code; the other kinds exist so callers can share one error type for TUN setup.
#include <fmt/format.h>
#include "telvo_protocol/common/format.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace telvo_protocol::tun::error {

class Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidConfiguration,
    NotImplemented,
    DeviceNameTooLong,
    InvalidDeviceName,
    InvalidAddress,
    InvalidFileDescriptor,
    UnsupportedNetworkLayer,
    InvalidQueuesNumber,
    Io,
    Nul,
    ParseInt,
  };
  friend constexpr Kind last_enumerator(Kind) noexcept { return Kind::ParseInt; }

  // Implicit so that `make_unexpected(Error::Kind::DeviceNameTooLong)` reads naturally.
  Error(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  // An operating-system failure, carrying its errno.
  static Error io(int os_error) noexcept {
    Error e{Kind::Io};
    e.number_ = static_cast<std::size_t>(os_error);
    return e;
  }
  // The errno of the failing call right now.
  static Error last_os_error() noexcept;
  // A NUL byte in the interface name, at byte `position`.
  static Error nul(std::size_t position) noexcept {
    Error e{Kind::Nul};
    e.number_ = position;
    return e;
  }
  static Error parse_int(std::string message) {
    Error e{Kind::ParseInt};
    e.message_ = std::move(message);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The errno of an Io error; 0 otherwise.
  int os_error() const noexcept { return kind_ == Kind::Io ? static_cast<int>(number_) : 0; }
  // The byte position of a Nul error; 0 otherwise.
  std::size_t nul_position() const noexcept { return kind_ == Kind::Nul ? number_ : 0; }
  // The wrapped parse message of a ParseInt error; empty otherwise.
  const std::string& parse_message() const noexcept { return message_; }

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::size_t number_ = 0;
  std::string message_;
};

// The variant's name, e.g. "DeviceNameTooLong".
const char* kind_name(Error::Kind kind) noexcept;

// The display text: "device name too long", "Operation not permitted (os error 1)", ...
std::string to_string(const Error& error);
// The debug form: the variant name with its payload, e.g. "Io(1)", "Nul(3)".
std::string debug_string(const Error& error);

}  // namespace telvo_protocol::tun::error

template <>
struct fmt::formatter<telvo_protocol::tun::error::Error> : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(const telvo_protocol::tun::error::Error& error, fmt::format_context& ctx) const;
};
