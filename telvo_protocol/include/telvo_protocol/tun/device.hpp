#pragma once
// What the daemon needs to configure an interface once the service has answered; each operation
// is one interface ioctl.
#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/tun/configuration.hpp"
#include "telvo_protocol/tun/error.hpp"

#include <cstdint>

namespace telvo_protocol::tun::device {

class Device {
 public:
  virtual ~Device() = default;

  virtual expected<void, error::Error> set_address(Ipv4Address address) = 0;
  virtual expected<void, error::Error> set_destination(Ipv4Address address) = 0;
  virtual expected<void, error::Error> set_netmask(Ipv4Address netmask) = 0;
  virtual expected<void, error::Error> set_mtu(std::int32_t mtu) = 0;

 protected:
  Device() = default;
  Device(const Device&) = default;
  Device(Device&&) = default;
  Device& operator=(const Device&) = default;
  Device& operator=(Device&&) = default;
};

}  // namespace telvo_protocol::tun::device
