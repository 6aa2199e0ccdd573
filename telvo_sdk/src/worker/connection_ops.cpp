// Connect, reconnect and the periodic connection check: the operations that concern the tunnel
// session rather than the user's account.
#include "worker/state.hpp"

#include "telvo_protocol/api/client/replies.hpp"
#include "telvo_protocol/api/client/requests.hpp"
#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/log.hpp"

#include <chrono>
#include <utility>

namespace vmsdk::worker {

namespace {

using nlohmann::json;
namespace api = telvo_protocol::api;
namespace client = telvo_protocol::api::client;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk");
  return l;
}

constexpr Texts kAuthenticationRequired{"Authentication Required", "请先通过身份验证"};
constexpr Texts kUnknownErrorCode{"Unknown Error Code", "未知错误"};
constexpr Texts kReginfoError{"Reginfo Data Error", "注册信息错误"};
constexpr Texts kConnectionFailure{"CloudNetowrk Connection Failure", "云网络连接失败"};

constexpr std::string_view kConnectOkLine = "API-CALL-CB: api_connect ok cb";
constexpr std::string_view kGeneratingLine = "API-CALL-LOGIC: generating return message";

// The members that carry the session's keys and the engine's data; the host never sees them.
constexpr std::string_view kSessionMembers[] = {"nonce", "tkey", "session",     "algorithm",     "dkey",
                                                "rkey",  "qos",  "qos-version", "disable-routes"};

bool has_credentials(const SecretInformation& s) {
  return !s.username.empty() && !s.secret.empty() && !s.device_pubkey.empty();
}

// A fresh key pair for this connection; the private half opens the reply's payload key.
std::string new_client_key(Worker& worker) {
  auto pair = api::generate_public_key();
  worker.secret.client_private_key.assign(pair.private_pem.begin(), pair.private_pem.end());
  return std::move(pair.public_key);
}

// The signed initConnection bodies of one connection (one key pair, a nonce of their own each),
// or why there are none: the RSA helper's text, which names the failing step and never the key.
telvo_protocol::expected<http::BodyMaker, std::string> connect_body(const Worker& worker,
                                                                    std::string client_public_key) {
  const auto& s = worker.secret;
  return checked_maker([device = worker.device(), username = s.username, secret = s.secret,
                        client_key = std::move(client_public_key), device_key = s.device_pubkey] {
    return signed_body(client::InitConnectRequest::create(device.client_version, username, secret, client_key,
                                                          device.platform, device.uuid, device_key));
  });
}

// The table's message for the reply's code, if the table has one.
const std::string* table_message(const Worker& worker, const json& reply) {
  const auto found = worker.secret.error_codes.find(text_or_empty(reply, "code"));
  return found == worker.secret.error_codes.end() ? nullptr : &found->second;
}

}  // namespace

