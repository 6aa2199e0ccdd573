// The account-API worker's loop against a scripted account API on loopback: the interval with
// its first tick at once and its skipped ticks, one item at a time in arrival order, Destroy and
// a closed queue, the error-code table, Disconnect and SetDeviceKey, and an item whose request
// cannot be built.
#include "worker_fixture.hpp"

#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/log.hpp"

#include "testing/wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::wait_until;

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::HttpRequestRecord;
using vmsdk::InnerTaskResult;
using worker_fixture::CallbackCall;
using worker_fixture::CallbackRecorder;
using worker_fixture::HarnessOptions;
using worker_fixture::WorkerHarness;
namespace api = telvo_protocol::api;
namespace base64 = telvo_protocol::base64;
namespace result = vmsdk::task_result;
namespace task = vmsdk::task;
namespace w = vmsdk::worker;

constexpr const char* kUser = "bob@example.org";
constexpr const char* kSecret = "loop-secret-41c9";
const std::vector<std::uint8_t> kPayloadKey(32, 0x33);


std::string action_of(const HttpRequestRecord& record) {
  const json body = json::parse(record.body, nullptr, false);
  return body.is_object() && body.contains("action") && body["action"].is_string() ? body["action"].get<std::string>()
                                                                                   : "";
}

std::size_t posts(const WorkerHarness& h, const std::string& action) {
  std::size_t n = 0;
  for (const auto& body : h.request_bodies()) {
    if (body.is_object() && body.value("action", "") == action) ++n;
  }
  return n;
}

// The account API as the loop tests need it: a secret check and a connect that succeed, a check
// that finds the connection fine, an empty error-code table.
HttpReply service(const HttpRequestRecord& record) {
  const std::string action = action_of(record);
  if (action == "initConnection") {
    const json request = json::parse(record.body, nullptr, false);
    auto sealed = api::openssl_pubkey_encrypt_no_header(request["pubkey"].get<std::string>(), kPayloadKey);
    const json reply = {
        {"ok", true},
        {"sessionid", 5},
        {"session", "S"},
        {"algorithm", "chacha20"},
        {"rkey", base64::encode(std::string_view("r"))},
        {"dkey", base64::encode(std::string_view("d"))},
        {"tkey", sealed ? base64::encode(*sealed) : ""},
        {"nonce", base64::encode(std::vector<std::uint8_t>(16, 1))},
        {"pop", {{"CTN", "10.0.0.1"}, {"CUN", "10.0.0.2"}, {"CMN", "10.0.0.3"}, {"pe", "pe"}}},
        {"ipinfo", {{"ISP", "CTN"}, {"Country", "CN"}, {"Province", "P"}, {"Region", "R"}, {"IP", "192.0.2.1"}}},
        {"qos", "q"},
        {"qos-version", "1"},
    };
    return HttpReply::json(reply.dump());
  }
  if (action == "getCodes") return HttpReply::json(R"({"ok":true,"codes":{}})");
  return HttpReply::json(R"({"ok":true})");
}

HarnessOptions loop_options(std::function<void(w::WorkerSettings&)> adjust = {}) {
  HarnessOptions options;
  options.build_worker = false;
  options.adjust = std::move(adjust);
  return options;
}

// The worker's loop on a thread of its own, as the account-API thread runs it. Declared after
// its harness: going first, it closes the task queue and waits for the loop to end.
class Loop {
 public:
  // `wanted`: the engine's word on the wanted session, as the SDK hands it to the worker.
  explicit Loop(WorkerHarness& h, std::shared_ptr<const vmsdk::WantedSession> wanted = nullptr)
      : harness_(h), capture_(std::make_unique<telvo_protocol::log::ScopedCapture>()) {
    auto run = w::make_account_worker(h.settings);
    auto context = h.take_context();
    context.wanted = std::move(wanted);
    thread_ = std::thread([this, run, context = std::move(context)]() mutable {
      run(std::move(context));
      ended_ = true;
    });
  }
  ~Loop() {
    harness_.tasks.reset();
    thread_.join();
  }
  bool ended(std::chrono::milliseconds timeout = 10s) {
    return wait_until([this] { return ended_.load(); }, timeout);
  }
  // The first tick is due at once, but an item that wins the loop's coin is taken before it; a
  // test that counts checks waits for that tick (taken without a session) first.
  bool first_tick_taken() {
    return wait_until([this] { return capture_->sink().contains("connection check tick without a session"); });
  }

