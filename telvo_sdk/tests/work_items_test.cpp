// The registration record is built from a real connect reply: a fresh RSA key pair, a payload key
// sealed to its public half, Base64 members, access-server records in both JSON forms.
#include "work_items.hpp"
#include "task_table.hpp"

#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vmsdk::RegistrationInfo;
using vmsdk::SecretInformation;
namespace api = telvo_protocol::api;
namespace client = telvo_protocol::api::client;
namespace base64 = telvo_protocol::base64;

// The plaintext 32-byte key. sealed_key encrypts it into the reply's "tkey", and build_from must
// give back exactly these bytes. One failure case sends it unsealed.
const std::vector<std::uint8_t> kPayloadKey = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0,
};
// 16 bytes on the wire; the record keeps the first 12.
const std::vector<std::uint8_t> kNonceWire = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::vector<std::uint8_t> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Dereferences the parse result unchecked, so pass literals that are known to parse. Malformed
// addresses go into the JSON instead, where build_from has to report them.
client::address ip(const char* text) {
  return *client::parse_ip_address(text);
}

// The client's key pair of this connect, and one of an earlier connect.
const api::KeyPair& keys() {
  // A function-local static is generated on the first call and then reused. secret() and reply()
  // must see the same pair, because a new one per call would leave "tkey" sealed to a key that the
  // secret does not hold.
  static const api::KeyPair pair = api::generate_public_key();
  return pair;
}
const api::KeyPair& other_keys() {
  // A separate static, so this pair differs from keys(). A "tkey" sealed to it is well formed but
  // cannot be opened with the private key that secret() supplies.
  static const api::KeyPair pair = api::generate_public_key();
  return pair;
}

// Encrypts kPayloadKey to the public half of the given pair and returns it as Base64. The function
// returns a value, so it cannot use a fatal ASSERT. A failed encryption is recorded by EXPECT, and
// an empty string lets the test run on.
std::string sealed_key(const api::KeyPair& to) {
  auto sealed = api::openssl_pubkey_encrypt_no_header(to.public_key, kPayloadKey);
  EXPECT_TRUE(sealed.has_value());
  return sealed ? base64::encode(*sealed) : std::string();
}

class RegistrationInfoTest : public ::testing::Test {
 protected:
  // Holds the private half of the pair to which reply() seals "tkey". Each call builds a new copy,
  // so a test may clear or overwrite its own without affecting the others.
  static SecretInformation secret() {
    SecretInformation s;
    s.client_private_key.assign(keys().private_pem.begin(), keys().private_pem.end());
    return s;
  }

  // A connect reply as the service sends it ("ok" and members the record does not read
  // included), parsed from its text as the worker does.
  static json reply() {
    // nlohmann turns a brace list into an object when each element is a pair that starts with a
    // string, so "pop" and "ipinfo" become objects. "ha_pop" is an explicit array, which puts both
    // node forms into one reply.
    const json built{
        {"ok", true},
        {"sessionid", 1234567890123ULL},
        {"session", std::string(64, 'T')},
        {"algorithm", "chacha20"},
        {"rkey", base64::encode(std::string_view("rkey-bytes"))},
        {"dkey", base64::encode(std::string_view("dkey"))},
        {"tkey", sealed_key(keys())},
        {"nonce", base64::encode(kNonceWire)},
        {"pop", {{"CTN", "10.0.0.1"}, {"CUN", "10.0.0.2"}, {"CMN", "10.0.0.3"}, {"pe", "pe-1"}}},
        {"ipinfo", {{"ISP", "CUN"}, {"Country", "CN"}, {"Province", "BJ"}, {"Region", "R"}, {"IP", "192.0.2.7"}}},
        {"qos", "rules"},
        {"qos-version", "v7"},
        {"ha_pop", json::array({"10.1.0.1", "10.1.0.2", "10.1.0.3", "pe-2"})},
        {"disable-routes", json::array({"10.9.0.0/16"})},
    };
    // The false argument turns parse exceptions off: bad text would give a discarded value instead
    // of a throw. Going through text also gives numbers the types the parser picks, so "sessionid"
    // arrives as an unsigned integer.
    return json::parse(built.dump(), nullptr, false);
  }
};

