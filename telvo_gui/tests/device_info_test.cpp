// The device description of the Init request, from facts the test chooses.
#include "device_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace di = telvo_gui::device_info;
namespace fs = std::filesystem;

// The result has the form "name major/host". An absent name becomes "Linux", and an absent or
// empty host becomes "localhost". An absent version leaves its space in place, hence "Fedora
// /localhost".
TEST(DeviceInfo, DeviceNameTakesTheVersionUpToItsFirstPeriod) {
  struct Row {
    std::optional<std::string> name, version, host;
    std::string expected;
  };
  const Row rows[] = {
      {"Ubuntu", "22.04", "pc1", "Ubuntu 22/pc1"},
      {"Debian GNU/Linux", "12", "box", "Debian GNU/Linux 12/box"},
      {"Arch", "rolling.1.2", "a", "Arch rolling/a"},
      {std::nullopt, "1.2", std::nullopt, "Linux 1/localhost"},
      {"Fedora", std::nullopt, "", "Fedora /localhost"},
  };
  for (const auto& row : rows) {
    di::Facts facts;
    facts.os_name = row.name;
    facts.os_version = row.version;
    facts.host_name = row.host;
    EXPECT_EQ(di::device_name(facts), row.expected);
  }
}

TEST(DeviceInfo, TheFirstNonZeroHardwareAddressGivesA24CharacterUuid) {
  const std::vector<di::HardwareAddress> addresses = {
      {0, 0, 0, 0, 0, 0},  // loopback
      {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F},
      {1, 2, 3, 4, 5, 6},
  };
  // The search goes in list order and passes over the all-zero entry, so index 1 wins although
  // index 2 is non-zero too.
  const auto first = di::first_hardware_address(addresses);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, addresses[1]);
  // Base64 of "0A:1B:2C:3D:4E:5F".
  EXPECT_EQ(di::uuid(*first), "MEE6MUI6MkM6M0Q6NEU6NUY=");
  // Six bytes print as 17 characters (12 hex digits and 5 colons). Base64 turns 17 = 5 * 3 + 2
  // bytes into 6 groups of 4, the last with one '='. The all-zero address is encoded like the
  // others: skipping it is left to first_hardware_address.
  for (const auto& address : addresses) {
    const auto text = di::uuid(address);
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.find('='), 23u);  // exactly one padding character
  }
  EXPECT_EQ(di::first_hardware_address({{0, 0, 0, 0, 0, 0}}), std::nullopt);
  EXPECT_EQ(di::first_hardware_address({}), std::nullopt);
}

// Builds a temporary directory laid out like sysfs's power_supply: one subdirectory per supply,
// holding a "type" file and optionally a capacity file.
class PowerSupply : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/device_info_test.XXXXXX";
    // mkdtemp writes the final name into the array, so the pattern must be writable and is copied
    // to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Calls within a test add up. A caller that gives `file` must give `value` too, as it is
  // streamed unchecked.
  void supply(const std::string& name, const std::string& type, const char* file = nullptr,
              const char* value = nullptr) {
    fs::create_directories(dir_ / name);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // platform() reads it.
    std::ofstream(dir_ / name / "type") << type << "\n";
    if (file != nullptr) std::ofstream(dir_ / name / file) << value << "\n";
  }
  fs::path dir_;
};

TEST_F(PowerSupply, ABatteryWithCapacityMakesALaptop) {
  supply("AC", "Mains");
  supply("BAT0", "Battery", "energy_full", "48000000");
  EXPECT_EQ(di::platform(dir_), "Laptop");
}

TEST_F(PowerSupply, ChargeFullStandsInForEnergyFull) {
  supply("BAT1", "Battery", "charge_full", "3000000");
  EXPECT_EQ(di::platform(dir_), "Laptop");
}

// The supplies accumulate, so the BAT1 check still sees AC and the zero-capacity BAT0.
TEST_F(PowerSupply, OthersAreDesktops) {
  EXPECT_EQ(di::platform(dir_), "Desktop");                   // no supply at all
  supply("AC", "Mains");
  EXPECT_EQ(di::platform(dir_), "Desktop");                   // mains only
  supply("BAT0", "Battery", "energy_full", "0");
  EXPECT_EQ(di::platform(dir_), "Desktop");                   // a battery of no capacity
  supply("BAT1", "Battery");
  EXPECT_EQ(di::platform(dir_), "Desktop");                   // one whose capacity cannot be read
  EXPECT_EQ(di::platform(dir_ / "missing"), "Desktop");       // no directory
}

TEST(DeviceInfo, OsReleaseValuesAreUnquoted) {
  char pattern[] = "/tmp/device_info_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path file = fs::path(pattern) / "os-release";
  // PRETTY_NAME comes first, so a loose match on "NAME=" would pick up the wrong value. Both quote
  // styles are covered.
  std::ofstream(file) << "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID='22.04'\n";
  const auto facts = di::read_facts(file);
  EXPECT_EQ(facts.os_name, "Ubuntu");
  EXPECT_EQ(facts.os_version, "22.04");
  // Only presence is checked, since the addresses depend on the machine running the test.
  EXPECT_TRUE(facts.hardware_addresses.has_value());
  fs::remove_all(pattern);
}

}  // namespace
