// The account operations: authentication token, password and secret logins, and the signup and
// password-reset dialogues. Each is one signed request; what differs is what a reply leaves in
// the session state, in the last-error text and in the host's callback.
//
// Passwords, secrets, keys and whole replies never reach a log line: request-building failures
// log only the RSA helper's own text, which names the failing step, not the key.
#include "worker/state.hpp"

#include "telvo_protocol/api/client/requests.hpp"
#include "telvo_protocol/common/log.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vmsdk::worker {

namespace {

namespace client = telvo_protocol::api::client;
using nlohmann::json;

// The function-local static is bound on the first call, so the log target is looked up once and
// each later call returns the same reference.
spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk");
  return l;
}

// Each pair holds the English text first and the Chinese one second. The first two pairs serve
// only GetAuthentication; the other two answer calls refused before any request is built.
constexpr Texts kAuthContentError{"API Returned Error Content", "API返回信息错误"};
constexpr Texts kAuthFailed{"AuthFailed", "验证错误"};
constexpr Texts kLoginKeysMissing{"Auth token/Pub key Missing", "身份验证密钥不可用"};
constexpr Texts kSignupTokenMissing{"Auth Token Missing", "缺少身份验证密钥"};

// Returns a pointer into the table itself, or null for an unlisted code, so use it before the
// table can change. An entry whose message is empty still gives a non-null pointer; a caller that
// wants to treat it as missing has to test the text too, as refusal_text does on its second path.
const std::string* find_code(const ErrorCodeMap& codes, const std::string& code) {
  auto found = codes.find(code);
  return found == codes.end() ? nullptr : &found->second;
}

// An absent member counts as not text, so callers need no presence test first unless they treat
// the two cases differently.
bool is_text(const json& reply, std::string_view key) {
  return member(reply, key).is_string();
}

void log_unbuilt(std::string_view operation, const std::string& reason) {
  logger().error("{}: request not built: {}", operation, reason);
}

// What tells the status operations apart; the common scheme is run_status_operation.
struct StatusOperation {
  std::string_view name;  // for the error line of an unbuilt request
  std::string_view start_line;
  // The same line serves acceptance and refusal, so it shows that a well-formed reply was handled,
  // not that the operation succeeded.
  std::string_view reply_line;      // delivery line of an "ok" true or false reply
  std::string_view malformed_line;  // delivery line of a reply without a boolean "ok"
  // Applied as soon as a reply arrives, before its "ok" is read: a refusal or a malformed reply
  // also drops the stored text, while a failed exchange keeps it.
  bool clear_next_on_reply = false;
  // SignupCodeSend's refusal: the code must be text and an unknown one is named.
  bool names_unknown_code = false;
};

// Turns a refusal's code into the last-error text. For a code "E7" that the table lacks, an
// operation with names_unknown_code set reports "Unknown Error Code: 'E7'", and the others report
// the general unknown-API-error text.
void refusal_text(Worker& worker, const StatusOperation& op, const json& reply) {
  const auto& codes = worker.secret.error_codes;
  if (op.names_unknown_code) {
    if (!is_text(reply, "code")) {
      // A refusal that names no code cannot say which one was unknown.
      worker.set_last_error(kUnknownApiError);
      return;
    }
    const std::string code = text_or_empty(reply, "code");
    // A listed code is taken with whatever message it has, even an empty one; only the other path
    // replaces an empty message.
    if (const auto* message = find_code(codes, code)) {
      worker.set_last_error(*message);
    } else {
      worker.set_last_error(std::string(worker.pick({"Unknown Error Code: '", "未知错误: '"})) + code + "'");
    }
    return;
  }
  // A missing or non-text code is looked up as the empty string, which normally finds nothing and
  // ends in the general text.
  const auto* message = find_code(codes, text_or_empty(reply, "code"));
  if (message && !message->empty()) {
    worker.set_last_error(*message);
  } else {
    worker.set_last_error(kUnknownApiError);
  }
}

