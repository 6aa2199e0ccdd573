// Connect, reconnect and the periodic check against a scripted account API on loopback: what the
// host's callback gets, what the last-error text says, what reaches the engine, what the worker
// keeps, and what is logged (and never logged).
#include "worker_fixture.hpp"

#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/process.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::HttpRequestRecord;
using testing_support::wait_until;
using vmsdk::InnerTaskResult;
using vmsdk::IpNetwork;
using vmsdk::SecretInformation;
using worker_fixture::CallbackCall;
using worker_fixture::CallbackRecorder;
using worker_fixture::HarnessOptions;
using worker_fixture::WorkerHarness;
namespace api = telvo_protocol::api;
namespace base64 = telvo_protocol::base64;
namespace result = vmsdk::task_result;
namespace task = vmsdk::task;
namespace w = vmsdk::worker;

constexpr const char* kUser = "alice@example.org";
constexpr const char* kSecret = "device-secret-7f3a9c";
constexpr const char* kSession = "SESSION-TOKEN-5d1e8b";
const std::vector<std::uint8_t> kPayloadKey(32, 0x5a);

const char* kind_of(const InnerTaskResult& r) {
  static constexpr std::array<const char*, 10> names = {"ErrorCodeTable",    "Registration",          "Reregistration",
                                                       "ReconnectionError", "CheckCausedDisconnect", "IpinfoUpdate",
                                                       "QosUpdate",         "DisableRoutes",         "ReconnectFail",
                                                        "ReconnectThrottled"};
  return names.at(r.index());
}

std::vector<std::string> kinds(const std::vector<InnerTaskResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.emplace_back(kind_of(r));
  return out;
}

IpNetwork net(const char* address, int prefix) {
  return IpNetwork{boost::asio::ip::make_address(address), static_cast<std::uint8_t>(prefix)};
}

// The payload key sealed to the public key the request carried, as the service does it.
std::string sealed_for(const json& request) {
  if (!request.is_object() || !request.contains("pubkey") || !request["pubkey"].is_string()) return "not-sealed";
  auto sealed = api::openssl_pubkey_encrypt_no_header(request["pubkey"].get<std::string>(), kPayloadKey);
  return sealed ? base64::encode(*sealed) : "not-sealed";
}

// A complete connect reply, with members the host is to see (nested, numbers) and members it
// must not.
json connect_reply(const json& request) {
  return {
      {"ok", true},
      {"sessionid", 77},
      {"session", kSession},
      {"algorithm", "chacha20"},
      {"rkey", base64::encode(std::string_view("rkey-bytes"))},
      {"dkey", base64::encode(std::string_view("dkey-bytes"))},
      {"tkey", sealed_for(request)},
      {"nonce", base64::encode(std::vector<std::uint8_t>(16, 7))},
      {"pop", {{"CTN", "10.0.0.1"}, {"CUN", "10.0.0.2"}, {"CMN", "10.0.0.3"}, {"pe", "pe-1"}}},
      {"ipinfo", {{"ISP", "CUN"}, {"Country", "CN"}, {"Province", "BJ"}, {"Region", "R"}, {"IP", "192.0.2.7"}}},
      {"qos", "rules-text"},
      {"qos-version", "v7"},
      {"ha_pop", json::array({"10.1.0.1", "10.1.0.2", "10.1.0.3", "pe-2"})},
      {"disable-routes", json::array({"10.0.0.0/8", 7, "10.1.0.1/8", "192.168.1.5"})},
      {"extra", {{"b", json::array({1, 2.5, "x/y"})}, {"a", {{"d", -3}, {"c", true}}}}},
  };
}

// What the host gets of connect_reply: session members gone, keys sorted at every level.
constexpr const char* kDeliveredConnect =
    R"({"extra":{"a":{"c":true,"d":-3},"b":[1,2.5,"x/y"]},"ha_pop":["10.1.0.1","10.1.0.2","10.1.0.3","pe-2"],)"
    R"("ipinfo":{"Country":"CN","IP":"192.0.2.7","ISP":"CUN","Province":"BJ","Region":"R"},"ok":true,)"
    R"("pop":{"CMN":"10.0.0.3","CTN":"10.0.0.1","CUN":"10.0.0.2","pe":"pe-1"},"sessionid":77})";

using Reply = std::function<HttpReply(const json& request)>;

Reply respond(std::function<json(const json&)> make) {
  return [make](const json& request) { return HttpReply::json(make(request).dump()); };
}
Reply respond(json fixed) {
  return [fixed](const json&) { return HttpReply::json(fixed.dump()); };
}
Reply full_reply_with(std::function<void(json&)> change) {
  return [change](const json& request) {
    json r = connect_reply(request);
    change(r);
    return HttpReply::json(r.dump());
  };
}
Reply transport_failure() {
  return [](const json&) { return HttpReply::close(); };
}

HarnessOptions in_language(bool is_en) {
  HarnessOptions options;
  options.is_en = is_en;
  return options;
}
HarnessOptions result_capacity(std::size_t capacity) {
  HarnessOptions options;
  options.result_capacity = capacity;
  return options;
}
HarnessOptions adjusted(std::function<void(w::WorkerSettings&)> adjust) {
  HarnessOptions options;
  options.adjust = std::move(adjust);
  return options;
}

void script(WorkerHarness& h, Reply reply) {
  h.set_handler([reply](const HttpRequestRecord& record) { return reply(json::parse(record.body, nullptr, false)); });
}

void give_session(SecretInformation& s) {
  s.username = kUser;
  s.secret = kSecret;
  s.device_pubkey = worker_fixture::service_keys().public_key;
}

// True when some captured line of the capture is exactly `line`, waiting a little for lines that
// a delivery task writes after its callback returned.
bool logged(telvo_protocol::log::ScopedCapture& capture, const std::string& line) {
  return testing_support::wait_until(
      [&] {
        const auto records = capture.sink().records();
        return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.message == line; });
      },
      5s);
}

// ---- The disable-routes list.

