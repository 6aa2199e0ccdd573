#pragma once
// What the account-API worker's tests share: a real runtime and queues, an HTTPS account API on
// loopback whose answers the test scripts, settings that keep every exchange on loopback, a
// Worker built from that context, and a recorder for the host callbacks the deliveries call.
#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "common/settings.hpp"
#include "work_items.hpp"
#include "shared.hpp"
#include "worker/state.hpp"
#include "worker/worker.hpp"

#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/base64.hpp"
#include "testing/account_api.hpp"
#include "testing/https_server.hpp"
#include "testing/test_ca.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace worker_fixture {

using namespace std::chrono_literals;

// One call of a host callback as the delivery task made it.
struct CallbackCall {
  enum class Kind { Result, Status };
  Kind kind = Kind::Result;
  void* user_data = nullptr;
  std::optional<std::string> text;  // result: a copy up to the length; nullopt for a null pointer
  bool nul_terminated = false;      // result: the byte at text[length] was NUL
  std::uint32_t length = 0;
  bool status = false;
  std::thread::id thread;
  std::string thread_name;
};

// Records every call of the two callback types. Pass `&recorder` as user_data and
// `&CallbackRecorder::on_result` / `&CallbackRecorder::on_status` as the callback.
class CallbackRecorder {
 public:
  static void on_result(void* user_data, const char* text, std::uint32_t length) {
    CallbackCall call;
    call.kind = CallbackCall::Kind::Result;
    call.user_data = user_data;
    call.length = length;
    if (text != nullptr) {
      call.text = std::string(text, length);
      call.nul_terminated = text[length] == '\0';
    }
    static_cast<CallbackRecorder*>(user_data)->add(std::move(call));
  }
  static void on_status(void* user_data, bool status) {
    CallbackCall call;
    call.kind = CallbackCall::Kind::Status;
    call.user_data = user_data;
    call.status = status;
    static_cast<CallbackRecorder*>(user_data)->add(std::move(call));
  }

  // True once at least `count` calls were recorded.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }
  std::vector<CallbackCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // The only call, after waiting for it; fails the test when there is none or more than one.
  std::optional<CallbackCall> single(std::chrono::milliseconds timeout = 10s) {
    if (!wait_for(1, timeout)) {
      ADD_FAILURE() << "no callback within " << timeout.count() << " ms";
      return std::nullopt;
    }
    auto all = calls();
    EXPECT_EQ(all.size(), 1u);
    return all.front();
  }

 private:
  void add(CallbackCall call) {
    call.thread = std::this_thread::get_id();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    call.thread_name = name;
    // Notified under the lock: a test may end, and destroy the recorder, as soon as its wait
    // returns, so the delivering thread must be done with the condition variable by then.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CallbackCall> calls_;
};

inline const testing_support::TestCa& test_ca() {
  static const testing_support::TestCa ca;
  return ca;
}
inline const std::string& ca_file() {
  static const std::string path = testing_support::write_temp_file("worker-ca.pem", test_ca().ca_pem());
  return path;
}

// The service's key pair in these tests: its public half is what the worker is given as
// server_pubkey or device_pubkey; the private half opens what the worker encrypted.
inline const telvo_protocol::api::KeyPair& service_keys() {
  static const telvo_protocol::api::KeyPair keys = telvo_protocol::api::generate_public_key();
  return keys;
}

// Opens a Base64 RSA ciphertext of a request body with the private half of `keys`.
inline std::optional<std::string> decrypt_member(const nlohmann::json& body, const std::string& key,
                                                 const telvo_protocol::api::KeyPair& keys = service_keys()) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  auto bytes = telvo_protocol::base64::decode(body[key].get<std::string>());
  if (!bytes) return std::nullopt;
  auto plain = telvo_protocol::api::openssl_private_decrypt_no_header(keys.private_pem, *bytes);
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

// A loopback URL on which nothing listens: the port was bound and released again.
inline std::string refused_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return "https://127.0.0.1:" + std::to_string(port) + "/aaa/";
}

