// The SDK callbacks: each SDK result becomes one XMessage for the loop, each received packet a
// write to the TUN slot, and the end of an engine pass the slot's cue to write what it holds.
#include "core_daemon/service/callbacks.hpp"

#include "telvo_protocol/common/format.hpp"
#include "telvo_protocol/common/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace telvo_gui::core_daemon::core_service {
namespace {

namespace response = inner_protocol::response;
using inner_protocol::CoreResponseMessage;
using json = nlohmann::json;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::core_service");
  return l;
}

// ---- Guarding the C boundary --------------------------------------------------------------------

// The SDK calls these from C on its own threads, where an exception would end the process. Whatever
// escapes an adapter's body is reported and the result dropped. Logging itself may fail when the
// heap is exhausted.
void report_dropped(const char* adapter, const char* reason) noexcept {
  try {
    logger().error("{} dropped its result: {}", adapter, reason);
  } catch (...) {
  }
}

template <class Body>
void guarded(const char* adapter, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    report_dropped(adapter, "out of memory");
  } catch (...) {
    // No what(): a library's message may quote the reply it failed on.
    report_dropped(adapter, "unexpected failure");
  }
}

// ---- Reading a reply ------------------------------------------------------------------------------

// Where and why a reply text failed to parse, and nothing of its bytes: replies carry tokens and
// secrets, and this description goes to the log.
struct ParseFailure {
  std::size_t byte = 0;  // offset of the byte the reader stopped at; the length when input ran out
  bool end_of_input = false;
};

std::string describe(const ParseFailure& failure) {
  return fmt::format("{} at byte {}", failure.end_of_input ? "unexpected end of input" : "syntax error", failure.byte);
}

// The library's own tree builder, keeping only the reader's position from an error: its token
// text and exception message both quote the input.
class ReplySax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit ReplySax(json& tree) : json_sax_dom_parser(tree, false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*token*/, const Exception& /*error*/) {
    failed_at_ = position;
    return false;
  }

  // The count of bytes read when the reader gave up, the failing one (or the end) included.
  const std::optional<std::size_t>& failed_at() const { return failed_at_; }

 private:
  std::optional<std::size_t> failed_at_;
};

// Exactly one JSON value in the `length` bytes at `text`, white space around it allowed. A length
// of 0 never reads `text`, which the SDK then may pass as NULL.
telvo_protocol::expected<json, ParseFailure> read_reply(const char* text, std::uint32_t length) {
  const char* begin = length == 0 ? "" : text;
  json tree;
  ReplySax sax(tree);
  const bool parsed = json::sax_parse(begin, begin + length, &sax, nlohmann::detail::input_format_t::json, true);
  if (parsed && !sax.failed_at()) {
    // The reader takes a NUL byte for the end of the input, so a value followed by one passes;
    // here the length ends the input, and a NUL (never valid in JSON text) is a byte after the value.
    const void* nul = std::memchr(begin, '\0', length);
    if (nul == nullptr) return tree;
    return telvo_protocol::make_unexpected(
        ParseFailure{static_cast<std::size_t>(static_cast<const char*>(nul) - begin), false});
  }
  const std::size_t read = sax.failed_at().value_or(std::size_t{length} + 1);
  const std::size_t byte = read == 0 ? 0 : read - 1;
  return telvo_protocol::make_unexpected(ParseFailure{byte, byte >= length});
}

