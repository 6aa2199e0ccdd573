// The account operations against a scripted account API on loopback: per operation a table of
// starting session state and reply (or a failed exchange) against what the host's callback gets,
// the last-error text, the session state left behind and the log lines; then the dialogues that
// chain the stores, and what the request bodies carry. No log line may hold a password, a
// secret or a key.
#include "worker_fixture.hpp"

#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpReply;
using vmsdk::ErrorCodeMap;
using vmsdk::SecretInformation;
using vmsdk::worker::Worker;
using worker_fixture::CallbackCall;
using worker_fixture::CallbackRecorder;
using worker_fixture::HarnessOptions;
using worker_fixture::WorkerHarness;
namespace task = vmsdk::task;

// These texts are distinctive because expect_nothing_secret_logged searches the captured log
// messages for them; a short or common word could turn up in a message by chance. The password
// goes into Login, Signup and NewPasswordSet, kSecret into CheckSecret, and kServerSecret comes
// back in the Login reply.
const std::string kPassword = "pa55-w0rd!";
const std::string kSecret = "device-secret-7f3a";
const std::string kServerSecret = "S-from-server-91c2";
// Stored where a session key belongs, this text makes building the request fail: the rows that use
// it expect a "request not built" log line and no request at the server.
const std::string kBadKey = "QUJDREVG-not-a-key";
// The last-error text before each call: a row that expects it shows the text was left alone.
const std::string kPreset = "preset";

// Returning a reference matters: expect_nothing_secret_logged takes the address of the result and
// puts it in one list with the addresses of the constants.
const std::string& service_key() {
  return worker_fixture::service_keys().public_key;
}

// What the scripted account API does with every request.
struct Script {
  // Json answers with the body, and Close drops the connection after the request has arrived, so
  // the server still counts it. With Refused nothing reaches the server: harness() points the
  // client at an address that takes no connection. The difference shows in the expected request
  // counts, 2 for Close and 0 for Refused in the tables that check them.
  enum class Kind { Json, Close, Refused };
  Kind kind = Kind::Json;
  json body;
};
Script answer(json body) {
  return {Script::Kind::Json, std::move(body)};
}
const Script kClosed{Script::Kind::Close, {}};
const Script kRefused{Script::Kind::Refused, {}};

// Builds a worker whose account API behaves as the script says. The refused address has to be in
// the options before the harness is constructed, since the adjust hook works on the settings; the
// replies are set on the finished harness. The session is left for the test to fill in.
std::unique_ptr<WorkerHarness> harness(const Script& script, bool is_en = true) {
  HarnessOptions options;
  options.is_en = is_en;
  if (script.kind == Script::Kind::Refused) {
    options.adjust = [](vmsdk::worker::WorkerSettings& settings) {
      // Both addresses are replaced. With the primary alone changed, the fallback attempt could
      // still reach the scripted server, and rows that expect a failed exchange with 0 requests
      // would break.
      settings.http.primary_url = worker_fixture::refused_url();
      settings.http.fallback_url = settings.http.primary_url;
    };
  }
  auto h = std::make_unique<WorkerHarness>(options);
  if (script.kind == Script::Kind::Json) h->reply_json(script.body);
  if (script.kind == Script::Kind::Close) h->reply_with(HttpReply::close());
  // Set last, so that whatever construction left in the record is overwritten and a later "preset"
  // can only mean that the operation wrote no text.
  h->set_last_error(kPreset);
  return h;
}

// The account operations' own lines (start, delivery, error).
std::vector<std::string> account_lines(telvo_protocol::log::CaptureSink& sink) {
  std::vector<std::string> lines;
  for (const auto& record : sink.records()) {
    if (record.target != "vmsdk") continue;
    const auto& m = record.message;
    // The last pattern is searched for anywhere in the message because the operation's name stands
    // before it, as in "Login: request not built: ...". The other two are prefixes.
    if (m.starts_with("API-CALL-") || m.starts_with("auth error") || m.find("request not built") != std::string::npos) {
      lines.push_back(m);
    }
  }
  return lines;
}

// An expected line ending in '*' matches every line that starts with the rest.
void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // The sizes must agree before the loop, which indexes actual by the positions of expected. A
  // fatal assertion leaves this helper alone; the calling test goes on with its remaining checks.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& want = expected[i];
    if (want.ends_with('*')) {
      // The star is cut off and the rest compared as a prefix: "auth error: *" accepts any line
      // beginning with "auth error: ", so the error text of the HTTP library does not have to be
      // spelled out.
      EXPECT_TRUE(actual[i].starts_with(want.substr(0, want.size() - 1))) << actual[i];
    } else {
      EXPECT_EQ(actual[i], want);
    }
  }
}

// Looks at the records of every target, not just the lines account_lines keeps, so a secret logged
// by the HTTP layer during a run would fail the test too.
void expect_nothing_secret_logged(telvo_protocol::log::CaptureSink& sink) {
  for (const auto& record : sink.records()) {
    // The list holds pointers because an initializer list cannot hold references, and plain
    // strings would be copied for each record.
    for (const std::string* secret : {&kPassword, &kSecret, &kServerSecret, &service_key(), &kBadKey}) {
      EXPECT_EQ(record.message.find(*secret), std::string::npos) << record.target << ": " << record.message;
    }
  }
}

// One operation run to its delivery.
struct Run {
  // Stays empty when no delivery came in time. expect_result and expect_status assert on that
  // first, so a missing callback is reported and not dereferenced.
  std::optional<CallbackCall> call;
  // Empty when the record cannot be read, as after poisoning, which is different from a text that
  // is empty.
  std::optional<std::string> last_error;
  std::vector<std::string> lines;
  std::vector<json> bodies;  // of this run only
  // A copy of the whole session taken after the delivery, for comparison with what the test stored
  // before the call.
  SecretInformation secret;
};

// Starts one operation, waits for its callback and gathers what can be observed. Both counters are
// read first, so a harness can be used for several runs in a row and each run reports just its own
// delivery and requests. The dialogue tests depend on this.
Run run(WorkerHarness& h, const std::function<void(Worker&, CallbackRecorder&)>& operation) {
  const std::size_t calls_before = h.recorder.count();
  const std::size_t requests_before = h.request_count();
  Run result;
  {
    // The capture covers the call and the wait for its delivery, because lines are logged on the
    // client's thread as well. The lines are taken and searched for secrets before the scope
    // closes.
    telvo_protocol::log::ScopedCapture capture;
    operation(*h.worker, h.recorder);
    // The recorder counts over the harness's whole life. In the third run of a dialogue
    // calls_before is 2, so this waits for a count of 3 and takes the call at index 2.
    if (h.recorder.wait_for(calls_before + 1)) {
      result.call = h.recorder.calls()[calls_before];
    } else {
      // A non-fatal failure, since gtest's ASSERT macros return without a value and cannot be used
      // in a function that returns a Run. The rest of the result is still filled in.
      ADD_FAILURE() << "no delivery";
    }
    result.lines = account_lines(capture.sink());
    expect_nothing_secret_logged(capture.sink());
  }
  result.last_error = h.last_error();
  auto bodies = h.request_bodies();
  // Skips the requests of earlier runs: with 2 requests before this run, the copy begins at index
  // 2. The list is held in a local first, so both iterators belong to the same vector.
  result.bodies.assign(bodies.begin() + static_cast<std::ptrdiff_t>(requests_before), bodies.end());
  result.secret = h.worker->secret;
  if (result.call) {
    // Holds for every operation sent through run, including those that fail before any request is
    // made: the host's callback comes on a client thread and not inside the caller's own call, and
    // it gets back the user data that was passed in.
    EXPECT_NE(result.call->thread, std::this_thread::get_id());
    EXPECT_TRUE(result.call->thread_name.starts_with("client-http")) << result.call->thread_name;
    EXPECT_EQ(result.call->user_data, &h.recorder);
  }
  return result;
}

