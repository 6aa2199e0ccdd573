#include "relay_tun.hpp"

#include "telvo_protocol/common/fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace testing_support::relay_tun {

namespace {

using telvo_protocol::make_unexpected;
using telvo_protocol::Fd;

// The smallest MTU IPv4 allows and the largest a frame's 16-bit length can carry with its
// header and tag.
constexpr int kMinMtu = 68;
constexpr int kMaxMtu = 65535 - 12 - 16;

sockaddr_in inet(std::uint32_t address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  return sa;
}

}  // namespace

telvo_protocol::expected<Prefix, std::string> parse_prefix(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return make_unexpected(fmt::format("relay address '{}' has no /prefix", text));
  const std::string address = text.substr(0, slash);
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return make_unexpected(fmt::format("relay address '{}' is not IPv4", text));
  }
  const char* first = text.data() + slash + 1;
  const char* last = text.data() + text.size();
  unsigned bits = 0;
  const auto [end, error] = std::from_chars(first, last, bits);
  if (first == last || error != std::errc() || end != last || bits > 32) {
    return make_unexpected(fmt::format("relay address '{}' has a bad prefix length", text));
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return Prefix{parsed.s_addr, htonl(mask)};
}

telvo_protocol::expected<Fd, std::string> open(const std::string& name, const std::string& address, int mtu) {
  // Checked here, not left to the kernel: ifr_name would silently cut a longer name.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return make_unexpected(fmt::format("relay TUN name '{}' must be 1 to {} bytes", name, IFNAMSIZ - 1));
  }
  if (mtu < kMinMtu || mtu > kMaxMtu) {
    return make_unexpected(fmt::format("relay MTU {} is outside {}..{}", mtu, kMinMtu, kMaxMtu));
  }
  auto prefix = parse_prefix(address);
  if (!prefix) return make_unexpected(prefix.error());

  auto failed = [&name](const char* step) {
    return make_unexpected(fmt::format("relay TUN '{}': {}: {}", name, step, std::strerror(errno)));
  };
  Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (tun.get() < 0) return failed("open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) return failed("TUNSETIFF");
  int header_size = static_cast<int>(kVirtioHeaderSize);
  if (::ioctl(tun.get(), TUNSETVNETHDRSZ, &header_size) != 0) return failed("TUNSETVNETHDRSZ");
  // Segmentation offload towards us: a TCP flow's segments come as one super-packet per read
  // (with its checksum left partial), which the downlink cuts into whole packets itself. Writes
  // carry super-packets too; the kernel takes those whatever the offloads say.
  if (::ioctl(tun.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0)
    return failed("TUNSETOFFLOAD");

  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return failed("socket");
  auto set_inet = [&](unsigned long request, std::uint32_t value) {
    const sockaddr_in sa = inet(value);
    std::memcpy(&ifr.ifr_addr, &sa, sizeof(sa));
    return ::ioctl(control.get(), request, &ifr) == 0;
  };
  if (!set_inet(SIOCSIFADDR, prefix->address)) return failed("SIOCSIFADDR");
  if (!set_inet(SIOCSIFNETMASK, prefix->netmask)) return failed("SIOCSIFNETMASK");
  ifr.ifr_mtu = mtu;
  if (::ioctl(control.get(), SIOCSIFMTU, &ifr) != 0) return failed("SIOCSIFMTU");
  if (::ioctl(control.get(), SIOCGIFFLAGS, &ifr) != 0) return failed("SIOCGIFFLAGS");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &ifr) != 0) return failed("SIOCSIFFLAGS");
  return tun;
}

}  // namespace testing_support::relay_tun