 private:
  WorkerHarness& harness_;
  std::unique_ptr<telvo_protocol::log::ScopedCapture> capture_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

void post(WorkerHarness& h, vmsdk::InnerTaskContent item) {
  ASSERT_TRUE(h.tasks.try_send(std::move(item)));
}

// An item with an answer, and the wait for that answer: the loop handles one item at a time, so
// by then it has finished every item (and every tick) it took before this one.
void through_the_loop(WorkerHarness& h, CallbackRecorder& answers) {
  const auto before = answers.count();
  post(h, task::ResetPasswordCodeSend{&answers, &CallbackRecorder::on_status, kUser});
  ASSERT_TRUE(answers.wait_for(before + 1));
}

// SetDeviceKey, CheckSecret and Connect through the loop: afterwards the periodic check runs.
void establish_session(WorkerHarness& h, Loop& loop) {
  ASSERT_TRUE(loop.first_tick_taken());
  const auto before = h.recorder.count();
  post(h, task::SetDeviceKey{worker_fixture::service_keys().public_key});
  post(h, task::CheckSecret{&h.recorder, &CallbackRecorder::on_result, kUser, kSecret});
  post(h, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  ASSERT_TRUE(h.recorder.wait_for(before + 2));
  const auto calls = h.recorder.calls();
  ASSERT_GT(calls.back().length, 0u) << "the connect succeeded";
}

std::vector<std::string> kinds(const std::vector<InnerTaskResult>& results) {
  static const char* const names[] = {"ErrorCodeTable",    "Registration",          "Reregistration",
                                      "ReconnectionError", "CheckCausedDisconnect", "IpinfoUpdate",
                                      "QosUpdate",         "DisableRoutes",         "ReconnectFail"};
  std::vector<std::string> out;
  for (const auto& r : results) out.emplace_back(names[r.index()]);
  return out;
}

// ---- The interval

TEST(WorkerLoop, FirstTickIsAtOnceAndDoesNothingWithoutASession) {
  WorkerHarness h(loop_options());
  h.set_handler(service);
  telvo_protocol::log::ScopedCapture capture;
  Loop loop(h);
  EXPECT_TRUE(wait_until([&] { return capture.sink().contains("connection check tick without a session"); }, 5s))
      << "the first tick is due at the start, not a period later";
  EXPECT_EQ(h.request_count(), 0u);
  EXPECT_TRUE(h.drain_results().empty());
}

TEST(WorkerLoop, FetchErrorCodesQueuedAtStartIsHandled) {
  WorkerHarness h(loop_options());
  h.reply_json(json{{"ok", true}, {"codes", {{"C1", "first"}}}});
  post(h, task::FetchErrorCodes{});
  Loop loop(h);
  ASSERT_TRUE(wait_until([&] { return h.results.size() == 1; }));
  const auto results = h.drain_results();
  ASSERT_EQ(kinds(results), std::vector<std::string>{"ErrorCodeTable"});
  EXPECT_EQ(std::get<result::ErrorCodeTable>(results[0]).table, (vmsdk::ErrorCodeMap{{"C1", "first"}}));
  EXPECT_EQ(posts(h, "getCodes"), 1u);
}

TEST(WorkerLoop, MissedTicksAreSkippedNotCaughtUp) {
  // The harness's manual clock drives the interval; the test moves it and wakes the loop with an
  // item that changes nothing.
  WorkerHarness h(loop_options([](w::WorkerSettings& s) { s.check_interval = 100ms; }));
  h.set_handler(service);
  Loop loop(h);
  establish_session(h, loop);
  const auto wake = [&] { post(h, task::SetDeviceKey{worker_fixture::service_keys().public_key}); };
  const auto checks = [&] { return posts(h, "checkConnection"); };
  CallbackRecorder markers;
  EXPECT_EQ(checks(), 0u) << "no period has passed yet";

  // 3.5 periods late: the ticks at 100, 200 and 300 ms give one check; the next is due at 400.
  h.clock.advance(350ms);
  wake();
  ASSERT_TRUE(wait_until([&] { return checks() == 1; }));
  through_the_loop(h, markers);
  EXPECT_EQ(checks(), 1u) << "missed ticks are not made up";

  h.clock.advance(50ms);  // 400 ms
  wake();
  ASSERT_TRUE(wait_until([&] { return checks() == 2; }));
  h.clock.advance(99ms);  // 499 ms
  wake();
  through_the_loop(h, markers);
  EXPECT_EQ(checks(), 2u);
  h.clock.advance(1ms);  // 500 ms
  wake();
  EXPECT_TRUE(wait_until([&] { return checks() == 3; }));
}

TEST(WorkerLoop, ChecksAtTheRealPeriod) {
  WorkerHarness h(loop_options([](w::WorkerSettings& s) {
    s.check_interval = 100ms;
    s.clock = &vmsdk::process_clock();
  }));
  h.set_handler(service);
  Loop loop(h);
  establish_session(h, loop);
  // Generous: at least two checks within ten periods' worth of slack.
  EXPECT_TRUE(wait_until([&] { return posts(h, "checkConnection") >= 2; }, 5s));
}

// ---- One item at a time

// The service's replies, each `delay` late.
testing_support::HttpHandler slow_service(std::chrono::milliseconds delay) {
  return [delay](const HttpRequestRecord& record) {
    HttpReply reply = service(record);
    reply.delay = delay;
    return reply;
  };
}

TEST(WorkerLoop, AnItemArrivingDuringALongCallWaitsForIt) {
  HarnessOptions options = loop_options();
  options.attempt_timeout = 5000ms;  // the slow reply is a reply, not a time-out
  WorkerHarness h(options);
  h.set_handler(slow_service(800ms));
  // What the result queue held when the disconnect was answered.
  struct SeenAtAnswer {
    WorkerHarness& h;
    CallbackRecorder recorder;
    std::atomic<std::size_t> results{0};
    static void on_status(void* user_data, bool status) {
      auto* self = static_cast<SeenAtAnswer*>(user_data);
      self->results = self->h.results.size();
      CallbackRecorder::on_status(&self->recorder, status);
    }
  } seen{h, {}, {}};
  Loop loop(h);
  post(h, task::FetchErrorCodes{});
  ASSERT_TRUE(h.server->wait_for_requests(1, 10s));
  post(h, task::Disconnect{&seen, &SeenAtAnswer::on_status});
  ASSERT_TRUE(seen.recorder.wait_for(1));
  EXPECT_EQ(seen.results.load(), 1u) << "the disconnect waits for the running call, result included";
  EXPECT_EQ(kinds(h.drain_results()), std::vector<std::string>{"ErrorCodeTable"})
      << "the earlier item had finished, result included, before the next began";
}

TEST(WorkerLoop, DestroyEndsAfterTheItemsBeforeItAndDropsTheRest) {
  WorkerHarness h(loop_options());
  CallbackRecorder behind;
  post(h, task::Disconnect{&h.recorder, &CallbackRecorder::on_status});
  post(h, task::SetDeviceKey{"k"});
  post(h, task::Destroy{});
  post(h, task::Disconnect{&behind, &CallbackRecorder::on_status});
  Loop loop(h);
  ASSERT_TRUE(loop.ended());
  ASSERT_TRUE(h.recorder.wait_for(1));
  EXPECT_TRUE(h.recorder.calls().front().status);
  // Every answer goes out through the runtime, whose release still runs what was queued on it:
  // once it is released, an answer to the item behind Destroy would have been given.
  h.runtime.reset();
  EXPECT_EQ(behind.count(), 0u) << "the item behind Destroy is never handled";
  EXPECT_FALSE(h.tasks.try_send(task::FetchErrorCodes{})) << "the worker's end of the queue is gone";
  EXPECT_FALSE(h.results.try_receive()) << "and so is its result sender";
}

// The SDK was destroyed while a call was under way: what was queued behind it is answered with
// its failure at once, without a call of its own, so no callback comes long after the destroy.
TEST(WorkerLoop, ItemsLeftWhenTheEngineHasGoneAreAnsweredWithoutACall) {
  HarnessOptions options = loop_options();
  options.attempt_timeout = 5000ms;  // the slow reply is a reply, not a time-out
  WorkerHarness h(options);
  h.set_handler(slow_service(3000ms));  // long enough to queue behind it and end the engine
  Loop loop(h);
  post(h, task::FetchErrorCodes{});
  ASSERT_TRUE(h.server->wait_for_requests(1, 10s));
  CallbackRecorder queued;
  for (int i = 0; i < 3; ++i) post(h, task::ResetPasswordCodeSend{&queued, &CallbackRecorder::on_status, "u"});
  post(h, task::Disconnect{&h.recorder, &CallbackRecorder::on_status});
  h.tasks.reset();  // the engine has finished
  ASSERT_TRUE(queued.wait_for(3));
  for (const auto& call : queued.calls()) EXPECT_FALSE(call.status);
  ASSERT_TRUE(h.recorder.wait_for(1));
  EXPECT_TRUE(h.recorder.calls().front().status) << "the tunnel was closed before the engine went";
  EXPECT_TRUE(loop.ended());
  EXPECT_EQ(h.server->request_count(), 1u) << "only the call under way reached the service";
}

TEST(WorkerLoop, AClosedTaskQueueEndsTheWorker) {
  WorkerHarness h(loop_options());
  telvo_protocol::log::ScopedCapture capture;
  Loop loop(h);
  post(h, task::Disconnect{&h.recorder, &CallbackRecorder::on_status});
  ASSERT_TRUE(h.recorder.wait_for(1));
  h.tasks.reset();
  EXPECT_TRUE(loop.ended());
  EXPECT_TRUE(capture.sink().contains("task queue closed"));
  const auto closed = h.results.try_receive();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), vmsdk::ReceiveFailure::Closed);
}

