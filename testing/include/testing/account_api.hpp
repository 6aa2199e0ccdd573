#pragma once
// A test peer of the account API: an HTTPS server on loopback (HttpsServer, certificate from a
// TestCa) that answers the signed request bodies of the SDK the way the service does, so that the
// account and connection operations can run for real against it.
//
// Every request is decoded first: the JSON body, its "sign" (hex HMAC-SHA256 of the compact text
// without "sign", keyed by the body's "nonce"), and its RSA-encrypted fields, opened with the
// private half of the key that the client was given for them:
//   - "password" of login, signup and setNewPassword: the service key, handed out as "pubkey" by
//     getAuthentication and signupCodeCheck;
//   - "secret" of the secret check, initConnection and checkConnection: the device key, handed out
//     as "pubkey" by a successful login, together with the user's device secret.
// Checks, in this order: POST to config.path (else an HTML 404 / 405), a JSON object ("PARAMETER
// ERROR"), a known action ("UNKNOWN ACTION"), the sign ("SIGN ERROR"), a fresh nonce (only with
// refuse_repeated_nonces), the operation's text members ("PARAMETER ERROR"), the encrypted fields
// ("DECRYPT ERROR"). Then the operation runs against the peer's accounts:
//
//   getAuthentication(username)        -> ok, "authentication", "authentication_token", "pubkey"
//   authentication(password, token...) -> ok, "username", "pubkey", "secret", "autologin"
//       token: issued by getAuthentication for this user. A user with a TOTP code logs in in two
//       steps: the first login is refused with "TOTP REQUIRED" and a "next"; the login that
//       carries that "next" and the code succeeds. A "next" is good for one request.
//   authentication(secret)             -> ok, "username", "authentication"
//   signupCode(groupname, phone)       -> ok (the code "sent" is config.verification_code)
//   signupCodeCheck(.., code)          -> ok, "authentication_token", "pubkey", "next"
//   signup(.., password, token, next)  -> ok; the account is created under the phone number
//   resetPasswordCode(username)        -> ok
//   resetPasswordCodeCheck(.., code)   -> ok, "next"
//   setNewPassword(.., token, next)    -> ok; the password is replaced
//   initConnection(username, secret, pubkey) -> ok and the session members (below)
//   checkConnection(username, secret)  -> ok, "ipinfo", "qos", "qos-version", "disable-routes"
//   getCodes(lang)                     -> ok, "codes" (the table of "EN" or "CN")
// Signup and setNewPassword take any token the peer issued; their "next" must come from the code
// check of the same phone / user. Refusals are {"ok":false,"code":<one of account_codes>}.
//
// The connect reply carries "sessionid", "session", "algorithm", "rkey", "dkey", "tkey" (Base64
// of the session key RSA-encrypted to the request's "pubkey"), "nonce" (Base64 of the 12 nonce
// bytes), "pop", "ha_pop" (unless null), "ipinfo", "qos", "qos-version", "disable-routes", "dhcp",
// "dns", "mtu", "routes", "exclude-routes", in the shapes the daemon reads (a "dhcp" object of
// "cidr", "gateway" and "ip"; one "dns" address). The login reply carries "department", "name" and
// "ipinfo" besides its credentials. A "pop" node holds addresses only: the client takes the access server's
// port from its own settings (VMSDK_POP_PORT).
//
// Tests script any operation: replace its reply (a function of the decoded request, or a canned
// JSON, a refusal, a malformed body, a hang, a closed connection), or edit the peer's own reply,
// for the next N requests or for good. A replacing script answers whatever arrives, a bad sign
// included, and changes no state. Every request is recorded with what the peer decoded and
// what it answered. All members are thread-safe; scripts and edits run without the peer's lock
// held, so they may call back into it. stop() and the destructor end the server and join its
// threads.
#include "testing/https_server.hpp"
#include "testing/test_ca.hpp"

