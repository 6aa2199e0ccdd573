/*
 * Exercises the callback adapters that turn an engine's raw results into messages on a queue, and
 * checks the queued message, its token, the attached JSON and the log lines. Most tests walk a
 * table: a TextAdapter or StatusAdapter row holds the function and its expected behaviour, a
 * context is built around the receiver's sender, the adapter is called, then the queue is drained
 * and the capture is compared. Text and status adapters own their heap context, so each call needs
 * a fresh one. Keep-alive and TUN-write contexts are only borrowed and live on the stack, while
 * error reports carry just a number that names a service. A capture must be open before the call
 * whose lines it should hold.
 */
#include "core_daemon/service/callbacks.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/alloc_counter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace telvo_gui::core_daemon::core_service;
namespace response = telvo_gui::core_daemon::inner_protocol::response;
using telvo_gui::core_daemon::inner_protocol::CoreResponseMessage;
using telvo_gui::core_daemon::inner_protocol::debug_string;
using json = nlohmann::json;
using Level = spdlog::level::level_enum;

// Compared with the target of each captured record in lines(), so a line logged under another name
// fails whichever test captured it.
constexpr const char* kTarget = "telvo_gui::core_daemon::core_service";
// Default user of context_for and the name inside the failed messages below. The two must stay
// equal, because the auth, check_secret and login adapters answer with the name from their
// context.
constexpr const char* kUser = "alice";

// ---- Helpers ---------------------------------------------------------------------------------------

struct Line {
  Level level;
  std::string text;
  // Lets whole vectors of lines be compared at once, so a missing, extra or reordered line fails
  // as well as a wrong text.
  bool operator==(const Line&) const = default;
};

// GoogleTest picks this up to print a readable line when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << spdlog::level::to_string_view(line.level).data() << " \"" << line.text << '"';
}

Line error(std::string text) { return {Level::err, std::move(text)}; }
Line info(std::string text) { return {Level::info, std::move(text)}; }

// Every captured line, each of which must come from the adapters' target.
std::vector<Line> lines(telvo_protocol::log::ScopedCapture& capture) {
  std::vector<Line> out;
  for (const auto& record : capture.sink().records()) {
    // A non-fatal check, so a wrong target is reported and the line still takes part in the
    // caller's comparison.
    EXPECT_EQ(record.target, kTarget) << record.message;
    out.push_back({record.level, record.message});
  }
  return out;
}

// Empties the queue without waiting and keeps the order of arrival. std::get throws if the message
// is a Report, so this suits only queues that should hold nothing but responses; drain_reports is
// the counterpart.
std::vector<Response> drain(XReceiver& receiver) {
  std::vector<Response> out;
  while (auto message = receiver.try_receive()) out.push_back(std::get<Response>(std::move(*message)));
  return out;
}

// Compared as text: GoogleTest's printers do not cope with the JSON type.
std::string rendered(const std::optional<json>& value) { return value ? value->dump() : "(none)"; }

void expect_message(const CoreResponseMessage& got, const CoreResponseMessage& want) {
  // The text comparison shows what differs when it fails; the operator check after it tests the
  // values themselves.
  EXPECT_EQ(debug_string(got), debug_string(want));
  EXPECT_TRUE(got == want);
}

// The one response a call must have produced.
void expect_single(XReceiver& receiver, Token token, const CoreResponseMessage& message,
                   const std::optional<json>& attached) {
  // Draining everything, not just one message, is what exposes an adapter that answers twice.
  const auto got = drain(receiver);
  // The assertion guards got[0]. It returns from this helper only, so the calling test carries on
  // with its log checks.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token, token);
  expect_message(got[0].message, message);
  EXPECT_EQ(rendered(got[0].json), rendered(attached));
}

using TextFn = void (*)(void*, const char*, std::uint32_t);
using StatusFn = void (*)(void*, bool);

// One of the four adapters with a reply text, and what it does with the replies that do not
// succeed (all of them the same way, except for what connect logs).
struct TextAdapter {
  const char* name;
  TextFn fn;
  // Selects the context type in context_for. The adapter receives a bare void pointer, so a wrong
  // value here would hand it an object of another type.
  bool user_context;
  // A function rather than a stored message, so each use builds a fresh one; captureless lambdas
  // convert to this pointer type.
  CoreResponseMessage (*failed)();
  bool keeps_refused_reply;    // login attaches a parsed reply that is not ok
  bool logs_ok_member;         // connect logs "got connect result: " for every parsed reply
  // Followed directly by the reader's description, for example "syntax error at byte 12", so the
  // trailing space belongs to it.
  const char* parse_prefix;    // the Error line of a parse failure
  // Followed directly by "channel closed" in the closed-queue tests.
  const char* send_failure;    // the Error line of a closed queue
};

// The two flags in these rows stand in field order: keeps_refused_reply first, then
// logs_ok_member.
const TextAdapter kAuth{"auth", auth_callback, true,
                        [] { return CoreResponseMessage{response::AuthFailed{kUser}}; },
                        false, false, "de-serialize error: ", "Sender Error: "};
const TextAdapter kCheckSecret{"check_secret", check_secret_callback, true,
                               [] { return CoreResponseMessage{response::CheckSecretFailed{kUser}}; },
                               false, false, "de-serialize error: ", "Sender Error: "};
