#include "testing/access_server.hpp"

#include "relay_tun.hpp"
#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/udp_offload.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "core_daemon/service/tun_offload.hpp"
#include "telvo_protocol/tun/virtio_net.hpp"
#include "testing/tcp_coalescer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

namespace testing_support {

namespace tp = telvo_protocol;
namespace fk = telvo_protocol::frame_kind;
using tcp_coalescer::Coalescer;
using tp::expected;
using tp::make_unexpected;
using tp::udp_offload::GroControl;
using tp::udp_offload::for_each_datagram;
using tp::udp_offload::gro_segment_size;
using tp::udp_offload::SegmentControl;

namespace {

constexpr std::size_t kTagLength = 16;
// Larger than any UDP payload, so a datagram is never cut short and recorded wrong.
constexpr std::size_t kReceiveBuffer = 65536;

// Relay batches: datagrams per recvmmsg, packets per sendmmsg. Enough to spread a system call
// over many packets at a few Gbit/s, few enough that a batch adds no noticeable delay.
constexpr std::size_t kRelayBatch = 32;
// The largest packet a data frame's 16-bit length field leaves room for.
constexpr std::size_t kMaxRelayPacket = 0xFFFF - tp::kFrameHeaderLength - kTagLength;
constexpr std::size_t kRelaySlot = tp::kFrameHeaderLength + kMaxRelayPacket + kTagLength;
// Socket buffers of the relay's UDP socket: a burst of a fast TCP flow must not overflow them
// while a relay thread is busy in the TUN device.
constexpr int kRelaySocketBuffer = 4 << 20;

// The most a segmented send of the downlink may carry: the payload of one UDP datagram over
// IPv4, and the kernel's count limit.
constexpr std::size_t kMaxUdpPayload = 0xFFFF - 20 - 8;
constexpr std::size_t kMaxRelaySegments = 64;

// A message of the downlink's sendmmsg: how many frames it carries, their packets' bytes, and
// each frame's packet length (for a refused run sent again frame by frame).
struct DownRun {
  std::size_t frames = 0;
  std::size_t bytes = 0;
  const std::size_t* lengths = nullptr;
};

std::string errno_text(int err) {
  return std::string(std::strerror(err));
}

Endpoint to_endpoint(const sockaddr_in& sa) {
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &sa.sin_addr, text.data(), text.size());
  return Endpoint{text.data(), ntohs(sa.sin_port)};
}

expected<sockaddr_in, std::string> to_sockaddr(const Endpoint& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(endpoint.port);
  if (inet_pton(AF_INET, endpoint.address.c_str(), &sa.sin_addr) != 1) {
    return make_unexpected(fmt::format("not an IPv4 address: '{}'", endpoint.address));
  }
  return sa;
}

// A non-blocking, close-on-exec UDP socket bound to `address`:`port`.
expected<tp::Fd, std::string> bind_udp(const std::string& address, std::uint16_t port, Endpoint& bound) {
  auto sa = to_sockaddr(Endpoint{address, port});
  if (!sa) return make_unexpected(sa.error());
  tp::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return make_unexpected("socket: " + errno_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) != 0) {
    return make_unexpected(fmt::format("bind {}:{}: {}", address, port, errno_text(errno)));
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  bound = to_endpoint(local);
  // The server's state owns it from here.
  return fd;
}

// With UDP_GRO on, a sender's datagrams may reach a read glued together (as many as the kernel
// merged, all of one size but the last), so that a fast flow costs the server one system call
// for many datagrams rather than one each. Where the option is refused (an old kernel) every
// read is one datagram, which the readers take all the same.
void enable_gro(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

// The forced option first: as root it passes the system's rmem_max/wmem_max cap.
void enlarge_buffer(int fd, int forced, int plain, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof(bytes)) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof(bytes));
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The ssid of a well-formed data frame; absent for control frames and malformed datagrams,
// which take the recording path.
std::optional<std::uint64_t> data_frame_ssid(std::span<const std::uint8_t> datagram) {
  const tp::TelvoFrameHeaderView header(datagram, false);
  if (!header.length()) return std::nullopt;
  auto ssid = header.ssid();
  if (!ssid || (datagram[9] & tp::kControlFrameFlag) != 0) return std::nullopt;
  return *ssid;
}

void write_be(std::span<std::uint8_t> out, std::uint64_t value) {
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

constexpr std::array<std::string_view, std::variant_size_v<tp::ExtFrameType>> kKindNames = {
    "ControlFF01",       "ControlFF0B",     "RegisterRequest", "RegisterReply", "KeepaliveRequest", "KeepaliveReply",
    "DisconnectRequest", "DisconnectReply", "Control0A05",     "Control0A0F",   "Control0A06",      "Control0A10",
    "ReconnectNotice",   "ControlFFFF",     "Control640A",     "Control640C",   "Control640B",      "Control0A07",
    "Unknown",           "Control6405",     "Control6406",
};

}  // namespace

std::string Endpoint::to_string() const {
  return fmt::format("{}:{}", address, port);
}

FramePredicate any_frame() {
  return [](const ReceivedFrame&) { return true; };
}

FramePredicate data_frame() {
  return [](const ReceivedFrame& f) { return f.is_data(); };
}

std::string_view kind_name(const tp::ExtFrameType& kind) {
  return kKindNames[kind.index()];
}

ReceivedFrame decode_frame(std::span<const std::uint8_t> datagram, std::string_view method,
                           std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  ReceivedFrame frame;
  frame.raw.assign(datagram.begin(), datagram.end());
  const tp::TelvoFrameHeaderView header(datagram, false);
  auto length = header.length();
  if (!length) {
    frame.header_error = length.error();
    return frame;
  }
  auto ssid = header.ssid();
  if (!ssid) {
    frame.header_error = ssid.error();
    return frame;
  }
  frame.mask = static_cast<std::uint8_t>(datagram[0] >> 2);
  frame.ssid = *ssid;
  frame.length = *length;
  frame.flags = static_cast<std::uint8_t>(datagram[9] ^ frame.mask);
  // The control bit is read from the raw byte, as a client does; masks never reach bit 7.
  frame.control = (datagram[9] & tp::kControlFrameFlag) != 0;
  const auto body = datagram.subspan(tp::kFrameHeaderLength);
  if (frame.control) {
    frame.kind = tp::from_buffer(body);
    return frame;
  }
  frame.qos_class = static_cast<std::uint8_t>((frame.flags >> 5) & 0x03);
  std::vector<std::uint8_t> opened(body.begin(), body.end());
  auto n = tp::crypt::x86::session_decrypt_in_place(opened, method, key, nonce);
  if (n) {
    opened.resize(*n);
    frame.payload = std::move(opened);
  } else {
    frame.decrypt_error = n.error();
  }
  return frame;
}

expected<std::size_t, std::string> send_segmented(int fd, const Endpoint& to,
                                                  std::span<const std::vector<std::uint8_t>> datagrams) {
  if (datagrams.empty() || datagrams.front().empty()) return make_unexpected(std::string("nothing to send"));
  const std::size_t segment = datagrams.front().size();
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const std::size_t size = datagrams[i].size();
    if (size == 0 || size > segment || (size != segment && i + 1 != datagrams.size())) {
      return make_unexpected(fmt::format("datagram {} is {} bytes in a send of {}-byte segments", i, size, segment));
    }
    bytes.insert(bytes.end(), datagrams[i].begin(), datagrams[i].end());
  }
  auto sa = to_sockaddr(to);
  if (!sa) return make_unexpected(sa.error());
  iovec vector{bytes.data(), bytes.size()};
  SegmentControl control;
  msghdr message{};
  message.msg_name = &*sa;
  message.msg_namelen = sizeof(*sa);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  control.attach(message, static_cast<std::uint16_t>(segment));
  const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (n < 0) return make_unexpected("sendmsg with UDP_SEGMENT: " + errno_text(errno));
  return static_cast<std::size_t>(n);
}

