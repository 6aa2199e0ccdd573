#pragma once
// The relay merges its TCP segments with the product's own coalescing, so that the merge the
// daemon writes into utun9 and the one the relay writes into its device are the same code. The
// relay's names for it.
#include "telvo_protocol/tun/tcp_coalesce.hpp"

#include <cstddef>

namespace testing_support::tcp_coalesce {

using namespace telvo_protocol::tun::virtio_net;
using namespace telvo_protocol::tun::tcp_coalesce;
constexpr std::size_t kVirtioHeaderLength = telvo_protocol::tun::kVirtioHeaderSize;

}  // namespace testing_support::tcp_coalesce
