/*
 * Plays the account service's HTTPS API for tests, answering JSON requests from users held in
 * memory. Each request passes through Impl::answer, which decodes it and opens its encrypted
 * field, then under one mutex notes the nonce, takes the operation's front script entry and,
 * unless a script replaces the whole reply, works out the built-in answer. Scripts, edits and
 * hooks run after that lock is released; then the request is recorded and waiting tests are woken.
 * Steps depend on each other through stored tokens and nexts: a login needs a token from
 * getAuthentication, a signup needs a next from its code check.
 */
#include "testing/account_api.hpp"

#include "telvo_protocol/api/serializer.hpp"
#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

namespace testing_support {
namespace {

using json = nlohmann::json;
using telvo_protocol::make_unexpected;
namespace api = telvo_protocol::api;
namespace codes = account_codes;

// Length of the session key generated when the configuration brings none; a configured key is
// taken at whatever length it has.
constexpr std::size_t kKeyLength = 32;
// Unlike the key, a configured nonce of any other length makes start fail.
constexpr std::size_t kNonceLength = 12;

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Only an exhausted or broken OpenSSL gets here; a test peer still needs distinct values.
    static std::uint8_t counter = 0;
    for (auto& b : bytes) b = ++counter;
  }
  return bytes;
}

// The results serve as keys of the tokens and nexts maps, so they have to be distinct: a repeated
// value would overwrite the grant stored earlier.
std::string random_text(std::string_view prefix) {
  return std::string(prefix) + telvo_protocol::crypt::x86::encode_hex(random_bytes(12));
}

// Keyed by the same constants that refusals carry in their code member, so a client can look up
// the text for a refusal. start installs the table only if the configured one is empty; a partly
// filled table is not completed from here.
std::map<std::string, std::string> default_codes_en() {
  return {
      {std::string(codes::kSignError), "Signature check failed"},
      {std::string(codes::kParameterError), "Bad request parameters"},
      {std::string(codes::kUnknownAction), "Unknown request"},
      {std::string(codes::kDuplicatedNonce), "Request repeated"},
      {std::string(codes::kDecryptError), "Encrypted field unreadable"},
      {std::string(codes::kUserNotFound), "User not found"},
      {std::string(codes::kUserExists), "User already exists"},
      {std::string(codes::kPasswordError), "Wrong password"},
      {std::string(codes::kTokenError), "Authentication token invalid"},
      {std::string(codes::kNextError), "Login step invalid"},
      {std::string(codes::kTotpRequired), "One-time code required"},
      {std::string(codes::kTotpError), "Wrong one-time code"},
      {std::string(codes::kSecretError), "Device secret invalid"},
      {std::string(codes::kCodeError), "Wrong verification code"},
      {std::string(codes::kPubkeyError), "Client key invalid"},
  };
}

// Covers the same codes as the English table, because getCodes serves one table alone and does not
// fall back to the other.
std::map<std::string, std::string> default_codes_cn() {
  return {
      {std::string(codes::kSignError), "签名校验失败"},        {std::string(codes::kParameterError), "请求参数错误"},
      {std::string(codes::kUnknownAction), "未知请求"},        {std::string(codes::kDuplicatedNonce), "重复请求"},
      {std::string(codes::kDecryptError), "加密字段无法读取"}, {std::string(codes::kUserNotFound), "用户不存在"},
      {std::string(codes::kUserExists), "用户已存在"},         {std::string(codes::kPasswordError), "密码错误"},
      {std::string(codes::kTokenError), "身份验证令牌无效"},   {std::string(codes::kNextError), "登录步骤无效"},
      {std::string(codes::kTotpRequired), "需要一次性密码"},   {std::string(codes::kTotpError), "一次性密码错误"},
      {std::string(codes::kSecretError), "设备密钥无效"},      {std::string(codes::kCodeError), "验证码错误"},
      {std::string(codes::kPubkeyError), "客户端密钥无效"},
  };
}

// An edit may leave bytes that are no UTF-8; they must not make the answer throw.
std::string dump(const json& value) {
  // An indent of -1 gives compact text on one line; the replace handler substitutes U+FFFD for bad
  // bytes, where the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json refusal_json(std::string_view code) {
  return json{{"ok", false}, {"code", std::string(code)}};
}

