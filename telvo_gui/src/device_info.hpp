#pragma once
// How the window describes this machine to the daemon in its Init request: a platform word, a
// device name, and a uuid drawn from the first real hardware address. The facts are read through
// a struct of their own, so tests hand in a machine of their choosing.
#include "telvo_protocol/common/expected.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace telvo_gui::device_info {

using HardwareAddress = std::array<std::uint8_t, 6>;

struct Facts {
  std::optional<std::string> host_name;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  // Link-layer addresses of six bytes, in the system's interface-address order; the error text
  // when the list could not be read.
  telvo_protocol::expected<std::vector<HardwareAddress>, std::string> hardware_addresses;
  std::filesystem::path power_supply = "/sys/class/power_supply";
};

// This machine: gethostname, NAME and VERSION_ID of `os_release` (else /usr/lib/os-release),
// getifaddrs.
Facts read_facts(const std::filesystem::path& os_release = "/etc/os-release");

// "Ubuntu 22/pc1": the name, one blank, the version up to its first ".", "/", the host name.
// "Linux" and "localhost" stand in for what cannot be read; an unknown version leaves the piece
// empty.
std::string device_name(const Facts& facts);

// The first address that is not all zero (the loopback's is).
std::optional<HardwareAddress> first_hardware_address(const std::vector<HardwareAddress>& addresses);

// "0A:1B:2C:3D:4E:5F" in standard Base64: 24 characters.
std::string uuid(const HardwareAddress& address);

// "Laptop" when the batteries under `power_supply` have a full capacity above zero, else
// "Desktop".
std::string platform(const std::filesystem::path& power_supply);

}  // namespace telvo_gui::device_info