TEST(DisableRoutes, TakesTextsThatReadAsNetworks) {
  struct Case {
    const char* what;
    json list;
    std::vector<IpNetwork> expected;
  };
  const std::vector<Case> cases = {
      {"the service's mixed list",
       json::array({"10.0.0.0/8", 7, "10.1.0.1/8", "192.168.1.5"}),
       {net("10.0.0.0", 8), net("192.168.1.5", 32)}},
      {"empty", json::array(), {}},
      {"not an array", json{{"10.0.0.0/8", true}}, {}},
      {"a bare text", json("10.0.0.0/8"), {}},
      {"IPv6 networks and a bare IPv6 address",
       json::array({"2001:db8::/32", "2001:db8::1", "2001:db8::1/64", "::/0"}),
       {net("2001:db8::", 32), net("2001:db8::1", 128), net("::", 0)}},
      {"prefix bounds",
       json::array({"0.0.0.0/0", "10.0.0.1/32", "10.0.0.0/33", "2001:db8::/129"}),
       {net("0.0.0.0", 0), net("10.0.0.1", 32)}},
      {"malformed prefixes",
       json::array({"10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/ 8", "10.0.0.0/8 ", "10.0.0.0/0008", "10.0.0.0/8/8",
                    "10.0.0.0/-1", "10.0.0.0/x"}),
       {}},
      {"malformed addresses", json::array({"10.0.0/8", " 10.0.0.0/8", "host/8", "", "/8", "10.0.0.256"}), {}},
      {"values of other kinds", json::array({nullptr, true, 10, json::object(), json::array({"10.0.0.0/8"})}), {}},
      {"host bits set at the last bit",
       json::array({"10.0.0.1/31", "10.0.0.2/31", "2001:db8::1/127"}),
       {net("10.0.0.2", 31)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(w::disable_routes_of(c.list), c.expected);
  }
}

// ---- Reply access and the delivered text.

TEST(ReplyAccess, ReadsAsTheOperationsDo) {
  const json reply = json::parse(R"({"ok":true,"n":null,"t":"text","i":5,"o":{"z":1,"a":[{"y":2,"b":3}]}})");
  EXPECT_TRUE(w::present(reply, "t"));
  EXPECT_FALSE(w::present(reply, "n"));
  EXPECT_FALSE(w::present(reply, "missing"));
  EXPECT_FALSE(w::present(json::array({1}), "ok"));
  EXPECT_TRUE(w::member(json("text"), "ok").is_null());
  EXPECT_EQ(w::text_or_empty(reply, "t"), "text");
  EXPECT_EQ(w::text_or_empty(reply, "i"), "");
  EXPECT_EQ(w::ok_of(reply), true);
  EXPECT_EQ(w::ok_of(json::parse(R"({"ok":"true"})")), std::nullopt);
  EXPECT_EQ(w::ok_of(json::parse(R"({"ok":null})")), std::nullopt);
  EXPECT_EQ(w::ok_of(json(true)), std::nullopt);
  EXPECT_EQ(w::delivered_text(reply), R"({"i":5,"n":null,"o":{"a":[{"b":3,"y":2}],"z":1},"ok":true,"t":"text"})");
  EXPECT_EQ(w::delivered_text(json::parse(R"({"c":"\u0001\n/\u00e9","f":-0.5,"u":18446744073709551615})")),
            "{\"c\":\"\\u0001\\n/\xc3\xa9\",\"f\":-0.5,\"u\":18446744073709551615}");
  EXPECT_EQ(w::delivered_text(json::array({3, "a"})), R"([3,"a"])");
}

// ---- api_connect

enum class Answer { Failure, EmptyResult, FullText };

struct ConnectCase {
  const char* name;
  bool is_en = true;
  std::function<void(SecretInformation&)> state;  // after give_session
  Reply reply;                                    // null: no request may be sent
  const char* error;                              // the last-error text after
  Answer answer;
  std::vector<std::string> results = {};
  bool connected = false;
  bool reply_time_set = false;
  std::vector<std::string> lines = {};
};

std::vector<ConnectCase> connect_cases() {
  const auto no = [](auto field) { return [field](SecretInformation& s) { s.*field = ""; }; };
  const auto keep = [](SecretInformation&) {};
  const auto with_table = [](SecretInformation& s) { s.error_codes["C1"] = "the table's message for C1"; };
  const std::vector<std::string> ok_lines = {"API-CALL-STARTS: 2 api_connect",
                                             "API-CALL-LOGIC: ready to analysis return",
                                             "API-CALL-LOGIC: is_ok: true",
                                             "API-CALL-LOGIC: notify main thread to do Connection",
                                             "API-CALL-LOGIC: generating return message",
                                             "API-CALL-CB: api_connect ok cb"};
  std::vector<std::string> ok_routes_lines = ok_lines;
  ok_routes_lines.push_back("API-CALL-LOGIC: notify main thread to do disable-routers updates");
  const std::vector<std::string> refused_lines = {
      "API-CALL-LOGIC: is_ok: false", "API-CALL-LOGIC: response is not ok, do error notifications",
      "API-CALL-LOGIC: write error message to error-container", "API-CALL-LOGIC: generating return message",
      "API-CALL-CB: api_connect ok cb"};
  const auto F = Answer::Failure;
  const auto E = Answer::EmptyResult;
  // clang-format off
  return {
      {.name = "no user name", .state = no(&SecretInformation::username), .reply = nullptr,
       .error = "Authentication Required", .answer = F, .lines = {"API-CALL-CB: api_connect error return"}},
      {.name = "no secret, Chinese", .is_en = false, .state = no(&SecretInformation::secret), .reply = nullptr,
       .error = "请先通过身份验证", .answer = F, .lines = {"API-CALL-CB: api_connect error return"}},
      {.name = "no device key", .state = no(&SecretInformation::device_pubkey), .reply = nullptr,
       .error = "Authentication Required", .answer = F},
      {.name = "device key is no RSA key", .state = [](SecretInformation& s) { s.device_pubkey = "not-a-key"; },
       .reply = nullptr, .error = "API Request Fail", .answer = F},
      {.name = "exchange failed", .state = keep, .reply = transport_failure(), .error = "API Request Fail",
       .answer = F, .lines = {"API-CALL-STARTS: 2 api_connect"}},
      {.name = "exchange failed, Chinese", .is_en = false, .state = keep, .reply = transport_failure(),
       .error = "API 访问失败", .answer = F},
      {.name = "reply without ok", .state = keep, .reply = respond(json{{"code", "C1"}}),
       .error = "API Response Error", .answer = F,
       .lines = {"API-CALL-LOGIC: ready to analysis return", "API-CALL-LOGIC: api_connect API Response Error",
                 "API-CALL-CB: api_connect error cb"}},
      {.name = "ok is the text true", .state = keep, .reply = respond(json{{"ok", "true"}}),
       .error = "API Response Error", .answer = F},
      {.name = "ok is null, Chinese", .is_en = false, .state = keep, .reply = respond(json{{"ok", nullptr}}),
       .error = "API响应错误", .answer = F},
      {.name = "reply is an array", .state = keep, .reply = respond(json::array({true})),
       .error = "API Response Error", .answer = F},
      {.name = "refused, code in the table", .state = with_table,
       .reply = respond(json{{"ok", false}, {"code", "C1"}}), .error = "the table's message for C1", .answer = E,
       .reply_time_set = true, .lines = refused_lines},
      {.name = "refused, code not in the table", .state = keep, .reply = respond(json{{"ok", false}, {"code", "C1"}}),
       .error = "Unknown Error Code: 'C1'", .answer = E, .reply_time_set = true,
       .lines = {"API-CALL-LOGIC: got unknown error code"}},
      {.name = "refused, code not in the table, Chinese", .is_en = false, .state = with_table,
       .reply = respond(json{{"ok", false}, {"code", "C2"}}), .error = "未知错误: 'C2'", .answer = E,
       .reply_time_set = true},
      {.name = "refused, code not a text", .state = with_table, .reply = respond(json{{"ok", false}, {"code", 17}}),
       .error = "Unknown Error Code: ''", .answer = E, .reply_time_set = true},
      {.name = "refused without a code", .state = keep, .reply = respond(json{{"ok", false}}),
       .error = "Unknown Error Code: ''", .answer = E, .reply_time_set = true},
      {.name = "granted, payload key not sealed to this connect's key", .state = keep,
       .reply = full_reply_with([](json& r) { r["tkey"] = base64::encode(std::string_view("plain")); }),
       .error = "Reginfo Data Error", .answer = E, .reply_time_set = true,
       .lines = {"API-CALL-LOGIC: is_ok: true", "API-CALL-LOGIC: generate registration_info failed",
                 "API-CALL-LOGIC: generating return message", "API-CALL-CB: api_connect ok cb"}},
      {.name = "granted, no session, Chinese", .is_en = false, .state = keep,
       .reply = full_reply_with([](json& r) { r.erase("session"); }), .error = "注册信息错误", .answer = E,
       .reply_time_set = true},
      {.name = "granted", .state = keep, .reply = respond(connect_reply), .error = "", .answer = Answer::FullText,
       .results = {"Registration", "DisableRoutes"}, .connected = true, .reply_time_set = true,
       .lines = ok_routes_lines},
      {.name = "granted, disable-routes an object", .state = keep,
       .reply = full_reply_with([](json& r) { r["disable-routes"] = json{{"a", "10.0.0.0/8"}}; }), .error = "",
       .answer = Answer::FullText, .results = {"Registration"}, .connected = true, .reply_time_set = true,
       .lines = ok_lines},
      {.name = "granted, no disable-routes", .state = keep,
       .reply = full_reply_with([](json& r) { r.erase("disable-routes"); }), .error = "", .answer = Answer::FullText,
       .results = {"Registration"}, .connected = true, .reply_time_set = true, .lines = ok_lines},
  };
  // clang-format on
}

TEST(ApiConnect, EveryOutcome) {
  for (const auto& c : connect_cases()) {
    SCOPED_TRACE(c.name);
    WorkerHarness h(in_language(c.is_en));
    ASSERT_TRUE(h.worker);
    auto& s = h.worker->secret;
    give_session(s);
    c.state(s);
    const std::string key_before = s.client_private_key;
    if (c.reply) script(h, c.reply);
    h.set_last_error("left by an earlier call");
    telvo_protocol::log::ScopedCapture capture;

    w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result});

    const auto call = h.recorder.single();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind, CallbackCall::Kind::Result);
    ASSERT_TRUE(call->text.has_value()) << "only the authentication answer passes a null text";
    EXPECT_TRUE(call->nul_terminated);
    if (c.answer == Answer::FullText) {
      EXPECT_EQ(*call->text, kDeliveredConnect);
      EXPECT_EQ(call->length, std::string_view(kDeliveredConnect).size());
      EXPECT_EQ(h.last_error(), "left by an earlier call") << "success leaves the text alone";
    } else {
      EXPECT_EQ(*call->text, "");
      EXPECT_EQ(call->length, 0u);
      EXPECT_EQ(h.last_error(), c.error);
    }
    // A transport failure is tried on the fallback too, which is the same server here.
    const bool transport = c.error == std::string(c.is_en ? "API Request Fail" : "API 访问失败");
    EXPECT_EQ(h.request_count(), c.reply ? (transport ? 2u : 1u) : 0u);
    const auto results = h.drain_results();
    EXPECT_EQ(kinds(results), c.results);
    EXPECT_EQ(s.connected, c.connected);
    EXPECT_EQ(s.last_connect_reply.has_value(), c.reply_time_set);
    if (c.reply_time_set) {
      EXPECT_EQ(*s.last_connect_reply, h.clock.now());
    }
    // A new key pair is made for every connect that gets as far as a request.
    const bool key_made = c.reply || c.error == std::string("API Request Fail");
    EXPECT_EQ(s.client_private_key != key_before, key_made);
    if (key_made) {
      EXPECT_EQ(s.client_private_key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    }
    for (const auto& line : c.lines) EXPECT_TRUE(logged(capture, line)) << line;
    if (!c.reply) {
      EXPECT_FALSE(capture.sink().contains("API-CALL-STARTS: 2 api_connect"));
    }
    if (c.answer == Answer::Failure) {
      EXPECT_FALSE(capture.sink().contains("api_connect ok cb"));
    }
  }
}

