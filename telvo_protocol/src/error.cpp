// The frame error's kind names, display texts and debug form.
#include "telvo_protocol/error.hpp"

namespace telvo_protocol {
namespace {

std::string_view display_text(FrameError::Kind kind) noexcept {
  using K = FrameError::Kind;
  switch (kind) {
    case K::SizeError:
      return "size error:";
    case K::MaskNotSet:
      return "Header's Mask Not Set!";
    case K::NeedGroupInfo:
      return "Need Group Info!";
    case K::AddressParseError:
      return "Address Parse Error";
    case K::CryptionError:
      return "Cryption Error";
    case K::NeedSequenceNumber:
      return "Please provide Sequence Number";
    case K::HeaderIdError:
      return "Header ID is not valid";
    case K::NeedGroupId:
      return "Please provide group id";
    case K::InvalidPacketData:
      return "Invalid packet data error";
  }
  return "unknown frame error";
}

}  // namespace

std::string_view kind_name(FrameError::Kind kind) noexcept {
  using K = FrameError::Kind;
  switch (kind) {
    case K::SizeError:
      return "SizeError";
    case K::MaskNotSet:
      return "MaskNotSet";
    case K::NeedGroupInfo:
      return "NeedGroupInfo";
    case K::AddressParseError:
      return "AddressParseError";
    case K::CryptionError:
      return "CryptionError";
    case K::NeedSequenceNumber:
      return "NeedSequenceNumber";
    case K::HeaderIdError:
      return "HeaderIdError";
    case K::NeedGroupId:
      return "NeedGroupId";
    case K::InvalidPacketData:
      return "InvalidPacketData";
  }
  return "Unknown";
}

std::string to_string(const FrameError& error) {
  return fmt::format("{}", error);
}

std::string debug_string(const FrameError& error) {
  return fmt::format("{:?}", error);
}

}  // namespace telvo_protocol

fmt::format_context::iterator fmt::formatter<telvo_protocol::FrameError>::format(
    const telvo_protocol::FrameError& error, fmt::format_context& ctx) const {
  using K = telvo_protocol::FrameError::Kind;
  const bool sized = error.kind() == K::SizeError;
  if (debug) {
    const auto name = telvo_protocol::kind_name(error.kind());
    if (sized) return fmt::format_to(ctx.out(), "{}({})", name, error.size());
    return fmt::format_to(ctx.out(), "{}", name);
  }
  const auto text = telvo_protocol::display_text(error.kind());
  if (sized) return fmt::format_to(ctx.out(), "{}{}", text, error.size());
  return fmt::format_to(ctx.out(), "{}", text);
}