// ---- A reconnection the host has ended

// The engine's word that the session is no longer wanted (a Disconnect, a new Connect, destroy)
// frees the worker at once for the item behind the reconnection, whether the reconnection is
// waiting on a silent service or pausing between attempts. Left alone it would run for hours.
TEST(WorkerLoop, AReconnectionNobodyWantsGivesWayToTheNextItem) {
  for (const auto& row : worker_fixture::kUnwantedReconnections) {
    SCOPED_TRACE(row.name);
    WorkerHarness h(worker_fixture::long_reconnection(loop_options()));
    h.set_handler(service);
    auto wanted = std::make_shared<vmsdk::WantedSession>();
    wanted->want(0);
    telvo_protocol::log::ScopedCapture capture;
    Loop loop(h, wanted);
    establish_session(h, loop);
    h.drain_results();
    h.clock.advance(10s);  // past the throttle that the connect's reply set

    h.reply_with(row.silent ? HttpReply::hang() : HttpReply::close());
    const auto before = h.request_count();
    post(h, task::Reconnect{0});
    ASSERT_TRUE(h.server->wait_for_requests(before + (row.silent ? 1 : 2), 20s));
    CallbackRecorder next;
    if (row.connect_anew) {
      h.set_handler(service);
      wanted->want(1);
      post(h, task::Connect{&next, &CallbackRecorder::on_result, 1});
    } else {
      wanted->none();
      post(h, task::Disconnect{&next, &CallbackRecorder::on_status});
    }
    const auto answer = next.single(20s);
    ASSERT_TRUE(answer);
    if (row.connect_anew) {
      EXPECT_GT(answer->length, 0u) << "the new connect went through";
      ASSERT_TRUE(wait_until([&] { return h.results.size() >= 1; }));
      const auto results = h.drain_results();
      ASSERT_EQ(kinds(results), std::vector<std::string>{"Registration"});
      EXPECT_EQ(std::get<result::Registration>(results[0]).generation, 1u);
    } else {
      EXPECT_TRUE(answer->status);
      EXPECT_TRUE(h.drain_results().empty()) << "no outcome for the reconnection nobody wants";
    }
    EXPECT_TRUE(capture.sink().contains("account worker: the reconnection's session is no longer wanted, it stops"));
  }
}