void api_connect(Worker& worker, task::Connect item) {
  if (!has_credentials(worker.secret)) {
    worker.set_last_error(kAuthenticationRequired);
    worker.deliver_failure(item.callback, item.user_data, "API-CALL-CB: api_connect error return");
    return;
  }
  auto body = connect_body(worker, new_client_key(worker));
  if (!body) {
    // The stored device key is not a usable RSA public key: nothing can be sent.
    logger().error("API-CALL-LOGIC: api_connect request not built: {}", body.error());
    worker.set_last_error(kRequestFail);
    worker.deliver_failure(item.callback, item.user_data);
    return;
  }
  logger().info("API-CALL-STARTS: 2 api_connect");
  auto reply = worker.exchange(std::move(*body));
  if (!reply) {
    worker.set_last_error(kRequestFail);
    worker.deliver_failure(item.callback, item.user_data);
    return;
  }

  logger().info("API-CALL-LOGIC: ready to analysis return");
  const auto ok = ok_of(*reply);
  if (!ok) {
    logger().info("API-CALL-LOGIC: api_connect API Response Error");
    worker.set_last_error(kResponseError);
    worker.deliver_failure(item.callback, item.user_data, "API-CALL-CB: api_connect error cb");
    return;
  }
  logger().info("API-CALL-LOGIC: is_ok: {}", *ok ? "true" : "false");
  worker.secret.last_connect_reply = worker.now();

  if (!*ok) {
    logger().info("API-CALL-LOGIC: response is not ok, do error notifications");
    if (const std::string* message = table_message(worker, *reply)) {
      logger().info("API-CALL-LOGIC: write error message to error-container");
      worker.set_last_error(*message);
    } else {
      logger().info("API-CALL-LOGIC: got unknown error code");
      // A code that is missing or not a text shows as the empty code.
      const std::string code = text_or_empty(*reply, "code");
      worker.set_last_error(std::string(worker.pick({"Unknown Error Code: '", "未知错误: '"})) + code + "'");
    }
    worker.deliver_result(item.callback, item.user_data, {}, kConnectOkLine, kGeneratingLine);
    return;
  }

  auto info = RegistrationInfo::build_from(*reply, worker.secret);
  if (!info) {
    // The build's text names a member; the user is told only that the data was unusable.
    logger().error("API-CALL-LOGIC: generate registration_info failed");
    worker.set_last_error(kReginfoError);
    worker.deliver_result(item.callback, item.user_data, {}, kConnectOkLine, kGeneratingLine);
    return;
  }
  logger().info("API-CALL-LOGIC: notify main thread to do Connection");
  worker.try_send(task_result::Registration{std::move(*info), item.generation});

  json routes;
  for (std::string_view key : kSessionMembers) {
    const auto found = reply->find(std::string(key));
    if (found == reply->end()) continue;
    if (key == "disable-routes") routes = std::move(*found);
    reply->erase(found);
  }
  if (routes.is_array()) {
    logger().info("API-CALL-LOGIC: notify main thread to do disable-routers updates");
    worker.try_send(task_result::DisableRoutes{disable_routes_of(routes)});
  }
  worker.secret.connected = true;
  worker.secret.generation = item.generation;
  worker.deliver_result(item.callback, item.user_data, delivered_text(*reply), kConnectOkLine, kGeneratingLine);
}

void api_reconnect(Worker& worker, task::Reconnect item) {
  worker.secret.connected = false;
  const SessionGeneration generation = item.generation;
  // A refused reconnection still tells the engine: it asked for an outcome, and without one it
  // would count the reconnection as under way until its own time-out.
  if (!has_credentials(worker.secret)) {
    worker.set_last_error(kAuthenticationRequired);
    worker.try_send(task_result::ReconnectFail{generation});
    return;
  }
  if (const auto last = worker.secret.last_connect_reply;
      last && worker.now() - *last < worker.settings().reconnect_throttle) {
    worker.set_last_error(kConnectionFailure);
    // Not the service's refusal: the same request is welcome once the throttle is over, and the
    // engine asks again then. Rounded up, so that the next request is not refused again.
    const auto left = worker.settings().reconnect_throttle - (worker.now() - *last);
    worker.try_send(task_result::ReconnectThrottled{generation, std::chrono::ceil<std::chrono::milliseconds>(left)});
    return;
  }

  const auto give_up = [&worker, generation] {
    worker.try_send(task_result::ReconnectionError{generation}, "Reconnection Error: ");
    worker.set_last_error(kConnectionFailure);
    worker.secret.last_connect_reply = worker.now();
  };
  auto body = connect_body(worker, new_client_key(worker));
  if (!body) {
    // No attempt could send anything; the outcome is that of attempts that all failed.
    logger().error("API-CALL-LOGIC: api_reconnect request not built: {}", body.error());
    give_up();
    return;
  }
  // Looked at before every attempt and after each failed one: once the host has disconnected or
  // connected anew, no outcome of this one would be taken, and the item that ended it waits behind.
  const auto still_wanted = [&worker, generation] {
    if (worker.wants(generation)) return true;
    logger().info("account worker: the reconnection's session is no longer wanted, it stops");
    return false;
  };
  int counter = worker.settings().reconnect_retries;
  logger().info("API-CALL-STARTS: api repeat call: api_reconnect");
  telvo_protocol::expected<json, http::Error> reply;
  for (;;) {
    if (!still_wanted()) return;
    logger().info("API-CALL-STARTS: api repeat call: api_reconnect, try_times: {}", counter);
    // Every POST is signed anew: one whose reply was lost has used its nonce up at the service.
    reply = worker.exchange(*body, generation);
    if (reply) break;
    if (!still_wanted()) return;
    if (counter <= 0) {
      give_up();
      return;
    }
    --counter;
    worker.pause_while_wanted(generation, worker.settings().reconnect_spacing);
    logger().info("Http request error in reconnection: {}", reply.error().display());
  }

  worker.secret.last_connect_reply = worker.now();
  const auto ok = ok_of(*reply);
  if (!ok) {
    worker.set_last_error(kResponseError);
    worker.try_send(task_result::ReconnectFail{generation});
    return;
  }
  if (!*ok) {
    const std::string* message = table_message(worker, *reply);
    worker.set_last_error(message ? *message : std::string(worker.pick(kUnknownErrorCode)));
    worker.try_send(task_result::ReconnectFail{generation});
    return;
  }
  auto info = RegistrationInfo::build_from(*reply, worker.secret);
  if (!info) {
    logger().error("API-CALL-LOGIC: generate registration_info failed");
    worker.set_last_error(kReginfoError);
    worker.try_send(task_result::ReconnectionError{generation});
    return;
  }
  worker.secret.connected = true;
  worker.secret.generation = generation;
  logger().info("Connect Message Sent!");
  worker.try_send(task_result::Reregistration{std::move(*info), generation});
}

