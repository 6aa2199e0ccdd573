// Per-packet cost of vmBlockTunWrite on a live session, sending to a loopback UDP sink that
// never reads (the kernel drops what overflows its buffer; the sender is not slowed by it). The
// floor, measured in the same run, is what no uplink can avoid: sealing the same packet with the
// same cipher and one sendto of the same datagram. The ratio is what the uplink's locks, packet
// summary, classification, drop check, header and traffic report add to that.
#include "vmsdk.h"

#include "inner.hpp"
#include "lib/sdk.hpp"
#include "lib/settings.hpp"

#include "telvo_protocol/crypt/x86.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

const Bytes kKey = pattern(32, 0xA0);
const Bytes kNonce = pattern(12, 0x10);

// An IPv4 UDP packet of `length` bytes, 10.0.0.2:40000 -> 198.51.100.7:5000.
Bytes ipv4_udp(std::size_t length) {
  Bytes p = pattern(length, 0x30);
  const std::uint8_t header[28] = {0x45, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                   0,    0, 0,  0,  64, 17, 0, 0, 10, 0, 0, 2, 198, 51, 100, 7, 0x9C, 0x40, 0x13, 0x88,
                                   static_cast<std::uint8_t>((length - 20) >> 8),
                                   static_cast<std::uint8_t>(length - 20), 0, 0};
  std::memcpy(p.data(), header, sizeof header);
  return p;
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

void run_uplink(benchmark::State& state, std::size_t ranges) {
  set_disable_ranges(ranges);
  auto* handle = reinterpret_cast<VmSdk*>(&sdk());
  const Bytes packet = ipv4_udp(static_cast<std::size_t>(state.range(0)));
  const auto length = static_cast<std::uint32_t>(packet.size());
  for (auto _ : state) {
    const std::int32_t r = vmBlockTunWrite(handle, packet.data(), length);
    if (r <= 0) {
      state.SkipWithError("vmBlockTunWrite refused the packet");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  set_disable_ranges(0);
}

void BM_Uplink(benchmark::State& state) { run_uplink(state, 0); }
void BM_UplinkTenThousandRanges(benchmark::State& state) { run_uplink(state, 10000); }

// The floor: the same copy, seal and sendto, nothing else.
void BM_SealAndSendFloor(benchmark::State& state) {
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

}  // namespace

BENCHMARK(BM_SealAndSendFloor)->Arg(64)->Arg(512)->Arg(1400)->Arg(1472);
BENCHMARK(BM_Uplink)->Arg(64)->Arg(512)->Arg(1400)->Arg(1472);
BENCHMARK(BM_UplinkTenThousandRanges)->Arg(64)->Arg(512)->Arg(1400)->Arg(1472);

BENCHMARK_MAIN();