// What a result callback is expected to get.
struct Text {
  // Null is a null text pointer with length 0, Empty a valid pointer to a terminated text of
  // length 0. A host can tell them apart, so the tables do too: GetAuthentication delivers Null
  // for a failed exchange, where Login and CheckSecret deliver Empty.
  enum class Kind { Null, Empty, Json };
  Kind kind = Kind::Empty;
  json value;
};
const Text kNullText{Text::Kind::Null, {}};
const Text kEmptyText{Text::Kind::Empty, {}};
Text text_of(json value) {
  return {Text::Kind::Json, std::move(value)};
}

// Compares a delivery to a result callback with the expected text, its length and its terminator.
// The kind is asserted first, so a delivery made through the status callback fails here and its
// unset text is not examined.
void expect_result(const std::optional<CallbackCall>& call, const Text& want) {
  ASSERT_TRUE(call);
  ASSERT_EQ(call->kind, CallbackCall::Kind::Result);
  switch (want.kind) {
    case Text::Kind::Null:
      EXPECT_FALSE(call->text.has_value());
      EXPECT_EQ(call->length, 0u);
      break;
    case Text::Kind::Empty:
      ASSERT_TRUE(call->text.has_value());
      EXPECT_EQ(*call->text, "");
      EXPECT_EQ(call->length, 0u);
      EXPECT_TRUE(call->nul_terminated);
      break;
    case Text::Kind::Json: {
      ASSERT_TRUE(call->text.has_value());
      // Compact, keys sorted at every level: the library's own dump writes exactly that.
      const std::string expected = want.value.dump();
      EXPECT_EQ(*call->text, expected);
      EXPECT_EQ(call->length, expected.size());
      EXPECT_TRUE(call->nul_terminated);
      break;
    }
  }
}

// Counterpart of expect_result for the operations that deliver a bare true or false; the reason
// for a false is checked through the last-error text.
void expect_status(const std::optional<CallbackCall>& call, bool status) {
  ASSERT_TRUE(call);
  ASSERT_EQ(call->kind, CallbackCall::Kind::Status);
  EXPECT_EQ(call->status, status);
}

// ---- GetAuthentication ------------------------------------------------------------------------

const std::string kAuthStart = "API-CALL-STARTS: GetAuthentication";

// A row names only what differs from the defaults; the session's "old-" values are the ones set
// before the call, so a default there means "left alone".
struct AuthCase {
  // The tables name their members with designated initializers, which C++ requires to follow the
  // order of declaration. Moving a member here means reordering it in each row that names it.
  const char* name;
  bool is_en = true;
  // Has no useful default: a row that left it out would get the Json kind with a null body, so
  // each row names its script.
  Script script;
  Text text;
  std::string last_error = kPreset;
  std::string auth_token = "old-token";   // after
  std::string server_pubkey = "old-key";  // after
  std::vector<std::string> lines = {kAuthStart};
};

// A complete acceptance from which the rows take away or replace one member at a time. "motd" is a
// member the operation has no use for; it shows that the delivered text is the reply minus the
// token and key and not a fixed selection of members.
const json kAuthOk = {{"ok", true},
                      {"authentication", {{"totp", true}, {"methods", {"password"}}}},
                      {"authentication_token", "tok-A"},
                      {"pubkey", "PK-A"},
                      {"motd", "hello"}};

// Works on its own copy, so the shared constants stay as they are. Erasing a key that is absent
// does nothing; the value has to be an object, since nlohmann's erase by key throws for other
// types.
json without(json value, const std::vector<std::string>& keys) {
  for (const auto& key : keys) value.erase(key);
  return value;
}
// Adds the member or replaces an existing one, again on a copy. Passing nullptr stores a JSON
// null, which is how a row tests a member that is present but null.
json with(json value, const std::string& key, json member) {
  value[key] = std::move(member);
  return value;
}

// The two stores go together: with the key missing, the valid token is not stored either and both
// "old-" values remain. An incomplete or misshapen reply delivers an empty text and leaves the
// last error alone, while a token or key of the wrong type sets "API Response Error". Of the
// refusals, E1 is in the table and gives its message, E9 is not and leaves "preset", and a code
// that is absent or not text gives the general failure text.
std::vector<AuthCase> auth_cases() {
  // clang-format off
  return {
      {.name = "reduced_reply_and_stores", .script = answer(kAuthOk),
       .text = text_of(without(kAuthOk, {"authentication_token", "pubkey"})), .auth_token = "tok-A",
       .server_pubkey = "PK-A"},
      {.name = "pubkey_missing", .script = answer(without(kAuthOk, {"pubkey"})), .text = kEmptyText},
      {.name = "token_null_is_absent", .script = answer(with(kAuthOk, "authentication_token", nullptr)),
       .text = kEmptyText},
      {.name = "authentication_missing", .script = answer(without(kAuthOk, {"authentication"})), .text = kEmptyText},
      {.name = "ok_missing", .script = answer(without(kAuthOk, {"ok"})), .text = kEmptyText},
      {.name = "ok_not_boolean", .script = answer(with(kAuthOk, "ok", "true")), .text = kEmptyText},
      {.name = "reply_not_object", .script = answer(json::array({1, 2})), .text = kEmptyText},
      {.name = "refused_without_code", .script = answer({{"ok", false}}), .text = kEmptyText,
       .last_error = "AuthFailed"},
      {.name = "refused_without_code_cn", .is_en = false, .script = answer({{"ok", false}}), .text = kEmptyText,
       .last_error = "验证错误"},
      {.name = "refused_known_code", .script = answer({{"ok", false}, {"code", "E1"}}), .text = kEmptyText,
       .last_error = "No such user"},
      {.name = "refused_unknown_code_leaves_text", .script = answer({{"ok", false}, {"code", "E9"}}),
       .text = kEmptyText},
      {.name = "refused_code_not_text", .script = answer({{"ok", false}, {"code", 17}}), .text = kEmptyText,
       .last_error = "AuthFailed"},
      {.name = "token_not_text", .script = answer(with(kAuthOk, "authentication_token", 5)), .text = kEmptyText,
       .last_error = "API Response Error"},
      {.name = "pubkey_not_text", .script = answer(with(kAuthOk, "pubkey", json::object())), .text = kEmptyText,
       .last_error = "API Response Error"},
      {.name = "exchange_closed", .script = kClosed, .text = kNullText, .last_error = "API Returned Error Content",
       .lines = {kAuthStart, "auth error: *"}},
      {.name = "exchange_refused_cn", .is_en = false, .script = kRefused, .text = kNullText,
       .last_error = "API返回信息错误", .lines = {kAuthStart, "auth error: *"}},
  };
  // clang-format on
}

class GetAuthenticationTable : public ::testing::TestWithParam<AuthCase> {};

// Gives the session a known value in each place the operation could write, runs it and compares
// all of them, so an unwanted store shows up as well as a missing one.
TEST_P(GetAuthenticationTable, Answers) {
  const auto& c = GetParam();
  auto h = harness(c.script, c.is_en);
  auto& secret = h->worker->secret;
  secret.auth_token = "old-token";
  secret.server_pubkey = "old-key";
  secret.next = "n0";
  // One known code is enough: the rows use E1 for a hit and E9 for a miss.
  secret.error_codes = {{"E1", "No such user"}};

  const auto r = run(*h, [](Worker& w, CallbackRecorder& rec) {
    api_get_authentication(w, {&rec, &CallbackRecorder::on_result, "alice"});
  });
  expect_result(r.call, c.text);
  EXPECT_EQ(r.last_error, c.last_error);
  EXPECT_EQ(r.secret.auth_token, c.auth_token);
  EXPECT_EQ(r.secret.server_pubkey, c.server_pubkey);
  // Holds in every row, failed exchanges included: GetAuthentication drops the "next" of an
  // earlier dialogue whatever the outcome. Login and CheckSecret differ here and keep "n0" when
  // the exchange fails.
  EXPECT_EQ(r.secret.next, "");
  expect_lines(r.lines, c.lines);
  // Nothing arrived at the server in this case, so there is no body to look at.
  if (c.script.kind == Script::Kind::Refused) return;
  ASSERT_FALSE(r.bodies.empty());
  // A mutable copy, because on a const json operator[] with a missing key is undefined. Here a
  // missing member reads as null and fails the comparison normally. After a closed exchange this
  // is the body of the first attempt.
  auto body = r.bodies.front();
  EXPECT_EQ(body["action"], "getAuthentication");
  EXPECT_EQ(body["username"], "alice");
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["udid"], "udid-0001");
  EXPECT_TRUE(body["sign"].is_string());
}

