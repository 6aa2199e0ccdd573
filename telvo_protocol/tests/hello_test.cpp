// Tests of the server-name readers: real OpenSSL ClientHellos, truncations, hand-built hellos, Host lines.
#include "telvo_protocol/utils/sni/hello.hpp"

#include <testing/client_hello.hpp>
#include <testing/hex.hpp>

#include <gtest/gtest.h>

#include "testing/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace {

using telvo_protocol::utils::sni::hello::get_hostname_443;
using telvo_protocol::utils::sni::hello::parse_message;
using testing_support::ClientHelloOptions;
using testing_support::from_hex;
using testing_support::make_client_hello_records;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

// Exactly `n` bytes on the heap, so that AddressSanitizer catches a read past the payload.
Bytes first(const Bytes& bytes, std::size_t n) {
  // `n` must not exceed `bytes.size()`, because the end iterator is computed without a check. The
  // copy holds the prefix alone, so nothing of the original buffer follows it in memory.
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

// The view's length decides how much is copied, so a NUL inside a `std::string` survives. A plain
// literal converts up to its first NUL only.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// ---- Real ClientHellos from OpenSSL ------------------------------------------------------------

struct RealHello {
  const char* name;
  // Holds the expectation as well as the input: `options.server_name` is what the reader must
  // return, and `std::nullopt` there means a hello sent without the extension.
  ClientHelloOptions options;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of dumping the whole object.
void PrintTo(const RealHello& h, std::ostream* os) {
  *os << h.name;
}

class RealHelloTest : public ::testing::TestWithParam<RealHello> {};

TEST_P(RealHelloTest, NameAsSent) {
  const auto records = make_client_hello_records(GetParam().options);
  // Both sides may be empty. For the `no_sni` cases the comparison is between two empty optionals,
  // so a reader that returned an empty string would fail.
  EXPECT_EQ(get_hostname_443(records), GetParam().options.server_name);
}

// A hello cut anywhere (as when it spans two TCP segments) yields nothing from either part.
TEST_P(RealHelloTest, EveryTruncationYieldsNothing) {
  const auto records = make_client_hello_records(GetParam().options);
  // `n` stops one short of the full size, since the complete hello does yield its name in
  // `NameAsSent`.
  for (std::size_t n = 0; n < records.size(); ++n) {
    // Adds the cut position to a failure message. The ASSERT below ends the test at the first bad
    // position, so one fault does not print hundreds of failures.
    SCOPED_TRACE(n);
    ASSERT_EQ(get_hostname_443(first(records, n)), std::nullopt);
    // The second part of the cut. At n == 0 it would be the whole hello, which reads as a name, so
    // one byte is dropped; n == 0 and n == 1 therefore test the same suffix.
    const Bytes rest(records.begin() + static_cast<long>(n) + (n == 0 ? 1 : 0), records.end());
    ASSERT_EQ(get_hostname_443(rest), std::nullopt);
  }
}

TEST_P(RealHelloTest, BytesAfterTheRecordAreIgnored) {
  auto records = make_client_hello_records(GetParam().options);
  // An application-data record header and a stray byte, as if the next write shared the segment.
  for (auto b : {0x17, 0x03, 0x03, 0x00, 0x20, 0xff}) records.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(get_hostname_443(records), GetParam().options.server_name);
}

// The braces after each name fill `ClientHelloOptions` in order: server name, TLS 1.3 or not, ALPN
// protocols. The lambda turns `name` into the test's suffix, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(OpenSsl, RealHelloTest,
                         ::testing::Values(RealHello{"tls13", {"example.com", true, {}}},
                                           RealHello{"tls12", {"example.com", false, {}}},
                                           RealHello{"tls13_alpn", {"www.example.org", true, {"h2", "http/1.1"}}},
                                           RealHello{"tls12_alpn", {"www.example.org", false, {"h2", "http/1.1"}}},
                                           // Case and trailing dot are kept.
                                           RealHello{"tls13_case_and_dot", {"WWW.Example.COM.", true, {}}},
                                           RealHello{"tls13_utf8",
                                                     {"b\xC3\xBC"
                                                      "cher.example",
                                                      true,
                                                      {}}},
                                           // 253 bytes: the longest DNS name, over any small-string buffer.
                                           RealHello{"tls13_long",
                                                     {std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                          std::string(63, 'c') + "." + std::string(61, 'd'),
                                                      true,
                                                      {}}},
                                           RealHello{"tls12_long", {std::string(200, 'x') + ".example", false, {}}},
                                           RealHello{"tls13_no_sni", {std::nullopt, true, {}}},
                                           RealHello{"tls12_no_sni", {std::nullopt, false, {}}},
                                           RealHello{"tls13_no_sni_alpn", {std::nullopt, true, {"h3"}}}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- Golden bytes ----------------------------------------------------------------------------

// A minimal ClientHello for a.example, written out field by field.
const std::string kGoldenHello =
    "16 0301 0041"                                                           // handshake record, 65 bytes
    "01 00003d"                                                              // ClientHello, 61 bytes
    "0303 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"  // version, random
    "00"                                                                     // session id: none
    "0002 1301"                                                              // one cipher suite
    "01 00"                                                                  // null compression
    "0012"                                                                   // extensions, 18 bytes
    "0000 000e 000c 00 0009 612e6578616d706c65";                             // server_name a.example

TEST(TlsHello, GoldenHello) {
  const auto bytes = from_hex(kGoldenHello);
  // 5 bytes of record header plus the 65 it announces. This is an ASSERT so that a mistyped golden
  // string stops here and is not reported as a reader failure.
  ASSERT_EQ(bytes.size(), 70u);
  EXPECT_EQ(get_hostname_443(bytes), "a.example");
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_EQ(get_hostname_443(first(bytes, n)), std::nullopt) << n;
}

// ---- Hand-built variants ---------------------------------------------------------------------

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Parts are joined without any length or separator. In the calls below, a braced part such as
  // `{0x00}` is a one-byte vector, while `Bytes(32, 0)` in parentheses is 32 zero bytes.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Big-endian, as TLS lengths are: 300 becomes 0x01 0x2c. Higher bits are dropped silently, so a
// value above 65535 would wrap.
Bytes u16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
Bytes u24(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
// Prefixes the data with its one-byte length. Data over 255 bytes would get a wrapped length, so a
// test that wants a wrong length writes the length byte itself.
Bytes vec8(const Bytes& b) {
  return cat({{static_cast<std::uint8_t>(b.size())}, b});
}
Bytes vec16(const Bytes& b) {
  return cat({u16(b.size()), b});
}
Bytes vec24(const Bytes& b) {
  return cat({u24(b.size()), b});
}

// One entry of the server_name list: type byte, two-byte length, name. The header is three bytes,
// so a.example with its 9 characters takes 12.
Bytes entry(std::uint8_t type, const Bytes& name) {
  return cat({{type}, vec16(name)});
}
Bytes host(std::string_view name) {
  return entry(0, text(name));
}
// Type and length take two bytes each, so an extension is never shorter than four bytes.
Bytes extension(std::uint16_t type, const Bytes& data) {
  return cat({u16(type), vec16(data)});
}
// The list has its own length inside the extension data. For a.example that nests as 12 bytes of
// entry, 14 with the list length and 18 with the extension header, the same sizes as in
// `kGoldenHello`.
Bytes server_name(std::initializer_list<Bytes> entries) {
  return extension(0, vec16(cat(entries)));
}
// Extensions that real hellos carry around server_name: supported_groups and ALPN "h2".
const Bytes kGroups = extension(10, vec16({0x00, 0x1d, 0x00, 0x17}));
const Bytes kAlpn = extension(16, vec16(vec8(text("h2"))));

// The defaults form a hello that the reader accepts once a server_name block is put in `tail`, so
// a test changes only the field it is about. Designated initializers must follow the declaration
// order. An empty `tail` means that there is no extensions block at all, not an empty one.
struct HelloFields {
  Bytes session_id = Bytes(32, 0x5a);
  Bytes suites = {0x13, 0x01, 0x13, 0x02, 0xc0, 0x2f};
  Bytes compression = {0x00};
  // Everything after the compression methods, length field included.
  Bytes tail;
};

Bytes body(const HelloFields& f) {
  Bytes random(32);
  // A fixed pattern keeps the payload the same in every run. The largest value is 31 * 7 = 217,
  // which still fits a byte.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 7);
  return cat({{0x03, 0x03}, random, vec8(f.session_id), vec16(f.suites), vec8(f.compression), f.tail});
}
// Type byte plus three-byte length: the four header bytes that `record_exactly_2_14` subtracts.
Bytes handshake(std::uint8_t type, const Bytes& message_body) {
  return cat({{type}, vec24(message_body)});
}
Bytes record(std::uint8_t type, const Bytes& fragment) {
  return cat({{type, 0x03, 0x01}, vec16(fragment)});
}
// A whole first flight whose extensions block holds `extensions`.
Bytes flight(const Bytes& extensions) {
  // 22 is the handshake record type and 1 the ClientHello message type. All lengths are computed
  // from the content, so they agree on every layer.
  return record(22, handshake(1, body({.tail = vec16(extensions)})));
}
// `tail` goes in as given, without a length being added. That lets a case state a block length
// that does not match its content, while the message and record lengths around it stay right.
Bytes flight_with(HelloFields fields) {
  return record(22, handshake(1, body(fields)));
}

struct Variant {
  const char* name;
  Bytes payload;
  // `std::nullopt` means that no name may be returned.
  std::optional<std::string> expected;
};

void PrintTo(const Variant& v, std::ostream* os) {
  *os << v.name;
}

std::vector<Variant> variants() {
  // The well-formed 18-byte extension that most cases reuse. Each case starts from it and breaks
  // or moves one thing.
  const Bytes a = server_name({host("a.example")});
  std::vector<Variant> v;
  v.push_back({"plain", flight(a), "a.example"});
  v.push_back({"among_other_extensions", flight(cat({kGroups, a, kAlpn})), "a.example"});
  v.push_back({"two_names_first_wins", flight(server_name({host("a.example"), host("b.example")})), "a.example"});
  // The entry's type byte is not checked: type 1 here and type 255 in the next case are both taken
  // as names, and the first entry wins.
  v.push_back({"name_type_1_taken", flight(server_name({entry(1, text("a.example"))})), "a.example"});
  v.push_back({"name_type_255_then_host", flight(server_name({entry(255, text("x")), host("a.example")})), "x"});
  v.push_back({"second_extension_never_read", flight(cat({a, server_name({host("b.example")})})), "a.example"});
  // The first server_name extension decides. Its empty list gives no name, and the good extension
  // behind it is not used as a fallback.
  v.push_back({"empty_list_then_good_extension", flight(cat({server_name({}), a})), std::nullopt});
  v.push_back({"empty_list", flight(server_name({})), std::nullopt});
  v.push_back({"empty_extension_data", flight(extension(0, {})), std::nullopt});
  // An empty name counts as no name here, unlike in `parse_message`, where an empty Host value
  // gives an empty string.
  v.push_back({"empty_name", flight(server_name({host("")})), std::nullopt});
  // The explicit length 3 is needed because `std::string("a\0b")` would end at the NUL and expect
  // only "a".
  v.push_back({"nul_inside_name", flight(server_name({entry(0, {'a', 0, 'b'})})), std::string("a\0b", 3)});
  v.push_back({"utf8_name", flight(server_name({host("\xE4\xBE\x8B.example")})), "\xE4\xBE\x8B.example"});
  // Names that are not valid UTF-8 are refused whole: a byte that never occurs in UTF-8, an
  // overlong slash, the surrogate U+D800 and a three-byte character lacking its last byte. The
  // Host reader replaces such bytes instead.
  v.push_back({"invalid_utf8_ff", flight(server_name({entry(0, {'a', 0xff, 'b'})})), std::nullopt});
  v.push_back({"invalid_utf8_overlong", flight(server_name({entry(0, {0xc0, 0xaf})})), std::nullopt});
  v.push_back({"invalid_utf8_surrogate", flight(server_name({entry(0, {0xed, 0xa0, 0x80})})), std::nullopt});
  v.push_back({"invalid_utf8_cut", flight(server_name({entry(0, {'a', 0xe4, 0xbe})})), std::nullopt});
  v.push_back({"no_server_name", flight(cat({kGroups, kAlpn})), std::nullopt});
  v.push_back({"empty_extensions_block", flight({}), std::nullopt});
  v.push_back({"no_extensions_block", flight_with({}), std::nullopt});

  // Lengths that do not fit their parent.
  v.push_back({"block_length_overruns", flight_with({.tail = cat({u16(a.size() + 1), a})}), std::nullopt});
  // The block claims 17 of the 18 bytes, so the extension inside is one byte short and one byte is
  // left over behind the block.
  v.push_back({"block_length_short", flight_with({.tail = cat({u16(a.size() - 1), a})}), std::nullopt});
  v.push_back({"byte_after_block", flight_with({.tail = cat({vec16(a), {0x00}})}), std::nullopt});
  v.push_back({"one_byte_block_length", flight_with({.tail = {0x00}}), std::nullopt});
  // The server_name extension announces 20 bytes, but only 14 are there: the list length and a
  // 12-byte entry.
  v.push_back({"extension_overruns_block", flight(cat({kGroups, u16(0), u16(20), vec16(cat({host("a.example")}))})),
               std::nullopt});
  // A complete name comes first, yet the result is nothing. The reader must therefore check the
  // block to its end before it returns a name; three bytes cannot hold a four-byte extension
  // header.
  v.push_back({"stray_bytes_after_extensions", flight(cat({a, {0x00, 0x0a, 0x00}})), std::nullopt});
  v.push_back({"malformed_extension_after_name", flight(cat({a, {0x00, 0x10, 0x00, 0x05, 0x00}})), std::nullopt});
  // The list length says 20, then 5, where the entry takes 12. A length that is too small is
  // refused just like one that is too large.
  v.push_back({"list_length_overruns", flight(extension(0, cat({u16(20), host("a.example")}))), std::nullopt});
  v.push_back({"list_length_short", flight(extension(0, cat({u16(5), host("a.example")}))), std::nullopt});
  v.push_back(
      {"name_length_overruns", flight(extension(0, vec16(cat({{0x00}, u16(10), text("a.example")})))), std::nullopt});
  // The first name is whole, but the second entry has only two of its three header bytes. As with
  // the extensions, the rest of the list must be well formed before the first name counts.
  v.push_back({"second_entry_cut", flight(extension(0, vec16(cat({host("a.example"), {0x00, 0x00}})))), std::nullopt});
  // The session id announces 255 bytes and ten follow, so the reader must compare the length with
  // what remains before skipping ahead.
  v.push_back({"session_id_overruns", record(22, handshake(1, cat({{0x03, 0x03}, Bytes(32, 0), {0xff}, Bytes(10, 0)}))),
               std::nullopt});

  // The hello's own vectors.
  v.push_back({"session_id_33", flight_with({.session_id = Bytes(33, 1), .tail = vec16(a)}), std::nullopt});
  v.push_back({"session_id_empty", flight_with({.session_id = {}, .tail = vec16(a)}), "a.example"});
  v.push_back({"suites_empty", flight_with({.suites = {}, .tail = vec16(a)}), std::nullopt});
  // A cipher suite takes two bytes, so a three-byte list cannot be divided into suites.
  v.push_back({"suites_odd", flight_with({.suites = {0x13, 0x01, 0x13}, .tail = vec16(a)}), std::nullopt});
  v.push_back({"compression_empty", flight_with({.compression = {}, .tail = vec16(a)}), std::nullopt});

  // Record and handshake layers.
  const Bytes hello = handshake(1, body({.tail = vec16(a)}));
  // The content is a good ClientHello, so only the record type 23 stands in the way.
  v.push_back({"application_data_record", record(23, hello), std::nullopt});
  v.push_back({"alert_record", record(21, {0x02, 0x28}), std::nullopt});
  v.push_back({"change_cipher_spec_record", record(20, {0x01}), std::nullopt});
  // Major version 2 is refused, while the next case shows that minor version 4 is accepted under
  // major version 3.
  v.push_back({"record_version_2", cat({{22, 0x02, 0x00}, vec16(hello)}), std::nullopt});
  v.push_back({"record_version_tls13", cat({{22, 0x03, 0x04}, vec16(hello)}), "a.example"});
  v.push_back({"record_empty", record(22, {}), std::nullopt});
  // `hello` is 101 bytes, so 16284 zeros bring the fragment to 16385, one over the limit. Those
  // zeros read as 4071 empty messages of four bytes each, which leaves the record size as the only
  // thing wrong.
  v.push_back(
      {"record_over_2_14", cat({{22, 0x03, 0x01}, vec16(cat({hello, Bytes(16385 - hello.size(), 0)}))}), std::nullopt});
  // The filler must be a whole message, because a cut one after the hello is refused
  // (`hello_then_cut_message`). 101 + 4 + 16279 gives exactly 16384.
  v.push_back({"record_exactly_2_14",
               cat({{22, 0x03, 0x01}, vec16(cat({hello, handshake(4, Bytes(16384 - hello.size() - 4, 0))}))}),
               "a.example"});
  // Only the first message of the record is considered; the ClientHello behind it is not searched
  // for.
  v.push_back({"server_hello_first", record(22, cat({handshake(2, body({.tail = vec16(a)})), hello})), std::nullopt});
  v.push_back({"hello_then_whole_message", record(22, cat({hello, handshake(4, {0x01, 0x02})})), "a.example"});
  v.push_back({"hello_then_cut_message", record(22, cat({hello, {0x04, 0x00, 0x00}})), std::nullopt});
  // The message length says `hello.size()`, but one byte fewer follows. The record length is
  // right, so the reader has to catch this on the handshake layer.
  v.push_back({"message_overruns_record", record(22, cat({{0x01}, u24(hello.size()), first(hello, hello.size() - 1)})),
               std::nullopt});
  // The message length includes the extra byte, so nothing overruns. The refusal comes from a byte
  // left over after the extensions block.
  v.push_back(
      {"message_body_trailing_byte", record(22, handshake(1, cat({body({.tail = vec16(a)}), {0x00}}))), std::nullopt});
  v.push_back({"record_length_overruns", cat({{22, 0x03, 0x01}, u16(hello.size() + 1), hello}), std::nullopt});
  // The first byte is 0x80 where a handshake record has 22.
  v.push_back({"sslv2_hello",
               from_hex("80 25 01 0301 000c 0000 0010 040080 000005 00000a ffffff"
                        "0102030405060708090a0b0c0d0e0f10"),
               std::nullopt});
  // `get_hostname_443` does not fall back to the Host line; that is left to `parse_message`.
  v.push_back({"http_request", text("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"), std::nullopt});
  v.push_back({"empty", {}, std::nullopt});
  return v;
}

class VariantTest : public ::testing::TestWithParam<Variant> {};

TEST_P(VariantTest, Name) {
  const auto& v = GetParam();
  EXPECT_EQ(get_hostname_443(v.payload), v.expected);
}

INSTANTIATE_TEST_SUITE_P(Hand, VariantTest, ::testing::ValuesIn(variants()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TlsHello, AllocatesOnlyTheName) {
  // 48 characters, too long for the usual small-string buffers, so the returned name needs a heap
  // allocation. A shorter name could bring the count to zero and break the expectation of exactly
  // one.
  const auto long_name = make_client_hello_records({std::string(40, 'n') + ".example", true, {}});
  const auto no_name = make_client_hello_records({std::nullopt, true, {}});
  const auto http = text("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
  for (const auto* payload : {&long_name, &no_name, &http}) {
    // Created after the payloads are built, so that their allocations stay out of the count.
    testing_support::AllocationCount allocations;
    const auto name = get_hostname_443(*payload);
    // Read before EXPECT_EQ, which may allocate for its own messages.
    const std::size_t allocated = allocations.count();
    EXPECT_EQ(allocated, name ? 1u : 0u);
  }
}

// ---- HTTP Host line --------------------------------------------------------------------------

struct HttpCase {
  const char* name;
  // A `std::string` rather than a literal pointer, so that the `s` suffix can carry a NUL through
  // to `text`.
  std::string payload;
  // An empty string and `std::nullopt` differ: `empty_value` expects "" because the Host line is
  // there but has no value.
  std::optional<std::string> expected;
};

void PrintTo(const HttpCase& c, std::ostream* os) {
  *os << c.name;
}

class HttpTest : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpTest, Host) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_message(text(c.payload)), c.expected);
}

// Every prefix of a request reads as nothing until the Host line's CR LF is in.
TEST_P(HttpTest, PrefixesReadNothingOrTheSame) {
  const auto& c = GetParam();
  const auto bytes = text(c.payload);
  // Starts at the empty payload and cuts after every byte, including between CR and LF.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto name = parse_message(first(bytes, n));
    if (name) {
      // A value cut short would differ from the full one and fail, as would any name in a case
      // that expects none.
      EXPECT_EQ(name, c.expected) << n;
    }
  }
}

// The cases fix an exact match: a line must begin with "Host: ", in that case and with the blank,
// and end in CR LF. The value is kept as it stands, port and trailing blanks included, and the
// search ends at the empty line. In `invalid_utf8_replaced`, 0xff and 0xc3 each become U+FFFD,
// written EF BF BD, while the z after them is kept.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpTest,
    ::testing::Values(
        HttpCase{"host", "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n", "example.com"},
        HttpCase{"lower_case_host", "GET / HTTP/1.1\r\nhost: example.com\r\n", std::nullopt},
        HttpCase{"no_blank_after_colon", "GET / HTTP/1.1\r\nHost:example.com\r\n", std::nullopt},
        HttpCase{"leading_blank", "GET / HTTP/1.1\r\n Host: example.com\r\n", std::nullopt},
        HttpCase{"with_port", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n", "example.com:8080"},
        HttpCase{"empty_value", "GET / HTTP/1.1\r\nHost: \r\n", ""},
        HttpCase{"http_1_0", "GET / HTTP/1.0\r\nHost: example.com\r\n", "example.com"},
        HttpCase{"after_empty_line", "GET / HTTP/1.1\r\n\r\nHost: example.com\r\n", std::nullopt},
        HttpCase{"no_line_end", "Host: example.com", std::nullopt},
        // Beyond the table.
        HttpCase{"host_first", "Host: example.com\r\n", "example.com"},
        HttpCase{"trailing_blanks_kept", "GET / HTTP/1.1\r\nHost: example.com \t \r\n", "example.com \t "},
        HttpCase{"first_host_wins", "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n", "a.example"},
        HttpCase{"after_other_headers", "POST /x HTTP/1.1\r\nUser-Agent: t\r\nContent-Length: 2\r\nHost: h\r\n\r\nhi",
                 "h"},
        HttpCase{"value_with_separator", "GET / HTTP/1.1\r\nHost: a: b\r\n", "a: b"},
        HttpCase{"separator_at_5", "GET / HTTP/1.1\r\nHost : example.com\r\n", std::nullopt},
        HttpCase{"hostname_header", "GET / HTTP/1.1\r\nHostname: example.com\r\n", std::nullopt},
        HttpCase{"upper_case_host", "GET / HTTP/1.1\r\nHOST: example.com\r\n", std::nullopt},
        // A line ending in HTTP/1.1 counts as a request line before anything else.
        HttpCase{"host_value_ending_like_request_line", "Host: xHTTP/1.1\r\nHost: y\r\n", "y"},
        HttpCase{"lone_cr_kept", "GET / HTTP/1.1\r\nHost: a\rb\r\n", "a\rb"},
        HttpCase{"cr_before_crlf_kept", "GET / HTTP/1.1\r\nHost: a\r\r\n", "a\r"},
        HttpCase{"lone_lf_is_not_a_line_end", "GET / HTTP/1.1\nHost: example.com\n\n", std::nullopt},
        HttpCase{"cut_at_cr", "GET / HTTP/1.1\r\nHost: example.com\r", std::nullopt},
        HttpCase{"invalid_utf8_replaced", "GET / HTTP/1.1\r\nHost: a\xff\xc3z\r\n", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        HttpCase{"invalid_utf8_elsewhere_ignored", "GET /\xff HTTP/1.1\r\nX-\xc3: \xe4\r\nHost: h\r\n", "h"},
        HttpCase{"utf8_kept", "GET / HTTP/1.1\r\nHost: \xE4\xBE\x8B.example\r\n", "\xE4\xBE\x8B.example"},
        HttpCase{"nul_kept", "GET / HTTP/1.1\r\nHost: a\0b\r\n"s, "a\0b"s}, HttpCase{"only_crlf", "\r\n", std::nullopt},
        HttpCase{"one_byte", "H", std::nullopt}, HttpCase{"empty", "", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(HttpHost, AllocatesOnlyTheName) {
  // 40 characters again force the name onto the heap, and the User-Agent line makes the reader
  // pass another header first without allocating for it.
  const auto found = text("GET / HTTP/1.1\r\nUser-Agent: bench\r\nHost: " + std::string(40, 'h') + "\r\n\r\n");
  // The Host line comes after the empty line, so it is not read, and the search must end without a
  // single allocation.
  const auto missing = text("GET / HTTP/1.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\nHost: x\r\n");
  for (const auto* payload : {&found, &missing}) {
    testing_support::AllocationCount allocations;
    const auto name = parse_message(*payload);
    const std::size_t allocated = allocations.count();
    EXPECT_EQ(allocated, name ? 1u : 0u);
  }
}

}  // namespace
