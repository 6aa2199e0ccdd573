// Per-packet cost of the readers that the uplink runs on every outgoing packet: the packet
// summary, and the TLS, HTTP and QUIC Initial server-name readers on flows still without a name.
// Each is set against the floor of copying the same bytes once, which the uplink does for every
// packet before any reader runs; the ratio is what a reader adds to that copy.
#include "bench_support.hpp"

#include "telvo_protocol/utils/packet.hpp"
#include "telvo_protocol/utils/sni/hello.hpp"
#include "telvo_quic/quic_parser.hpp"

#include <testing/client_hello.hpp>
#include <testing/hex.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace packet = telvo_protocol::utils::packet;
namespace hello = telvo_protocol::utils::sni::hello;
using bench_support::Bytes;

// SYN 10.1.2.3:40000 -> 8.8.8.8:443 with the options Linux sends.
const Bytes kTcpSyn = testing_support::from_hex(
    "4500003c 1c464000 40060263 0a010203 08080808 9c4001bb 12345678 00000000 a002faf0 48120000"
    "020405b4 0402080a 0001e240 00000000 01030307");
// DNS query for example.com, 10.1.2.3:53000 -> 8.8.8.8:53.
const Bytes kUdpDns = testing_support::from_hex(
    "45000039 2a2b4000 4011f475 0a010203 08080808 cf080035 00259917 abcd0100 00010000 00000000"
    "07657861 6d706c65 03636f6d 00000100 01");

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

const Bytes& real_hello() {
  static const Bytes records =
      testing_support::make_client_hello_records({"www.example.com", true, {"h2", "http/1.1"}});
  return records;
}
// A full-sized segment of an established TLS flow: one application-data record.
const Bytes& application_data() {
  static const Bytes bytes = [] {
    Bytes b(1400, 0xa5);
    b[0] = 0x17, b[1] = 0x03, b[2] = 0x03, b[3] = 0x05, b[4] = 0x73;
    return b;
  }();
  return bytes;
}
const Bytes kHttpRequest = text(
    "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
    "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-US,en;q=0.5\r\nConnection: keep-alive\r\n\r\n");
// Host last among the headers: the reader walks every line.
const Bytes kHttpHostLast = text(
    "GET /index.html HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
    "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-US,en;q=0.5\r\nConnection: keep-alive\r\n"
    "Host: www.example.com\r\n\r\n");

using bench_support::quic_initial;

void copy_floor(benchmark::State& state, const Bytes& bytes) {
  std::array<std::uint8_t, 2048> out{};
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void of_data(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    auto summary = packet::PacketAnalyzer::of_data(bytes);
    benchmark::DoNotOptimize(summary);
  }
}

void tls_name(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    auto name = hello::get_hostname_443(bytes);
    benchmark::DoNotOptimize(name);
  }
}

void http_host(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    auto name = hello::parse_message(bytes);
    benchmark::DoNotOptimize(name);
  }
}

// One parser for the whole run, as the uplink keeps one: what is timed is the per-packet work of
// a new flow's Initial (key derivation, header protection, decryption, the ClientHello walk).
void quic_name(benchmark::State& state, const Bytes& bytes) {
  telvo_quic::QuicParser parser;
  if (parser.parse(bytes) != "example.com") {
    state.SkipWithError("the QUIC Initial was not read (missing seed file?)");
    return;
  }
  for (auto _ : state) {
    auto name = parser.parse(bytes);
    benchmark::DoNotOptimize(name);
  }
}

}  // namespace

BENCHMARK_CAPTURE(copy_floor, tcp_syn_60B, kTcpSyn);
BENCHMARK_CAPTURE(of_data, tcp_syn, kTcpSyn);
BENCHMARK_CAPTURE(copy_floor, udp_dns_57B, kUdpDns);
BENCHMARK_CAPTURE(of_data, udp_dns, kUdpDns);
BENCHMARK_CAPTURE(copy_floor, client_hello, real_hello());
BENCHMARK_CAPTURE(tls_name, client_hello, real_hello());
BENCHMARK_CAPTURE(copy_floor, application_data_1400B, application_data());
BENCHMARK_CAPTURE(tls_name, application_data_miss, application_data());
BENCHMARK_CAPTURE(tls_name, http_payload_miss, kHttpRequest);
BENCHMARK_CAPTURE(copy_floor, http_request, kHttpRequest);
BENCHMARK_CAPTURE(http_host, host_second, kHttpRequest);
BENCHMARK_CAPTURE(http_host, host_last, kHttpHostLast);
BENCHMARK_CAPTURE(copy_floor, quic_initial_1200B, quic_initial());
BENCHMARK_CAPTURE(quic_name, rfc9001_initial, quic_initial());

BENCHMARK_MAIN();
