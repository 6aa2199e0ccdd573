// The TUN error's kind names, display texts and debug form.
#include "telvo_protocol/tun/error.hpp"

#include "telvo_protocol/common/enum_text.hpp"

#include <array>

#include <cerrno>
#include <system_error>

namespace telvo_protocol::tun::error {
namespace {

// Io, Nul and ParseInt build their texts from what they carry.
const char* display_text(Error::Kind kind) noexcept {
  // Looked up by position, in the same order as kNames. The last three are empty because the
  // formatter handles Io, Nul and ParseInt before it turns to this table.
  static constexpr auto kTexts = std::to_array<const char*>(
      {"invalid configuration", "not implementated", "device name too long", "invalid device name", "invalid address",
       "invalid file descriptor", "unsuported network layer of operation", "invalid queues number", "", "", ""});
  return enum_text::text(kTexts, kind, "");
}

}  // namespace

Error Error::last_os_error() noexcept {
  // Reads errno at the moment of the call, so call it right after the failing system call, before
  // anything else can overwrite the value.
  return io(errno);
}

const char* kind_name(Error::Kind kind) noexcept {
  // Unlike the display table, this one has a name for every kind, including the three that carry
  // data.
  static constexpr auto kNames = std::to_array<const char*>(
      {"InvalidConfiguration", "NotImplemented", "DeviceNameTooLong", "InvalidDeviceName", "InvalidAddress",
       "InvalidFileDescriptor", "UnsupportedNetworkLayer", "InvalidQueuesNumber", "Io", "Nul", "ParseInt"});
  return enum_text::text(kNames, kind, "Unknown");
}

std::string to_string(const Error& error) {
  return fmt::format("{}", error);
}

std::string debug_string(const Error& error) {
  return fmt::format("{:?}", error);
}

}  // namespace telvo_protocol::tun::error

fmt::format_context::iterator fmt::formatter<telvo_protocol::tun::error::Error>::format(
    const telvo_protocol::tun::error::Error& error, fmt::format_context& ctx) const {
  using K = telvo_protocol::tun::error::Error::Kind;
  namespace e = telvo_protocol::tun::error;
  // Debug form shows the kind with its raw value, so error number 2 gives "Io(2)". The ParseInt
  // message is itself printed with {:?}, which quotes and escapes it.
  if (debug) {
    switch (error.kind()) {
      case K::Io:
        return fmt::format_to(ctx.out(), "Io({})", error.os_error());
      case K::Nul:
        return fmt::format_to(ctx.out(), "Nul({})", error.nul_position());
      case K::ParseInt:
        return fmt::format_to(ctx.out(), "ParseInt({:?})", error.parse_message());
      default:
        return fmt::format_to(ctx.out(), "{}", e::kind_name(error.kind()));
    }
  }
  switch (error.kind()) {
    case K::Io:
      // The system's message comes first, then the number: on Linux, error 2 reads "No such file
      // or directory (os error 2)".
      return fmt::format_to(ctx.out(), "{} (os error {})", std::system_category().message(error.os_error()),
                            error.os_error());
    case K::Nul:
      return fmt::format_to(ctx.out(), "nul byte found in provided data at position: {}", error.nul_position());
    case K::ParseInt:
      return fmt::format_to(ctx.out(), "{}", error.parse_message());
    default:
      // Kinds without data end here. A new kind that carries data needs its own case in both
      // switches, or its value is left out.
      return fmt::format_to(ctx.out(), "{}", e::display_text(error.kind()));
  }
}