// The lambda names each test after its row. gtest needs these names to be unique within the suite
// and made of letters, digits and underscores, so a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Rows, GetAuthenticationTable, ::testing::ValuesIn(auth_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

// Captures by itself instead of going through run, because Run keeps the message texts and drops
// their levels. The failure has to be logged as an error and the start line as info.
TEST(GetAuthenticationLog, ExchangeFailureIsAnErrorLine) {
  auto h = harness(kClosed);
  telvo_protocol::log::ScopedCapture capture;
  api_get_authentication(*h->worker, {&h->recorder, &CallbackRecorder::on_result, "alice"});
  ASSERT_TRUE(h->recorder.wait_for(1));
  bool found = false;
  for (const auto& record : capture.sink().records()) {
    if (record.target == "vmsdk" && record.message.starts_with("auth error: ")) {
      found = true;
      EXPECT_EQ(record.level, spdlog::level::err);
    }
    if (record.message == kAuthStart) {
      EXPECT_EQ(record.level, spdlog::level::info);
    }
  }
  EXPECT_TRUE(found);
}

// ---- Login --------------------------------------------------------------------------------------

struct LoginStart {
  // The session before the call. The defaults let a login go out; rows that need another start
  // list all three values by position: token, key, next.
  std::string auth_token = "tok";
  std::string server_pubkey = service_key();
  std::string next = "n0";
};

struct LoginCase {
  const char* name;
  bool is_en = true;
  LoginStart start = {};
  Script script;
  Text text;
  std::string last_error = kPreset;
  // The default is the value the test stores beforehand, so a row that leaves this out expects no
  // store. The same goes for secret below, but not for next, whose default is empty.
  std::string device_pubkey = "old-dev";  // after
  std::string secret = "old-secret";      // after
  std::string next;                       // after
  std::vector<std::string> lines;
  // How many requests the server must have seen: 2 for a closed exchange, the first attempt and
  // the fallback's, and 0 when the login stops before sending or the connection is refused.
  std::size_t requests = 1;
};

const std::string kLoginStart = "API-CALL-STARTS: Login";
const std::string kLoginOk = "API-CALL-CB: Login at ok callback";
const std::string kLoginAssign = "API-CALL-ERR: Login at error assignment";

// Leaves out "autologin" on purpose, since that member decides whether the host sees the secret;
// the rows add it as needed.
const json kLoginReply = {{"ok", true}, {"pubkey", "DEVPK"}, {"secret", kServerSecret}, {"user", {{"id", 7}}}};

// The secret stays in the delivered reply only if "autologin" is the boolean true; false, absent
// or the text "true" removes it. The session stores it in all these cases, provided the reply has
// both secret and key. The type matters differently in the two branches: with autologin true a
// secret of 5 is delivered as it is and stored as "", while without autologin a secret that is an
// array fails the login, keeps the old values and sets "API Response Error".
std::vector<LoginCase> login_cases() {
  // These are the lines of any reply that was taken as an answer, so a refusal without a usable
  // code has them too. Login delivers a refusal to the host as the reply itself and not as an
  // empty text.
  const std::vector<std::string> ok_lines{kLoginStart, kLoginOk};
  // The assignment line comes in between when the refusal carries a code that is text, known or
  // not. That is also the case in which "next" is taken from the reply; with no code, or a numeric
  // one, "next" remains "n0" even if the reply offers another.
  const std::vector<std::string> refused_lines{kLoginStart, kLoginAssign, kLoginOk};
  const json refused = {{"ok", false}, {"code", "E1"}, {"next", "n-login"}};
  // E9 is missing from the two-entry table the test installs, hence "map_len: 2" in the expected
  // text. The reply has no "next", so the session keeps its own.
  const json unknown = {{"ok", false}, {"code", "E9"}};
  // clang-format off
  return {
      {.name = "autologin_keeps_secret", .script = answer(with(kLoginReply, "autologin", true)),
       .text = text_of(with(kLoginReply, "autologin", true)), .device_pubkey = "DEVPK", .secret = kServerSecret,
       .next = "", .lines = ok_lines},
      {.name = "no_autologin_removes_secret", .script = answer(with(kLoginReply, "autologin", false)),
       .text = text_of(without(with(kLoginReply, "autologin", false), {"secret"})), .device_pubkey = "DEVPK",
       .secret = kServerSecret, .next = "", .lines = ok_lines},
      {.name = "autologin_absent_removes_secret", .script = answer(kLoginReply),
       .text = text_of(without(kLoginReply, {"secret"})), .device_pubkey = "DEVPK", .secret = kServerSecret,
       .next = "", .lines = ok_lines},
      {.name = "autologin_text_is_not_true", .script = answer(with(kLoginReply, "autologin", "true")),
       .text = text_of(without(with(kLoginReply, "autologin", "true"), {"secret"})), .device_pubkey = "DEVPK",
       .secret = kServerSecret, .next = "", .lines = ok_lines},
      {.name = "autologin_secret_not_text_stores_empty",
       .script = answer(with(with(kLoginReply, "autologin", true), "secret", 5)),
       .text = text_of(with(with(kLoginReply, "autologin", true), "secret", 5)), .device_pubkey = "DEVPK",
       .secret = "", .next = "", .lines = ok_lines},
      {.name = "no_secret_unchanged", .script = answer(without(kLoginReply, {"secret"})),
       .text = text_of(without(kLoginReply, {"secret"})), .next = "", .lines = ok_lines},
      {.name = "secret_without_pubkey_kept_in_reply", .script = answer(without(kLoginReply, {"pubkey"})),
       .text = text_of(without(kLoginReply, {"pubkey"})), .next = "", .lines = ok_lines},
      {.name = "pubkey_not_text_fails", .script = answer(with(kLoginReply, "pubkey", 3)), .text = kEmptyText,
       .last_error = "API Response Error", .next = "n0", .lines = {kLoginStart, "API-CALL-CB: Login at error"}},
      {.name = "secret_not_text_fails", .script = answer(with(kLoginReply, "secret", json::array())),
       .text = kEmptyText, .last_error = "API Response Error", .next = "n0",
       .lines = {kLoginStart, "API-CALL-CB: Login at error"}},
      {.name = "refused_known_code_keeps_next", .script = answer(refused), .text = text_of(refused),
       .last_error = "Wrong password", .next = "n-login", .lines = refused_lines},
      {.name = "refused_unknown_code", .script = answer(unknown), .text = text_of(unknown),
       .last_error = "Unknown Error: 'E9', map_len: 2", .next = "n0", .lines = refused_lines},
      {.name = "refused_unknown_code_cn", .is_en = false, .script = answer(unknown), .text = text_of(unknown),
       .last_error = "未知错误: 'E9'，长度: 2", .next = "n0", .lines = refused_lines},
      {.name = "refused_next_not_text_empties", .script = answer(with(unknown, "next", 4)),
       .text = text_of(with(unknown, "next", 4)), .last_error = "Unknown Error: 'E9', map_len: 2", .next = "",
       .lines = refused_lines},
      {.name = "refused_without_code", .script = answer({{"ok", false}, {"next", "n-x"}}),
       .text = text_of({{"ok", false}, {"next", "n-x"}}), .next = "n0", .lines = ok_lines},
      {.name = "ok_missing_with_code", .script = answer({{"code", "E1"}}), .text = text_of({{"code", "E1"}}),
       .last_error = "Wrong password", .next = "n0", .lines = refused_lines},
      {.name = "refused_code_not_text", .script = answer({{"ok", false}, {"code", 1}, {"next", "n-x"}}),
       .text = text_of({{"ok", false}, {"code", 1}, {"next", "n-x"}}), .last_error = "API Response Error",
       .next = "n0", .lines = ok_lines},
      {.name = "exchange_closed", .script = kClosed, .text = kEmptyText, .last_error = "API Request Fail",
       .next = "n0",
       .lines = {kLoginStart, "API-CALL-ERR: Login at return is error", "API-CALL-CB: Login at error callback"},
       .requests = 2},
      {.name = "exchange_refused_cn", .is_en = false, .script = kRefused, .text = kEmptyText,
       .last_error = "API 访问失败", .next = "n0",
       .lines = {kLoginStart, "API-CALL-ERR: Login at return is error", "API-CALL-CB: Login at error callback"},
       .requests = 0},
      {.name = "before_authentication", .start = {"", "", ""}, .script = answer(kLoginReply), .text = kEmptyText,
       .last_error = "Auth token/Pub key Missing", .next = "", .lines = {kLoginStart, "API-CALL-CB: Login at error"},
       .requests = 0},
      {.name = "server_key_missing_cn", .is_en = false, .start = {"tok", "", "n0"}, .script = answer(kLoginReply),
       .text = kEmptyText, .last_error = "身份验证密钥不可用", .next = "n0",
       .lines = {kLoginStart, "API-CALL-CB: Login at error"}, .requests = 0},
      {.name = "token_missing", .start = {"", service_key(), "n0"}, .script = answer(kLoginReply), .text = kEmptyText,
       .last_error = "Auth token/Pub key Missing", .next = "n0", .lines = {kLoginStart, "API-CALL-CB: Login at error"},
       .requests = 0},
      {.name = "unusable_server_key", .start = {"tok", kBadKey, "n0"}, .script = answer(kLoginReply),
       .text = kEmptyText, .last_error = "API Request Fail", .next = "n0",
       .lines = {kLoginStart, "Login: request not built: *", "API-CALL-CB: Login at error callback"}, .requests = 0},
  };
  // clang-format on
}