TEST(ApiConnect, RequestCarriesTheSessionAndAFreshKeyEachTime) {
  WorkerHarness h;
  give_session(h.worker->secret);
  script(h, respond(connect_reply));
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  ASSERT_TRUE(h.recorder.wait_for(1));
  const std::string first_key = h.worker->secret.client_private_key;
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  ASSERT_TRUE(h.recorder.wait_for(2));
  EXPECT_NE(h.worker->secret.client_private_key, first_key);

  const auto bodies = h.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body["action"], "initConnection");
    EXPECT_EQ(body["username"], kUser);
    EXPECT_EQ(body["udid"], "udid-0001");
    EXPECT_EQ(worker_fixture::decrypt_member(body, "secret"), kSecret) << "sealed to the device key";
  }
  EXPECT_NE(bodies[0]["pubkey"], bodies[1]["pubkey"]);

  // The registration record opened the payload key with this connect's private key.
  const auto results = h.drain_results();
  ASSERT_EQ(kinds(results),
            (std::vector<std::string>{"Registration", "DisableRoutes", "Registration", "DisableRoutes"}));
  const auto& info = std::get<result::Registration>(results[0]).info;
  EXPECT_EQ(info.tkey, kPayloadKey);
  EXPECT_EQ(info.session, kSession);
  EXPECT_EQ(info.sessionid, 77u);
  EXPECT_EQ(std::get<result::DisableRoutes>(results[1]).networks,
            (std::vector<IpNetwork>{net("10.0.0.0", 8), net("192.168.1.5", 32)}));
}

