// The account-API peer against the client's own request records, signing, RSA helpers, reply
// readers and registration record: the worker tests trust its answers, so they are checked here
// with what the client really sends, in-process and over HTTPS through the SDK's HTTP layer.
#include "testing/account_api.hpp"
#include "testing/process.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

#include "http/http.hpp"
#include "work_items.hpp"
#include "telvo_protocol/api/client/replies.hpp"
#include "telvo_protocol/api/client/requests.hpp"
#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing_support::AccountApi;
using testing_support::AccountApiConfig;
using testing_support::ApiOperation;
using testing_support::ApiRequest;
using testing_support::HttpReply;
using testing_support::PeerProcess;
using testing_support::UserAccount;
namespace api = telvo_protocol::api;
namespace client = telvo_protocol::api::client;
namespace codes = testing_support::account_codes;

// Every request in this program carries these same four values, so cases differ by user,
// credentials or state rather than by the client's identity.
const std::string kVersion = "2.0.0";
const std::string kPlatform = "linux";
const std::string kUdid = "udid-1";
const std::string kDevice = "box";

// Key generation is the slow part of a start; every peer of this program shares two pairs.
const api::KeyPair& service_keys() {
  // A function-local static is filled on the first call and only once, even when several threads
  // arrive together. Tests that start from base_config() therefore share this pair, and a test can
  // compare a reply's pubkey with it directly.
  static const api::KeyPair keys = api::generate_public_key();
  return keys;
}
const api::KeyPair& device_keys() {
  // This pair must differ from the service pair: the login reply hands out its public half for
  // later requests, and two tests use it as a valid RSA key that is the wrong one.
  static const api::KeyPair keys = api::generate_public_key();
  return keys;
}

// The values count up from `first` and wrap at 256, so bytes(32, 1) gives 1 to 32 and bytes(12,
// 100) gives 100 to 111. With no two neighbours equal, a shifted, truncated or swapped key fails
// its comparison.
std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

AccountApiConfig base_config() {
  AccountApiConfig config;
  // The members are given by position: password, then secret, then TOTP code. Alice has only a
  // password and logs in with one request; bob's third value makes his login take two.
  config.users = {{"alice", {"pw-alice"}}, {"bob", {"pw-bob", "bob-secret", "424242"}}};
  config.service_key = service_keys();
  config.device_key = device_keys();
  config.session_key = bytes(32, 1);
  config.session_nonce = bytes(12, 100);
  config.pop = testing_support::node_json("127.0.0.2", "127.0.0.3", "127.0.0.4");
  config.ha_pop = testing_support::node_json("127.0.0.5");
  config.ipinfo = testing_support::ipinfo_json("CUN", "192.0.2.7");
  config.qos = "rules";
  config.qos_version = "v7";
  config.disable_routes = json::array({"10.9.0.0/16"});
  config.sessionid = 77;
  return config;
}

// The function returns a value, so it can't use ASSERT and records a non-fatal failure instead. It
// yields null when the start fails, which is why callers assert the pointer before they use it.
// The default config is built anew for each call.
std::unique_ptr<AccountApi> start(AccountApiConfig config = base_config()) {
  auto started = AccountApi::start(std::move(config));
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
  return started ? std::move(*started) : nullptr;
}

json parsed(const HttpReply& reply) {
  // With exceptions turned off, a body that isn't JSON becomes a discarded value instead of
  // throwing. The helpers below read such a value as not ok and without a code, so the test fails
  // at its own check.
  return json::parse(reply.body, nullptr, false);
}

