// The SDK's error list: every kind's name, display text and debug form, and the registration
// reader's texts matched by the kinds made for them.
#include "errors.hpp"
#include "work_items.hpp"

#include "telvo_protocol/common/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

using vmsdk::DeviceText;
using vmsdk::Error;
using vmsdk::ReplyKey;
using Kind = vmsdk::Error::Kind;

// One expected outcome: an error already built by its factory, with the kind, kind name and
// display text it must show. The strings are literals with static lifetime, so rows can be copied
// and returned freely.
struct Row {
  Error error;
  Kind kind;
  const char* name;
  // The full display text, including any prefix the factory puts before its argument. The debug
  // form is derived from it, so it is not listed separately.
  const char* text;
};

// Builds the table afresh on each call. The test below sees only the kinds listed here, so a new
// kind is covered once it has a row.
std::vector<Row> rows() {
  // A kind has several rows where an enum argument picks its prefix, as with BadText and
  // KeyFormat. Spacing is part of the expected text: the rkey, dkey and IpInfo texts have no space
  // after the colon, while the tkey and Pop texts have one.
  return {
      {Error::other("Invalid session"), Kind::Other, "Other", "Invalid session"},
      {Error::bad_text(DeviceText::Platform, "null pointer"), Kind::BadText, "BadText",
       "platform string error: null pointer"},
      {Error::bad_text(DeviceText::DeviceName, "invalid utf-8 sequence from index 4"), Kind::BadText, "BadText",
       "device name error: invalid utf-8 sequence from index 4"},
      {Error::bad_text(DeviceText::Uuid, "x"), Kind::BadText, "BadText", "uuid error: x"},
      {Error::bad_text(DeviceText::ClientVersion, "incomplete utf-8 byte sequence from index 1"), Kind::BadText,
       "BadText", "client_version error: incomplete utf-8 byte sequence from index 1"},
      {Error::runtime_start("Resource temporarily unavailable"), Kind::RuntimeStart, "RuntimeStart",
       "failed to build the async runtime: Resource temporarily unavailable"},
      {Error::socket_create("invalid bind address"), Kind::SocketCreate, "SocketCreate",
       "failed to create udp socket: invalid bind address"},
      {Error::nonblocking_set("Bad file descriptor"), Kind::NonblockingSet, "NonblockingSet",
       "Nonblocking set error: Bad file descriptor"},
      {Error::socket_clone("Too many open files"), Kind::SocketClone, "SocketClone",
       "try clone udp socket error: Too many open files"},
      {Error::poll_create("Too many open files"), Kind::PollCreate, "PollCreate",
       "Poll create error: Too many open files"},
      {Error::poll_register("Bad file descriptor"), Kind::PollRegister, "PollRegister",
       "poll register error: Bad file descriptor"},
      {Error::thread_start("Resource temporarily unavailable"), Kind::ThreadStart, "ThreadStart",
       "failed to start an SDK thread: Resource temporarily unavailable"},
      {Error::start_up("std::bad_alloc"), Kind::StartUp, "StartUp", "SDK start-up failed: std::bad_alloc"},
      {Error::invalid_url("leftover"), Kind::InvalidUrl, "InvalidUrl", "leftover"},
      {Error::unsupported_scheme("ftp"), Kind::UnsupportedScheme, "UnsupportedScheme",
       "scheme ftp is neither https nor http"},
      {Error::unusable_host(), Kind::UnusableHost, "UnusableHost", "the URL has no usable host"},
      {Error::missing_host(), Kind::MissingHost, "MissingHost", "the URL has no host"},
      {Error::unusable_port(), Kind::UnusablePort, "UnusablePort", "the URL's port is not usable"},
      {Error::field_not_found("pop"), Kind::FieldNotFound, "FieldNotFound", "Field Not Found: \"pop\""},
      {Error::field_type_error("sessionid"), Kind::FieldTypeError, "FieldTypeError",
       "Field Type Error: \"sessionid\""},
      {Error::key_format(ReplyKey::Rkey, "bad"), Kind::KeyFormat, "KeyFormat", "rkey format error:bad"},
      {Error::key_format(ReplyKey::Dkey, "bad"), Kind::KeyFormat, "KeyFormat", "dkey format error:bad"},
      {Error::key_format(ReplyKey::Tkey, "bad"), Kind::KeyFormat, "KeyFormat", "tkey format error: bad"},
      {Error::key_decrypt("RSA decrypt error: x"), Kind::KeyDecrypt, "KeyDecrypt", "RSA decrypt error: x"},
      {Error::nonce_conversion("Nonce length error: x"), Kind::NonceConversion, "NonceConversion",
       "Nonce length error: x"},
      {Error::pop_convert("no ip"), Kind::PopConvert, "PopConvert", "Pop Convert Error: no ip"},
      {Error::ipinfo_convert("no ip"), Kind::IpInfoConvert, "IpInfoConvert", "IpInfo Convert Error:no ip"},
  };
}

