#pragma once
// Time as the engine sees it. Timers are plain instants compared against now(), so tests drive
// every deadline with a manual clock instead of sleeping.
#include <atomic>
#include <chrono>

namespace vmsdk {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  // Never destroyed: detached engine threads may still read it while the process exits.
  static SteadyClock& instance() {
    static auto* clock = new SteadyClock;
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