TEST(ApiConnect, EmptyDisableRoutesIsStillSent) {
  WorkerHarness h;
  give_session(h.worker->secret);
  script(h, full_reply_with([](json& r) { r["disable-routes"] = json::array(); }));
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  ASSERT_TRUE(h.recorder.wait_for(1));
  const auto results = h.drain_results();
  ASSERT_EQ(kinds(results), (std::vector<std::string>{"Registration", "DisableRoutes"}));
  EXPECT_TRUE(std::get<result::DisableRoutes>(results[1]).networks.empty());
}

TEST(ApiConnect, FullResultQueueDropsTheResultsButAnswersTheHost) {
  WorkerHarness h(result_capacity(1));
  give_session(h.worker->secret);
  script(h, respond(connect_reply));
  telvo_protocol::log::ScopedCapture capture;
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  const auto call = h.recorder.single();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->text, kDeliveredConnect);
  EXPECT_EQ(kinds(h.drain_results()), std::vector<std::string>{"Registration"});
  EXPECT_TRUE(logged(capture, "Inner message send error: no available capacity"));
  EXPECT_TRUE(h.worker->secret.connected);
}

TEST(ApiConnect, PoisonedLastErrorIsLeftAndTheHostStillAnswered) {
  WorkerHarness h;
  h.last_error_record->poison_for_testing();
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  const auto call = h.recorder.single();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->length, 0u);
  EXPECT_EQ(h.last_error(), std::nullopt);
}

// ---- api_reconnect

struct ReconnectCase {
  const char* name;
  bool is_en = true;
  std::function<void(WorkerHarness&)> state;  // after give_session
  Reply reply;                                // null: no request may be sent
  const char* error;
  std::vector<std::string> results;
  bool connected = false;
  bool reply_time_set = false;
};

std::vector<ReconnectCase> reconnect_cases() {
  const auto keep = [](WorkerHarness&) {};
  const auto with_table = [](WorkerHarness& h) { h.worker->secret.error_codes["C1"] = "C1 message"; };
  const auto replied = [](std::chrono::milliseconds ago) {
    return [ago](WorkerHarness& h) {
      h.worker->secret.last_connect_reply = h.clock.now();
      h.clock.advance(ago);
    };
  };
  const auto refused = [](json code) { return respond(json{{"ok", false}, {"code", code}}); };
  // clang-format off
  return {
      {.name = "no secret", .state = [](WorkerHarness& h) { h.worker->secret.secret.clear(); }, .reply = nullptr,
       .error = "Authentication Required", .results = {"ReconnectFail"}},
      {.name = "no device key, Chinese", .is_en = false,
       .state = [](WorkerHarness& h) { h.worker->secret.device_pubkey.clear(); }, .reply = nullptr,
       .error = "请先通过身份验证", .results = {"ReconnectFail"}},
      {.name = "5 s after a connect reply", .state = replied(5s), .reply = nullptr,
       .error = "CloudNetowrk Connection Failure", .results = {"ReconnectThrottled"}, .reply_time_set = true},
      {.name = "9.999 s after, Chinese", .is_en = false, .state = replied(9999ms), .reply = nullptr,
       .error = "云网络连接失败", .results = {"ReconnectThrottled"}, .reply_time_set = true},
      {.name = "10 s after", .state = replied(10s), .reply = respond(connect_reply), .error = "",
       .results = {"Reregistration"}, .connected = true, .reply_time_set = true},
      {.name = "device key is no RSA key",
       .state = [](WorkerHarness& h) { h.worker->secret.device_pubkey = "garbage"; }, .reply = nullptr,
       .error = "CloudNetowrk Connection Failure", .results = {"ReconnectionError"}, .reply_time_set = true},
      {.name = "granted", .state = keep, .reply = respond(connect_reply), .error = "", .results = {"Reregistration"},
       .connected = true, .reply_time_set = true},
      {.name = "reply without ok", .state = keep, .reply = respond(json{{"code", "C1"}}),
       .error = "API Response Error", .results = {"ReconnectFail"}, .reply_time_set = true},
      {.name = "ok is a number, Chinese", .is_en = false, .state = keep, .reply = respond(json{{"ok", 1}}),
       .error = "API响应错误", .results = {"ReconnectFail"}, .reply_time_set = true},
      {.name = "refused, code in the table", .state = with_table, .reply = refused("C1"), .error = "C1 message",
       .results = {"ReconnectFail"}, .reply_time_set = true},
      {.name = "refused, code not in the table", .state = with_table, .reply = refused("C9"),
       .error = "Unknown Error Code", .results = {"ReconnectFail"}, .reply_time_set = true},
      {.name = "refused, no code, Chinese", .is_en = false, .state = keep, .reply = respond(json{{"ok", false}}),
       .error = "未知错误", .results = {"ReconnectFail"}, .reply_time_set = true},
      {.name = "granted, unusable registration data", .state = keep,
       .reply = full_reply_with([](json& r) { r.erase("nonce"); }), .error = "Reginfo Data Error",
       .results = {"ReconnectionError"}, .reply_time_set = true},
  };
  // clang-format on
}