// The pointer refers into body and is good only while body lives unchanged. A body that is no
// object gives nullptr, so callers need not check first; a member whose value is JSON null is
// still found.
const json* member(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

bool has_text(const json& body, std::string_view key) {
  const json* value = member(body, key);
  return value != nullptr && value->is_string();
}

// Missing, non-text and empty members all read as an empty string. Code that must tell them apart
// asks has_text first.
std::string text_of(const json& body, std::string_view key) {
  const json* value = member(body, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

ApiOperation operation_of(const std::string& action, const json& body) {
  // Built once, on the first call, even if several requests arrive together; that matters because
  // decode runs before the mutex is taken.
  static const std::map<std::string, ApiOperation, std::less<>> table = {
      {"getAuthentication", ApiOperation::GetAuthentication},
      {"signupCode", ApiOperation::SignupCode},
      {"signupCodeCheck", ApiOperation::SignupCodeCheck},
      {"signup", ApiOperation::Signup},
      {"resetPasswordCode", ApiOperation::ResetPasswordCode},
      {"resetPasswordCodeCheck", ApiOperation::ResetPasswordCodeCheck},
      {"setNewPassword", ApiOperation::SetNewPassword},
      {"initConnection", ApiOperation::InitConnection},
      {"checkConnection", ApiOperation::CheckConnection},
      {"getCodes", ApiOperation::GetCodes},
  };
  // Two operations share this action. The mere presence of secret, whatever its type, picks
  // SecretCheck, so a secret of 5 is later refused as a bad parameter instead of being handled as
  // a password login.
  if (action == "authentication") return member(body, "secret") ? ApiOperation::SecretCheck : ApiOperation::Login;
  const auto it = table.find(action);
  return it == table.end() ? ApiOperation::Unknown : it->second;
}

// The members an operation cannot do without, all of them texts.
std::vector<std::string_view> required_members(ApiOperation operation) {
  switch (operation) {
    case ApiOperation::GetAuthentication:
    case ApiOperation::ResetPasswordCode:
      return {"username"};
    case ApiOperation::Login:
      // totp and next are absent here because the first round of a login does without them; login
      // itself decides when they are needed.
      return {"username", "password", "token"};
    case ApiOperation::SecretCheck:
    case ApiOperation::CheckConnection:
      return {"username", "secret"};
    case ApiOperation::SignupCode:
      return {"groupname", "phone"};
    case ApiOperation::SignupCodeCheck:
      return {"groupname", "phone", "code"};
    case ApiOperation::Signup:
      return {"groupname", "phone", "password", "token", "next"};
    case ApiOperation::ResetPasswordCodeCheck:
      return {"username", "code"};
    case ApiOperation::SetNewPassword:
      return {"username", "password", "token", "next"};
    case ApiOperation::InitConnection:
      return {"username", "secret", "pubkey"};
    case ApiOperation::GetCodes:
      return {"lang"};
    case ApiOperation::Unknown:
      break;
  }
  // Reached for Unknown, which answer_body refuses before it asks for required members.
  return {};
}

bool sign_matches(const json& body) {
  if (!has_text(body, "sign") || !has_text(body, "nonce")) return false;
  // A copy, since the caller's body goes into the request record and must keep its sign member.
  json unsigned_body = body;
  unsigned_body.erase("sign");
  // The text is produced again from the parsed body, so whitespace in what the client sent has no
  // influence on the check.
  const std::string text = api::compact_text(unsigned_body);
  return telvo_protocol::crypt::x86::hash_hmac(text_of(body, "nonce"), text) == text_of(body, "sign");
}

// Opens an encrypted field; the error names the step, never the value.
telvo_protocol::expected<std::string, std::string> open_field(const json& body, std::string_view key,
                                                              const api::KeyPair& keys) {
  const std::string sealed = text_of(body, key);
  auto bytes = telvo_protocol::base64::decode(sealed);
  if (!bytes) return make_unexpected(std::string(key) + ": not Base64");
  auto plain = api::openssl_private_decrypt_no_header(keys.private_pem, *bytes);
  if (!plain) return make_unexpected(std::string(key) + ": " + plain.error());
  return std::string(plain->begin(), plain->end());
}

// What one next or token is good for.
enum class Purpose { Login, Signup, Reset };
// Kept beside each random value so that a later step can tell one issued for another flow or
// another user; take_next compares both members.
struct Grant {
  Purpose purpose;
  std::string subject;  // user name, or phone for signup
};

// An ApiScript supplies the whole reply, an ApiEdit changes the built-in one. Only the front entry
// of an operation's queue is used, so one that stays for good hides whatever is queued behind it
// until clear_scripts.
struct ScriptEntry {
  std::variant<ApiScript, ApiEdit> action;
  std::size_t remaining = 0;  // 0: for good
};

}  // namespace

std::string_view operation_name(ApiOperation operation) {
  // The texts are found by position, so their order has to follow the enumerators of ApiOperation;
  // one added in the middle needs its name at the same place.
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"GetAuthentication", "Login", "SecretCheck", "SignupCode", "SignupCodeCheck", "Signup", "ResetPasswordCode",
       "ResetPasswordCodeCheck", "SetNewPassword", "InitConnection", "CheckConnection", "GetCodes", "Unknown"});
  return telvo_protocol::enum_text::text(kNames, operation, "Unknown");
}

