// Tables for the heuristic host-name scans: the TCP payload scan, the dotted-name scan of gathered
// handshake data, the payload fallbacks (dotted names, SNI/SFCW, the gQUIC CHLO tag table) and
// the decrypted-payload stage of the Initial reader that runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "telvo_quic/gquic.h"
#include "telvo_quic/quic_parser.hpp"

namespace {

using namespace std::string_literals;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A length byte and the name.
std::string with_len(const std::string& name) {
  return std::string(1, static_cast<char>(name.size())) + name;
}

// One filler byte (position 0 is never a length byte), the length byte, the name, `after` zeros.
std::string framed(const std::string& name, std::size_t after = 16) {
  return "\x00"s + with_len(name) + std::string(after, '\0');
}

struct Scanned {
  std::int32_t rc;
  std::optional<std::string> name;
};

// Exactly-sized heap copies, so a read one past the end is an AddressSanitizer report.
template <class Fn>
Scanned run(Fn fn, const Bytes& input) {
  auto* copy = static_cast<std::uint8_t*>(std::malloc(input.size() + (input.empty() ? 1 : 0)));
  std::copy(input.begin(), input.end(), copy);
  char* name = nullptr;
  std::uint32_t len = 77;
  Scanned out{fn(copy, static_cast<std::uint32_t>(input.size()), &name, &len), std::nullopt};
  std::free(copy);
  if (name != nullptr) {
    out.name = std::string(name, len);
    std::free(name);
  } else {
    EXPECT_EQ(len, 0u);
  }
  return out;
}

std::optional<std::string> tcp_scan(const Bytes& input) {
  auto* copy = static_cast<std::uint8_t*>(std::malloc(input.size() + 1));
  std::copy(input.begin(), input.end(), copy);
  char* name = tcp_tls_sni(copy, static_cast<std::int32_t>(input.size()));
  std::free(copy);
  if (name == nullptr) return std::nullopt;
  std::string out(name);
  std::free(name);
  return out;
}

// --- tcp_tls_sni and the dotted-name scan over the same inputs ---------------------------------

struct DotCase {
  const char* label;
  std::string data;
  std::optional<std::string> tcp;     // tcp_tls_sni
  std::optional<std::string> dotted;  // gquic_dotted_name_scan
};

class DotScanTest : public ::testing::TestWithParam<DotCase> {};

TEST_P(DotScanTest, TcpScan) {
  EXPECT_EQ(tcp_scan(bytes(GetParam().data)), GetParam().tcp);
}

TEST_P(DotScanTest, DottedNameScan) {
  const Scanned got = run(gquic_dotted_name_scan, bytes(GetParam().data));
  EXPECT_EQ(got.name, GetParam().dotted);
  EXPECT_EQ(got.rc, GetParam().dotted ? GQUIC_OK : GQUIC_ERR_NO_NAME);
}

const std::string k43 = std::string(21, 'a') + "." + std::string(21, 'b');
const std::string k44 = std::string(22, 'a') + "." + std::string(21, 'b');

INSTANTIATE_TEST_SUITE_P(
    Candidates, DotScanTest,
    ::testing::Values(
        DotCase{"eleven_char_name", framed("example.com"), "example.com", "example.com"},
        DotCase{"length_3", framed("a.b"), std::nullopt, std::nullopt},
        DotCase{"length_4", framed("a.bc"), "a.bc", "a.bc"},
        // The dot sits 22 bytes into these names: the bound "dot + L < len" wants 22 bytes after.
        DotCase{"length_43", framed(k43, 22), k43, k43},
        DotCase{"length_43_one_short", framed(k43, 21), std::nullopt, std::nullopt},
        DotCase{"length_44", framed(k44, 40), std::nullopt, std::nullopt},
        DotCase{"no_dot", framed("examplecom1"), std::nullopt, std::nullopt},
        DotCase{"bad_char", framed("exa/ple.com"), std::nullopt, std::nullopt},
        DotCase{"every_allowed_kind", framed("A-1_b.Z9"), "A-1_b.Z9", "A-1_b.Z9"},
        // The bounds are measured from the dot: a name needs some bytes after it.
        DotCase{"at_the_very_end", "\x00"s + with_len("example.com"), std::nullopt, std::nullopt},
        DotCase{"seven_bytes_after", framed("example.com", 7), std::nullopt, std::nullopt},
        DotCase{"eight_bytes_after", framed("example.com", 8), "example.com", "example.com"},
        DotCase{"length_byte_past_end", "\x00\x14"s + "example.com" + std::string(8, '\0'), std::nullopt, std::nullopt},
        DotCase{"length_byte_at_position_0", with_len("example.com") + std::string(16, '\0'), std::nullopt,
                std::nullopt},
        DotCase{"first_of_two", framed("first.example", 0) + framed("second.example"), "first.example",
                "first.example"},
        DotCase{"eight_bytes", "\x00\x04"s + "a.bc\x00\x00"s, std::nullopt, std::nullopt},
        DotCase{"empty", "", std::nullopt, std::nullopt},
        // The nearest length byte before the dot (6) fails on "~" after a dot was seen; the TCP
        // scan goes on to the next length byte (5) and, the dot still counted, takes "abcde".
        // The dotted-name scan tries the nearest one only.
        DotCase{"dot_carried_to_next_candidate", "\x00\x05"s + "abcde" + "\xff\x06"s + "x.y~zz" + std::string(10, '\0'),
                "abcde", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(TcpScan, RefusesNullAndShortInput) {
  EXPECT_EQ(tcp_tls_sni(nullptr, 100), nullptr);
  const std::string data = framed("example.com");
  EXPECT_EQ(tcp_tls_sni(reinterpret_cast<const std::uint8_t*>(data.data()), -5), nullptr);
  EXPECT_EQ(tcp_tls_sni(reinterpret_cast<const std::uint8_t*>(data.data()), 8), nullptr);
}

TEST(TcpScan, WrapperGivesText) {
  const Bytes data = bytes(framed("cdn.example.net"));
  EXPECT_EQ(telvo_quic::tcp_tls_sni_v2(data), "cdn.example.net");
  EXPECT_EQ(telvo_quic::tcp_tls_sni_v2(Bytes(8, 0)), std::nullopt);
  EXPECT_EQ(telvo_quic::tcp_tls_sni_v2({}), std::nullopt);
}

TEST(TcpScan, FindsNameInsideTlsRecord) {
  // A TLS record around a ClientHello fragment: the server_name's 16-bit length has the name's
  // length as its low byte.
  const std::string record = "\x16\x03\x01\x00\x40\x01\x00\x00\x3c\x03\x03"s + std::string(20, 'R') +
                             "\x00\x00\x00\x10\x00\x0e\x00\x00\x0b"s + "example.org" +
                             "\x00\x17\x00\x00\xff\x01\x00\x01\x00"s;
  EXPECT_EQ(tcp_scan(bytes(record)), "example.org");
}

// --- The payload fallbacks --------------------------------------------------------------------

// A CHLO message: the tag table with cumulative end offsets, then the values.
std::string chlo(const std::vector<std::pair<std::string, std::string>>& tags, std::vector<std::uint32_t> ends = {}) {
  std::string out = "CHLO"s + static_cast<char>(tags.size()) + static_cast<char>(tags.size() >> 8) + "\x00\x00"s;
  std::uint32_t end = 0;
  std::string values;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    std::string tag = tags[i].first;
    tag.resize(4, '\0');
    end += static_cast<std::uint32_t>(tags[i].second.size());
    const std::uint32_t e = i < ends.size() ? ends[i] : end;
    out += tag;
    for (int b = 0; b < 4; ++b) out += static_cast<char>(e >> (8 * b));
    values += tags[i].second;
  }
  return out + values;
}

const std::string kHead = "\x08\x00\x00"s;  // frame byte 8, stream 0, one more varint

// "SNI" at 0 with its length byte L at 4, "SFCW" 40 bytes on, its 4 offset bytes, then L bytes.
std::string sni_sfcw(char l, const std::string& value, std::size_t tail = 16) {
  std::string out =
      "SNI\x00"s + l + std::string(35, '\xff') + "SFCW" + std::string(4, '\xff') + value + std::string(tail, '\xff');
  return out;
}

struct FallbackCase {
  const char* label;
  std::string payload;
  std::int32_t rc;
  std::optional<std::string> name;
};

class FallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTest, Result) {
  const Scanned got = run(gquic_payload_fallbacks, bytes(GetParam().payload));
  EXPECT_EQ(got.rc, GetParam().rc);
  EXPECT_EQ(got.name, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, FallbackTest,
    ::testing::Values(
        FallbackCase{"dotted_name", "\x02\x00"s + framed("h.example.com"), GQUIC_OK, "h.example.com"},
        FallbackCase{"nothing", std::string(100, '\x00'), GQUIC_ERR_NO_NAME, std::nullopt},
        FallbackCase{"empty", "", GQUIC_ERR_NO_NAME, std::nullopt},
        FallbackCase{"sni_sfcw", sni_sfcw(15, "www.example.org"), GQUIC_OK, "www.example.org"},
        FallbackCase{"sni_sfcw_no_dot", sni_sfcw(15, "wwwXexampleXorg"), GQUIC_ERR_NO_NAME, std::nullopt},
        FallbackCase{"sni_length_over_64", sni_sfcw(65, "www.example.org"), GQUIC_ERR_NO_NAME, std::nullopt},
        // The length byte's own limit here is 64, above the 43 of the dotted scans (found by fuzzing).
        FallbackCase{"sni_sfcw_name_of_64", sni_sfcw(64, std::string(52, 'a') + ".example.com"), GQUIC_OK,
                     std::string(52, 'a') + ".example.com"},
        FallbackCase{"sfcw_value_ends_the_payload", sni_sfcw(15, "www.example.org", 0), GQUIC_OK, "www.example.org"},
        FallbackCase{"sfcw_value_past_the_payload", sni_sfcw(20, "www.example.org", 4), GQUIC_ERR_NO_NAME,
                     std::nullopt},
        // L below 4: the tag compare must stop at the end too (the bound "pos < len - L" alone
        // lets it read up to 3 bytes past the payload).
        FallbackCase{"short_sni_length_sfcw_cut", "SNI\x00\x01"s + std::string(40, '\xff') + "SF", GQUIC_ERR_NO_NAME,
                     std::nullopt},
        FallbackCase{"chlo_sni", kHead + chlo({{"PAD", std::string(6, '\xff')}, {"SNI", "localhost"}, {"VER", "Q050"}}),
                     GQUIC_OK, "localhost"},
        FallbackCase{"chlo_two_byte_second_varint", "\x08\x00\x40\x01"s + chlo({{"SNI", "gquic-host"}}), GQUIC_OK,
                     "gquic-host"},
        FallbackCase{"chlo_no_sni", kHead + chlo({{"PAD", "xx"}, {"VER", "Q050"}}), GQUIC_ERR_GQUIC_NO_SNI,
                     std::nullopt},
        FallbackCase{"chlo_sni_not_first_three", kHead + chlo({{"SN", "host"}}), GQUIC_ERR_GQUIC_NO_SNI, std::nullopt},
        FallbackCase{"chlo_zero_tags", kHead + chlo({}), GQUIC_ERR_GQUIC_NO_SNI, std::nullopt},
        FallbackCase{"chlo_sni_64", kHead + chlo({{"SNI", std::string(64, 'x')}}), GQUIC_OK, std::nullopt},
        FallbackCase{"chlo_sni_63", kHead + chlo({{"SNI", std::string(63, 'x')}}), GQUIC_OK, std::string(63, 'x')},
        // An end offset below the one before it: no value, not a negative-length copy.
        FallbackCase{"chlo_sni_end_before_start",
                     kHead + chlo({{"PAD", std::string(20, '\xff')}, {"SNI", "host"}}, {20, 5}), GQUIC_OK,
                     std::nullopt},
        FallbackCase{"chlo_sni_value_past_payload", kHead + chlo({{"SNI", "host"}}, {60}), GQUIC_OK, std::nullopt},
        // 200 tags announced, 2 present: entries past the end are not read, and the values the
        // table would be followed by lie past the payload.
        FallbackCase{
            "chlo_table_past_payload",
            kHead + "CHLO\xc8\x00\x00\x00"s + "PAD\x00\x02\x00\x00\x00"s + "SNI\x00\x06\x00\x00\x00"s + "xxhost",
            GQUIC_OK, std::nullopt},
        FallbackCase{"chlo_table_past_payload_no_sni",
                     kHead + "CHLO\xc8\x00\x00\x00"s + "PAD\x00\x02\x00\x00\x00"s + "xx", GQUIC_ERR_GQUIC_NO_SNI,
                     std::nullopt},
        FallbackCase{"chlo_cut_header", kHead + "CHLO\x01"s, GQUIC_ERR_NO_NAME, std::nullopt},
        FallbackCase{"chlo_reserved_not_zero", kHead + "CHLO\x01\x00\x01\x00"s + "SNI\x00\x04\x00\x00\x00host"s,
                     GQUIC_ERR_NO_NAME, std::nullopt},
        FallbackCase{"chlo_stream_not_zero", "\x08\x01\x00"s + chlo({{"SNI", "host"}}), GQUIC_ERR_NO_NAME,
                     std::nullopt},
        FallbackCase{"chlo_varint_cut", "\x08\x40"s, GQUIC_ERR_NO_NAME, std::nullopt},
        FallbackCase{"not_frame_8", "\x06\x00\x00"s + chlo({{"SNI", "host"}}), GQUIC_ERR_NO_NAME, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// --- The decrypted-payload stage ---------------------------------------------------------------

std::string varint2(std::size_t v) {
  return std::string{static_cast<char>(0x40 | (v >> 8)), static_cast<char>(v & 0xff)};
}

std::string crypto(std::size_t offset, const std::string& data) {
  return "\x06"s + varint2(offset) + varint2(data.size()) + data;
}

// A ClientHello message whose extensions end in a padding extension of `pad` zero bytes.
std::string padded_hello(std::size_t pad) {
  std::string exts =
      "\x00\x15"s + std::string{static_cast<char>(pad >> 8), static_cast<char>(pad)} + std::string(pad, '\0');
  std::string body = "\x03\x03"s + std::string(32, '\xa5') + "\x00"s + "\x00\x02\x13\x01"s + "\x01\x00"s +
                     std::string{static_cast<char>(exts.size() >> 8), static_cast<char>(exts.size())} + exts;
  return "\x01\x00"s + std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size())} + body;
}

TEST(ReadPayload, RepeatedCryptoOverflowingTheHandshakeBufferFails) {
  // Three copies at offset 0 sum to more than the 4096-byte buffer holds: the walk fails rather
  // than reading the ClientHello over the sum (and past the buffer). Only reachable with a
  // payload larger than any datagram carries, so through this entry.
  const std::string hello = padded_hello(1400);
  const std::string payload = crypto(0, hello) + crypto(0, hello) + crypto(0, hello);
  const Scanned got = run(gquic_read_payload, bytes(payload));
  EXPECT_EQ(got.rc, GQUIC_ERR_NO_NAME);
}

TEST(ReadPayload, ReadsClientHello) {
  const std::string sni = "\x00\x00\x00\x0e\x00\x0c\x00\x00\x09"s + "a!b.c.com";
  std::string body = "\x03\x03"s + std::string(32, '\xa5') + "\x00"s + "\x00\x02\x13\x01"s + "\x01\x00"s + "\x00"s +
                     static_cast<char>(sni.size()) + sni;
  const std::string msg = "\x01\x00\x00"s + static_cast<char>(body.size()) + body;
  const Scanned got = run(gquic_read_payload, bytes(crypto(0, msg) + std::string(50, '\0')));
  EXPECT_EQ(got.rc, GQUIC_OK);
  EXPECT_EQ(got.name, "a!b.c.com");
}

TEST(ReadPayload, DottedScanOfGatheredDataBeforePayloadFallbacks) {
  // The gathered data is no ClientHello; its dotted name is found by the scan of the gathered
  // bytes, which sees the two CRYPTO pieces joined (the payload holds them apart).
  const std::string data = "\x00\x0f"s + "www.exa" + "mple.org" + std::string(12, '\0');
  const std::string payload = crypto(9, data.substr(9)) + crypto(0, data.substr(0, 9));
  const Scanned got = run(gquic_read_payload, bytes(payload));
  EXPECT_EQ(got.rc, GQUIC_OK);
  EXPECT_EQ(got.name, "www.example.org");
}

TEST(ReadPayload, RefusesNullOutputs) {
  const Bytes payload(10, 0);
  std::uint32_t len = 0;
  char* name = nullptr;
  EXPECT_EQ(gquic_read_payload(payload.data(), 10, nullptr, &len), GQUIC_ERR_NULL_PARSER);
  EXPECT_EQ(gquic_read_payload(payload.data(), 10, &name, nullptr), GQUIC_ERR_NULL_PARSER);
  EXPECT_EQ(gquic_read_payload(nullptr, 10, &name, &len), GQUIC_ERR_NO_NAME);
}

}  // namespace