// The row that differs on refusal: a reply that parses but is not ok still travels with the
// LoginFailed message.
const TextAdapter kLogin{"login", login_callback, true,
                         [] { return CoreResponseMessage{response::LoginFailed{kUser}}; },
                         true, false, "login de-serialize error: ", "Message send error in login callback: "};
// The row with a plain context: it has no user name to give back, so its failed message is empty,
// and it is the one that logs the "ok" member.
const TextAdapter kConnect{"connect_result", connect_result_callback, false,
                           [] { return CoreResponseMessage{response::ConnectFailed{}}; },
                           false, true, "Connection conversion error: ", "XMessage send error: "};
// The heap test builds its contexts in this order and finds them again by index, so both loops
// there must walk the same array.
const TextAdapter* const kTextAdapters[] = {&kAuth, &kCheckSecret, &kLogin, &kConnect};

// A heap context as the loop allocates it for one request; the adapter owns it from the call on.
void* context_for(const TextAdapter& adapter, const XSender& sender, Token token, std::string username = kUser) {
  // The user name matters only on this path; the plain context drops it. Ownership passes with the
  // pointer, so a caller that never makes the call would leak it.
  if (adapter.user_context) return new UserContext{std::move(username), token, sender};
  return new PlainContext{token, sender};
}

// Calls with the bytes of `reply`, or with NULL and length 0 when there is none.
void call(const TextAdapter& adapter, void* context, const std::optional<std::string>& reply) {
  // An absent reply is a null pointer with length 0. Tests that need another pointer or a shorter
  // length call adapter.fn themselves.
  if (!reply) {
    adapter.fn(context, nullptr, 0);
  } else {
    adapter.fn(context, reply->data(), static_cast<std::uint32_t>(reply->size()));
  }
}

// ---- Replies that parse ----------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  const TextAdapter* adapter;
  std::string reply;
  CoreResponseMessage message;
  // When true, the expected attachment is the whole reply parsed again, not just the members the
  // message uses.
  bool attached;
  // The complete list in order; an empty list means the adapter must log nothing.
  std::vector<Line> log;
};

TEST(CallbackReplies, SuccessAndAuthenticationText) {
  const std::vector<ReplyCase> cases = {
      {"AuthOk", &kAuth, R"({"authentication":"tok-1","ok":true})", response::AuthOk{"tok-1"}, true, {}},
      {"AuthOkEscapedText", &kAuth, R"({"authentication":"a\"b\u00e9","ok":true})", response::AuthOk{"a\"b\xc3\xa9"},
       true, {}},
      {"AuthOkAuthenticationObject", &kAuth, R"({"authentication":{"t":"x"},"ok":true})", response::AuthOk{""}, true,
       {}},
      {"AuthOkAuthenticationMissing", &kAuth, R"({"ok":true})", response::AuthOk{""}, true, {}},
      {"AuthOkAuthenticationNull", &kAuth, R"({"authentication":null,"ok":true})", response::AuthOk{""}, true, {}},
      {"AuthOkAuthenticationNumber", &kAuth, R"({"authentication":7,"ok":true})", response::AuthOk{""}, true, {}},
      {"AuthOkAuthenticationArray", &kAuth, R"({"authentication":["x"],"ok":true})", response::AuthOk{""}, true, {}},
      {"AuthOkWhiteSpaceAround", &kAuth, " \n\t{\"authentication\":\"t\",\"ok\":true}\r\n ", response::AuthOk{"t"},
       true, {}},
      {"CheckSecretOk", &kCheckSecret, R"({"authentication":"tok-2","ok":true})", response::CheckSecretOk{"tok-2"},
       true, {info("check secret info:")}},
      {"CheckSecretOkAuthenticationObject", &kCheckSecret, R"({"authentication":{},"ok":true})",
       response::CheckSecretOk{""}, true, {info("check secret info:")}},
      {"CheckSecretOkAuthenticationMissing", &kCheckSecret, R"({"ok":true})", response::CheckSecretOk{""}, true,
       {info("check secret info:")}},
      {"LoginOk", &kLogin, R"({"authentication":"ignored","ok":true,"vip":1})", response::LoginOk{kUser}, true, {}},
      {"ConnectOk", &kConnect, R"({"ip":"10.0.0.2","ok":true})", response::ConnectOk{}, true,
       {info("got connect result: true")}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    XReceiver receiver;
    telvo_protocol::log::ScopedCapture capture;
    // A different token per case, so an answer that carries another request's token cannot pass.
    const Token token = 100 + i;
    call(*c.adapter, context_for(*c.adapter, receiver.sender(), token), c.reply);
    // Parsing the reply here gives the expected JSON independently of the adapter; both sides are
    // then compared as dumped text.
    expect_single(receiver, token, c.message, c.attached ? std::optional(json::parse(c.reply)) : std::nullopt);
    EXPECT_EQ(lines(capture), c.log);
  }
}

// Replies that parse but do not succeed: every adapter takes each of them the same way.
struct RefusedReply {
  const char* name;
  std::string reply;
  // The compact dump of the member. A reply without "ok", or one that is not an object at all, is
  // logged as null.
  const char* ok_rendering;  // what connect logs of the "ok" member
};

