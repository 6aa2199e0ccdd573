/*
 * Checks how account reply JSON is read into `DeviceConfig` and `CloudNetworkConfig` records, or
 * refused with a `ReadError` that carries a kind, a path and a message. Two base replies hold good
 * values, and many tests read a copy with a single member changed or removed, so that the expected
 * outcome can be traced to that one change. Good reads are compared with hand-built records,
 * failed ones with the kind, the path and often the exact message, so rewording an error text
 * breaks tests here. The tests share only constant text and build their own JSON values, so their
 * order doesn't matter.
 */
#include "core_daemon/codec/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using telvo_gui::core_daemon::message::address_v4;
using telvo_gui::core_daemon::message::CloudNetworkConfig;
using telvo_gui::core_daemon::message::DeviceConfig;
using telvo_gui::core_daemon::message::DHCP;
using telvo_gui::core_daemon::message::IPInfo;
using telvo_gui::core_daemon::message::Ipv4Network;
using telvo_gui::core_daemon::message::POP;
using telvo_gui::core_daemon::message::read_cloud_network_config;
using telvo_gui::core_daemon::message::read_device_config;
using telvo_gui::core_daemon::message::ReadError;
using telvo_gui::core_daemon::message::ReadErrorKind;

// Parses with exceptions turned off, so malformed text gives a discarded value instead of a throw.
// The check is an `EXPECT` because the `ASSERT` macros need a function that returns `void`; after
// a failure the caller still goes on with the discarded value.
json parse(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "test input is not JSON: " << text;
  return value;
}

// Throws if `text` is not an IPv4 address, so pass it only text that is known to be good.
address_v4 ip(const char* text) {
  return boost::asio::ip::make_address_v4(text);
}

// Takes the address and the prefix length apart, so an expected network is built without going
// through the CIDR reading that is under test.
Ipv4Network net(const char* text, std::uint8_t length) {
  return Ipv4Network{ip(text), length};
}

// Turns a kind into text so that a failed comparison prints a name instead of a raw enum value.
// Give a new kind its own case: two kinds that both fell through to "?" would compare as equal.
const char* kind_name(ReadErrorKind kind) {
  switch (kind) {
    case ReadErrorKind::InvalidType:
      return "InvalidType";
    case ReadErrorKind::InvalidValue:
      return "InvalidValue";
    case ReadErrorKind::InvalidLength:
      return "InvalidLength";
    case ReadErrorKind::MissingField:
      return "MissingField";
    case ReadErrorKind::InvalidAddress:
      return "InvalidAddress";
    case ReadErrorKind::InvalidNetwork:
      return "InvalidNetwork";
  }
  return "?";
}

// ---- well-formed replies ----------------------------------------------------------------------

// The members are written out of key order on purpose: the reply text's order plays no part.
constexpr const char* kLoginReply = R"({
  "username": "ada", "secret": "s-123", "pubkey": "-----BEGIN KEY-----", "ok": true, "name": "Ada L",
  "ipinfo": {"Region": "Shenzhen", "Province": "Guangdong", "ISP": "CUN", "IP": "198.51.100.20", "Country": "CN"},
  "department": "Ops", "autologin": true
})";

// The members stand in the order the array form uses, which for this record is the reverse of key
// order. `sessionid` is 2^64 - 1, the largest value it can take, which neither a signed 64-bit
// integer nor a double can hold exactly. The last entry in each list has no prefix length and is
// expected as a /32.
constexpr const char* kConnectReply = R"({
  "sessionid": 18446744073709551615,
  "routes": ["10.0.0.0/8", "172.16.0.0/12", "100.64.1.1"],
  "pop": {"CMN": "192.0.2.1", "CTN": "192.0.2.2", "CUN": "192.0.2.3", "name": "pop-sz-1", "pe": "pe-7"},
  "ok": true,
  "mtu": 1400,
  "ipinfo": {"Country": "CN", "IP": "198.51.100.20", "ISP": "CUN", "Province": "Guangdong", "Region": "Shenzhen"},
  "exclude-routes": ["203.0.113.0/24", "198.51.100.7"],
  "dns": "10.8.0.53",
  "dhcp": {"cidr": "10.8.0.0/16", "gateway": "10.8.0.1", "ip": "10.8.3.4"}
})";

// Shared by both expected records, so the "ipinfo" values in the two base replies must stay the
// same.
IPInfo expected_ipinfo() {
  return IPInfo{"CN", ip("198.51.100.20"), "CUN", "Guangdong", "Shenzhen"};
}

// Filled by position: autologin, department, ipinfo, name, ok, pubkey, secret, username. Several
// neighbours have the same type, so a swapped pair would still compile.
DeviceConfig expected_login() {
  return DeviceConfig{true, "Ops", expected_ipinfo(), "Ada L", true, "-----BEGIN KEY-----", "s-123", "ada"};
}

