// Tests of the request records: every body byte for byte, signatures, sealing failures, nonces, bad UTF-8.
#include "telvo_protocol/api/client/requests.hpp"

#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/hex.hpp"

namespace {

using namespace std::string_literals;
using telvo_protocol::expected;
using telvo_protocol::api::APISerializer;
using telvo_protocol::api::KeyPair;
using telvo_protocol::api::Nonce;
namespace client = telvo_protocol::api::client;

// The bodies below are written out with this nonce.
const std::string kNonce = "Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw";
// The nonce is both a member of the body and the HMAC key, so changing this text makes the
// signatures written out in body_cases() wrong. It has 32 characters, the same length as a drawn
// nonce.
Nonce fixed() {
  return Nonce::fixed_for_testing(kNonce);
}

// Stands in for the service's key pair; the private half checks what the records sealed.
const KeyPair& service_keys() {
  // Generated once, on first use, and kept to the end of the program. Sealing and decrypting must
  // use the same pair, and one shared pair also spares each case a slow key generation.
  static const KeyPair keys = telvo_protocol::api::generate_public_key();
  return keys;
}
// Refers into the static pair, so the reference stays valid for the whole run.
const std::string& service_pub() {
  return service_keys().public_key;
}

// Takes the result of a create() factory. For an expected argument both overloads match, and this
// one is chosen because it is the more specialised.
template <class T>
std::unique_ptr<APISerializer> boxed(expected<T, std::string> made) {
  // A fatal assertion needs a function returning void, so the failure is recorded without leaving
  // and a null pointer tells the caller that there is no record.
  if (!made) {
    ADD_FAILURE() << "factory failed: " << made.error();
    return nullptr;
  }
  return std::make_unique<T>(std::move(*made));
}

// For records whose constructor cannot report an error, because nothing in them is sealed.
template <class T>
std::unique_ptr<APISerializer> boxed(T made) {
  return std::make_unique<T>(std::move(made));
}

// The signature by a second road: re-write the body without "sign" and key OpenSSL's one-shot
// HMAC with the body's own nonce.
std::string recompute_sign(const std::string& body) {
  // nlohmann::json keeps object keys sorted, so writing the parsed body out again gives the
  // members in the order of the original text.
  auto object = nlohmann::json::parse(body, nullptr, false);
  // The marker cannot equal a hex signature, so a broken body shows up as a failed comparison in
  // the caller.
  if (object.is_discarded() || !object.is_object()) return "unparsable";
  // The signature cannot cover itself: the signed text is the same object before "sign" is added.
  object.erase("sign");
  const std::string text = object.dump();
  // The key comes from the body, not from kNonce, so the helper also works for records with a
  // drawn nonce.
  const std::string nonce = object.value("nonce", "");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 sets length to 32, and only that part of the larger buffer is turned into hex, which
  // gives 64 digits.
  HMAC(EVP_sha256(), nonce.data(), static_cast<int>(nonce.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &length);
  return testing_support::to_hex(std::span(mac, length));
}

// Returns a readable marker instead of failing, so the comparison in the caller shows which member
// was absent or not a string.
std::string member(const std::string& body, const std::string& key) {
  auto object = nlohmann::json::parse(body, nullptr, false);
  // contains() must come before the subscript: on a non-const object, subscripting an absent key
  // would insert a null member.
  if (object.is_discarded() || !object.contains(key) || !object[key].is_string()) return "<missing " + key + ">";
  return object[key].get<std::string>();
}

// Keys in the order in which they stand in the text.
std::vector<std::string> keys_in_text_order(const std::string& body) {
  std::vector<std::string> keys;
  // ordered_json keeps the members as they stand in the text; the plain json type would sort them
  // and hide a wrong order.
  auto object = nlohmann::ordered_json::parse(body, nullptr, false);
  if (object.is_discarded()) return keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Returns void because ASSERT_NE leaves the function that way. A missing marker ends this helper
// alone; the caller goes on, and its comparison then fails as well.
void replace_once(std::string& text, const std::string& what, const std::string& with) {
  const auto at = text.find(what);
  ASSERT_NE(at, std::string::npos) << what;
  text.replace(at, what.size(), with);
}

// Each step that fails returns its reason in angle brackets, so a comparison with the plain text
// prints the cause.
std::string decrypt_sealed(const std::string& sealed) {
  auto ciphertext = telvo_protocol::base64::decode(sealed);
  if (!ciphertext) return "<not base64: " + ciphertext.error() + ">";
  // RSA output is as long as the modulus, so 128 bytes means a 1024-bit key.
  if (ciphertext->size() != 128) return "<ciphertext of " + std::to_string(ciphertext->size()) + " bytes>";
  auto plain = telvo_protocol::api::openssl_private_decrypt_no_header(service_keys().private_pem, *ciphertext);
  if (!plain) return "<" + plain.error() + ">";
  // Built from the byte range, so plain text with NUL or invalid UTF-8 bytes comes back complete.
  return std::string(plain->begin(), plain->end());
}

// ---------------------------------------------------------------------------------------------
// Every record's body, byte for byte.

struct BodyCase {
  // Becomes the last part of the test name, so it must be unique in the table and made of letters,
  // digits and underscores.
  std::string name;
  // A function and not a finished record: it runs inside the test, so a factory failure is
  // reported there, and keys are not generated while the tests are being registered.
  std::function<std::unique_ptr<APISerializer>()> make;
  // "@SEALED@" and "@SIGN@" stand for the parts that RSA's random padding makes different each time.
  std::string expected;
  std::string sealed_key;  // the member holding "@SEALED@", if any
  std::string plain;       // what it decrypts to
  // All top-level keys in byte order, "sign" included.
  std::vector<std::string> keys;
};

// Used by the two records that differ in their action alone, getAuthentication and
// resetPasswordCode.
const std::vector<std::string> kAuthKeys = {"action", "nonce", "platform", "sdk_version",
                                            "sign",   "udid",  "username", "version"};
const std::vector<std::string> kLoginKeys = {"action",      "devicename", "nonce",  "password", "platform",
                                             "sdk_version", "sign",       "token",  "totp",     "u2f",
                                             "udid",        "username",   "version"};
// The login keys plus "next", which a login body carries only when the value is not empty.
const std::vector<std::string> kLoginNextKeys = {"action",   "devicename",  "next",     "nonce",  "password",
                                                 "platform", "sdk_version", "sign",     "token",  "totp",
                                                 "u2f",      "udid",        "username", "version"};
// Has the same action as a login, but "secret" in place of the password, token and one-time code
// members.
const std::vector<std::string> kSecretCheckKeys = {"action", "devicename", "nonce", "platform", "sdk_version",
                                                   "secret", "sign",       "udid",  "username", "version"};
// The check-connection keys plus "pubkey". In byte order "sdk_version" stands before "secret",
// since d sorts before e.
const std::vector<std::string> kInitConnectKeys = {"action", "nonce", "platform", "pubkey",   "sdk_version",
                                                   "secret", "sign",  "udid",     "username", "version"};
// The sign-up records name a group and a phone number and have no "username".
const std::vector<std::string> kSignupCodeSendKeys = {"action",      "groupname", "nonce", "phone",  "platform",
                                                      "sdk_version", "sign",      "udid",  "version"};
const std::vector<std::string> kSignupCodeCheckKeys = {"action",   "code",        "groupname", "nonce", "phone",
                                                       "platform", "sdk_version", "sign",      "udid",  "version"};
// "next" is listed without a second variant, because this record writes it even when it is empty.
// The same holds for kNewPasswordKeys.
const std::vector<std::string> kSignupKeys = {"action", "comment",  "groupname",   "name", "next",  "nonce", "password",
                                              "phone",  "platform", "sdk_version", "sign", "token", "udid",  "version"};
const std::vector<std::string> kResetCodeCheckKeys = {"action", "code", "nonce",    "platform", "sdk_version",
                                                      "sign",   "udid", "username", "version"};
const std::vector<std::string> kNewPasswordKeys = {"action", "next",  "nonce", "password", "platform", "sdk_version",
                                                   "sign",   "token", "udid",  "username", "version"};
const std::vector<std::string> kCheckConnectionKeys = {"action", "nonce", "platform", "sdk_version", "secret",
                                                       "sign",   "udid",  "username", "version"};
// This body has no "sdk_version", and its "version" is the fixed 1.0.0 instead of a caller's
// value.
const std::vector<std::string> kCodesKeys = {"action", "lang", "nonce", "platform", "sign", "udid", "version"};

// Not readable as a key: a factory that tries to seal with it fails, and one that succeeds has not
// sealed anything.
const std::string kBadKey = "this is not a key";

// Rows without a sealed member write out the signature too, which is possible because the nonce is
// fixed. Where a member is sealed, its text changes with each record and the signature with it, so
// both are markers. A new sealed row needs sealed_key and plain filled in, or its markers are
// never replaced.
std::vector<BodyCase> body_cases() {
  return {
      {"Authentication",
       [] { return boxed(client::AuthenticationRequest("2.4.1", "alice@example.com", "linux", "d2c1-77ab", fixed())); },
       R"({"action":"getAuthentication","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sdk_version":"1.0.0","sign":"e28a180349a1270ab93b0067278031541d89d7babe9d367d0510e94418153edf","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "", "", kAuthKeys},
      {"ResetPasswordCodeSend",
       [] {
         // The same values as in the row above; the other action alone must lead to another
         // signature.
         return boxed(
             client::ResetPasswordCodeSendRequest("2.4.1", "alice@example.com", "linux", "d2c1-77ab", fixed()));
       },
       R"({"action":"resetPasswordCode","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sdk_version":"1.0.0","sign":"278cd7b8c76c1fdf4fca51201ed52c572d0bf43686a41c171470c8f1c387b2de","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "", "", kAuthKeys},
      {"SignupCodeSend",
       [] {
         return boxed(client::SignupCodeSendRequest("2.4.1", "acme", "+8613800000000", "linux", "d2c1-77ab", fixed()));
       },
       R"({"action":"signupCode","groupname":"acme","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","phone":"+8613800000000","platform":"linux","sdk_version":"1.0.0","sign":"e27cd0f7effeedf3a0cf3ff7ab92106b12094ad970a27b956e995f82bb18003e","udid":"d2c1-77ab","version":"2.4.1"})",
       "", "", kSignupCodeSendKeys},
      {"SignupCodeCheck",
       [] {
         // The arguments come in the order group, phone, code, but the body has "code" before
         // "groupname": its order comes from the keys, not from the call.
         return boxed(client::SignupCodeCheckRequest("2.4.1", "acme", "+8613800000000", "123456", "linux", "d2c1-77ab",
                                                     fixed()));
       },
       R"({"action":"signupCodeCheck","code":"123456","groupname":"acme","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","phone":"+8613800000000","platform":"linux","sdk_version":"1.0.0","sign":"0671cd6b540cae9b762843291008d2297209e203da25346d4b4826d8bfc3c4ab","udid":"d2c1-77ab","version":"2.4.1"})",
       "", "", kSignupCodeCheckKeys},
      {"ResetPasswordCodeCheck",
       [] {
         return boxed(client::ResetPasswordCodeCheckRequest("2.4.1", "alice@example.com", "654321", "linux",
                                                            "d2c1-77ab", fixed()));
       },
       R"({"action":"resetPasswordCodeCheck","code":"654321","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sdk_version":"1.0.0","sign":"4885d25e269e644bb32f87fa180260c732433dcd7b9e8a7ad58acb3a2bc0c8c4","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "", "", kResetCodeCheckKeys},
      {"ErrorCodesEn", [] { return boxed(client::ErrorCodes::en_lan("linux", "d2c1-77ab", fixed())); },
       R"({"action":"getCodes","lang":"EN","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sign":"b945546d242900ec0e919938800ee32f2db31b948d2a77d9f910e2fdd1206f66","udid":"d2c1-77ab","version":"1.0.0"})",
       "", "", kCodesKeys},
      {"ErrorCodesCn", [] { return boxed(client::ErrorCodes::cn_lan("linux", "d2c1-77ab", fixed())); },
       R"({"action":"getCodes","lang":"CN","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sign":"5b1d5de93dea06886159d6105f9eda5c9b46b23483fc60677958166a3cf3bdca","udid":"d2c1-77ab","version":"1.0.0"})",
       "", "", kCodesKeys},
      // An empty password is never sealed: the unusable key proves no RSA call was made.
      {"LoginEmptyPasswordNoNext",
       [] {
         // The empty "next" is left out of the body, while the empty password stays in as "".
         return boxed(client::LoginRequest::create("2.4.1", "alice@example.com", "linux", "d2c1-77ab", "", "tok-9",
                                                   "112233", "u2f-blob", kBadKey, "", "desk-01", fixed()));
       },
       R"({"action":"authentication","devicename":"desk-01","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","password":"","platform":"linux","sdk_version":"1.0.0","sign":"d2a7198ad71867ecc878795e1fd0ac08abac5033f07e38f3d8111b9c9fc48753","token":"tok-9","totp":"112233","u2f":"u2f-blob","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "", "", kLoginKeys},
      {"LoginEmptyPasswordWithNext",
       [] {
         // Token, totp and u2f are empty here and still written as "", so of the empty login
         // members only "next" is dropped.
         return boxed(client::LoginRequest::create("2.4.1", "alice@example.com", "linux", "d2c1-77ab", "", "", "", "",
                                                   kBadKey, "/portal", "desk-01", fixed()));
       },
       R"({"action":"authentication","devicename":"desk-01","next":"/portal","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","password":"","platform":"linux","sdk_version":"1.0.0","sign":"c83c379697dbbb0198c1f566c8675cb66cfaff5b8bf1672aafb21203a8db13ad","token":"","totp":"","u2f":"","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "", "", kLoginNextKeys},
      {"SignupEmptyPasswordEmptyNext",
       [] {
         // The first empty argument is the password and the second is "next". Unlike in a login
         // body, the empty "next" is kept as "".
         return boxed(client::SignupRequest::create("2.4.1", "acme", "+8613800000000", "", "Alice", "via desktop", "",
                                                    "linux", "d2c1-77ab", kBadKey, "tok-1", fixed()));
       },
       R"({"action":"signup","comment":"via desktop","groupname":"acme","name":"Alice","next":"","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","password":"","phone":"+8613800000000","platform":"linux","sdk_version":"1.0.0","sign":"5721eaa83757ede907b4483e7ffc7b3800602441c55e016522f8cda8f08fb368","token":"tok-1","udid":"d2c1-77ab","version":"2.4.1"})",
       "", "", kSignupKeys},
      {"NewPasswordSetEmptyPasswordEmptyNext",
       [] {
         // Again both the password and "next" are empty, and both stay in the body as "".
         return boxed(client::NewPasswordSetRequest::create("2.4.1", "alice@example.com", "", "tok-2", "", "linux",
                                                            "d2c1-77ab", kBadKey, fixed()));
       },
       R"({"action":"setNewPassword","next":"","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","password":"","platform":"linux","sdk_version":"1.0.0","sign":"6f0e1d094e79329f9209138e6085ad96108731847d9d3dc60d544813f616de7d","token":"tok-2","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "", "", kNewPasswordKeys},
      // Quote, backslash, line feed, U+0001, slash, Chinese.
      {"EscapedValue",
       [] {
         // The literal is split after \x01 because a hex escape takes all hex digits that follow:
         // joined with the e, it would be read as the single character 0x1E.
         return boxed(client::AuthenticationRequest("2.4.1",
                                                    "a\"b\\c\nd\x01"
                                                    "e/f中文",
                                                    "linux", "d2c1-77ab", fixed()));
       },
       R"({"action":"getAuthentication","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sdk_version":"1.0.0","sign":"6316d052a9a73ed1e2498e8b39a1dbb9f6b3e879da9ee16b30c0227e76b177c5","udid":"d2c1-77ab","username":"a\"b\\c\nd\u0001e/f中文","version":"2.4.1"})",
       "", "", kAuthKeys},
      // The remaining escapes, NUL and U+001F, and what stays raw: U+007F, "/", 2-, 3- and 4-byte UTF-8.
      {"EveryEscapeRule",
       [] {
         // The s suffix keeps the text after the embedded NUL, which a plain literal passed as a C
         // string would lose. In the expected body the 0x7F byte stands in a literal of its own,
         // as a raw string cannot hold an escape.
         return boxed(
             client::AuthenticationRequest("2.4.1", "\b\t\n\f\r\0\x1f\x7f/é€😀"s, "linux", "d2c1-77ab", fixed()));
       },
       R"({"action":"getAuthentication","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sdk_version":"1.0.0","sign":"2ba7429f18527a57d1a4630f7cee57e30463a8fbdef0c92a8d42cb87bfab3be8","udid":"d2c1-77ab","username":"\b\t\n\f\r\u0000\u001f)"
       "\x7f"
       R"(/é€😀","version":"2.4.1"})",
       "", "", kAuthKeys},

      // Sealed members: the text around them is exact, the sealed value must decrypt to the plain text.
      {"Login",
       [] {
         // Has a usable key, a password and a "next", so it takes the sealing path and the longer
         // key list.
         return boxed(client::LoginRequest::create("2.4.1", "alice@example.com", "linux", "d2c1-77ab", "hunter2",
                                                   "tok-9", "112233", "u2f-blob", service_pub(), "/portal", "desk-01",
                                                   fixed()));
       },
       R"({"action":"authentication","devicename":"desk-01","next":"/portal","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","password":"@SEALED@","platform":"linux","sdk_version":"1.0.0","sign":"@SIGN@","token":"tok-9","totp":"112233","u2f":"u2f-blob","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "password", "hunter2", kLoginNextKeys},
      {"SecretCheck",
       [] {
         return boxed(client::SecretCheckRequest::create("2.4.1", "alice@example.com", "linux", "d2c1-77ab",
                                                         "device-secret-1", service_pub(), "desk-01", fixed()));
       },
       R"({"action":"authentication","devicename":"desk-01","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sdk_version":"1.0.0","secret":"@SEALED@","sign":"@SIGN@","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "secret", "device-secret-1", kSecretCheckKeys},
      {"SecretCheckEmptySecret",
       [] {
         // An empty secret is sealed all the same, unlike an empty password: the body holds a full
         // ciphertext that decrypts to nothing.
         return boxed(client::SecretCheckRequest::create("2.4.1", "alice@example.com", "linux", "d2c1-77ab", "",
                                                         service_pub(), "desk-01", fixed()));
       },
       R"({"action":"authentication","devicename":"desk-01","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sdk_version":"1.0.0","secret":"@SEALED@","sign":"@SIGN@","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "secret", "", kSecretCheckKeys},
      {"InitConnect",
       [] {
         // The client's own public key goes into the body as plain text in "pubkey"; the last key
         // argument is the service's, which seals the secret.
         return boxed(client::InitConnectRequest::create("2.4.1", "alice@example.com", "device-secret-1",
                                                         "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC+client", "linux",
                                                         "d2c1-77ab", service_pub(), fixed()));
       },
       R"({"action":"initConnection","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","pubkey":"MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC+client","sdk_version":"1.0.0","secret":"@SEALED@","sign":"@SIGN@","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "secret", "device-secret-1", kInitConnectKeys},
      {"Signup",
       [] {
         // Only the password is sealed; the token stands next to it in plain text.
         return boxed(client::SignupRequest::create("2.4.1", "acme", "+8613800000000", "pa55word", "Alice",
                                                    "via desktop", "/welcome", "linux", "d2c1-77ab", service_pub(),
                                                    "tok-1", fixed()));
       },
       R"({"action":"signup","comment":"via desktop","groupname":"acme","name":"Alice","next":"/welcome","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","password":"@SEALED@","phone":"+8613800000000","platform":"linux","sdk_version":"1.0.0","sign":"@SIGN@","token":"tok-1","udid":"d2c1-77ab","version":"2.4.1"})",
       "password", "pa55word", kSignupKeys},
      {"NewPasswordSet",
       [] {
         // Three characters of three UTF-8 bytes each, so 9 bytes are sealed and must come back
         // unchanged.
         return boxed(client::NewPasswordSetRequest::create("2.4.1", "alice@example.com", "新密码", "tok-2", "/done",
                                                            "linux", "d2c1-77ab", service_pub(), fixed()));
       },
       R"({"action":"setNewPassword","next":"/done","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","password":"@SEALED@","platform":"linux","sdk_version":"1.0.0","sign":"@SIGN@","token":"tok-2","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "password", "新密码", kNewPasswordKeys},
      {"SDKCheckConnection",
       [] {
         return boxed(client::SDKCheckConnectionRequest::create("2.4.1", "alice@example.com", "device-secret-1",
                                                                "linux", "d2c1-77ab", service_pub(), fixed()));
       },
       R"({"action":"checkConnection","nonce":"Q7vL2xN9aB4cD6eF8gH0jK1mP3rS5tUw","platform":"linux","sdk_version":"1.0.0","secret":"@SEALED@","sign":"@SIGN@","udid":"d2c1-77ab","username":"alice@example.com","version":"2.4.1"})",
       "secret", "device-secret-1", kCheckConnectionKeys},
  };
}

