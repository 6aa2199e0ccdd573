#pragma once
// The two transports of one DNS exchange. Each call runs wholly under `exchange_timeout` (or the
// `deadline` hook) and owns its socket for that one exchange; an abandoned call (its awaiting
// task cancelled) closes it.
#include "dns_client/error.hpp"
#include "dns_client/upstream_server.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vmsdk::dns_client {

using Bytes = std::vector<std::uint8_t>;

// Largest reply read over UDP (longer datagrams are cut) and largest length a TCP reply may
// announce.
inline constexpr std::size_t kMaxReplySize = 4096;

// Completes when a time limit of the given length is up. Empty: a steady timer of that length.
// Tests supply their own, to end an exchange at the moment their peer has seen it.
using Deadline = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct AsyncBackend {
  std::chrono::milliseconds exchange_timeout{6000};
  Deadline deadline;

  // One datagram out, one in, on a socket bound to `local` and connected to the server. A
  // receive error ends the exchange at once with "Timeout".
  boost::asio::awaitable<telvo_protocol::expected<Bytes, Error>> dns_exchange_udp(boost::asio::ip::udp::endpoint local,
                                                                                  UpstreamServer server,
                                                                                  Bytes query) const;

  // RFC 1035 4.2.2 framing: two-byte big-endian length before each message. The stream is not
  // bound to `local` (kept for a uniform signature). A reply announcing more than 4096 bytes
  // fails with "Response too large".
  boost::asio::awaitable<telvo_protocol::expected<Bytes, Error>> dns_exchange_tcp(boost::asio::ip::udp::endpoint local,
                                                                                  UpstreamServer server,
                                                                                  Bytes query) const;
};

}  // namespace vmsdk::dns_client