// Mirrors `kConnectReply` value for value; change the two together. Members are set by name here,
// so this record doesn't depend on the declaration order that the array form relies on.
CloudNetworkConfig expected_connect() {
  CloudNetworkConfig c;
  c.sessionid = 18446744073709551615ull;
  c.routes = {net("10.0.0.0", 8), net("172.16.0.0", 12), net("100.64.1.1", 32)};
  c.pop = POP{ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3"), "pop-sz-1", "pe-7"};
  c.ok = true;
  c.mtu = 1400;
  c.ipinfo = expected_ipinfo();
  c.exclude_routes = {net("203.0.113.0", 24), net("198.51.100.7", 32)};
  c.dns = ip("10.8.0.53");
  c.dhcp = DHCP{net("10.8.0.0", 16), ip("10.8.0.1"), ip("10.8.3.4")};
  return c;
}

// The base reply with the value at a JSON pointer replaced (or added).
json with(const char* base, const char* pointer, json value) {
  // Parsed anew on each call, so no change carries over from one case to the next.
  json reply = parse(base);
  // The pointer can reach into nested values: "/dhcp/ip" sets the member "ip" of "dhcp", and
  // "/routes/0" replaces the first list element.
  reply[json::json_pointer(pointer)] = std::move(value);
  return reply;
}

// `key` is a plain top-level name, not a JSON pointer. The erase count is checked because a
// misspelled key would leave the reply whole, and the test would then fail for a misleading
// reason.
json without(const char* base, const char* key) {
  json reply = parse(base);
  EXPECT_EQ(reply.erase(key), 1u) << key;
  return reply;
}

TEST(ReadDeviceConfig, ReadsEveryMemberOfTheObjectForm) {
  const auto got = read_device_config(parse(kLoginReply));
  ASSERT_TRUE(got) << got.error().message;
  // The whole record is compared, so a value that lands in the wrong member shows up as well as
  // one that is lost.
  EXPECT_EQ(*got, expected_login());
}

TEST(ReadDeviceConfig, ReadsTheArrayFormWithNestedRecordsInEitherForm) {
  // Both the reply and its "ipinfo" are arrays here, with the values in declaration order.
  const auto by_position = read_device_config(parse(R"([true, "Ops",
      ["CN", "198.51.100.20", "CUN", "Guangdong", "Shenzhen"], "Ada L", true, "-----BEGIN KEY-----", "s-123", "ada"])"));
  ASSERT_TRUE(by_position) << by_position.error().message;
  EXPECT_EQ(*by_position, expected_login());

  // Now the outer record is an object and only "ipinfo" is an array, so the form is chosen per
  // record and not once for the whole reply.
  const auto mixed = read_device_config(
      with(kLoginReply, "/ipinfo", parse(R"(["CN", "198.51.100.20", "CUN", "Guangdong", "Shenzhen"])")));
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(*mixed, expected_login());
}

TEST(ReadDeviceConfig, IgnoresExtraMembers) {
  // Unknown keys that sort before, between and after the record's keys, with values no member
  // would take, and a near-miss key in another case.
  json reply = parse(kLoginReply);
  // JSON objects iterate in sorted key order, so the position of a stray key matters to code that
  // walks them. "AAA" comes before "autologin", "nameX" falls between "name" and "ok", and "zzz"
  // follows "username".
  reply["AAA"] = nullptr;
  reply["nameX"] = json::array({1, 2, 3});
  reply["zzz"] = parse(R"({"secret": 5, "ipinfo": "x"})");
  reply["Secret"] = 17;
  // Nested records skip strange keys too: the lowercase "ip" holds a boolean, yet "IP" is still
  // the member that gets read.
  reply["ipinfo"]["ip"] = false;
  const auto got = read_device_config(std::move(reply));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, expected_login());
}

TEST(ReadDeviceConfig, TakesTextsAndBooleansUnchanged) {
  json reply = parse(kLoginReply);
  reply["autologin"] = false;
  reply["ok"] = false;
  reply["name"] = "";
  // The blanks at both ends must survive, as texts are not trimmed.
  reply["department"] = " padded ";
  // The length 10 is given because the text has a NUL inside: without it the string would end
  // after the five characters before the NUL. The last three bytes are one UTF-8 character, and
  // the quote and the backslash must come through as they are.
  reply["username"] = std::string("a\"b\\c\0d\xE5\xB9\xBF", 10);
  const auto got = read_device_config(std::move(reply));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->autologin);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->name, "");
  EXPECT_EQ(got->department, " padded ");
  EXPECT_EQ(got->username, std::string("a\"b\\c\0d\xE5\xB9\xBF", 10));
}

TEST(ReadCloudNetworkConfig, ReadsEveryMemberOfTheObjectForm) {
  const auto got = read_cloud_network_config(parse(kConnectReply));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, expected_connect());
  // The mask is derived from the prefix length: 16 leading one bits give 255.255.0.0.
  EXPECT_EQ(got->dhcp.cidr.netmask(), ip("255.255.0.0"));
}

TEST(ReadCloudNetworkConfig, ReadsTheArrayFormByDeclarationOrder) {
  // "pop" and "dhcp" are arrays while "ipinfo" stays an object, so the two forms also mix below an
  // outer array.
  const auto got = read_cloud_network_config(parse(R"([
    18446744073709551615,
    ["10.0.0.0/8", "172.16.0.0/12", "100.64.1.1"],
    ["192.0.2.1", "192.0.2.2", "192.0.2.3", "pop-sz-1", "pe-7"],
    true,
    1400,
    {"Country": "CN", "IP": "198.51.100.20", "ISP": "CUN", "Province": "Guangdong", "Region": "Shenzhen"},
    ["203.0.113.0/24", "198.51.100.7"],
    "10.8.0.53",
    ["10.8.0.0/16", "10.8.0.1", "10.8.3.4"]
  ])"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, expected_connect());
}

TEST(ReadCloudNetworkConfig, EachNestedRecordTakesEitherFormOnItsOwn) {
  struct Case {
    const char* pointer;
    const char* value;
  };
  const Case cases[] = {
      {"/pop", R"(["192.0.2.1", "192.0.2.2", "192.0.2.3", "pop-sz-1", "pe-7"])"},
      {"/ipinfo", R"(["CN", "198.51.100.20", "CUN", "Guangdong", "Shenzhen"])"},
      {"/dhcp", R"(["10.8.0.0/16", "10.8.0.1", "10.8.3.4"])"},
  };
  // One record at a time is switched to the array form while the others stay objects, and the
  // result must equal the plain object read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const auto got = read_cloud_network_config(with(kConnectReply, c.pointer, parse(c.value)));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, expected_connect());
  }
}

// A reply with "ok" set to false still reads as a success. The reader only passes the flag on, so
// code that cares about it has to look at `ok` itself.
TEST(ReadCloudNetworkConfig, DoesNotJudgeOk) {
  const auto got = read_cloud_network_config(with(kConnectReply, "/ok", false));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->ok);
}

TEST(ReadCloudNetworkConfig, ListsOfNetworksKeepTheirOrderAndMayBeEmpty) {
  json reply = parse(kConnectReply);
  reply["routes"] = json::array();
  reply["exclude-routes"] = json::array({"192.168.0.0/16", "10.0.0.0/8", "192.168.0.0/16"});
  const auto got = read_cloud_network_config(std::move(reply));
  ASSERT_TRUE(got) << got.error().message;
  // An empty list is a valid value, unlike an absent "routes" key, which is a missing field.
  EXPECT_TRUE(got->routes.empty());
  EXPECT_EQ(got->exclude_routes,
            (std::vector<Ipv4Network>{net("192.168.0.0", 16), net("10.0.0.0", 8), net("192.168.0.0", 16)}));
}