std::string code_of(const json& reply) {
  // On anything but an object find() returns end(), so a null or discarded reply gives an empty
  // code, just as a missing or non-string member does.
  const auto it = reply.find("code");
  return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string text_of(const json& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
}

bool ok_of(const json& reply) {
  // The type is tested first because value() throws on a non-object. A missing "ok" counts as
  // false, but one of a type that doesn't convert to bool would throw here.
  return reply.is_object() && reply.value("ok", false) == true;
}

// What the SDK's worker keeps between calls, and the bodies it makes from it.
struct Device {
  // A device keeps only a reference, so the peer has to outlive it. Several devices may share one
  // peer, each with its own token, keys and next.
  explicit Device(AccountApi& api) : peer(api) {}

  AccountApi& peer;
  std::string token;
  std::string server_pubkey;
  // The value a reply hands out for the following step of a dialogue. It goes into the next login,
  // signup or password change and is accepted once, so each method below takes care of when it is
  // replaced or dropped.
  std::string next;
  // Arrives with a successful login and is empty until then. The secret check, connect and
  // connection check all need it, so those calls come after login().
  std::string device_pubkey;
  std::string secret;
  // The private half of the pair made by the latest connect(). It opens the key in that reply
  // only, so a later connect() makes an earlier reply unreadable through this member.
  std::string client_private_key;

  json post(const std::string& body) {
    EXPECT_FALSE(body.empty());
    // The peer is called directly here, without HTTP or TLS. An empty body is reported as a
    // failure but still sent.
    return parsed(peer.answer(body));
  }

  json get_authentication(const std::string& user) {
    const json reply = post(client::AuthenticationRequest(kVersion, user, kPlatform, kUdid).sign_data());
    // State changes only on success, so a refused call leaves the earlier token and key usable. A
    // scripted reply that is ok but has no token empties both, and a real call must follow before
    // the next login.
    if (ok_of(reply)) {
      token = text_of(reply, "authentication_token");
      server_pubkey = text_of(reply, "pubkey");
    }
    return reply;
  }

  // There are three outcomes. Success clears next and stores the device key and secret; a refusal
  // that brings a next replaces the old one, ready for the second TOTP step; any other refusal
  // changes nothing. Needs get_authentication() first for the token and the server key.
  json login(const std::string& user, const std::string& password, const std::string& totp = "") {
    auto request = client::LoginRequest::create(kVersion, user, kPlatform, kUdid, password, token, totp, "u2f",
                                                server_pubkey, next, kDevice);
    EXPECT_TRUE(request.has_value());
    // A null reply makes ok_of() false and code_of() empty, so the caller's own check fails too.
    if (!request) return nullptr;
    const json reply = post(request->sign_data());
    if (ok_of(reply)) {
      // The value just sent is spent. Left in place, it would go out with the next login and be
      // refused.
      next.clear();
      device_pubkey = text_of(reply, "pubkey");
      secret = text_of(reply, "secret");
    } else if (reply.contains("next")) {
      next = text_of(reply, "next");
    }
    return reply;
  }

  json check_secret(const std::string& user, const std::string& the_secret) {
    auto request =
        client::SecretCheckRequest::create(kVersion, user, kPlatform, kUdid, the_secret, device_pubkey, kDevice);
    EXPECT_TRUE(request.has_value());
    return request ? post(request->sign_data()) : json();
  }

  json connect(const std::string& user) {
    // Each connect makes a fresh pair: the public half travels in the request, and the private
    // half is kept to open the session key in the reply.
    const auto pair = api::generate_public_key();
    client_private_key.assign(pair.private_pem.begin(), pair.private_pem.end());
    auto request =
        client::InitConnectRequest::create(kVersion, user, secret, pair.public_key, kPlatform, kUdid, device_pubkey);
    EXPECT_TRUE(request.has_value());
    return request ? post(request->sign_data()) : json();
  }

  json check_connection(const std::string& user) {
    auto request = client::SDKCheckConnectionRequest::create(kVersion, user, secret, kPlatform, kUdid, device_pubkey);
    EXPECT_TRUE(request.has_value());
    return request ? post(request->sign_data()) : json();
  }

  json signup_code(const std::string& phone) {
    return post(client::SignupCodeSendRequest(kVersion, "group", phone, kPlatform, kUdid).sign_data());
  }

  json signup_code_check(const std::string& phone, const std::string& code) {
    const json reply =
        post(client::SignupCodeCheckRequest(kVersion, "group", phone, code, kPlatform, kUdid).sign_data());
    // Unlike login(), this overwrites all three members even on a refusal, where they become
    // empty. Only a successful check leaves the device ready for signup().
    token = text_of(reply, "authentication_token");
    server_pubkey = text_of(reply, "pubkey");
    next = text_of(reply, "next");
    return reply;
  }

  // Token, server key and next all come from signup_code_check(), so no get_authentication() is
  // needed before it. The next is kept after success, which lets a test send the spent one again.
  json signup(const std::string& phone, const std::string& password) {
    auto request = client::SignupRequest::create(kVersion, "group", phone, password, "Name", "comment", next, kPlatform,
                                                 kUdid, server_pubkey, token);
    EXPECT_TRUE(request.has_value());
    return request ? post(request->sign_data()) : json();
  }

  json reset_code(const std::string& user) {
    return post(client::ResetPasswordCodeSendRequest(kVersion, user, kPlatform, kUdid).sign_data());
  }

  json reset_code_check(const std::string& user, const std::string& code) {
    // Cleared first so that nothing from an earlier dialogue survives. This reply supplies only
    // next; the token and server key that new_password() needs must already be there from
    // get_authentication().
    next.clear();
    const json reply = post(client::ResetPasswordCodeCheckRequest(kVersion, user, code, kPlatform, kUdid).sign_data());
    next = text_of(reply, "next");
    return reply;
  }

  json new_password(const std::string& user, const std::string& password) {
    auto request =
        client::NewPasswordSetRequest::create(kVersion, user, password, token, next, kPlatform, kUdid, server_pubkey);
    EXPECT_TRUE(request.has_value());
    const json reply = request ? post(request->sign_data()) : json();
    // A used next must not leak into a following login(), which sends whatever the member holds. A
    // second new_password() thus goes out with an empty next.
    if (ok_of(reply)) next.clear();
    return reply;
  }

  json error_codes(bool english) {
    const auto request =
        english ? client::ErrorCodes::en_lan(kPlatform, kUdid) : client::ErrorCodes::cn_lan(kPlatform, kUdid);
    return post(request.sign_data());
  }
};

// Names parameterised cases after their `name` member.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    // The test framework accepts only letters, digits and underscores in such names and needs each
    // to be unique, so the case tables must keep to that.
    return param_info.param.name;
  }
};

// --- The account dialogues ---------------------------------------------------------------------

TEST(AccountApiPeer, PasswordLoginThenSecretCheckOpensWhatTheClientEncrypted) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};

  const json auth = device.get_authentication("alice");
  ASSERT_TRUE(ok_of(auth)) << auth;
  EXPECT_EQ(text_of(auth, "authentication"), "password");
  EXPECT_EQ(device.server_pubkey, service_keys().public_key);
  EXPECT_FALSE(device.token.empty());

  const json login = device.login("alice", "pw-alice");
  ASSERT_TRUE(ok_of(login)) << login;
  EXPECT_EQ(device.device_pubkey, device_keys().public_key);
  EXPECT_EQ(device.secret, peer->secret_of("alice"));
  // The fallback is the opposite of the expected value, so a reply without the member fails as
  // well. The TOTP test does the same the other way round.
  EXPECT_EQ(login.value("autologin", true), false);

  const json check = device.check_secret("alice", device.secret);
  EXPECT_TRUE(ok_of(check)) << check;
  EXPECT_EQ(text_of(check, "username"), "alice");

  const auto records = peer->requests();
  // The size is asserted before the records are indexed, here and in the loop, which would
  // otherwise run past the three expected operations.
  ASSERT_EQ(records.size(), 3u);
  const std::vector<ApiOperation> operations = {ApiOperation::GetAuthentication, ApiOperation::Login,
                                                ApiOperation::SecretCheck};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].operation, operations[i]);
    EXPECT_TRUE(records[i].sign_ok);
    EXPECT_FALSE(records[i].scripted);
    EXPECT_EQ(records[i].reply.status, 200);
    EXPECT_TRUE(ok_of(records[i].reply_json));
  }
  EXPECT_EQ(records[1].action, "authentication");
  // The client sent the password encrypted to the service key; the record holds the plain text,
  // which proves that the peer opened it with the matching private key.
  EXPECT_EQ(records[1].password, "pw-alice");
  EXPECT_EQ(records[1].text("u2f"), "u2f");
  EXPECT_EQ(records[1].text("devicename"), kDevice);
  EXPECT_EQ(records[2].secret, peer->secret_of("alice"));
  EXPECT_FALSE(records[2].password.has_value());
}