// The debug form's quoting for the rows' texts, which hold no control characters.
std::string escaped(std::string_view text) {
  // Puts a backslash before each quote or backslash and copies everything else, so Field Not
  // Found: "pop" becomes Field Not Found: \"pop\".
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST(ErrorList, EveryKindHasItsNameTextAndDebugForm) {
  for (const auto& row : rows()) {
    // The expectations carry on after a failure, so the trace tells which row a message belongs
    // to.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(vmsdk::kind_name(row.kind), row.name);
    // Display has three routes, to_string, fmt's plain format and the stream operator, and they
    // must agree to the character.
    EXPECT_EQ(to_string(row.error), row.text);
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
    std::ostringstream printed;
    printed << row.error;
    EXPECT_EQ(printed.str(), row.text);
    // The debug form is the kind's name around the quoted display text, prefix included:
    // InvalidUrl("leftover") for the leftover row.
    EXPECT_EQ(fmt::format("{:?}", row.error), std::string(row.name) + "(\"" + escaped(row.text) + "\")");
  }
}

TEST(ErrorList, DebugFormOfTheEngineKindsIsUnchanged) {
  EXPECT_EQ(fmt::format("{:?}", Error::other("Invalid session")), "Other(\"Invalid session\")");
  // The expected string is written out by hand, so this checks the quoting without relying on
  // escaped(). The argument a"b gets its prefix first and is then quoted as a whole.
  EXPECT_EQ(fmt::format("{:?}", Error::bad_text(DeviceText::Uuid, "a\"b")), "BadText(\"uuid error: a\\\"b\")");
}

TEST(ErrorList, KindsCompareApartFromTheirTexts) {
  // Both sides display the same text, so only the kind can make them unequal.
  EXPECT_NE(Error::other("the URL has no host"), Error::missing_host());
  EXPECT_EQ(Error::missing_host(), Error::missing_host());
}

// The registration reader still returns its texts; the kinds made for it must give them exactly.
TEST(ErrorList, RegistrationReaderTextsAreTheKindsTexts) {
  using nlohmann::json;
  const vmsdk::SecretInformation secret;
  struct Case {
    const char* what;
    json reply;
    Error expected;
  };
  // The character @ is outside the base64 alphabet, so decoding fails. The decoder's own message
  // then goes into the expected rkey error, which keeps its wording from being repeated here.
  const auto bad_base64 = telvo_protocol::base64::decode_block("@@@@");
  // The cases below read error(), which needs a failed decode.
  ASSERT_FALSE(bad_base64.has_value());
  // Each reply gets one step further than the one before, which pins the order of the checks: the
  // empty object lacks session too, yet sessionid is the field reported. It is spelled
  // json::object() because json{} would be null.
  const std::vector<Case> cases = {
      {"nothing", json::object(), Error::field_not_found("sessionid")},
      {"text session id", json{{"sessionid", "7"}}, Error::field_type_error("sessionid")},
      {"no session", json{{"sessionid", 7}}, Error::field_not_found("session")},
      {"number algorithm", json{{"sessionid", 7}, {"session", "s"}, {"algorithm", 1}},
       Error::field_type_error("algorithm")},
      {"bad rkey", json{{"sessionid", 7}, {"session", "s"}, {"algorithm", "chacha20"}, {"rkey", "@@@@"}},
       Error::key_format(ReplyKey::Rkey, bad_base64.error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = vmsdk::RegistrationInfo::build_from(c.reply, secret);
    // Reading error() needs a failed build; an unexpected success ends the whole test, leaving
    // later cases unrun.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), c.expected);
  }
}

}  // namespace