std::string describe(const ReceivedFrame& frame) {
  std::string line =
      fmt::format("{}{} {}B", frame.source.to_string(), frame.on_secondary ? " (secondary)" : "", frame.raw.size());
  if (frame.header_error) {
    line += fmt::format(" malformed: {:?}", *frame.header_error);
    return line;
  }
  line += fmt::format(" len={} ssid={} flags=0x{:02x}", frame.length, frame.ssid, frame.flags);
  if (!frame.control) {
    if (frame.payload) {
      line += fmt::format(" data class={} payload={}B", frame.qos_class, frame.payload->size());
    } else {
      line += fmt::format(" data class={} unopened: {}", frame.qos_class, frame.decrypt_error.value_or(""));
    }
    return line;
  }
  line += ' ';
  line += kind_name(*frame.kind);
  std::visit(
      [&line](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, fk::RegisterRequest>) {
          line += fmt::format(" token={:?} flag={}", k.token, k.flag);
        } else if constexpr (std::is_same_v<K, fk::KeepaliveRequest>) {
          line += fmt::format(" value=0x{:x} byte1={} byte2={}", k.value, k.byte1, k.byte2);
          if (k.extra) line += fmt::format(" extra={:?}", *k.extra);
        } else if constexpr (std::is_same_v<K, fk::KeepaliveReply>) {
          line += fmt::format(" value=0x{:x} word={}", k.value, k.word);
        } else if constexpr (std::is_same_v<K, fk::ReconnectNotice>) {
          line += fmt::format(" value={}", k.value);
        } else if constexpr (std::is_same_v<K, fk::Control0A07>) {
          line += fmt::format(" data={}B", k.data.size());
        }
      },
      *frame.kind);
  return line;
}

struct AccessServer::State {
  // Closed when the state goes, after ~AccessServer has joined the threads that use them.
  tp::Fd fd;
  tp::Fd secondary_fd;
  tp::Fd wake_fd;
  tp::Fd tun_fd;  // relay mode only
  Endpoint local;
  std::optional<Endpoint> secondary_local;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by `mutex`.
  AccessServerConfig config;
  std::vector<ReceivedFrame> record;
  std::uint64_t clears = 0;  // lets a waiter notice that the record was emptied under it
  std::optional<sockaddr_in> last_client;
  std::optional<std::uint64_t> session_ssid;  // of the last well-formed frame on the main socket
  std::function<void(const ReceivedFrame&)> hook;
  std::mt19937 random{std::random_device{}()};

  // Bumped under `mutex` whenever what the relay copies changes (client, session ssid, reply
  // ssid, cipher), so its threads look at one atomic per packet and take the lock only then.
  std::atomic<std::uint64_t> relay_generation{0};
  // The receive thread's own copy of last_client / session_ssid, so that the relay's fast path
  // compares without the lock.
  std::optional<sockaddr_in> seen_client;
  std::optional<std::uint64_t> seen_ssid;

