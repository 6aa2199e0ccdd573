// Tests of the reply readers: Ipinfo and Node from objects and arrays, their error texts, address syntax.
#include "telvo_protocol/api/client/replies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using telvo_protocol::api::client::address;
using telvo_protocol::api::client::Ipinfo;
using telvo_protocol::api::client::Node;
using telvo_protocol::api::client::parse_ip_address;
using telvo_protocol::api::client::read_ipinfo;
using telvo_protocol::api::client::read_node;

// Malformed text is reported as a failed expectation, but the discarded value is still returned,
// so the calling test goes on and its reader sees that value.
json parse(std::string_view text) {
  // The last argument turns exceptions off: a syntax error yields a discarded value, which the
  // next check can report together with the text.
  json value = json::parse(text, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "test input is not JSON: " << text;
  return value;
}

// Builds expected values. This overload throws on text that is no address, so a mistyped literal
// in a test ends it with an exception instead of comparing against a default address.
address ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

// The value a reader failed on must never show up in its error text.
void expect_no_echo(const std::string& error, std::string_view secret) {
  // An empty secret would be found at position 0 and fail here, so callers must pass a non-empty
  // one.
  EXPECT_EQ(error.find(secret), std::string::npos) << error;
}

// A row shared by the Ipinfo and the Node error tests. The input is raw JSON text, and the error
// is compared as a whole, so any change of wording in a reader has to be repeated in the rows.
struct ErrorCase {
  const char* name;
  const char* json;
  const char* error;
};

// ---- Ipinfo ---------------------------------------------------------------------------------

TEST(ReadIpinfo, ReadsObjectAndIgnoresOtherMembers) {
  // One unknown key sorts before every field and one after, each holding a value no field takes.
  const auto got = read_ipinfo(parse(R"({
    "ISP": "CUN", "Country": "CN", "Province": "Guangdong", "Region": "Shenzhen",
    "IP": "10.0.0.1", "AAA": null, "zz": {"nested": [1, 2, {"IP": 5}]}
  })"));
  // This has to be a fatal check: reading a field through an expected that holds an error is
  // undefined behaviour.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ISP, "CUN");
  EXPECT_EQ(got->Country, "CN");
  EXPECT_EQ(got->Province, "Guangdong");
  EXPECT_EQ(got->Region, "Shenzhen");
  // Compared as address values, not as texts, so the spelling in the input plays no part.
  EXPECT_EQ(got->IP, ip("10.0.0.1"));
  EXPECT_TRUE(got->IP.is_v4());
}

// The input is a raw C++ string, so its backslashes reach the JSON parser, which turns them into a
// quote, a backslash and a NUL. The reader must then pass on empty text, outer blanks and the
// embedded NUL without trimming or cutting.
TEST(ReadIpinfo, TakesTextsUnchanged) {
  const auto got =
      read_ipinfo(parse(R"({"ISP":"","Country":" padded ","Province":"广东","Region":"a\"b\\c\u0000d","IP":"::1"})"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ISP, "");
  EXPECT_EQ(got->Country, " padded ");
  // The two characters as their six UTF-8 bytes, E5 B9 BF and E4 B8 9C.
  EXPECT_EQ(got->Province, "\xE5\xB9\xBF\xE4\xB8\x9C");
  // The explicit length 7 keeps the NUL: a, quote, b, backslash, c, NUL, d. Built from the literal
  // alone, the string would end after the c.
  EXPECT_EQ(got->Region, std::string("a\"b\\c\0d", 7));
  EXPECT_EQ(got->IP, ip("::1"));
}

// Positions follow the field order ISP, Country, Province, Region, IP, which differs from the byte
// order in which object keys are visited.
TEST(ReadIpinfo, ReadsArrayByPosition) {
  const auto got = read_ipinfo(parse(R"(["CMN", "CN", "Beijing", "Haidian", "2001:db8::1"])"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Ipinfo{"CMN", "CN", "Beijing", "Haidian", ip("2001:db8::1")}));
}

// The object form and the array form of the same data must compare equal. The third input differs
// in the last digit of the address alone, so the inequality shows that IP takes part in the
// comparison.
TEST(ReadIpinfo, SameInputGivesEqualRecords) {
  const char* text = R"({"ISP":"CTN","Country":"CN","Province":"P","Region":"R","IP":"10.1.2.3"})";
  const auto a = read_ipinfo(parse(text));
  const auto b = read_ipinfo(parse(R"(["CTN","CN","P","R","10.1.2.3"])"));
  const auto c = read_ipinfo(parse(R"(["CTN","CN","P","R","10.1.2.4"])"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

// Two orders decide which error wins. Members that are present are checked in byte order of their
// keys, the order in which nlohmann::json stores an object; after that, missing fields are looked
// for in field order. Arrays go by position and must have exactly 5 elements.
TEST(ReadIpinfo, Errors) {
  const ErrorCase cases[] = {
      {"empty object", R"({})", "missing field `ISP`"},
      {"key in lower case", R"({"isp":"CUN","Country":"CN","Province":"P","Region":"R","IP":"10.0.0.1"})",
       "missing field `ISP`"},
      {"key with trailing blank", R"({"ISP ":"CUN","Country":"CN","Province":"P","Region":"R","IP":"10.0.0.1"})",
       "missing field `ISP`"},
      // "IP" sorts before "Region", yet the field order decides which missing one is named.
      {"missing Region and IP", R"({"ISP":"CUN","Country":"CN","Province":"P"})", "missing field `Region`"},
      {"missing IP only", R"({"ISP":"CUN","Country":"CN","Province":"P","Region":"R"})", "missing field `IP`"},
      // A bad member ends the reading before missing fields are looked at.
      {"bad member beats missing field", R"({"Country":null})",
       "invalid type: got null, expected a string for `Country`"},
      {"text field null", R"({"ISP":null,"Country":"CN","Province":"P","Region":"R","IP":"10.0.0.1"})",
       "invalid type: got null, expected a string for `ISP`"},
      {"text field number", R"({"ISP":"CUN","Country":"CN","Province":7,"Region":"R","IP":"10.0.0.1"})",
       "invalid type: got number, expected a string for `Province`"},
      {"text field array", R"({"ISP":"CUN","Country":"CN","Province":"P","Region":["R"],"IP":"10.0.0.1"})",
       "invalid type: got array, expected a string for `Region`"},
      {"IP number", R"({"ISP":"CUN","Country":"CN","Province":"P","Region":"R","IP":167772161})",
       "invalid type: got number, expected a string for `IP`"},
      {"IP bool", R"({"ISP":"CUN","Country":"CN","Province":"P","Region":"R","IP":true})",
       "invalid type: got boolean, expected a string for `IP`"},
      {"IP object", R"({"ISP":"CUN","Country":"CN","Province":"P","Region":"R","IP":{}})",
       "invalid type: got object, expected a string for `IP`"},
      {"IP short", R"({"ISP":"CUN","Country":"CN","Province":"P","Region":"R","IP":"10.0.0"})",
       "invalid IP address syntax for `IP`"},
      // Two bad members: the one whose key is smaller in byte order is reported.
      {"first error: Country before ISP", R"({"ISP":1,"Country":2,"Province":"P","Region":"R","IP":"10.0.0.1"})",
       "invalid type: got number, expected a string for `Country`"},
      {"first error: IP before ISP", R"({"ISP":null,"Country":"C","Province":"P","Region":"R","IP":"x"})",
       "invalid IP address syntax for `IP`"},
      {"first error: IP before Region", R"({"Region":null,"IP":5})",
       "invalid type: got number, expected a string for `IP`"},
      {"array of 4", R"(["CUN","CN","P","R"])", "invalid length 4, expected 5 elements"},
      {"array of 6", R"(["CUN","CN","P","R","10.0.0.1","extra"])", "invalid length 6, expected 5 elements"},
      {"empty array", R"([])", "invalid length 0, expected 5 elements"},
      {"array element wrong kind", R"(["CUN","CN",null,"R","10.0.0.1"])",
       "invalid type: got null, expected a string for `Province`"},
      {"array element bad address", R"(["CUN","CN","P","R","10.0.0.256"])", "invalid IP address syntax for `IP`"},
      {"top-level string", R"("CUN")",
       "invalid type: got string, expected Ipinfo as an object or an array of 5 elements"},
      {"top-level number", R"(42)", "invalid type: got number, expected Ipinfo as an object or an array of 5 elements"},
      {"top-level null", R"(null)", "invalid type: got null, expected Ipinfo as an object or an array of 5 elements"},
      {"top-level bool", R"(false)",
       "invalid type: got boolean, expected Ipinfo as an object or an array of 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_ipinfo(parse(c.json));
    // Fatal, because asking a successful result for its error is undefined. It leaves the whole
    // test, so the rows after a wrongly accepted input do not run.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

// Covers the three places where a value could leak into the message: a bad address in an object,
// the same in an array, and a top-level string of the wrong kind.
TEST(ReadIpinfo, ErrorTextsDoNotRepeatTheValue) {
  const char* cases[] = {
      R"({"ISP":"CUN","Country":"CN","Province":"P","Region":"R","IP":"s3cr3t-t0ken"})",
      R"(["CUN","CN","P","R","s3cr3t-t0ken"])",
      R"("s3cr3t-t0ken")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto got = read_ipinfo(parse(text));
    ASSERT_FALSE(got);
    // Searching for the first part of the value also catches a message that quotes it shortened.
    expect_no_echo(got.error(), "s3cr3t");
  }
}

// ---- address syntax -------------------------------------------------------------------------

struct AddressCase {
  const char* json_text;  // the IP member's string body as it appears in JSON
  const char* canonical;  // how the read address prints; nullptr when the text must be refused
  // Left out in the IPv6 rows, where false is the wanted value, and in the refused rows, where it
  // is not looked at.
  bool v4 = false;
};

TEST(ReadIpinfo, AddressSyntax) {
  // The longest accepted row has 45 characters: six groups of four digits, six colons and a
  // 15-character IPv4 tail. Its refused twin ending in 2555 has 46, so a parser that cuts its
  // input at 45 would wrongly accept it. Zone suffixes and brackets are refused although other
  // address parsers take them.
  const AddressCase cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::", "::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", "::ffff:255.255.255.255"},
      {"10.0.0", nullptr},
      {"10.0.0.1.", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.0.0.1", nullptr},
      {"01.2.3.4", nullptr},
      {"0x0a.0.0.1", nullptr},
      {"167772161", nullptr},
      {" 10.0.0.1", nullptr},
      {"10.0.0.1 ", nullptr},
      {"10.0.0.1\\n", nullptr},
      {"10.0.0.1\\u0000", nullptr},
      {"10.0.0.1\\u0000garbage", nullptr},
      {"", nullptr},
      {"fe80::1%eth0", nullptr},
      {"fe80::1%1", nullptr},
      {"[2001:db8::1]", nullptr},
      {"2001:db8:::1", nullptr},
      {"2001:db8::1::2", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.2555", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    const std::string text =
        std::string(R"({"ISP":"CUN","Country":"CN","Province":"P","Region":"R","IP":")") + c.json_text + "\"}";
    const auto got = read_ipinfo(parse(text));
    // A null canonical text marks a row that must be refused, and all such rows share one message,
    // whatever is wrong with the text.
    if (c.canonical == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "invalid IP address syntax for `IP`");
    } else {
      ASSERT_TRUE(got) << got.error();
      // Printing the address checks the normal form: "2001:DB8:0:0:0:0:0:1" must come back in
      // lower case with its zeros shortened to "::".
      EXPECT_EQ(got->IP.to_string(), c.canonical);
      EXPECT_EQ(got->IP.is_v4(), c.v4);
    }
  }
}

TEST(ParseIpAddress, ReadsOnlyTheGivenBytes) {
  // A view into a longer buffer: the bytes past its end are not part of the text.
  const std::string buffer = "10.0.0.12";
  const auto got = parse_ip_address(std::string_view(buffer).substr(0, 8));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ip("10.0.0.1"));
  // Length 9 takes in the NUL after the 8 characters of the address, which makes the text invalid
  // instead of ending it early.
  EXPECT_FALSE(parse_ip_address(std::string_view("10.0.0.1\0", 9)));
  // Far longer than any address text, so the length itself must lead to a refusal and not to an
  // overrun or a cut.
  EXPECT_FALSE(parse_ip_address(std::string(200, '1')));
}

// ---- Node -----------------------------------------------------------------------------------

TEST(ReadNode, ReadsObjectAndArray) {
  // The fields stand in the order CTN, CUN, CMN, pe. All three addresses differ, so a reader that
  // swaps two carriers is noticed.
  const Node want{ip("10.0.0.1"), ip("2001:db8::2"), ip("192.0.2.3"), "pe-01"};
  // The members are written in another order than the fields, and an unknown key is added; neither
  // may change the result.
  const auto from_object =
      read_node(parse(R"({"CMN":"192.0.2.3","CTN":"10.0.0.1","CUN":"2001:db8::2","pe":"pe-01","extra":1})"));
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(*from_object, want);
  const auto from_array = read_node(parse(R"(["10.0.0.1","2001:db8::2","192.0.2.3","pe-01"])"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, want);
}

TEST(ReadNode, Errors) {
  // Here the two orders part early: keys are visited as CMN, CTN, CUN, pe, while missing fields
  // are named as CTN, CUN, CMN, pe. So {"pe":"x"} names CTN, but two bad addresses in CTN and CMN
  // name CMN. In the swapped array, "pe" stands at position 0 and is therefore read as the CTN
  // address.
  const ErrorCase cases[] = {
      {"pop lacking CMN", R"({"CTN":"10.0.0.1","CUN":"10.0.0.2","pe":"x"})", "missing field `CMN`"},
      {"pop lacking pe", R"({"CTN":"10.0.0.1","CUN":"10.0.0.2","CMN":"10.0.0.3"})", "missing field `pe`"},
      {"pe in upper case", R"({"CTN":"10.0.0.1","CUN":"10.0.0.2","CMN":"10.0.0.3","PE":"x"})", "missing field `pe`"},
      {"only pe", R"({"pe":"x"})", "missing field `CTN`"},
      {"pe null", R"({"CTN":"10.0.0.1","CUN":"10.0.0.2","CMN":"10.0.0.3","pe":null})",
       "invalid type: got null, expected a string for `pe`"},
      // Field order would name CTN first; byte order of the keys puts CMN first.
      {"first error by key order", R"({"CTN":"bad","CUN":"10.0.0.2","CMN":"bad","pe":"x"})",
       "invalid IP address syntax for `CMN`"},
      {"address number", R"({"CTN":"10.0.0.1","CUN":1,"CMN":"10.0.0.3","pe":"x"})",
       "invalid type: got number, expected a string for `CUN`"},
      {"array of 3", R"(["10.0.0.1","10.0.0.2","10.0.0.3"])", "invalid length 3, expected 4 elements"},
      {"array of 5", R"(["10.0.0.1","10.0.0.2","10.0.0.3","pe","more"])", "invalid length 5, expected 4 elements"},
      {"array with bad CUN", R"(["10.0.0.1","10.0.0.2 ","10.0.0.3","pe"])", "invalid IP address syntax for `CUN`"},
      {"array with pe number", R"(["10.0.0.1","10.0.0.2","10.0.0.3",1])",
       "invalid type: got number, expected a string for `pe`"},
      {"array fields swapped", R"(["pe","10.0.0.1","10.0.0.2","10.0.0.3"])", "invalid IP address syntax for `CTN`"},
      {"top-level string", R"("10.0.0.1")",
       "invalid type: got string, expected Node as an object or an array of 4 elements"},
      {"top-level number", R"(3.5)", "invalid type: got number, expected Node as an object or an array of 4 elements"},
      {"top-level null", R"(null)", "invalid type: got null, expected Node as an object or an array of 4 elements"},
      {"top-level bool", R"(true)", "invalid type: got boolean, expected Node as an object or an array of 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_node(parse(c.json));
    ASSERT_FALSE(got);
    // Compares the complete text, including the type name and element count that differ from the
    // Ipinfo messages.
    EXPECT_EQ(got.error(), c.error);
  }
}

// The code must match exactly: other case, a trailing blank or a mere prefix does not count.
// Unmatched codes, the empty one included, get the CTN address.
TEST(NodeAddressFor, PicksByCarrierCode) {
  const Node node{ip("10.0.0.1"), ip("10.0.0.2"), ip("2001:db8::3"), "pe"};
  const struct {
    std::string_view isp;
    const char* want;
  } cases[] = {
      {"CTN", "10.0.0.1"}, {"CUN", "10.0.0.2"},  {"CMN", "2001:db8::3"}, {"", "10.0.0.1"},
      {"cun", "10.0.0.1"}, {"CUN ", "10.0.0.1"}, {"CM", "10.0.0.1"},     {"XYZ", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.isp));
    // Compares addresses, so the one IPv6 entry also shows that the pick does not depend on the
    // address family.
    EXPECT_EQ(node.address_for(c.isp), ip(c.want));
  }
}

}  // namespace
