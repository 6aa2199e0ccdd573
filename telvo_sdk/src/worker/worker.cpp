// The worker's loop over work items and the periodic check, its small operations and the error-code table.
#include "worker/worker.hpp"

#include "worker/state.hpp"

#include "task_table.hpp"

#include "common/runtime.hpp"

#include "telvo_protocol/api/client/requests.hpp"
#include "telvo_protocol/common/log.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <random>
#include <stdexcept>
#include <utility>

namespace vmsdk::worker {

namespace detail {
// state.cpp: deliveries this thread has spawned so far.
std::uint64_t deliveries_on_this_thread() noexcept;
}  // namespace detail

namespace {

using nlohmann::json;
namespace client = telvo_protocol::api::client;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk");
  return l;
}

constexpr Texts kInitError{"API Init Error", "API接口初始化错误"};

void answer_with_failure(Worker& worker, const PendingFailure& failure) {
  Runtime* runtime = worker.context().runtime;
  try {
    if (!runtime) throw std::runtime_error("no runtime");
    runtime->spawn([failure] { failure.answer(); });
  } catch (...) {
    failure.answer();
  }
}

// Once the engine has gone (the SDK was destroyed), a request still queued would keep its
// callback coming for as long as its exchange with the account API takes; it is answered with its
// failure at once instead, so the host's callbacks end soon after vmDestorySDK. Destroy and
// Disconnect still run: they call nobody and answer at once.
bool runs_after_the_engine(const InnerTaskContent& item) {
  return std::holds_alternative<task::Destroy>(item) || std::holds_alternative<task::Disconnect>(item);
}

// An operation that throws has not finished its answer; the host still gets one (unless the
// operation had already answered), and the worker goes on with the next item.
bool handle(Worker& worker, InnerTaskContent item) {
  const TaskKind& kind = kTaskKinds[item.index()];
  const char* name = kind.name;
  const PendingFailure failure(item);
  if (!runs_after_the_engine(item) && worker.context().tasks.senders_gone()) {
    logger().info("account worker: {} is answered unrun, the engine has gone", name);
    answer_with_failure(worker, failure);
    return true;
  }
  const auto answered = detail::deliveries_on_this_thread();
  try {
    return kind.run(worker, std::move(item));
  } catch (const std::exception& e) {
    logger().error("account worker: {} failed: {}", name, e.what());
  } catch (...) {
    logger().error("account worker: {} failed", name);
  }
  if (detail::deliveries_on_this_thread() == answered) answer_with_failure(worker, failure);
  return true;
}

void check(Worker& worker) {
  const auto& s = worker.secret;
  if (!s.connected || s.username.empty() || s.secret.empty()) {
    logger().debug("account worker: connection check tick without a session");
    return;
  }
  try {
    api_interval_check(worker);
  } catch (const std::exception& e) {
    logger().error("account worker: connection check failed: {}", e.what());
  } catch (...) {
    logger().error("account worker: connection check failed");
  }
}

void run(WorkerContext context, WorkerSettings settings) {
  Worker worker(std::move(context), std::move(settings));
  const Clock& clock = *worker.settings().clock;
  const Clock::duration period =
      std::max<Clock::duration>(worker.settings().check_interval, std::chrono::milliseconds(1));
  const Clock::time_point start = clock.now();
  Clock::time_point next_tick = start;  // the first tick is due at once
  auto& tasks = worker.context().tasks;
  std::minstd_rand coin(std::random_device{}());

  // Missed ticks are skipped: the next one falls on the next whole period after now, counted from
  // the start, however late this one was taken.
  const auto take_tick = [&] {
    const auto late = clock.now() - start;
    next_tick = start + period * (late / period + 1);
    check(worker);
    return true;
  };
  // Every sender gone means the engine has ended: no item can come any more, and no result of a
  // check could reach anyone. So the worker ends here rather than ticking on alone, and the
  // SDK's threads (and the runtime they hold) go after vmDestorySDK.
  const auto closed = [] {
    logger().info("account worker: task queue closed, worker ends");
    return false;
  };
  // One pass over the two sources, the one looked at first chosen by a fair coin so that neither
  // starves the other. False when the worker is to end.
  const auto pass = [&]() -> bool {
    const bool tick_first = (coin() & 1) != 0;
    if (tick_first && clock.now() >= next_tick) return take_tick();
    auto item = tasks.try_receive();
    if (item) return handle(worker, std::move(*item));
    if (item.error() == ReceiveFailure::Closed) return closed();
    if (clock.now() >= next_tick) return take_tick();
    // Nothing ready: wait for an item until the tick is due. The wait is capped so that a clock
    // other than the steady one (a test's) is looked at again now and then.
    const auto wait =
        std::clamp<Clock::duration>(next_tick - clock.now(), Clock::duration::zero(), std::chrono::seconds(1));
    auto received = tasks.receive_for(wait);
    if (received) return handle(worker, std::move(*received));
    if (received.error() == ReceiveFailure::Closed) return closed();
    return true;
  };

  for (;;) {
    try {
      if (!pass()) return;
    } catch (const std::exception& e) {
      logger().error("account worker: {}", e.what());
    } catch (...) {
      logger().error("account worker failed");
    }
  }
}

}  // namespace

void disconnect(Worker& worker, task::Disconnect item) {
  // The engine closed the tunnel before it forwarded the item; only the check has to stop.
  worker.secret.connected = false;
  worker.deliver_status(item.callback, item.user_data, true, "Invoking disconnect callback...",
                        "disconnect callback done");
}

void set_device_key(Worker& worker, task::SetDeviceKey item) {
  worker.secret.device_pubkey = std::move(item.device_key);
}

bool end_work(Worker&) { return false; }

void fetch_error_codes(Worker& worker) {
  const auto& device = worker.device();
  auto body = checked_maker([en = worker.is_en(), platform = device.platform, uuid = device.uuid] {
    return signed_body(en ? client::ErrorCodes::en_lan(platform, uuid) : client::ErrorCodes::cn_lan(platform, uuid));
  });
  if (!body) {
    worker.set_last_error(kInitError);
    return;
  }
  auto reply = worker.exchange(std::move(*body));
  if (!reply) {
    worker.set_last_error(kInitError);
    return;
  }
  if (ok_of(*reply) != true) return;
  const json& codes = member(*reply, "codes");
  if (!codes.is_object()) return;
  ErrorCodeMap table;
  for (const auto& [code, message] : codes.items()) {
    // One message that is not a text makes the whole table suspect; the old one stays.
    if (!message.is_string()) return;
    table.insert_or_assign(code, message.get<std::string>());
  }
  for (const auto& [code, message] : table) worker.secret.error_codes.insert_or_assign(code, message);
  worker.send(task_result::ErrorCodeTable{std::move(table)});
}

std::chrono::milliseconds longest_reconnect(const WorkerSettings& settings) {
  const auto retries = std::max(settings.reconnect_retries, 0);
  // An exchange is at most two attempts, each cut off at its time limit.
  const auto exchange = 2 * settings.http.attempt_timeout;
  return (retries + 1) * exchange + retries * settings.reconnect_spacing;
}

std::chrono::milliseconds reconnect_outcome_limit(const WorkerSettings& settings) {
  // Beyond the attempts: making the fresh key pair and the signed bodies, and the outcome's wait in
  // the result queue behind the engine's other work.
  constexpr std::chrono::milliseconds kMargin{10000};
  return longest_reconnect(settings) + kMargin;
}

WorkerFn make_account_worker(WorkerSettings settings) {
  return [settings = std::move(settings)](WorkerContext context) { run(std::move(context), settings); };
}

}  // namespace vmsdk::worker
