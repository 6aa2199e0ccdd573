// The engine's clock counts the time the machine sleeps: CLOCK_BOOTTIME, not the steady clock.
#include "clock.hpp"
#include "common/settings.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

namespace {

std::chrono::nanoseconds boot_time() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(EngineClock, ReadsBootTimeAndEverySdkObjectUsesIt) {
  const auto before = boot_time();
  const auto read = vmsdk::BootClock::instance().now().time_since_epoch();
  const auto after = boot_time();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
  // Boot time includes every suspend since boot, so it never runs behind the steady clock.
  EXPECT_GE(read, std::chrono::steady_clock::now().time_since_epoch() - (after - before) - std::chrono::seconds(1));
  EXPECT_NE(dynamic_cast<const vmsdk::BootClock*>(&vmsdk::process_clock()), nullptr);
}

}  // namespace