TEST(AccountApiPeer, TotpLoginTakesTwoStepsAndEachNextServesOnce) {
  auto config = base_config();
  config.autologin = true;
  auto peer = start(std::move(config));
  ASSERT_TRUE(peer);
  Device device{*peer};
  ASSERT_TRUE(ok_of(device.get_authentication("bob")));

  // The code is already right, yet the first step only asks for TOTP and hands out a next. The
  // code counts from the second request on, when that next comes with it.
  json reply = device.login("bob", "pw-bob", "424242");
  EXPECT_EQ(code_of(reply), codes::kTotpRequired) << reply;
  const std::string first_next = device.next;
  ASSERT_FALSE(first_next.empty());

  // A wrong code spends the first next and brings a new one, so the user can try again without
  // starting over.
  reply = device.login("bob", "pw-bob", "000000");
  EXPECT_EQ(code_of(reply), codes::kTotpError) << reply;
  ASSERT_FALSE(device.next.empty());
  EXPECT_NE(device.next, first_next);

  reply = device.login("bob", "pw-bob", "424242");
  ASSERT_TRUE(ok_of(reply)) << reply;
  EXPECT_EQ(text_of(reply, "secret"), "bob-secret");
  EXPECT_EQ(reply.value("autologin", false), true);

  // The successful login cleared the member, so the old value is put back by hand to show that it
  // can't be replayed.
  device.next = first_next;  // already spent
  EXPECT_EQ(code_of(device.login("bob", "pw-bob", "424242")), codes::kNextError);
}

TEST(AccountApiPeer, SignupDialogueCreatesAnAccountThatLogsIn) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};
  const std::string phone = "13800000000";

  EXPECT_EQ(code_of(device.signup_code_check(phone, "123456")), codes::kCodeError);  // nothing sent yet
  ASSERT_TRUE(ok_of(device.signup_code(phone)));
  // A wrong code doesn't use up the code that was sent: the right one is still accepted on the
  // next line.
  EXPECT_EQ(code_of(device.signup_code_check(phone, "654321")), codes::kCodeError);
  const json check = device.signup_code_check(phone, "123456");
  ASSERT_TRUE(ok_of(check)) << check;
  EXPECT_EQ(device.server_pubkey, service_keys().public_key);
  EXPECT_FALSE(device.token.empty());
  EXPECT_FALSE(device.next.empty());

  const json signup = device.signup(phone, "pw-new");
  ASSERT_TRUE(ok_of(signup)) << signup;
  ASSERT_TRUE(peer->user(phone).has_value());
  EXPECT_EQ(peer->user(phone)->password, "pw-new");
  EXPECT_EQ(peer->requests(ApiOperation::Signup).back().password, "pw-new");
  // signup() leaves next in place, so this request repeats the one that the first signup spent.
  EXPECT_EQ(code_of(device.signup(phone, "pw-new")), codes::kNextError);  // the next is spent

  // A new device is needed because the first still holds the spent next, and its login would be
  // refused for that rather than judged on the password.
  Device fresh{*peer};
  ASSERT_TRUE(ok_of(fresh.get_authentication(phone)));
  EXPECT_TRUE(ok_of(fresh.login(phone, "pw-new")));
  EXPECT_EQ(code_of(device.signup_code(phone)), codes::kUserExists);
}

TEST(AccountApiPeer, PasswordResetDialogueReplacesThePassword) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};
  // The reset replies give no token or server key to this device, so they are fetched first. The
  // same token then serves the password change and both logins at the end.
  ASSERT_TRUE(ok_of(device.get_authentication("alice")));
  EXPECT_EQ(code_of(device.reset_code("nobody")), codes::kUserNotFound);
  ASSERT_TRUE(ok_of(device.reset_code("alice")));
  EXPECT_EQ(code_of(device.reset_code_check("alice", "999999")), codes::kCodeError);
  const json check = device.reset_code_check("alice", "123456");
  ASSERT_TRUE(ok_of(check)) << check;
  ASSERT_FALSE(device.next.empty());

  const json set = device.new_password("alice", "pw-changed");
  ASSERT_TRUE(ok_of(set)) << set;
  EXPECT_EQ(peer->user("alice")->password, "pw-changed");
  EXPECT_EQ(code_of(device.new_password("alice", "pw-again")), codes::kNextError);

  // The old password has to fail before the new one is tried, which shows that it was replaced and
  // not just joined by a second one. Next is empty by now, so the refusal rests on the password.
  EXPECT_EQ(code_of(device.login("alice", "pw-alice")), codes::kPasswordError);
  EXPECT_TRUE(ok_of(device.login("alice", "pw-changed")));
}