// ---- failures -------------------------------------------------------------------------------

struct FailCase {
  // Only labels the case in test output; it plays no part in the comparison.
  const char* name;
  json reply;
  ReadErrorKind kind;
  // Where the fault lies: keys joined by dots, list or array positions in brackets, as in
  // "dhcp.ip", "routes[1]" or "[8][2]". It is empty when the fault concerns the reply as a whole.
  const char* path;
  // The complete text, compared exactly. When `path` is not empty the message starts with it,
  // followed by a colon and a blank.
  const char* message;
};

// Compares kind, path and message of a failed login read.
void expect_failure(const FailCase& c, const telvo_protocol::expected<DeviceConfig, ReadError>& got) {
  // The `ASSERT` leaves only this function, so a caller's loop goes on to its next case. It must
  // come first, because the lines below read `error()`, which a successful result doesn't have.
  ASSERT_FALSE(got) << c.name;
  EXPECT_STREQ(kind_name(got.error().kind), kind_name(c.kind));
  EXPECT_EQ(got.error().path, c.path);
  EXPECT_EQ(got.error().message, c.message);
}

// The same checks for the other record, as the success type is part of the result type. Keep both
// overloads in step.
void expect_failure(const FailCase& c, const telvo_protocol::expected<CloudNetworkConfig, ReadError>& got) {
  ASSERT_FALSE(got) << c.name;
  EXPECT_STREQ(kind_name(got.error().kind), kind_name(c.kind));
  EXPECT_EQ(got.error().path, c.path);
  EXPECT_EQ(got.error().message, c.message);
}

TEST(ReadDeviceConfig, MissingMembersAreNamed) {
  for (const char* key : {"autologin", "department", "ipinfo", "name", "ok", "pubkey", "secret", "username"}) {
    SCOPED_TRACE(key);
    const auto got = read_device_config(without(kLoginReply, key));
    // Unlike in `expect_failure`, an `ASSERT` in a test body ends the whole test, so a failure
    // here also skips the remaining keys.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ReadErrorKind::MissingField);
    // The path names the record that lacks the key, not the key itself, so it is empty for a
    // top-level member.
    EXPECT_EQ(got.error().path, "");
    EXPECT_EQ(got.error().message, std::string("missing field `") + key + "`");
  }
  // Several absent: the first in declaration order is named.
  json reply = without(kLoginReply, "username");
  // "ok" is declared before "username" and is the one reported. In this record declaration order
  // and key order agree; `FirstFaultDecidesTheError` has a case where they differ.
  reply.erase("ok");
  const auto got = read_device_config(std::move(reply));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "missing field `ok`");
}

TEST(ReadDeviceConfig, LoginReplyWithoutItsSecretIsRefused) {
  // What the SDK hands over when "autologin" is not true: the secret has been taken out.
  json reply = without(kLoginReply, "secret");
  // A false "autologin" doesn't excuse the missing secret: the read fails instead of returning a
  // record with an empty `secret`.
  reply["autologin"] = false;
  const auto got = read_device_config(std::move(reply));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "missing field `secret`");
}

TEST(ReadCloudNetworkConfig, MissingMembersAreNamed) {
  for (const char* key : {"sessionid", "routes", "pop", "ok", "mtu", "ipinfo", "exclude-routes", "dns", "dhcp"}) {
    SCOPED_TRACE(key);
    const auto got = read_cloud_network_config(without(kConnectReply, key));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ReadErrorKind::MissingField);
    EXPECT_EQ(got.error().path, "");
    EXPECT_EQ(got.error().message, std::string("missing field `") + key + "`");
  }
  struct Nested {
    const char* record;
    const char* key;
  };
  // Every key of the three nested records is removed in turn while the rest of the reply stays
  // good.
  for (const auto& n : {Nested{"ipinfo", "Country"}, Nested{"ipinfo", "IP"}, Nested{"ipinfo", "ISP"},
                        Nested{"ipinfo", "Province"}, Nested{"ipinfo", "Region"}, Nested{"pop", "CMN"},
                        Nested{"pop", "CTN"}, Nested{"pop", "CUN"}, Nested{"pop", "name"}, Nested{"pop", "pe"},
                        Nested{"dhcp", "cidr"}, Nested{"dhcp", "gateway"}, Nested{"dhcp", "ip"}}) {
    SCOPED_TRACE(std::string(n.record) + "." + n.key);
    json reply = parse(kConnectReply);
    // Checks that the key was really there to remove; otherwise the reply would read well and the
    // case would prove nothing.
    ASSERT_EQ(reply[n.record].erase(n.key), 1u);
    const auto got = read_cloud_network_config(std::move(reply));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ReadErrorKind::MissingField);
    // Here the path is the nested record, for example "ipinfo" for a missing "Country", and the
    // message repeats it as a prefix.
    EXPECT_EQ(got.error().path, n.record);
    EXPECT_EQ(got.error().message, std::string(n.record) + ": missing field `" + n.key + "`");
  }
}

TEST(ReadCloudNetworkConfig, KeysMatchExactlyIncludingCase) {
  // "ip" is DHCP's key, not IPInfo's: inside "ipinfo" it is an unknown key, skipped.
  json reply = parse(kConnectReply);
  reply["ipinfo"].erase("IP");
  // Both misspelled keys hold a good address, so the spelling alone can make the read fail.
  reply["ipinfo"]["ip"] = "198.51.100.20";
  reply["ipinfo"]["Ip"] = "198.51.100.20";
  const auto got = read_cloud_network_config(std::move(reply));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "ipinfo: missing field `IP`");

  // The reverse case: "dhcp" wants the lowercase key, so "IP" doesn't stand in for it.
  json upper = parse(kConnectReply);
  upper["dhcp"].erase("ip");
  upper["dhcp"]["IP"] = "10.8.3.4";
  const auto got_upper = read_cloud_network_config(std::move(upper));
  ASSERT_FALSE(got_upper);
  EXPECT_EQ(got_upper.error().message, "dhcp: missing field `ip`");
}