class LoginTable : public ::testing::TestWithParam<LoginCase> {};

// Besides the delivery, this checks what a login does to the session: the device key, secret and
// "next" vary by row, while the token must survive every outcome.
TEST_P(LoginTable, Answers) {
  const auto& c = GetParam();
  auto h = harness(c.script, c.is_en);
  auto& secret = h->worker->secret;
  secret.auth_token = c.start.auth_token;
  secret.server_pubkey = c.start.server_pubkey;
  secret.next = c.start.next;
  secret.device_pubkey = "old-dev";
  secret.secret = "old-secret";
  secret.username = "old-user";
  // The second entry is never looked up by a row; it makes the table's size 2, which appears in
  // the text for an unknown code.
  secret.error_codes = {{"E1", "Wrong password"}, {"E2", "Locked"}};

  const auto r = run(*h, [](Worker& w, CallbackRecorder& rec) {
    api_login(w, {&rec, &CallbackRecorder::on_result, "alice", kPassword, "123456", ""});
  });
  expect_result(r.call, c.text);
  EXPECT_EQ(r.last_error, c.last_error);
  // The user name is stored in every row, even where the login stops for want of a token or key
  // and nothing is sent.
  EXPECT_EQ(r.secret.username, "alice");
  EXPECT_EQ(r.secret.device_pubkey, c.device_pubkey);
  EXPECT_EQ(r.secret.secret, c.secret);
  EXPECT_EQ(r.secret.next, c.next);
  EXPECT_EQ(r.secret.auth_token, c.start.auth_token);
  expect_lines(r.lines, c.lines);
  EXPECT_EQ(r.bodies.size(), c.requests);
  // From here on the expected members can be literals: each row that reaches the server starts
  // with the default token and "next", since the rows with another start expect 0 requests.
  if (r.bodies.empty()) return;
  auto body = r.bodies.front();
  EXPECT_EQ(body["action"], "authentication");
  EXPECT_EQ(body["username"], "alice");
  EXPECT_EQ(body["token"], "tok");
  EXPECT_EQ(body["totp"], "123456");
  EXPECT_EQ(body["u2f"], "");
  EXPECT_EQ(body["devicename"], "test-device");
  EXPECT_EQ(body["next"], "n0");
  // The two checks belong together: the first shows that the password does not travel in the
  // clear, the second that the holder of the service key pair can recover exactly what was passed
  // in.
  EXPECT_NE(body["password"], kPassword);
  EXPECT_EQ(worker_fixture::decrypt_member(body, "password"), kPassword);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoginTable, ::testing::ValuesIn(login_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

// The dialogue: the token and key of GetAuthentication reach the login; a refusal's "next" is sent
// by the next login, whose success clears it again.
TEST(LoginDialogue, AuthenticationThenRefusalThenSuccess) {
  // The empty script is a placeholder; set_handler replaces it below, before the first request is
  // made.
  auto h = harness(answer({}));
  const json auth = {
      {"ok", true}, {"authentication", "password"}, {"authentication_token", "tok-A"}, {"pubkey", service_key()}};
  const json refused = {{"ok", false}, {"code", "TOTP"}, {"next", "n-login"}};
  const json accepted = with(kLoginReply, "autologin", false);
  std::vector<json> replies{auth, refused, accepted, refused};
  // The counter sits behind a shared pointer because the captures of a non-mutable lambda are
  // const: the pointer cannot change there, but the number it points to can, and copies of the
  // handler share it.
  auto next_reply = std::make_shared<std::size_t>(0);
  h->set_handler([replies, next_reply](const testing_support::HttpRequestRecord&) {
    // One reply is used per request and not per operation, so a retry would shift the rest of the
    // dialogue. The body counts asserted after each login would catch that.
    return HttpReply::json(replies.at((*next_reply)++ % replies.size()).dump());
  });
  // Set by hand, because this dialogue does not fetch the codes; without the entry the first
  // refusal would give the unknown-code text.
  h->worker->secret.error_codes = {{"TOTP", "Second factor needed"}};
  auto login = [](Worker& w, CallbackRecorder& rec) {
    api_login(w, {&rec, &CallbackRecorder::on_result, "alice", kPassword, "", ""});
  };

  auto r = run(*h, [](Worker& w, CallbackRecorder& rec) {
    api_get_authentication(w, {&rec, &CallbackRecorder::on_result, "alice"});
  });
  expect_result(r.call, text_of({{"ok", true}, {"authentication", "password"}}));

  r = run(*h, login);
  expect_result(r.call, text_of(refused));
  EXPECT_EQ(r.last_error, "Second factor needed");
  ASSERT_EQ(r.bodies.size(), 1u);
  EXPECT_EQ(r.bodies[0]["token"], "tok-A");
  // GetAuthentication has emptied "next", and an empty value is left out of the request altogether
  // instead of being sent as "".
  EXPECT_FALSE(r.bodies[0].contains("next"));
  EXPECT_EQ(worker_fixture::decrypt_member(r.bodies[0], "password"), kPassword);

  r = run(*h, login);
  expect_result(r.call, text_of(without(accepted, {"secret"})));
  ASSERT_EQ(r.bodies.size(), 1u);
  // The refusal delivered "n-login" and the session kept it, so the second login can continue the
  // attempt that asked for the second factor.
  EXPECT_EQ(r.bodies[0]["next"], "n-login");
  EXPECT_EQ(r.secret.next, "");
  EXPECT_EQ(r.secret.secret, kServerSecret);

  // The reply to this fourth request is another refusal, which does not matter here: the body
  // alone shows that the success before it really cleared "next".
  r = run(*h, login);
  ASSERT_EQ(r.bodies.size(), 1u);
  EXPECT_FALSE(r.bodies[0].contains("next"));
}

// A poisoned last-error lock costs the text, not the answer.
TEST(LoginPoisonedLastError, StillDelivers) {
  auto h = harness(answer(kLoginReply));
  // Done after harness() has written "preset" into the record, so the missing text at the end
  // means the record cannot be read and not that nobody wrote one. The point of the test is that
  // run still gets its delivery.
  h->last_error_record->poison_for_testing();
  const auto r = run(*h, [](Worker& w, CallbackRecorder& rec) {
    api_login(w, {&rec, &CallbackRecorder::on_result, "alice", kPassword, "", ""});
  });
  expect_result(r.call, kEmptyText);
  EXPECT_EQ(r.last_error, std::nullopt);
}

// ---- CheckSecret --------------------------------------------------------------------------------

const std::string kSecretStart = "API-CALL-STARTS: 2 api_secret_check";

struct SecretCase {
  const char* name;
  bool is_en = true;
  // CheckSecret encrypts for the device key and not for the server key that Login uses. The
  // default is the fixture's key, which lets the test decrypt what was sent.
  std::string device_pubkey = service_key();  // before
  Script script;
  Text text;
  std::string last_error = kPreset;
  std::string username = "old-user";  // after
  std::string secret;                 // after
  std::string next;                   // after
  std::vector<std::string> lines = {kSecretStart};
  std::size_t requests = 1;
};

// The columns show the order of the stores. The secret is stored before the exchange, so it is
// kSecret even after a failure, except with an empty device key, where the operation stops without
// a log line, a store or a new error text. "next" is cleared once any reply has come, well formed
// or not, and kept when the exchange fails. The user name changes on acceptance alone.
std::vector<SecretCase> secret_cases() {
  const json ok = {{"ok", true}, {"user", {{"name", "bob"}, {"plan", 2}}}};
  // clang-format off
  return {
      {.name = "accepted_whole_reply", .script = answer(ok), .text = text_of(ok), .username = "bob", .secret = kSecret,
       .next = ""},
      {.name = "refused_known_code", .script = answer({{"ok", false}, {"code", "E1"}}), .text = kEmptyText,
       .last_error = "Secret expired", .secret = kSecret, .next = ""},
      {.name = "refused_unknown_code", .script = answer({{"ok", false}, {"code", "E9"}}), .text = kEmptyText,
       .secret = kSecret, .next = ""},
      {.name = "refused_without_code", .script = answer({{"ok", false}}), .text = kEmptyText, .secret = kSecret,
       .next = ""},
      {.name = "refused_code_not_text", .script = answer({{"ok", false}, {"code", true}}), .text = kEmptyText,
       .secret = kSecret, .next = ""},
      {.name = "ok_missing", .script = answer({{"user", "bob"}}), .text = kEmptyText,
       .last_error = "API Response Error", .secret = kSecret, .next = ""},
      {.name = "ok_not_boolean_cn", .is_en = false, .script = answer({{"ok", 1}}), .text = kEmptyText,
       .last_error = "API响应错误", .secret = kSecret, .next = ""},
      {.name = "exchange_closed", .script = kClosed, .text = kEmptyText, .last_error = "API Request Fail",
       .secret = kSecret, .next = "n0", .requests = 2},
      {.name = "exchange_refused_cn", .is_en = false, .script = kRefused, .text = kEmptyText,
       .last_error = "API 访问失败", .secret = kSecret, .next = "n0", .requests = 0},
      {.name = "device_key_empty", .device_pubkey = "", .script = answer(ok), .text = kEmptyText,
       .secret = "old-secret", .next = "n0", .lines = {}, .requests = 0},
      {.name = "device_key_unusable", .device_pubkey = kBadKey, .script = answer(ok), .text = kEmptyText,
       .last_error = "API Request Fail", .secret = kSecret, .next = "n0",
       .lines = {"CheckSecret: request not built: *"}, .requests = 0},
  };
  // clang-format on
}

class CheckSecretTable : public ::testing::TestWithParam<SecretCase> {};

// Same pattern as the other tables. The user name and secret passed in differ from the stored
// ones, so each comparison tells a store from a value left alone.
TEST_P(CheckSecretTable, Answers) {
  const auto& c = GetParam();
  auto h = harness(c.script, c.is_en);
  auto& secret = h->worker->secret;
  secret.device_pubkey = c.device_pubkey;
  secret.username = "old-user";
  secret.secret = "old-secret";
  secret.next = "n0";
  secret.error_codes = {{"E1", "Secret expired"}};

  const auto r = run(*h, [](Worker& w, CallbackRecorder& rec) {
    api_secret_check(w, {&rec, &CallbackRecorder::on_result, "bob", kSecret});
  });
  expect_result(r.call, c.text);
  EXPECT_EQ(r.last_error, c.last_error);
  EXPECT_EQ(r.secret.username, c.username);
  EXPECT_EQ(r.secret.secret, c.secret);
  EXPECT_EQ(r.secret.next, c.next);
  expect_lines(r.lines, c.lines);
  EXPECT_EQ(r.bodies.size(), c.requests);
  if (r.bodies.empty()) return;
  auto body = r.bodies.front();
  EXPECT_EQ(body["action"], "authentication");
  EXPECT_EQ(body["username"], "bob");
  EXPECT_EQ(body["devicename"], "test-device");
  // This operation shares the action "authentication" with Login; what sets the two requests apart
  // is that this one carries an encrypted secret in place of a password.
  EXPECT_FALSE(body.contains("password"));
  EXPECT_EQ(worker_fixture::decrypt_member(body, "secret"), kSecret);
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckSecretTable, ::testing::ValuesIn(secret_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Status operations --------------------------------------------------------------------------

enum class StatusOp {
  // The operations whose callback gets a bare status. A new one needs a case in start_status, an
  // entry in status_members and its place in the StatusBodies test, which reads the bodies by
  // position.
  SignupCodeSend,
  SignupCodeCheck,
  Signup,
  ResetPasswordCodeSend,
  ResetPasswordCodeCheck,
  NewPasswordSet
};

// Starts the chosen operation with fixed arguments, so one table can drive all of them.
// StatusBodies and the dialogues compare the request members with these literals, so changing an
// argument here means changing them there.
void start_status(StatusOp op, Worker& w, CallbackRecorder& rec) {
  auto* cb = &CallbackRecorder::on_status;
  switch (op) {
    case StatusOp::SignupCodeSend:
      api_signup_code_send(w, {&rec, cb, "grp", "13800000000"});
      break;
    case StatusOp::SignupCodeCheck:
      api_signup_code_check(w, {&rec, cb, "grp", "13800000000", "4321"});
      break;
    case StatusOp::Signup:
      api_signup(w, {&rec, cb, "grp", "13800000000", kPassword, "Carol", "hi"});
      break;
    case StatusOp::ResetPasswordCodeSend:
      api_reset_password_code_send(w, {&rec, cb, "alice"});
      break;
    case StatusOp::ResetPasswordCodeCheck:
      api_reset_password_code_check(w, {&rec, cb, "alice", "4321"});
      break;
    case StatusOp::NewPasswordSet:
      api_new_password_set(w, {&rec, cb, "alice", kPassword});
      break;
  }
}

// Session state of the status rows, before and after.
struct Session {
  // The parts of the session a status operation may change, gathered so that one comparison covers
  // them all.
  std::string auth_token;
  std::string server_pubkey;
  std::string next;
  bool operator==(const Session&) const = default;
};
// gtest finds this by argument lookup and uses it in failure messages. The key is cut to 8
// characters to keep them readable; a shorter one such as "PK2" is printed whole.
void PrintTo(const Session& s, std::ostream* os) {
  *os << "{" << s.auth_token << ", " << s.server_pubkey.substr(0, 8) << ", " << s.next << "}";
}

// How the members differ; the expectations of the common rows come from here.
struct StatusMember {
  StatusOp op;
  const char* name;
  const char* action;
  std::string start_line;
  // Where these two are empty, the operation logs nothing on delivery, and lines_of then leaves
  // the line out of the expectation.
  std::string reply_line;      // empty: none
  std::string malformed_line;  // empty: none
  std::string unknown_code;    // the text for code "E9"
  std::string empty_message;   // the text for code "E0", whose message is empty
  // Applies to any reply that is not an acceptance, including one whose "ok" is missing or not a
  // boolean.
  std::string next_on_refusal;
  // Kept apart from the value above because the moment of clearing differs: SignupCodeCheck clears
  // "next" when a reply arrives, so a failed exchange leaves "n0", while for
  // ResetPasswordCodeCheck it is gone in both cases.
  std::string next_on_failed_exchange;
  Session after_success;
};

// Offers a new token, key and "next" to every operation, so after_success shows which of them it
// takes: SignupCodeCheck all three, ResetPasswordCodeCheck just "next". NewPasswordSet ignores the
// offered "next" and clears its own, and the remaining ones leave the session as it was.
const json kStatusOk = {{"ok", true}, {"authentication_token", "tok2"}, {"pubkey", "PK2"}, {"next", "n-new"}};

std::vector<StatusMember> status_members() {
  // Has to equal the session that StatusTable sets up before each call, since "kept" stands for
  // that starting state.
  const Session kept{"tok", service_key(), "n0"};
  // clang-format off
  return {
      {.op = StatusOp::SignupCodeSend, .name = "SignupCodeSend", .action = "signupCode",
       .start_line = "API-CALL-STARTS: 3 api_signup_code_send", .reply_line = "API-CALL-CB: api_signup_code_send cb",
       .malformed_line = "API-CALL-CB: api_signup_code_send error cb", .unknown_code = "Unknown Error Code: 'E9'",
       .empty_message = "", .next_on_refusal = "n0", .next_on_failed_exchange = "n0", .after_success = kept},
      {.op = StatusOp::SignupCodeCheck, .name = "SignupCodeCheck", .action = "signupCodeCheck",
       .start_line = "API-CALL-STARTS: 3 api_signup_code_check", .reply_line = "API-CALL-CB: api_signup_code_check cb",
       .malformed_line = "API-CALL-CB: api_signup_code_check error cb", .unknown_code = "Unknown API Error",
       .empty_message = "Unknown API Error", .next_on_refusal = "", .next_on_failed_exchange = "n0",
       .after_success = {"tok2", "PK2", "n-new"}},
      {.op = StatusOp::Signup, .name = "Signup", .action = "signup", .start_line = "API-CALL-STARTS: 3 api_signup",
       .reply_line = "API-CALL-CB: api_signup cb", .malformed_line = "API-CALL-CB: api_signup error cb",
       .unknown_code = "Unknown API Error", .empty_message = "Unknown API Error", .next_on_refusal = "n0",
       .next_on_failed_exchange = "n0", .after_success = kept},
      {.op = StatusOp::ResetPasswordCodeSend, .name = "ResetPasswordCodeSend", .action = "resetPasswordCode",
       .start_line = "API-CALL-STARTS: 3 api_reset_password_code_send",
       .reply_line = "API-CALL-CB: api_reset_passowrd_code_send cb",
       .malformed_line = "API-CALL-CB: api_reset_passowrd_code_send error cb", .unknown_code = "Unknown API Error",
       .empty_message = "Unknown API Error", .next_on_refusal = "n0", .next_on_failed_exchange = "n0",
       .after_success = kept},
      {.op = StatusOp::ResetPasswordCodeCheck, .name = "ResetPasswordCodeCheck", .action = "resetPasswordCodeCheck",
       .start_line = "API-CALL-STARTS: 3 api_reset_password_code_check", .reply_line = "", .malformed_line = "",
       .unknown_code = "Unknown API Error", .empty_message = "Unknown API Error", .next_on_refusal = "",
       .next_on_failed_exchange = "", .after_success = {"tok", service_key(), "n-new"}},
      {.op = StatusOp::NewPasswordSet, .name = "NewPasswordSet", .action = "setNewPassword",
       .start_line = "API-CALL-STARTS: 3 api_new_password_set", .reply_line = "", .malformed_line = "",
       .unknown_code = "Unknown API Error", .empty_message = "Unknown API Error", .next_on_refusal = "n0",
       .next_on_failed_exchange = "n0", .after_success = {"tok", service_key(), ""}},
  };
  // clang-format on
}

struct StatusCase {
  std::string name;
  // Filled in by the add lambda of status_cases; the rows leave it out, and until then it is
  // zero-initialized.
  StatusMember member = {};
  bool is_en = true;
  Script script;
  bool status = false;
  std::string last_error;
  // The whole session expected at the end. Unlike in the other tables it has no "left alone"
  // default, so each row states it.
  Session after;
  std::vector<std::string> lines;
  std::size_t requests = 1;
};

// An empty delivery must not become an expected line of its own, or the size check in expect_lines
// would fail. ResetPasswordCodeCheck, for one, yields just its start line.
std::vector<std::string> lines_of(const std::string& start, const std::string& delivery) {
  std::vector<std::string> lines{start};
  if (!delivery.empty()) lines.push_back(delivery);
  return lines;
}

// Crosses each operation with the same ten outcomes, 60 rows for the six of them. What differs
// between operations comes from StatusMember, so a row below states a rule common to all.
std::vector<StatusCase> status_cases() {
  std::vector<StatusCase> cases;
  for (const auto& m : status_members()) {
    // Token and key keep their starting values in both of these states: no operation stores either
    // of them unless the reply is an acceptance.
    const Session refused{"tok", service_key(), m.next_on_refusal};
    const Session failed{"tok", service_key(), m.next_on_failed_exchange};
    const auto reply_lines = lines_of(m.start_line, m.reply_line);
    const auto malformed_lines = lines_of(m.start_line, m.malformed_line);
    const std::string n = m.name;
    // A row's name is its suffix after the member's name; add gives it the member.
    auto add = [&](StatusCase row) {
      row.name = n + "_" + row.name;
      row.member = m;
      cases.push_back(std::move(row));
    };
    // clang-format off
    add({.name = "accepted", .script = answer(kStatusOk), .status = true, .last_error = kPreset,
         .after = m.after_success, .lines = reply_lines});
    add({.name = "refused_known_code", .script = answer({{"ok", false}, {"code", "E1"}}), .last_error = "Code expired",
         .after = refused, .lines = reply_lines});
    add({.name = "refused_unknown_code", .script = answer({{"ok", false}, {"code", "E9"}}),
         .last_error = m.unknown_code, .after = refused, .lines = reply_lines});
    // E0 is in the table with an empty message. SignupCodeSend passes that on and ends with an
    // empty last error; the others treat it like an unknown code and give the general text.
    add({.name = "refused_empty_message", .script = answer({{"ok", false}, {"code", "E0"}}),
         .last_error = m.empty_message, .after = refused, .lines = reply_lines});
    add({.name = "refused_without_code", .script = answer({{"ok", false}}), .last_error = "Unknown API Error",
         .after = refused, .lines = reply_lines});
    add({.name = "refused_without_code_cn", .is_en = false, .script = answer({{"ok", false}}),
         .last_error = "未知API错误", .after = refused, .lines = reply_lines});
    // The code is ignored when "ok" is missing, although E1 is in the table: the reply counts as
    // malformed. Login treats the same reply as a refusal and looks the code up.
    add({.name = "ok_missing", .script = answer({{"code", "E1"}}), .last_error = "API Response Error",
         .after = refused, .lines = malformed_lines});
    add({.name = "ok_not_boolean_cn", .is_en = false, .script = answer({{"ok", "true"}}), .last_error = "API响应错误",
         .after = refused, .lines = malformed_lines});
    // A failed exchange logs no delivery line for any operation, so the start line stands alone.
    // The closed connection is seen twice, by the first attempt and by the fallback.
    add({.name = "exchange_closed", .script = kClosed, .last_error = "API Request Fail", .after = failed,
         .lines = {m.start_line}, .requests = 2});
    add({.name = "exchange_refused_cn", .is_en = false, .script = kRefused, .last_error = "API 访问失败",
         .after = failed, .lines = {m.start_line}, .requests = 0});
    // clang-format on
  }
  return cases;
}

class StatusTable : public ::testing::TestWithParam<StatusCase> {};

// Installs the starting session that the expectations of status_members are written against, runs
// the row's operation and compares status, text, session and lines.
TEST_P(StatusTable, Answers) {
  const auto& c = GetParam();
  auto h = harness(c.script, c.is_en);
  auto& secret = h->worker->secret;
  secret.auth_token = "tok";
  secret.server_pubkey = service_key();
  secret.next = "n0";
  secret.error_codes = {{"E1", "Code expired"}, {"E0", ""}};

  const auto op = c.member.op;
  const auto r = run(*h, [op](Worker& w, CallbackRecorder& rec) { start_status(op, w, rec); });
  expect_status(r.call, c.status);
  EXPECT_EQ(r.last_error, c.last_error);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside them would split the macro's arguments.
  EXPECT_EQ((Session{r.secret.auth_token, r.secret.server_pubkey, r.secret.next}), c.after);
  expect_lines(r.lines, c.lines);
  ASSERT_EQ(r.bodies.size(), c.requests);
  if (r.bodies.empty()) return;
  auto body = r.bodies.front();
  EXPECT_EQ(body["action"], c.member.action);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["udid"], "udid-0001");
  EXPECT_TRUE(body["sign"].is_string());
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusTable, ::testing::ValuesIn(status_cases()),
                         [](const auto& row) { return row.param.name; });

// What each status request carries besides the device texts.
TEST(StatusBodies, CarryTheirMembers) {
  // A refusal is enough, as only the requests are examined, and it keeps the token in place for
  // the later operations. An acceptance without a token would make SignupCodeCheck empty it, and
  // Signup would then send nothing.
  auto h = harness(answer({{"ok", false}}));
  auto& secret = h->worker->secret;
  secret.auth_token = "tok";
  secret.server_pubkey = service_key();
  secret.next = "n0";
  // Filled in the order of the loop below, which the indexes further down rely on: 0 is
  // SignupCodeSend, 2 is Signup and 5 is NewPasswordSet.
  std::vector<json> bodies;
  for (auto op : {StatusOp::SignupCodeSend, StatusOp::SignupCodeCheck, StatusOp::Signup,
                  StatusOp::ResetPasswordCodeSend, StatusOp::ResetPasswordCodeCheck, StatusOp::NewPasswordSet}) {
    // SignupCodeCheck and ResetPasswordCodeCheck clear "next"; Signup and NewPasswordSet send it.
    secret.next = "n0";
    auto r = run(*h, [op](Worker& w, CallbackRecorder& rec) { start_status(op, w, rec); });
    ASSERT_EQ(r.bodies.size(), 1u);
    bodies.push_back(r.bodies[0]);
  }
  EXPECT_EQ(bodies[0]["groupname"], "grp");
  EXPECT_EQ(bodies[0]["phone"], "13800000000");
  EXPECT_EQ(bodies[1]["code"], "4321");
  EXPECT_EQ(bodies[1]["phone"], "13800000000");
  EXPECT_EQ(bodies[2]["name"], "Carol");
  EXPECT_EQ(bodies[2]["comment"], "hi");
  EXPECT_EQ(bodies[2]["token"], "tok");
  EXPECT_EQ(bodies[2]["next"], "n0");
  EXPECT_NE(bodies[2]["password"], kPassword);
  EXPECT_EQ(worker_fixture::decrypt_member(bodies[2], "password"), kPassword);
  EXPECT_EQ(bodies[3]["username"], "alice");
  EXPECT_EQ(bodies[4]["username"], "alice");
  EXPECT_EQ(bodies[4]["code"], "4321");
  EXPECT_EQ(bodies[5]["username"], "alice");
  EXPECT_EQ(bodies[5]["token"], "tok");
  EXPECT_EQ(bodies[5]["next"], "n0");
  EXPECT_NE(bodies[5]["password"], kPassword);
  EXPECT_EQ(worker_fixture::decrypt_member(bodies[5], "password"), kPassword);
}

// Without a fetched table every code is unknown: SignupCodeSend names it, the others do not.
TEST(StatusRefusals, EmptyTable) {
  struct Row {
    StatusOp op;
    bool is_en;
    std::string text;
  };
  // The codes table is left unset here, unlike in StatusTable. The code is the same E1 in each
  // row, so the texts differ by operation and language alone.
  for (const auto& row : std::vector<Row>{{StatusOp::SignupCodeSend, true, "Unknown Error Code: 'E1'"},
                                          {StatusOp::SignupCodeSend, false, "未知错误: 'E1'"},
                                          {StatusOp::SignupCodeCheck, true, "Unknown API Error"},
                                          {StatusOp::ResetPasswordCodeSend, false, "未知API错误"}}) {
    SCOPED_TRACE(row.text);
    auto h = harness(answer({{"ok", false}, {"code", "E1"}}), row.is_en);
    h->worker->secret.auth_token = "tok";
    h->worker->secret.server_pubkey = service_key();
    auto r = run(*h, [op = row.op](Worker& w, CallbackRecorder& rec) { start_status(op, w, rec); });
    expect_status(r.call, false);
    EXPECT_EQ(r.last_error, row.text);
  }
}

// A SignupCodeSend refusal whose code is not text names no code.
TEST(StatusRefusals, SignupCodeSendCodeNotText) {
  // A numeric code is treated as no code at all: the text is the general one and not one that
  // quotes 12.
  auto h = harness(answer({{"ok", false}, {"code", 12}}));
  auto r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::SignupCodeSend, w, rec); });
  expect_status(r.call, false);
  EXPECT_EQ(r.last_error, "Unknown API Error");
}

