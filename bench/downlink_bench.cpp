// Per-datagram cost of the session engine's receive path: a sealed data frame from the session's
// access server arrives at the engine's socket, and Inner::poll reads it, checks sender and
// header, opens it and hands the packet to the TUN-write callback. The engine reads a pass of
// datagrams with one recvmmsg and ends the pass with one more call of the callback. Two floors
// are measured in the same run: what no downlink can avoid, one recvmmsg of the batch (a
// downlink has to know who sent each datagram) and opening each with the same cipher, key and
// nonce; and the engine's former road, one recvfrom per datagram and its open. The ratio to the
// first is what the engine's readiness wait, sender check, header parse and delivery add; the
// ratio to the second is what the pass gained.
//
// An iteration is a batch of kBatch datagrams, as many as one poll reads: they are sent and
// queued on the receiving socket outside the timed region, then the receiver drains them under
// the clock. The Time column is therefore per batch; the figures to read are ns_per_datagram
// (and items_per_second), and for the engine allocs_per_datagram: operator new on the engine
// thread and OpenSSL's allocations (hooked before its first one) while it handles the batch.
#include "bench_support.hpp"
#include "clock.hpp"
#include "session_shell.hpp"
#include "shared.hpp"
#include "testing/alloc_counter.hpp"

#include "core_daemon/service/tun_merge.hpp"
#include "telvo_protocol/tun/virtio_net.hpp"

#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "telvo_protocol/frame.hpp"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bench_support::Bytes;
using telvo_protocol::kFrameHeaderLength;

// OpenSSL allocates through its own hooks, not operator new; these count and forward to the C
// allocator, so sanitizer builds keep their checks.
std::atomic<std::size_t> g_openssl_allocations{0};
void* count_malloc(std::size_t n, const char*, int) {
  g_openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* count_realloc(void* p, std::size_t n, const char*, int) {
  g_openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void count_free(void* p, const char*, int) {
  std::free(p);
}

const Bytes& kKey = bench_support::session_key();
const Bytes& kNonce = bench_support::session_nonce();
constexpr std::uint64_t kSsid = 0x0102030405060708ULL;
constexpr std::size_t kTagLength = 16;
// The product's bound on datagrams read per poll, so that one poll drains one batch.
constexpr std::size_t kBatch = vmsdk::inner::InnerSettings{}.max_datagrams_per_poll;
// As large as the engine reads: the floor's recvfrom gets the same buffer to fill.
constexpr std::size_t kReceiveBuffer = 4096;
// Room for a batch of the largest datagrams with their kernel overhead, several times over.
constexpr int kSocketBuffer = 4 << 20;

// An IPv4 UDP packet of `length` bytes, 198.51.100.7:5000 -> 10.0.0.2:40000.
Bytes ipv4_udp(std::size_t length) {
  return bench_support::ipv4_udp(length, {198, 51, 100, 7}, 5000, {10, 0, 0, 2}, 40000);
}

// Segment `index` of one bulk TCP flow 198.51.100.7:5201 -> 10.0.0.2:40000, ACK only, `length`
// bytes in all, as the merge takes them (the kernel on the far side made its checksums).
Bytes ipv4_tcp_segment(std::size_t length, std::size_t index) {
  constexpr std::size_t kHeaders = 40;
  Bytes p = bench_support::pattern(length, static_cast<std::uint8_t>(index));
  const std::size_t payload = length - kHeaders;
  const auto seq = static_cast<std::uint32_t>(1000 + payload * index);
  const std::uint8_t headers[kHeaders] = {
      0x45, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x12, 0x34, 0x40, 0, 64, 6,
      0,    0, 198, 51, 100, 7, 10, 0, 0, 2,
      0x14, 0x51, 0x9c, 0x40, static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
      static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x03, 0x09, 0x50, 0x10, 0x01, 0xf5,
      0,    0, 0, 0};
  std::memcpy(p.data(), headers, kHeaders);
  namespace vnet = telvo_protocol::tun::virtio_net;
  vnet::store16_native(p, 10, static_cast<std::uint16_t>(~vnet::fold(vnet::add_bytes(std::span(p).first(20)))));
  const auto tcp = std::span(p).subspan(20);
  const auto tcp_sum = vnet::add_bytes(tcp, vnet::tcp_pseudo_header(p, tcp.size()));
  vnet::store16_native(p, 36, static_cast<std::uint16_t>(~vnet::fold(tcp_sum)));
  return p;
}

// `packet` as the access server sends it: header, packet sealed in place, tag.
std::optional<Bytes> data_frame(const Bytes& packet) {
  Bytes frame(kFrameHeaderLength + packet.size() + kTagLength);
  std::memcpy(frame.data() + kFrameHeaderLength, packet.data(), packet.size());
  auto tag = telvo_protocol::crypt::x86::client_encrypt_in_place(
      std::span<std::uint8_t>(frame.data() + kFrameHeaderLength, packet.size()), "chacha20", kKey, kNonce);
  if (!tag || !*tag) return std::nullopt;
  std::memcpy(frame.data() + kFrameHeaderLength + packet.size(), (*tag)->data(), kTagLength);
  telvo_protocol::PacketBuilder builder{std::nullopt, std::span(frame).first(kFrameHeaderLength), kSsid, 0x15};
  if (!builder.fill_proxy_header(packet.size(), kTagLength, 0)) return std::nullopt;
  return frame;
}

// A non-blocking UDP socket on 127.0.0.1 with a port of its own; -1 on failure.
int loopback_socket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the kernel holds for datagrams queued on `fd` and not yet read.
std::uint32_t queued_memory(int fd) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0) return 0;
  return info[SK_MEMINFO_RMEM_ALLOC];
}