// Each test below runs once for each row of body_cases() and makes its own record from it.
class RequestBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodyTest, BodyIsExact) {
  const BodyCase& c = GetParam();
  const auto record = c.make();
  // boxed() has already recorded why a factory failed; this stops the test before the null pointer
  // is used.
  ASSERT_NE(record, nullptr);
  const std::string body = record->sign_data();

  std::string expected = c.expected;
  // Rows without a sealed member skip this part and are compared with the literal as it stands,
  // signature included.
  if (!c.sealed_key.empty()) {
    const std::string sealed = member(body, c.sealed_key);
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(decrypt_sealed(sealed), c.plain);
    // An empty plain text is found at position 0 of any body, so the search makes sense only for a
    // non-empty one.
    if (!c.plain.empty()) {
      EXPECT_EQ(body.find(c.plain), std::string::npos) << "plain text in the body";
    }
    // The sealed text is base64, which needs no JSON escaping, so the parsed value can be put back
    // into the raw text as it is.
    replace_once(expected, "@SEALED@", sealed);
    // Copying the signature from the body proves nothing about it; for sealed rows its value is
    // checked in SignatureCoversBodyWithoutSign.
    replace_once(expected, "@SIGN@", member(body, "sign"));
  }
  EXPECT_EQ(body, expected);
}