TEST(ReadCloudNetworkConfig, FirstFaultDecidesTheError) {
  const std::vector<FailCase> cases = {
      // Missing members are reported in declaration order, which is not key order here.
      {"missing in declaration order",
       [] {
         // "dhcp", "mtu" and "sessionid" are all absent. Key order would name "dhcp", but
         // "sessionid" is declared first and is the one reported.
         json r = without(kConnectReply, "dhcp");
         r.erase("sessionid");
         r.erase("mtu");
         return r;
       }(),
       ReadErrorKind::MissingField, "", "missing field `sessionid`"},
      // Object members are converted in ascending key order, whatever the text's order.
      {"object: bad members in key order",
       [] {
         // Both "sessionid" and "dhcp.ip" have the wrong type. "dhcp" sorts before "sessionid", so
         // its fault is met first although it is declared last.
         json r = with(kConnectReply, "/sessionid", "1");
         r["dhcp"]["ip"] = 7;
         return r;
       }(),
       ReadErrorKind::InvalidType, "dhcp.ip", "dhcp.ip: invalid type: integer, expected an IPv4 address string"},
      {"object: a bad member beats a missing one",
       [] {
         // "dhcp" is absent and "routes" is a string. The members that are present are converted
         // before absent ones are reported, so the bad "routes" wins.
         json r = without(kConnectReply, "dhcp");
         r["routes"] = "10.0.0.0/8";
         return r;
       }(),
       ReadErrorKind::InvalidType, "routes", "routes: invalid type: string, expected an array of IPv4 networks"},
      {"object: first bad list element", with(kConnectReply, "/routes", json::array({"10.0.0.0/8", "10.0.0.1/8", 5})),
       ReadErrorKind::InvalidNetwork, "routes[1]",
       "routes[1]: invalid IPv4 network: the address has bits set beyond the prefix length"},
      // The array form converts by position.
      {"array: bad members in position order",
       parse(R"(["1", [], [], true, 1400, [], [], "10.8.0.53", [7, "10.8.0.1", "10.8.3.4"]])"),
       ReadErrorKind::InvalidType, "[0]", "[0]: invalid type: string, expected an unsigned 64-bit integer"},
      {"array: nested array positions", parse(R"([1, [], ["192.0.2.1", "192.0.2.2", "192.0.2.3", "n", "p"], true, 1400,
                 ["CN", "198.51.100.20", "CUN", "G", "S"], [], "10.8.0.53", ["10.8.0.0/16", "10.8.0.1", "10.8.3.04"]])"),
       ReadErrorKind::InvalidAddress, "[8][2]",
       "[8][2]: invalid IPv4 address: expected four decimal numbers from 0 to 255 joined by dots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(c, read_cloud_network_config(c.reply));
  }
}

TEST(AccountReplyRecords, RecordsOfTheWrongKindOrLength) {
  // A C++ string in the reply column becomes a JSON string, so the first case is a string that
  // merely contains JSON text, and it is not parsed a second time. In the wrong-length cases the
  // elements present are good, so only the count can fail. Too few elements names the struct and
  // the count it needs; too many gives "expected fewer elements in array".
  const std::vector<FailCase> connect = {
      {"reply is a string", "{\"dns\":\"10.8.0.53\"}", ReadErrorKind::InvalidType, "",
       "invalid type: string, expected struct CloudNetworkConfig"},
      {"reply is null", nullptr, ReadErrorKind::InvalidType, "",
       "invalid type: null, expected struct CloudNetworkConfig"},
      {"reply is a number", 3, ReadErrorKind::InvalidType, "",
       "invalid type: integer, expected struct CloudNetworkConfig"},
      {"reply is a boolean", true, ReadErrorKind::InvalidType, "",
       "invalid type: boolean, expected struct CloudNetworkConfig"},
      {"reply array too short", parse(R"([1, [], ["192.0.2.1", "192.0.2.2", "192.0.2.3", "n", "p"]])"),
       ReadErrorKind::InvalidLength, "", "invalid length 3, expected struct CloudNetworkConfig with 9 elements"},
      {"reply array empty", json::array(), ReadErrorKind::InvalidLength, "",
       "invalid length 0, expected struct CloudNetworkConfig with 9 elements"},
      {"reply array too long", parse(R"([1, [], ["192.0.2.1", "192.0.2.2", "192.0.2.3", "n", "p"], true, 1400,
                 ["CN", "198.51.100.20", "CUN", "G", "S"], [], "10.8.0.53", ["10.8.0.0/16", "10.8.0.1", "10.8.3.4"], 0])"),
       ReadErrorKind::InvalidLength, "", "invalid length 10, expected fewer elements in array"},
      {"dhcp with two elements", with(kConnectReply, "/dhcp", json::array({"10.8.0.0/16", "10.8.0.1"})),
       ReadErrorKind::InvalidLength, "dhcp", "dhcp: invalid length 2, expected struct DHCP with 3 elements"},
      {"dhcp with four elements",
       with(kConnectReply, "/dhcp", json::array({"10.8.0.0/16", "10.8.0.1", "10.8.3.4", "10.8.3.5"})),
       ReadErrorKind::InvalidLength, "dhcp", "dhcp: invalid length 4, expected fewer elements in array"},
      {"pop with four elements", with(kConnectReply, "/pop", json::array({"192.0.2.1", "192.0.2.2", "192.0.2.3", "n"})),
       ReadErrorKind::InvalidLength, "pop", "pop: invalid length 4, expected struct POP with 5 elements"},
      {"ipinfo with six elements",
       with(kConnectReply, "/ipinfo", json::array({"CN", "198.51.100.20", "CUN", "G", "S", "extra"})),
       ReadErrorKind::InvalidLength, "ipinfo", "ipinfo: invalid length 6, expected fewer elements in array"},
      {"dhcp is a string", with(kConnectReply, "/dhcp", "10.8.0.0/16"), ReadErrorKind::InvalidType, "dhcp",
       "dhcp: invalid type: string, expected struct DHCP"},
      {"pop is null", with(kConnectReply, "/pop", nullptr), ReadErrorKind::InvalidType, "pop",
       "pop: invalid type: null, expected struct POP"},
      {"ipinfo is a number", with(kConnectReply, "/ipinfo", 1.5), ReadErrorKind::InvalidType, "ipinfo",
       "ipinfo: invalid type: floating point number, expected struct IPInfo"},
  };
  for (const auto& c : connect) {
    SCOPED_TRACE(c.name);
    expect_failure(c, read_cloud_network_config(c.reply));
  }

  // An empty "ipinfo" object and a short "ipinfo" array fail differently: the object lacks its
  // first declared key, `Country`, while the array has the wrong length.
  const std::vector<FailCase> login = {
      {"reply is a string", "x", ReadErrorKind::InvalidType, "", "invalid type: string, expected struct DeviceConfig"},
      {"reply array too short", parse(R"([true, "Ops"])"), ReadErrorKind::InvalidLength, "",
       "invalid length 2, expected struct DeviceConfig with 8 elements"},
      {"reply array too long",
       parse(R"([true, "Ops", ["CN", "198.51.100.20", "CUN", "G", "S"], "Ada", true, "k", "s", "ada", null])"),
       ReadErrorKind::InvalidLength, "", "invalid length 9, expected fewer elements in array"},
      {"ipinfo is an empty object", with(kLoginReply, "/ipinfo", json::object()), ReadErrorKind::MissingField, "ipinfo",
       "ipinfo: missing field `Country`"},
      {"ipinfo array too short", with(kLoginReply, "/ipinfo", json::array({"CN"})), ReadErrorKind::InvalidLength,
       "ipinfo", "ipinfo: invalid length 1, expected struct IPInfo with 5 elements"},
  };
  for (const auto& c : login) {
    SCOPED_TRACE(c.name);
    expect_failure(c, read_device_config(c.reply));
  }
}

