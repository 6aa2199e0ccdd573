#pragma once
// Everything a test must be able to shorten or redirect in one SDK object. The defaults are the
// product's values; vmCreateSDK uses them (with the environment overrides of the session engine).
#include "clock.hpp"
#include "session_shell.hpp"
#include "common/channel.hpp"
#include "work_items.hpp"
#include "shared.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vmsdk {

class Runtime;

// The four device texts every account request carries.
struct DeviceInfo {
  std::string platform;
  std::string device_name;
  std::string uuid;
  std::string client_version;
};

// What the account-API worker is given. The worker owns the queue ends: when it returns they are
// dropped, which tells the engine that no more work will be taken.
struct WorkerContext {
  Receiver<InnerTaskContent> tasks;
  Sender<InnerTaskResult> results;
  SharedPtr<std::string> last_error;
  DeviceInfo device;
  bool is_en = true;
  // Valid while the worker runs; deliveries to the host are spawned here.
  Runtime* runtime = nullptr;
  // The session the engine wants; the connection check runs only for that one. Null: no such
  // word from the engine (a worker under test on its own), the check goes by `connected` alone.
  std::shared_ptr<const WantedSession> wanted = nullptr;
};

// Runs on the account-API thread until the worker is done (after Destroy, or once its task queue
// has closed). Must not throw; an escaping exception is caught and logged, and ends the worker.
using WorkerFn = std::function<void(WorkerContext)>;

// A worker that never calls the account API: answers every work item with the failure its
// callback would get, so no posted request goes unanswered, and returns on Destroy or a closed
// queue. For tests that need immediate failures.
void run_failing_worker(WorkerContext context);

// The boot-time clock every SDK object uses unless a test gives its own. It is never destroyed:
// the SDK's threads are detached and may still read it while a host's process runs its exit
// handlers.
const Clock& process_clock() noexcept;

struct SdkSettings {
  inner::InnerSettings inner = inner::InnerSettings::from_environment();
  // A keepalive loss within this long after a connect or a reconnection request starts no
  // (further) reconnection.
  std::chrono::milliseconds reconnect_window{61000};
  // A reconnection whose outcome never arrives stops counting as under way after this long.
  // Empty: the longest reconnection of the account worker's default settings plus a margin
  // (worker::reconnect_outcome_limit), so the engine never gives up on one that is still trying.
  std::optional<std::chrono::milliseconds> reconnect_outcome_timeout;
  // Entries of each queue between the engine thread and the worker (0: unbounded).
  std::size_t worker_queue_capacity = 128;
  // Host messages the engine thread takes in one pass (at least one): enough that a burst of
  // calls cannot hold a Disconnect back for seconds, few enough that the timers keep time.
  std::size_t messages_per_pass = 64;
  // Runtime threads; 0: one per processor.
  std::size_t runtime_threads = 0;
  // Local address of the tunnel socket (port chosen by the system).
  std::string bind_address = "0.0.0.0";
  const Clock* clock = &process_clock();
  // Empty: the account-API worker (worker::make_account_worker) with the HTTP settings of the
  // environment. Tests that must not reach any service give their own, or run_failing_worker.
  WorkerFn worker;
};

}  // namespace vmsdk