// Success is the boolean true under "ok", nothing else: not 1, not "true".
bool is_ok(const json& reply) {
  if (!reply.is_object()) return false;
  const auto ok = reply.find("ok");
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

// The reply's "authentication" text; empty unless that member is a string.
std::string authentication_of(const json& reply) {
  if (!reply.is_object()) return {};
  const auto member = reply.find("authentication");
  if (member == reply.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

// ---- Sending --------------------------------------------------------------------------------------

// Sends once, to the window and as a result of the instance the context names; a closed queue
// means the loop has ended, so the message is dropped with one line.
template <class Context>
void send(const Context& ctx, std::optional<json> reply, CoreResponseMessage message, const char* failure_prefix) {
  auto sent = ctx.sender.send(Response{std::move(reply), ctx.token, std::move(message), ctx.instance});
  if (!sent) logger().error("{}{}", failure_prefix, to_string(sent.error()));
}

// ---- Where error reports go -----------------------------------------------------------------------

// The services alive in this process, by the id their report values carry. Never destroyed: an
// engine thread may report while the process ends, after static destructors have run.
struct ReportRegistry {
  std::mutex mutex;
  std::map<ServiceId, XSender> senders;
  ServiceId last = 0;
};

ReportRegistry& registry() {
  static ReportRegistry* r = new ReportRegistry;
  return *r;
}

std::optional<XSender> report_sender(ServiceId service) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.senders.find(service);
  if (found == r.senders.end()) return std::nullopt;
  return found->second;
}

// ---- Auth and check-secret ------------------------------------------------------------------------

// What tells auth and check-secret apart; both succeed with the "authentication" text and fail with
// the user name.
struct AuthenticationAdapter {
  const char* name;
  CoreResponseMessage (*ok)(std::string authentication);
  CoreResponseMessage (*failed)(std::string username);
  bool log_empty_and_ok;  // check-secret also reports an empty reply and a success
};

void run_authentication(const AuthenticationAdapter& adapter, void* user_data, const char* text,
                        std::uint32_t length) noexcept {
  std::unique_ptr<UserContext> ctx(static_cast<UserContext*>(user_data));
  if (!ctx) return;
  guarded(adapter.name, [&] {
    if (length == 0) {
      if (adapter.log_empty_and_ok) {
        std::string line = "check secret ";
        telvo_protocol::append_debug_quoted(line, ctx->username);
        logger().error("{}", line);
      }
    } else if (auto reply = read_reply(text, length); !reply) {
      logger().error("de-serialize error: {}", describe(reply.error()));
    } else if (is_ok(*reply)) {
      if (adapter.log_empty_and_ok) logger().info("check secret info:");
      auto message = adapter.ok(authentication_of(*reply));
      send(*ctx, std::move(*reply), std::move(message), "Sender Error: ");
      return;
    }
    send(*ctx, std::nullopt, adapter.failed(std::move(ctx->username)), "Sender Error: ");
  });
}

constexpr AuthenticationAdapter kAuth{
    "auth_callback",
    [](std::string text) -> CoreResponseMessage { return response::AuthOk{std::move(text)}; },
    [](std::string text) -> CoreResponseMessage { return response::AuthFailed{std::move(text)}; },
    false,
};

constexpr AuthenticationAdapter kCheckSecret{
    "check_secret_callback",
    [](std::string text) -> CoreResponseMessage { return response::CheckSecretOk{std::move(text)}; },
    [](std::string text) -> CoreResponseMessage { return response::CheckSecretFailed{std::move(text)}; },
    true,
};

// ---- The status adapters --------------------------------------------------------------------------

struct StatusAdapter {
  const char* name;
  CoreResponseMessage (*ok)();
  CoreResponseMessage (*failed)();
  const char* info_prefix;  // null: no Info line
  const char* failure_prefix;
};

template <class Message>
CoreResponseMessage make() {
  return Message{};  // the Failed kinds leave their text absent; the loop fills it in
}

template <bool Ok>
CoreResponseMessage disconnect_result() {
  return response::DisconnectResult{Ok};
}

void run_status(const StatusAdapter& adapter, void* user_data, bool status) noexcept {
  std::unique_ptr<PlainContext> ctx(static_cast<PlainContext*>(user_data));
  if (!ctx) return;
  guarded(adapter.name, [&] {
    if (adapter.info_prefix != nullptr) logger().info("{}{}", adapter.info_prefix, status);
    send(*ctx, std::nullopt, status ? adapter.ok() : adapter.failed(), adapter.failure_prefix);
  });
}

constexpr StatusAdapter kDisconnect{"disconnect_callback", disconnect_result<true>, disconnect_result<false>,
                                    nullptr, "Error to send disconnect result message: "};
constexpr StatusAdapter kSendCode{"send_code_callback", make<response::SignupCodeSendOk>,
                                  make<response::SignupCodeSendFailed>, nullptr,
                                  "Failed to send the verification code. result message: "};
constexpr StatusAdapter kCheckSignupCode{"check_signup_code_callback", make<response::SignupCodeCheckOk>,
                                         make<response::SignupCodeCheckFailed>, nullptr,
                                         "Failed to check code. result message: "};
constexpr StatusAdapter kSignup{"signup_callback", make<response::SignupOk>, make<response::SignupFailed>,
                                "vmsdk return:", "Failed to check code. result message: "};
constexpr StatusAdapter kResetPasswdSend{"reset_passwd_send_callback", make<response::ResetPasswdSendOk>,
                                         make<response::ResetPasswdSendFailed>, "reset passwd result:",
                                         "Failed to send code. message: "};
constexpr StatusAdapter kResetPasswdCheck{"reset_passwd_check_callback", make<response::ResetPasswdCheckOk>,
                                          make<response::ResetPasswdCheckFailed>, nullptr,
                                          "Failed to check code. rmessage: "};
constexpr StatusAdapter kNewPasswdSet{"new_passwd_set_callback", make<response::NewPasswdSetOk>,
                                      make<response::NewPasswordSetFailed>, nullptr,
                                      "Failed to set new passwd. message: "};

}  // namespace

ReportRoute::ReportRoute(XSender sender) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Ids go round only after four thousand million services; one still alive is skipped then.
  do {
    ++r.last;
  } while (r.last == 0 || r.senders.contains(r.last));
  service_ = r.last;
  r.senders.emplace(service_, std::move(sender));
}

ReportRoute::~ReportRoute() {
  std::optional<XSender> gone;  // released outside the lock
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.senders.find(service_); found != r.senders.end()) {
    gone.emplace(std::move(found->second));
    r.senders.erase(found);
  }
}