// The wait a reconnection pauses in: cut short when the wanted session changes, not by a word
// that leaves it as it was.
TEST(WantedSession, AWaitEndsWhenTheSessionIsNoLongerWanted) {
  const struct {
    const char* name;
    std::function<void(vmsdk::WantedSession&)> change;
    std::chrono::milliseconds limit;
    bool still_wanted;
  } rows[] = {
      {"disconnect", [](vmsdk::WantedSession& s) { s.none(); }, 600s, false},
      {"connect anew", [](vmsdk::WantedSession& s) { s.want(4); }, 600s, false},
      {"the same session again", [](vmsdk::WantedSession& s) { s.want(3); }, 200ms, true},
      {"nothing", [](vmsdk::WantedSession&) {}, 20ms, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vmsdk::WantedSession wanted;
    wanted.want(3);
    std::atomic<bool> waiting{false};
    auto waited = std::async(std::launch::async, [&] {
      waiting = true;
      return wanted.wait_while_wanted(3, row.limit);
    });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    row.change(wanted);
    ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waited.get(), row.still_wanted);
  }
  vmsdk::WantedSession ended;
  ended.none();
  EXPECT_FALSE(ended.wait_while_wanted(3, 600s)) << "a session not wanted to begin with is not waited for";
}

// ---- Disconnect and SetDeviceKey