TEST(ApiReconnect, EveryOutcome) {
  for (const auto& c : reconnect_cases()) {
    SCOPED_TRACE(c.name);
    WorkerHarness h(in_language(c.is_en));
    give_session(h.worker->secret);
    h.worker->secret.connected = true;
    c.state(h);
    if (c.reply) script(h, c.reply);
    h.set_last_error("earlier");
    telvo_protocol::log::ScopedCapture capture;

    w::api_reconnect(*h.worker, task::Reconnect{});

    EXPECT_EQ(h.request_count(), c.reply ? 1u : 0u);
    const auto results = h.drain_results();
    EXPECT_EQ(kinds(results), c.results);
    EXPECT_EQ(h.last_error(), *c.error ? c.error : "earlier");
    EXPECT_EQ(h.worker->secret.connected, c.connected);
    EXPECT_EQ(h.worker->secret.last_connect_reply.has_value(), c.reply_time_set);
    if (c.reply) {
      EXPECT_EQ(*h.worker->secret.last_connect_reply, h.clock.now());
      EXPECT_TRUE(logged(capture, "API-CALL-STARTS: api repeat call: api_reconnect"));
      EXPECT_TRUE(logged(capture, "API-CALL-STARTS: api repeat call: api_reconnect, try_times: 20"));
    }
    if (c.connected) {
      EXPECT_TRUE(logged(capture, "Connect Message Sent!"));
      const auto& info = std::get<result::Reregistration>(results[0]).info;
      EXPECT_EQ(info.tkey, kPayloadKey) << "opened with the reconnect's own key pair";
    }
    EXPECT_EQ(h.recorder.count(), 0u) << "reconnect never calls the host";
  }
}

TEST(ApiReconnect, TwentyOneAttemptsThenReconnectionErrorAndTheThrottle) {
  WorkerHarness h(adjusted([](w::WorkerSettings& s) {
    s.reconnect_spacing = 20ms;
    // One POST per attempt: the fallback refuses at once.
    s.http.fallback_url = worker_fixture::refused_url();
  }));
  give_session(h.worker->secret);
  h.worker->secret.connected = true;
  h.reply_with(HttpReply::close());
  telvo_protocol::log::ScopedCapture capture;

  const auto started = std::chrono::steady_clock::now();
  w::api_reconnect(*h.worker, task::Reconnect{});
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(h.request_count(), 21u);
  EXPECT_GE(took, 20 * 20ms) << "twenty pauses between the attempts";
  // One key pair for the whole reconnection, a nonce and a sign of its own for every attempt.
  const auto bodies = h.request_bodies();
  std::set<std::string> nonces;
  std::set<std::string> signs;
  for (const auto& body : bodies) {
    EXPECT_EQ(body.value("pubkey", ""), bodies.front().value("pubkey", ""));
    nonces.insert(body.value("nonce", ""));
    signs.insert(body.value("sign", ""));
  }
  EXPECT_EQ(nonces.size(), 21u);
  EXPECT_EQ(signs.size(), 21u);
  EXPECT_EQ(kinds(h.drain_results()), std::vector<std::string>{"ReconnectionError"});
  EXPECT_EQ(h.last_error(), "CloudNetowrk Connection Failure");
  EXPECT_EQ(h.worker->secret.last_connect_reply, h.clock.now());
  EXPECT_FALSE(h.worker->secret.connected);

  std::vector<std::string> tries;
  std::size_t pauses = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.message.rfind("API-CALL-STARTS: api repeat call: api_reconnect, try_times: ", 0) == 0)
      tries.push_back(r.message.substr(r.message.rfind(' ') + 1));
    if (r.message.rfind("Http request error in reconnection: RequestError: ", 0) == 0) ++pauses;
  }
  std::vector<std::string> expected;
  for (int i = 20; i >= 0; --i) expected.push_back(std::to_string(i));
  EXPECT_EQ(tries, expected);
  EXPECT_EQ(pauses, 20u);

  // The exhausted attempts count as a reply for the throttle.
  h.reply_json(connect_reply(json::object()));
  w::api_reconnect(*h.worker, task::Reconnect{});
  EXPECT_EQ(h.request_count(), 21u);
  EXPECT_EQ(kinds(h.drain_results()), std::vector<std::string>{"ReconnectThrottled"});
}

TEST(ApiReconnect, ATransportFailureIsRetriedUntilAReplyComes) {
  std::atomic<int> seen{0};
  WorkerHarness h(adjusted([](w::WorkerSettings& s) {
    s.reconnect_spacing = 10ms;
    s.http.fallback_url = worker_fixture::refused_url();
  }));
  give_session(h.worker->secret);
  h.set_handler([&seen](const HttpRequestRecord& record) {
    if (++seen <= 2) return HttpReply::close();
    return HttpReply::json(connect_reply(json::parse(record.body, nullptr, false)).dump());
  });
  telvo_protocol::log::ScopedCapture capture;
  w::api_reconnect(*h.worker, task::Reconnect{});
  EXPECT_EQ(h.request_count(), 3u);
  EXPECT_EQ(kinds(h.drain_results()), std::vector<std::string>{"Reregistration"});
  EXPECT_TRUE(h.worker->secret.connected);
  EXPECT_TRUE(logged(capture, "API-CALL-STARTS: api repeat call: api_reconnect, try_times: 18"));
  EXPECT_FALSE(capture.sink().contains("try_times: 17"));
}