TEST(Signup, TokenMissingSendsNothing) {
  for (bool is_en : {true, false}) {
    auto h = harness(answer(kStatusOk), is_en);
    // The key is set and the token is not, so the refusal is known to come from the missing token.
    // The operation stops before its start line, which is why a single line is expected below.
    h->worker->secret.server_pubkey = service_key();
    auto r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::Signup, w, rec); });
    expect_status(r.call, false);
    EXPECT_EQ(r.last_error, is_en ? "Auth Token Missing" : "缺少身份验证密钥");
    expect_lines(r.lines, {"API-CALL-CB: api_signup missing param cb"});
    EXPECT_TRUE(r.bodies.empty());
  }
}

TEST(Signup, UnusableServerKeyIsARequestFailure) {
  auto h = harness(answer(kStatusOk));
  h->worker->secret.auth_token = "tok";
  h->worker->secret.server_pubkey = kBadKey;
  for (auto op : {StatusOp::Signup, StatusOp::NewPasswordSet}) {
    // The first pass leaves "API Request Fail" behind; without this reset the second operation
    // would pass the check even if it wrote nothing.
    h->set_last_error(kPreset);
    auto r = run(*h, [op](Worker& w, CallbackRecorder& rec) { start_status(op, w, rec); });
    expect_status(r.call, false);
    EXPECT_EQ(r.last_error, "API Request Fail");
    // Exactly one line: building the request fails before the start line is logged, and the
    // failure adds no delivery line.
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find("request not built: "), std::string::npos) << r.lines[0];
    EXPECT_TRUE(r.bodies.empty());
  }
}