TEST(WorkerLoop, DisconnectAnswersTrueAndStopsTheCheck) {
  WorkerHarness h(loop_options([](w::WorkerSettings& s) { s.check_interval = 100ms; }));
  h.set_handler(service);
  telvo_protocol::log::ScopedCapture capture;
  Loop loop(h);
  establish_session(h, loop);
  post(h, task::Disconnect{&h.recorder, &CallbackRecorder::on_status});
  ASSERT_TRUE(h.recorder.wait_for(3));
  const auto answer = h.recorder.calls().back();
  EXPECT_EQ(answer.kind, CallbackCall::Kind::Status);
  EXPECT_TRUE(answer.status);
  EXPECT_EQ(answer.thread_name, "client-http-thr") << "delivered from the runtime";
  ASSERT_TRUE(wait_until([&] { return capture.sink().contains("disconnect callback done"); }));
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records()) {
    if (r.message == "Invoking disconnect callback..." || r.message == "disconnect callback done")
      lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Invoking disconnect callback...", "disconnect callback done"}));

  // Ticks now do nothing: no session. A tick taken without one says so instead of checking.
  const auto idle_ticks = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.sink().records()) {
      if (r.message.find("connection check tick without a session") != std::string::npos) ++n;
    }
    return n;
  };
  const std::size_t before = idle_ticks();
  h.clock.advance(1s);
  post(h, task::SetDeviceKey{worker_fixture::service_keys().public_key});
  ASSERT_TRUE(wait_until([&] { return idle_ticks() > before; }));
  EXPECT_EQ(posts(h, "checkConnection"), 0u);
}