json node_json(const std::string& ctn, const std::string& cun, const std::string& cmn, const std::string& pe) {
  return json{{"CTN", ctn}, {"CUN", cun.empty() ? ctn : cun}, {"CMN", cmn.empty() ? ctn : cmn}, {"name", "pop-" + ctn},
              {"pe", pe}};
}

json ipinfo_json(const std::string& isp, const std::string& ip, const std::string& country, const std::string& province,
                 const std::string& region) {
  return json{{"ISP", isp}, {"Country", country}, {"Province", province}, {"Region", region}, {"IP", ip}};
}

std::string ApiRequest::text(std::string_view key) const {
  return text_of(body, key);
}
// Also true for a member that is not a text, for which text() gives an empty string.
bool ApiRequest::has(std::string_view key) const {
  return member(body, key) != nullptr;
}

ApiScript canned(json reply, int status) {
  // The reply is turned into text once, here, and the lambda owns that text, so each use sends the
  // same bytes.
  return [text = dump(reply), status](const ApiRequest&) { return HttpReply::json(text, status); };
}

ApiScript refusal(std::string code, json extra_members) {
  json reply = refusal_json(code);
  // A null or other non-object value adds nothing. A member called ok or code replaces the one
  // refusal_json set.
  if (extra_members.is_object())
    for (auto& [key, value] : extra_members.items()) reply[key] = value;
  return canned(std::move(reply));
}

ApiScript malformed_json() {
  // The text breaks off after the colon, so parsing it in answer fails and a hook is handed null
  // instead of a reply.
  return [](const ApiRequest&) { return HttpReply::json("{\"ok\":true,\"code\":"); };
}

// The request is recorded before its reply reaches the server, so requests() and wait_for_requests
// see it even though the client gets no answer.
ApiScript hanging() {
  return [](const ApiRequest&) { return HttpReply::hang(); };
}

ApiScript closing() {
  return [](const ApiRequest&) { return HttpReply::close(); };
}

// The server's handler holds a raw pointer to this object, so it must stay at one address;
// AccountApi owns it through a unique_ptr and moves only that.
struct AccountApi::Impl {
  AccountApiConfig config;
  std::string ca_pem;
  // Its private half opens password fields; clients get the public half from getAuthentication and
  // signupCodeCheck.
  api::KeyPair service_key;
  // Its private half opens secret fields. The public half is sent only with a successful login, so
  // a client has to log in before it can seal a secret.
  api::KeyPair device_key;
  std::unique_ptr<HttpsServer> server;

  // Guards the containers below and config.users. The rest of config and the two key pairs are set
  // before the server starts and do not change afterwards, which is why decode and several
  // accessors read them without the lock.
  mutable std::mutex mutex;
  mutable std::condition_variable answered;
  std::map<ApiOperation, std::deque<ScriptEntry>> scripts;
  std::map<ApiOperation, ApiHook> hooks;
  // In order of completion, not arrival: a request is added after its script and hook have run, so
  // a slow one can land behind a later one.
  std::vector<ApiRequest> records;
  // Shared by all operations and kept for the life of the object. A nonce is noted even if its
  // request is then refused, and clear_requests does not forget it.
  std::set<std::string> nonces;
  // Entries are not removed on use: a login with a one-time code presents the same token in both
  // of its rounds.
  std::map<std::string, Grant> tokens;
  // Entries are removed by take_next, so each next works once.
  std::map<std::string, Grant> nexts;
  // An entry stays after the code was checked, so the check can be repeated without asking for a
  // new code.
  std::set<std::string> signup_codes_sent;  // phones
  std::set<std::string> reset_codes_sent;   // user names

  // server is still null when start gives up early. Otherwise AccountApi's destructor has usually
  // stopped it already, so HttpsServer::stop has to accept a second call.
  ~Impl() {
    // The handler points into this object: no request may run once it is gone.
    if (server) server->stop();
  }