// Every member given a value of a kind it does not take.
TEST(AccountReplyRecords, MembersOfTheWrongType) {
  struct Case {
    // A JSON pointer for `with`; `path` gives the same place in the notation of the error, so
    // "/routes/0" becomes "routes[0]".
    const char* pointer;
    json value;
    const char* path;
    // Only the words that follow "expected " in the message. The message also names the type it
    // found, which these cases leave unchecked.
    const char* expected_what;
  };
  // Nothing is converted to fit: 1 is not a boolean, 5 is not a string, and the text "true" is not
  // a boolean either. A null member counts as a wrong type, not as a missing field.
  const std::vector<Case> login = {
      {"/autologin", "true", "autologin", "a boolean"},
      {"/autologin", 1, "autologin", "a boolean"},
      {"/department", nullptr, "department", "a string"},
      {"/name", json::array({"Ada"}), "name", "a string"},
      {"/ok", nullptr, "ok", "a boolean"},
      {"/pubkey", 5, "pubkey", "a string"},
      {"/secret", json::object(), "secret", "a string"},
      {"/username", false, "username", "a string"},
      {"/ipinfo/Country", 1, "ipinfo.Country", "a string"},
      {"/ipinfo/IP", 3232235777u, "ipinfo.IP", "an IPv4 address string"},
      {"/ipinfo/ISP", nullptr, "ipinfo.ISP", "a string"},
      {"/ipinfo/Province", true, "ipinfo.Province", "a string"},
      {"/ipinfo/Region", json::array(), "ipinfo.Region", "a string"},
  };
  for (const auto& c : login) {
    SCOPED_TRACE(c.pointer);
    const auto got = read_device_config(with(kLoginReply, c.pointer, c.value));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ReadErrorKind::InvalidType);
    EXPECT_EQ(got.error().path, c.path);
    EXPECT_NE(got.error().message.find(std::string("expected ") + c.expected_what), std::string::npos)
        << got.error().message;
  }

  // 7.0 is refused although its value is whole, because it is held as floating point. A single
  // network given as a string is not taken for a list of one.
  const std::vector<Case> connect = {
      {"/sessionid", "7", "sessionid", "an unsigned 64-bit integer"},
      {"/sessionid", 7.0, "sessionid", "an unsigned 64-bit integer"},
      {"/routes", "10.0.0.0/8", "routes", "an array of IPv4 networks"},
      {"/routes", json::object({{"a", "10.0.0.0/8"}}), "routes", "an array of IPv4 networks"},
      {"/routes/0", 10, "routes[0]", "an IPv4 network string"},
      {"/routes/0", json::array({"10.0.0.0", 8}), "routes[0]", "an IPv4 network string"},
      {"/ok", "true", "ok", "a boolean"},
      {"/mtu", "1400", "mtu", "an unsigned 32-bit integer"},
      {"/mtu", true, "mtu", "an unsigned 32-bit integer"},
      {"/exclude-routes", nullptr, "exclude-routes", "an array of IPv4 networks"},
      {"/exclude-routes/1", nullptr, "exclude-routes[1]", "an IPv4 network string"},
      {"/dns", json::array({"10.8.0.53"}), "dns", "an IPv4 address string"},
      {"/dns", 168296501, "dns", "an IPv4 address string"},
      {"/pop/CMN", nullptr, "pop.CMN", "an IPv4 address string"},
      {"/pop/CTN", 1, "pop.CTN", "an IPv4 address string"},
      {"/pop/CUN", json::object(), "pop.CUN", "an IPv4 address string"},
      {"/pop/name", 1, "pop.name", "a string"},
      {"/pop/pe", false, "pop.pe", "a string"},
      {"/ipinfo/IP", nullptr, "ipinfo.IP", "an IPv4 address string"},
      {"/dhcp/cidr", 16, "dhcp.cidr", "an IPv4 network string"},
      {"/dhcp/gateway", nullptr, "dhcp.gateway", "an IPv4 address string"},
      {"/dhcp/ip", json::array(), "dhcp.ip", "an IPv4 address string"},
  };
  for (const auto& c : connect) {
    SCOPED_TRACE(c.pointer);
    const auto got = read_cloud_network_config(with(kConnectReply, c.pointer, c.value));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ReadErrorKind::InvalidType);
    EXPECT_EQ(got.error().path, c.path);
    EXPECT_NE(got.error().message.find(std::string("expected ") + c.expected_what), std::string::npos)
        << got.error().message;
  }
}

