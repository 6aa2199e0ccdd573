#pragma once
// The daemon's policy-routing rule sends marked packets around the tunnel, so every socket the
// engine opens carries the process's mark before it binds or connects: otherwise its own
// datagrams, account requests and DNS queries would be routed into the tunnel they serve.
// Header-only, so the DNS client still builds on its own (its fuzz targets) without the SDK.
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/socket_mark.hpp"

#include <atomic>
#include <cstdint>
#include <system_error>

namespace vmsdk {

// A refused mark (no CAP_NET_ADMIN) leaves the socket unmarked but usable, as it always was.
// Every socket of the host is refused alike, so only the first refusal is logged.
inline void mark_socket(int fd) noexcept {
  const std::uint32_t mark = telvo_protocol::socket_mark::process_mark();
  const auto applied = telvo_protocol::socket_mark::apply(fd, mark);
  if (applied) return;
  static std::atomic<bool> told{false};
  if (told.exchange(true, std::memory_order_relaxed)) return;
  try {
    telvo_protocol::log::target("vmsdk").warn("socket mark {:#x} refused ({}); sockets stay unmarked", mark,
                                              std::system_category().message(applied.error()));
  } catch (...) {
    // No memory for the line: the socket matters, not the line.
  }
}

}  // namespace vmsdk
