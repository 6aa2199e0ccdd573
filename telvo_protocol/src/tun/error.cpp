// The TUN error's kind names, display texts and debug form.
#include "telvo_protocol/tun/error.hpp"

#include <cerrno>
#include <system_error>

namespace telvo_protocol::tun::error {
namespace {

const char* display_text(Error::Kind kind) noexcept {
  using K = Error::Kind;
  switch (kind) {
    case K::InvalidConfiguration:
      return "invalid configuration";
    case K::NotImplemented:
      return "not implementated";
    case K::DeviceNameTooLong:
      return "device name too long";
    case K::InvalidDeviceName:
      return "invalid device name";
    case K::InvalidAddress:
      return "invalid address";
    case K::InvalidFileDescriptor:
      return "invalid file descriptor";
    case K::UnsupportedNetworkLayer:
      return "unsuported network layer of operation";
    case K::InvalidQueuesNumber:
      return "invalid queues number";
    case K::Io:
    case K::Nul:
    case K::ParseInt:
      break;
  }
  return "";
}

}  // namespace

Error Error::last_os_error() noexcept {
  return io(errno);
}

const char* kind_name(Error::Kind kind) noexcept {
  using K = Error::Kind;
  switch (kind) {
    case K::InvalidConfiguration:
      return "InvalidConfiguration";
    case K::NotImplemented:
      return "NotImplemented";
    case K::DeviceNameTooLong:
      return "DeviceNameTooLong";
    case K::InvalidDeviceName:
      return "InvalidDeviceName";
    case K::InvalidAddress:
      return "InvalidAddress";
    case K::InvalidFileDescriptor:
      return "InvalidFileDescriptor";
    case K::UnsupportedNetworkLayer:
      return "UnsupportedNetworkLayer";
    case K::InvalidQueuesNumber:
      return "InvalidQueuesNumber";
    case K::Io:
      return "Io";
    case K::Nul:
      return "Nul";
    case K::ParseInt:
      return "ParseInt";
  }
  return "Unknown";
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
      return fmt::format_to(ctx.out(), "{} (os error {})", std::system_category().message(error.os_error()),
                            error.os_error());
    case K::Nul:
      return fmt::format_to(ctx.out(), "nul byte found in provided data at position: {}", error.nul_position());
    case K::ParseInt:
      return fmt::format_to(ctx.out(), "{}", error.parse_message());
    default:
      return fmt::format_to(ctx.out(), "{}", e::display_text(error.kind()));
  }
}