// Runs one request and ends every path with a single deliver_status call. Whatever the path
// changes, be it the last-error text or the state written by on_success, is in place before that
// call, so the host never hears of an outcome that is not yet recorded. Success leaves the
// last-error text alone. The body arrives already checked by the caller's checked_maker, so an
// error in it means that nothing was sent.
void run_status_operation(Worker& worker, const StatusOperation& op, StatusCallbackFn callback, void* user_data,
                          telvo_protocol::expected<http::BodyMaker, std::string> body,
                          const std::function<void(const json&)>& on_success = {}) {
  if (!body) {
    log_unbuilt(op.name, body.error());
    worker.set_last_error(kRequestFail);
    worker.deliver_status(callback, user_data, false);
    return;
  }
  logger().info("{}", op.start_line);
  auto reply = worker.exchange(std::move(*body));
  if (!reply) {
    worker.set_last_error(kRequestFail);
    worker.deliver_status(callback, user_data, false);
    return;
  }
  if (op.clear_next_on_reply) worker.secret.next.clear();
  // Three outcomes: no value when "ok" is missing or not a boolean, otherwise true or false. Test
  // for the value before dereferencing it.
  const auto ok = ok_of(*reply);
  if (!ok) {
    worker.set_last_error(kResponseError);
    worker.deliver_status(callback, user_data, false, op.malformed_line);
    return;
  }
  if (*ok) {
    // Operations that keep nothing from a reply pass no handler, and calling an empty
    // std::function would throw.
    if (on_success) on_success(*reply);
    worker.deliver_status(callback, user_data, true, op.reply_line);
    return;
  }
  refusal_text(worker, op, *reply);
  worker.deliver_status(callback, user_data, false, op.reply_line);
}

}  // namespace

// Fetches the token and public key that a later login needs. Two kinds of failure reach the host
// differently: with no reply at all it gets deliver_failure, while a reply that is refused or
// incomplete gives an empty result. The stored "next" text is dropped first, so it is gone even if
// the call then fails.
void api_get_authentication(Worker& worker, task::GetAuthentication item) {
  const auto& device = worker.device();
  worker.secret.next.clear();
  // The maker owns copies of everything it signs, the device record included, since the lambda
  // captures by value. It can therefore be run again without depending on the item or on the
  // worker's state.
  auto body = checked_maker([device, username = std::move(item.username)] {
    return signed_body(client::AuthenticationRequest(device.client_version, username, device.platform, device.uuid));
  });
  if (!body) {
    log_unbuilt("GetAuthentication", body.error());
    worker.set_last_error(kAuthContentError);
    worker.deliver_failure(item.callback, item.user_data, {}, true);
    return;
  }
  logger().info("API-CALL-STARTS: GetAuthentication");
  auto reply = worker.exchange(std::move(*body));
  if (!reply) {
    logger().error("auth error: {}", reply.error().display());
    worker.set_last_error(kAuthContentError);
    worker.deliver_failure(item.callback, item.user_data, {}, true);
    return;
  }
  const auto ok = ok_of(*reply);
  if (!ok) {
    worker.deliver_result(item.callback, item.user_data, {});
    return;
  }
  if (!*ok) {
    // Three cases: no usable code gives the fixed text, a listed code gives its message, and a
    // text code that is not in the table leaves the last-error text as it was.
    if (!present(*reply, "code") || !is_text(*reply, "code")) {
      // A code that is not text names no entry of the table: as good as none.
      worker.set_last_error(kAuthFailed);
    } else if (const auto* message = find_code(worker.secret.error_codes, text_or_empty(*reply, "code"))) {
      worker.set_last_error(*message);
    }
    worker.deliver_result(item.callback, item.user_data, {});
    return;
  }
  // "authentication" is only tested for presence here; its value stays in the reply and goes on to
  // the host. The other two are also checked for type below, because they are stored.
  if (!present(*reply, "authentication") || !present(*reply, "authentication_token") || !present(*reply, "pubkey")) {
    worker.deliver_result(item.callback, item.user_data, {});
    return;
  }
  if (!is_text(*reply, "authentication_token") || !is_text(*reply, "pubkey")) {
    // Half of a token and key pair would be worse than none: keep what an earlier reply left.
    worker.set_last_error(kResponseError);
    worker.deliver_result(item.callback, item.user_data, {});
    return;
  }
  // Both values are stored only after both have passed the text check, so the token and key always
  // come from the same reply.
  worker.secret.auth_token = text_or_empty(*reply, "authentication_token");
  worker.secret.server_pubkey = text_or_empty(*reply, "pubkey");
  // Erased after the copies above and before the reply is turned into text, so the host's copy
  // carries neither the token nor the key.
  reply->erase("authentication_token");
  reply->erase("pubkey");
  worker.deliver_result(item.callback, item.user_data, delivered_text(*reply));
}