// The account API peer with a certificate of test_ca(), refusing a nonce it has seen as the
// service does; "alice" has an account. Null (and a failure) when it does not start.
inline std::unique_ptr<testing_support::AccountApi> start_account_api() {
  testing_support::AccountApiConfig config;
  config.ca = &test_ca();
  config.refuse_repeated_nonces = true;
  config.users = {{"alice", {"pw-alice"}}};
  // One key pair for both of the peer's keys: made once, and a fresh pair per peer is slow.
  config.service_key = service_keys();
  config.device_key = service_keys();
  auto started = testing_support::AccountApi::start(std::move(config));
  if (!started) {
    ADD_FAILURE() << "account API peer: " << started.error();
    return nullptr;
  }
  return std::move(*started);
}

// The session state a login and a secret check with `api` leave for "alice".
inline void give_peer_session(vmsdk::SecretInformation& s, const testing_support::AccountApi& api) {
  s.username = "alice";
  s.secret = api.secret_of("alice");
  s.device_pubkey = api.device_key().public_key;
  s.server_pubkey = api.service_key().public_key;
}

// Where a reconnection stands when its session stops being wanted, and what ended the wish.
struct UnwantedReconnection {
  const char* name;
  bool silent;        // waiting on a silent service; false: pausing after POSTs that failed at once
  bool connect_anew;  // false: a disconnect
};
inline constexpr UnwantedReconnection kUnwantedReconnections[] = {
    {"silent service, disconnect", true, false},
    {"silent service, connect anew", true, true},
    {"in the pause, disconnect", false, false},
    {"in the pause, connect anew", false, true},
};

struct HarnessOptions {
  bool is_en = true;
  // No row runs an attempt out: the limit only guards against a hang. A short one made POSTs
  // count twice on a busy machine, where one TLS exchange under the sanitizers can take seconds.
  std::chrono::milliseconds attempt_timeout = 20000ms;
  // Queue capacities; 0: unbounded.
  std::size_t task_capacity = 128;
  std::size_t result_capacity = 128;
  // False: no Worker is made, the context stays for take_context() (a test of the whole loop).
  bool build_worker = true;
  // Runs on the settings before the Worker (or the context) is made.
  std::function<void(vmsdk::worker::WorkerSettings&)> adjust;
  // Both base URLs at this peer in place of the harness's own server (which still runs).
  const testing_support::AccountApi* account_api = nullptr;
};

// `options` under which a reconnection left alone would run for hours: 21 attempts of 2 x 120 s
// and 20 pauses of 60 s between them.
inline HarnessOptions long_reconnection(HarnessOptions options = {}) {
  options.attempt_timeout = 120s;
  options.adjust = [adjust = std::move(options.adjust)](vmsdk::worker::WorkerSettings& settings) {
    if (adjust) adjust(settings);
    settings.reconnect_spacing = 60s;
  };
  return options;
}