// The access server's side: a socket bound where the engine expects its server, and the frame
// it sends.
class Sender {
 public:
  explicit Sender(const Bytes& packet) : Sender(std::vector<Bytes>{packet}) {}
  // Every send starts again at the first packet, so each batch carries them in this order.
  explicit Sender(const std::vector<Bytes>& packets) : fd_(loopback_socket(address_)) {
    for (const auto& packet : packets) {
      auto made = data_frame(packet);
      if (!made) {
        frames_.clear();
        return;
      }
      frames_.push_back(std::move(*made));
    }
  }
  ~Sender() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool ok() const { return fd_ >= 0 && !frames_.empty(); }
  std::uint16_t port() const { return ntohs(address_.sin_port); }

  bool send(const sockaddr_in& to, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes& frame = frames_[i % frames_.size()];
      const ssize_t sent = ::sendto(fd_, frame.data(), frame.size(), MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (sent != static_cast<ssize_t>(frame.size())) return false;
    }
    return true;
  }

 private:
  sockaddr_in address_{};
  int fd_;
  std::vector<Bytes> frames_;
};

// Sends a batch to `fd` and waits until all of it is queued there, so the timed region never
// waits on the network and never runs short: `truesize` is what one datagram of the batch costs
// the receive buffer. False when the batch did not fit (or could not be sent).
bool queue_batch(const Sender& sender, int fd, const sockaddr_in& to, std::uint32_t truesize) {
  if (!sender.send(to, kBatch)) return false;
  const auto want = static_cast<std::uint64_t>(truesize) * kBatch;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (queued_memory(fd) < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

// The receive-buffer charge of one datagram of the sender's frame, learned by queueing one;
// `drain` must then read it. 0 when it never arrived.
template <class Drain>
std::uint32_t measure_truesize(const Sender& sender, int fd, const sockaddr_in& to, Drain drain) {
  if (queued_memory(fd) != 0 || !sender.send(to, 1)) return 0;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  std::uint32_t charge = 0;
  while ((charge = queued_memory(fd)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return 0;
  }
  drain();
  return charge;
}

struct Delivered {
  std::size_t packets = 0;
  std::size_t passes = 0;         // ends of a pass the callback was told of
  const Bytes* expect = nullptr;  // checked against each packet when set (outside the timed loop)
  bool mismatch = false;
};

void on_packet(void* user_data, const std::uint8_t* packet, std::uint32_t length) {
  auto* d = static_cast<Delivered*>(user_data);
  if (!packet) {
    ++d->passes;
    return;
  }
  ++d->packets;
  if (d->expect && (length != d->expect->size() || std::memcmp(packet, d->expect->data(), length) != 0))
    d->mismatch = true;
  benchmark::DoNotOptimize(packet);
}

void report(benchmark::State& state, std::size_t packet_size, double nanoseconds) {
  const auto datagrams = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBatch);
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(datagrams * static_cast<std::int64_t>(packet_size));
  state.counters["ns_per_datagram"] =
      benchmark::Counter(nanoseconds / static_cast<double>(kBatch), benchmark::Counter::kAvgIterations);
}

double elapsed_seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The engine on a registered session whose access server is the sender.
// The engine's receive path for batches of `packets`, each delivered to `callback` with
// `delivered` (or a struct that begins with it) as its user data.
void run_engine(benchmark::State& state, const std::vector<Bytes>& packets, VmTunWriteCallback callback,
                Delivered& delivered) {
  const std::size_t packet_size = packets.front().size();
  const Sender sender(packets);
  sockaddr_in engine_address{};
  const int engine_fd = loopback_socket(engine_address);
  if (!sender.ok() || engine_fd < 0) {
    if (engine_fd >= 0) ::close(engine_fd);
    state.SkipWithError("cannot set up the loopback sockets or the frame");
    return;
  }

  // The manual clock never moves, so neither the tick nor the traffic report fires: a poll is
  // the receive path and two timer comparisons.
  vmsdk::ManualClock clock;
  vmsdk::inner::InnerSettings settings;
  settings.poll_timeout = 0ms;
  settings.pop_port = sender.port();
  auto made = vmsdk::inner::Inner::create(engine_fd, vmsdk::make_shared_record<vmsdk::inner::UdpSendInfo>(), nullptr,
                                          nullptr, clock, settings);
  if (!made) {
    state.SkipWithError(("engine not created: " + made.error().text()).c_str());
    return;
  }
  vmsdk::inner::Inner& engine = *made;
  vmsdk::RegistrationInfo record;
  record.sessionid = kSsid;
  record.session = std::string(64, 'T');
  record.algorithm = "chacha20";
  record.tkey = kKey;
  record.nonce = kNonce;
  const auto loopback = boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
  record.pop = vmsdk::Node{loopback, loopback, loopback, "pe"};
  record.ipinfo = vmsdk::Ipinfo{"CTN", "CN", "P", "R", loopback};
  engine.register_session(std::move(record));
  engine.set_tun_write(callback, &delivered, /*pass_end=*/true);

  // Polls until the callback has seen `count` more packets; false when a poll finds nothing,
  // which after queue_batch means the engine refused a frame.
  const auto drain = [&](std::size_t count) {
    const std::size_t target = delivered.packets + count;
    while (delivered.packets < target) {
      const std::size_t before = delivered.packets;
      if (!engine.poll() || delivered.packets == before) return false;
    }
    return true;
  };

  // One datagram for its charge, then a checked batch: the engine's first steps (the logger,
  // the cipher's per-thread context) are behind it when the clock starts.
  const std::uint32_t truesize = measure_truesize(sender, engine_fd, engine_address, [&] { drain(1); });
  if (packets.size() == 1) delivered.expect = &packets.front();
  const std::size_t passes_before = delivered.passes;
  if (truesize == 0 || !queue_batch(sender, engine_fd, engine_address, truesize) || !drain(kBatch) ||
      delivered.mismatch) {
    state.SkipWithError("the engine did not deliver the sealed packets intact");
    return;
  }
  if (delivered.passes != passes_before + 1) {
    state.SkipWithError("a queued batch was not one pass");
    return;
  }
  delivered.expect = nullptr;

  double nanoseconds = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    if (!queue_batch(sender, engine_fd, engine_address, truesize)) {
      state.SkipWithError("the engine's socket did not hold a whole batch");
      break;
    }
    const testing_support::AllocationCount count;
    const std::size_t openssl_before = g_openssl_allocations.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    const bool drained = drain(kBatch);
    const double seconds = elapsed_seconds(start);
    allocations += count.count() + (g_openssl_allocations.load(std::memory_order_relaxed) - openssl_before);
    if (!drained) {
      state.SkipWithError("the engine stopped delivering in the middle of a batch");
      break;
    }
    state.SetIterationTime(seconds);
    nanoseconds += seconds * 1e9;
  }
  report(state, packet_size, nanoseconds);
  state.counters["allocs_per_datagram"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(kBatch), benchmark::Counter::kAvgIterations);
}

void BM_Downlink(benchmark::State& state) {
  Delivered delivered;
  run_engine(state, {ipv4_udp(static_cast<std::size_t>(state.range(0)))}, on_packet, delivered);
}

// The daemon's side of a pass as well: a bulk flow's TCP segments (one batch, in sequence) go
// through the offload device's merge and are written, here to /dev/null, at most one write per
// run; against the same pass written one packet at a time behind the same header. The figure is
// the ratio of the two and writes_per_pass.
struct DeviceSink {
  Delivered delivered;  // first: the engine's callback is handed this struct as a Delivered
  bool merging = false;
  int device = -1;
  std::size_t writes = 0;
  telvo_gui::core_daemon::core_service::TunMerge merge;

  void write(std::span<const telvo_gui::core_daemon::core_service::TunMerge::Write> due) {
    for (const auto& w : due) {
      benchmark::DoNotOptimize(::writev(device, w.data(), static_cast<int>(w.size())));
      ++writes;
    }
  }
};

void on_device_packet(void* user_data, const std::uint8_t* packet, std::uint32_t length) {
  auto* sink = static_cast<DeviceSink*>(user_data);
  on_packet(&sink->delivered, packet, length);
  if (sink->merging) {
    if (packet == nullptr) {
      sink->write(sink->merge.end_pass());
    } else {
      sink->write(sink->merge.add({packet, length}));
    }
    return;
  }
  if (packet == nullptr) return;
  static const telvo_protocol::tun::virtio_net::VirtioNetHeader kNoOffload{};
  const std::array<iovec, 2> alone = {iovec{const_cast<telvo_protocol::tun::virtio_net::VirtioNetHeader*>(&kNoOffload),
                                            sizeof kNoOffload},
                                      iovec{const_cast<std::uint8_t*>(packet), length}};
  benchmark::DoNotOptimize(::writev(sink->device, alone.data(), 2));
  ++sink->writes;
}

template <bool Merging>
void BM_DownlinkToDevice(benchmark::State& state) {
  const auto packet_size = static_cast<std::size_t>(state.range(0));
  DeviceSink sink;
  sink.merging = Merging;
  sink.device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<Bytes> segments;
  for (std::size_t i = 0; i < kBatch; ++i) segments.push_back(ipv4_tcp_segment(packet_size, i));
  static_assert(offsetof(DeviceSink, delivered) == 0);
  run_engine(state, segments, on_device_packet, sink.delivered);
  ::close(sink.device);
  const auto passes = static_cast<double>(std::max<std::size_t>(sink.delivered.passes, 1));
  state.counters["writes_per_pass"] = static_cast<double>(sink.writes) / passes;
}

// The merge alone, without engine or device: a pass of a bulk flow's segments added and the pass
// ended, against its floor, copying the same payloads into one buffer as any merge must. The
// ratio is what checking each segment (headers, both checksums) and building the super-packets
// cost on top of the copy. Each segment is first put where the engine opens it, so that both
// read it from the cache as the daemon does right after opening it.
std::vector<Bytes> bulk_pass(std::size_t packet_size) {
  std::vector<Bytes> segments;
  for (std::size_t i = 0; i < kBatch; ++i) segments.push_back(ipv4_tcp_segment(packet_size, i));
  return segments;
}

void report_pass(benchmark::State& state, std::size_t segments) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(segments));
}

