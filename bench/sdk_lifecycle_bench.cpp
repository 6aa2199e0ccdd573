// What one window's Init costs the host: vmCreateSDK and vmDestorySDK on the caller's thread, the
// daemon's loop in this system, against the floor of starting and joining one std::thread in
// the same run (the constructor's call: what the caller's thread pays for a thread). Read
// BM_CreateAndDestroySDK's `per_thread_start` counter, the call pair as a multiple of one thread's
// start measured beside each pair, and its time against BM_StartOneThreadFloor's.
//
// Each iteration's handle is then waited for until its threads have ended and its runtime has
// been joined, outside the timed part, so the handles' background work never overlaps the next
// call. The `retained_bytes` counter is the heap each destroyed handle still holds once released,
// averaged over the run: what the host keeps for its whole life for every window it served.
//
// The account-API worker's first fetch is pointed at a loopback port nothing listens on.
#include "vmsdk.h"

#include "sdk/sdk.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The floor on its own: one thread made (the constructor's call, which is what the caller's
// thread pays), joined outside the timed part.
void BM_StartOneThreadFloor(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread thread([] {});
    state.SetIterationTime(seconds_since(start));
    thread.join();
  }
}

// Handles are never released through the interface: kept here for the whole run, as the host
// keeps them.
std::vector<VmSdk*>& kept() {
  static auto* handles = new std::vector<VmSdk*>();
  return *handles;
}

void BM_CreateAndDestroySDK(benchmark::State& state) {
  double timed = 0;
  double floor = 0;
  std::int64_t made = 0;
  const auto heap_before = ::mallinfo2().uordblks;
  for (auto _ : state) {
    // The floor beside every pair, so that a busy machine's drift falls on both.
    const auto floor_start = Clock::now();
    std::thread thread([] {});
    floor += seconds_since(floor_start);
    thread.join();

    const auto start = Clock::now();
    VmSdk* handle = vmCreateSDK("linux", "bench", "uuid", "1.0", true, nullptr, nullptr);
    if (!handle) {
      state.SkipWithError("vmCreateSDK failed");
      break;
    }
    vmDestorySDK(handle);
    const double seconds = seconds_since(start);
    timed += seconds;
    state.SetIterationTime(seconds);
    kept().push_back(handle);
    ++made;
    if (!reinterpret_cast<vmsdk::SDK*>(handle)->wait_released(30s)) {
      state.SkipWithError("a destroyed handle was not released");
      break;
    }
  }
  if (made == 0) return;
  // The handles' threads have returned their OpenSSL state and their memory: what is still
  // allocated is what the handles keep.
  ::malloc_trim(0);
  const auto heap_after = ::mallinfo2().uordblks;
  state.counters["per_thread_start"] = timed / floor;
  state.counters["retained_bytes"] =
      heap_after > heap_before ? static_cast<double>(heap_after - heap_before) / static_cast<double>(made) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  // No benchmark may reach the real service; a setting given by hand wins.
  ::setenv("VMSDK_API_URL", "https://127.0.0.1:9/aaa/", 0);
  ::setenv("VMSDK_API_FALLBACK_URL", "https://127.0.0.1:9/aaa/", 0);
  benchmark::RegisterBenchmark("BM_StartOneThreadFloor", BM_StartOneThreadFloor)->UseManualTime();
  benchmark::RegisterBenchmark("BM_CreateAndDestroySDK", BM_CreateAndDestroySDK)->UseManualTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