// Logs in with a password and keeps the device key and secret that later secret checks and
// connects use. The token and server key must already be stored, by api_get_authentication or by a
// successful signup code check. A refusal may leave a "next" text, which the following login sends
// back.
void api_login(Worker& worker, task::Login item) {
  static constexpr std::string_view kOkLine = "API-CALL-CB: Login at ok callback";
  static constexpr std::string_view kErrorLine = "API-CALL-CB: Login at error";
  static constexpr std::string_view kErrorCallbackLine = "API-CALL-CB: Login at error callback";
  logger().info("API-CALL-STARTS: Login");
  auto& secret = worker.secret;
  // Copied rather than moved, because the request below takes the item's own string. The name is
  // kept whatever the outcome of the login.
  secret.username = item.username;
  if (secret.auth_token.empty() || secret.server_pubkey.empty()) {
    worker.set_last_error(kLoginKeysMissing);
    worker.deliver_failure(item.callback, item.user_data, kErrorLine);
    return;
  }
  const auto& device = worker.device();
  auto body = checked_maker([device, username = std::move(item.username), password = std::move(item.password),
                             token = secret.auth_token, totp = std::move(item.totp), u2f = std::move(item.u2f),
                             key = secret.server_pubkey, next = secret.next] {
    return signed_body(client::LoginRequest::create(device.client_version, username, device.platform, device.uuid,
                                                    password, token, totp, u2f, key, next, device.device_name));
  });
  if (!body) {
    log_unbuilt("Login", body.error());
    worker.set_last_error(kRequestFail);
    worker.deliver_failure(item.callback, item.user_data, kErrorCallbackLine);
    return;
  }
  auto reply = worker.exchange(std::move(*body));
  if (!reply) {
    logger().info("API-CALL-ERR: Login at return is error");
    worker.set_last_error(kRequestFail);
    worker.deliver_failure(item.callback, item.user_data, kErrorCallbackLine);
    return;
  }

  // Comparing with an engaged true sends both "ok": false and a missing or non-boolean "ok" to the
  // refusal handling below.
  if (ok_of(*reply) == std::optional<bool>(true)) {
    const auto& autologin_member = member(*reply, "autologin");
    // Only a boolean true switches this on; a text "true" or the number 1 counts as false.
    const bool autologin = autologin_member.is_boolean() && autologin_member.get<bool>();
    // An accepted login without a key and secret is still a success for the host, but the device
    // key and secret stored earlier stay in place.
    if (!present(*reply, "pubkey") || !present(*reply, "secret")) {
      secret.next.clear();
      worker.deliver_result(item.callback, item.user_data, delivered_text(*reply), kOkLine);
      return;
    }
    // With autologin on, a secret that is not text is let through: a value of 7 would be stored as
    // an empty secret, and has_credentials in connection_ops.cpp would then refuse a connect.
    if (!is_text(*reply, "pubkey") || (!autologin && !is_text(*reply, "secret"))) {
      // A key or secret the next calls could not use: nothing is kept, and the host is not handed
      // a success it cannot build on.
      worker.set_last_error(kResponseError);
      worker.deliver_failure(item.callback, item.user_data, kErrorLine);
      return;
    }
    secret.next.clear();
    secret.device_pubkey = text_or_empty(*reply, "pubkey");
    secret.secret = text_or_empty(*reply, "secret");
    // The host sees the secret only when the service allows autologin. The erase has to follow the
    // copy into the stored state and precede delivered_text.
    if (!autologin) reply->erase("secret");
    worker.deliver_result(item.callback, item.user_data, delivered_text(*reply), kOkLine);
    return;
  }

  // A refusal, or a reply without a boolean "ok": the host gets it as received.
  if (present(*reply, "code")) {
    if (!is_text(*reply, "code")) {
      worker.set_last_error(kResponseError);
    } else {
      const std::string code = text_or_empty(*reply, "code");
      logger().info("API-CALL-ERR: Login at error assignment");
      // Unlike refusal_text, this adds the size of the table: code "E7" with 12 entries loaded
      // gives "Unknown Error: 'E7', map_len: 12". A length of 0 shows that no error codes were
      // loaded.
      if (const auto* message = find_code(secret.error_codes, code)) {
        worker.set_last_error(*message);
      } else {
        const std::string count = std::to_string(secret.error_codes.size());
        worker.set_last_error(worker.is_en() ? "Unknown Error: '" + code + "', map_len: " + count
                                             : "未知错误: '" + code + "'，长度: " + count);
      }
      // Kept for the next login request. A refusal without "next", or with a code that is not
      // text, leaves the earlier value.
      if (present(*reply, "next")) secret.next = text_or_empty(*reply, "next");
    }
  }
  // The log line marks the delivery of a reply, not a successful login; the host has to read "ok"
  // in the text it receives.
  worker.deliver_result(item.callback, item.user_data, delivered_text(*reply), kOkLine);
}