#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// The codes the peer refuses with; the default error tables hold a message for each.
namespace account_codes {
inline constexpr std::string_view kSignError = "SIGN ERROR";            // bad, missing sign or nonce
inline constexpr std::string_view kParameterError = "PARAMETER ERROR";  // not a JSON object, member missing
inline constexpr std::string_view kUnknownAction = "UNKNOWN ACTION";
inline constexpr std::string_view kDuplicatedNonce = "DUPLICATED NONCE";  // only with refuse_repeated_nonces
inline constexpr std::string_view kDecryptError = "DECRYPT ERROR";        // an encrypted field does not open
inline constexpr std::string_view kUserNotFound = "USER NOT FOUND";
inline constexpr std::string_view kUserExists = "USER EXISTS";
inline constexpr std::string_view kPasswordError = "PASSWORD ERROR";
inline constexpr std::string_view kTokenError = "TOKEN ERROR";
inline constexpr std::string_view kNextError = "NEXT ERROR";
inline constexpr std::string_view kTotpRequired = "TOTP REQUIRED";  // comes with a "next"
inline constexpr std::string_view kTotpError = "TOTP ERROR";        // comes with a fresh "next"
inline constexpr std::string_view kSecretError = "SECRET ERROR";
inline constexpr std::string_view kCodeError = "CODE ERROR";
inline constexpr std::string_view kPubkeyError = "PUBKEY ERROR";  // connect "pubkey" is no RSA key
}  // namespace account_codes

// What a request asks for. The action "authentication" is Login when it carries "password" and
// SecretCheck when it carries "secret".
enum class ApiOperation {
  GetAuthentication,
  Login,
  SecretCheck,
  SignupCode,
  SignupCodeCheck,
  Signup,
  ResetPasswordCode,
  ResetPasswordCodeCheck,
  SetNewPassword,
  InitConnection,
  CheckConnection,
  GetCodes,
  Unknown,  // no JSON object, no or an unknown action, wrong path or method
};
constexpr ApiOperation last_enumerator(ApiOperation) noexcept {
  return ApiOperation::Unknown;
}

// "GetAuthentication", "Login", ...
std::string_view operation_name(ApiOperation operation);

struct UserAccount {
  UserAccount() = default;
  UserAccount(std::string password_, std::string secret_ = {}, std::string totp_ = {})
      : password(std::move(password_)), secret(std::move(secret_)), totp(std::move(totp_)) {}

  std::string password;
  std::string secret;  // the device secret login hands out; empty: "secret-of-<name>"
  std::string totp;    // non-empty: the login needs this code (two steps, see above)
};

struct AccountApiConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  std::string path = "/aaa/";
  // The server certificate. Absent: issued for "localhost", "127.0.0.1" and `address` by `ca`
  // (which need only live through start()), or by a CA of the peer's own when `ca` is null.
  std::optional<PemPair> certificate;
  const TestCa* ca = nullptr;

  std::map<std::string, UserAccount> users;
  // Service key (encrypts passwords) and device key (encrypts secrets); absent: generated.
  std::optional<telvo_protocol::api::KeyPair> service_key;
  std::optional<telvo_protocol::api::KeyPair> device_key;
  bool autologin = false;                    // the login reply's "autologin"
  std::string verification_code = "123456";  // what signupCode / resetPasswordCode "send"
  bool refuse_repeated_nonces = false;       // a nonce seen before: "DUPLICATED NONCE"

  // Code -> message; defaults hold every code of account_codes.
  std::map<std::string, std::string> codes_en;
  std::map<std::string, std::string> codes_cn;

  // Session data of the connect reply.
  std::uint64_t sessionid = 1;
  std::string session = "session-token";
  std::string algorithm = "chacha20";
  std::vector<std::uint8_t> session_key;    // 32 bytes; empty: random
  std::vector<std::uint8_t> session_nonce;  // 12 bytes; empty: random
  std::vector<std::uint8_t> rkey = {1, 2, 3, 4};
  std::vector<std::uint8_t> dkey = {5, 6, 7, 8};
  nlohmann::json pop;     // null: node_json("127.0.0.1")
  nlohmann::json ha_pop;  // null: left out of the reply
  nlohmann::json ipinfo;  // null: ipinfo_json("CTN", "127.0.0.1")
  std::string qos;
  std::string qos_version = "1";
  nlohmann::json disable_routes = nlohmann::json::array();
  // Handed through to the host only; any JSON.
  nlohmann::json dhcp = {{"cidr", "10.8.0.0/24"}, {"gateway", "10.8.0.1"}, {"ip", "10.8.0.2"}};
  nlohmann::json dns = "10.8.0.1";
  nlohmann::json mtu = 1400;
  nlohmann::json routes = nlohmann::json::array({"0.0.0.0/0"});
  nlohmann::json exclude_routes = nlohmann::json::array();  // "exclude-routes"
  std::string department = "engineering";  // of the login reply
};

// The shapes the client's Node and Ipinfo readers accept.
nlohmann::json node_json(const std::string& ctn, const std::string& cun = "", const std::string& cmn = "",
                         const std::string& pe = "pe-1");  // empty cun / cmn: the ctn address
