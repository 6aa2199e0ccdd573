// The queues' failure texts.
#include "common/channel.hpp"

#include "telvo_protocol/common/enum_text.hpp"

#include <array>

namespace vmsdk {

std::string_view to_string(SendFailure failure) noexcept {
  // Texts stand in SendFailure's order, Full (0) then Closed (1); reordering the enum means
  // reordering them too.
  static constexpr auto kTexts = std::to_array<std::string_view>({"no available capacity", "channel closed"});
  return telvo_protocol::enum_text::text(kTexts, failure, "channel closed");
}

std::string_view to_string(ReceiveFailure failure) noexcept {
  // Same pairing for ReceiveFailure: Empty (0), then Closed (1). The views point at string
  // literals, so no caller has to keep storage alive.
  static constexpr auto kTexts =
      std::to_array<std::string_view>({"receiving on an empty channel", "receiving on a closed channel"});
  return telvo_protocol::enum_text::text(kTexts, failure, "receiving on a closed channel");
}

}  // namespace vmsdk