TEST_P(RequestBodyTest, SignatureCoversBodyWithoutSign) {
  const std::string body = GetParam().make()->sign_data();
  const std::string sign = member(body, "sign");
  // 32 bytes of SHA-256 output as hex digits.
  EXPECT_EQ(sign.size(), 64u);
  EXPECT_EQ(sign, recompute_sign(body));
}

// The order matters beyond looks: the signature is taken over the written text, so the same
// members in another order would give another signature.
TEST_P(RequestBodyTest, KeysStandInTableOrder) {
  EXPECT_EQ(keys_in_text_order(GetParam().make()->sign_data()), GetParam().keys);
}

TEST_P(RequestBodyTest, GenAndSignAreRepeatable) {
  const auto record = GetParam().make();
  // gen() returns the unsigned object together with the HMAC key. Two calls must agree, which
  // shows that it neither draws a new nonce nor changes the record.
  const auto [object1, key1] = record->gen();
  const auto [object2, key2] = record->gen();
  EXPECT_EQ(object1, object2);
  EXPECT_EQ(key1, key2);
  // The key is the nonce's own characters as bytes, not a decoded form of them.
  EXPECT_EQ(std::string(key1.begin(), key1.end()), kNonce);
  EXPECT_FALSE(object1.contains("sign"));
  // Holds for sealed records too. RSA's padding is random, so equal bodies mean that the sealing
  // was done once, when the record was made, and not again on each call.
  EXPECT_EQ(record->sign_data(), record->sign_data());
}

