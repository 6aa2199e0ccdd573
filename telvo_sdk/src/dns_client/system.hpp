#pragma once
// The system's nameservers, read from a resolv.conf file.
#include "dns_client/error.hpp"
#include "dns_client/upstream_server.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vmsdk::dns_client {

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
inline constexpr std::uint16_t kNameserverPort = 53;

// The "nameserver" lines of a resolv.conf text, in file order, each asked on `port`.
// No usable line: "No upstream servers found".
telvo_protocol::expected<std::vector<UpstreamServer>, Error> parse_resolv_conf(std::string_view text,
                                                                               std::uint16_t port = kNameserverPort);

// Reads the file whole (a blocking read on the calling thread); a missing or unreadable file, or
// one that is not UTF-8, fails with the system's or the validator's text, one over 1 MiB with
// "File too large".
telvo_protocol::expected<std::vector<UpstreamServer>, Error> default_resolvers(
    const std::string& path = kResolvConfPath, std::uint16_t port = kNameserverPort);

}  // namespace vmsdk::dns_client