// Against a service that refuses a nonce it has seen: both POSTs of the first attempt reach it
// and lose their replies, and the next attempt's request, signed anew, is granted.
TEST(ApiReconnect, RepliesLostOnTheFirstAttemptAreMadeGoodByTheNext) {
  auto api = worker_fixture::start_account_api();
  ASSERT_TRUE(api);
  api->script(testing_support::ApiOperation::InitConnection, testing_support::closing(), 2);
  HarnessOptions options = adjusted([](w::WorkerSettings& s) { s.reconnect_spacing = 10ms; });
  options.account_api = api.get();
  WorkerHarness h(options);
  worker_fixture::give_peer_session(h.worker->secret, *api);
  telvo_protocol::log::ScopedCapture capture;

  w::api_reconnect(*h.worker, task::Reconnect{6});

  const auto results = h.drain_results();
  ASSERT_EQ(kinds(results), std::vector<std::string>{"Reregistration"});
  EXPECT_EQ(std::get<result::Reregistration>(results[0]).info.tkey, api->session_key());
  EXPECT_TRUE(h.worker->secret.connected);
  const auto requests = api->requests(testing_support::ApiOperation::InitConnection);
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_TRUE(request.sign_ok);
    EXPECT_FALSE(request.repeated_nonce);
  }
  EXPECT_TRUE(logged(capture, "API-CALL-STARTS: api repeat call: api_reconnect, try_times: 19"));
  EXPECT_FALSE(capture.sink().contains("try_times: 18"));
}

// A reconnection whose session the engine no longer wants (the host disconnected, or connected
// anew) ends where it stands, in an exchange with a silent service or in the pause between
// attempts, sends no outcome the engine would drop anyway, and closes what it opened at once.
TEST(ApiReconnect, EndsOnceItsSessionIsNoLongerWanted) {
  for (const auto& row : worker_fixture::kUnwantedReconnections) {
    SCOPED_TRACE(row.name);
    WorkerHarness h(worker_fixture::long_reconnection());
    auto wanted = std::make_shared<vmsdk::WantedSession>();
    wanted->want(5);
    h.worker->context().wanted = wanted;
    give_session(h.worker->secret);
    h.reply_with(row.silent ? HttpReply::hang() : HttpReply::close());
    telvo_protocol::log::ScopedCapture capture;
    // The runtime's reactor opens descriptors of its own on first use: they are open before the count.
    { boost::asio::steady_timer reactor_in_use(h.runtime->context()); }
    const auto descriptors = testing_support::open_descriptors();

    std::atomic<bool> ended{false};
    std::thread reconnection([&] {
      w::api_reconnect(*h.worker, task::Reconnect{5});
      ended = true;
    });
    const bool seen = h.server->wait_for_requests(row.silent ? 1 : 2, 20s);
    if (row.connect_anew) {
      wanted->want(6);
    } else {
      wanted->none();
    }
    const bool ended_soon = wait_until([&] { return ended.load(); }, 20s);
    if (!ended_soon) wanted->none();  // a failing row must not hang the test as well
    reconnection.join();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(ended_soon);
    EXPECT_TRUE(h.drain_results().empty()) << "no outcome for a session nobody wants";
    EXPECT_FALSE(h.worker->secret.connected);
    EXPECT_TRUE(logged(capture, "account worker: the reconnection's session is no longer wanted, it stops"));
    if (!row.silent) continue;
    // The silent peer holds its side of the connection open; the worker's side is closed long
    // before that attempt's time would have run out: the exchange was cancelled, not left behind.
    EXPECT_TRUE(wait_until(
        [&] { return testing_support::open_descriptors() == descriptors + h.server->connection_count(); }, 20s))
        << testing_support::open_descriptors() << " open, " << descriptors << " before and "
        << h.server->connection_count() << " connections";
  }
}

TEST(ApiReconnect, AClosedResultQueueIsLogged) {
  WorkerHarness h;
  give_session(h.worker->secret);
  h.worker->secret.device_pubkey = "garbage";
  h.results.reset();
  telvo_protocol::log::ScopedCapture capture;
  w::api_reconnect(*h.worker, task::Reconnect{});
  EXPECT_TRUE(logged(capture, "Reconnection Error: channel closed"));
}

// A throttled reconnection is not the service's refusal: the engine is told how long until the
// same request would be taken, and that request then goes out.
TEST(ApiReconnect, ThrottledRefusalSaysWhenToAskAgain) {
  const struct {
    std::chrono::milliseconds ago;
    std::chrono::milliseconds retry_after;
  } rows[] = {{0ms, 10s}, {3s, 7s}, {9999ms, 1ms}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ago.count());
    WorkerHarness h;
    give_session(h.worker->secret);
    script(h, respond(connect_reply));
    h.worker->secret.last_connect_reply = h.clock.now();
    h.clock.advance(row.ago);
    w::api_reconnect(*h.worker, task::Reconnect{4});
    const auto results = h.drain_results();
    ASSERT_EQ(kinds(results), std::vector<std::string>{"ReconnectThrottled"});
    const auto& throttled = std::get<result::ReconnectThrottled>(results[0]);
    EXPECT_EQ(throttled.generation, 4u);
    EXPECT_EQ(throttled.retry_after, row.retry_after);
    EXPECT_EQ(h.request_count(), 0u);

    h.clock.advance(throttled.retry_after);
    w::api_reconnect(*h.worker, task::Reconnect{4});
    EXPECT_EQ(h.request_count(), 1u) << "asked again when it said";
    EXPECT_EQ(kinds(h.drain_results()), std::vector<std::string>{"Reregistration"});
  }
}