  // The caller holds the mutex. A user without a configured secret gets a derived one,
  // "secret-of-alice" for alice. An unknown name gives an empty string, so the request handlers
  // look the user up before they compare.
  std::string secret_locked(const std::string& name) const {
    const auto it = config.users.find(name);
    if (it == config.users.end()) return {};
    return it->second.secret.empty() ? "secret-of-" + name : it->second.secret;
  }

  // Runs without the lock, as it reads only config.path and the private keys. It refuses nothing
  // itself: whatever it finds is stored in the request for answer_body to judge and for the test
  // to inspect.
  ApiRequest decode(const HttpRequestRecord& http) {
    ApiRequest request;
    request.http = http;
    // With exceptions turned off, bad JSON yields a discarded value, which is no object either, so
    // one test covers both cases.
    json body = json::parse(http.body, nullptr, false);
    if (!body.is_object()) return request;
    request.body = std::move(body);
    request.action = text_of(request.body, "action");
    // A wrong method or path leaves the operation at its initial value, so a script meant for,
    // say, Login is not used up by a GET.
    if (http.method == "POST" && http.target == config.path)
      request.operation = operation_of(request.action, request.body);
    request.sign_ok = sign_matches(request.body);
    const bool password_field = request.operation == ApiOperation::Login || request.operation == ApiOperation::Signup ||
                                request.operation == ApiOperation::SetNewPassword;
    const bool secret_field = request.operation == ApiOperation::SecretCheck ||
                              request.operation == ApiOperation::InitConnection ||
                              request.operation == ApiOperation::CheckConnection;
    if (password_field && has_text(request.body, "password")) {
      // An empty password is accepted unencrypted and kept as a present but empty text. It thus
      // reaches the password check and is not reported as a decryption failure.
      if (text_of(request.body, "password").empty()) {
        request.password = std::string();
      } else if (auto opened = open_field(request.body, "password", service_key)) {
        request.password = std::move(*opened);
      } else {
        // Only stored here, because answer_body reports the signature, the nonce and missing
        // members ahead of a field that would not open.
        request.decrypt_error = opened.error();
      }
    }
    if (secret_field && has_text(request.body, "secret")) {
      if (auto opened = open_field(request.body, "secret", device_key)) {
        request.secret = std::move(*opened);
      } else {
        request.decrypt_error = opened.error();
      }
    }
    return request;
  }

  // The peer's own answer; runs under the lock.
  HttpReply own_answer(ApiRequest& request, json& reply) {
    const auto& http = request.http;
    // Both early returns leave reply null, so answer applies no edit to an HTML error page and
    // hands a hook null.
    if (http.method != "POST") return HttpReply::html("<html>method not allowed</html>", 405);
    if (http.target != config.path) return HttpReply::html("<html>not found</html>", 404);
    reply = answer_body(request);
    return HttpReply::json(dump(reply));
  }