// The lambda uses the row's name instead of its index, so a failure names the record.
INSTANTIATE_TEST_SUITE_P(AllRecords, RequestBodyTest, ::testing::ValuesIn(body_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Sealing failures: no record, the RSA helper's text.

struct FailureCase {
  std::string name;
  // Returns the expected itself, not the pointer from boxed(), since here a failure is the wanted
  // result and must not be recorded as an error.
  std::function<expected<std::unique_ptr<APISerializer>, std::string>()> make;
  // Only the start of the message is pinned; what follows comes from the crypto library and may
  // differ between its versions.
  std::string prefix;
};

// Brings factories of different record types to one return type, so that their rows fit in one
// table.
template <class T>
expected<std::unique_ptr<APISerializer>, std::string> erased(expected<T, std::string> made) {
  // map() touches the success value alone; an error text passes through unchanged, which the
  // prefix check relies on.
  return std::move(made).map(
      [](T&& record) -> std::unique_ptr<APISerializer> { return std::make_unique<T>(std::move(record)); });
}

const std::string kReadKeyError = "public_key_from_pem error: ";

std::vector<FailureCase> failure_cases() {
  return {
      {"LoginBadKey",
       [] {
         // The password must not be empty here: a login with an empty one ignores the key and
         // would succeed.
         return erased(
             client::LoginRequest::create("v", "u", "p", "d", "pw", "t", "", "", kBadKey, "", "dev", fixed()));
       },
       kReadKeyError},
      {"LoginEmptyKey",
       [] { return erased(client::LoginRequest::create("v", "u", "p", "d", "pw", "t", "", "", "", "", "dev")); },
       kReadKeyError},
      {"SecretCheckBadKey",
       [] { return erased(client::SecretCheckRequest::create("v", "u", "p", "d", "s", kBadKey, "dev")); },
       kReadKeyError},
      // Always sealed, so an empty secret still needs a usable key.
      {"SecretCheckEmptySecretBadKey",
       [] { return erased(client::SecretCheckRequest::create("v", "u", "p", "d", "", kBadKey, "dev")); },
       kReadKeyError},
      {"InitConnectBadKey",
       [] { return erased(client::InitConnectRequest::create("v", "u", "s", "client-key", "p", "d", kBadKey)); },
       kReadKeyError},
      {"SignupBadKey",
       [] { return erased(client::SignupRequest::create("v", "g", "ph", "pw", "n", "c", "", "p", "d", kBadKey, "t")); },
       kReadKeyError},
      {"NewPasswordSetBadKey",
       [] { return erased(client::NewPasswordSetRequest::create("v", "u", "pw", "t", "", "p", "d", kBadKey)); },
       kReadKeyError},
      {"SDKCheckConnectionBadKey",
       [] { return erased(client::SDKCheckConnectionRequest::create("v", "u", "", "p", "d", kBadKey)); },
       kReadKeyError},
      // 118 bytes do not fit PKCS#1 v1.5 under a 1024-bit key.
      {"SecretTooLongForKey",
       [] {
         // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus leaves room for 128
         // - 11 = 117, and 118 is the first length that fails. The other prefix shows that the key
         // was read and the encryption step refused.
         return erased(
             client::SDKCheckConnectionRequest::create("v", "u", std::string(118, 'x'), "p", "d", service_pub()));
       },
       "public_encrypt error: "},
  };
}

class SealFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SealFailureTest, FactoryFailsWithHelperText) {
  const auto made = GetParam().make();
  ASSERT_FALSE(made.has_value());
  // rfind with position 0 can match at the start alone, so this is a starts-with test.
  EXPECT_EQ(made.error().rfind(GetParam().prefix, 0), 0u) << made.error();
  // Strictly longer than the prefix: the library's own reason must follow it.
  EXPECT_GT(made.error().size(), GetParam().prefix.size()) << "library text missing";
}

INSTANTIATE_TEST_SUITE_P(AllSealed, SealFailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Nonce

bool in_alphabet(const std::string& nonce) {
  // Both conditions are needed: the character search by itself would also accept an empty or
  // shortened nonce.
  return nonce.size() == 32 && nonce.find_first_not_of(Nonce::kAlphabet) == std::string::npos;
}

TEST(Nonce, AlphabetLengthAndUniqueness) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 4000; ++i) {
    // Each round draws a new nonce of 32 characters, so 4000 rounds give the 128,000 characters
    // counted below.
    const std::string nonce = Nonce::fresh().text();
    ASSERT_TRUE(in_alphabet(nonce)) << nonce;
    seen.insert(nonce);
    characters.insert(nonce.begin(), nonce.end());
  }
  // The set drops duplicates, so its size equals the number of draws only if no nonce came twice.
  // With 62^32 possible values, a repeat points to a broken generator.
  EXPECT_EQ(seen.size(), 4000u);
  // 128,000 characters: each of the 62 is expected ~2,000 times, so a missing one means a wrong
  // cut-off (e.g. "8" and "9" never drawn), not bad luck.
  EXPECT_EQ(characters.size(), 62u);
}