void BM_MergePass(benchmark::State& state) {
  const auto segments = bulk_pass(static_cast<std::size_t>(state.range(0)));
  telvo_gui::core_daemon::core_service::TunMerge merge;
  (void)merge.end_pass();
  Bytes opened(kReceiveBuffer);
  std::size_t writes = 0;
  for (auto _ : state) {
    for (const auto& segment : segments) {
      std::memcpy(opened.data(), segment.data(), segment.size());
      writes += merge.add(std::span(opened).first(segment.size())).size();
    }
    writes += merge.end_pass().size();
  }
  benchmark::DoNotOptimize(writes);
  report_pass(state, segments.size());
}

void BM_CopyPassFloor(benchmark::State& state) {
  const auto segments = bulk_pass(static_cast<std::size_t>(state.range(0)));
  Bytes opened(kReceiveBuffer);
  Bytes buffer(telvo_protocol::tun::tcp_coalesce::kMaxLength);
  constexpr std::size_t kHeaders = 40;
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& segment : segments) {
      std::memcpy(opened.data(), segment.data(), segment.size());
      benchmark::ClobberMemory();
      const std::size_t skip = at == 0 ? 0 : kHeaders;
      if (at + segment.size() - skip > buffer.size()) at = 0;
      std::memcpy(buffer.data() + at, opened.data() + skip, segment.size() - skip);
      at += segment.size() - skip;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  report_pass(state, segments.size());
}