TEST_F(RegistrationInfoTest, BuildsEveryFieldFromARealReply) {
  const json r = reply();
  const SecretInformation s = secret();
  auto info = RegistrationInfo::build_from(r, s);
  // The assertion has to be fatal, because the lines below read through info and there is no
  // record to read after a failure.
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->sessionid, 1234567890123ULL);
  EXPECT_EQ(info->session, std::string(64, 'T'));
  EXPECT_EQ(info->algorithm, "chacha20");
  EXPECT_EQ(info->rkey, (std::vector<std::uint8_t>{'r', 'k', 'e', 'y', '-', 'b', 'y', 't', 'e', 's'}));
  EXPECT_EQ(info->dkey, (std::vector<std::uint8_t>{'d', 'k', 'e', 'y'}));
  EXPECT_EQ(info->tkey, kPayloadKey);
  EXPECT_EQ(info->nonce, kNonce);
  // "pop" came in object form, so its fields are matched by key: CTN, CUN, CMN, then pe.
  EXPECT_EQ(info->pop, (client::Node{ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3"), "pe-1"}));
  EXPECT_EQ(info->ipinfo, (client::Ipinfo{"CUN", "CN", "BJ", "R", ip("192.0.2.7")}));
  EXPECT_EQ(info->qos, "rules");
  EXPECT_EQ(info->qos_version, "v7");
  ASSERT_TRUE(info->ha_pop.has_value());
  EXPECT_EQ(*info->ha_pop, (client::Node{ip("10.1.0.1"), ip("10.1.0.2"), ip("10.1.0.3"), "pe-2"}));
}

TEST_F(RegistrationInfoTest, LeavesItsArgumentsAsTheyWere) {
  json r = reply();
  r.erase("qos");  // fails late, after every key has been read
  // Copied after the erase, so the comparison below is against exactly what build_from was given.
  const json before = r;
  const SecretInformation s = secret();
  ASSERT_FALSE(RegistrationInfo::build_from(r, s).has_value());
  EXPECT_EQ(r, before);
  // A second call to secret() yields the same PEM because the key pair is static, so a difference
  // here would mean that s was altered.
  EXPECT_EQ(s.client_private_key, secret().client_private_key);
}

// One way to spoil a good reply or secret, with the error it must cause. The name becomes part of
// a gtest name, so keep it to letters, digits and underscores. The text is also what kind_of uses
// to find the expected kind.
struct Failure {
  const char* name;
  std::function<void(json&, SecretInformation&)> change;
  std::string text;  // the whole error text, or its start when `prefix`
  bool prefix = false;
};

// The kind a failure's text belongs to: the reader's own texts (RSA, nonce) carry no prefix of ours.
vmsdk::Error::Kind kind_of(std::string_view text) {
  using Kind = vmsdk::Error::Kind;
  // No entry is the start of another, so their order does not matter. "private_" covers both
  // private_key_from_pem and private_decrypt. A wrongly typed nonce is matched by "Field Type
  // Error" and so counts as a type error, not a nonce error.
  const std::pair<std::string_view, Kind> prefixes[] = {
      {"Field Not Found", Kind::FieldNotFound}, {"Field Type Error", Kind::FieldTypeError},
      {"Pop Convert Error", Kind::PopConvert},   {"IpInfo Convert Error", Kind::IpInfoConvert},
      {"rkey format", Kind::KeyFormat},          {"dkey format", Kind::KeyFormat},
      {"tkey format", Kind::KeyFormat},          {"private_", Kind::KeyDecrypt},
  };
  for (const auto& [prefix, kind] : prefixes)
    if (text.starts_with(prefix)) return kind;
  // Texts that match no entry end here, such as "Nonce base64 format error: ". A new error text of
  // another kind needs its own prefix above, or its case will expect NonceConversion.
  return Kind::NonceConversion;
}

// Takes reply() and secret() from the base fixture and GetParam() from the parameter interface.
class RegistrationInfoFailure : public RegistrationInfoTest, public ::testing::WithParamInterface<Failure> {};

// Starts from a reply that builds, applies one change and checks both the text and the kind of the
// error. Since the start is good, the change alone accounts for the failure.
TEST_P(RegistrationInfoFailure, FailsWithTheFirstFaultsText) {
  json r = reply();
  SecretInformation s = secret();
  GetParam().change(r, s);
  auto info = RegistrationInfo::build_from(r, s);
  ASSERT_FALSE(info.has_value());
  const std::string& text = info.error().text();
  // Some messages end in detail from a lower layer, so just their start is compared. If the actual
  // text is shorter than expected, substr returns what there is and the comparison fails without
  // throwing.
  if (GetParam().prefix) {
    EXPECT_EQ(text.substr(0, GetParam().text.size()), GetParam().text) << text;
  } else {
    EXPECT_EQ(text, GetParam().text);
  }
  EXPECT_EQ(kind_name(info.error().kind()), kind_name(kind_of(GetParam().text))) << text;
}

// The lambda captures the keys by value because the parameter is gone by the time the test runs
// it. Erasing a key that the object lacks does nothing.
auto erase(std::vector<std::string> keys) {
  return [keys](json& r, SecretInformation&) {
    for (const auto& k : keys) r.erase(k);
  };
}
// Adds the member or replaces it. Passing nullptr stores a JSON null, which leaves the key
// present, unlike erase.
auto set(std::string key, json value) {
  return [key, value](json& r, SecretInformation&) { r[key] = value; };
}

std::vector<Failure> failures() {
  std::vector<Failure> cases;
  // Every required member, missing and null, in reading order.
  for (const char* key :
       {"sessionid", "session", "algorithm", "rkey", "dkey", "tkey", "nonce", "pop", "ipinfo", "qos", "qos-version"}) {
    // A null member must give the same text as a missing one. Eleven keys with two cases each make
    // the first 22 entries, indexes 0 to 21.
    const std::string text = std::string("Field Not Found: \"") + key + "\"";
    cases.push_back({"missing", erase({key}), text});
    cases.push_back({"null", set(key, nullptr), text});
  }
  // With both members gone, the error names "session", because it is read before "qos".
  cases.push_back({"earlier_key_wins", erase({"qos", "session"}), "Field Not Found: \"session\""});
  // "pop" is present but unusable and "ipinfo" is absent. The missing member must be reported, so
  // the presence of "ipinfo" has to be checked before "pop" is converted.
  cases.push_back({"missing_ipinfo_before_bad_pop",
                   [](json& r, SecretInformation&) {
                     r["pop"] = "not a node";
                     r.erase("ipinfo");
                   },
                   "Field Not Found: \"ipinfo\""});
  // A reply that is an array has no members to find, so the result is the same as for an object
  // without its first key.
  cases.push_back({"not_an_object",
                   [](json& r, SecretInformation&) {
                     r = json::array({1, 2});
                   },
                   "Field Not Found: \"sessionid\""});
  // The expected text is the prefix plus whatever read_node says about the same node without "pe".
  // A change in the reader's wording therefore does not break this case, but a change in the
  // prefix does.
  cases.push_back({"pop_missing_field", [](json& r, SecretInformation&) { r["pop"].erase("pe"); },
                   "Pop Convert Error: " +
                       client::read_node(json{{"CTN", "10.0.0.1"}, {"CUN", "10.0.0.2"}, {"CMN", "10.0.0.3"}}).error()});
  // Three octets instead of four. Here the reader's wording is spelled out, including the name of
  // the field at fault.
  cases.push_back({"pop_bad_address", [](json& r, SecretInformation&) { r["pop"]["CTN"] = "10.0.0"; },
                   "Pop Convert Error: invalid IP address syntax for `CTN`"});
  // There is no space after the colon here, unlike the pop prefix. The whole text is compared, so
  // adding one would fail the case.
  cases.push_back({"ipinfo_bad", [](json& r, SecretInformation&) { r["ipinfo"] = 5; },
                   "IpInfo Convert Error:" + client::read_ipinfo(json(5)).error()});
  // The characters in these values lie outside the Base64 alphabet, so decoding fails before the
  // bytes are used. For "tkey" that means the error comes ahead of any decryption.
  cases.push_back({"rkey_not_base64", set("rkey", "@@@@"), "rkey format error:", true});
  cases.push_back({"dkey_not_base64", set("dkey", "ab!?"), "dkey format error:", true});
  cases.push_back({"tkey_not_base64", set("tkey", "****"), "tkey format error: ", true});
  // This "tkey" is valid Base64 and a real sealed key, so decoding succeeds and the fault appears
  // at decryption, because the private key belongs to the other pair.
  cases.push_back({"tkey_sealed_to_another_key",
                   [](json& r, SecretInformation&) { r["tkey"] = sealed_key(other_keys()); },
                   "private_decrypt error: ", true});
  // Decodes cleanly to the 32 raw key bytes, which are not RSA ciphertext, so the error must come
  // from decryption and not from the Base64 step.
  cases.push_back({"tkey_not_sealed", set("tkey", base64::encode(kPayloadKey)), "private_decrypt error: ", true});
  // The reply stays good here and the secret is spoiled, so loading the private key is what fails.
  // This case has an empty key, the next one a PEM header that is cut short.
  cases.push_back({"no_private_key", [](json&, SecretInformation& s) { s.client_private_key.clear(); },
                   "private_key_from_pem error: ", true});
  cases.push_back({"garbage_private_key", [](json&, SecretInformation& s) { s.client_private_key = "-----BEGIN"; },
                   "private_key_from_pem error: ", true});
  // "AQID" decodes to the three bytes 1, 2, 3, fewer than the 12 that the record keeps. The
  // expected text comes from the conversion function itself and is compared whole.
  cases.push_back(
      {"nonce_too_short", set("nonce", "AQID"), telvo_protocol::crypt::x86::sdk_nonce_conversion("AQID").error()});
  cases.push_back({"nonce_not_base64", set("nonce", "!!!!"), "Nonce base64 format error: ", true});
  // Wrong JSON types are refused, never converted.
  cases.push_back({"sessionid_text", set("sessionid", "5"), "Field Type Error: \"sessionid\""});
  // A negative number cannot be held by the unsigned session id. It must be refused and not
  // wrapped round to a huge value.
  cases.push_back({"sessionid_negative", set("sessionid", -1), "Field Type Error: \"sessionid\""});
  cases.push_back({"sessionid_fraction", set("sessionid", 1.5), "Field Type Error: \"sessionid\""});
  cases.push_back({"session_number", set("session", 5), "Field Type Error: \"session\""});
  cases.push_back({"algorithm_bool", set("algorithm", true), "Field Type Error: \"algorithm\""});
  cases.push_back({"rkey_array", set("rkey", json::array()), "Field Type Error: \"rkey\""});
  cases.push_back({"nonce_object", set("nonce", json::object()), "Field Type Error: \"nonce\""});
  cases.push_back({"qos_version_number", set("qos-version", 7), "Field Type Error: \"qos-version\""});
  return cases;
}

// The index goes into the name because "missing" and "null" occur once per key and gtest needs
// unique names, as in 0_missing and 2_missing.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationInfoFailure, ::testing::ValuesIn(failures()),
                         [](const auto& p) { return std::to_string(p.index) + "_" + p.param.name; });

// A change to the reply that must still build, and the check to run on the record that results.
struct Success {
  const char* name;
  std::function<void(json&)> change;
  std::function<void(const RegistrationInfo&)> check;
};

class RegistrationInfoSuccess : public RegistrationInfoTest, public ::testing::WithParamInterface<Success> {};

TEST_P(RegistrationInfoSuccess, Builds) {
  json r = reply();
  GetParam().change(r);
  // The secret is a temporary that is destroyed at the end of this statement, so the check below
  // reads the record after its source is gone.
  auto info = RegistrationInfo::build_from(r, secret());
  ASSERT_TRUE(info.has_value()) << info.error();
  GetParam().check(*info);
}

// These cases mark the edge of what is accepted. An empty or blank key text gives an empty key,
// although a missing one is an error. An "ha_pop" that is absent, null or not a node leaves the
// field unset and does not fail the build. The names are unique, so no index is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationInfoSuccess,
    ::testing::Values(
        Success{"empty_rkey", [](json& r) { r["rkey"] = ""; }, [](const auto& i) { EXPECT_TRUE(i.rkey.empty()); }},
        Success{"blank_dkey", [](json& r) { r["dkey"] = "  \n"; }, [](const auto& i) { EXPECT_TRUE(i.dkey.empty()); }},
        Success{"padded_with_white_space", [](json& r) { r["rkey"] = " AQI=\n"; },
                [](const auto& i) {
                  // The surrounding white space is skipped and "AQI=" decodes to the two bytes 1
                  // and 2.
                  EXPECT_EQ(i.rkey, (std::vector<std::uint8_t>{1, 2}));
                }},
        Success{"sessionid_zero", [](json& r) { r["sessionid"] = 0; },
                [](const auto& i) { EXPECT_EQ(i.sessionid, 0u); }},
        Success{"sessionid_max", [](json& r) { r["sessionid"] = std::numeric_limits<std::uint64_t>::max(); },
                [](const auto& i) { EXPECT_EQ(i.sessionid, std::numeric_limits<std::uint64_t>::max()); }},
        Success{"ha_pop_empty_object", [](json& r) { r["ha_pop"] = json::object(); },
                [](const auto& i) { EXPECT_FALSE(i.ha_pop.has_value()); }},
        Success{"ha_pop_null", [](json& r) { r["ha_pop"] = nullptr; },
                [](const auto& i) { EXPECT_FALSE(i.ha_pop.has_value()); }},
        Success{"ha_pop_missing", [](json& r) { r.erase("ha_pop"); },
                [](const auto& i) { EXPECT_FALSE(i.ha_pop.has_value()); }},
        Success{"ha_pop_not_a_node", [](json& r) { r["ha_pop"] = "10.1.0.1"; },
                [](const auto& i) { EXPECT_FALSE(i.ha_pop.has_value()); }},
        Success{"pop_array_form",
                [](json& r) {
                  // The array form must work for "pop" as well as for "ha_pop". This one also has
                  // an IPv6 address and an empty pe, and neither may be refused.
                  r["pop"] = json::array({"::1", "10.0.0.2", "10.0.0.3", ""});
                },
                [](const auto& i) { EXPECT_EQ(i.pop.CTN, ip("::1")); }},
        Success{"extra_members",
                [](json& r) {
                  // Unknown members are ignored, even one whose name begins like a known key:
                  // "sessionid2" must not disturb the session id.
                  r["zzz"] = json::object({{"a", 1}});
                  r["sessionid2"] = "x";
                },
                [](const auto& i) { EXPECT_EQ(i.sessionid, 1234567890123ULL); }},
        Success{"plain_algorithm", [](json& r) { r["algorithm"] = "plain"; },
                [](const auto& i) { EXPECT_EQ(i.algorithm, "plain"); }}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- queue items ----

struct Answer {
  // Counts calls from either callback, so a test can tell no answer from one answer and from a
  // repeated one.
  int calls = 0;
  const char* text = reinterpret_cast<const char*>(1);  // neither null nor a text until called
  // Starts at a value that no case expects, so a length of 0 shows that the callback wrote it. The
  // status below starts as true for the same reason, since the failure answer is false.
  std::uint32_t len = 99;
  bool status = true;
};

// user_data must point to an Answer. The text pointer is stored without copying the characters, so
// the EmptyText case needs it to stay valid after the callback returns.
void on_result(void* user_data, const char* text, std::uint32_t len) {
  auto* a = static_cast<Answer*>(user_data);
  ++a->calls;
  a->text = text;
  a->len = len;
}
void on_status(void* user_data, bool status) {
  auto* a = static_cast<Answer*>(user_data);
  ++a->calls;
  a->status = status;
}

// What the callback should receive. NullText and EmptyText both come with length 0, so the pointer
// is what tells them apart.
enum class Expect { Nothing, NullText, EmptyText, False };

// The item is made by a function because it must carry the address of an Answer local to the test,
// which does not exist yet when the parameters are created.
struct Unqueued {
  std::function<vmsdk::InnerTaskContent(Answer*)> make;
  const char* name;
  Expect expect;
};

class AnswerWithFailure : public ::testing::TestWithParam<Unqueued> {};

TEST_P(AnswerWithFailure, RunsTheItemsCallbackWithTheWorkersFailure) {
  Answer answer;
  const auto item = GetParam().make(&answer);
  EXPECT_STREQ(vmsdk::task_name(item), GetParam().name);
  // Called directly on the item, with no queue or worker involved. The callback has run by the
  // time this returns, so the results can be read at once.
  vmsdk::answer_with_failure(item);
  switch (GetParam().expect) {
    case Expect::Nothing:
      EXPECT_EQ(answer.calls, 0);
      break;
    case Expect::NullText:
      EXPECT_EQ(answer.calls, 1);
      EXPECT_EQ(answer.text, nullptr);
      EXPECT_EQ(answer.len, 0u);
      break;
    case Expect::EmptyText:
      EXPECT_EQ(answer.calls, 1);
      // Fatal, so that a null pointer ends the test before its text is compared.
      ASSERT_NE(answer.text, nullptr);
      EXPECT_STREQ(answer.text, "");
      EXPECT_EQ(answer.len, 0u);
      break;
    case Expect::False:
      EXPECT_EQ(answer.calls, 1);
      EXPECT_FALSE(answer.status);
      break;
  }
}

namespace task = vmsdk::task;
// Items with on_result expect an empty text, except GetAuthentication, which expects null. Items
// with on_status expect false, and items without a callback expect no call. Connect is listed
// twice, so the index keeps the names apart: 5_Connect and 15_Connect, the second having a null
// callback.
INSTANTIATE_TEST_SUITE_P(
    EveryItem, AnswerWithFailure,
    ::testing::Values(
        Unqueued{[](Answer*) { return vmsdk::InnerTaskContent{task::FetchErrorCodes{}}; }, "FetchErrorCodes",
                 Expect::Nothing},
        Unqueued{[](Answer*) { return vmsdk::InnerTaskContent{task::Reconnect{}}; }, "Reconnect", Expect::Nothing},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::GetAuthentication{a, on_result, "u"}};
                 },
                 "GetAuthentication", Expect::NullText},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::Login{a, on_result, "u", "p", "", ""}};
                 },
                 "Login", Expect::EmptyText},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::CheckSecret{a, on_result, "u", "s"}};
                 },
                 "CheckSecret", Expect::EmptyText},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::Connect{a, on_result}};
                 },
                 "Connect", Expect::EmptyText},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::Disconnect{a, on_status}};
                 },
                 "Disconnect", Expect::False},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::SignupCodeSend{a, on_status, "g", "1"}};
                 },
                 "SignupCodeSend", Expect::False},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::SignupCodeCheck{a, on_status, "g", "1", "c"}};
                 },
                 "SignupCodeCheck", Expect::False},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::Signup{a, on_status, "g", "1", "p", "n", "c"}};
                 },
                 "Signup", Expect::False},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::ResetPasswordCodeSend{a, on_status, "u"}};
                 },
                 "ResetPasswordCodeSend", Expect::False},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::ResetPasswordCodeCheck{a, on_status, "u", "c"}};
                 },
                 "ResetPasswordCodeCheck", Expect::False},
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::NewPasswordSet{a, on_status, "u", "p"}};
                 },
                 "NewPasswordSet", Expect::False},
        Unqueued{[](Answer*) { return vmsdk::InnerTaskContent{task::SetDeviceKey{"k"}}; }, "SetDeviceKey",
                 Expect::Nothing},
        Unqueued{[](Answer*) { return vmsdk::InnerTaskContent{task::Destroy{}}; }, "Destroy", Expect::Nothing},
        // A missing callback is not called.
        Unqueued{[](Answer* a) {
                   return vmsdk::InnerTaskContent{task::Connect{a, nullptr}};
                 },
                 "Connect", Expect::Nothing}),
    [](const auto& p) { return std::to_string(p.index) + "_" + p.param.name; });

