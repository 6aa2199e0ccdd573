#pragma once
// What a network device of the calling thread's namespace has counted, read over route netlink
// (getifaddrs), so a test can tell how many writes a TUN device took: the kernel counts one
// received packet per write, whatever number of segments a super-packet carries.
#include <cstdint>
#include <optional>
#include <string_view>

namespace testing_support {

// The packets device `name` has received; nullopt when there is no such device.
std::optional<std::uint64_t> received_packets(std::string_view name);

}  // namespace testing_support