// The signup dialogue: the code check's token, key and "next" are what the signup sends; a code
// check without a token leaves none, and the signup then sends nothing.
TEST(SignupDialogue, CodeCheckFeedsSignup) {
  // The session is left unset, so the token, key and "next" checked in the signup request can only
  // have come from this code check's reply.
  auto h =
      harness(answer({{"ok", true}, {"authentication_token", "tok-S"}, {"pubkey", service_key()}, {"next", "n-S"}}));
  auto r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::SignupCodeCheck, w, rec); });
  expect_status(r.call, true);
  // Replaces the reply for the requests that follow; the session carries over, as the harness is
  // the same.
  h->reply_json({{"ok", true}});
  r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::Signup, w, rec); });
  expect_status(r.call, true);
  ASSERT_EQ(r.bodies.size(), 1u);
  EXPECT_EQ(r.bodies[0]["token"], "tok-S");
  EXPECT_EQ(r.bodies[0]["next"], "n-S");
  EXPECT_EQ(worker_fixture::decrypt_member(r.bodies[0], "password"), kPassword);

  h->reply_json({{"ok", true}, {"pubkey", service_key()}});
  r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::SignupCodeCheck, w, rec); });
  expect_status(r.call, true);
  // The missing members overwrite the earlier ones with empty values. If "tok-S" were kept, the
  // next signup would be sent with the token of a finished dialogue.
  EXPECT_EQ(r.secret.auth_token, "");
  EXPECT_EQ(r.secret.next, "");
  h->set_last_error(kPreset);
  r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::Signup, w, rec); });
  expect_status(r.call, false);
  EXPECT_EQ(r.last_error, "Auth Token Missing");
  EXPECT_TRUE(r.bodies.empty());
}