// Only the JSON boolean true counts. The number 1, the string "true" and a nested object with its
// own true "ok" are all refused, and so are documents that are not objects. Each of them still
// parses, so no parse error may be logged.
TEST(CallbackReplies, OnlyBooleanTrueOkSucceeds) {
  const std::vector<RefusedReply> replies = {
      {"OkFalse", R"({"authentication":"t","ok":false})", "false"},
      {"OkOne", R"({"authentication":"t","ok":1})", "1"},
      {"OkStringTrue", R"({"authentication":"t","ok":"true"})", "\"true\""},
      {"OkNull", R"({"authentication":"t","ok":null})", "null"},
      {"OkObject", R"({"ok":{"ok":true}})", "{\"ok\":true}"},
      {"OkMissing", R"({"authentication":"t"})", "null"},
      {"EmptyObject", "{}", "null"},
      {"Array", R"([{"ok":true}])", "null"},
      {"String", R"("ok")", "null"},
      {"True", "true", "null"},
      {"Number", "1", "null"},
      {"Null", "null", "null"},
  };
  // Counts on across both loops, so each adapter and reply pair has its own token.
  Token token = 200;
  for (const TextAdapter* adapter : kTextAdapters) {
    for (const auto& r : replies) {
      SCOPED_TRACE(std::string(adapter->name) + " " + r.name);
      XReceiver receiver;
      telvo_protocol::log::ScopedCapture capture;
      // The token is incremented here and read again in the next statement; merging the two would
      // leave the order of evaluation open.
      call(*adapter, context_for(*adapter, receiver.sender(), ++token), r.reply);
      expect_single(receiver, token, adapter->failed(),
                    adapter->keeps_refused_reply ? std::optional(json::parse(r.reply)) : std::nullopt);
      std::vector<Line> want;
      // Connect logs the member before it judges it, so refused replies leave a line too; for the
      // other adapters the list stays empty.
      if (adapter->logs_ok_member) want.push_back(info(std::string("got connect result: ") + r.ok_rendering));
      EXPECT_EQ(lines(capture), want);
    }
  }
}

TEST(CallbackReplies, OnlyTheGivenLengthIsRead) {
  // A valid reply followed by bytes that would make it invalid, if they were read.
  const std::string buffer = R"({"authentication":"t","ok":true}} garbage)";
  // find gives the first of the two closing braces, at index 31, and adding 1 keeps that brace:
  // the length is 32 and the first excluded byte is the second brace.
  const auto length = static_cast<std::uint32_t>(buffer.find("}}") + 1);
  const auto reply = json::parse(buffer.substr(0, length));
  const std::vector<std::pair<const TextAdapter*, CoreResponseMessage>> cases = {
      {&kAuth, response::AuthOk{"t"}},
      {&kCheckSecret, response::CheckSecretOk{"t"}},
      {&kLogin, response::LoginOk{kUser}},
      {&kConnect, response::ConnectOk{}},
  };
  for (const auto& [adapter, message] : cases) {
    SCOPED_TRACE(adapter->name);
    XReceiver receiver;
    // Called directly because call() would pass the size of the whole buffer.
    adapter->fn(context_for(*adapter, receiver.sender(), 7), buffer.data(), length);
    expect_single(receiver, 7, message, reply);
  }
}

// ---- Empty and unreadable replies ------------------------------------------------------------------

TEST(CallbackReplies, EmptyReplyIsNeverRead) {
  // Just the log differs between adapters here; the message is the failed one and nothing is
  // attached.
  struct Case {
    const TextAdapter* adapter;
    std::vector<Line> log;
  };
  // Auth and login stay silent on an empty reply. Check_secret logs the quoted user name, and
  // connect reports it like a parse failure at byte 0.
  const std::vector<Case> cases = {
      {&kAuth, {}},
      {&kCheckSecret, {error("check secret \"alice\"")}},
      {&kLogin, {}},
      {&kConnect, {error("Connection conversion error: unexpected end of input at byte 0")}},
  };
  // Pointers that must not be read: NULL, and an address that faults when read.
  const char* const unreadable[] = {nullptr, reinterpret_cast<const char*>(alignof(std::max_align_t))};
  // Both pointers go with length 0, so the length alone has to stop the adapter from reading.
  Token token = 300;
  for (const auto& c : cases) {
    for (const char* text : unreadable) {
      SCOPED_TRACE(std::string(c.adapter->name) + (text == nullptr ? " NULL" : " dangling"));
      XReceiver receiver;
      telvo_protocol::log::ScopedCapture capture;
      c.adapter->fn(context_for(*c.adapter, receiver.sender(), ++token), text, 0);
      expect_single(receiver, token, c.adapter->failed(), std::nullopt);
      EXPECT_EQ(lines(capture), c.log);
    }
  }
}

TEST(CallbackReplies, CheckSecretQuotesTheUserNameOfAnEmptyReply) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice", R"(check secret "alice")"},
      {"", R"(check secret "")"},
      {"a\"b\\c", R"(check secret "a\"b\\c")"},
      {"x\ny\r\tz\x01\x7f", R"(check secret "x\ny\r\tz\u{1}\u{7f}")"},
      {"b\xc3\xa9", "check secret \"b\xc3\xa9\""},
  };
  for (const auto& [username, line] : cases) {
    SCOPED_TRACE(line);
    XReceiver receiver;
    telvo_protocol::log::ScopedCapture capture;
    check_secret_callback(new UserContext{username, 9, receiver.sender()}, nullptr, 0);
    // The message carries the raw name; the escaping belongs to the log line alone.
    expect_single(receiver, 9, response::CheckSecretFailed{username}, std::nullopt);
    EXPECT_EQ(lines(capture), std::vector<Line>{error(line)});
  }
}