  struct Counters {
    std::atomic<std::uint64_t> up_packets{0}, up_bytes{0}, down_packets{0}, down_bytes{0}, undecryptable{0},
        up_dropped{0}, down_dropped{0};
  } counters;

  std::atomic<std::size_t> sent{0};
  // The downlink thread's own: whether runs of frames still leave as segmented sends.
  bool segmenting = true;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::thread relay_thread;

  bool relaying() const { return tun_fd.valid(); }

  // What a relay thread needs of the shared state, copied when relay_generation moves. Copy
  // assignment reuses the copies' storage, so a refresh allocates nothing after the first.
  struct RelayView {
    std::uint64_t generation = ~std::uint64_t{0};
    std::string method;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> nonce;
    std::optional<sockaddr_in> client;
    std::uint64_t ssid = 0;
  };

  void refresh(RelayView& view) const {
    if (relay_generation.load(std::memory_order_acquire) == view.generation) return;
    std::lock_guard lock(mutex);
    view.generation = relay_generation.load(std::memory_order_relaxed);
    view.method = config.method;
    view.key = config.key;
    view.nonce = config.nonce;
    view.client = last_client;
    view.ssid = config.reply_ssid ? *config.reply_ssid : session_ssid.value_or(0);
  }

  void bump_relay_generation() { relay_generation.fetch_add(1, std::memory_order_release); }

  // The main socket received a datagram from `source` (with a well-formed header carrying
  // `ssid`): it is the session's client now. Receive thread only.
  void note_client(const sockaddr_in& source, std::optional<std::uint64_t> ssid) {
    const bool same_source = seen_client && same_endpoint(*seen_client, source);
    if (same_source && (!ssid || ssid == seen_ssid)) return;
    seen_client = source;
    if (ssid) seen_ssid = ssid;
    std::lock_guard lock(mutex);
    last_client = source;
    if (ssid) session_ssid = ssid;
    bump_relay_generation();
  }

  std::uint8_t next_mask() {
    std::lock_guard lock(mutex);
    if (config.mask) return *config.mask;
    return static_cast<std::uint8_t>(random() % 61 + 1);
  }

  expected<std::size_t, std::string> send_to(std::span<const std::uint8_t> bytes, const sockaddr_in& to,
                                             bool via_secondary) {
    const int from = via_secondary ? secondary_fd.get() : fd.get();
    if (from < 0) return make_unexpected(std::string("no secondary socket"));
    // Counted before the datagram leaves, so that whoever has received it sees it counted.
    sent.fetch_add(1);
    const ssize_t n =
        ::sendto(from, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n < 0) {
      const int err = errno;
      sent.fetch_sub(1);
      return make_unexpected("sendto: " + errno_text(err));
    }
    return static_cast<std::size_t>(n);
  }

  expected<std::size_t, std::string> send(std::span<const std::uint8_t> bytes, const SendOptions& options) {
    sockaddr_in to{};
    if (options.to) {
      auto sa = to_sockaddr(*options.to);
      if (!sa) return make_unexpected(sa.error());
      to = *sa;
    } else {
      std::lock_guard lock(mutex);
      if (!last_client) return make_unexpected(std::string("no client has sent a datagram yet"));
      to = *last_client;
    }
    return send_to(bytes, to, options.via_secondary);
  }

  // Zeroed buffer, body at 12, flags, ssid, length, then the mask: the layout of every control
  // frame either side sends.
  expected<std::vector<std::uint8_t>, std::string> build_control(const tp::ExtFrameType& kind, std::uint64_t ssid,
                                                                 std::uint8_t extra_flags) {
    auto body = tp::body_length(kind);
    if (!body) return make_unexpected(fmt::format("cannot write {}: {:?}", kind_name(kind), body.error()));
    const std::size_t total = tp::kFrameHeaderLength + *body;
    if (total > 0xFFFF) return make_unexpected(fmt::format("frame of {} bytes overflows its length field", total));
    std::vector<std::uint8_t> frame(total, 0);
    auto written = tp::write_to(kind, std::span(frame).subspan(tp::kFrameHeaderLength));
    if (!written) return make_unexpected(fmt::format("write_to: {:?}", written.error()));
    frame[9] = static_cast<std::uint8_t>(tp::kControlFrameFlag | extra_flags);
    write_be(std::span(frame).subspan(1, 8), ssid);
    write_be(std::span(frame).subspan(10, 2), total);
    tp::TelvoFrameHeader header{std::span(frame).first(tp::kFrameHeaderLength), true};
    if (auto masked = header.mask_header(next_mask()); !masked) {
      return make_unexpected(fmt::format("mask_header: {:?}", masked.error()));
    }
    return frame;
  }

  expected<std::size_t, std::string> send_control(const tp::ExtFrameType& kind, std::uint64_t ssid,
                                                  const SendOptions& options, std::uint8_t extra_flags) {
    auto frame = build_control(kind, ssid, extra_flags);
    if (!frame) return make_unexpected(frame.error());
    return send(*frame, options);
  }