// Runs over the same parameters, but the failure is taken from the item first and given after the
// item has been destroyed.
TEST_P(AnswerWithFailure, KeptAnswerOutlivesTheItem) {
  Answer answer;
  // Declared outside the block and filled inside it, so that it outlives the item. The optional
  // allows it to start out empty.
  std::optional<vmsdk::PendingFailure> kept;
  {
    const auto item = GetParam().make(&answer);
    // The variant's index is used directly as the row number, which works as long as the table
    // follows the order of the variant's alternatives.
    EXPECT_STREQ(vmsdk::kTaskKinds[item.index()].name, GetParam().name);
    kept.emplace(item);
  }
  EXPECT_EQ(answer.calls, 0) << "keeping the answer does not give it";
  kept->answer();
  // A kept answer makes one call. For items that expect Nothing, including Connect with a null
  // callback, answer() must do nothing.
  EXPECT_EQ(answer.calls, GetParam().expect == Expect::Nothing ? 0 : 1);
}

TEST(TaskTable, EveryItemHasItsRowInItsPlace) {
  // Pins one position as a fixed number, counted from zero, so Login has to stay the fourth
  // alternative.
  EXPECT_EQ(vmsdk::kItemIndex<task::Login>, 3u);
  // Wrapping the expected name in std::string makes this compare characters and not pointers.
  EXPECT_EQ(vmsdk::kTaskKinds[vmsdk::kItemIndex<task::Login>].name, std::string("Login"));
  EXPECT_EQ(vmsdk::kTaskKinds[vmsdk::kItemIndex<task::GetAuthentication>].failure, vmsdk::FailureAnswer::NullText);
  EXPECT_EQ(vmsdk::kTaskKinds[vmsdk::kItemIndex<task::Destroy>].failure, vmsdk::FailureAnswer::None);
  // Checked at compile time, so a wrong trait stops the build instead of failing a test.
  static_assert(vmsdk::kIsWorkItem<task::Disconnect>);
  static_assert(!vmsdk::kIsWorkItem<int>);
  // Each row stores the index of its item, which must equal its position. If two rows were
  // swapped, a lookup by item.index() would use another item's name and failure answer. Each row
  // also needs a function to run.
  for (std::size_t i = 0; i < vmsdk::kTaskKinds.size(); ++i) {
    EXPECT_EQ(vmsdk::kTaskKinds[i].item_index, i);
    EXPECT_NE(vmsdk::kTaskKinds[i].run, nullptr);
  }
}

}  // namespace