// Syntax errors give the zero-based offset of the first byte that cannot continue the value. In
// {"ok":true} x the object fills bytes 0 to 10, byte 11 is a space and the x at 12 is reported.
// Input that ends too early gives its own length instead: {"ok":true is 10 bytes long, so the
// error is at byte 10.
TEST(CallbackReplies, UnreadableReplyLogsWhereTheReaderStopped) {
  struct Malformed {
    const char* name;
    std::string reply;
    const char* description;
  };
  // The rows with a NUL byte pass an explicit size, because a string built from the bare literal
  // would end at the first NUL and lose the byte under test.
  const std::vector<Malformed> replies = {
      {"TrailingGarbage", R"({"ok":true} x)", "syntax error at byte 12"},
      {"TrailingBrace", R"({"ok":true}})", "syntax error at byte 11"},
      {"TwoValues", "{} {}", "syntax error at byte 3"},
      {"BadLiteral", R"({"ok":tru})", "syntax error at byte 9"},
      {"TrailingComma", "[1,]", "syntax error at byte 3"},
      {"ControlCharacterInString", "{\"a\":\"\x01\"}", "syntax error at byte 6"},
      {"InvalidUtf8InString", "{\"a\":\"\xff\"}", "syntax error at byte 6"},
      {"NulByte", std::string("{\"ok\":true}\0", 12), "syntax error at byte 11"},
      {"NulByteThenGarbage", std::string("{\"ok\":true} \0x", 14), "syntax error at byte 12"},
      {"NulByteInsideValue", std::string("{\"ok\":\0true}", 12), "syntax error at byte 6"},
      {"Truncated", R"({"ok":true)", "unexpected end of input at byte 10"},
      {"OpenBrace", "{", "unexpected end of input at byte 1"},
      {"UnterminatedString", R"({"a":"abc)", "unexpected end of input at byte 9"},
      {"CutLiteral", "tru", "unexpected end of input at byte 3"},
      {"WhiteSpaceOnly", " \n ", "unexpected end of input at byte 3"},
  };
  Token token = 400;
  for (const TextAdapter* adapter : kTextAdapters) {
    for (const auto& r : replies) {
      SCOPED_TRACE(std::string(adapter->name) + " " + r.name);
      XReceiver receiver;
      telvo_protocol::log::ScopedCapture capture;
      call(*adapter, context_for(*adapter, receiver.sender(), ++token), r.reply);
      expect_single(receiver, token, adapter->failed(), std::nullopt);
      // This is the only line, for connect too: its "got connect result" line needs a parsed
      // value. Nothing is attached either, even for login.
      EXPECT_EQ(lines(capture), std::vector<Line>{error(std::string(adapter->parse_prefix) + r.description)});
    }
  }
}

// The marked value appears in accepted, refused, trailing, truncated and malformed positions, so
// both the normal lines and the parse errors are tried. An error may say where reading stopped but
// not quote what stood there.
TEST(CallbackReplies, NoLineRepeatsAReply) {
  const std::vector<std::string> replies = {
      R"({"authentication":"s3cret-value","ok":true,"secret":"s3cret-value"})",
      R"({"ok":false,"secret":"s3cret-value"})",
      R"({"ok":true,"secret":"s3cret-value"} s3cret-value)",
      R"({"secret":"s3cret-value")",
      R"({"secret":"s3cret-value)",
      "{\"secret\":\"s3cret-value\x01\"}",
      R"({"secret":s3cret-value})",
      "s3cret-value",
  };
  // Short pieces catch a partial quotation as well. They avoid the plain word "secret", which
  // check_secret's own line "check secret info:" contains.
  const char* const fragments[] = {"s3cret", "3cr", "t-v", "-value"};
  for (const TextAdapter* adapter : kTextAdapters) {
    for (const auto& reply : replies) {
      SCOPED_TRACE(std::string(adapter->name) + " " + reply);
      XReceiver receiver;
      telvo_protocol::log::ScopedCapture capture;
      call(*adapter, context_for(*adapter, receiver.sender(), 1), reply);
      // Makes sure the adapter really ran; otherwise an empty log would pass for the wrong reason.
      EXPECT_EQ(drain(receiver).size(), 1u);
      for (const auto& line : lines(capture)) {
        for (const char* fragment : fragments) {
          EXPECT_EQ(line.text.find(fragment), std::string::npos) << line;
        }
      }
    }
  }
}

TEST(CallbackReplies, ConnectLogsNoOkMemberBelowInfo) {
  XReceiver receiver;
  // With the capture at warn level the info line must not show up, while the response has to
  // arrive unchanged.
  telvo_protocol::log::ScopedCapture capture(Level::warn);
  const std::string reply = R"({"ok":true})";
  call(kConnect, new PlainContext{5, receiver.sender()}, reply);
  expect_single(receiver, 5, response::ConnectOk{}, json::parse(reply));
  EXPECT_TRUE(lines(capture).empty());
}

// ---- Keep-alive ------------------------------------------------------------------------------------

