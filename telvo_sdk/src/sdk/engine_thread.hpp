#pragma once
// The tunnel engine thread: the junction of the message queue from the C interface, the two
// queues of the account-API worker and the session engine. Each pass polls the session engine
// once, takes at most one worker result and a bounded batch of messages, so no burst on one
// source can hold up the engine's timers, and a Disconnect behind a burst of calls is seen in a
// few passes.
//
// A work item that finds the worker's queue full while the worker is taking items stays with
// the engine (the batch ends there, so nothing overtakes it) and is queued in a later pass; once
// the worker has taken nothing for a quarter of a second, such an item, and every one after it
// until the worker takes an item again, is answered with its failure at once.
//
// Timers and windows of this thread (the session engine keeps its own):
//   reconnect window      armed by a Connect message and by each reconnection request; cleared
//                         by a Registration or Reregistration result and by a reconnection's
//                         failure. While it is open a keepalive loss starts no reconnection.
//   reconnect under way   armed when a Reconnect item was queued; cleared by its outcome
//                         (Reregistration, ReconnectionError, ReconnectFail), by Connect,
//                         Disconnect and Registration, or when it has run for
//                         reconnect_outcome_timeout without an outcome. That limit follows the
//                         worker's own timings (worker::reconnect_outcome_limit), so it cannot
//                         run out while the worker is still trying.
//   registered since the  armed by every installed registration; cleared when a Reconnect item
//   last request          is queued. A reconnection failure that arrives while it is armed
//                         answers a request older than the installed registration: dropped.
//   throttled reconnect   armed by ReconnectThrottled (the worker refused the reconnection as
//                         too soon after the last connect reply) for the time it names; cleared
//                         by Connect, Disconnect and the next Reconnect. Until then a keepalive
//                         loss starts no reconnection; after it the next one does, so a refusal
//                         only postpones the attempt.
//
// Session results carry the number of the connect they belong to (SessionGeneration); only the
// latest connect's are taken, and none after a Disconnect.
//
// The engine reads as a list of event hooks (on_run_error, on_result, on_message); run_pass only
// orders them.
#include "clock.hpp"
#include "common/channel.hpp"
#include "common/settings.hpp"
#include "session_shell.hpp"
#include "sdk/message.hpp"
#include "sdk/qos_slot.hpp"
#include "work_items.hpp"
#include "shared.hpp"

#include "telvo_protocol/utils/interval_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vmsdk {

class Runtime;

using DisableRoutesSet = std::optional<telvo_protocol::utils::Ipv4IntervalTree>;

// The records the engine thread shares with the SDK object (and, for the last-error text, with
// the worker).
struct EngineRecords {
  SharedPtr<std::string> last_error;
  SharedPtr<inner::UdpSendInfo> send_info;
  SharedPtr<QosTable> qos;
  SharedPtr<DisableRoutesSet> disable_routes;
  // Shared with the worker; the engine makes its own when this is empty.
  std::shared_ptr<WantedSession> wanted = nullptr;
};

// The user texts the engine writes into the last-error text.
struct EngineTexts {
  const char* registration_timeout;
  const char* registration_refusal;
  const char* reconnection_failure;
};
const EngineTexts& engine_texts(bool is_en) noexcept;

// Replaces the last-error text unless its lock is poisoned.
void set_last_error(Shared<std::string>& last_error, std::string text);

class Engine {
 public:
  Engine(inner::Inner inner, Receiver<Message> messages, Sender<InnerTaskContent> tasks,
         Receiver<InnerTaskResult> results, EngineRecords records, bool is_en, std::shared_ptr<Runtime> runtime,
         const SdkSettings& settings);
  Engine(Engine&&) = default;
  Engine& operator=(Engine&&) = delete;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Passes until Destroy or until every sender of the message queue is gone, then finish().
  void run() noexcept;

  // One pass; false once the thread must end.
  bool run_pass();

  // Event hooks, in the order a pass calls them.
  void on_run_error(const inner::RunError& error);
  void on_result(InnerTaskResult result);
  // False when the message ends the thread.
  bool on_message(Message message);

  // Stops taking messages, answers those still queued with their failure and lets go of the
  // worker's queue and empties the QoS and disable-route records; idempotent.
  void finish();

  inner::Inner& session() { return inner_; }
  const std::optional<Clock::time_point>& last_reconnect_command() const { return last_reconnect_command_; }
  const std::string& installed_qos_version() const { return installed_qos_version_; }
  const std::vector<IpNetwork>& installed_disable_routes() const { return installed_disable_routes_; }
  bool reconnect_under_way() const { return reconnect_started_.has_value(); }
  // The generation of the connect whose session is wanted; empty after a Disconnect.
  const std::optional<SessionGeneration>& wanted_session() const { return wanted_; }

