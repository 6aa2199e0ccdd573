// Per-packet cost of vmBlockTunWrite on a live session, sending to a loopback UDP sink that
// never reads (the kernel drops what overflows its buffer; the sender is not slowed by it). The
// floor, measured in the same run, is what no uplink can avoid: sealing the same packet with the
// same cipher and one sendto of the same datagram. The ratio is what the uplink's locks, packet
// summary, classification, drop check, header and traffic report add to that.
//
// Cases: rule tables of 100 and 1,000 lines of which no rule matches the packet, 10,000 disable
// ranges, both together, a TLS flow whose name is already cached (with and without a domain rule
// naming it, behind 100 to 10,000 lines), and a new TLS or QUIC flow per packet, where the cache
// has to read the name. A cost that grows with the rule count shows as a gap between the 100-
// and the 10,000-line figures.
//
// The batch entry, vmBlockTunWriteBatch, is measured the same way on batches of 64 equal-size
// packets, a bulk flow's shape, against its own floor: sealing the same 64 packets and sending
// them with as few segmented sendmsg calls (UDP_SEGMENT) as the kernel takes them in. Read
// items_per_second (packets) against the floor's, and against BM_Uplink's one packet a call.
#include "vmsdk.h"

#include "bench_support.hpp"

#include "session_shell.hpp"
#include "sdk/qos_slot.hpp"
#include "sdk/sdk.hpp"
#include "common/settings.hpp"
#include "sdk/uplink_batch.hpp"
#include "testing/client_hello.hpp"

#include "telvo_protocol/common/line_writer.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using bench_support::Bytes;
using bench_support::pattern;
using bench_support::quic_initial;

const Bytes& kKey = bench_support::session_key();
const Bytes& kNonce = bench_support::session_nonce();

// An IPv4 UDP packet of `length` bytes, 10.0.0.2:40000 -> 198.51.100.7:5000.
Bytes ipv4_udp(std::size_t length) {
  return bench_support::ipv4_udp(length, {10, 0, 0, 2}, 40000, {198, 51, 100, 7}, 5000);
}

// A bound loopback socket nobody reads.
struct Sink {
  int fd = -1;
  sockaddr_in address{};
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~Sink() { ::close(fd); }
  std::uint16_t port() const { return ntohs(address.sin_port); }
};

Sink& sink() {
  static Sink s;
  return s;
}

// One SDK object for the whole run, with a session to the sink.
vmsdk::SDK& sdk() {
  static std::unique_ptr<vmsdk::SDK> object = [] {
    // The SDK's account-API worker fetches the error-code table at once; a loopback port that
    // nothing listens on keeps the benchmark from reaching any service.
    ::setenv("VMSDK_API_URL", "https://127.0.0.1:9/aaa/", 1);
    ::setenv("VMSDK_API_FALLBACK_URL", "https://127.0.0.1:9/aaa/", 1);
    vmsdk::SdkSettings settings;
    settings.runtime_threads = 1;
    auto made = vmsdk::SDK::init("linux", "bench", "uuid", "1.0", true, nullptr, nullptr, std::move(settings));
    if (!made) std::abort();
    auto info = (*made)->send_info()->write();
    (*info)->key = kKey;
    (*info)->nonce = kNonce;
    (*info)->algorithm = "chacha20";
    (*info)->address = vmsdk::inner::Endpoint(boost::asio::ip::address_v4::loopback(), sink().port());
    (*info)->ssid = 0x0102030405060708ULL;
    return std::move(*made);
  }();
  return *object;
}

void set_disable_ranges(std::size_t count) {
  auto routes = sdk().disable_routes()->write();
  if (count == 0) {
    (*routes)->reset();
    return;
  }
  (*routes)->emplace();
  // Ranges of 16 addresses from 10.0.0.0 up, none reaching the packets' destination.
  for (std::size_t i = 0; i < count; ++i) {
    const auto first = static_cast<std::uint32_t>(0x0A000000U + i * 32);
    (**routes)->insert(first, first + 15, 1);
  }
}