TEST(CallbackKeepAlive, SwapsTheCountersAndKeepsTheContext) {
  struct Case {
    std::uint64_t first;
    std::uint64_t second;
    std::uint16_t status;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The extremes show that neither 64-bit counter nor the 16-bit status is narrowed on its way to
  // the message.
  const std::vector<Case> cases = {
      {10, 20, 1}, {0, 0, 0}, {kMax, 1, 5}, {3, kMax, 6}, {1, 2, 0xffff},
  };
  XReceiver receiver;
  telvo_protocol::log::ScopedCapture capture;
  // On the stack: an adapter that released it would fail under ASan.
  PlainContext context{kTunToken + 1, receiver.sender()};
  // One context serves all five calls, which works only because keep-alive leaves it alive.
  for (const auto& c : cases) ka_callback(&context, c.first, c.second, c.status);
  // A null context must add no response; the size check below would count a sixth one.
  ka_callback(nullptr, 1, 2, 3);
  const auto got = drain(receiver);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].token, kTunToken + 1);
    EXPECT_FALSE(got[i].json.has_value());
    // The callback's first counter is the received one and its second the sent one: 10, 20 must
    // arrive as sent 20 and received 10.
    expect_message(got[i].message, response::KeepAlive{.bytes_sent = cases[i].second,
                                                       .bytes_received = cases[i].first,
                                                       .status = cases[i].status});
  }
  EXPECT_TRUE(lines(capture).empty());
}

// ---- Whose results ---------------------------------------------------------------------------------

// The loop drops results of any instance but the one it holds, so each must name its context's.
TEST(CallbackInstance, EveryResultNamesTheInstanceOfItsContext) {
  XReceiver receiver;
  InstanceId instance = 40;
  std::vector<InstanceId> want;
  const std::string ok = R"({"authentication":"t","ok":true})";
  for (const TextAdapter* adapter : kTextAdapters) {
    // Tries a success and an empty reply, since each path builds its own response and could leave
    // the instance out.
    for (const std::optional<std::string>& reply : {std::optional(ok), std::optional<std::string>()}) {
      ++instance;
      // The casts give both branches of the conditional the same type; the two context types have
      // no common one.
      void* context = adapter->user_context ? static_cast<void*>(new UserContext{kUser, 1, receiver.sender(), instance})
                                            : static_cast<void*>(new PlainContext{1, receiver.sender(), instance});
      call(*adapter, context, reply);
      want.push_back(instance);
    }
  }
  for (const StatusFn fn : {disconnect_callback, send_code_callback, check_signup_code_callback, signup_callback,
                            reset_passwd_send_callback, reset_passwd_check_callback, new_passwd_set_callback}) {
    // Instances are numbered in call order, so the expected list is also the expected order of the
    // queue.
    fn(new PlainContext{1, receiver.sender(), ++instance}, true);
    want.push_back(instance);
  }
  PlainContext keep_alive{1, receiver.sender(), ++instance};
  ka_callback(&keep_alive, 1, 2, 1);
  want.push_back(instance);
  // A keep-alive context taken over by a later instance reports for that one.
  keep_alive.instance = ++instance;
  ka_callback(&keep_alive, 1, 2, 1);
  want.push_back(instance);
  std::vector<InstanceId> got;
  for (const auto& response : drain(receiver)) {
    EXPECT_TRUE(response.instance.has_value());
    // The fallback 0 keeps the positions aligned after a missing instance, and it cannot match,
    // since the expected numbers start at 41.
    got.push_back(response.instance.value_or(0));
  }
  // Compares 17 numbers, 41 to 57: two for each of the four text adapters, one for each of the
  // seven status adapters and two for keep-alive.
  EXPECT_EQ(got, want);
}

// ---- Status adapters -------------------------------------------------------------------------------

struct StatusAdapter {
  const char* name;
  StatusFn fn;
  CoreResponseMessage ok;
  CoreResponseMessage failed;
  const char* info_prefix;  // null: no Info line
  // Start of the Error line of a closed queue. The check_signup_code and signup rows expect the
  // same text, so that line alone does not tell them apart.
  const char* send_failure;
};

// An array, not a vector: GCC's overload resolution for a vector's list of these runs out of memory.
std::span<const StatusAdapter> status_adapters() {
  // Static, so the span stays valid after the return. The array is built on the first call, which
  // matters to the heap test.
  static const StatusAdapter adapters[] = {
      {"disconnect", disconnect_callback, response::DisconnectResult{true}, response::DisconnectResult{false}, nullptr,
       "Error to send disconnect result message: "},
      {"send_code", send_code_callback, response::SignupCodeSendOk{}, response::SignupCodeSendFailed{}, nullptr,
       "Failed to send the verification code. result message: "},
      {"check_signup_code", check_signup_code_callback, response::SignupCodeCheckOk{},
       response::SignupCodeCheckFailed{}, nullptr, "Failed to check code. result message: "},
      {"signup", signup_callback, response::SignupOk{}, response::SignupFailed{}, "vmsdk return:",
       "Failed to check code. result message: "},
      {"reset_passwd_send", reset_passwd_send_callback, response::ResetPasswdSendOk{},
       response::ResetPasswdSendFailed{}, "reset passwd result:", "Failed to send code. message: "},
      {"reset_passwd_check", reset_passwd_check_callback, response::ResetPasswdCheckOk{},
       response::ResetPasswdCheckFailed{}, nullptr, "Failed to check code. rmessage: "},
      {"new_passwd_set", new_passwd_set_callback, response::NewPasswdSetOk{}, response::NewPasswordSetFailed{},
       nullptr, "Failed to set new passwd. message: "},
  };
  return adapters;
}

