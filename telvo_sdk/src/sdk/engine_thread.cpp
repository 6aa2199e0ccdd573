// The tunnel engine's passes: session errors, worker results and what they install, messages, shutdown.
#include "sdk/engine_thread.hpp"

#include "common/runtime.hpp"
#include "task_table.hpp"
#include "worker/worker.hpp"

#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/overloaded.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

namespace vmsdk {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk");
  return l;
}

// How long a worker may take nothing from a full queue before items that do not fit are answered
// with their failure instead of waiting for room.
constexpr std::chrono::milliseconds kWorkerStallLimit{250};

constexpr EngineTexts kEnglish{"Server Connection Failure", "Server Refused", "Reconnection Error"};
constexpr EngineTexts kChinese{"服务器连接失败", "服务器拒绝连接", "重连失败"};

using telvo_protocol::Overloaded;

// A message that is itself a work item (an account request) moves into the worker's queue
// unchanged; Disconnect is one too, but the engine acts on it before it forwards it.
template <class T>
constexpr bool kForwarded = kIsWorkItem<T> && !std::is_same_v<T, message::Disconnect>;

task::Connect connect_item(const message::Connect& m, SessionGeneration generation = 0) {
  return task::Connect{m.result_user_data, m.callback, generation};
}

}  // namespace

const EngineTexts& engine_texts(bool is_en) noexcept { return is_en ? kEnglish : kChinese; }

void set_last_error(Shared<std::string>& last_error, std::string text) {
  if (auto guard = last_error.write()) **guard = std::move(text);
}

telvo_protocol::utils::Ipv4IntervalTree build_disable_routes(const std::vector<IpNetwork>& networks) {
  telvo_protocol::utils::Ipv4IntervalTree tree;
  for (const auto& network : networks) {
    if (const auto range = network.v4_range()) tree.insert(range->first, range->last, 255);
  }
  return tree;
}

bool network_less(const IpNetwork& a, const IpNetwork& b) noexcept { return a < b; }

bool same_disable_routes(const std::vector<IpNetwork>& installed, const std::vector<IpNetwork>& incoming) {
  return same_networks(installed, incoming, network_less);
}

Engine::Engine(inner::Inner inner, Receiver<Message> messages, Sender<InnerTaskContent> tasks,
               Receiver<InnerTaskResult> results, EngineRecords records, bool is_en, std::shared_ptr<Runtime> runtime,
               const SdkSettings& settings)
    : inner_(std::move(inner)),
      messages_(std::move(messages)),
      tasks_(std::move(tasks)),
      results_(std::move(results)),
      records_(std::move(records)),
      is_en_(is_en),
      runtime_(std::move(runtime)),
      clock_(settings.clock),
      reconnect_window_(settings.reconnect_window),
      reconnect_outcome_timeout_(settings.reconnect_outcome_timeout.value_or(
          worker::reconnect_outcome_limit(worker::WorkerSettings{}))),
      messages_per_pass_(std::max<std::size_t>(settings.messages_per_pass, 1)) {
  if (!records_.wanted) records_.wanted = std::make_shared<WantedSession>();
}

Engine::~Engine() { finish(); }

void Engine::run() noexcept {
  for (;;) {
    try {
      if (!run_pass()) break;
    } catch (const std::exception& e) {
      // No fault of one pass ends the engine; a lock held across the throw is poisoned, and
      // every user of that record copes with that.
      logger().error("engine pass failed: {}", e.what());
    } catch (...) {
      logger().error("engine pass failed");
    }
  }
  try {
    finish();
  } catch (...) {
  }
}

bool Engine::run_pass() {
  if (finished_) return false;
  if (auto polled = inner_.poll(); !polled) on_run_error(polled.error());
  if (auto result = results_.try_receive()) on_result(std::move(*result));
  if (held_task_ && !post_held_task()) return true;
  for (std::size_t n = 0; n < messages_per_pass_; ++n) {
    auto message = messages_.try_receive();
    if (!message) {
      if (message.error() == ReceiveFailure::Empty) return true;
      finish();
      return false;
    }
    if (!on_message(std::move(*message))) return false;
    // Nothing the host sent later may overtake the item kept back.
    if (held_task_) return true;
  }
  return true;
}