// What both floors do around their reading: the same datagrams from the same sender, queued
// outside the clock, then `drain(fd, count)` reads and opens `count` of them under it.
template <class Drain>
void run_floor(benchmark::State& state, Drain drain) {
  const auto packet_size = static_cast<std::size_t>(state.range(0));
  const Sender sender(ipv4_udp(packet_size));
  sockaddr_in address{};
  const int fd = loopback_socket(address);
  if (!sender.ok() || fd < 0) {
    if (fd >= 0) ::close(fd);
    state.SkipWithError("cannot set up the loopback sockets or the frame");
    return;
  }
  const std::uint32_t truesize = measure_truesize(sender, fd, address, [&] { drain(fd, 1); });
  if (truesize == 0 || !queue_batch(sender, fd, address, truesize) || !drain(fd, kBatch)) {
    state.SkipWithError("the sealed packets did not arrive or did not open");
    ::close(fd);
    return;
  }

  double nanoseconds = 0;
  for (auto _ : state) {
    if (!queue_batch(sender, fd, address, truesize)) {
      state.SkipWithError("the socket did not hold a whole batch");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool drained = drain(fd, kBatch);
    const double seconds = elapsed_seconds(start);
    if (!drained) {
      state.SkipWithError("a datagram of the batch was missing or did not open");
      break;
    }
    state.SetIterationTime(seconds);
    nanoseconds += seconds * 1e9;
  }
  ::close(fd);
  report(state, packet_size, nanoseconds);
}

// Opens one datagram of `length` bytes read into `buffer` in place: whether it held the packet.
bool open_in_place(std::uint8_t* buffer, std::size_t length, std::size_t packet_size) {
  if (length < kFrameHeaderLength + kTagLength) return false;
  const auto opened = telvo_protocol::crypt::x86::client_decrypt_in_place(
      std::span(buffer + kFrameHeaderLength, length - kFrameHeaderLength), "chacha20", kKey, kNonce);
  benchmark::DoNotOptimize(buffer);
  return opened.has_value() && *opened == packet_size;
}

// The engine's former road: each datagram read by one recvfrom and opened in place.
void BM_RecvAndOpenFloor(benchmark::State& state) {
  const auto packet_size = static_cast<std::size_t>(state.range(0));
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  run_floor(state, [&](int fd, std::size_t count) {
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
      ok &= got > 0 && open_in_place(buffer.data(), static_cast<std::size_t>(got), packet_size);
    }
    return ok;
  });
}