TEST(WorkerLoop, SetDeviceKeyIsTheKeyTheNextRequestUses) {
  WorkerHarness h(loop_options());
  h.set_handler(service);
  Loop loop(h);
  post(h, task::SetDeviceKey{worker_fixture::service_keys().public_key});
  post(h, task::CheckSecret{&h.recorder, &CallbackRecorder::on_result, kUser, kSecret});
  ASSERT_TRUE(h.recorder.wait_for(1));
  ASSERT_EQ(h.request_bodies().size(), 1u);
  EXPECT_EQ(worker_fixture::decrypt_member(h.request_bodies()[0], "secret"), kSecret);

  // An empty key empties it: the secret check's prerequisite fails and nothing is sent.
  post(h, task::SetDeviceKey{""});
  post(h, task::CheckSecret{&h.recorder, &CallbackRecorder::on_result, kUser, kSecret});
  ASSERT_TRUE(h.recorder.wait_for(2));
  EXPECT_EQ(h.request_count(), 1u);
  EXPECT_EQ(h.recorder.calls().back().length, 0u);
}

// ---- A request that cannot be built

TEST(WorkerLoop, AConnectWhoseBodyCannotBeBuiltIsAnsweredAndLogged) {
  constexpr const char* kBadKey = "NOT-A-KEY-c0ffee-d00d";
  WorkerHarness h(loop_options());
  h.set_handler(service);
  telvo_protocol::log::ScopedCapture capture;
  Loop loop(h);
  post(h, task::SetDeviceKey{worker_fixture::service_keys().public_key});
  post(h, task::CheckSecret{&h.recorder, &CallbackRecorder::on_result, kUser, kSecret});
  ASSERT_TRUE(h.recorder.wait_for(1));
  post(h, task::SetDeviceKey{kBadKey});
  post(h, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  ASSERT_TRUE(h.recorder.wait_for(2));
  const auto answer = h.recorder.calls().back();
  ASSERT_TRUE(answer.text);
  EXPECT_EQ(*answer.text, "");
  EXPECT_EQ(answer.length, 0u);
  EXPECT_EQ(h.last_error(), "API Request Fail");
  EXPECT_EQ(posts(h, "initConnection"), 0u);
  bool error_line = false;
  for (const auto& r : capture.sink().records()) {
    EXPECT_EQ(r.message.find(kBadKey), std::string::npos) << r.message;
    if (r.level == spdlog::level::err && r.message.find("api_connect request not built") != std::string::npos)
      error_line = true;
  }
  EXPECT_TRUE(error_line);

  // The worker goes on.
  post(h, task::Disconnect{&h.recorder, &CallbackRecorder::on_status});
  EXPECT_TRUE(h.recorder.wait_for(3));
}

// ---- The error-code table

struct TableCase {
  const char* name;
  bool is_en;
  HttpReply reply;
  const char* error;  // empty: left as it was
  bool sent;          // ErrorCodeTable sent and the table filled
};

TEST(FetchErrorCodes, EveryOutcome) {
  const std::vector<TableCase> cases = {
      {"texts, English", true, HttpReply::json(R"({"ok":true,"codes":{"C1":"new one","C2":"two"}})"), "", true},
      {"texts, Chinese", false, HttpReply::json(R"({"ok":true,"codes":{"C1":"new one","C2":"two"}})"), "", true},
      {"exchange failed", true, HttpReply::close(), "API Init Error", false},
      {"exchange failed, Chinese", false, HttpReply::close(), "API接口初始化错误", false},
      {"not JSON", true, HttpReply::html("<html></html>"), "API Init Error", false},
      {"ok false", true, HttpReply::json(R"({"ok":false,"codes":{"C1":"x"}})"), "", false},
      {"ok the text true", true, HttpReply::json(R"({"ok":"true","codes":{"C1":"x"}})"), "", false},
      {"no codes", true, HttpReply::json(R"({"ok":true})"), "", false},
      {"codes an array", true, HttpReply::json(R"({"ok":true,"codes":["C1"]})"), "", false},
      {"a message not a text", true, HttpReply::json(R"({"ok":true,"codes":{"C1":"x","C2":2}})"), "", false},
      {"a null message", true, HttpReply::json(R"({"ok":true,"codes":{"C1":null}})"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.is_en = c.is_en;
    WorkerHarness h(options);
    h.reply_with(c.reply);
    h.worker->secret.error_codes = {{"C1", "old one"}, {"C0", "kept"}};
    h.set_last_error("earlier");
    telvo_protocol::log::ScopedCapture capture;

    w::fetch_error_codes(*h.worker);

    ASSERT_GE(h.request_count(), 1u);
    const auto body = h.request_bodies().front();
    EXPECT_EQ(body["action"], "getCodes");
    EXPECT_EQ(body["lang"], c.is_en ? "EN" : "CN");
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["udid"], "udid-0001");
    EXPECT_EQ(h.last_error(), *c.error ? c.error : "earlier");
    const auto results = h.drain_results();
    if (c.sent) {
      ASSERT_EQ(kinds(results), std::vector<std::string>{"ErrorCodeTable"});
      EXPECT_EQ(std::get<result::ErrorCodeTable>(results[0]).table,
                (vmsdk::ErrorCodeMap{{"C1", "new one"}, {"C2", "two"}}));
      EXPECT_EQ(h.worker->secret.error_codes, (vmsdk::ErrorCodeMap{{"C0", "kept"}, {"C1", "new one"}, {"C2", "two"}}));
    } else {
      EXPECT_TRUE(results.empty());
      EXPECT_EQ(h.worker->secret.error_codes, (vmsdk::ErrorCodeMap{{"C1", "old one"}, {"C0", "kept"}}));
    }
    EXPECT_FALSE(capture.sink().contains("API-CALL-STARTS")) << "the fetch logs no start line";
    EXPECT_EQ(h.recorder.count(), 0u);
  }
}

TEST(FetchErrorCodes, TheTableIsWhatLaterRefusalsShow) {
  WorkerHarness h;
  h.reply_json(json{{"ok", true}, {"codes", {{"C7", "seven"}}}});
  w::fetch_error_codes(*h.worker);
  auto& s = h.worker->secret;
  s.username = kUser;
  s.secret = kSecret;
  s.device_pubkey = worker_fixture::service_keys().public_key;
  h.reply_json(json{{"ok", false}, {"code", "C7"}});
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  ASSERT_TRUE(h.recorder.wait_for(1));
  EXPECT_EQ(h.last_error(), "seven");
}

TEST(FetchErrorCodes, WaitsForRoomInTheResultQueue) {
  HarnessOptions options;
  options.result_capacity = 1;
  WorkerHarness h(options);
  h.reply_json(json{{"ok", true}, {"codes", {{"C1", "one"}}}});
  ASSERT_TRUE(h.worker->context().results.try_send(result::ReconnectFail{}));
  std::atomic<bool> done{false};
  std::thread fetch([&] {
    w::fetch_error_codes(*h.worker);
    done = true;
  });
  ASSERT_TRUE(h.server->wait_for_requests(1, 10s));
  ASSERT_TRUE(testing_support::wait_until([&] { return h.results.senders_waiting() == 1; }))
      << "the queue is full: the send waits";
  EXPECT_FALSE(done);
  EXPECT_TRUE(h.results.try_receive());
  fetch.join();
  EXPECT_EQ(kinds(h.drain_results()), std::vector<std::string>{"ErrorCodeTable"});
}

}  // namespace
