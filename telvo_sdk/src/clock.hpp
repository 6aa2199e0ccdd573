#pragma once
// Time as the engine sees it. Timers are plain instants compared against now(), so tests drive
// every deadline with a manual clock instead of sleeping.
#include <atomic>
#include <chrono>

#include <time.h>

namespace vmsdk {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

// The engine's clock: CLOCK_BOOTTIME, which goes on counting while the machine sleeps. The
// steady clock (CLOCK_MONOTONIC) stops during a suspend, so after a long one the last keepalive
// reply would look recent and the session would be shown as connected until the deadline came
// round again; counted in boot time, the deadline has passed when the machine wakes.
class BootClock final : public Clock {
 public:
  time_point now() const override {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::duration_cast<duration>(std::chrono::seconds(now.tv_sec) +
                                                           std::chrono::nanoseconds(now.tv_nsec)));
  }
  // Never destroyed: detached engine threads may still read it while the process exits.
  static BootClock& instance() {
    static auto* clock = new BootClock;
    return *clock;
  }
};

// Starts at an arbitrary fixed instant and moves only when told to.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(ticks_.load(std::memory_order_acquire))); }
  void advance(duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<duration::rep> ticks_{std::chrono::duration_cast<duration>(std::chrono::hours(1)).count()};
};

}  // namespace vmsdk