  expected<std::vector<std::uint8_t>, std::string> data_frame(std::span<const std::uint8_t> packet,
                                                              std::uint64_t ssid, std::uint8_t qos_class) {
    std::string method;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> nonce;
    {
      std::lock_guard lock(mutex);
      method = config.method;
      key = config.key;
      nonce = config.nonce;
    }
    // Refused before the buffer is made: the frame's 16-bit length field could not say it.
    if (packet.size() > 0xFFFF - tp::kFrameHeaderLength) {
      return make_unexpected(fmt::format("a packet of {} bytes does not fit a data frame", packet.size()));
    }
    std::vector<std::uint8_t> frame(tp::kFrameHeaderLength + packet.size() + kTagLength, 0);
    std::copy(packet.begin(), packet.end(), frame.begin() + tp::kFrameHeaderLength);
    auto sealed = tp::crypt::x86::session_encrypt_in_place(
        std::span(frame).subspan(tp::kFrameHeaderLength, packet.size()), method, key, nonce);
    if (!sealed) return make_unexpected(sealed.error());
    std::size_t extra = 0;
    if (*sealed) {
      std::copy((*sealed)->begin(), (*sealed)->end(), frame.begin() + tp::kFrameHeaderLength + packet.size());
      extra = kTagLength;
    } else {
      // "plain" yields no tag: the frame is the packet alone, as a client opens it.
      frame.resize(tp::kFrameHeaderLength + packet.size());
    }
    tp::PacketBuilder builder{std::nullopt, std::span(frame).first(tp::kFrameHeaderLength), ssid, next_mask()};
    if (auto header = builder.fill_proxy_header(packet.size(), extra, qos_class); !header) {
      return make_unexpected(fmt::format("fill_proxy_header: {:?}", header.error()));
    }
    return frame;
  }

  expected<std::size_t, std::string> send_data(std::span<const std::uint8_t> packet, std::uint64_t ssid,
                                               std::uint8_t qos_class, const SendOptions& options) {
    auto frame = data_frame(packet, ssid, qos_class);
    if (!frame) return make_unexpected(frame.error());
    return send(*frame, options);
  }

  expected<std::size_t, std::string> send_segmented(std::span<const std::vector<std::uint8_t>> datagrams,
                                                    const SendOptions& options) {
    Endpoint to;
    if (options.to) {
      to = *options.to;
    } else {
      std::lock_guard lock(mutex);
      if (!last_client) return make_unexpected(std::string("no client has sent a datagram yet"));
      to = to_endpoint(*last_client);
    }
    const int from = options.via_secondary ? secondary_fd.get() : fd.get();
    if (from < 0) return make_unexpected(std::string("no secondary socket"));
    // Counted before they leave, as every send is.
    sent.fetch_add(datagrams.size());
    auto n = testing_support::send_segmented(from, to, datagrams);
    if (!n) sent.fetch_sub(datagrams.size());
    return n;
  }

  // The automatic answer to a frame that reached the main socket.
  void answer(const ReceivedFrame& frame, const sockaddr_in& from) {
    if (!frame.header_ok() || !frame.control) return;
    std::optional<tp::ExtFrameType> reply;
    std::uint64_t ssid = frame.ssid;
    {
      std::lock_guard lock(mutex);
      if (config.reply_ssid) ssid = *config.reply_ssid;
      if (frame.is<fk::RegisterRequest>()) {
        if (config.register_mode == RegisterMode::Reply) reply = fk::RegisterReply{};
        if (config.register_mode == RegisterMode::Refuse) reply = fk::DisconnectRequest{};
      } else if (const auto* keepalive = frame.as<fk::KeepaliveRequest>()) {
        if (config.answer_keepalive) reply = fk::KeepaliveReply{keepalive->value, 0};
      } else if (frame.is<fk::DisconnectRequest>()) {
        if (config.answer_disconnect) reply = fk::DisconnectReply{};
      }
    }
    if (!reply) return;
    if (auto built = build_control(*reply, ssid, 0)) (void)send_to(*built, from, false);
  }

  // One datagram through the recording path: decoded, answered, hooked, recorded.
  void record_datagram(std::span<const std::uint8_t> datagram, const sockaddr_in& source, bool on_secondary) {
    const auto arrived = std::chrono::steady_clock::now();
    std::string method;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> nonce;
    {
      std::lock_guard lock(mutex);
      method = config.method;
      key = config.key;
      nonce = config.nonce;
    }
    ReceivedFrame frame = decode_frame(datagram, method, key, nonce);
    frame.source = to_endpoint(source);
    frame.at = arrived;
    frame.on_secondary = on_secondary;

    if (!on_secondary) note_client(source, frame.header_ok() ? std::optional(frame.ssid) : std::nullopt);
    std::function<void(const ReceivedFrame&)> hook_copy;
    {
      std::lock_guard lock(mutex);
      hook_copy = hook;
    }
    // Answer and hook before the frame becomes visible, so that a test that has seen a
    // frame in the record knows its reply is already sent.
    if (!on_secondary) answer(frame, source);
    if (hook_copy) hook_copy(frame);
    {
      std::lock_guard lock(mutex);
      record.push_back(std::move(frame));
    }
    changed.notify_all();
  }

  void receive_all(int from_fd, bool on_secondary, std::vector<std::uint8_t>& buffer) {
    for (;;) {
      sockaddr_in source{};
      iovec vector{buffer.data(), buffer.size()};
      GroControl control;
      msghdr message{};
      message.msg_name = &source;
      message.msg_namelen = sizeof(source);
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      control.attach(message);
      const ssize_t n = ::recvmsg(from_fd, &message, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or an error that the next readiness will show again
      }
      const std::span<std::uint8_t> read(buffer.data(), static_cast<std::size_t>(n));
      const std::size_t segment = gro_segment_size(message, read.size());
      for_each_datagram(read, segment,
                        [&](std::span<std::uint8_t> datagram) { record_datagram(datagram, source, on_secondary); });
    }
  }