  // Runs under the lock. The first failing check decides the code, so a request with both a wrong
  // signature and a missing member gets kSignError. The general checks come before the switch, so
  // each case can rely on its required members being texts.
  json answer_body(const ApiRequest& request) {
    if (!request.body.is_object()) return refusal_json(codes::kParameterError);
    if (request.operation == ApiOperation::Unknown) return refusal_json(codes::kUnknownAction);
    if (!request.sign_ok) return refusal_json(codes::kSignError);
    // With the setting off, a repeat is still marked in the recorded request but answered
    // normally.
    if (request.repeated_nonce && config.refuse_repeated_nonces) return refusal_json(codes::kDuplicatedNonce);
    for (const auto key : required_members(request.operation))
      if (!has_text(request.body, key)) return refusal_json(codes::kParameterError);
    // Past this point the password or secret that the operation requires has been opened.
    if (!request.decrypt_error.empty()) return refusal_json(codes::kDecryptError);

    const auto text = [&](std::string_view key) { return request.text(key); };
    switch (request.operation) {
      case ApiOperation::GetAuthentication: {
        const auto user = config.users.find(text("username"));
        if (user == config.users.end()) return refusal_json(codes::kUserNotFound);
        // Each call adds another token; earlier ones for the same user keep working.
        const std::string token = random_text("token-");
        tokens[token] = Grant{Purpose::Login, user->first};
        return json{{"ok", true},
                    {"authentication", user->second.totp.empty() ? "password" : "totp"},
                    {"authentication_token", token},
                    {"pubkey", service_key.public_key}};
      }
      case ApiOperation::Login:
        return login(request);
      case ApiOperation::SecretCheck: {
        const std::string name = text("username");
        if (!config.users.count(name)) return refusal_json(codes::kUserNotFound);
        if (request.secret != secret_locked(name)) return refusal_json(codes::kSecretError);
        return json{{"ok", true}, {"username", name}, {"authentication", "secret"}};
      }
      case ApiOperation::SignupCode: {
        const std::string phone = text("phone");
        // required_members asks only that the members are texts, so empty ones have to be refused
        // here.
        if (phone.empty() || text("groupname").empty()) return refusal_json(codes::kParameterError);
        // A signup stores the new user under the phone number, so the number is looked up among
        // the user names.
        if (config.users.count(phone)) return refusal_json(codes::kUserExists);
        signup_codes_sent.insert(phone);
        return json{{"ok", true}};
      }
      case ApiOperation::SignupCodeCheck: {
        const std::string phone = text("phone");
        // No code is generated or sent. The one configured code holds for each phone, but only
        // after that phone has asked for a code.
        if (!signup_codes_sent.count(phone) || text("code") != config.verification_code)
          return refusal_json(codes::kCodeError);
        const std::string token = random_text("token-");
        const std::string next = random_text("next-");
        tokens[token] = Grant{Purpose::Signup, phone};
        nexts[next] = Grant{Purpose::Signup, phone};
        return json{{"ok", true}, {"authentication_token", token}, {"pubkey", service_key.public_key}, {"next", next}};
      }
      case ApiOperation::Signup: {
        const std::string phone = text("phone");
        if (!tokens.count(text("token"))) return refusal_json(codes::kTokenError);
        // This spends the next even if a check below refuses the request. After an empty password,
        // for example, the client has to repeat signupCodeCheck to get a new one.
        if (!take_next(text("next"), Purpose::Signup, phone)) return refusal_json(codes::kNextError);
        if (!request.password || request.password->empty()) return refusal_json(codes::kPasswordError);
        if (config.users.count(phone)) return refusal_json(codes::kUserExists);
        config.users[phone] = UserAccount(*request.password);
        return json{{"ok", true}};
      }
      case ApiOperation::ResetPasswordCode: {
        const std::string name = text("username");
        if (!config.users.count(name)) return refusal_json(codes::kUserNotFound);
        reset_codes_sent.insert(name);
        return json{{"ok", true}};
      }
      case ApiOperation::ResetPasswordCodeCheck: {
        const std::string name = text("username");
        if (!config.users.count(name)) return refusal_json(codes::kUserNotFound);
        if (!reset_codes_sent.count(name) || text("code") != config.verification_code)
          return refusal_json(codes::kCodeError);
        // Only a next is handed out; the token that setNewPassword also requires has to come from
        // another call, such as getAuthentication.
        const std::string next = random_text("next-");
        nexts[next] = Grant{Purpose::Reset, name};
        return json{{"ok", true}, {"next", next}};
      }
      case ApiOperation::SetNewPassword: {
        const std::string name = text("username");
        const auto user = config.users.find(name);
        if (user == config.users.end()) return refusal_json(codes::kUserNotFound);
        if (!tokens.count(text("token"))) return refusal_json(codes::kTokenError);
        // As in signup, the next is gone even if the password is then refused.
        if (!take_next(text("next"), Purpose::Reset, name)) return refusal_json(codes::kNextError);
        if (!request.password || request.password->empty()) return refusal_json(codes::kPasswordError);
        // Only the password changes; the user's one-time code and secret stay as they were.
        user->second.password = *request.password;
        return json{{"ok", true}};
      }
      case ApiOperation::InitConnection:
        return connect(request);
      case ApiOperation::CheckConnection: {
        const std::string name = text("username");
        if (!config.users.count(name)) return refusal_json(codes::kUserNotFound);
        if (request.secret != secret_locked(name)) return refusal_json(codes::kSecretError);
        // A subset of what connect sends: no session, keys, pop or routes.
        return json{{"ok", true},
                    {"ipinfo", config.ipinfo},
                    {"qos", config.qos},
                    {"qos-version", config.qos_version},
                    {"disable-routes", config.disable_routes}};
      }
      case ApiOperation::GetCodes: {
        const std::string lang = text("lang");
        // Matched exactly, so "en" is refused.
        if (lang != "EN" && lang != "CN") return refusal_json(codes::kParameterError);
        return json{{"ok", true}, {"codes", lang == "EN" ? config.codes_en : config.codes_cn}};
      }
      case ApiOperation::Unknown:
        break;
    }
    return refusal_json(codes::kUnknownAction);
  }