namespace {

bool session_still_wanted(Worker& worker) {
  const auto& wanted = worker.context().wanted;
  if (!wanted || wanted->wants(worker.secret.generation)) return true;
  // The host has disconnected (or connected anew) since; a Disconnect item that found the queue
  // full never told this worker, so the engine's word is taken instead.
  logger().info("account worker: the checked session has ended, the check stops");
  worker.secret.connected = false;
  return false;
}

}  // namespace

void api_interval_check(Worker& worker) {
  const auto& s = worker.secret;
  if (!s.connected || s.username.empty() || s.secret.empty()) return;
  if (!session_still_wanted(worker)) return;
  auto body =
      checked_maker([device = worker.device(), username = s.username, secret = s.secret, device_key = s.device_pubkey] {
        return signed_body(client::SDKCheckConnectionRequest::create(device.client_version, username, secret,
                                                                     device.platform, device.uuid, device_key));
      });
  if (!body) {
    // Same outcome as a failed exchange: the check is tried again at the next tick.
    logger().error("API-CALL-LOGIC: connection check request not built: {}", body.error());
    worker.set_last_error(kResponseError);
    return;
  }
  auto reply = worker.exchange(std::move(*body));
  if (!reply) {
    worker.set_last_error(kResponseError);
    return;
  }
  if (!present(*reply, "ok")) {
    logger().info("API Returned non-json format!");
    return;
  }

  if (ok_of(*reply) == true) {
    if (present(*reply, "ipinfo")) {
      // Unreadable carrier information leaves the engine's current one in place.
      if (auto ipinfo = client::read_ipinfo(member(*reply, "ipinfo"))) {
        worker.send(task_result::IpinfoUpdate{std::move(*ipinfo)});
      }
    }
    if (present(*reply, "qos")) {
      const json& rules = member(*reply, "qos");
      const json& version = member(*reply, "qos-version");
      // Rules without a version text (or not a text at all) cannot be told apart from the
      // installed ones; the engine keeps what it has.
      if (rules.is_string() && version.is_string()) {
        worker.send(task_result::QosUpdate{version.get<std::string>(), rules.get<std::string>()});
      } else {
        logger().info("API-CALL-LOGIC: qos update skipped: qos or qos-version is not a text");
      }
    }
    if (const json& routes = member(*reply, "disable-routes"); routes.is_array()) {
      worker.try_send(task_result::DisableRoutes{disable_routes_of(routes)});
    }
    return;
  }

  const std::string code = text_or_empty(*reply, "code");
  // The service saw this nonce before: the POST was repeated on its way there (ours never repeat
  // one); the connection itself is fine.
  if (code == "DUPLICATED NONCE") return;
  const auto found = worker.secret.error_codes.find(code);
  const bool known = !code.empty() && found != worker.secret.error_codes.end() && !found->second.empty();
  worker.set_last_error(known ? found->second : std::string(worker.pick(kUnknownApiError)));
  worker.secret.connected = false;
  worker.send(task_result::CheckCausedDisconnect{worker.secret.generation});
}

}  // namespace vmsdk::worker