  // The receive thread's buffers for the relay's main socket: a batch of datagrams per call.
  struct UplinkBatch {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kRelayBatch * kReceiveBuffer);
    std::array<mmsghdr, kRelayBatch> messages{};
    std::array<iovec, kRelayBatch> vectors{};
    std::array<sockaddr_in, kRelayBatch> sources{};
    std::array<GroControl, kRelayBatch> controls{};
    RelayView view;
    Coalescer coalescer;
  };

  // Writes the opened packets held for the device: one writev per super-packet or lone packet,
  // each counted as the segments it carries.
  void relay_write(Coalescer& coalescer, std::uint64_t& packets, std::uint64_t& bytes, std::uint64_t& dropped) {
    if (coalescer.empty()) return;
    for (const auto& write : coalescer.finish()) {
      ssize_t written = -1;
      do {
        written = ::writev(tun_fd.get(), write.pieces.data(), static_cast<int>(write.pieces.size()));
      } while (written < 0 && errno == EINTR);
      if (written < 0) {
        dropped += write.segments;
      } else {
        packets += write.segments;
        bytes += write.bytes;
      }
    }
    coalescer.clear();
  }

  // Relay mode's main socket. Data frames take the fast path: opened in the receive buffer and
  // written to the TUN device, with no decoding, time stamp, hook or record; a batch's TCP
  // segments are merged into super-packets on the way. Everything else goes through the
  // recording path, after the data that arrived before it. Each read may hold several
  // datagrams of its sender (UDP_GRO), taken one by one as if each had come alone.
  void relay_receive_all(UplinkBatch& batch) {
    while (!stopping.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < kRelayBatch; ++i) {
        batch.vectors[i] = iovec{batch.buffer.data() + i * kReceiveBuffer, kReceiveBuffer};
        batch.messages[i].msg_hdr = msghdr{};
        batch.messages[i].msg_hdr.msg_name = &batch.sources[i];
        batch.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        batch.messages[i].msg_hdr.msg_iov = &batch.vectors[i];
        batch.messages[i].msg_hdr.msg_iovlen = 1;
        batch.controls[i].attach(batch.messages[i].msg_hdr);
      }
      const int got = ::recvmmsg(fd.get(), batch.messages.data(), kRelayBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN, or an error that the next readiness will show again
      }
      std::uint64_t up_packets = 0, up_bytes = 0, undecryptable = 0, up_dropped = 0;
      for (int i = 0; i < got; ++i) {
        const std::span<std::uint8_t> read(batch.buffer.data() + static_cast<std::size_t>(i) * kReceiveBuffer,
                                           batch.messages[i].msg_len);
        const sockaddr_in& source = batch.sources[i];
        const std::size_t segment = gro_segment_size(batch.messages[i].msg_hdr, read.size());
        for_each_datagram(read, segment, [&](std::span<std::uint8_t> datagram) {
          const auto ssid = data_frame_ssid(datagram);
          if (!ssid) {
            relay_write(batch.coalescer, up_packets, up_bytes, up_dropped);
            record_datagram(datagram, source, false);
            return;
          }
          note_client(source, ssid);
          refresh(batch.view);
          const auto body = datagram.subspan(tp::kFrameHeaderLength);
          const auto opened =
              tp::crypt::x86::session_decrypt_in_place(body, batch.view.method, batch.view.key, batch.view.nonce);
          if (!opened) {
            ++undecryptable;
            return;
          }
          batch.coalescer.add(body.first(*opened));
        });
      }
      relay_write(batch.coalescer, up_packets, up_bytes, up_dropped);
      // Once per batch, so a reader sees a batch's packets soon without an atomic per packet.
      counters.up_packets.fetch_add(up_packets, std::memory_order_relaxed);
      counters.up_bytes.fetch_add(up_bytes, std::memory_order_relaxed);
      counters.undecryptable.fetch_add(undecryptable, std::memory_order_relaxed);
      counters.up_dropped.fetch_add(up_dropped, std::memory_order_relaxed);
    }
  }

  void run() noexcept {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    std::unique_ptr<UplinkBatch> batch;
    while (!stopping.load()) {
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      fds[count++] = pollfd{wake_fd.get(), POLLIN, 0};
      fds[count++] = pollfd{fd.get(), POLLIN, 0};
      if (secondary_fd) fds[count++] = pollfd{secondary_fd.get(), POLLIN, 0};
      const int ready = ::poll(fds.data(), count, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      // A throwing hook, or a bad_alloc while recording, must not take the process down from
      // a thread body; the peer simply stops receiving.
      try {
        if (fds[1].revents != 0) {
          if (relaying()) {
            if (!batch) batch = std::make_unique<UplinkBatch>();
            relay_receive_all(*batch);
          } else {
            receive_all(fd.get(), false, buffer);
          }
        }
        if (count > 2 && fds[2].revents != 0) receive_all(secondary_fd.get(), true, buffer);
      } catch (...) {
        return;
      }
    }
  }

  // Waits until `fd` is ready for `events` or the server stops; false when it stops.
  bool wait_ready(int ready_fd, short events) const {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{wake_fd.get(), POLLIN, 0}, pollfd{ready_fd, events, 0}};
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[0].revents != 0 || stopping.load()) return false;
      if (fds[1].revents & (POLLERR | POLLNVAL)) return false;
      return true;
    }
  }

  // The sealed frames `frames` as messages of one sendmmsg to `client`: each run of frames of
  // one size (the last of a run may be shorter) is one message under UDP_SEGMENT, which the
  // kernel cuts into datagrams only where it must, so that a client reading with UDP_GRO takes
  // the run in as one read; the rest go one frame a message. How many messages.
  std::size_t group_runs(std::span<iovec> frames, const std::size_t* lengths, sockaddr_in& client,
                         std::span<mmsghdr, kRelayBatch> messages, std::span<DownRun, kRelayBatch> runs,
                         std::span<SegmentControl, kRelayBatch> controls) const {
    std::size_t count = 0;
    for (std::size_t first = 0; first < frames.size(); ++count) {
      const std::size_t size = frames[first].iov_len;
      std::size_t end = first + 1;
      std::size_t total = size;
      while (segmenting && end < frames.size() && frames[end - 1].iov_len == size && frames[end].iov_len <= size &&
             total + frames[end].iov_len <= kMaxUdpPayload && end - first < kMaxRelaySegments) {
        total += frames[end].iov_len;
        ++end;
      }
      msghdr& header = messages[count].msg_hdr;
      header = msghdr{};
      header.msg_name = &client;
      header.msg_namelen = sizeof(sockaddr_in);
      header.msg_iov = &frames[first];
      header.msg_iovlen = end - first;
      if (end - first > 1) controls[count].attach(header, static_cast<std::uint16_t>(size));
      std::size_t bytes = 0;
      for (std::size_t i = first; i < end; ++i) bytes += lengths[i];
      runs[count] = DownRun{end - first, bytes, lengths + first};
      first = end;
    }
    return count;
  }

  // Sends the batch's messages (each one frame, or a run of frames under UDP_SEGMENT), waiting
  // for room in the socket buffer rather than dropping: a TCP flow through the relay loses far
  // more to a drop than to a short wait. `runs` says how many frames and packet bytes each
  // message carries. The downlink thread's counts go to `packets`/`bytes`/`dropped`; false when
  // the server stops. A segmented send the kernel refuses (a route whose MTU is below the
  // segment, say) turns segmenting off for good, and its frames go one by one.
  bool send_batch(std::span<mmsghdr> messages, std::span<const DownRun> runs, std::uint64_t& packets,
                  std::uint64_t& bytes, std::uint64_t& dropped) {
    std::size_t frames = 0;
    for (const DownRun& run : runs) frames += run.frames;
    sent.fetch_add(frames);
    std::size_t done = 0;
    while (done < messages.size()) {
      const int n =
          ::sendmmsg(fd.get(), messages.data() + done, static_cast<unsigned>(messages.size() - done), MSG_NOSIGNAL);
      if (n > 0) {
        for (std::size_t i = done; i < done + static_cast<std::size_t>(n); ++i) {
          bytes += runs[i].bytes;
          packets += runs[i].frames;
        }
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(fd.get(), POLLOUT)) {
          for (std::size_t i = done; i < messages.size(); ++i) sent.fetch_sub(runs[i].frames);
          return false;
        }
        continue;
      }
      const msghdr& refused = messages[done].msg_hdr;
      if (refused.msg_iovlen > 1) {
        segmenting = false;
        sent.fetch_sub(runs[done].frames);
        for (std::size_t i = 0; i < refused.msg_iovlen; ++i) {
          std::array<mmsghdr, 1> alone{};
          alone[0].msg_hdr.msg_name = refused.msg_name;
          alone[0].msg_hdr.msg_namelen = refused.msg_namelen;
          alone[0].msg_hdr.msg_iov = &refused.msg_iov[i];
          alone[0].msg_hdr.msg_iovlen = 1;
          const DownRun one{1, runs[done].lengths[i], {}};
          if (!send_batch(alone, std::span(&one, 1), packets, bytes, dropped)) {
            for (std::size_t j = done + 1; j < messages.size(); ++j) sent.fetch_sub(runs[j].frames);
            return false;
          }
        }
        ++done;
        continue;
      }
      // A frame refused on its own (a bad destination, say): drop it, go on.
      sent.fetch_sub(1);
      ++dropped;
      ++done;
    }
    return true;
  }

  // The downlink: what the service side routes into the TUN device, read until the device is
  // empty, cut into the whole packets a client expects, sealed in place behind a header and sent
  // to the session's client with one sendmmsg per batch. The device offers TCP segmentation
  // offload, so a bulk flow's read is a super-packet of up to 64 KiB (one system call where there
  // were dozens, which is what bounded a download through the relay); the daemon's own segmenter
  // cuts it at its segment size and finishes every checksum, as a network card would have.
  void relay_down() noexcept {
    try {
      std::vector<std::uint8_t> slots(kRelayBatch * kRelaySlot);
      std::vector<std::uint8_t> read_buffer(relay_tun::kVirtioHeaderSize + 0xFFFF);
      telvo_gui::core_daemon::tun_offload::Segmenter segmenter;
      std::array<mmsghdr, kRelayBatch> messages{};
      std::array<iovec, kRelayBatch> vectors{};
      std::array<std::size_t, kRelayBatch> lengths{};
      std::array<DownRun, kRelayBatch> runs{};
      std::array<SegmentControl, kRelayBatch> controls{};
      RelayView view;
      std::optional<std::uint8_t> fixed_mask;
      {
        std::lock_guard lock(mutex);
        fixed_mask = config.mask;
      }
      std::minstd_rand masks{std::random_device{}()};
      std::size_t read_count = 0;
      // Seals and sends the packets held so far; false when the server stops.
      const auto flush = [&]() -> bool {
        refresh(view);
        std::uint64_t packets = 0, bytes = 0, dropped = 0;
        std::size_t ready = 0;
        for (std::size_t i = 0; i < read_count && view.client; ++i) {
          std::uint8_t* frame = slots.data() + i * kRelaySlot;
          const std::size_t length = lengths[i];
          auto sealed = tp::crypt::x86::session_encrypt_in_place(std::span(frame + tp::kFrameHeaderLength, length),
                                                                view.method, view.key, view.nonce);
          if (!sealed) {
            ++dropped;
            continue;
          }
          const std::size_t extra = *sealed ? kTagLength : 0;
          if (*sealed) std::memcpy(frame + tp::kFrameHeaderLength + length, (*sealed)->data(), kTagLength);
          const auto mask = fixed_mask ? *fixed_mask : static_cast<std::uint8_t>(masks() % 61 + 1);
          tp::PacketBuilder builder{std::nullopt, std::span(frame, tp::kFrameHeaderLength), view.ssid, mask};
          if (!builder.fill_proxy_header(length, extra, 1)) {
            ++dropped;
            continue;
          }
          vectors[ready] = iovec{frame, tp::kFrameHeaderLength + length + extra};
          // Compacted over the refused ones, so the lengths match the frames.
          lengths[ready] = length;
          ++ready;
        }
        // No client has sent a datagram yet: nobody to carry the packets to.
        if (!view.client) dropped += read_count;
        read_count = 0;
        const std::size_t count = ready == 0 ? 0 : group_runs(std::span(vectors.data(), ready), lengths.data(), *view.client,
                                                               messages, runs, controls);
        const bool going =
            count == 0 || send_batch(std::span(messages.data(), count), std::span<const DownRun>(runs.data(), count),
                                     packets, bytes, dropped);
        counters.down_packets.fetch_add(packets, std::memory_order_relaxed);
        counters.down_bytes.fetch_add(bytes, std::memory_order_relaxed);
        counters.down_dropped.fetch_add(dropped, std::memory_order_relaxed);
        return going;
      };
      while (!stopping.load(std::memory_order_relaxed)) {
        bool failed = false;
        bool stopped = false;
        std::uint64_t unusable = 0;
        // A device that never runs dry (a flow that keeps coming) must not hold off a stop.
        while (!stopped && !stopping.load(std::memory_order_relaxed)) {
          const ssize_t n = ::read(tun_fd.get(), read_buffer.data(), read_buffer.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            failed = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
          }
          const auto cut = segmenter.split(std::span(read_buffer.data(), static_cast<std::size_t>(n)),
                                           [&](std::span<const std::uint8_t> packet) {
                                             if (stopped) return;
                                             if (packet.size() > kMaxRelayPacket) {
                                               ++unusable;
                                               return;
                                             }
                                             std::memcpy(slots.data() + read_count * kRelaySlot + tp::kFrameHeaderLength,
                                                         packet.data(), packet.size());
                                             lengths[read_count++] = packet.size();
                                             if (read_count == kRelayBatch && !flush()) stopped = true;
                                           });
          if (!cut) ++unusable;
        }
        counters.down_dropped.fetch_add(unusable, std::memory_order_relaxed);
        if (failed || stopped) return;
        if (read_count == 0) {
          if (!wait_ready(tun_fd.get(), POLLIN)) return;
          continue;
        }
        if (!flush()) return;
      }
    } catch (...) {
      // Only the slots' allocation can throw; without them there is no downlink to carry.
    }
  }
};

