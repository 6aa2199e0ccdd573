// The Linux TUN/TAP device: the interface request block, opening its queues, reads, writes and ioctls.
#include "telvo_protocol/tun/platform/linux/device.hpp"

#include "telvo_protocol/common/utf8.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace telvo_protocol::tun::platform::linux::device {

// A Request is the raw byte image of an ifreq. The request functions fill it with memcpy at fixed
// offsets, and it becomes a real ifreq just before an ioctl, so these asserts stop the build if
// size, name length or flag values ever differ from the kernel headers.
static_assert(sizeof(ifreq) == std::tuple_size_v<Request>);
static_assert(IFNAMSIZ == kMaxNameBytes + 1);
static_assert(kIffTun == IFF_TUN && kIffTap == IFF_TAP && kIffNoPi == IFF_NO_PI && kIffMultiQueue == IFF_MULTI_QUEUE);

namespace {

using error::Error;
using telvo_protocol::Fd;

// The ifreq union starts right after the 16-byte name, so flags, address and MTU share the same
// bytes and a request carries only one of them at a time.
constexpr std::size_t kUnionOffset = IFNAMSIZ;

ifreq to_ifreq(const Request& req) noexcept {
  ifreq ifr;
  std::memcpy(&ifr, req.data(), sizeof ifr);
  return ifr;
}

Request from_ifreq(const ifreq& ifr) noexcept {
  Request req;
  std::memcpy(req.data(), &ifr, sizeof ifr);
  return req;
}

// Unlike with_name, this cannot fail: it cuts the name at kMaxNameBytes, and the zeroed request
// keeps the terminating NUL.
Request named(const std::string& name) noexcept {
  Request req{};
  std::memcpy(req.data(), name.data(), std::min(name.size(), kMaxNameBytes));
  return req;
}

}  // namespace

namespace request {

// The 15-byte limit leaves byte 15 zero, so the name is always terminated. An embedded NUL is
// refused because the kernel would silently stop reading there. An empty name passes, leaving the
// kernel to pick one.
expected<Request, Error> with_name(std::string_view name) {
  Request req{};
  if (const auto nul = name.find('\0'); nul != std::string_view::npos) {
    return make_unexpected(Error::nul(nul));
  }
  if (name.size() > kMaxNameBytes) return make_unexpected(Error::Kind::DeviceNameTooLong);
  std::memcpy(req.data(), name.data(), name.size());
  return req;
}

expected<Request, Error> attach(const TunConfiguration& config) {
  auto req = with_name(config.name.value_or(std::string{}));
  if (!req) return req;
  const std::uint32_t queues = config.queues.value_or(1);
  if (queues == 0) return make_unexpected(Error::Kind::InvalidQueuesNumber);
  // A default layer without packet information gives IFF_TUN | IFF_NO_PI = 0x0001 | 0x1000 =
  // 0x1001. Four queues add 0x0100, making 0x1101, and offload adds 0x4000, making 0x5101.
  std::uint16_t f = config.layer.value_or(Layer::Network) == Layer::Link ? kIffTap : kIffTun;
  if (!config.packet_information) f |= kIffNoPi;
  if (queues != 1) f |= kIffMultiQueue;
  if (config.offload) f |= IFF_VNET_HDR;
  set_flags(*req, f);
  return req;
}

std::uint16_t flags(const Request& req) noexcept {
  std::uint16_t f;
  std::memcpy(&f, req.data() + kUnionOffset, sizeof f);
  return f;
}

void set_flags(Request& req, std::uint16_t f) noexcept {
  std::memcpy(req.data() + kUnionOffset, &f, sizeof f);
}

// The octets are copied without a byte swap, so they must already be in network order. With
// sin_addr at offset 4 of sockaddr_in, they land in request bytes 20 to 23, where address() reads
// them back.
void set_address(Request& req, Ipv4Address address) noexcept {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = 0;
  std::memcpy(&sin.sin_addr, address.data(), address.size());
  std::memcpy(req.data() + kUnionOffset, &sin, sizeof sin);
}

Ipv4Address address(const Request& req) noexcept {
  Ipv4Address a;
  std::memcpy(a.data(), req.data() + kUnionOffset + offsetof(sockaddr_in, sin_addr), a.size());
  return a;
}

void set_mtu(Request& req, std::int32_t value) noexcept {
  std::memcpy(req.data() + kUnionOffset, &value, sizeof value);
}

std::int32_t mtu(const Request& req) noexcept {
  std::int32_t value;
  std::memcpy(&value, req.data() + kUnionOffset, sizeof value);
  return value;
}

// The scan stops at IFNAMSIZ, so a name field with no NUL is still read within bounds.
std::string name(const Request& req) {
  std::size_t len = 0;
  while (len < IFNAMSIZ && req[len] != 0) ++len;
  return utf8::decode_lossy(std::span<const std::uint8_t>(req.data(), len));
}

}  // namespace request

