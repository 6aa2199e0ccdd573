#pragma once
// A tap on a test's link: what an attacker there would see leave the daemon's side in clear.
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace link_tap {

// What an attacker on the link sees: frames the daemon's side sends to one of the watched
// addresses, and its ARP and neighbour requests for them (an on-link route asks first).
class LinkTap {
 public:
  LinkTap(const std::string& link, const std::vector<std::string>& watched) {
    for (const auto& text : watched) {
      const auto address = boost::asio::ip::make_address(text);
      if (address.is_v4()) {
        v4_.push_back(address.to_v4().to_bytes());
      } else {
        v6_.push_back(address.to_v6().to_bytes());
      }
    }
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
    const int size = 4 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "no tap on " << link << ": " << std::strerror(errno);
    }
  }
  ~LinkTap() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Every DNS query (UDP or TCP to port 53) that arrives by the link, whatever its address.
  static std::unique_ptr<LinkTap> dns_queries(const std::string& link) {
    auto tap = std::make_unique<LinkTap>(link, std::vector<std::string>{});
    tap->dns_ = true;
    return tap;
  }
  LinkTap(const LinkTap&) = delete;
  LinkTap& operator=(const LinkTap&) = delete;

  // Frames of interest that arrived since the last call.
  int leaks() {
    int seen = 0;
    std::array<std::uint8_t, 2048> frame{};
    for (;;) {
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) return seen;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // this side's own
      seen += matches(std::span<const std::uint8_t>(frame.data(), static_cast<std::size_t>(n)));
    }
  }

 private:
  template <std::size_t N>
  static bool among(const std::vector<std::array<unsigned char, N>>& list, const std::uint8_t* at) {
    return std::any_of(list.begin(), list.end(), [&](const auto& a) { return std::memcmp(a.data(), at, N) == 0; });
  }
  static bool to_dns_port(unsigned protocol, const std::uint8_t* l4, std::size_t rest) {
    return (protocol == IPPROTO_UDP || protocol == IPPROTO_TCP) && rest >= 4 && (l4[2] << 8 | l4[3]) == 53;
  }
  bool matches(std::span<const std::uint8_t> frame) const {
    if (frame.size() < 14) return false;
    const unsigned type = frame[12] << 8 | frame[13];
    const std::uint8_t* l3 = frame.data() + 14;
    const std::size_t rest = frame.size() - 14;
    if (dns_) {
      if (type == ETH_P_IP && rest >= 20) {
        const std::size_t header = static_cast<std::size_t>(l3[0] & 0x0f) * 4;
        return rest > header && to_dns_port(l3[9], l3 + header, rest - header);
      }
      return type == ETH_P_IPV6 && rest >= 40 && to_dns_port(l3[6], l3 + 40, rest - 40);
    }
    if (type == ETH_P_IP && rest >= 20) return among(v4_, l3 + 16);
    if (type == ETH_P_ARP && rest >= 28) return among(v4_, l3 + 24);
    if (type == ETH_P_IPV6 && rest >= 40) {
      if (among(v6_, l3 + 24)) return true;
      // A neighbour solicitation names its target after the ICMPv6 header.
      return l3[6] == IPPROTO_ICMPV6 && rest >= 64 && l3[40] == ND_NEIGHBOR_SOLICIT && among(v6_, l3 + 48);
    }
    return false;
  }

  int fd_ = -1;
  bool dns_ = false;
  std::vector<std::array<unsigned char, 4>> v4_;
  std::vector<std::array<unsigned char, 16>> v6_;
};

}  // namespace link_tap