// Every session result names the connect it belongs to: a connect's and a reconnection's their
// item's number, the check's disconnect that of the session it checked (the last granted).
TEST(SessionGeneration, ResultsCarryTheNumberOfTheirConnect) {
  WorkerHarness h;
  give_session(h.worker->secret);
  script(h, respond(connect_reply));
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result, 7});
  auto results = h.drain_results();
  ASSERT_EQ(kinds(results), (std::vector<std::string>{"Registration", "DisableRoutes"}));
  EXPECT_EQ(std::get<result::Registration>(results[0]).generation, 7u);
  EXPECT_EQ(h.worker->secret.generation, 7u);

  h.clock.advance(10s);
  w::api_reconnect(*h.worker, task::Reconnect{8});
  results = h.drain_results();
  ASSERT_EQ(kinds(results), std::vector<std::string>{"Reregistration"});
  EXPECT_EQ(std::get<result::Reregistration>(results[0]).generation, 8u);
  EXPECT_EQ(h.worker->secret.generation, 8u);

  script(h, respond(json{{"ok", false}}));
  h.clock.advance(10s);
  w::api_reconnect(*h.worker, task::Reconnect{9});
  results = h.drain_results();
  ASSERT_EQ(kinds(results), std::vector<std::string>{"ReconnectFail"});
  EXPECT_EQ(std::get<result::ReconnectFail>(results[0]).generation, 9u);

  h.worker->secret.connected = true;
  w::api_interval_check(*h.worker);
  results = h.drain_results();
  ASSERT_EQ(kinds(results), std::vector<std::string>{"CheckCausedDisconnect"});
  EXPECT_EQ(std::get<result::CheckCausedDisconnect>(results[0]).generation, 8u);
}

// The engine's word on the wanted session stops the check even when the Disconnect item never
// reached the worker (the queue was full): no request for a session the host has ended, then or
// at any later tick, until a connect is granted again.
TEST(ApiIntervalCheck, StopsOnceTheEngineNoLongerWantsTheSession) {
  WorkerHarness h;
  auto wanted = std::make_shared<vmsdk::WantedSession>();
  h.worker->context().wanted = wanted;
  give_session(h.worker->secret);
  script(h, respond(connect_reply));
  wanted->want(3);
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result, 3});
  h.drain_results();
  const auto after_connect = h.request_count();

  script(h, respond(json{{"ok", true}}));
  w::api_interval_check(*h.worker);
  EXPECT_EQ(h.request_count(), after_connect + 1) << "the wanted session is checked";

  wanted->none();
  telvo_protocol::log::ScopedCapture capture;
  for (int tick = 0; tick < 3; ++tick) w::api_interval_check(*h.worker);
  EXPECT_EQ(h.request_count(), after_connect + 1);
  EXPECT_FALSE(h.worker->secret.connected);
  EXPECT_TRUE(h.drain_results().empty());
  EXPECT_TRUE(logged(capture, "account worker: the checked session has ended, the check stops"));

  // Nor for a superseded one: the host connected anew and that connect is not granted yet.
  h.worker->secret.connected = true;
  wanted->want(4);
  w::api_interval_check(*h.worker);
  EXPECT_EQ(h.request_count(), after_connect + 1);
  EXPECT_FALSE(h.worker->secret.connected);
}

// ---- api_interval_check

struct CheckCase {
  const char* name;
  bool is_en = true;
  Reply reply;
  const char* error;  // empty: the text is left as it was
  std::vector<std::string> results;
  bool connected;
  std::vector<std::string> lines = {};
};

std::vector<CheckCase> check_cases() {
  const json ipinfo = {{"ISP", "CTN"}, {"Country", "CN"}, {"Province", "SH"}, {"Region", "X"}, {"IP", "192.0.2.9"}};
  json no_ip = ipinfo;
  no_ip.erase("IP");
  const auto granted = [](json members) {
    members["ok"] = true;
    return respond(members);
  };
  const auto refused = [](json code) { return respond(json{{"ok", false}, {"code", code}}); };
  const std::vector<std::string> none;
  const std::vector<std::string> disconnect = {"CheckCausedDisconnect"};
  const std::vector<std::string> non_json = {"API Returned non-json format!"};
  // clang-format off
  return {
      {.name = "granted with everything",
       .reply = granted({{"ipinfo", ipinfo}, {"qos", "rules-2"}, {"qos-version", "v8"},
                         {"disable-routes", json::array({"172.16.0.0/12"})}}),
       .error = "", .results = {"IpinfoUpdate", "QosUpdate", "DisableRoutes"}, .connected = true},
      {.name = "granted, nothing new", .reply = granted(json::object()), .error = "", .results = none,
       .connected = true},
      {.name = "granted, ipinfo without IP", .reply = granted({{"ipinfo", no_ip}}), .error = "", .results = none,
       .connected = true},
      {.name = "granted, qos not a text", .reply = granted({{"qos", 5}, {"qos-version", "v8"}}), .error = "",
       .results = none, .connected = true},
      {.name = "granted, qos without a version", .reply = granted({{"qos", "rules"}}), .error = "", .results = none,
       .connected = true},
      {.name = "granted, disable-routes an object", .reply = granted({{"disable-routes", json::object()}}),
       .error = "", .results = none, .connected = true},
      {.name = "duplicated nonce", .reply = refused("DUPLICATED NONCE"), .error = "", .results = none,
       .connected = true},
      {.name = "refused without a code", .reply = respond(json{{"ok", false}}), .error = "Unknown API Error",
       .results = disconnect, .connected = false},
      {.name = "refused, code in the table", .reply = refused("C1"), .error = "C1 message", .results = disconnect,
       .connected = false},
      {.name = "refused, code with an empty message, Chinese", .is_en = false, .reply = refused("EMPTY"),
       .error = "未知API错误", .results = disconnect, .connected = false},
      {.name = "refused, code not a text", .reply = refused(json::array({"C1"})), .error = "Unknown API Error",
       .results = disconnect, .connected = false},
      {.name = "ok is a text", .reply = respond(json{{"ok", "yes"}, {"code", "C1"}}), .error = "C1 message",
       .results = disconnect, .connected = false},
      {.name = "reply without ok", .reply = respond(json{{"code", "C1"}}), .error = "", .results = none,
       .connected = true, .lines = non_json},
      {.name = "ok is null", .reply = respond(json{{"ok", nullptr}}), .error = "", .results = none, .connected = true,
       .lines = non_json},
      {.name = "reply not an object", .reply = respond(json("fine")), .error = "", .results = none, .connected = true,
       .lines = non_json},
      {.name = "exchange failed", .reply = transport_failure(), .error = "API Response Error", .results = none,
       .connected = true},
      {.name = "exchange failed, Chinese", .is_en = false, .reply = transport_failure(), .error = "API响应错误",
       .results = none, .connected = true},
  };
  // clang-format on
}