expected<Device, Error> Device::create(const TunConfiguration& config) {
  auto attach = request::attach(config);
  if (!attach) return make_unexpected(std::move(attach).error());
  // One ifreq serves every pass of the loop and, afterwards, supplies the interface name.
  ifreq ifr = to_ifreq(*attach);

  Device dev;
  const std::uint32_t count = config.queues.value_or(1);
  // The kernel attaches at most 256 queues; a larger count fails at TUNSETIFF, not here.
  dev.queues_.reserve(std::min<std::uint32_t>(count, 256));
  // attach has already refused a count of 0, so at least one queue is opened.
  for (std::uint32_t i = 0; i < count; ++i) {
    Fd tun{::open("/dev/net/tun", O_RDWR | O_CLOEXEC)};
    if (!tun) return make_unexpected(Error::last_os_error());
    // The kernel writes the chosen name back, so later queues attach to the same interface.
    if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) return make_unexpected(Error::last_os_error());
    if (config.offload) {
      int header_size = static_cast<int>(kVirtioHeaderSize);
      // The header size must match what the packet code puts before each packet. TSO is requested
      // together with checksum offload because the kernel accepts it only with TUN_F_CSUM.
      if (::ioctl(tun.get(), TUNSETVNETHDRSZ, &header_size) < 0 ||
          ::ioctl(tun.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) < 0) {
        return make_unexpected(Error::last_os_error());
      }
    }
    dev.queues_.push_back(Queue{std::move(tun), config.packet_information});
  }

  // The interface ioctls below need a socket rather than a tun descriptor; it carries no traffic.
  dev.ctl_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!dev.ctl_) return make_unexpected(Error::last_os_error());

  // This must precede the setters, since each builds its request from name_.
  dev.name_ = request::name(from_ifreq(ifr));
  dev.offload_ = config.offload;

  // Any failure drops `dev`, closing its descriptors and so removing the interface.
  if (config.address) {
    // The address goes first: the kernel refuses a destination, broadcast or netmask on an
    // interface without one, and setting an address resets the mask.
    if (auto r = dev.set_address(*config.address); !r) return make_unexpected(r.error());
  }
  if (config.destination) {
    if (auto r = dev.set_destination(*config.destination); !r) return make_unexpected(r.error());
  }
  if (config.broadcast) {
    if (auto r = dev.set_broadcast(*config.broadcast); !r) return make_unexpected(r.error());
  }
  if (config.netmask) {
    if (auto r = dev.set_netmask(*config.netmask); !r) return make_unexpected(r.error());
  }
  if (config.mtu) {
    if (auto r = dev.set_mtu(*config.mtu); !r) return make_unexpected(r.error());
  }
  if (config.enabled) {
    // Coming last, this brings the interface up with its addresses and MTU already in place.
    if (auto r = dev.set_enabled(*config.enabled); !r) return make_unexpected(r.error());
  }
  return dev;
}

// F_SETFL replaces the status flags rather than adding to them. Afterwards a read with no packet
// waiting returns an EAGAIN error instead of blocking.
expected<void, Error> Device::set_nonblock() {
  if (::fcntl(as_raw_fd(), F_SETFL, O_NONBLOCK) < 0) return make_unexpected(Error::last_os_error());
  return {};
}

// Each read yields one packet, cut off if the buffer is too small, so size the buffer for the
// largest packet plus any header in front.
expected<std::size_t, Error> Device::read(std::span<std::uint8_t> buffer) {
  const ssize_t n = ::read(as_raw_fd(), buffer.data(), buffer.size());
  if (n < 0) return make_unexpected(Error::last_os_error());
  return static_cast<std::size_t>(n);
}

// One write is one whole packet, so a packet must not be split across calls.
expected<std::size_t, Error> Device::write(std::span<const std::uint8_t> packet) {
  const ssize_t n = ::write(as_raw_fd(), packet.data(), packet.size());
  if (n < 0) return make_unexpected(Error::last_os_error());
  return static_cast<std::size_t>(n);
}

// epoll hands the token back unchanged in data.u64 with each event, which lets the caller tell its
// sources apart.
expected<void, Error> Device::register_with(int epoll_fd, std::uint64_t token, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, as_raw_fd(), &ev) < 0) {
    return make_unexpected(Error::last_os_error());
  }
  return {};
}

expected<void, Error> Device::deregister(int epoll_fd) {
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, as_raw_fd(), nullptr) < 0) {
    return make_unexpected(Error::last_os_error());
  }
  return {};
}

// All four address setters share this path because their ioctls read a sockaddr from the same
// union bytes; only op differs.
expected<void, Error> Device::ioctl_address(unsigned long op, Ipv4Address address) {
  Request req = named(name_);
  request::set_address(req, address);
  ifreq ifr = to_ifreq(req);
  if (::ioctl(ctl_.get(), op, &ifr) < 0) return make_unexpected(Error::last_os_error());
  return {};
}

expected<void, Error> Device::set_address(Ipv4Address address) {
  return ioctl_address(SIOCSIFADDR, address);
}

expected<void, Error> Device::set_destination(Ipv4Address address) {
  return ioctl_address(SIOCSIFDSTADDR, address);
}

expected<void, Error> Device::set_broadcast(Ipv4Address address) {
  return ioctl_address(SIOCSIFBRDADDR, address);
}

expected<void, Error> Device::set_netmask(Ipv4Address netmask) {
  return ioctl_address(SIOCSIFNETMASK, netmask);
}

expected<void, Error> Device::set_mtu(std::int32_t mtu) {
  Request req = named(name_);
  request::set_mtu(req, mtu);
  ifreq ifr = to_ifreq(req);
  if (::ioctl(ctl_.get(), SIOCSIFMTU, &ifr) < 0) return make_unexpected(Error::last_os_error());
  return {};
}

// The current flags are read first because SIOCSIFFLAGS writes the whole set; starting from zero
// would clear the others.
expected<void, Error> Device::set_enabled(bool up) {
  ifreq ifr = to_ifreq(named(name_));
  if (::ioctl(ctl_.get(), SIOCGIFFLAGS, &ifr) < 0) return make_unexpected(Error::last_os_error());
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  }
  if (::ioctl(ctl_.get(), SIOCSIFFLAGS, &ifr) < 0) return make_unexpected(Error::last_os_error());
  return {};
}

}  // namespace telvo_protocol::tun::platform::linux::device