// Gives zero or one line, so callers can append it without a special case. Prefix and value join
// without a space, as in "vmsdk return:true".
std::vector<Line> info_line(const StatusAdapter& adapter, bool status) {
  if (adapter.info_prefix == nullptr) return {};
  return {info(std::string(adapter.info_prefix) + (status ? "true" : "false"))};
}

TEST(CallbackStatus, EachStatusGivesItsMessage) {
  Token token = 500;
  for (const auto& adapter : status_adapters()) {
    for (bool status : {true, false}) {
      SCOPED_TRACE(std::string(adapter.name) + (status ? " true" : " false"));
      XReceiver receiver;
      telvo_protocol::log::ScopedCapture capture;
      // Each status needs its own context, because the previous call has released the last one.
      adapter.fn(new PlainContext{++token, receiver.sender()}, status);
      expect_single(receiver, token, status ? adapter.ok : adapter.failed, std::nullopt);
      EXPECT_EQ(lines(capture), info_line(adapter, status));
    }
  }
}

// A status callback delivers a bool and no reason, so a failure message with an optional text must
// leave it unset rather than hold an empty string.
TEST(CallbackStatus, FailedKindsLeaveTheirTextAbsent) {
  for (const auto& adapter : status_adapters()) {
    SCOPED_TRACE(adapter.name);
    XReceiver receiver;
    adapter.fn(new PlainContext{1, receiver.sender()}, false);
    const auto got = drain(receiver);
    ASSERT_EQ(got.size(), 1u);
    // The cast below reaches the variant that CoreResponseMessage derives from, so the visitor
    // sees the concrete kind.
    std::visit(
        [](const auto& m) {
          // Decided at compile time for each kind: one without an optional text member compiles to
          // an empty visit and passes.
          if constexpr (requires { m.text.has_value(); }) {
            EXPECT_FALSE(m.text.has_value());
          }
        },
        static_cast<const CoreResponseMessage::variant&>(got[0].message));
  }
}

// ---- A closed queue --------------------------------------------------------------------------------

// Every call below still releases its context: the leak check of the sanitizer build proves it.
TEST(CallbackClosedQueue, StatusAdaptersLogTheirLine) {
  for (const auto& adapter : status_adapters()) {
    for (bool status : {true, false}) {
      SCOPED_TRACE(std::string(adapter.name) + (status ? " true" : " false"));
      // Held in an optional so that it can be destroyed while a sender lives on. The sender has to
      // be copied out before the reset, which closes the queue.
      std::optional<XReceiver> receiver(std::in_place);
      const XSender sender = receiver->sender();
      receiver.reset();
      telvo_protocol::log::ScopedCapture capture;
      std::vector<Line> want;
      // The second round shows that a closed queue is reported for each call, not just the first
      // time.
      for (int round = 0; round < 2; ++round) {
        adapter.fn(new PlainContext{1, sender}, status);
        // The Info line comes before the attempt to send, so it precedes the error even when
        // nothing is delivered.
        for (auto& line : info_line(adapter, status)) want.push_back(line);
        want.push_back(error(std::string(adapter.send_failure) + "channel closed"));
      }
      EXPECT_EQ(lines(capture), want);
    }
  }
}