 private:
  // Results.
  void install_registration(RegistrationInfo info, bool fresh_connect);
  void install_qos(const std::string& version, const std::string& rules);
  void install_disable_routes(std::vector<IpNetwork> networks);
  void release_tables() noexcept;
  void on_reconnect_failed(SessionGeneration generation, const char* log_name);
  void on_reconnect_throttled(const task_result::ReconnectThrottled& r);
  // Whether a result of `generation` belongs to the session now wanted; logs why not.
  bool wanted(SessionGeneration generation, const char* what);
  // Messages.
  void on_connect(message::Connect m);
  void on_disconnect(message::Disconnect m);
  void on_destroy();
  // Run errors.
  void on_keepalive_lost();

  // Queues an item for the worker. False when it was kept back for a later pass (the worker's
  // queue is full but the worker is taking items); an item that cannot be queued otherwise is
  // answered with its failure.
  bool post_task(InnerTaskContent item);
  // Queues the item kept back, or answers it; false while it is still kept back.
  bool post_held_task();
  void report_error(const char* reason, const char* log_name);
  void set_error_text(const char* text);
  void answer_later(InnerTaskContent item);
  void answer_unhandled(Message message);
  void answer_disconnected(const message::Disconnect& m);

  inner::Inner inner_;
  Receiver<Message> messages_;
  Sender<InnerTaskContent> tasks_;
  Receiver<InnerTaskResult> results_;
  EngineRecords records_;
  bool is_en_;
  std::shared_ptr<Runtime> runtime_;
  const Clock* clock_;
  std::chrono::milliseconds reconnect_window_;
  std::chrono::milliseconds reconnect_outcome_timeout_;

  std::optional<Clock::time_point> last_reconnect_command_;
  std::optional<Clock::time_point> reconnect_started_;
  std::optional<Clock::time_point> reconnect_not_before_;
  // The generation the next Connect gets, and that of the connect wanted (none after a
  // Disconnect): results of any other are dropped.
  SessionGeneration next_generation_ = 0;
  std::optional<SessionGeneration> wanted_;
  bool registered_since_reconnect_request_ = false;
  std::string installed_qos_version_;
  std::vector<IpNetwork> installed_disable_routes_;
  std::size_t messages_per_pass_;
  struct HeldTask {
    InnerTaskContent item;
    std::uint64_t taken_before;        // the worker's count of taken items, last looked at
    Clock::time_point taken_seen_at;  // when that count was last seen to move
  };
  std::optional<HeldTask> held_task_;
  // The worker's count of taken items when it was last found not to keep up; while the count
  // stays there, a full queue answers an item at once.
  std::optional<std::uint64_t> worker_stalled_at_;
  std::uint64_t report_value_ = 0;
  VmErrorReportCallback error_report_ = nullptr;
  bool finished_ = false;
};

// The disable-routes set for a list: its IPv4 blocks as address ranges, value 255. IPv6 blocks
// (and impossible prefixes) are skipped; no IPv4 block gives an empty tree.
telvo_protocol::utils::Ipv4IntervalTree build_disable_routes(const std::vector<IpNetwork>& networks);

// Whether `incoming` names the same blocks as `installed`, in any order and as many times each.
// Sorted copies keep it n log n: the lists come from the service and may be long, and the engine
// thread that compares them also keeps the tunnel's timers.
bool same_disable_routes(const std::vector<IpNetwork>& installed, const std::vector<IpNetwork>& incoming);

// The order same_disable_routes sorts by: address, then prefix length.
bool network_less(const IpNetwork& a, const IpNetwork& b) noexcept;

// same_disable_routes with the order given; `less` is a strict weak order, and two blocks are the
// same when neither is less than the other.
template <class Less>
bool same_networks(const std::vector<IpNetwork>& installed, const std::vector<IpNetwork>& incoming, Less less) {
  if (installed.size() != incoming.size()) return false;
  std::vector<const IpNetwork*> a, b;
  a.reserve(installed.size());
  b.reserve(incoming.size());
  for (const auto& n : installed) a.push_back(&n);
  for (const auto& n : incoming) b.push_back(&n);
  const auto by = [&less](const IpNetwork* x, const IpNetwork* y) { return less(*x, *y); };
  std::sort(a.begin(), a.end(), by);
  std::sort(b.begin(), b.end(), by);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (less(*a[i], *b[i]) || less(*b[i], *a[i])) return false;
  }
  return true;
}

}  // namespace vmsdk
