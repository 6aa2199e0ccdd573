// The interval tree's error text, and the explicit instantiation of the IPv4 tree.
#include "telvo_protocol/utils/interval_tree.hpp"

namespace telvo_protocol::utils::interval_tree {

std::string_view to_string(TreeError error) noexcept {
  switch (error) {
    case TreeError::InvalidTree:
      return "invalid tree";
  }
  return "invalid tree";
}

template class IntervalTree<std::uint32_t, std::uint8_t>;

}  // namespace telvo_protocol::utils::interval_tree