TEST(AccountApiPeer, ErrorCodeTablesInBothLanguagesNameEveryCode) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};
  // The codes are checked for presence in both languages, since a table could lack an entry in one
  // of them only. The wording is compared for a single code per language.
  for (const bool english : {true, false}) {
    SCOPED_TRACE(english ? "EN" : "CN");
    const json reply = device.error_codes(english);
    ASSERT_TRUE(ok_of(reply)) << reply;
    ASSERT_TRUE(reply["codes"].is_object());
    for (const auto code : {codes::kSignError, codes::kTokenError, codes::kNextError, codes::kPasswordError,
                            codes::kSecretError, codes::kCodeError, codes::kDuplicatedNonce, codes::kUserNotFound}) {
      ASSERT_TRUE(reply["codes"].contains(std::string(code))) << code;
      EXPECT_TRUE(reply["codes"][std::string(code)].is_string());
    }
  }
  EXPECT_EQ(device.error_codes(true)["codes"]["SIGN ERROR"], "Signature check failed");
  EXPECT_EQ(device.error_codes(false)["codes"]["SIGN ERROR"], "签名校验失败");
}

// --- Refusals ---------------------------------------------------------------------------------

struct RefusalCase {
  // Becomes part of the test's name through CaseName.
  std::string name;
  // Brings the device to the state the case starts from, then returns the body to send.
  std::function<std::string(Device&)> body;
  // This is a view and owns nothing, so it has to point to text that lives as long as the
  // program's tests, as the shared code constants do.
  std::string_view code;
};

// Authenticated as `user`, and logged in unless `password` is empty.
void logged_in(Device& device, const std::string& user = "alice", const std::string& password = "pw-alice") {
  EXPECT_TRUE(ok_of(device.get_authentication(user)));
  if (!password.empty()) {
    EXPECT_TRUE(ok_of(device.login(user, password)));
  }
}

// Builds what Device::login() would send but leaves it unsent, so that the test can post it and
// look at the raw reply. It returns an empty string when the request can't be made, which the test
// rejects before posting.
std::string login_body(Device& d, const std::string& user, const std::string& password) {
  auto request = client::LoginRequest::create(kVersion, user, kPlatform, kUdid, password, d.token, "", "",
                                              d.server_pubkey, d.next, kDevice);
  return request ? request->sign_data() : std::string();
}

// Re-signs nothing: the member changes after signing, as a tampering proxy would.
std::string tampered(std::string body, const std::string& key, const std::string& value) {
  json object = json::parse(body, nullptr, false);
  object[key] = value;
  return object.dump();
}

// Each case breaks one thing and keeps the rest valid, so the code in the reply shows which check
// refused it. A new case should first bring the device as far as the dialogue needs, then spoil a
// single value.
std::vector<RefusalCase> refusal_cases() {
  return {
      {"bad_sign",
       [](Device&) {
         // Bob is a configured user, so the changed name can't be refused as unknown; only the
         // signature is left to object.
         return tampered(client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).sign_data(), "username",
                         "bob");
       },
       codes::kSignError},
      {"sign_missing",
       [](Device&) {
         json object = json::parse(client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).sign_data());
         object.erase("sign");
         return object.dump();
       },
       codes::kSignError},
      {"sign_of_another_nonce",
       [](Device&) {
         return tampered(client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).sign_data(), "nonce",
                         std::string(32, 'A'));
       },
       codes::kSignError},
      {"not_json", [](Device&) { return std::string("{\"action\":"); }, codes::kParameterError},
      {"member_missing",
       [](Device&) {
         // gen() gives the unsigned object together with its signing key. The body can be changed
         // and then signed properly, so the refusal is about the missing member and not the
         // signature.
         const auto [object, key] = client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).gen();
         json body = object;
         body.erase("username");
         // The signature covers the compact text of the body before "sign" is added, so this line
         // has to come before the member is set.
         const std::string text = api::compact_text(body);
         body["sign"] = telvo_protocol::crypt::x86::hash_hmac(
             key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
         return body.dump();
       },
       codes::kParameterError},
      {"unknown_action",
       [](Device&) {
         const auto [object, key] = client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).gen();
         json body = object;
         // Changed before signing, for the same reason as in the case above: a change made
         // afterwards would end as a signature error.
         body["action"] = "fly";
         const std::string text = api::compact_text(body);
         body["sign"] = telvo_protocol::crypt::x86::hash_hmac(
             key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
         return body.dump();
       },
       codes::kUnknownAction},
      {"unknown_user",
       [](Device&) { return client::AuthenticationRequest(kVersion, "nobody", kPlatform, kUdid).sign_data(); },
       codes::kUserNotFound},
      {"wrong_password",
       [](Device& d) {
         // The empty password stops after authentication, which leaves a valid token and server
         // key and only the login itself still to be judged.
         logged_in(d, "alice", "");
         return login_body(d, "alice", "pw-wrong");
       },
       codes::kPasswordError},
      {"wrong_token",
       [](Device& d) {
         logged_in(d, "alice", "");
         d.token = "token-made-up";
         return login_body(d, "alice", "pw-alice");
       },
       codes::kTokenError},
      {"token_of_another_user",
       [](Device& d) {
         // The second call overwrites the token, so bob's is saved in between and put back after.
         // Alice's request then carries a token that the peer did issue, but to someone else.
         logged_in(d, "bob", "");
         const std::string bob_token = d.token;
         logged_in(d, "alice", "");
         d.token = bob_token;
         return login_body(d, "alice", "pw-alice");
       },
       codes::kTokenError},
      {"wrong_next",
       [](Device& d) {
         logged_in(d, "alice", "");
         // Alice needs no second step, yet a next that was never issued is still refused rather
         // than ignored.
         d.next = "next-made-up";
         return login_body(d, "alice", "pw-alice");
       },
       codes::kNextError},
      {"password_to_the_wrong_key",
       [](Device& d) {
         logged_in(d, "alice", "");
         // A well-formed key, so the client encrypts without complaint, but the peer can't open
         // the password with its service key.
         d.server_pubkey = device_keys().public_key;
         return login_body(d, "alice", "pw-alice");
       },
       codes::kDecryptError},
      {"wrong_secret",
       [](Device& d) {
         // A full login is needed here, as the device key comes from its reply. The guess is
         // encrypted properly, so the peer reads it and refuses its value.
         logged_in(d);
         auto request =
             client::SecretCheckRequest::create(kVersion, "alice", kPlatform, kUdid, "guess", d.device_pubkey, kDevice);
         return request ? request->sign_data() : std::string();
       },
       codes::kSecretError},
      {"connect_with_wrong_secret",
       [](Device& d) {
         logged_in(d);
         auto request = client::InitConnectRequest::create(
             kVersion, "alice", "guess", api::generate_public_key().public_key, kPlatform, kUdid, d.device_pubkey);
         return request ? request->sign_data() : std::string();
       },
       codes::kSecretError},
      {"connect_with_unusable_client_key",
       [](Device& d) {
         logged_in(d);
         // The secret is the right one, so only the client's public key can cause this refusal.
         auto request = client::InitConnectRequest::create(kVersion, "alice", d.secret, "bm90IGEga2V5", kPlatform,
                                                           kUdid, d.device_pubkey);
         return request ? request->sign_data() : std::string();
       },
       codes::kPubkeyError},
      {"check_with_wrong_secret",
       [](Device& d) {
         logged_in(d);
         auto request =
             client::SDKCheckConnectionRequest::create(kVersion, "alice", "guess", kPlatform, kUdid, d.device_pubkey);
         return request ? request->sign_data() : std::string();
       },
       codes::kSecretError},
      {"signup_with_made_up_token",
       [](Device& d) {
         // Both steps run for their effect on the device: they supply a valid next and server key,
         // which leaves the token as the only wrong member.
         d.signup_code("13900000000");
         d.signup_code_check("13900000000", "123456");
         auto request = client::SignupRequest::create(kVersion, "group", "13900000000", "pw", "n", "c", d.next,
                                                      kPlatform, kUdid, d.server_pubkey, "token-made-up");
         return request ? request->sign_data() : std::string();
       },
       codes::kTokenError},
      {"new_password_with_next_of_another_user",
       [](Device& d) {
         // Alice's authentication sets the token, and bob's reset then replaces only next. The
         // request pairs her valid token with a next that belongs to him.
         logged_in(d, "alice", "");
         d.reset_code("bob");
         d.reset_code_check("bob", "123456");
         auto request = client::NewPasswordSetRequest::create(kVersion, "alice", "pw", d.token, d.next, kPlatform,
                                                              kUdid, d.server_pubkey);
         return request ? request->sign_data() : std::string();
       },
       codes::kNextError},
  };
}

class AccountApiRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AccountApiRefusal, RefusesWithTheCode) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};
  const std::string body = GetParam().body(device);
  ASSERT_FALSE(body.empty());
  const HttpReply reply = peer->answer(body);
  // Refusals travel in the JSON body, so the HTTP status stays 200.
  EXPECT_EQ(reply.status, 200);
  const json answer = parsed(reply);
  // The whole object is compared, so an extra member such as a next would fail the case too.
  EXPECT_EQ(answer, (json{{"ok", false}, {"code", std::string(GetParam().code)}})) << answer;
  // Preparing a case may already have made several requests; the last record is the one under
  // test.
  EXPECT_EQ(peer->requests().back().reply_json, answer);
}

// The table is built while tests are being registered, but its bodies run later, inside each test,
// where a peer exists to talk to.
INSTANTIATE_TEST_SUITE_P(Cases, AccountApiRefusal, ::testing::ValuesIn(refusal_cases()), CaseName());

TEST(AccountApiPeer, RepeatedNoncesAreRefusedOnlyWhenAsked) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refusing" : "accepting");
    auto config = base_config();
    config.refuse_repeated_nonces = refuse;
    auto peer = start(std::move(config));
    ASSERT_TRUE(peer);
    // One signed body is sent twice, so the nonce repeats and the signature stays valid. Building
    // a second request would not serve here.
    const std::string body = client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).sign_data();
    EXPECT_TRUE(ok_of(parsed(peer->answer(body))));
    const json again = parsed(peer->answer(body));
    EXPECT_EQ(ok_of(again), !refuse);
    if (refuse) {
      EXPECT_EQ(code_of(again), codes::kDuplicatedNonce);
    }
    // The repetition is recorded in both modes; the setting decides only whether it is refused.
    EXPECT_TRUE(peer->requests().back().repeated_nonce);
  }
}

// --- Connection ---------------------------------------------------------------------------------

TEST(AccountApiPeer, ConnectReplyBuildsTheRegistrationWithTheSessionKey) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};
  // connect() sends the secret encrypted to the device key, and both come from the login.
  logged_in(device);
  const json reply = device.connect("alice");
  ASSERT_TRUE(ok_of(reply)) << code_of(reply);
  const ApiRequest record = peer->requests(ApiOperation::InitConnection).back();
  EXPECT_EQ(record.secret, peer->secret_of("alice"));

  vmsdk::SecretInformation secret;
  // The private key is the only member set, and it is enough to recover the session key from the
  // reply.
  secret.client_private_key = device.client_private_key;
  auto info = vmsdk::RegistrationInfo::build_from(reply, secret);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->tkey, peer->session_key());
  EXPECT_EQ(info->nonce, peer->session_nonce());
  EXPECT_EQ(info->sessionid, 77u);
  EXPECT_EQ(info->session, "session-token");
  EXPECT_EQ(info->algorithm, "chacha20");
  EXPECT_EQ(info->qos, "rules");
  EXPECT_EQ(info->qos_version, "v7");
  EXPECT_EQ(info->ipinfo.ISP, "CUN");
  // The pop holds three different addresses and CUN must select the second. The ha_pop below was
  // given a single one, which has to answer for CTN as well.
  EXPECT_EQ(info->pop.address_for("CUN").to_string(), "127.0.0.3");
  ASSERT_TRUE(info->ha_pop.has_value());
  EXPECT_EQ(info->ha_pop->address_for("CTN").to_string(), "127.0.0.5");
  EXPECT_EQ(reply["disable-routes"], json::array({"10.9.0.0/16"}));
  for (const char* key : {"dhcp", "dns", "mtu", "routes"}) EXPECT_TRUE(reply.contains(key)) << key;

  // Another client key pair can't open this reply's key.
  secret.client_private_key.assign(device_keys().private_pem.begin(), device_keys().private_pem.end());
  auto other = vmsdk::RegistrationInfo::build_from(reply, secret);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), vmsdk::Error::Kind::KeyDecrypt) << other.error();
  // rfind() with position 0 matches only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(other.error().text().rfind("private_decrypt error: ", 0), 0u) << other.error();
}