expected<std::unique_ptr<AccessServer>, std::string> AccessServer::start(AccessServerConfig config) {
  if (config.mask && (*config.mask == 0 || *config.mask > tp::kMaxFrameMask)) {
    return make_unexpected(fmt::format("mask {} is outside 1..62", *config.mask));
  }
  auto state = std::make_unique<State>();
  auto fd = bind_udp(config.address, config.port, state->local);
  if (!fd) return make_unexpected(fd.error());
  state->fd = std::move(*fd);
  enable_gro(state->fd.get());
  if (config.secondary_socket) {
    Endpoint secondary;
    auto second = bind_udp(config.address, 0, secondary);
    if (!second) return make_unexpected(second.error());
    state->secondary_fd = std::move(*second);
    state->secondary_local = secondary;
    enable_gro(state->secondary_fd.get());
  }
  state->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake_fd) return make_unexpected("eventfd: " + errno_text(errno));
  if (!config.relay_tun.empty()) {
    auto tun = relay_tun::open(config.relay_tun, config.relay_address, config.relay_mtu);
    if (!tun) return make_unexpected(tun.error());
    state->tun_fd = std::move(*tun);
    enlarge_buffer(state->fd.get(), SO_RCVBUFFORCE, SO_RCVBUF, kRelaySocketBuffer);
    enlarge_buffer(state->fd.get(), SO_SNDBUFFORCE, SO_SNDBUF, kRelaySocketBuffer);
  }
  state->config = std::move(config);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  pthread_setname_np(state->thread.native_handle(), "access-server");
  if (raw->relaying()) {
    raw->relay_thread = std::thread([raw] { raw->relay_down(); });
    pthread_setname_np(raw->relay_thread.native_handle(), "as-relay-down");
  }
  return std::unique_ptr<AccessServer>(new AccessServer(std::move(state)));
}