  // A next is good for one request of its purpose and subject.
  bool take_next(const std::string& next, Purpose purpose, const std::string& subject) {
    // Everything is compared before the erase, so a next presented for the wrong purpose or
    // subject is refused but stays usable where it belongs.
    const auto it = nexts.find(next);
    if (it == nexts.end() || it->second.purpose != purpose || it->second.subject != subject) return false;
    nexts.erase(it);
    return true;
  }

  // A user with a one-time code takes two rounds. The first, without next, ends in kTotpRequired
  // and a fresh next; the second sends that next and the code together with the same name, token
  // and password, since all of them are checked again.
  json login(const ApiRequest& request) {
    const std::string name = request.text("username");
    const auto user = config.users.find(name);
    if (user == config.users.end()) return refusal_json(codes::kUserNotFound);
    const auto token = tokens.find(request.text("token"));
    if (token == tokens.end() || token->second.purpose != Purpose::Login || token->second.subject != name)
      return refusal_json(codes::kTokenError);
    const bool has_next = !request.text("next").empty();
    // A next that is sent is spent here, whatever follows. A wrong password then returns no new
    // one, and the client starts again with the first round.
    if (has_next && !take_next(request.text("next"), Purpose::Login, name)) return refusal_json(codes::kNextError);
    if (request.password != user->second.password) return refusal_json(codes::kPasswordError);
    if (!user->second.totp.empty()) {
      const std::string totp = request.text("totp");
      // The right code without a next is not enough, so the first round cannot be skipped.
      if (!has_next || totp.empty() || totp != user->second.totp) {
        const std::string next = random_text("next-");
        nexts[next] = Grant{Purpose::Login, name};
        // Only a request with both a next and a code counts as a wrong code; if either is missing,
        // the client is told that a code is required. Both refusals carry a new next for another
        // try.
        json reply = refusal_json(has_next && !totp.empty() ? codes::kTotpError : codes::kTotpRequired);
        reply["next"] = next;
        return reply;
      }
    }
    return json{{"ok", true},
                {"username", name},
                {"name", name},
                {"department", config.department},
                {"ipinfo", config.ipinfo},
                {"pubkey", device_key.public_key},
                {"secret", secret_locked(name)},
                {"autologin", config.autologin}};
  }

  json connect(const ApiRequest& request) {
    const std::string name = request.text("username");
    if (!config.users.count(name)) return refusal_json(codes::kUserNotFound);
    if (request.secret != secret_locked(name)) return refusal_json(codes::kSecretError);
    // The session key leaves only in this sealed form, as tkey. This is also the one place where
    // the client's pubkey is tried, so an unusable key shows up as a failed encryption.
    auto sealed = api::openssl_pubkey_encrypt_no_header(request.text("pubkey"), config.session_key);
    if (!sealed) return refusal_json(codes::kPubkeyError);
    // The nonce in the reply is the session nonce from the configuration, not the nonce of the
    // request.
    json reply{{"ok", true},
               {"sessionid", config.sessionid},
               {"session", config.session},
               {"algorithm", config.algorithm},
               {"rkey", telvo_protocol::base64::encode(config.rkey)},
               {"dkey", telvo_protocol::base64::encode(config.dkey)},
               {"tkey", telvo_protocol::base64::encode(*sealed)},
               {"nonce", telvo_protocol::base64::encode(config.session_nonce)},
               {"pop", config.pop},
               {"ipinfo", config.ipinfo},
               {"qos", config.qos},
               {"qos-version", config.qos_version},
               {"disable-routes", config.disable_routes},
               {"dhcp", config.dhcp},
               {"dns", config.dns},
               {"mtu", config.mtu},
               {"routes", config.routes},
               {"exclude-routes", config.exclude_routes}};
    // Left out altogether when not configured, so the client meets a missing member and not a null
    // one.
    if (!config.ha_pop.is_null()) reply["ha_pop"] = config.ha_pop;
    return reply;
  }