// ---- Session engine errors

void Engine::on_run_error(const inner::RunError& error) {
  using Kind = inner::RunError::Kind;
  switch (error.kind()) {
    case Kind::PollError:
      logger().error("Other Error: {}", inner::debug_string(error));
      break;
    case Kind::SocketError:
      logger().error("Socket Error: {}", error.text());
      break;
    case Kind::OverKeepalive:
      on_keepalive_lost();
      break;
    case Kind::RegisterTimeout:
      set_error_text(engine_texts(is_en_).registration_timeout);
      report_error("ServerConnectionFailure", "ServerConnectionFailure");
      break;
    case Kind::ServerRefuse:
      set_error_text(engine_texts(is_en_).registration_refusal);
      report_error("ServerRefused", "ServerRefused");
      break;
  }
}

void Engine::on_keepalive_lost() {
  const auto now = clock_->now();
  if (reconnect_not_before_ && now < *reconnect_not_before_) return;
  if (last_reconnect_command_ && now - *last_reconnect_command_ < reconnect_window_) return;
  // One reconnection at a time, even when it outlasts the window.
  if (reconnect_started_ && now - *reconnect_started_ < reconnect_outcome_timeout_) return;
  reconnect_not_before_.reset();
  inner_.ready_for_reconnect();
  // A Reconnect that does not fit is dropped silently: it has no caller to answer, and the next
  // keepalive loss after the window asks again.
  const bool queued = tasks_.try_send(task::Reconnect{wanted_.value_or(0)}).has_value();
  logger().info("A reconnection command is sent");
  last_reconnect_command_ = now;
  if (queued) {
    reconnect_started_ = now;
    registered_since_reconnect_request_ = false;
  } else {
    reconnect_started_.reset();
  }
}

// ---- Worker results

void Engine::on_result(InnerTaskResult result) {
  std::visit(Overloaded{
                 [](task_result::ErrorCodeTable&) {},
                 [&](task_result::Registration& r) {
                   if (!wanted(r.generation, "Registration")) return;
                   install_registration(std::move(r.info), true);
                 },
                 [&](task_result::Reregistration& r) {
                   if (!wanted(r.generation, "Reregistration")) return;
                   reconnect_started_.reset();
                   // The session is rebuilt: an outage that follows is one of its own, to be
                   // answered as fast as the first one was.
                   last_reconnect_command_.reset();
                   reconnect_not_before_.reset();
                   install_registration(std::move(r.info), false);
                 },
                 [&](task_result::ReconnectionError& r) {
                   on_reconnect_failed(r.generation, "ReconnectionError/ReconnectFail");
                 },
                 [&](task_result::ReconnectFail& r) {
                   on_reconnect_failed(r.generation, "ReconnectionError/ReconnectionError");
                 },
                 [&](task_result::ReconnectThrottled& r) { on_reconnect_throttled(r); },
                 [&](task_result::CheckCausedDisconnect& r) {
                   if (!wanted(r.generation, "CheckCausedDisconnect")) return;
                   // Ends the session whole whether or not the goodbye gets out: the service has
                   // ended it, and the host is told so.
                   inner_.disconnect();
                   report_error("CheckCausedDisconnect", "CheckCausedDisconnect");
                 },
                 [&](task_result::IpinfoUpdate& r) { inner_.update_ipinfo(r.ipinfo); },
                 [&](task_result::QosUpdate& r) {
                   if (r.version == installed_qos_version_) return;
                   install_qos(r.version, r.rules);
                 },
                 [&](task_result::DisableRoutes& r) { install_disable_routes(std::move(r.networks)); },
             },
             result);
}

void Engine::install_registration(RegistrationInfo info, bool fresh_connect) {
  install_qos(info.qos_version, info.qos);
  inner_.register_session(std::move(info));
  registered_since_reconnect_request_ = true;
  if (fresh_connect) {
    last_reconnect_command_.reset();
    reconnect_started_.reset();
  }
}

void Engine::install_qos(const std::string& version, const std::string& rules) {
  // Read before the lock and released after it: the uplink reads this table for every packet on
  // the host's thread, and must wait for the swap only, not for the parse or the old trie's end.
  auto fresh = QosTable::from_str(rules);
  {
    auto table = records_.qos->write();
    if (!table) return;
    std::swap(**table, fresh);
  }
  installed_qos_version_ = version;
}

