#include "errors.hpp"

#include "telvo_protocol/common/format.hpp"

#include <fmt/format.h>

namespace vmsdk {

Error Error::frame(const telvo_protocol::FrameError& error) {
  return Error(Kind::FrameError, telvo_protocol::to_string(error));
}

std::string_view kind_name(Error::Kind kind) noexcept {
  switch (kind) {
    case Error::Kind::Other:
      return "Other";
    case Error::Kind::FrameError:
      return "FrameError";
  }
  return "Other";
}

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

}  // namespace vmsdk

fmt::format_context::iterator fmt::formatter<vmsdk::Error>::format(const vmsdk::Error& error,
                                                                   fmt::format_context& ctx) const {
  if (debug) return fmt::format_to(ctx.out(), "{}", vmsdk::debug_string(error));
  return fmt::format_to(ctx.out(), "{}", error.text());
}