// IPv4 TCP to 198.51.100.7:443 from 10.0.0.2:`source_port`, carrying `payload` (PSH|ACK).
Bytes ipv4_tcp_443(std::uint16_t source_port, const Bytes& payload) {
  const std::size_t length = 40 + payload.size();
  Bytes p(length);
  const std::uint8_t header[40] = {0x45, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                   0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 198, 51, 100, 7,
                                   static_cast<std::uint8_t>(source_port >> 8), static_cast<std::uint8_t>(source_port),
                                   0x01, 0xBB, 0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0};
  std::memcpy(p.data(), header, sizeof header);
  std::memcpy(p.data() + 40, payload.data(), payload.size());
  return p;
}

// IPv4 UDP to 198.51.100.7:443 from 10.0.0.2:`source_port`, carrying `payload`.
Bytes ipv4_udp_443(std::uint16_t source_port, const Bytes& payload) {
  Bytes p = ipv4_udp(28 + payload.size());
  p[20] = static_cast<std::uint8_t>(source_port >> 8);
  p[21] = static_cast<std::uint8_t>(source_port);
  p[22] = 0x01;
  p[23] = 0xBB;
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

constexpr std::uint16_t kCachedFlowPort = 41000;
constexpr const char* kServerName = "www.bench-match.test";

const Bytes& client_hello() {
  static const Bytes records = [] {
    testing_support::ClientHelloOptions options;
    options.server_name = kServerName;
    return testing_support::make_client_hello_records(options);
  }();
  return records;
}

// `count` rule lines, a third each of TCP port, network and domain rules, none of which matches
// the benchmark packets (UDP to 198.51.100.7:5000, TCP/UDP to 198.51.100.7:443 naming
// kServerName), so every packet walks the whole list. With `domain_match` one more domain line
// names kServerName, which only a flow whose name is known can reach.
std::string rule_text(std::size_t count, bool domain_match) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        text += "tcp-2:" + std::to_string(1000 + i) + "," + std::to_string(20000 + i) + "-" + std::to_string(20010 + i);
        break;
      case 1:
        text += "ip-3:203." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24";
        break;
      default:
        text += "domain-4:*.site" + n + ".example.org,cdn" + n + ".example.net";
        break;
    }
    text += '\n';
  }
  if (domain_match) text += std::string("domain-5:") + kServerName + "\n";
  return text;
}

void set_rules(std::size_t count, bool domain_match) {
  auto table = sdk().qos_table()->write();
  if (!table) std::abort();
  **table = vmsdk::QosTable::from_str(count == 0 ? std::string() : rule_text(count, domain_match));
}

// What one benchmark installs and sends.
enum class Flow : std::uint8_t {
  Udp5000,     // the sized UDP packet, not a flow the server-name cache reads
  CachedTls,   // TCP 443 data of one flow whose ClientHello was sent before the loop
  NewTls,      // a ClientHello from a new source port each iteration
  NewQuic,     // the QUIC Initial from a new source port each iteration
};

struct Case {
  std::size_t rules = 0;
  bool domain_match = false;
  std::size_t ranges = 0;
  Flow flow = Flow::Udp5000;
};