// The reset dialogue: the code check's "next" goes with the new password and is spent by it.
TEST(ResetDialogue, CodeCheckFeedsNewPassword) {
  auto h = harness(answer({{"ok", true}, {"next", "n-R"}}));
  h->worker->secret.auth_token = "tok";
  h->worker->secret.server_pubkey = service_key();
  auto r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::ResetPasswordCodeCheck, w, rec); });
  expect_status(r.call, true);
  EXPECT_EQ(r.secret.next, "n-R");
  // A refused password keeps "n-R", so the user can try another one without asking for a new code.
  // The success further down is what clears it.
  h->reply_json({{"ok", false}, {"code", "E1"}});
  r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::NewPasswordSet, w, rec); });
  expect_status(r.call, false);
  EXPECT_EQ(r.secret.next, "n-R");
  h->reply_json({{"ok", true}});
  r = run(*h, [](Worker& w, CallbackRecorder& rec) { start_status(StatusOp::NewPasswordSet, w, rec); });
  expect_status(r.call, true);
  ASSERT_EQ(r.bodies.size(), 1u);
  // Checked on the second attempt, which shows that the value outlived the refusal and was sent
  // again.
  EXPECT_EQ(r.bodies[0]["next"], "n-R");
  EXPECT_EQ(r.secret.next, "");
}