// Without a nonce argument the constructor draws one itself. The same nonce must then appear in
// nonce(), in the body and as the key from gen(); otherwise a receiver could not check the
// signature with the nonce it reads.
TEST(Nonce, RecordsMadeInTurnDiffer) {
  const client::AuthenticationRequest first("v", "u", "p", "d");
  const client::AuthenticationRequest second("v", "u", "p", "d");
  EXPECT_TRUE(in_alphabet(first.nonce()));
  EXPECT_NE(first.nonce(), second.nonce());
  EXPECT_EQ(member(first.sign_data(), "nonce"), first.nonce());
  const auto [object, key] = first.gen();
  EXPECT_EQ(std::string(key.begin(), key.end()), first.nonce());
  EXPECT_EQ(first.sign_data(), first.sign_data());
  // Checks the signature with a drawn nonce as well, so a key wrongly tied to the fixed one would
  // be noticed.
  EXPECT_EQ(member(first.sign_data(), "sign"), recompute_sign(first.sign_data()));
}

TEST(Nonce, ConcurrentThreadsDrawDistinctNonces) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before the threads start, so the outer vector never moves and each thread appends to its
  // own inner list without a lock.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; drawn is shared by
    // reference.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(Nonce::fresh().text());
    });
  }
  // All threads must have ended before their lists are read, and a std::thread destroyed while
  // still joinable would terminate the program.
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  // 4 threads with 500 draws each make 2000. A nonce repeated within one thread or across two
  // would make the set smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------------------------------------
