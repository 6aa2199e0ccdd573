#pragma once
// Error types print two ways: "{}" gives the display text, "{:?}" the debug form. A formatter
// specialisation derives from this and reads `debug` in its format().
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace telvo_protocol {

struct DisplayOrDebugFormat {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format: only {} and {:?}");
    return it;
  }
};

// Appends `text` in double quotes as a debug form shows it: quote, backslash, LF, CR and tab
// escaped, other control bytes as \u{hex}, every other byte as it is.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace telvo_protocol