  // Takes the lock twice, first to settle the answer and then to record it. In between, the
  // script, edit or hook runs unlocked on copies, so it may call AccountApi methods that take the
  // same mutex; holding the lock there would deadlock, as std::mutex is not recursive.
  HttpReply answer(const HttpRequestRecord& http) {
    ApiRequest request = decode(http);
    std::optional<std::variant<ApiScript, ApiEdit>> scripted;
    ApiHook hook;
    HttpReply reply;
    json reply_json;
    {
      std::lock_guard lock(mutex);
      // insert reports false when the nonce was already in the set. Looking and adding in one step
      // under the lock means that of two simultaneous requests with one nonce exactly one counts
      // as the repeat.
      if (request.body.is_object() && has_text(request.body, "nonce"))
        request.repeated_nonce = !nonces.insert(request.text("nonce")).second;
      auto& queue = scripts[request.operation];
      if (!queue.empty()) {
        ScriptEntry& entry = queue.front();
        // Copied first, because pop_front destroys the entry.
        scripted = entry.action;
        // An entry queued with 2 goes to 1 on the first request and to 0 on the second, which
        // removes it. One queued with 0 fails the first test and stays.
        if (entry.remaining > 0 && --entry.remaining == 0) queue.pop_front();
      }
      // A full script skips the built-in answer and its effects, so no token is issued and no user
      // changed. An edit needs that answer to work on, and its effects remain even if the edit
      // turns the reply into a refusal.
      if (!scripted || std::holds_alternative<ApiEdit>(*scripted)) reply = own_answer(request, reply_json);
      if (auto found = hooks.find(request.operation); found != hooks.end()) hook = found->second;
    }
    if (scripted && std::holds_alternative<ApiScript>(*scripted)) {
      // Marks full replacements only; a request whose answer was merely edited does not get the
      // mark here.
      request.scripted = true;
      reply = std::get<ApiScript>(*scripted)(request);
      reply_json = json::parse(reply.body, nullptr, false);
      // Hooks and the record see null when the script's body is no JSON or when the reply is not
      // an ordinary response.
      if (reply_json.is_discarded() || reply.action != HttpReply::Action::Respond) reply_json = nullptr;
    } else if (scripted && reply_json.is_object()) {
      std::get<ApiEdit> (*scripted)(reply_json);
      reply.body = reply_json.dump();
    }
    if (hook) {
      const json before = reply_json;
      hook(request, reply_json);
      // The body is rewritten only if the hook changed the JSON. A scripted text, malformed or
      // oddly spaced, otherwise keeps its exact bytes, and a hook that sets the JSON to null
      // leaves the body alone.
      if (reply_json != before && !reply_json.is_null()) reply.body = dump(reply_json);
    }
    request.reply = reply;
    request.reply_json = std::move(reply_json);
    {
      // Recording comes before the return, so a test can see the request here before the client
      // has its answer.
      std::lock_guard lock(mutex);
      records.push_back(std::move(request));
    }
    answered.notify_all();
    return reply;
  }

  // The caller holds the mutex; without an operation it counts all records.
  std::size_t count_locked(std::optional<ApiOperation> operation) const {
    if (!operation) return records.size();
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [&](const ApiRequest& r) { return r.operation == *operation; }));
  }
};

// Fills the gaps in the configuration, builds the certificate and starts the server last. On
// failure the partly built Impl is simply destroyed and only the error text is returned.
telvo_protocol::expected<std::unique_ptr<AccountApi>, std::string> AccountApi::start(AccountApiConfig config) {
  auto impl = std::make_unique<Impl>();
  if (config.session_key.empty()) config.session_key = random_bytes(kKeyLength);
  if (config.session_nonce.empty()) config.session_nonce = random_bytes(kNonceLength);
  // Checked after the default was filled in, so only a configured nonce can fail here.
  if (config.session_nonce.size() != kNonceLength)
    return make_unexpected("a session nonce is 12 bytes, not " + std::to_string(config.session_nonce.size()));
  if (config.pop.is_null()) config.pop = node_json("127.0.0.1");
  if (config.ipinfo.is_null()) config.ipinfo = ipinfo_json("CTN", "127.0.0.1");
  if (config.codes_en.empty()) config.codes_en = default_codes_en();
  if (config.codes_cn.empty()) config.codes_cn = default_codes_cn();
  impl->service_key = config.service_key ? *config.service_key : api::generate_public_key();
  impl->device_key = config.device_key ? *config.device_key : api::generate_public_key();

  HttpsServerConfig server_config;
  server_config.address = config.address;
  server_config.port = config.port;
  if (config.certificate) {
    server_config.certificate = *config.certificate;
  } else {
    std::vector<std::string> ips = {"127.0.0.1"};
    // The listening address joins the certificate so that clients connecting to it by IP can
    // verify the name. The two wildcard addresses are left out, as they name no host to connect
    // to.
    if (config.address != "127.0.0.1" && config.address != "0.0.0.0" && config.address != "::")
      ips.push_back(config.address);
    std::optional<TestCa> own_ca;
    const TestCa* ca = config.ca;
    // A CA is created only when the configuration brings none. It lives just to the end of this
    // block, so the certificate and the PEM text are taken from it here.
    if (ca == nullptr) ca = &own_ca.emplace();
    server_config.certificate = ca->issue({"localhost"}, ips);
    impl->ca_pem = ca->ca_pem();
  }
  Impl* raw = impl.get();
  server_config.handler = [raw](const HttpRequestRecord& request) { return raw->answer(request); };
  // Has to happen before the server starts, because the handler may run at once and reads the
  // configuration. It comes after the last use of the local config, which is empty of its contents
  // from here on.
  impl->config = std::move(config);

  std::string error;
  impl->server = HttpsServer::start(std::move(server_config), &error);
  if (!impl->server) return make_unexpected(error.empty() ? std::string("the HTTPS server did not start") : error);
  return std::unique_ptr<AccountApi>(new AccountApi(std::move(impl)));
}