TEST(AccountApiPeer, DefaultSessionDataIsRandomButReadable) {
  // Only the users are set, so everything checked below comes from the peer's defaults, including
  // key pairs that this test doesn't share with the others.
  AccountApiConfig config;
  config.users = {{"carol", {"pw"}}};
  auto peer = start(std::move(config));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->session_key().size(), 32u);
  EXPECT_EQ(peer->session_nonce().size(), 12u);
  EXPECT_FALSE(peer->ca_pem().empty());
  // Without a configured secret the peer derives one from the user's name. An unknown user gives
  // an empty string rather than an error.
  EXPECT_EQ(peer->secret_of("carol"), "secret-of-carol");
  EXPECT_EQ(peer->secret_of("nobody"), "");
  // Users can be added while the peer runs, and a secret given here takes the place of the derived
  // one.
  peer->set_user("erin", {"pw-erin", "erin-secret"});
  EXPECT_EQ(peer->secret_of("erin"), "erin-secret");
  Device device{*peer};
  logged_in(device, "carol", "pw");
  const json reply = device.connect("carol");
  ASSERT_TRUE(ok_of(reply));
  // The backup address is optional: left out of the config, it is absent from the reply, while pop
  // falls back to 127.0.0.1.
  EXPECT_FALSE(reply.contains("ha_pop"));
  vmsdk::SecretInformation secret;
  secret.client_private_key = device.client_private_key;
  auto info = vmsdk::RegistrationInfo::build_from(reply, secret);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->tkey, peer->session_key());
  EXPECT_EQ(info->pop.address_for("CTN").to_string(), "127.0.0.1");
}

TEST(AccountApiPeer, CheckConnectionReportsReadableIpinfoAndQos) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};
  logged_in(device);
  const json reply = device.check_connection("alice");
  ASSERT_TRUE(ok_of(reply)) << reply;
  // The value goes through the client's own reader, so the test fails if the peer's form of it is
  // one that the client can't read.
  auto ipinfo = client::read_ipinfo(reply["ipinfo"]);
  ASSERT_TRUE(ipinfo.has_value()) << ipinfo.error();
  EXPECT_EQ(ipinfo->IP.to_string(), "192.0.2.7");
  EXPECT_EQ(reply["qos"], "rules");
  EXPECT_EQ(reply["qos-version"], "v7");
  EXPECT_EQ(reply["disable-routes"], json::array({"10.9.0.0/16"}));
  EXPECT_EQ(peer->requests(ApiOperation::CheckConnection).back().secret, peer->secret_of("alice"));
}

// --- Scripting ----------------------------------------------------------------------------------

TEST(AccountApiPeer, ScriptsQueueByCountThenThePeerAnswersAgain) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};
  // The scripts run in the order they were queued, each for its count: call 1 gets C1, calls 2 and
  // 3 get the canned reply, and call 4 is answered by the peer itself.
  peer->script(ApiOperation::GetAuthentication, testing_support::refusal("C1", json{{"next", "n1"}}), 1);
  peer->script(ApiOperation::GetAuthentication, testing_support::canned(json{{"ok", true}, {"x", 1}}), 2);

  EXPECT_EQ(device.get_authentication("alice"), (json{{"ok", false}, {"code", "C1"}, {"next", "n1"}}));
  EXPECT_EQ(device.get_authentication("alice"), (json{{"ok", true}, {"x", 1}}));
  EXPECT_EQ(device.get_authentication("alice"), (json{{"ok", true}, {"x", 1}}));
  // This call also restores the token that the canned replies emptied, and the login below depends
  // on it.
  EXPECT_TRUE(device.get_authentication("alice").contains("authentication_token"));
  // Scripts of one operation leave the others alone.
  EXPECT_TRUE(ok_of(device.login("alice", "pw-alice")));

  const auto records = peer->requests(ApiOperation::GetAuthentication);
  ASSERT_EQ(records.size(), 4u);
  // Scripted requests are decoded and recorded like any others, with their signature checked; the
  // flag tells the two kinds of answer apart.
  EXPECT_TRUE(records[0].scripted);
  EXPECT_TRUE(records[2].scripted);
  EXPECT_FALSE(records[3].scripted);
  EXPECT_TRUE(records[0].sign_ok);
}