nlohmann::json ipinfo_json(const std::string& isp, const std::string& ip, const std::string& country = "CN",
                           const std::string& province = "BJ", const std::string& region = "R");

// One request as the peer decoded it, and (in records) what it answered.
struct ApiRequest {
  HttpRequestRecord http;
  ApiOperation operation = ApiOperation::Unknown;
  std::string action;    // "action" as sent, empty when absent
  nlohmann::json body;   // the parsed body; null when it was not a JSON object
  bool sign_ok = false;  // "sign" matches the body and its "nonce"
  bool repeated_nonce = false;
  // The opened "password" / "secret"; absent when the body has none or it did not open (an
  // empty "password" is sent unencrypted and reads as the empty text).
  std::optional<std::string> password;
  std::optional<std::string> secret;
  std::string decrypt_error;  // why a present encrypted field did not open

  // What the peer answered; `reply_json` is its body parsed (null when not JSON or no reply).
  HttpReply reply;
  nlohmann::json reply_json;
  bool scripted = false;  // the reply came from a replacing script

  // The text of a string member, empty when absent or not a string.
  std::string text(std::string_view key) const;
  bool has(std::string_view key) const;
};

using ApiScript = std::function<HttpReply(const ApiRequest&)>;
using ApiEdit = std::function<void(nlohmann::json& reply)>;
// Sees the request beside its JSON reply (null when the reply is no JSON): see AccountApi::hook.
using ApiHook = std::function<void(const ApiRequest& request, nlohmann::json& reply)>;

// Ready-made scripts.
ApiScript canned(nlohmann::json reply, int status = 200);
ApiScript refusal(std::string code, nlohmann::json extra_members = nlohmann::json::object());
ApiScript malformed_json();  // a 200 reply whose body is not JSON
ApiScript hanging();         // no reply until the peer stops
ApiScript closing();         // the connection closed without a reply

class AccountApi {
 public:
  // Generates missing keys, issues the certificate and starts serving; a text when it cannot.
  static telvo_protocol::expected<std::unique_ptr<AccountApi>, std::string> start(AccountApiConfig config);
  ~AccountApi();
  AccountApi(const AccountApi&) = delete;
  AccountApi& operator=(const AccountApi&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port>/aaa/".
  std::string url(const std::string& host = "127.0.0.1") const;
  // The PEM of the CA that issued the certificate; empty when the config brought its own.
  const std::string& ca_pem() const;
  HttpsServer& server();

  const telvo_protocol::api::KeyPair& service_key() const;
  const telvo_protocol::api::KeyPair& device_key() const;
  const std::vector<std::uint8_t>& session_key() const;
  const std::vector<std::uint8_t>& session_nonce() const;

  // What the peer answers to one body, without the network (same decoding, scripts and record).
  HttpReply answer(const HttpRequestRecord& request);
  HttpReply answer(const std::string& body);

  // Replaces the reply of `operation` for the next `times` requests (0: for good). Scripts of one
  // operation queue up: each runs for its count, then the next one, then the peer's own answer.
  void script(ApiOperation operation, ApiScript script, std::size_t times = 0);
  // Lets the peer answer (and change its state), then edits the JSON reply; queued like scripts.
  void edit(ApiOperation operation, ApiEdit edit, std::size_t times = 0);
  void clear_scripts();
  // Runs for every request of `operation`, after the reply is made (scripts and edits applied)
  // and before it is recorded and sent, on that request's connection thread without the peer's
  // lock: it may change the JSON reply by what was asked (one client's connect, not another's),
  // or hold the reply back, as a slow service does, by waiting. One per operation, for good;
  // null removes it. clear_scripts() leaves it.
  void hook(ApiOperation operation, ApiHook hook);

  // Accounts, as signup and setNewPassword leave them.
  void set_user(const std::string& name, UserAccount account);
  std::optional<UserAccount> user(const std::string& name) const;
  std::string secret_of(const std::string& name) const;  // empty for an unknown user

  std::vector<ApiRequest> requests() const;
  std::vector<ApiRequest> requests(ApiOperation operation) const;
  std::size_t request_count() const;
  // Waits until at least `count` requests (of `operation`, when given) were answered.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout,
                         std::optional<ApiOperation> operation = std::nullopt) const;
  void clear_requests();

  void stop();

  struct Impl;

 private:
  explicit AccountApi(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