// Numbers as the reply text writes them: only plain non-negative integers within range count.
TEST(ReadCloudNetworkConfig, UnsignedIntegers) {
  struct Case {
    const char* member;
    const char* number;  // JSON text
    // Decides which of the next two fields is compared: `value` for a good number, `kind` for a
    // refused one. The other is just a filler.
    bool ok;
    std::uint64_t value;
    ReadErrorKind kind;
  };
  // A number written with a point or an exponent is of the wrong type even if it is whole, such as
  // 1400.0 or 1e3. An integer outside the range is a wrong value: "mtu" takes 4294967295, which is
  // 2^32 - 1, but not 4294967296. For "sessionid", 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer can hold.
  const Case cases[] = {
      {"mtu", "1400", true, 1400, {}},
      {"mtu", "0", true, 0, {}},
      {"mtu", "4294967295", true, 4294967295u, {}},
      {"mtu", "-0", true, 0, {}},
      {"mtu", "1400.0", false, 0, ReadErrorKind::InvalidType},
      {"mtu", "1e3", false, 0, ReadErrorKind::InvalidType},
      {"mtu", "14E2", false, 0, ReadErrorKind::InvalidType},
      {"mtu", "-1", false, 0, ReadErrorKind::InvalidValue},
      {"mtu", "4294967296", false, 0, ReadErrorKind::InvalidValue},
      {"mtu", "18446744073709551615", false, 0, ReadErrorKind::InvalidValue},
      {"mtu", "\"1400\"", false, 0, ReadErrorKind::InvalidType},
      {"sessionid", "0", true, 0, {}},
      {"sessionid", "18446744073709551615", true, 18446744073709551615ull, {}},
      {"sessionid", "9223372036854775808", true, 9223372036854775808ull, {}},
      {"sessionid", "-1", false, 0, ReadErrorKind::InvalidValue},
      {"sessionid", "-9223372036854775808", false, 0, ReadErrorKind::InvalidValue},
      // Beyond 64 bits the JSON value can only hold it as floating point.
      {"sessionid", "18446744073709551616", false, 0, ReadErrorKind::InvalidType},
      {"sessionid", "5.0", false, 0, ReadErrorKind::InvalidType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.number);
    json reply = parse(kConnectReply);
    // The number goes through the JSON parser so that its written form decides how it is stored. A
    // C++ literal would fix the type beforehand and lose the difference between 1400 and 1400.0.
    reply[c.member] = parse(c.number);
    const auto got = read_cloud_network_config(std::move(reply));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      // `mtu` is widened to 64 bits so both branches have one type. A row for another member would
      // need its own branch here, as everything but "mtu" is compared with `sessionid`.
      EXPECT_EQ(std::string_view(c.member) == "mtu" ? std::uint64_t{got->mtu} : got->sessionid, c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_STREQ(kind_name(got.error().kind), kind_name(c.kind));
      EXPECT_EQ(got.error().path, c.member);
    }
  }
}

TEST(ReadCloudNetworkConfig, IntegersBuiltInCodeAsSigned) {
  // A JSON value built in code (not parsed) holds small integers as signed.
  json reply = parse(kConnectReply);
  // The parser stores non-negative integers as unsigned, so the parsed replies in the other tests
  // don't reach the signed form of an ordinary positive number.
  reply["mtu"] = std::int64_t{1280};
  reply["sessionid"] = std::int64_t{42};
  // Passed without a move, because `reply` is changed and read again below.
  const auto got = read_cloud_network_config(reply);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->mtu, 1280u);
  EXPECT_EQ(got->sessionid, 42u);

  reply["mtu"] = std::int64_t{-1280};
  const auto negative = read_cloud_network_config(reply);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "mtu: invalid value: negative integer, expected an unsigned 32-bit integer");

  // This is 2^32, one above the largest value that fits. It fails with the same kind of message as
  // a negative number but a different reason, and neither text repeats the number.
  reply["mtu"] = std::int64_t{4294967296};
  const auto large = read_cloud_network_config(reply);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "mtu: invalid value: integer too large, expected an unsigned 32-bit integer");
}

TEST(ReadCloudNetworkConfig, AddressesInStrictDottedDecimal) {
  struct Case {
    // A `std::string` and not a `const char*`, so that the row with a NUL keeps all its 10
    // characters: nine of a good address and the NUL that must make it invalid.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"10.8.0.53", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"1.20.100.0", true},
      {"10.8.0.053", false},  // leading zero
      {"010.8.0.53", false},
      {"10.08.0.53", false},
      {"10.8.00.53", false},
      {"10.8.0.53 ", false},  // trailing blank
      {" 10.8.0.53", false},
      {"10.8. 0.53", false},
      {"10.8.0.256", false},
      {"10.8.0", false},
      {"10.8", false},
      {"10", false},
      {"10.8.0.53.1", false},
      {"10..0.53", false},
      {"10.8.0.", false},
      {".10.8.0", false},
      {"", false},
      {"0x0a.8.0.53", false},
      {"+10.8.0.53", false},
      {"10.8.0.53/32", false},
      {std::string("10.8.0.53\0", 10), false},
      {"::1", false},
      {"::ffff:10.8.0.53", false},
      {"localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // Each text is tried in four places, at the top level and in each nested record, so an address
    // member with looser rules than the others would be noticed.
    for (const char* pointer : {"/dns", "/dhcp/gateway", "/pop/CUN", "/ipinfo/IP"}) {
      SCOPED_TRACE(pointer);
      const auto got = read_cloud_network_config(with(kConnectReply, pointer, c.text));
      if (c.ok) {
        ASSERT_TRUE(got) << got.error().message;
        // The value is compared for "/dns" only; for the other three places a good text just has
        // to be accepted.
        if (std::string_view(pointer) == "/dns") {
          EXPECT_EQ(got->dns, ip(c.text.c_str()));
        }
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ReadErrorKind::InvalidAddress);
        // Turns the pointer into the error's notation: the leading slash is skipped and the next
        // one becomes a dot, so "/dhcp/gateway" gives "dhcp.gateway". Replacing a single slash is
        // enough because these pointers go at most two levels deep.
        std::string path = std::string(pointer + 1);
        if (const auto slash = path.find('/'); slash != std::string::npos) path[slash] = '.';
        EXPECT_EQ(got.error().path, path);
      }
    }
  }
}

