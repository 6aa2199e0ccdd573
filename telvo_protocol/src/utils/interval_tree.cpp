// The interval tree's error text, and the explicit instantiation of the IPv4 tree.
#include "telvo_protocol/utils/interval_tree.hpp"

#include "telvo_protocol/common/enum_text.hpp"

#include <array>

namespace telvo_protocol::utils::interval_tree {

std::string_view to_string(TreeError error) noexcept {
  static constexpr auto kTexts = std::to_array<std::string_view>({"invalid tree"});
  return enum_text::text(kTexts, error, "invalid tree");
}

template class IntervalTree<std::uint32_t, std::uint8_t>;

}  // namespace telvo_protocol::utils::interval_tree