void auth_callback(void* user_data, const char* text, std::uint32_t length) {
  run_authentication(kAuth, user_data, text, length);
}

void check_secret_callback(void* user_data, const char* text, std::uint32_t length) {
  run_authentication(kCheckSecret, user_data, text, length);
}

void login_callback(void* user_data, const char* text, std::uint32_t length) {
  std::unique_ptr<UserContext> ctx(static_cast<UserContext*>(user_data));
  if (!ctx) return;
  guarded("login_callback", [&] {
    constexpr const char* failure = "Message send error in login callback: ";
    if (length == 0) {
      send(*ctx, std::nullopt, response::LoginFailed{std::move(ctx->username)}, failure);
      return;
    }
    auto reply = read_reply(text, length);
    if (!reply) {
      logger().error("login de-serialize error: {}", describe(reply.error()));
      send(*ctx, std::nullopt, response::LoginFailed{std::move(ctx->username)}, failure);
      return;
    }
    // Unlike auth and check-secret, a refused login hands its reply on as well.
    CoreResponseMessage message = is_ok(*reply) ? CoreResponseMessage{response::LoginOk{std::move(ctx->username)}}
                                                : CoreResponseMessage{response::LoginFailed{std::move(ctx->username)}};
    send(*ctx, std::move(*reply), std::move(message), failure);
  });
}

void connect_result_callback(void* user_data, const char* text, std::uint32_t length) {
  std::unique_ptr<PlainContext> ctx(static_cast<PlainContext*>(user_data));
  if (!ctx) return;
  guarded("connect_result_callback", [&] {
    constexpr const char* failure = "XMessage send error: ";
    // An empty text is a failed connect like any other unreadable one, so it goes to the reader.
    auto reply = read_reply(text, length);
    if (!reply) {
      logger().error("Connection conversion error: {}", describe(reply.error()));
      send(*ctx, std::nullopt, response::ConnectFailed{}, failure);
      return;
    }
    if (logger().should_log(spdlog::level::info)) {
      // Only "ok": the rest of the network configuration holds keys.
      const json* ok = nullptr;
      if (reply->is_object()) {
        if (auto member = reply->find("ok"); member != reply->end()) ok = &*member;
      }
      const std::string rendered = ok != nullptr ? ok->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
      logger().info("got connect result: {}", rendered);
    }
    if (is_ok(*reply)) {
      send(*ctx, std::move(*reply), response::ConnectOk{}, failure);
    } else {
      send(*ctx, std::nullopt, response::ConnectFailed{}, failure);
    }
  });
}

void connect_tun_write_callback(void* user_data, const std::uint8_t* packet, std::uint32_t length) {
  // Once per downlink packet on the engine thread: no allocation, no log line unless the write fails.
  const auto* ctx = static_cast<const TunWriteContext*>(user_data);
  if (ctx == nullptr || ctx->slot == nullptr) return;
  // The engine's mark that a pass which delivered packets has ended: nothing may wait past it.
  if (packet == nullptr && length == 0) {
    ctx->slot->end_pass();
    return;
  }
  if (packet == nullptr || length == 0) return;
  ctx->slot->write({packet, length});
}

void connect_err_report_callback(std::uint64_t report_value, const char* reason, std::uint32_t length) {
  guarded("connect_err_report_callback", [&] {
    // A value no living service gave out (its service ended, or it never was one) has nobody to
    // end a session for.
    auto sender = report_sender(service_of(report_value));
    if (!sender) return;
    std::string text = reason != nullptr && length != 0 ? std::string(reason, length) : std::string();
    auto sent = sender->send(Report{report_value, std::move(text)});
    if (!sent) logger().error("Sender Error: {}", to_string(sent.error()));
  });
}

void ka_callback(void* user_data, std::uint64_t first_counter, std::uint64_t second_counter, std::uint16_t status) {
  const auto* ctx = static_cast<const PlainContext*>(user_data);
  if (ctx == nullptr) return;
  guarded("ka_callback", [&] {
    // The SDK reports received bytes first; the window's frame carries sent bytes first.
    send(*ctx, std::nullopt,
         response::KeepAlive{.bytes_sent = second_counter, .bytes_received = first_counter, .status = status},
         "Sender Error: ");
  });
}

void disconnect_callback(void* user_data, bool status) { run_status(kDisconnect, user_data, status); }
void send_code_callback(void* user_data, bool status) { run_status(kSendCode, user_data, status); }
void check_signup_code_callback(void* user_data, bool status) { run_status(kCheckSignupCode, user_data, status); }
void signup_callback(void* user_data, bool status) { run_status(kSignup, user_data, status); }
void reset_passwd_send_callback(void* user_data, bool status) { run_status(kResetPasswdSend, user_data, status); }
void reset_passwd_check_callback(void* user_data, bool status) { run_status(kResetPasswdCheck, user_data, status); }
void new_passwd_set_callback(void* user_data, bool status) { run_status(kNewPasswdSet, user_data, status); }

}  // namespace telvo_gui::core_daemon::core_service