AccountApi::AccountApi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AccountApi::~AccountApi() {
  stop();
}

std::uint16_t AccountApi::port() const {
  return impl_->server->port();
}
std::string AccountApi::url(const std::string& host) const {
  return impl_->server->url(host, impl_->config.path);
}
// Empty when the configuration supplied its own certificate, since then no CA is involved.
const std::string& AccountApi::ca_pem() const {
  return impl_->ca_pem;
}
HttpsServer& AccountApi::server() {
  return *impl_->server;
}
const api::KeyPair& AccountApi::service_key() const {
  return impl_->service_key;
}
const api::KeyPair& AccountApi::device_key() const {
  return impl_->device_key;
}
// Includes a key generated by start, so a test can compare it with what the client opened from
// tkey.
const std::vector<std::uint8_t>& AccountApi::session_key() const {
  return impl_->config.session_key;
}
const std::vector<std::uint8_t>& AccountApi::session_nonce() const {
  return impl_->config.session_nonce;
}

// Takes the same path as a request over HTTPS, with scripts, hooks, nonces and records, but
// without the network.
HttpReply AccountApi::answer(const HttpRequestRecord& request) {
  return impl_->answer(request);
}

// Supplies the method and path that decode and own_answer insist on, so only the body decides the
// outcome.
HttpReply AccountApi::answer(const std::string& body) {
  HttpRequestRecord request;
  request.method = "POST";
  request.target = impl_->config.path;
  request.body = body;
  request.received = std::chrono::steady_clock::now();
  return impl_->answer(request);
}

// Scripts and edits of one operation share a queue and are used in the order they were added, each
// for the given number of requests, or for good when times is 0.
void AccountApi::script(ApiOperation operation, ApiScript script, std::size_t times) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[operation].push_back(ScriptEntry{std::move(script), times});
}

void AccountApi::edit(ApiOperation operation, ApiEdit edit, std::size_t times) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[operation].push_back(ScriptEntry{std::move(edit), times});
}

void AccountApi::hook(ApiOperation operation, ApiHook hook) {
  std::lock_guard lock(impl_->mutex);
  // An empty hook removes the one set before; each operation has at most one.
  if (hook) {
    impl_->hooks[operation] = std::move(hook);
  } else {
    impl_->hooks.erase(operation);
  }
}

// Hooks are not touched; they are removed one by one through hook().
void AccountApi::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

// Replaces the whole account, including its one-time code and secret. Tokens already issued for
// the name stay valid.
void AccountApi::set_user(const std::string& name, UserAccount account) {
  std::lock_guard lock(impl_->mutex);
  impl_->config.users[name] = std::move(account);
}

std::optional<UserAccount> AccountApi::user(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->config.users.find(name);
  if (it == impl_->config.users.end()) return std::nullopt;
  return it->second;
}

std::string AccountApi::secret_of(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->secret_locked(name);
}

// Returns a copy, so the caller can go through it while further requests are being recorded.
std::vector<ApiRequest> AccountApi::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<ApiRequest> AccountApi::requests(ApiOperation operation) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ApiRequest> out;
  for (const auto& r : impl_->records)
    if (r.operation == operation) out.push_back(r);
  return out;
}

std::size_t AccountApi::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

bool AccountApi::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout,
                                   std::optional<ApiOperation> operation) const {
  std::unique_lock lock(impl_->mutex);
  // The count is the total since the last clear_requests, not the number of new requests, so
  // requests that came before the call count too. Returns false if the total is still too low at
  // the timeout.
  return impl_->answered.wait_for(lock, timeout, [&] { return impl_->count_locked(operation) >= count; });
}

// Only the records go; nonces, tokens, nexts and queued scripts remain.
void AccountApi::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

// Records, users and keys stay readable afterwards, because only the server stops and the state
// behind it is kept.
void AccountApi::stop() {
  if (impl_ && impl_->server) impl_->server->stop();
}

}  // namespace testing_support