// Checks a secret supplied by the host against the service. It needs the device key, since that
// key encrypts the secret in the request, and refuses at once without it.
void api_secret_check(Worker& worker, task::CheckSecret item) {
  auto& secret = worker.secret;
  if (secret.device_pubkey.empty()) {
    worker.deliver_failure(item.callback, item.user_data);
    return;
  }
  // Stored before the service has judged it, so a refused secret stays in the state, whereas the
  // username is replaced only on success.
  secret.secret = item.secret;
  const auto& device = worker.device();
  // The username is copied here, not moved, because the success path still needs it at the end.
  auto body =
      checked_maker([device, username = item.username, secret_text = secret.secret, key = secret.device_pubkey] {
        return signed_body(client::SecretCheckRequest::create(device.client_version, username, device.platform,
                                                              device.uuid, secret_text, key, device.device_name));
      });
  if (!body) {
    log_unbuilt("CheckSecret", body.error());
    worker.set_last_error(kRequestFail);
    worker.deliver_failure(item.callback, item.user_data);
    return;
  }
  logger().info("API-CALL-STARTS: 2 api_secret_check");
  auto reply = worker.exchange(std::move(*body));
  if (!reply) {
    worker.set_last_error(kRequestFail);
    worker.deliver_failure(item.callback, item.user_data);
    return;
  }
  // Any reply ends the use of the stored "next" text, even a refusal or a malformed one; a failed
  // exchange keeps it.
  secret.next.clear();
  const auto ok = ok_of(*reply);
  if (!ok) {
    worker.set_last_error(kResponseError);
    worker.deliver_failure(item.callback, item.user_data);
    return;
  }
  if (!*ok) {
    // An absent or non-text code is treated as an unknown one: the text stays as it is.
    if (is_text(*reply, "code")) {
      if (const auto* message = find_code(secret.error_codes, text_or_empty(*reply, "code"))) {
        worker.set_last_error(*message);
      }
    }
    worker.deliver_failure(item.callback, item.user_data);
    return;
  }
  secret.username = std::move(item.username);
  worker.deliver_result(item.callback, item.user_data, delivered_text(*reply));
}

void api_signup_code_send(Worker& worker, task::SignupCodeSend item) {
  // The initialisers are positional: the last two are clear_next_on_reply and names_unknown_code.
  // This is the only operation that sets the second.
  static constexpr StatusOperation kOp{"SignupCodeSend",
                                       "API-CALL-STARTS: 3 api_signup_code_send",
                                       "API-CALL-CB: api_signup_code_send cb",
                                       "API-CALL-CB: api_signup_code_send error cb",
                                       false,
                                       true};
  const auto& device = worker.device();
  // The callback and user data are read from the same item whose strings are moved into the maker.
  // The order in which arguments are evaluated does not matter, because no member is both moved
  // and read.
  run_status_operation(worker, kOp, item.callback, item.user_data,
                       checked_maker([device, group = std::move(item.group_name), phone = std::move(item.phone)] {
                         return signed_body(client::SignupCodeSendRequest(device.client_version, group, phone,
                                                                          device.platform, device.uuid));
                       }));
}

// A successful check leaves the token, server key and "next" text that api_signup then sends, so
// it has to come before the signup.
void api_signup_code_check(Worker& worker, task::SignupCodeCheck item) {
  static constexpr StatusOperation kOp{"SignupCodeCheck",
                                       "API-CALL-STARTS: 3 api_signup_code_check",
                                       "API-CALL-CB: api_signup_code_check cb",
                                       "API-CALL-CB: api_signup_code_check error cb",
                                       true,
                                       false};
  const auto& device = worker.device();
  auto& secret = worker.secret;
  // The success handler holds the state by reference, which is sound because run_status_operation
  // calls it before returning. "next" has already been cleared by then, and the handler fills it
  // again from the same reply.
  run_status_operation(worker, kOp, item.callback, item.user_data,
                       checked_maker([device, group = std::move(item.group_name), phone = std::move(item.phone),
                                      code = std::move(item.code)] {
                         return signed_body(client::SignupCodeCheckRequest(device.client_version, group, phone, code,
                                                                           device.platform, device.uuid));
                       }),
                       [&secret](const json& reply) {
                         // All three values are overwritten even when the reply lacks them. A
                         // success without a token therefore stores an empty one, and api_signup
                         // would refuse to start.
                         secret.auth_token = text_or_empty(reply, "authentication_token");
                         secret.server_pubkey = text_or_empty(reply, "pubkey");
                         secret.next = text_or_empty(reply, "next");
                       });
}