TEST(AccountApiPeer, ScriptsSeeTheDecodedRequestAndEditsChangeThePeersOwnReply) {
  auto peer = start();
  ASSERT_TRUE(peer);
  Device device{*peer};
  logged_in(device, "alice", "");
  // Stays empty unless the script runs and finds a password, so the comparison below proves both.
  std::optional<std::string> seen_password;
  peer->script(
      ApiOperation::Login,
      [&](const ApiRequest& request) {
        seen_password = request.password;
        return HttpReply::json("{\"ok\":false,\"code\":\"SCRIPTED\"}");
      },
      1);
  EXPECT_EQ(code_of(device.login("alice", "pw-alice")), "SCRIPTED");
  EXPECT_EQ(seen_password, "pw-alice");

  // An edit runs on the reply the peer has just made and has no count here, so it applies to both
  // connects in the loop until the scripts are cleared.
  peer->edit(ApiOperation::InitConnection, [](json& reply) {
    reply.erase("ha_pop");
    reply["disable-routes"] = json::array({"10.0.0.0/8", 7});
  });
  // The scripted login gave no secret or device key, so a real one must come before connect(). The
  // token from the start of the test is still accepted.
  ASSERT_TRUE(ok_of(device.login("alice", "pw-alice")));
  for (int i = 0; i < 2; ++i) {
    const json reply = device.connect("alice");
    ASSERT_TRUE(ok_of(reply));
    EXPECT_FALSE(reply.contains("ha_pop"));
    EXPECT_EQ(reply["disable-routes"], json::array({"10.0.0.0/8", 7}));
    EXPECT_TRUE(reply.contains("tkey"));  // the rest is the peer's own
  }
  // Clearing removes edits as well as queued scripts, so the next reply contains ha_pop again.
  peer->clear_scripts();
  EXPECT_TRUE(device.connect("alice").contains("ha_pop"));
}

// Over the wire, through the SDK's HTTP layer.
class AccountApiOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the pointer
    // without checking it.
    ASSERT_TRUE(peer_);
    // The client verifies the peer against this file. It is written again for each test, because
    // each test starts its own peer.
    ca_file_ = testing_support::write_temp_file("ca.pem", peer_->ca_pem());
  }

  // Both URLs lead to the same peer, so a retry at the fallback meets the same behaviour. The
  // empty DNS lists and the nonexistent resolv.conf keep the test from depending on the machine's
  // name resolution.
  vmsdk::http::HttpSettings settings(std::chrono::milliseconds attempt = 5s) const {
    vmsdk::http::HttpSettings s;
    s.primary_url = peer_->url();
    s.fallback_url = peer_->url();
    s.ca_file = ca_file_;
    s.attempt_timeout = attempt;
    s.resolver.fallback_dns = {};
    s.resolver.final_try_dns = {};
    s.resolver.resolv_conf = "/nonexistent";
    s.resolver.default_addr = "127.0.0.1:443";
    return s;
  }

  telvo_protocol::expected<json, vmsdk::http::Error> exchange(const std::string& body,
                                                              std::chrono::milliseconds attempt = 5s) {
    const auto s = settings(attempt);
    // The HTTP call is a coroutine; the helper runs it to its end and blocks, so the caller gets a
    // plain result.
    return testing_support::run_awaitable(vmsdk::http::do_http_request(body, s.primary_url, s.fallback_url, true, s));
  }

  std::unique_ptr<AccountApi> peer_;
  std::string ca_file_;
};

TEST_F(AccountApiOverHttps, AnswersTheRealClientsPost) {
  auto reply = exchange(client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).sign_data());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_TRUE(ok_of(*reply)) << *reply;
  EXPECT_EQ((*reply)["pubkey"], service_keys().public_key);
  const auto records = peer_->requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].http.method, "POST");
  EXPECT_EQ(records[0].http.target, "/aaa/");
  EXPECT_TRUE(records[0].sign_ok);
}

TEST_F(AccountApiOverHttps, MisbehavesAsScripted) {
  const std::string body = client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).sign_data();
  struct Case {
    const char* name;
    testing_support::ApiScript script;
    vmsdk::http::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"malformed", testing_support::malformed_json(), vmsdk::http::ErrorKind::JsonError},
      {"closing", testing_support::closing(), vmsdk::http::ErrorKind::RequestError},
      {"hanging", testing_support::hanging(), vmsdk::http::ErrorKind::TimeoutError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts below have no count and stay in force, so the previous case's script has to go
    // before the next one can answer.
    peer_->clear_scripts();
    peer_->script(ApiOperation::GetAuthentication, c.script);
    // The hanging case ends only through this timeout, so a short one keeps the test quick. The
    // other two fail with their own kinds of error and must not be reported as a timeout.
    auto reply = exchange(body, 500ms);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, c.kind) << reply.error().display();
  }
  peer_->clear_scripts();
  // After the three failures the same peer still serves a normal request, so the misbehaviour was
  // limited to the scripts.
  EXPECT_TRUE(exchange(client::AuthenticationRequest(kVersion, "alice", kPlatform, kUdid).sign_data()).has_value());
}