// Caller texts that are not UTF-8 still give a valid, correctly signed body.

class InvalidUtf8Test : public ::testing::TestWithParam<std::string> {};

// The bad bytes stand between "ab" and "cd", so the test sees both that they are replaced and that
// their neighbours survive.
TEST_P(InvalidUtf8Test, BodyIsValidAndSigned) {
  const client::AuthenticationRequest record("2.4.1", "ab" + GetParam() + "cd", "linux", "d2c1-77ab", fixed());
  const std::string body = record.sign_data();
  ASSERT_FALSE(body.empty());
  EXPECT_TRUE(telvo_protocol::utf8::is_valid(body));
  const std::string username = member(body, "username");
  EXPECT_EQ(username.rfind("ab", 0), 0u) << username;
  // EF BF BD is U+FFFD, the replacement character. Its presence is required, but not how many of
  // them a longer bad sequence yields.
  EXPECT_NE(username.find("\xEF\xBF\xBD"), std::string::npos) << username;
  // A cut sequence must not swallow what follows: after E4 B8 the decoder expects a third byte,
  // and the c in its place has to be kept.
  EXPECT_EQ(username.substr(username.size() - 2), "cd");
  // The helper signs the text as it stands in the body, so this holds only if the record signed
  // the repaired text and not the caller's raw bytes.
  EXPECT_EQ(member(body, "sign"), recompute_sign(body));
}