void api_signup(Worker& worker, task::Signup item) {
  static constexpr StatusOperation kOp{"Signup",
                                       "API-CALL-STARTS: 3 api_signup",
                                       "API-CALL-CB: api_signup cb",
                                       "API-CALL-CB: api_signup error cb",
                                       false,
                                       false};
  const auto& secret = worker.secret;
  // Only the token is required here, while api_login also insists on the server key.
  if (secret.auth_token.empty()) {
    worker.set_last_error(kSignupTokenMissing);
    worker.deliver_status(item.callback, item.user_data, false, "API-CALL-CB: api_signup missing param cb");
    return;
  }
  const auto& device = worker.device();
  // The token, key and "next" text are copied into the maker and stay stored afterwards, so a
  // failed signup can be repeated without another code check.
  run_status_operation(
      worker, kOp, item.callback, item.user_data,
      checked_maker([device, group = std::move(item.group_name), phone = std::move(item.phone),
                     password = std::move(item.password), name = std::move(item.name),
                     comment = std::move(item.comment), next = secret.next, key = secret.server_pubkey,
                     token = secret.auth_token] {
        return signed_body(client::SignupRequest::create(device.client_version, group, phone, password, name, comment,
                                                         next, device.platform, device.uuid, key, token));
      }));
}

void api_reset_password_code_send(Worker& worker, task::ResetPasswordCodeSend item) {
  // The delivery lines keep their historical spelling: log readers match on them.
  static constexpr StatusOperation kOp{"ResetPasswordCodeSend",
                                       "API-CALL-STARTS: 3 api_reset_password_code_send",
                                       "API-CALL-CB: api_reset_passowrd_code_send cb",
                                       "API-CALL-CB: api_reset_passowrd_code_send error cb",
                                       false,
                                       false};
  const auto& device = worker.device();
  // Neither reads nor changes the stored account state: the request carries just the username and
  // the device's details.
  run_status_operation(
      worker, kOp, item.callback, item.user_data, checked_maker([device, username = std::move(item.username)] {
        return signed_body(
            client::ResetPasswordCodeSendRequest(device.client_version, username, device.platform, device.uuid));
      }));
}

void api_reset_password_code_check(Worker& worker, task::ResetPasswordCodeCheck item) {
  // The two empty views are the delivery lines, so deliver_status is given no text to log for this
  // operation.
  static constexpr StatusOperation kOp{
      "ResetPasswordCodeCheck", "API-CALL-STARTS: 3 api_reset_password_code_check", {}, {}, false, false};
  auto& secret = worker.secret;
  // Cleared before the request is built, not on the reply, so a text from an earlier dialogue
  // cannot survive even a failed exchange. That is why clear_next_on_reply stays false.
  secret.next.clear();
  const auto& device = worker.device();
  run_status_operation(worker, kOp, item.callback, item.user_data,
                       checked_maker([device, username = std::move(item.username), code = std::move(item.code)] {
                         return signed_body(client::ResetPasswordCodeCheckRequest(device.client_version, username, code,
                                                                                  device.platform, device.uuid));
                       }),
                       [&secret](const json& reply) { secret.next = text_or_empty(reply, "next"); });
}

// Last step of the password reset: sends the "next" text left by the code check, together with the
// stored token and server key. The text is dropped only on success, so after a refusal or a failed
// exchange the host can try another password without a new code check.
void api_new_password_set(Worker& worker, task::NewPasswordSet item) {
  static constexpr StatusOperation kOp{
      "NewPasswordSet", "API-CALL-STARTS: 3 api_new_password_set", {}, {}, false, false};
  auto& secret = worker.secret;
  const auto& device = worker.device();
  run_status_operation(
      worker, kOp, item.callback, item.user_data,
      checked_maker([device, username = std::move(item.username), password = std::move(item.new_password),
                     token = secret.auth_token, next = secret.next, key = secret.server_pubkey] {
        return signed_body(client::NewPasswordSetRequest::create(device.client_version, username, password, token, next,
                                                                 device.platform, device.uuid, key));
      }),
      [&secret](const json&) { secret.next.clear(); });
}

}  // namespace vmsdk::worker