AccessServer::AccessServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

AccessServer::~AccessServer() {
  state_->stopping.store(true);
  const std::uint64_t one = 1;
  (void)!::write(state_->wake_fd.get(), &one, sizeof(one));
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->relay_thread.joinable()) state_->relay_thread.join();
}

std::uint16_t AccessServer::port() const {
  return state_->local.port;
}

std::optional<std::uint16_t> AccessServer::secondary_port() const {
  if (!state_->secondary_local) return std::nullopt;
  return state_->secondary_local->port;
}

Endpoint AccessServer::endpoint() const {
  return state_->local;
}

std::optional<Endpoint> AccessServer::last_client() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->last_client) return std::nullopt;
  return to_endpoint(*state_->last_client);
}

void AccessServer::set_register_mode(RegisterMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->config.register_mode = mode;
}

void AccessServer::set_reply_ssid(std::optional<std::uint64_t> ssid) {
  std::lock_guard lock(state_->mutex);
  state_->config.reply_ssid = ssid;
  state_->bump_relay_generation();
}

void AccessServer::set_answer_keepalive(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->config.answer_keepalive = on;
}

void AccessServer::set_answer_disconnect(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->config.answer_disconnect = on;
}

void AccessServer::set_cipher(std::string method, std::vector<std::uint8_t> key, std::vector<std::uint8_t> nonce) {
  std::lock_guard lock(state_->mutex);
  state_->config.method = std::move(method);
  state_->config.key = std::move(key);
  state_->config.nonce = std::move(nonce);
  state_->bump_relay_generation();
}