void Engine::install_disable_routes(std::vector<IpNetwork> networks) {
  if (networks.empty() || same_disable_routes(installed_disable_routes_, networks)) return;
  auto tree = build_disable_routes(networks);
  auto set = records_.disable_routes->write();
  if (!set) return;
  **set = std::move(tree);
  installed_disable_routes_ = std::move(networks);
}

bool Engine::wanted(SessionGeneration generation, const char* what) {
  if (!wanted_) {
    logger().info("{} after a disconnect is dropped", what);
    return false;
  }
  if (*wanted_ != generation) {
    logger().info("{} of a superseded connect is dropped", what);
    return false;
  }
  return true;
}

void Engine::on_reconnect_failed(SessionGeneration generation, const char* log_name) {
  if (!wanted(generation, "Reconnection outcome")) return;
  reconnect_started_.reset();
  // The worker answers its items in order, so a failure that comes after a registration was
  // installed belongs to a request older than that registration (one asked for while the first
  // reconnection was still running); it says nothing about the session now being registered.
  if (registered_since_reconnect_request_) {
    logger().info("Reconnection failure older than the installed registration is dropped");
    return;
  }
  report_error("ReconnectionError", log_name);
  set_error_text(engine_texts(is_en_).reconnection_failure);
  // Nothing will rebuild this session: it ends whole, the partner's downlink included.
  inner_.close_session(inner::session::ReconnectFailed{});
  last_reconnect_command_.reset();
}

void Engine::on_reconnect_throttled(const task_result::ReconnectThrottled& r) {
  if (!wanted(r.generation, "Reconnection outcome")) return;
  reconnect_started_.reset();
  if (registered_since_reconnect_request_) {
    logger().info("Reconnection failure older than the installed registration is dropped");
    return;
  }
  // Too soon after the last connect reply for the service: the session is still lost, and the
  // next keepalive loss once that time is over asks again, whatever the window says.
  logger().info("Reconnection refused as too soon after the last connect reply; asking again in {} ms",
                r.retry_after.count());
  last_reconnect_command_.reset();
  reconnect_not_before_ = clock_->now() + r.retry_after;
}

// ---- Messages

bool Engine::on_message(Message message) {
  return std::visit(Overloaded{
                        [&](message::TxBytes& m) {
                          inner_.add_tx_bytes(m.count);
                          return true;
                        },
                        [&](message::Connect& m) {
                          on_connect(m);
                          return true;
                        },
                        [&](message::Disconnect& m) {
                          on_disconnect(m);
                          return true;
                        },
                        [&](message::Destroy&) {
                          on_destroy();
                          return false;
                        },
                        [&]<class T>(T& m) requires kForwarded<T> {
                          post_task(InnerTaskContent(std::move(m)));
                          return true;
                        },
                    },
                    message);
}

void Engine::on_connect(message::Connect m) {
  report_value_ = m.report_value;
  error_report_ = m.error_report;
  const SessionGeneration generation = next_generation_++;
  wanted_ = generation;
  records_.wanted->want(generation);
  post_task(connect_item(m, generation));
  inner_.set_tun_write(m.tun_write, m.tun_write_user_data, m.tun_write_pass_end);
  inner_.set_reconnect_mode(false);
  last_reconnect_command_ = clock_->now();
  reconnect_started_.reset();
  reconnect_not_before_.reset();
}

void Engine::on_disconnect(message::Disconnect m) {
  // Ends the session whole (uplink, downlink, servers), goodbye or not.
  inner_.disconnect();
  inner_.set_state(inner::session::UserDisconnected{});
  wanted_.reset();
  records_.wanted->none();
  reconnect_started_.reset();
  reconnect_not_before_.reset();
  auto posted = tasks_.try_send(task::Disconnect{m.user_data, m.callback});
  if (posted) return;
  logger().error("inner task send error: {}", to_string(posted.error().reason));
  answer_disconnected(m);
}

void Engine::on_destroy() {
  // A reconnection under way stops at its next step instead of holding the worker to its end.
  records_.wanted->none();
  if (auto posted = tasks_.try_send(task::Destroy{}); !posted) {
    logger().error("inner task send error: {}", to_string(posted.error().reason));
  }
  finish();
}

