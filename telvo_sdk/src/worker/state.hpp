#pragma once
// What every account and connection operation works with: the worker's stored state, the device
// texts and language, the one blocking exchange with the account API, the last-error text, the
// result queue to the engine and the deliveries to the host. Owned by the worker's thread alone.
#include "http/http.hpp"
#include "common/settings.hpp"
#include "work_items.hpp"
#include "task_table.hpp"
#include "worker/worker.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vmsdk::worker {

// A user text in both of the SDK's languages.
struct Texts {
  std::string_view en;
  std::string_view cn;
};

// Texts that account and connection operations share.
inline constexpr Texts kRequestFail{"API Request Fail", "API 访问失败"};
inline constexpr Texts kResponseError{"API Response Error", "API响应错误"};
inline constexpr Texts kUnknownApiError{"Unknown API Error", "未知API错误"};

class Worker {
 public:
  Worker(WorkerContext context, WorkerSettings settings);

  const DeviceInfo& device() const { return context_.device; }
  bool is_en() const { return context_.is_en; }
  const WorkerSettings& settings() const { return settings_; }
  Clock::time_point now() const { return settings_.clock->now(); }

  // The text of the SDK's language.
  std::string_view pick(Texts texts) const { return is_en() ? texts.en : texts.cn; }

  // Replaces the whole last-error text; a poisoned lock leaves it as it is.
  void set_last_error(std::string text);
  void set_last_error(Texts texts) { set_last_error(std::string(pick(texts))); }

  // One account call: do_http_request with the settings' two base URLs and the SDK's own
  // resolver, run on the runtime while this thread waits for it. `make_body` signs a request anew
  // for each POST; it may still run on the runtime after this call returns, so it owns what it
  // reads and never reaches into this worker.
  // With `while_wanted`, the wait ends as soon as the engine no longer wants that generation's
  // session: the call is cancelled on the runtime and answered at once with RequestError
  // "cancelled", so the items queued behind it (the Disconnect or Connect that ended the wish)
  // are not held up by an exchange whose answer nobody would take.
  telvo_protocol::expected<nlohmann::json, http::Error> exchange(
      http::BodyMaker make_body, std::optional<SessionGeneration> while_wanted = std::nullopt);

  // Whether the engine still wants `generation`'s session; without a word from the engine (a
  // worker driven on its own) every session is.
  bool wants(SessionGeneration generation) const;
  // Waits `pause`, or less when the engine stops wanting `generation`'s session: true when it
  // still does.
  bool pause_while_wanted(SessionGeneration generation, std::chrono::milliseconds pause) const;

  // Results to the engine. try_send: fails at once when the queue is full or closed, logging
  // "<error_prefix><reason>" at error level. send: waits for room; a closed queue drops it.
  void try_send(InnerTaskResult result, std::string_view error_prefix = "Inner message send error: ");
  void send(InnerTaskResult result);

  // Deliveries to the host, each a task of its own on the runtime; the worker never waits for
  // them. `line` (when not empty) is logged at info level, target "vmsdk", by the task before
  // the call; `after` after it returns.
  // A text for a result callback: a NUL-terminated copy and its length.
  void deliver_result(ResultCallbackFn callback, void* user_data, std::string text,
                      std::string_view line = {}, std::string_view first_line = {});
  // The failure form of a result callback: an empty text (null with `null_text`) and length 0.
  void deliver_failure(ResultCallbackFn callback, void* user_data, std::string_view line = {},
                       bool null_text = false);
  void deliver_status(StatusCallbackFn callback, void* user_data, bool status,
                      std::string_view line = {}, std::string_view after = {});

  // The account session, read and written by the operations.
  SecretInformation secret;

  // The queue ends and handles; the loop reads the task queue.
  WorkerContext& context() { return context_; }

 private:
  WorkerContext context_;
  WorkerSettings settings_;
};

// A request's body maker as an operation hands it to exchange(), made once here so that a
// request that cannot be built (an unusable key) is refused with the reason before anything is
// sent. That first body is the first POST's; every later call of the maker signs anew.
telvo_protocol::expected<http::BodyMaker, std::string> checked_maker(http::BodyMaker make_body);

// The signed text of a request record, or the reason the record could not be built (a factory's
// RSA failure). An empty signed text only happens when memory ran out, and is refused the same way.
template <class Request>
telvo_protocol::expected<std::string, std::string> signed_body(telvo_protocol::expected<Request, std::string> request) {
  if (!request) return telvo_protocol::make_unexpected(std::move(request.error()));
  std::string body = request->sign_data();
  if (body.empty()) return telvo_protocol::make_unexpected(std::string("signing failed"));
  return body;
}
template <class Request>
telvo_protocol::expected<std::string, std::string> signed_body(const Request& request) {
  return signed_body(telvo_protocol::expected<Request, std::string>(request));
}

// Reply access as the operations read replies: "present" is a key whose value is not null;
// reading a key of a non-object gives null; a text read gives the string or "".
bool present(const nlohmann::json& reply, std::string_view key);
const nlohmann::json& member(const nlohmann::json& reply, std::string_view key);
std::string text_or_empty(const nlohmann::json& reply, std::string_view key);
// "ok" when it is a JSON boolean.
std::optional<bool> ok_of(const nlohmann::json& reply);
// The reply as delivered: compact JSON, keys sorted at every level.
std::string delivered_text(const nlohmann::json& reply);

// The work items' operations are declared in task_table.hpp, beside the rows that name them.

// The connection check (connection_ops.cpp).
void api_interval_check(Worker& worker);

// The service's disable-routes list: every element that is a text and reads as a CIDR network
// (a bare address is a single-address network; host bits must be zero).
std::vector<IpNetwork> disable_routes_of(const nlohmann::json& list);

}  // namespace vmsdk::worker