// Everything one worker needs, built for real. Members are public: tests reach into them.
class WorkerHarness {
 public:
  explicit WorkerHarness(HarnessOptions options = {}) {
    auto started = vmsdk::Runtime::start(2, "client-http-thread");
    if (!started) {
      ADD_FAILURE() << "runtime: " << started.error();
    } else {
      runtime = std::move(*started);
    }

    testing_support::HttpsServerConfig config;
    config.certificate = test_ca().issue({"localhost"}, {"127.0.0.1"});
    config.handler = [](const testing_support::HttpRequestRecord&) {
      return testing_support::HttpReply::json(R"({"ok":true})");
    };
    std::string error;
    server = testing_support::HttpsServer::start(std::move(config), &error);
    if (!server) ADD_FAILURE() << "https server: " << error;

    auto& http = settings.http;
    http.primary_url = server ? server->url("127.0.0.1") : refused_url();
    http.fallback_url = http.primary_url;
    http.ca_file = ca_file();
    http.attempt_timeout = options.attempt_timeout;
    // Nothing may leave loopback: no public resolvers, not the host's resolv.conf.
    http.resolver.fallback_dns = {};
    http.resolver.final_try_dns = {};
    http.resolver.resolv_conf = "/nonexistent";
    http.resolver.default_addr = "127.0.0.1:9";
    if (options.account_api) {
      http.primary_url = options.account_api->url("127.0.0.1");
      http.fallback_url = http.primary_url;
    }
    // Time moves only when a test advances `clock`; `adjust` may put the process clock back.
    settings.clock = &clock;
    if (options.adjust) options.adjust(settings);

    auto [task_tx, task_rx] = vmsdk::make_channel<vmsdk::InnerTaskContent>(options.task_capacity);
    auto [result_tx, result_rx] = vmsdk::make_channel<vmsdk::InnerTaskResult>(options.result_capacity);
    tasks = std::move(task_tx);
    results = std::move(result_rx);

    device = vmsdk::DeviceInfo{"linux", "test-device", "udid-0001", "1.2.3"};
    vmsdk::WorkerContext made{std::move(task_rx), std::move(result_tx), last_error_record, device,
                              options.is_en,      runtime.get()};
    if (options.build_worker) {
      worker = std::make_unique<vmsdk::worker::Worker>(std::move(made), settings);
    } else {
      context_ = std::move(made);
    }
  }

  ~WorkerHarness() {
    // The worker goes first (its queue ends close), then the server, then the runtime, whose
    // release waits for deliveries still running.
    worker.reset();
    context_.reset();
    if (server) server->stop();
    runtime.reset();
  }

  WorkerHarness(const WorkerHarness&) = delete;
  WorkerHarness& operator=(const WorkerHarness&) = delete;

  // The context for a test that runs the whole loop (build_worker false); once only.
  vmsdk::WorkerContext take_context() {
    EXPECT_TRUE(context_.has_value());
    vmsdk::WorkerContext taken = std::move(*context_);
    context_.reset();
    return taken;
  }

  // Every request answered with `reply`.
  void reply_with(testing_support::HttpReply reply) {
    server->set_handler([reply](const testing_support::HttpRequestRecord&) { return reply; });
  }
  void reply_json(const nlohmann::json& body) { reply_with(testing_support::HttpReply::json(body.dump())); }
  void set_handler(testing_support::HttpHandler handler) { server->set_handler(std::move(handler)); }

  // The bodies the server received, parsed (a body that is not JSON reads as a discarded value).
  std::vector<nlohmann::json> request_bodies() const {
    std::vector<nlohmann::json> bodies;
    if (!server) return bodies;
    for (const auto& request : server->requests()) {
      bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
    }
    return bodies;
  }
  std::size_t request_count() const { return server ? server->request_count() : 0; }

  // The last-error text; nullopt when the lock is poisoned.
  std::optional<std::string> last_error() const {
    auto guard = last_error_record->read();
    if (!guard) return std::nullopt;
    return **guard;
  }
  void set_last_error(std::string text) {
    if (auto guard = last_error_record->write()) **guard = std::move(text);
  }

  // Every result queued for the engine so far.
  std::vector<vmsdk::InnerTaskResult> drain_results() {
    std::vector<vmsdk::InnerTaskResult> drained;
    while (auto result = results.try_receive()) drained.push_back(std::move(*result));
    return drained;
  }

  std::shared_ptr<vmsdk::Runtime> runtime;
  std::unique_ptr<testing_support::HttpsServer> server;
  vmsdk::ManualClock clock;
  vmsdk::worker::WorkerSettings settings;
  vmsdk::Sender<vmsdk::InnerTaskContent> tasks;
  vmsdk::Receiver<vmsdk::InnerTaskResult> results;
  vmsdk::SharedPtr<std::string> last_error_record = vmsdk::make_shared_record<std::string>();
  vmsdk::DeviceInfo device;
  std::unique_ptr<vmsdk::worker::Worker> worker;
  CallbackRecorder recorder;

 private:
  std::optional<vmsdk::WorkerContext> context_;
};

}  // namespace worker_fixture
