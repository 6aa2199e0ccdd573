#pragma once
// A Linux TUN/TAP interface opened through /dev/net/tun and configured with interface ioctls on
// an IPv4 control socket.
//
// GNU C++ modes predefine `linux` as 1, which would turn the namespace below into `1`.
#if defined(linux)
#error "telvo_protocol/tun: the `linux` macro is defined (GNU C++ mode); build with -std=c++20, not -std=gnu++20"
#endif

#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/tun/configuration.hpp"
#include "telvo_protocol/tun/device.hpp"
#include "telvo_protocol/tun/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_protocol::tun::platform::linux::device {

// One /dev/net/tun descriptor attached to the interface.
struct Queue {
  telvo_protocol::Fd tun;
  bool packet_information = false;
};

// The kernel's 40-byte ifreq: the name in the first 16 bytes, then a 24-byte union.
using Request = std::array<std::uint8_t, 40>;

inline constexpr std::uint16_t kIffTun = 0x0001;
inline constexpr std::uint16_t kIffTap = 0x0002;
inline constexpr std::uint16_t kIffMultiQueue = 0x0100;
inline constexpr std::uint16_t kIffNoPi = 0x1000;
inline constexpr std::size_t kMaxNameBytes = 15;

// Pure request builders, kept apart from the system calls so the byte layout can be checked
// without privileges.
namespace request {

// A request carrying only `name` (or an all-zero name when empty): NUL → Nul, more than
// 15 bytes → DeviceNameTooLong.
expected<Request, error::Error> with_name(std::string_view name);
// The TUNSETIFF request for `config`: name rules, queue count, and the TUN/TAP, NO_PI and
// MULTI_QUEUE flags.
expected<Request, error::Error> attach(const TunConfiguration& config);
// The 16-bit flags in the union (native byte order, as the kernel reads them).
std::uint16_t flags(const Request& req) noexcept;
void set_flags(Request& req, std::uint16_t flags) noexcept;
// A sockaddr_in in the union: family AF_INET, port 0, address in network order, zero padding.
void set_address(Request& req, Ipv4Address address) noexcept;
Ipv4Address address(const Request& req) noexcept;
void set_mtu(Request& req, std::int32_t mtu) noexcept;
std::int32_t mtu(const Request& req) noexcept;
// The name field up to its first NUL, invalid UTF-8 replaced.
std::string name(const Request& req);

}  // namespace request

class Device final : public tun::device::Device {
 public:
  static expected<Device, error::Error> create(const TunConfiguration& config);

  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;
  ~Device() override = default;

  // The name as the kernel reported it after attaching.
  const std::string& name() const noexcept { return name_; }
  // At least one; reading and writing use the first.
  const std::vector<Queue>& queues() const noexcept { return queues_; }
  // Whether reads and writes carry a virtio_net_hdr (TunConfiguration::offload).
  bool offload() const noexcept { return offload_; }
  // The IPv4 datagram socket the interface ioctls go through.
  const telvo_protocol::Fd& ctl() const noexcept { return ctl_; }

  // Replaces the first queue's file status flags with O_NONBLOCK.
  expected<void, error::Error> set_nonblock();
  // One read system call; without packet information this is exactly one IP packet.
  expected<std::size_t, error::Error> read(std::span<std::uint8_t> buffer);
  // One write system call; `packet` must be one whole packet.
  expected<std::size_t, error::Error> write(std::span<const std::uint8_t> packet);
  // The first queue's descriptor, still owned by the device (not for a moved-from device).
  int as_raw_fd() const noexcept { return queues_.front().tun.get(); }

  // Adds the first queue to, or removes it from, an epoll instance; the caller must deregister
  // before dropping the device.
  expected<void, error::Error> register_with(int epoll_fd, std::uint64_t token, std::uint32_t events);
  expected<void, error::Error> deregister(int epoll_fd);

  expected<void, error::Error> set_address(Ipv4Address address) override;
  expected<void, error::Error> set_destination(Ipv4Address address) override;
  expected<void, error::Error> set_netmask(Ipv4Address netmask) override;
  expected<void, error::Error> set_mtu(std::int32_t mtu) override;

 private:
  Device() = default;

  expected<void, error::Error> set_broadcast(Ipv4Address address);
  expected<void, error::Error> set_enabled(bool up);
  expected<void, error::Error> ioctl_address(unsigned long op, Ipv4Address address);

  std::string name_;
  bool offload_ = false;
  std::vector<Queue> queues_;
  telvo_protocol::Fd ctl_;
};

}  // namespace telvo_protocol::tun::platform::linux::device