TEST(ApiIntervalCheck, EveryOutcome) {
  for (const auto& c : check_cases()) {
    SCOPED_TRACE(c.name);
    WorkerHarness h(in_language(c.is_en));
    auto& s = h.worker->secret;
    give_session(s);
    s.connected = true;
    s.error_codes = {{"C1", "C1 message"}, {"EMPTY", ""}};
    script(h, c.reply);
    h.set_last_error("earlier");
    telvo_protocol::log::ScopedCapture capture;

    w::api_interval_check(*h.worker);

    ASSERT_GE(h.request_count(), 1u);
    const auto body = h.request_bodies().front();
    EXPECT_EQ(body["action"], "checkConnection");
    EXPECT_EQ(body["username"], kUser);
    EXPECT_EQ(worker_fixture::decrypt_member(body, "secret"), kSecret);
    const auto results = h.drain_results();
    EXPECT_EQ(kinds(results), c.results);
    EXPECT_EQ(h.last_error(), *c.error ? c.error : "earlier");
    EXPECT_EQ(s.connected, c.connected);
    for (const auto& line : c.lines) EXPECT_TRUE(logged(capture, line)) << line;
    if (c.results.size() == 3) {
      EXPECT_EQ(std::get<result::IpinfoUpdate>(results[0]).ipinfo.ISP, "CTN");
      const auto& qos = std::get<result::QosUpdate>(results[1]);
      EXPECT_EQ(qos.version, "v8");
      EXPECT_EQ(qos.rules, "rules-2");
      EXPECT_EQ(std::get<result::DisableRoutes>(results[2]).networks, std::vector<IpNetwork>{net("172.16.0.0", 12)});
    }
    EXPECT_EQ(h.recorder.count(), 0u);
  }
}

TEST(ApiIntervalCheck, RunsOnlyWithAConnectedSession) {
  struct Case {
    const char* what;
    std::function<void(SecretInformation&)> change;
  };
  const std::vector<Case> cases = {
      {"not connected", [](SecretInformation& s) { s.connected = false; }},
      {"no user name", [](SecretInformation& s) { s.username.clear(); }},
      {"no secret", [](SecretInformation& s) { s.secret.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerHarness h;
    give_session(h.worker->secret);
    h.worker->secret.connected = true;
    c.change(h.worker->secret);
    w::api_interval_check(*h.worker);
    EXPECT_EQ(h.request_count(), 0u);
    EXPECT_TRUE(h.drain_results().empty());
  }
}

TEST(ApiIntervalCheck, UnusableDeviceKeySendsNothingAndKeepsTheConnection) {
  WorkerHarness h;
  give_session(h.worker->secret);
  h.worker->secret.connected = true;
  h.worker->secret.device_pubkey = "garbage";
  telvo_protocol::log::ScopedCapture capture;
  w::api_interval_check(*h.worker);
  EXPECT_EQ(h.request_count(), 0u);
  EXPECT_EQ(h.last_error(), "API Response Error");
  EXPECT_TRUE(h.worker->secret.connected);
  bool error_line = false;
  for (const auto& r : capture.sink().records()) {
    if (r.level == spdlog::level::err && r.message.find("not built") != std::string::npos) error_line = true;
  }
  EXPECT_TRUE(error_line);
}

// ---- What the logs never hold.

TEST(ConnectionLogs, NeverCarryTheSessionsValues) {
  std::mutex mutex;
  std::vector<std::string> tkeys;
  WorkerHarness h;
  auto& s = h.worker->secret;
  give_session(s);
  h.set_handler([&](const HttpRequestRecord& record) {
    const json request = json::parse(record.body, nullptr, false);
    if (request.value("action", "") == "checkConnection") {
      return HttpReply::json(json{{"ok", true}, {"qos", "q"}, {"qos-version", "v"}}.dump());
    }
    json reply = connect_reply(request);
    std::lock_guard lock(mutex);
    tkeys.push_back(reply["tkey"]);
    return HttpReply::json(reply.dump());
  });
  telvo_protocol::log::ScopedCapture capture;
  w::api_connect(*h.worker, task::Connect{&h.recorder, &CallbackRecorder::on_result});
  ASSERT_TRUE(h.recorder.wait_for(1));
  w::api_interval_check(*h.worker);
  h.worker->secret.last_connect_reply.reset();
  w::api_reconnect(*h.worker, task::Reconnect{});
  ASSERT_TRUE(logged(capture, "API-CALL-CB: api_connect ok cb"));
  ASSERT_TRUE(logged(capture, "Connect Message Sent!"));

  const std::string private_key_body = s.client_private_key.substr(40, 40);
  std::vector<std::string> values = {kSecret,
                                     worker_fixture::service_keys().public_key,
                                     worker_fixture::service_keys().public_key.substr(40, 32),
                                     kSession,
                                     private_key_body,
                                     base64::encode(std::string_view("rkey-bytes"))};
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(tkeys.size(), 2u);
    values.insert(values.end(), tkeys.begin(), tkeys.end());
  }
  const auto records = capture.sink().records();
  EXPECT_GE(records.size(), 10u);
  for (const auto& r : records) {
    for (const auto& value : values) {
      ASSERT_FALSE(value.empty());
      EXPECT_EQ(r.message.find(value), std::string::npos) << "line: " << r.message;
    }
  }
}

}  // namespace