TEST(CallbackClosedQueue, TextAdaptersAndKeepAliveLogTheirLine) {
  struct Case {
    const char* name;
    const TextAdapter* adapter;  // null: keep-alive
    // With no value, call() passes a null pointer and length 0; the keep-alive row does not use
    // it.
    std::optional<std::string> reply;
    std::vector<Line> before;  // what the adapter logs ahead of the send
  };
  const std::string ok = R"({"authentication":"t","ok":true})";
  const std::string refused = R"({"ok":false})";
  const std::string garbage = "{";
  // Success, refusal, empty input and unreadable input each reach the send on their own path, so a
  // closed queue is tried behind them separately.
  const std::vector<Case> cases = {
      {"AuthOk", &kAuth, ok, {}},
      {"AuthRefused", &kAuth, refused, {}},
      {"AuthEmpty", &kAuth, std::nullopt, {}},
      {"AuthUnreadable", &kAuth, garbage, {error("de-serialize error: unexpected end of input at byte 1")}},
      {"CheckSecretOk", &kCheckSecret, ok, {info("check secret info:")}},
      {"CheckSecretRefused", &kCheckSecret, refused, {}},
      {"CheckSecretEmpty", &kCheckSecret, std::nullopt, {error("check secret \"alice\"")}},
      {"LoginOk", &kLogin, ok, {}},
      {"LoginRefused", &kLogin, refused, {}},
      {"LoginEmpty", &kLogin, std::nullopt, {}},
      {"LoginUnreadable", &kLogin, garbage, {error("login de-serialize error: unexpected end of input at byte 1")}},
      {"ConnectOk", &kConnect, ok, {info("got connect result: true")}},
      {"ConnectRefused", &kConnect, refused, {info("got connect result: false")}},
      {"ConnectEmpty", &kConnect, std::nullopt,
       {error("Connection conversion error: unexpected end of input at byte 0")}},
      {"KeepAlive", nullptr, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<XReceiver> receiver(std::in_place);
    const XSender sender = receiver->sender();
    receiver.reset();
    // Shared by both rounds, unlike the contexts of the text adapters, because keep-alive does not
    // take ownership.
    PlainContext keep_alive{1, sender};
    telvo_protocol::log::ScopedCapture capture;
    std::vector<Line> want;
    for (int round = 0; round < 2; ++round) {
      if (c.adapter == nullptr) {
        ka_callback(&keep_alive, 10, 20, 1);
      } else {
        call(*c.adapter, context_for(*c.adapter, sender, 1), c.reply);
      }
      want.insert(want.end(), c.before.begin(), c.before.end());
      // Keep-alive has no row in the adapter table, so its prefix is written out here.
      want.push_back(error(std::string(c.adapter != nullptr ? c.adapter->send_failure : "Sender Error: ") +
                           "channel closed"));
    }
    EXPECT_EQ(lines(capture), want);
  }
}

// ---- An exhausted heap -----------------------------------------------------------------------------

TEST(CallbackExhaustedHeap, NothingEscapesAndContextsAreReleased) {
  const std::string ok = R"({"authentication":"t","ok":true})";
  // Runs the calls with and without a capture, since a captured log line takes another path than
  // one nobody collects.
  for (bool capturing : {false, true}) {
    SCOPED_TRACE(capturing ? "capturing" : "not capturing");
    std::optional<telvo_protocol::log::ScopedCapture> capture;
    if (capturing) capture.emplace();
    XReceiver receiver;
    const ReportRoute route(receiver.sender());
    PlainContext keep_alive{1, receiver.sender()};
    // All contexts are allocated up front, because a new inside the failing block would throw in
    // the test itself.
    std::vector<void*> contexts;
    for (const TextAdapter* adapter : kTextAdapters) contexts.push_back(context_for(*adapter, receiver.sender(), 1));
    // Four text contexts come first, then one per status adapter, so status adapter i finds its
    // context at index 4 + i. Calling status_adapters() here also builds its static array while
    // the heap still works.
    for (std::size_t i = 0; i < status_adapters().size(); ++i)
      contexts.push_back(new PlainContext{1, receiver.sender()});
    {
      // Allocations fail until this block ends. The block holds only adapter calls; the queue is
      // read afterwards, when the test may allocate again. An exception leaving an adapter would
      // fail the test.
      testing_support::FailAllocations fail;
      for (std::size_t i = 0; i < std::size(kTextAdapters); ++i)
        kTextAdapters[i]->fn(contexts[i], ok.data(), static_cast<std::uint32_t>(ok.size()));
      for (std::size_t i = 0; i < status_adapters().size(); ++i)
        status_adapters()[i].fn(contexts[std::size(kTextAdapters) + i], true);
      ka_callback(&keep_alive, 1, 2, 3);
      connect_err_report_callback(report_value(route.service(), 1), ok.data(), static_cast<std::uint32_t>(ok.size()));
    }
    // Whatever got through before the heap ran out is whole.
    while (auto message = receiver.try_receive()) {
      // How many messages got through is left open. Responses must carry the token 1 that all
      // these contexts were given; a Report has no token to check.
      if (const auto* response = std::get_if<Response>(&*message)) {
        EXPECT_EQ(response->token, 1u);
      }
    }
  }
}

// ---- TUN writes and error reports ------------------------------------------------------------------

TEST(CallbackTunWrite, WithoutADeviceNothingIsWrittenOrLogged) {
  XReceiver receiver;
  TunSlot empty;
  // Two ways to have no device: no slot at all, and a slot that holds none.
  TunWriteContext no_slot{nullptr, receiver.sender()};
  TunWriteContext empty_slot{&empty, receiver.sender()};
  const std::uint8_t packet[20] = {0x45};
  struct Case {
    const char* name;
    void* context;
    const std::uint8_t* packet;
    std::uint32_t length;
  };
  // The last three rows pair the empty slot with null or empty packets, so neither the pointer nor
  // the length may matter once there is no device.
  const Case cases[] = {
      {"NoContext", nullptr, packet, sizeof packet},
      {"NoSlot", &no_slot, packet, sizeof packet},
      {"EmptySlot", &empty_slot, packet, sizeof packet},
      {"NullPacket", &empty_slot, nullptr, 0},
      {"NullPacketWithLength", &empty_slot, nullptr, 20},
      {"EmptyPacket", &empty_slot, packet, 0},
  };
  telvo_protocol::log::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created after the trace, whose own allocations would otherwise be counted. The callback must
    // find out that there is no device without touching the heap.
    testing_support::AllocationCount allocations;
    connect_tun_write_callback(c.context, c.packet, c.length);
    EXPECT_EQ(allocations.count(), 0u);
  }
  EXPECT_EQ(empty.device(), nullptr);
  // The missing device is not announced on the queue either; the packet is dropped silently.
  EXPECT_EQ(receiver.size(), 0u);
  EXPECT_TRUE(lines(capture).empty());
}