// Keeps the cache's "Got QUIC SNI" line per new QUIC flow out of the report.
struct QuietStdout {
  int saved = -1;
  explicit QuietStdout(bool on) {
    if (!on) return;
    std::cout.flush();
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    if (saved < 0) return;
    // The lines go out from the writer's own thread: let it finish with /dev/null first.
    auto& lines = telvo_protocol::output::standard_output();
    for (int i = 0; i < 5000 && lines.pending() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
};

// Keeps the line writer's thread, which writes a line per new QUIC flow, on another processor
// than the measured thread for as long as it lives, so that the writer's wake-ups and writes
// never run in the measured thread's place; both get their own masks back afterwards. The writer
// must be running already. With a single processor allowed there is nothing to keep apart.
class WriterPinnedApart {
 public:
  WriterPinnedApart() {
    auto writer = telvo_protocol::output::standard_output().thread_handle();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (!writer || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    const int measured = ::sched_getcpu();
    int other = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && other < 0; ++cpu) {
      if (cpu != measured && CPU_ISSET(cpu, &allowed)) other = cpu;
    }
    if (measured < 0 || other < 0) return;
    if (::pthread_getaffinity_np(::pthread_self(), sizeof self_mask_, &self_mask_) != 0 ||
        ::pthread_getaffinity_np(*writer, sizeof writer_mask_, &writer_mask_) != 0) {
      return;
    }
    writer_ = *writer;
    pin(::pthread_self(), measured);
    pin(writer_, other);
    pinned_ = true;
  }
  ~WriterPinnedApart() {
    if (!pinned_) return;
    ::pthread_setaffinity_np(writer_, sizeof writer_mask_, &writer_mask_);
    ::pthread_setaffinity_np(::pthread_self(), sizeof self_mask_, &self_mask_);
  }
  WriterPinnedApart(const WriterPinnedApart&) = delete;
  WriterPinnedApart& operator=(const WriterPinnedApart&) = delete;

 private:
  static void pin(pthread_t thread, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_setaffinity_np(thread, sizeof one, &one);
  }

  bool pinned_ = false;
  pthread_t writer_{};
  cpu_set_t self_mask_{};
  cpu_set_t writer_mask_{};
};

Bytes packet_for(const Case& c, std::int64_t size) {
  switch (c.flow) {
    case Flow::Udp5000: return ipv4_udp(static_cast<std::size_t>(size));
    case Flow::CachedTls: return ipv4_tcp_443(kCachedFlowPort, pattern(static_cast<std::size_t>(size) - 40, 0x17));
    case Flow::NewTls: return ipv4_tcp_443(0, client_hello());
    case Flow::NewQuic: return ipv4_udp_443(0, quic_initial());
  }
  return {};
}

void run_uplink(benchmark::State& state, Case c) {
  set_disable_ranges(c.ranges);
  set_rules(c.rules, c.domain_match);
  auto* handle = reinterpret_cast<VmSdk*>(&sdk());
  if (c.flow == Flow::CachedTls) {
    const Bytes hello = ipv4_tcp_443(kCachedFlowPort, client_hello());
    if (vmBlockTunWrite(handle, hello.data(), static_cast<std::uint32_t>(hello.size())) <= 0) {
      state.SkipWithError("vmBlockTunWrite refused the ClientHello");
    }
  }
  Bytes packet = packet_for(c, state.range(0));
  const auto length = static_cast<std::uint32_t>(packet.size());
  const bool new_flows = c.flow == Flow::NewTls || c.flow == Flow::NewQuic;
  std::uint16_t source_port = 1024;
  {
    QuietStdout quiet(c.flow == Flow::NewQuic);
    std::optional<WriterPinnedApart> apart;
    if (c.flow == Flow::NewQuic) {
      // A first name, from a port the loop never uses, starts the writer's thread, which can
      // then be placed before the loop.
      packet[20] = packet[21] = 0;
      if (vmBlockTunWrite(handle, packet.data(), length) <= 0) {
        state.SkipWithError("vmBlockTunWrite refused the packet");
      }
      apart.emplace();
    }
    for (auto _ : state) {
      if (new_flows) {
        // Cycles through 64,512 ports; the cache holds 4,096 flows, so each one is new to it.
        source_port = static_cast<std::uint16_t>(source_port == 0xFFFF ? 1024 : source_port + 1);
        packet[20] = static_cast<std::uint8_t>(source_port >> 8);
        packet[21] = static_cast<std::uint8_t>(source_port);
      }
      const std::int32_t r = vmBlockTunWrite(handle, packet.data(), length);
      if (r <= 0) {
        state.SkipWithError("vmBlockTunWrite refused the packet");
        break;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(length));
  set_rules(0, false);
  set_disable_ranges(0);
}

// The floor: the same copy, seal and sendto, nothing else.
void BM_SealAndSendFloor(benchmark::State& state) {
  // Sizes beyond the four UDP ones are the new-flow packets' (ClientHello, QUIC Initial).
  const Bytes packet = ipv4_udp(static_cast<std::size_t>(state.range(0)));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::array<std::uint8_t, 1500> frame{};
  const std::size_t datagram = 12 + packet.size() + 16;
  for (auto _ : state) {
    std::memcpy(frame.data() + 12, packet.data(), packet.size());
    auto tag = telvo_protocol::crypt::x86::client_encrypt_in_place(
        std::span<std::uint8_t>(frame.data() + 12, packet.size()), "chacha20", kKey, kNonce);
    if (!tag || !*tag) {
      state.SkipWithError("seal failed");
      break;
    }
    std::memcpy(frame.data() + 12 + packet.size(), (*tag)->data(), 16);
    const ssize_t sent = ::sendto(fd, frame.data(), datagram, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&sink().address), sizeof(sockaddr_in));
    if (sent < 0) {
      state.SkipWithError("sendto failed");
      break;
    }
    benchmark::DoNotOptimize(sent);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Packets per batch: what one pass of the daemon's TUN reader hands over at most.
constexpr std::size_t kBatch = 64;

// Batches of kBatch equal-size packets through the batch entry, the uplink's road for a bulk flow.
void BM_UplinkBatch(benchmark::State& state) {
  set_disable_ranges(0);
  set_rules(0, false);
  auto* handle = reinterpret_cast<VmSdk*>(&sdk());
  const Bytes packet = ipv4_udp(static_cast<std::size_t>(state.range(0)));
  std::array<const std::uint8_t*, kBatch> packets{};
  packets.fill(packet.data());
  std::array<std::uint32_t, kBatch> lengths{};
  lengths.fill(static_cast<std::uint32_t>(packet.size()));
  std::array<std::int32_t, kBatch> results{};
  for (auto _ : state) {
    const std::int32_t handled = vmBlockTunWriteBatch(handle, packets.data(), lengths.data(), kBatch, results.data());
    if (handled != static_cast<std::int32_t>(kBatch) ||
        std::any_of(results.begin(), results.end(), [](std::int32_t r) { return r <= 0; })) {
      state.SkipWithError("vmBlockTunWriteBatch refused a packet");
      break;
    }
    benchmark::DoNotOptimize(results.data());
  }
  const auto packets_sent = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBatch);
  state.SetItemsProcessed(packets_sent);
  state.SetBytesProcessed(packets_sent * state.range(0));
}

// The batch's floor: the same copies and seals, then the datagrams in as few segmented sends as
// the kernel takes (at most 64 segments, at most 65,507 bytes a send), nothing else.
void BM_SealBatchAndSegmentedSendFloor(benchmark::State& state) {
  const Bytes packet = ipv4_udp(static_cast<std::size_t>(state.range(0)));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const std::size_t datagram = 12 + packet.size() + 16;
  const std::size_t per_send = std::min<std::size_t>(64, (65535 - 28) / datagram);
  std::vector<std::uint8_t> frames(kBatch * datagram);
  vmsdk::uplink::SegmentControl control;
  for (auto _ : state) {
    bool ok = true;
    for (std::size_t k = 0; k < kBatch; ++k) {
      std::uint8_t* frame = frames.data() + k * datagram;
      std::memcpy(frame + 12, packet.data(), packet.size());
      auto tag = telvo_protocol::crypt::x86::client_encrypt_in_place(std::span<std::uint8_t>(frame + 12, packet.size()),
                                                                     "chacha20", kKey, kNonce);
      if (!tag || !*tag) {
        ok = false;
        break;
      }
      std::memcpy(frame + 12 + packet.size(), (*tag)->data(), 16);
    }
    for (std::size_t first = 0; ok && first < kBatch; first += per_send) {
      const std::size_t count = std::min(per_send, kBatch - first);
      iovec iov{frames.data() + first * datagram, count * datagram};
      msghdr message{};
      message.msg_name = &sink().address;
      message.msg_namelen = sizeof(sockaddr_in);
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      control.attach(message, static_cast<std::uint16_t>(datagram));
      ok = ::sendmsg(fd, &message, MSG_NOSIGNAL) >= 0;
    }
    if (!ok) {
      state.SkipWithError("seal or segmented send failed");
      break;
    }
    benchmark::DoNotOptimize(frames.data());
  }
  ::close(fd);
  const auto packets_sent = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBatch);
  state.SetItemsProcessed(packets_sent);
  state.SetBytesProcessed(packets_sent * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = [](benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(512)->Arg(1400)->Arg(1472); };
  const auto tls_size = static_cast<std::int64_t>(40 + client_hello().size());
  const auto quic_size = static_cast<std::int64_t>(28 + quic_initial().size());
  if (quic_initial().empty() || tls_size > 1472 || quic_size > 1472) {
    std::fprintf(stderr, "cannot build the new-flow packets (QUIC seed missing or packets too large)\n");
    return 1;
  }
  benchmark::RegisterBenchmark("BM_SealAndSendFloor", BM_SealAndSendFloor)
      ->Apply(sizes)->Arg(tls_size)->Arg(quic_size);
  // The batch and its floor side by side, so that a busy machine's drift falls on both.
  for (const std::int64_t size : {64, 512, 1400, 1472}) {
    benchmark::RegisterBenchmark("BM_SealBatchAndSegmentedSendFloor", BM_SealBatchAndSegmentedSendFloor)->Arg(size);
    benchmark::RegisterBenchmark("BM_UplinkBatch", BM_UplinkBatch)->Arg(size);
  }

  struct Named {
    const char* name;
    Case c;
  };
  const Named sized[] = {
      {"BM_Uplink", {}},
      {"BM_UplinkTenThousandRanges", {.ranges = 10000}},
      {"BM_UplinkHundredRules", {.rules = 100}},
      {"BM_UplinkThousandRules", {.rules = 1000}},
      {"BM_UplinkHundredRulesTenThousandRanges", {.rules = 100, .ranges = 10000}},
      {"BM_UplinkCachedTls", {.flow = Flow::CachedTls}},
      {"BM_UplinkCachedTlsHundredRulesTenThousandRanges", {.rules = 100, .ranges = 10000, .flow = Flow::CachedTls}},
      {"BM_UplinkCachedTlsHundredRulesDomainMatchTenThousandRanges",
       {.rules = 100, .domain_match = true, .ranges = 10000, .flow = Flow::CachedTls}},
      {"BM_UplinkCachedTlsHundredRulesDomainMatch", {.rules = 100, .domain_match = true, .flow = Flow::CachedTls}},
      {"BM_UplinkCachedTlsThousandRulesDomainMatch", {.rules = 1000, .domain_match = true, .flow = Flow::CachedTls}},
      {"BM_UplinkCachedTlsTenThousandRulesDomainMatch",
       {.rules = 10000, .domain_match = true, .flow = Flow::CachedTls}},
  };
  for (const auto& [name, c] : sized) {
    benchmark::RegisterBenchmark(name, [c = c](benchmark::State& state) { run_uplink(state, c); })->Apply(sizes);
  }
  const Named fresh[] = {
      {"BM_UplinkNewTlsFlowHundredRulesDomainMatch", {.rules = 100, .domain_match = true, .flow = Flow::NewTls}},
      // The seed names example.com, which no rule names: the name is read, then the trie misses.
      {"BM_UplinkNewQuicFlowHundredRules", {.rules = 100, .flow = Flow::NewQuic}},
  };
  for (const auto& [name, c] : fresh) {
    benchmark::RegisterBenchmark(name, [c = c](benchmark::State& state) { run_uplink(state, c); })
        ->Arg(c.flow == Flow::NewTls ? tls_size : quic_size);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
