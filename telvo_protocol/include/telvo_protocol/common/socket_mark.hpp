#pragma once
// The one socket mark (SO_MARK) the client engine puts on every socket it opens, and that the
// daemon's policy-routing rule matches: marked packets are routed as if the tunnel were not there,
// so the engine's own traffic (the tunnel's datagrams, the account API, its DNS queries) can never
// loop into the tunnel. Both sides read the same setting.
#include "telvo_protocol/common/expected.hpp"

#include <cstdint>

namespace telvo_protocol::socket_mark {

inline constexpr std::uint32_t kDefault = 0x7e1f;
inline constexpr const char* kEnvironment = "TELVO_SOCKET_MARK";

// kDefault, or the value of TELVO_SOCKET_MARK (decimal or 0x-hex; 0 marks nothing), read once per
// process. A value that is not a number is ignored.
std::uint32_t process_mark() noexcept;

// Sets SO_MARK on `fd`; a mark of 0 sets nothing. The errno when the kernel refuses (EPERM for a
// process without CAP_NET_ADMIN, or CAP_NET_RAW on newer kernels).
expected<void, int> apply(int fd, std::uint32_t mark) noexcept;

}  // namespace telvo_protocol::socket_mark