// The floor of a pass: one recvmmsg of the batch, each datagram opened in place, nothing else.
void BM_RecvmmsgAndOpenFloor(benchmark::State& state) {
  const auto packet_size = static_cast<std::size_t>(state.range(0));
  std::vector<std::array<std::uint8_t, kReceiveBuffer>> buffers(kBatch);
  std::vector<sockaddr_storage> from(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  run_floor(state, [&](int fd, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      iov[i] = iovec{buffers[i].data(), buffers[i].size()};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (got != static_cast<int>(count)) return false;
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) ok &= open_in_place(buffers[i].data(), messages[i].msg_len, packet_size);
    return ok;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Only possible before OpenSSL's first allocation, hence first.
  if (CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) != 1) {
    std::fprintf(stderr, "cannot hook OpenSSL's allocator: allocs_per_datagram counts operator new only\n");
  }
  // Each size's floor and engine run side by side, so that a busy machine's drift falls on both;
  // with --benchmark_repetitions the minimum is the figure least disturbed by other work.
  const auto min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  for (const std::int64_t size : {64, 512, 1400, 1472}) {
    benchmark::RegisterBenchmark("BM_RecvmmsgAndOpenFloor", BM_RecvmmsgAndOpenFloor)
        ->Arg(size)->UseManualTime()->ComputeStatistics("min", min);
    benchmark::RegisterBenchmark("BM_RecvAndOpenFloor", BM_RecvAndOpenFloor)
        ->Arg(size)->UseManualTime()->ComputeStatistics("min", min);
    benchmark::RegisterBenchmark("BM_Downlink", BM_Downlink)->Arg(size)->UseManualTime()->ComputeStatistics("min", min);
  }
  for (const std::int64_t size : {1400, 1472}) {
    benchmark::RegisterBenchmark("BM_DownlinkWrittenEach", BM_DownlinkToDevice<false>)
        ->Arg(size)->UseManualTime()->ComputeStatistics("min", min);
    benchmark::RegisterBenchmark("BM_DownlinkMerged", BM_DownlinkToDevice<true>)
        ->Arg(size)->UseManualTime()->ComputeStatistics("min", min);
  }
  for (const std::int64_t size : {1400, 1472}) {
    benchmark::RegisterBenchmark("BM_CopyPassFloor", BM_CopyPassFloor)->Arg(size)->ComputeStatistics("min", min);
    benchmark::RegisterBenchmark("BM_MergePass", BM_MergePass)->Arg(size)->ComputeStatistics("min", min);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