// Worked out, the surrogate bytes ED A0 80 stand for U+D800, F4 90 80 80 for U+110000 and the
// overlong C0 AF for 0x2F. FF and FE occur nowhere in UTF-8, and 80 is a continuation byte without
// a lead.
INSTANTIATE_TEST_SUITE_P(Inputs, InvalidUtf8Test,
                         ::testing::Values("\xff"s, "\xfe\xff"s, "\xe4\xb8"s /* cut 3-byte sequence */,
                                           "\xc0\xaf"s /* overlong "/" */, "\xed\xa0\x80"s /* surrogate */,
                                           "\xf4\x90\x80\x80"s /* above U+10FFFF */, "\x80"s));

TEST(InvalidUtf8, AtTheEndOfEveryKindOfRecord) {
  // A cut sequence as the very last byte of a value, in a sealed record too.
  const auto record = client::SecretCheckRequest::create("2.4.1", "alice\xe4", "linux", "d2c1-77ab", "s\xff",
                                                         service_pub(), "desk\xc3", fixed());
  // Fatal, since the record is used through the expected below; bad UTF-8 in the arguments must
  // not make the factory fail.
  ASSERT_TRUE(record.has_value()) << record.error();
  const std::string body = record->sign_data();
  EXPECT_TRUE(telvo_protocol::utf8::is_valid(body));
  // C3 announces a two-byte character that never comes, so the lone lead byte turns into one
  // replacement character.
  EXPECT_EQ(member(body, "devicename"), "desk\xEF\xBF\xBD");
  EXPECT_EQ(member(body, "sign"), recompute_sign(body));
  // The secret's own bytes are sealed as given, not repaired.
  EXPECT_EQ(decrypt_sealed(member(body, "secret")), "s\xff");
}

}  // namespace