void Engine::finish() {
  if (finished_) return;
  finished_ = true;
  // Posts from now on fail at once; what slipped in before is still answered, so every post
  // that returned true gets its callback.
  messages_.close();
  if (held_task_) {
    answer_later(std::move(held_task_->item));
    held_task_.reset();
  }
  while (auto message = messages_.try_receive()) answer_unhandled(std::move(*message));
  messages_.reset();
  tasks_.reset();
  results_.reset();
  runtime_.reset();
  // The host keeps a stopped object for the rest of its life (one per window), and the rule and
  // range tables are the largest things it holds: nothing installs them again once the engine
  // is gone, and the uplink of a stopped object reaches neither.
  release_tables();
}

void Engine::release_tables() noexcept {
  try {
    if (records_.qos) {
      if (auto table = records_.qos->write()) **table = QosTable{};
    }
    if (records_.disable_routes) {
      if (auto set = records_.disable_routes->write()) (*set)->reset();
    }
  } catch (...) {
    // A poisoned or unlockable record keeps its table; the object is stopped either way.
  }
  installed_qos_version_.clear();
  installed_disable_routes_.clear();
}

// ---- Helpers

bool Engine::post_task(InnerTaskContent item) {
  auto posted = tasks_.try_send(std::move(item));
  if (posted) return true;
  const std::uint64_t taken = tasks_.taken();
  // One item is kept back at most: the passes take no message while it waits.
  if (posted.error().reason == SendFailure::Full && worker_stalled_at_ != taken && !held_task_) {
    held_task_ = HeldTask{std::move(posted.error().item), taken, clock_->now()};
    return false;
  }
  logger().error("inner task send error: {}", to_string(posted.error().reason));
  answer_later(std::move(posted.error().item));
  return true;
}

bool Engine::post_held_task() {
  auto posted = tasks_.try_send(std::move(held_task_->item));
  if (posted) {
    held_task_.reset();
    worker_stalled_at_.reset();
    return true;
  }
  const auto now = clock_->now();
  const std::uint64_t taken = tasks_.taken();
  if (posted.error().reason == SendFailure::Full) {
    if (taken != held_task_->taken_before) {
      held_task_ = HeldTask{std::move(posted.error().item), taken, now};
      return false;
    }
    if (now - held_task_->taken_seen_at < kWorkerStallLimit) {
      held_task_->item = std::move(posted.error().item);
      return false;
    }
    worker_stalled_at_ = taken;
  }
  held_task_.reset();
  logger().error("inner task send error: {}", to_string(posted.error().reason));
  answer_later(std::move(posted.error().item));
  return true;
}

void Engine::answer_later(InnerTaskContent item) {
  if (runtime_) {
    runtime_->spawn([answered = std::move(item)] { answer_with_failure(answered); });
  } else {
    answer_with_failure(item);
  }
}

void Engine::answer_disconnected(const message::Disconnect& m) {
  // The tunnel is closed and the worker's connection check stops by the wanted session, which
  // is everything the worker's own answer stands for: the host hears that the disconnect
  // succeeded, as it would have from the worker.
  auto answer = [user_data = m.user_data, callback = m.callback] {
    logger().info("Invoking disconnect callback...");
    if (callback) callback(user_data, true);
    logger().info("disconnect callback done");
  };
  if (runtime_) {
    runtime_->spawn(std::move(answer));
  } else {
    answer();
  }
}

void Engine::answer_unhandled(Message message) {
  std::visit(Overloaded{
                 [](message::TxBytes&) {},
                 [](message::Destroy&) {},
                 [&](message::Connect& m) { answer_later(connect_item(m)); },
                 [&]<class T>(T& m) requires kIsWorkItem<T> { answer_later(InnerTaskContent(std::move(m))); },
             },
             message);
}

void Engine::report_error(const char* reason, const char* log_name) {
  if (!error_report_) return;
  logger().info("Callback is to run for {}", log_name);
  const std::string text(reason);
  error_report_(report_value_, text.c_str(), static_cast<std::uint32_t>(text.size()));
}

void Engine::set_error_text(const char* text) { set_last_error(*records_.last_error, text); }

}  // namespace vmsdk
