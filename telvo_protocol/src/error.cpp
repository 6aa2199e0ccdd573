// The frame error's kind names, display texts and debug form.
#include "telvo_protocol/error.hpp"

#include "telvo_protocol/common/enum_text.hpp"

#include <array>

namespace telvo_protocol {
namespace {

// The texts are picked by position, so their order must match the enumerators and the names in
// kind_name. A new kind needs an entry at the same place in both tables.
std::string_view display_text(FrameError::Kind kind) noexcept {
  static constexpr auto kTexts = std::to_array<std::string_view>(
      {"size error:", "Header's Mask Not Set!", "Need Group Info!", "Address Parse Error", "Cryption Error",
       "Please provide Sequence Number", "Header ID is not valid", "Please provide group id",
       "Invalid packet data error"});
  return enum_text::text(kTexts, kind, "unknown frame error");
}

}  // namespace

std::string_view kind_name(FrameError::Kind kind) noexcept {
  static constexpr auto kNames =
      std::to_array<std::string_view>({"SizeError", "MaskNotSet", "NeedGroupInfo", "AddressParseError", "CryptionError",
                                       "NeedSequenceNumber", "HeaderIdError", "NeedGroupId", "InvalidPacketData"});
  return enum_text::text(kNames, kind, "Unknown");
}

// Both string forms go through the formatter below, so a changed text shows up alike in to_string,
// in debug_string and in direct fmt calls.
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
  // SizeError is the one kind printed with a number. Size 7 gives "SizeError(7)" in debug form and
  // "size error:7" for display, with no space because the table's text ends at the colon.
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