// ---- Every POST signed anew

// Every account call against a service that refuses a nonce it has seen, and whose first reply is
// lost after it has read the request: the fallback's POST carries a nonce and sign of its own, so
// the service takes it as a new request instead of refusing it as a repeat.
TEST(SignedAnew, EveryCallSurvivesALostReply) {
  using testing_support::ApiOperation;
  using Call = std::function<void(Worker&, CallbackRecorder&)>;
  // As constexpr constants these can be used inside the lambdas below without being captured.
  constexpr auto on_result = &CallbackRecorder::on_result;
  constexpr auto on_status = &CallbackRecorder::on_status;
  const struct {
    const char* name;
    ApiOperation operation;
    Call call;
  } rows[] = {
      {"GetAuthentication", ApiOperation::GetAuthentication,
       [](Worker& w, CallbackRecorder& r) {
         api_get_authentication(w, {&r, on_result, "alice"});
       }},
      {"Login", ApiOperation::Login,
       [](Worker& w, CallbackRecorder& r) {
         api_login(w, {&r, on_result, "alice", "pw-alice", "", ""});
       }},
      {"CheckSecret", ApiOperation::SecretCheck,
       [](Worker& w, CallbackRecorder& r) {
         // Passes the secret the session already holds, which give_peer_session has filled in,
         // instead of a constant of this file.
         api_secret_check(w, {&r, on_result, "alice", w.secret.secret});
       }},
      {"SignupCodeSend", ApiOperation::SignupCode,
       [](Worker& w, CallbackRecorder& r) {
         api_signup_code_send(w, {&r, on_status, "grp", "13800000000"});
       }},
      {"SignupCodeCheck", ApiOperation::SignupCodeCheck,
       [](Worker& w, CallbackRecorder& r) {
         api_signup_code_check(w, {&r, on_status, "grp", "13800000000", "123456"});
       }},
      {"Signup", ApiOperation::Signup,
       [](Worker& w, CallbackRecorder& r) {
         api_signup(w, {&r, on_status, "grp", "13800000000", kPassword, "Carol", "hi"});
       }},
      {"ResetPasswordCodeSend", ApiOperation::ResetPasswordCode,
       [](Worker& w, CallbackRecorder& r) {
         api_reset_password_code_send(w, {&r, on_status, "alice"});
       }},
      {"ResetPasswordCodeCheck", ApiOperation::ResetPasswordCodeCheck,
       [](Worker& w, CallbackRecorder& r) {
         api_reset_password_code_check(w, {&r, on_status, "alice", "123456"});
       }},
      {"NewPasswordSet", ApiOperation::SetNewPassword,
       [](Worker& w, CallbackRecorder& r) {
         api_new_password_set(w, {&r, on_status, "alice", kPassword});
       }},
      {"Connect", ApiOperation::InitConnection,
       [](Worker& w, CallbackRecorder& r) {
         api_connect(w, {&r, on_result, 0});
       }},
      {"Reconnect", ApiOperation::InitConnection,
       [](Worker& w, CallbackRecorder&) { api_reconnect(w, task::Reconnect{0}); }},
      {"connection check", ApiOperation::CheckConnection,
       [](Worker& w, CallbackRecorder&) {
         w.secret.connected = true;
         vmsdk::worker::api_interval_check(w);
       }},
      {"FetchErrorCodes", ApiOperation::GetCodes, [](Worker& w, CallbackRecorder&) { fetch_error_codes(w); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets an API and a worker of its own, so the nonces seen and the requests recorded
    // belong to that row. The API is declared before the harness and is therefore destroyed after
    // it, which keeps the pointer in the options valid for the harness's whole life.
    auto api = worker_fixture::start_account_api();
    ASSERT_TRUE(api);
    // Just the first request of this operation loses its reply; the second gets the API's regular
    // answer, which includes the check for repeated nonces.
    api->script(row.operation, testing_support::closing(), 1);
    HarnessOptions options;
    options.account_api = api.get();
    WorkerHarness h(options);
    worker_fixture::give_peer_session(h.worker->secret, *api);
    h.worker->secret.auth_token = "token-1";  // without one, Login and Signup send nothing

    // The outcome is read from the requests the API recorded and not from a delivery, because
    // Reconnect, the connection check and FetchErrorCodes are called without a callback.
    row.call(*h.worker, h.recorder);

    const auto requests = api->requests(row.operation);
    // Fatal, since both entries are indexed below. Fewer than two would mean the lost reply was
    // not followed by another attempt, and more that the second answer was not accepted as final.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].reply.action, HttpReply::Action::Close);
    EXPECT_TRUE(requests[1].sign_ok);
    EXPECT_FALSE(requests[1].repeated_nonce);
    EXPECT_NE(requests[1].text("nonce"), requests[0].text("nonce"));
    const json& reply = requests[1].reply_json;
    // Must come before the lookup, as value() throws on anything but an object. With no "code" in
    // the reply it gives "", which passes: an operation may be refused for another reason, but not
    // for a repeated nonce.
    ASSERT_TRUE(reply.is_object());
    EXPECT_NE(reply.value("code", ""), "DUPLICATED NONCE") << reply.dump();
  }
}

}  // namespace
