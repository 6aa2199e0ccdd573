#pragma once
// The error of the tunnel frame layer. It is a plain value (no allocation to make, copy or compare
// one) because it comes back from the per-packet header operations.
#include "telvo_protocol/common/format.hpp"
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace telvo_protocol {

class FrameError {
 public:
  enum class Kind : std::uint8_t {
    SizeError,
    MaskNotSet,
    NeedGroupInfo,
    AddressParseError,
    CryptionError,
    NeedSequenceNumber,
    HeaderIdError,
    NeedGroupId,
    InvalidPacketData,
  };
  friend constexpr Kind last_enumerator(Kind) noexcept { return Kind::InvalidPacketData; }

  // Implicit so that `make_unexpected(FrameError::Kind::MaskNotSet)` reads naturally. A bare
  // Kind::SizeError carries 0.
  constexpr FrameError(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  static constexpr FrameError size_error(std::size_t n) noexcept {
    FrameError e{Kind::SizeError};
    e.size_ = n;
    return e;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // The number a SizeError carries; 0 for every other variant.
  constexpr std::size_t size() const noexcept { return size_; }

  bool operator==(const FrameError&) const = default;

 private:
  Kind kind_;
  std::size_t size_ = 0;
};

// The variant's name, e.g. "MaskNotSet".
std::string_view kind_name(FrameError::Kind kind) noexcept;

// The display text: "size error:13", "Header's Mask Not Set!", ...
std::string to_string(const FrameError& error);
// The debug form: the variant name, "SizeError(13)" for a size error.
std::string debug_string(const FrameError& error);

}  // namespace telvo_protocol

// "{}" gives the display text, "{:?}" the debug form; neither allocates.
template <>
struct fmt::formatter<telvo_protocol::FrameError> : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(const telvo_protocol::FrameError& error, fmt::format_context& ctx) const;
};