// Counterpart of drain for error reports. A Response is recorded as a failure and skipped, so the
// remaining reports are still collected.
std::vector<Report> drain_reports(XReceiver& receiver) {
  std::vector<Report> out;
  while (auto message = receiver.try_receive()) {
    if (auto* report = std::get_if<Report>(&*message)) {
      out.push_back(std::move(*report));
    } else {
      ADD_FAILURE() << "a Response where a Report was expected";
    }
  }
  return out;
}

TEST(CallbackErrorReport, ReachesTheServiceItsValueNamesWithTheReasonOfTheGivenLength) {
  XReceiver mine;
  XReceiver theirs;
  const ReportRoute my_route(mine.sender());
  const ReportRoute their_route(theirs.sender());
  // Zero has to stay free, because a value of 0 must reach no service.
  ASSERT_NE(my_route.service(), 0u);
  // Two routes live at once; without distinct numbers a report could not be told to belong to one
  // of them.
  ASSERT_NE(my_route.service(), their_route.service());
  struct Case {
    const char* name;
    // Packed together with the service number into the 64-bit value. The 0xffffffff row shows that
    // even the largest one leaves the service part intact.
    std::uint32_t connect;
    const char* reason;  // the engine's buffer, longer than the length it gives
    std::uint32_t length;
    std::string want;
  };
  // The length decides where the reason ends: "ServerRefusedAndMore" with 13 gives
  // "ServerRefused", and 17 stops just before the embedded NUL. A null reason gives an empty text
  // even with length 100, so the pointer is tested before the length is used.
  const std::vector<Case> cases = {
      {"ServerConnectionFailure", 1, "ServerConnectionFailure", 23, "ServerConnectionFailure"},
      {"ServerRefused", 2, "ServerRefusedAndMore", 13, "ServerRefused"},
      {"ReconnectionError", 0xffff'ffff, "ReconnectionError\0tail", 17, "ReconnectionError"},
      {"CheckCausedDisconnect", 7, "CheckCausedDisconnect", 21, "CheckCausedDisconnect"},
      {"NullReason", 3, nullptr, 0, ""},
      {"NullReasonWithALength", 4, nullptr, 100, ""},
      {"EmptyReason", 5, "ServerRefused", 0, ""},
  };
  telvo_protocol::log::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t value = report_value(my_route.service(), c.connect);
    EXPECT_EQ(service_of(value), my_route.service());
    connect_err_report_callback(value, c.reason, c.length);
    // Drained in each round, so the size check covers this one report.
    const auto got = drain_reports(mine);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].report_value, value);
    EXPECT_EQ(got[0].reason, c.want);
  }
  // Checked after the loop: none of the reports may have gone to the other living service.
  EXPECT_EQ(theirs.size(), 0u);
  EXPECT_TRUE(lines(capture).empty());
}

TEST(CallbackErrorReport, ValueOfNoLivingServiceDoesNothing) {
  XReceiver receiver;
  ServiceId ended = 0;
  {
    // The route ends with this block, so the number copied out names a service that is gone.
    const ReportRoute route(receiver.sender());
    ended = route.service();
  }
  // Created after the first route ended. If the old number were given out again, the report for
  // the ended service would land in this queue.
  const ReportRoute living(receiver.sender());
  telvo_protocol::log::ScopedCapture capture;
  const std::string reason = "ServerRefused";
  // Covers zero, a number never handed out by this test, the ended service, the neighbour of the
  // living one and the largest value.
  const std::uint64_t values[] = {0, 42, report_value(ended, 1), report_value(living.service() + 1, 1),
                                  std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t value : values) {
    SCOPED_TRACE(value);
    // Unknown values must be turned away before the reason is copied, hence no allocation even
    // with a real text.
    testing_support::AllocationCount allocations;
    connect_err_report_callback(value, reason.c_str(), static_cast<std::uint32_t>(reason.size()));
    connect_err_report_callback(value, nullptr, 0);
    connect_err_report_callback(value, nullptr, 100);
    EXPECT_EQ(allocations.count(), 0u);
  }
  EXPECT_EQ(receiver.size(), 0u);
  EXPECT_TRUE(lines(capture).empty());
}

TEST(CallbackErrorReport, ClosedQueueLogsItsLine) {
  std::optional<XReceiver> receiver(std::in_place);
  // The route stays registered while its receiver goes away, so the service is still found and it
  // is the send that fails. It has to be created before the reset, while there is a receiver to
  // give a sender.
  const ReportRoute route(receiver->sender());
  receiver.reset();
  telvo_protocol::log::ScopedCapture capture;
  const std::string reason = "ServerRefused";
  connect_err_report_callback(report_value(route.service(), 1), reason.c_str(),
                              static_cast<std::uint32_t>(reason.size()));
  EXPECT_EQ(lines(capture), (std::vector<Line>{error("Sender Error: channel closed")}));
}

// Without a context there is no queue or token to answer with, so the adapters return at once.
// Even connect, which otherwise logs each reply it can parse, must stay silent.
TEST(CallbackReleased, NullContextIsIgnored) {
  telvo_protocol::log::ScopedCapture capture;
  const std::string ok = R"({"ok":true})";
  for (const TextAdapter* adapter : kTextAdapters) call(*adapter, nullptr, ok);
  for (const auto& adapter : status_adapters()) adapter.fn(nullptr, true);
  EXPECT_TRUE(lines(capture).empty());
}

}  // namespace
