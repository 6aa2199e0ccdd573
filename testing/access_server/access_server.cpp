#include "testing/access_server.hpp"

#include "telvo_protocol/crypt/x86.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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
using tp::expected;
using tp::make_unexpected;

namespace {

constexpr std::size_t kTagLength = 16;
// Larger than any UDP payload, so a datagram is never cut short and recorded wrong.
constexpr std::size_t kReceiveBuffer = 65536;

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
expected<int, std::string> bind_udp(const std::string& address, std::uint16_t port, Endpoint& bound) {
  auto sa = to_sockaddr(Endpoint{address, port});
  if (!sa) return make_unexpected(sa.error());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_unexpected("socket: " + errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) != 0) {
    const int err = errno;
    ::close(fd);
    return make_unexpected(fmt::format("bind {}:{}: {}", address, port, errno_text(err)));
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  bound = to_endpoint(local);
  return fd;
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
  auto n = tp::crypt::x86::client_decrypt_in_place(opened, method, key, nonce);
  if (n) {
    opened.resize(*n);
    frame.payload = std::move(opened);
  } else {
    frame.decrypt_error = n.error();
  }
  return frame;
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
  int fd = -1;
  int secondary_fd = -1;
  int wake_fd = -1;
  Endpoint local;
  std::optional<Endpoint> secondary_local;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by `mutex`.
  AccessServerConfig config;
  std::vector<ReceivedFrame> record;
  std::uint64_t clears = 0;  // lets a waiter notice that the record was emptied under it
  std::optional<sockaddr_in> last_client;
  std::function<void(const ReceivedFrame&)> hook;
  std::mt19937 random{std::random_device{}()};

  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~State() {
    for (int f : {fd, secondary_fd, wake_fd}) {
      if (f >= 0) ::close(f);
    }
  }

  std::uint8_t next_mask() {
    std::lock_guard lock(mutex);
    if (config.mask) return *config.mask;
    return static_cast<std::uint8_t>(random() % 61 + 1);
  }

  expected<std::size_t, std::string> send_to(std::span<const std::uint8_t> bytes, const sockaddr_in& to,
                                             bool via_secondary) {
    const int from = via_secondary ? secondary_fd : fd;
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

  expected<std::size_t, std::string> send_data(std::span<const std::uint8_t> packet, std::uint64_t ssid,
                                               std::uint8_t qos_class, const SendOptions& options) {
    std::string method;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> nonce;
    {
      std::lock_guard lock(mutex);
      method = config.method;
      key = config.key;
      nonce = config.nonce;
    }
    std::vector<std::uint8_t> frame(tp::kFrameHeaderLength + packet.size() + kTagLength, 0);
    std::copy(packet.begin(), packet.end(), frame.begin() + tp::kFrameHeaderLength);
    auto sealed = tp::crypt::x86::client_encrypt_in_place(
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
    return send(frame, options);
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

  void receive_all(int from_fd, bool on_secondary, std::vector<std::uint8_t>& buffer) {
    for (;;) {
      sockaddr_in source{};
      socklen_t source_len = sizeof(source);
      const ssize_t n = ::recvfrom(from_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&source), &source_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or an error that the next readiness will show again
      }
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
      ReceivedFrame frame =
          decode_frame(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), method, key, nonce);
      frame.source = to_endpoint(source);
      frame.at = arrived;
      frame.on_secondary = on_secondary;

      std::function<void(const ReceivedFrame&)> hook_copy;
      {
        std::lock_guard lock(mutex);
        if (!on_secondary) last_client = source;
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
  }

  void run() noexcept {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    while (!stopping.load()) {
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      fds[count++] = pollfd{wake_fd, POLLIN, 0};
      fds[count++] = pollfd{fd, POLLIN, 0};
      if (secondary_fd >= 0) fds[count++] = pollfd{secondary_fd, POLLIN, 0};
      const int ready = ::poll(fds.data(), count, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      // A throwing hook, or a bad_alloc while recording, must not take the process down from
      // a thread body; the peer simply stops receiving.
      try {
        if (fds[1].revents != 0) receive_all(fd, false, buffer);
        if (count > 2 && fds[2].revents != 0) receive_all(secondary_fd, true, buffer);
      } catch (...) {
        return;
      }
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
  state->fd = *fd;
  if (config.secondary_socket) {
    Endpoint secondary;
    auto second = bind_udp(config.address, 0, secondary);
    if (!second) return make_unexpected(second.error());
    state->secondary_fd = *second;
    state->secondary_local = secondary;
  }
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return make_unexpected("eventfd: " + errno_text(errno));
  state->config = std::move(config);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  pthread_setname_np(state->thread.native_handle(), "access-server");
  return std::unique_ptr<AccessServer>(new AccessServer(std::move(state)));
}

AccessServer::AccessServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

AccessServer::~AccessServer() {
  state_->stopping.store(true);
  const std::uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof(one));
  if (state_->thread.joinable()) state_->thread.join();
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

}  // namespace testing_support
