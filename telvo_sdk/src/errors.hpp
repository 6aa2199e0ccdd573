#pragma once
// The SDK's own error value: either a frame-layer fault (carrying the frame error's display
// text) or any other fault with its text. Used where the engine reports why it dropped input.
#include "telvo_protocol/common/format.hpp"
#include "telvo_protocol/error.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vmsdk {

class Error {
 public:
  enum class Kind : unsigned char { Other, FrameError };

  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }
  static Error frame(const telvo_protocol::FrameError& error);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "Other" or "FrameError".
std::string_view kind_name(Error::Kind kind) noexcept;
// The display text: the carried text alone.
const std::string& to_string(const Error& error) noexcept;
// The debug form: the variant name, then the text quoted in parentheses, e.g.
// Other("Invalid session") or FrameError("size error:13"). Quotes, backslashes and control
// characters inside the text are escaped so the form stays one readable token.
std::string debug_string(const Error& error);

}  // namespace vmsdk

// "{}" gives the display text, "{:?}" the debug form.
template <>
struct fmt::formatter<vmsdk::Error> : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(const vmsdk::Error& error, fmt::format_context& ctx) const;
};