void AccessServer::set_frame_hook(std::function<void(const ReceivedFrame&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

AccessServer::SendResult AccessServer::send_control(const tp::ExtFrameType& kind, std::uint64_t ssid,
                                                    const SendOptions& options, std::uint8_t extra_flags) {
  return state_->send_control(kind, ssid, options, extra_flags);
}

AccessServer::SendResult AccessServer::send_register_reply(std::uint64_t ssid, const SendOptions& options) {
  return send_control(fk::RegisterReply{}, ssid, options);
}

AccessServer::SendResult AccessServer::send_refusal(std::uint64_t ssid, const SendOptions& options) {
  return send_control(fk::DisconnectRequest{}, ssid, options);
}

AccessServer::SendResult AccessServer::send_keepalive_reply(std::uint64_t ssid, const SendOptions& options) {
  return send_control(fk::KeepaliveReply{}, ssid, options);
}

AccessServer::SendResult AccessServer::send_disconnect_reply(std::uint64_t ssid, const SendOptions& options) {
  return send_control(fk::DisconnectReply{}, ssid, options);
}

AccessServer::SendResult AccessServer::send_reconnect_notice(std::uint64_t ssid, const SendOptions& options) {
  return send_control(fk::ReconnectNotice{}, ssid, options);
}

AccessServer::SendResult AccessServer::send_data(std::span<const std::uint8_t> packet, std::uint64_t ssid,
                                                 std::uint8_t qos_class, const SendOptions& options) {
  return state_->send_data(packet, ssid, qos_class, options);
}

AccessServer::SendResult AccessServer::send_raw(std::span<const std::uint8_t> bytes, const SendOptions& options) {
  return state_->send(bytes, options);
}

expected<std::vector<std::uint8_t>, std::string> AccessServer::data_frame(std::span<const std::uint8_t> packet,
                                                                          std::uint64_t ssid, std::uint8_t qos_class) {
  return state_->data_frame(packet, ssid, qos_class);
}

AccessServer::SendResult AccessServer::send_segmented(std::span<const std::vector<std::uint8_t>> datagrams,
                                                      const SendOptions& options) {
  return state_->send_segmented(datagrams, options);
}

std::vector<ReceivedFrame> AccessServer::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

std::vector<ReceivedFrame> AccessServer::frames(const FramePredicate& predicate) const {
  std::lock_guard lock(state_->mutex);
  std::vector<ReceivedFrame> out;
  std::copy_if(state_->record.begin(), state_->record.end(), std::back_inserter(out), predicate);
  return out;
}

std::size_t AccessServer::count(const FramePredicate& predicate) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->record.begin(), state_->record.end(), predicate));
}

std::optional<ReceivedFrame> AccessServer::wait_for(const FramePredicate& predicate,
                                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  std::size_t checked = 0;
  std::uint64_t clears = state_->clears;
  for (;;) {
    if (clears != state_->clears) {
      clears = state_->clears;
      checked = 0;
    }
    for (; checked < state_->record.size(); ++checked) {
      if (predicate(state_->record[checked])) return state_->record[checked];
    }
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a frame may have landed between the wake-up and the deadline.
      if (clears != state_->clears) checked = 0;
      for (; checked < state_->record.size(); ++checked) {
        if (predicate(state_->record[checked])) return state_->record[checked];
      }
      return std::nullopt;
    }
  }
}

bool AccessServer::wait_for_count(const FramePredicate& predicate, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->record.begin(), state_->record.end(), predicate)) >= n;
  });
}

void AccessServer::clear() {
  std::lock_guard lock(state_->mutex);
  state_->record.clear();
  ++state_->clears;
}

std::size_t AccessServer::sent_count() const {
  return state_->sent.load();
}

RelayCounters AccessServer::relay_counters() const {
  const auto& c = state_->counters;
  constexpr auto relaxed = std::memory_order_relaxed;
  return RelayCounters{c.up_packets.load(relaxed),  c.up_bytes.load(relaxed),      c.down_packets.load(relaxed),
                       c.down_bytes.load(relaxed),  c.undecryptable.load(relaxed), c.up_dropped.load(relaxed),
                       c.down_dropped.load(relaxed)};
}

bool AccessServer::relaying() const {
  return state_->relaying();
}

}  // namespace testing_support