TEST(ReadCloudNetworkConfig, NetworksInCidrNotation) {
  struct Case {
    std::string text;
    bool ok;
    // Set in good rows only, where `ip` parses it; rows that must fail leave it null.
    const char* address;
    std::uint8_t length;
    const char* reason;  // the end of the error text
  };
  // These three texts are the full set of reasons the rows below expect, and each must match the
  // end of the message word for word.
  constexpr const char* kAddress = "the address is not four decimal numbers from 0 to 255 joined by dots";
  constexpr const char* kLength = "the prefix length is not a number from 0 to 32";
  constexpr const char* kHostBits = "the address has bits set beyond the prefix length";
  const Case cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0", 8, nullptr},
      {"10.1.0.0/16", true, "10.1.0.0", 16, nullptr},
      {"192.168.1.128/25", true, "192.168.1.128", 25, nullptr},
      {"192.168.1.2/31", true, "192.168.1.2", 31, nullptr},
      {"192.168.1.3/32", true, "192.168.1.3", 32, nullptr},
      {"192.168.1.3", true, "192.168.1.3", 32, nullptr},  // a bare address is a single host
      {"0.0.0.0/0", true, "0.0.0.0", 0, nullptr},
      {"128.0.0.0/1", true, "128.0.0.0", 1, nullptr},
      {"10.1.0.0/8", false, nullptr, 0, kHostBits},
      {"192.168.1.129/25", false, nullptr, 0, kHostBits},
      {"192.168.1.3/31", false, nullptr, 0, kHostBits},
      {"1.0.0.0/0", false, nullptr, 0, kHostBits},
      {"128.0.0.0/0", false, nullptr, 0, kHostBits},
      {"10.0.0.0/33", false, nullptr, 0, kLength},
      {"10.0.0.0/100", false, nullptr, 0, kLength},
      {"10.0.0.0/", false, nullptr, 0, kLength},
      {"10.0.0.0/08", false, nullptr, 0, kLength},
      {"10.0.0.0/-8", false, nullptr, 0, kLength},
      {"10.0.0.0/+8", false, nullptr, 0, kLength},
      {"10.0.0.0/ 8", false, nullptr, 0, kLength},
      {"10.0.0.0/8 ", false, nullptr, 0, kLength},
      {"10.0.0.0/8/8", false, nullptr, 0, kLength},
      {"10.0.0.0/255.0.0.0", false, nullptr, 0, kLength},
      {"10/8", false, nullptr, 0, kAddress},  // no abbreviated addresses
      {"10.0/16", false, nullptr, 0, kAddress},
      {"010.0.0.0/8", false, nullptr, 0, kAddress},
      {" 10.0.0.0/8", false, nullptr, 0, kAddress},
      {"/8", false, nullptr, 0, kAddress},
      {"", false, nullptr, 0, kAddress},
      {"::/0", false, nullptr, 0, kAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // One good network first, so the failing one sits at position 1.
    const auto got = read_cloud_network_config(with(kConnectReply, "/routes", json::array({"10.0.0.0/8", c.text})));
    // The same text is read in the other list and as a lone member, because all three places must
    // follow the same rules.
    const auto in_exclusions =
        read_cloud_network_config(with(kConnectReply, "/exclude-routes", json::array({"10.0.0.0/8", c.text})));
    const auto as_cidr = read_cloud_network_config(with(kConnectReply, "/dhcp/cidr", c.text));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_TRUE(in_exclusions && as_cidr);
      const Ipv4Network want{ip(c.address), c.length};
      EXPECT_EQ(got->routes, (std::vector<Ipv4Network>{net("10.0.0.0", 8), want}));
      // `got->routes` was checked just above, so it can serve as the expected value for the second
      // list.
      EXPECT_EQ(in_exclusions->exclude_routes, got->routes);
      EXPECT_EQ(as_cidr->dhcp.cidr, want);
    } else {
      ASSERT_FALSE(got);
      ASSERT_FALSE(in_exclusions);
      ASSERT_FALSE(as_cidr);
      EXPECT_EQ(got.error().kind, ReadErrorKind::InvalidNetwork);
      // The index is 1 because of the good network placed in front; "dhcp.cidr" below is not a
      // list and so has no index.
      EXPECT_EQ(got.error().message, std::string("routes[1]: invalid IPv4 network: ") + c.reason);
      EXPECT_EQ(in_exclusions.error().message, std::string("exclude-routes[1]: invalid IPv4 network: ") + c.reason);
      EXPECT_EQ(as_cidr.error().message, std::string("dhcp.cidr: invalid IPv4 network: ") + c.reason);
    }
  }
}