TEST(AccountApiPeer, ConcurrentClientsAreAllAnswered) {
  auto peer = start();
  ASSERT_TRUE(peer);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. The elements must stay int or
  // similar: vector<bool> packs its bits, and neighbouring writes would race.
  std::vector<int> successes(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    threads.emplace_back([&, t] {
      Device device{*peer};
      for (int i = 0; i < kRounds; ++i) {
        // All threads use the same user, so tokens issued to alice in parallel must be valid side
        // by side; one that replaced the last would make some logins fail.
        if (ok_of(device.get_authentication("alice")) && ok_of(device.login("alice", "pw-alice"))) ++successes[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(successes[t], kRounds);
  // Each round makes one authentication and one login: 4 threads times 5 rounds gives 20 logins
  // and 40 requests in all.
  EXPECT_TRUE(peer->wait_for_requests(kThreads * kRounds, 1s, ApiOperation::Login));
  EXPECT_EQ(peer->request_count(), static_cast<std::size_t>(2 * kThreads * kRounds));
}

// --- The standalone program ---------------------------------------------------------------------

std::optional<std::string> peer_program() {
  return testing_support::peer_program("telvo_account_api_peer");
}

std::string read_file(const std::string& path) {
  // A file that can't be opened gives an empty string, so the caller's check for content also
  // covers a missing file.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AccountApiPeerProgram, LogsInAndConnectsWithTheGivenSessionKey) {
  const auto program = peer_program();
  if (!program) GTEST_SKIP() << "telvo_account_api_peer is not built beside this test";
  // The throwaway file only serves to obtain a temporary directory. The path for ca.pem inside it
  // is then passed on, and the program has to create that file itself.
  const std::string ca_path =
      (std::filesystem::path(testing_support::write_temp_file("unused", "")).parent_path() / "ca.pem").string();
  // The key runs from 7 to 38 and the nonce from 50 to 61, so they can't be mistaken for each
  // other in the comparisons at the end.
  const auto key = bytes(32, 7);
  const auto nonce = bytes(12, 50);
  // Each round runs the whole dialogue with a new process and differs only in how that process is
  // told to stop.
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "stdin");
    PeerProcess peer;
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The real one is
    // known only from the line that the program prints.
    ASSERT_TRUE(peer.start(*program, {"--port", "0", "--ca-out", ca_path, "--pop", "127.0.0.2:4433", "--ha-pop",
                                      "127.0.0.3", "--key", telvo_protocol::crypt::x86::encode_hex(key), "--nonce",
                                      telvo_protocol::crypt::x86::encode_hex(nonce), "--user", "dave", "--password",
                                      "pw-dave", "--ssid", "9"}));
    // Key generation and the CA take a while under the sanitizers.
    const auto listening = peer.line(20s);
    ASSERT_TRUE(listening.has_value());
    const std::string prefix = "listening https://127.0.0.1:";
    ASSERT_EQ(listening->rfind(prefix, 0), 0u) << *listening;
    // The prefix check above is fatal and its text is longer than five characters, so the
    // subtraction can't go below zero.
    ASSERT_EQ(listening->substr(listening->size() - 5), "/aaa/") << *listening;
    // Drops the leading word and its space, ten characters, and keeps the whole URL from "https"
    // on.
    const std::string url = listening->substr(std::string("listening ").size());

    vmsdk::http::HttpSettings s;
    s.primary_url = url;
    s.fallback_url = url;
    s.ca_file = ca_path;
    s.attempt_timeout = 5s;
    s.resolver.fallback_dns = {};
    s.resolver.final_try_dns = {};
    s.resolver.resolv_conf = "/nonexistent";
    const auto post = [&](const std::string& body) {
      auto reply = testing_support::run_awaitable(vmsdk::http::do_http_request(body, url, url, true, s));
      // The message is evaluated only when the check fails, so error() isn't read on a good reply.
      // ASSERT can't be used in a lambda that returns a value, hence the null reply on failure.
      EXPECT_TRUE(reply.has_value()) << reply.error().display();
      return reply ? *reply : json();
    };

    const json auth = post(client::AuthenticationRequest(kVersion, "dave", kPlatform, kUdid).sign_data());
    ASSERT_TRUE(ok_of(auth)) << auth;
    // Device is bound to an in-process peer, so the dialogue is written out here. Each step takes
    // its input from the reply before it: token and pubkey for the login, then secret and the new
    // pubkey for the connect.
    auto login = client::LoginRequest::create(kVersion, "dave", kPlatform, kUdid, "pw-dave",
                                              text_of(auth, "authentication_token"), "", "", text_of(auth, "pubkey"),
                                              "", kDevice);
    ASSERT_TRUE(login.has_value());
    const json logged = post(login->sign_data());
    ASSERT_TRUE(ok_of(logged)) << code_of(logged);
    const auto pair = api::generate_public_key();
    auto init = client::InitConnectRequest::create(kVersion, "dave", text_of(logged, "secret"), pair.public_key,
                                                   kPlatform, kUdid, text_of(logged, "pubkey"));
    ASSERT_TRUE(init.has_value());
    const json connected = post(init->sign_data());
    ASSERT_TRUE(ok_of(connected)) << code_of(connected);

    vmsdk::SecretInformation secret;
    secret.client_private_key.assign(pair.private_pem.begin(), pair.private_pem.end());
    auto info = vmsdk::RegistrationInfo::build_from(connected, secret);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->tkey, key);
    EXPECT_EQ(info->nonce, nonce);
    EXPECT_EQ(info->sessionid, 9u);
    // The program was given one address for each pop, so any operator asked about here gets that
    // address.
    EXPECT_EQ(info->pop.address_for("CTN").to_string(), "127.0.0.2");
    ASSERT_TRUE(info->ha_pop.has_value());
    EXPECT_EQ(info->ha_pop->address_for("CMN").to_string(), "127.0.0.3");
    EXPECT_FALSE(read_file(ca_path).empty());

    // Both ways of stopping must end in a normal exit with status 0; a process killed by the
    // signal itself would not report that.
    if (by_signal) {
      EXPECT_EQ(peer.finish(SIGTERM), 0);
    } else {
      peer.close_stdin();
      EXPECT_EQ(peer.wait(), 0);
    }
  }
}

TEST(AccountApiPeerProgram, RefusesBadArguments) {
  const auto program = peer_program();
  if (!program) GTEST_SKIP() << "telvo_account_api_peer is not built beside this test";
  const std::vector<std::vector<std::string>> cases = {
      {"--port"},        {"--port", "65536"}, {"--pop", "host.example:1"}, {"--pop", "127.0.0.1:x"},
      {"--key", "0011"}, {"--nonce", "zz"},   {"--password", "pw"},        {"--algorithm", "rot13"},
      {"--what"},
  };
  for (const auto& args : cases) {
    PeerProcess peer;
    ASSERT_TRUE(peer.start(*program, args));
    // Status 2 sets a refused command line apart from the 0 of a normal stop. The input is left
    // open, so the program has to exit by itself.
    EXPECT_EQ(peer.wait(), 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
