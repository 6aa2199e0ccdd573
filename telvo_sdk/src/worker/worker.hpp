#pragma once
// The account-API worker: the one place where the SDK talks to the account API. It runs on the
// account-API thread, takes one work item or one tick of the connection check at a time, and
// answers the host through short delivery tasks on the runtime.
#include "clock.hpp"
#include "http/http.hpp"
#include "common/settings.hpp"

#include <chrono>

namespace vmsdk::worker {

struct WorkerSettings {
  http::HttpSettings http = http::HttpSettings::from_environment();
  // The connection check's period; its first tick is due at once, missed ticks are skipped.
  std::chrono::milliseconds check_interval{300000};
  // Reconnection: the counter's start (attempts are one more), the pause between attempts, and
  // how soon after the last connect reply a reconnection is refused.
  int reconnect_retries = 20;
  std::chrono::milliseconds reconnect_spacing{3000};
  std::chrono::milliseconds reconnect_throttle{10000};
  const Clock* clock = &process_clock();
};

// The longest one Reconnect item can run before its outcome is sent: every attempt's exchange
// spending both of its time-limited attempts, and the pause after every attempt but the last.
std::chrono::milliseconds longest_reconnect(const WorkerSettings& settings);
// How long the engine counts a reconnection as under way: the longest reconnection and a margin for
// the outcome's trip back through the queue.
std::chrono::milliseconds reconnect_outcome_limit(const WorkerSettings& settings);

// The worker function for SdkSettings::worker. It returns after Destroy, or once its task queue
// has closed (the engine has gone, so nothing it could check would reach anyone).
WorkerFn make_account_worker(WorkerSettings settings = {});

}  // namespace vmsdk::worker