TEST(MessageIpv4Network, NetmaskAndText) {
  struct Case {
    Ipv4Network network;
    const char* netmask;
    const char* text;
  };
  // A /12 has 12 leading one bits, which gives 255.240.0.0. The /0 row deserves its place because
  // shifting a 32-bit value by 32 is undefined in C++, so a mask made by shifting needs care
  // there. A /32 is written without its length, the same bare form the reader accepts as a single
  // host.
  const Case cases[] = {
      {net("0.0.0.0", 0), "0.0.0.0", "0.0.0.0/0"},
      {net("128.0.0.0", 1), "128.0.0.0", "128.0.0.0/1"},
      {net("10.0.0.0", 8), "255.0.0.0", "10.0.0.0/8"},
      {net("172.16.0.0", 12), "255.240.0.0", "172.16.0.0/12"},
      {net("192.168.1.128", 25), "255.255.255.128", "192.168.1.128/25"},
      {net("192.168.1.2", 31), "255.255.255.254", "192.168.1.2/31"},
      {net("192.168.1.3", 32), "255.255.255.255", "192.168.1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.network.netmask(), ip(c.netmask));
    EXPECT_EQ(c.network.to_string(), c.text);
  }
}

// ---- no reply value in any error text --------------------------------------------------------

// Marker values in every member, and failing values that carry markers too: the error's path and
// message may name keys, positions, kinds and expectations, but never repeat what the reply held.
TEST(AccountReplyRecords, ErrorTextsNeverCarryAValueFromTheReply) {
  const std::vector<std::string> markers = {"MKsecretQ1",  "MKpubkeyQ2", "MKnameQ3", "MKuserQ4", "MKdeptQ5",
                                            "MKispQ6",     "MKpeQ7",     "MKpopQ8",  "MKkeyQ9",  "MKvalQ10",
                                            "77.66.55.44", "33.44.0.0",  "987654321"};
  // Returns a fresh reply on each call, since the loop below changes it. The unknown member has a
  // marker for its key as well as its value, as a strange key also comes from the reply.
  auto login = [] {
    return parse(R"({"autologin": true, "department": "MKdeptQ5",
      "ipinfo": {"Country": "MKispQ6", "IP": "77.66.55.44", "ISP": "MKispQ6", "Province": "MKispQ6", "Region": "MKispQ6"},
      "name": "MKnameQ3", "ok": true, "pubkey": "MKpubkeyQ2", "secret": "MKsecretQ1", "username": "MKuserQ4",
      "MKkeyQ9": "MKvalQ10"})");
  };
  // The marker number also serves as "mtu", which works because 987654321 is below 2^32.
  auto connect = [] {
    return parse(R"({"sessionid": 987654321, "routes": ["33.44.0.0/16"], "ok": true, "mtu": 987654321,
      "pop": {"CMN": "77.66.55.44", "CTN": "77.66.55.44", "CUN": "77.66.55.44", "name": "MKpopQ8", "pe": "MKpeQ7"},
      "ipinfo": {"Country": "MKispQ6", "IP": "77.66.55.44", "ISP": "MKispQ6", "Province": "MKispQ6", "Region": "MKispQ6"},
      "exclude-routes": ["33.44.0.0/16"], "dns": "77.66.55.44",
      "dhcp": {"cidr": "33.44.0.0/16", "gateway": "77.66.55.44", "ip": "77.66.55.44"},
      "MKkeyQ9": "MKvalQ10"})");
  };
  // The unchanged replies must read well first. Otherwise a failure below could come from the base
  // text and not from the fault put into it.
  ASSERT_TRUE(read_device_config(login()));
  ASSERT_TRUE(read_cloud_network_config(connect()));

  struct Mutation {
    const char* pointer;
    json value;  // null with erase = true removes the member
    // A separate flag, because null is also a value that a member can hold.
    bool erase = false;
  };
  // The faults cover different kinds of error: missing member, wrong type, malformed address and
  // wrong length. Each can build its text in its own way, so each is a separate chance to repeat a
  // value.
  const std::vector<Mutation> login_faults = {
      {"/secret", nullptr, true},
      {"/username", nullptr, true},
      {"/username", 987654321},
      {"/secret", json::array({"MKsecretQ1"})},
      {"/pubkey", json::object({{"MKpubkeyQ2", "MKsecretQ1"}})},
      {"/ipinfo/IP", "MKsecretQ1"},
      {"/ipinfo/IP", "77.66.55.44 "},
      {"/ipinfo", "MKsecretQ1"},
      {"/ipinfo", json::array({"MKispQ6", "77.66.55.44"})},
      {"/autologin", "MKsecretQ1"},
  };
  for (const auto& m : login_faults) {
    SCOPED_TRACE(m.pointer);
    json reply = login();
    if (m.erase) {
      // `erase` takes a plain key, so the leading slash is dropped. This works for top-level
      // members only: "/ipinfo/IP" would look for a key named "ipinfo/IP" and remove nothing.
      reply.erase(std::string(m.pointer + 1));
    } else {
      reply[json::json_pointer(m.pointer)] = m.value;
    }
    const auto got = read_device_config(std::move(reply));
    ASSERT_FALSE(got);
    // Every marker is looked for, not just the one in the faulty member, since an error could also
    // quote a neighbouring value.
    for (const auto& marker : markers) {
      EXPECT_EQ(got.error().message.find(marker), std::string::npos) << got.error().message;
      EXPECT_EQ(got.error().path.find(marker), std::string::npos) << got.error().path;
    }
  }

  // Adds the faults that only this record can have, such as an overlong prefix length, bits set
  // beyond the prefix, and integers that are negative, too large or not whole.
  const std::vector<Mutation> connect_faults = {
      {"/dns", "MKsecretQ1"},
      {"/dns", "77.66.55.044"},
      {"/dhcp/cidr", "33.44.0.0/987654321"},
      {"/dhcp/cidr", "33.44.0.1/16"},
      {"/routes/0", "MKsecretQ1/16"},
      {"/exclude-routes/0", "33.44.0.0/16 MKsecretQ1"},
      {"/mtu", 98765432100},
      {"/mtu", -987654321},
      {"/mtu", "987654321"},
      {"/sessionid", 987654321.5},
      {"/pop/name", json::array({"MKpopQ8"})},
      {"/pop", json::array({"77.66.55.44", "77.66.55.44"})},
      {"/dhcp", "MKsecretQ1"},
      {"/mtu", nullptr, true},
  };
  for (const auto& m : connect_faults) {
    SCOPED_TRACE(m.pointer);
    json reply = connect();
    if (m.erase) {
      reply.erase(std::string(m.pointer + 1));
    } else {
      reply[json::json_pointer(m.pointer)] = m.value;
    }
    const auto got = read_cloud_network_config(std::move(reply));
    // Each fault must make the read fail, or there would be no error text to search.
    ASSERT_FALSE(got);
    for (const auto& marker : markers) {
      EXPECT_EQ(got.error().message.find(marker), std::string::npos) << got.error().message;
      EXPECT_EQ(got.error().path.find(marker), std::string::npos) << got.error().path;
    }
  }
}

}  // namespace
