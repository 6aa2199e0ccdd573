// The session engine's shell: the socket, the readiness poll and the calls out of the process.
// Everything the session decides is in session_engine.cpp; this file only waits, reads, and
// carries out the sends and callbacks the session asks for.
#include "session_shell.hpp"

#include "telvo_protocol/common/log.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vmsdk::inner {

namespace {

using telvo_protocol::expected;
using telvo_protocol::make_unexpected;

constexpr std::uint64_t kSocketToken = 10;
constexpr std::size_t kEventCapacity = 1024;
// What the socket may queue for the engine. The system's default (about 212 KB) held a few
// milliseconds of a fast download, and the kernel dropped what came while a pass was busy.
constexpr int kSocketReceiveBuffer = 4 << 20;
// The room of each read: a glued one is at most one UDP payload (65,507 bytes over IPv4), a
// plain one a datagram, and the tunnel's are far below 4 KiB.
constexpr std::size_t kGluedReadSize = 65536;
constexpr std::size_t kPlainReadSize = 4096;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk::inner");
  return l;
}

std::string system_error_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Root may go past the system's limit (net.core.rmem_max), anyone else only up to it. The socket
// works with whatever it gets, so a refusal is one line, never a failure.
void size_receive_buffer(int fd) noexcept {
  const int bytes = kSocketReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  const int forced = errno;
  const bool asked = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
  static std::atomic<bool> told{false};
  if (told.exchange(true, std::memory_order_relaxed)) return;
  try {
    logger().info("receive buffer of {} bytes not forced ({}); {}", bytes, system_error_text(forced),
                  asked ? "the system's limit applies" : "the system's default stays");
  } catch (...) {
    // No memory for the line: the socket matters, not the line.
  }
}

// Asks the kernel to hand a burst of one sender's datagrams over as one read, so that a fast
// download costs a read per burst and the sender's segmented sends need not be cut apart on the
// way in. A kernel without it (before 5.0) refuses; every read is then one datagram, as before.
bool enable_gro(int fd) noexcept {
  const int on = 1;
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0) return true;
  const int refused = errno;
  static std::atomic<bool> told{false};
  if (told.exchange(true, std::memory_order_relaxed)) return false;
  try {
    logger().info("UDP_GRO refused ({}); the socket reads one datagram at a time", system_error_text(refused));
  } catch (...) {
    // No memory for the line: the socket matters, not the line.
  }
  return false;
}

Endpoint to_endpoint(const sockaddr_storage& from, socklen_t len) {
  Endpoint ep;
  if (len <= ep.capacity()) {
    std::memcpy(ep.data(), &from, len);
    ep.resize(len);
  }
  return ep;
}

}  // namespace

// ---- creation ----

expected<Inner, Error> Inner::create(int socket_fd, SharedPtr<UdpSendInfo> send_info, void* keepalive_user_data,
                                     VmKeepAliveCallback keepalive, const Clock& clock, InnerSettings settings) {
  Fd socket(socket_fd);
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) return make_unexpected(Error::poll_create(system_error_text(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: what one pass leaves unread wakes the next
  ev.data.u64 = kSocketToken;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, socket.get(), &ev) != 0)
    return make_unexpected(Error::poll_register(system_error_text(errno)));
  size_receive_buffer(socket.get());
  const bool gro = enable_gro(socket.get());
  return Inner(std::move(socket), std::move(epoll), gro, std::move(send_info), keepalive_user_data, keepalive, clock,
               settings);
}

Inner::Inner(Fd socket, Fd epoll, bool gro, SharedPtr<UdpSendInfo> send_info, void* keepalive_user_data,
             VmKeepAliveCallback keepalive, const Clock& clock, InnerSettings settings)
    : socket_(std::move(socket)),
      epoll_(std::move(epoll)),
      keepalive_user_data_(keepalive_user_data),
      keepalive_(keepalive),
      clock_(&clock),
      events_(kEventCapacity),
      gro_(gro),
      session_(std::move(send_info), settings, clock.now()) {}

// Left uninitialised: the kernel writes what is read, and a page is only touched once a read
// reaches it.
Inner::ReceiveBatch::ReceiveBatch(std::size_t slots, std::size_t size)
    : slot_size(size),
      bytes(std::make_unique_for_overwrite<std::uint8_t[]>(slots * size)),
      from(slots),
      control(slots),
      iov(slots),
      messages(slots) {}

void Inner::set_state(SessionState state) {
  session_.set_state(std::move(state));
}

void Inner::close_session(SessionState state) {
  session_.close_session(std::move(state));
}

// ---- one step ----

expected<void, RunError> Inner::poll() {
  const int timeout = static_cast<int>(session_.settings().poll_timeout.count());
  int ready = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), timeout);
  if (ready < 0) {
    // A signal cut the wait short; that is an empty wait, not a broken poll.
    if (errno != EINTR) return make_unexpected(RunError::Kind::PollError);
    ready = 0;
  }
  for (int i = 0; i < ready; ++i) {
    if (events_[static_cast<std::size_t>(i)].data.u64 != kSocketToken) continue;
    if (auto received = on_readable(); !received) return received;
  }
  return session_.on_tick(clock_->now(), *this);
}

// ---- receive path ----

expected<void, RunError> Inner::on_readable() {
  if (!receive_) {
    receive_ = gro_ ? std::make_unique<ReceiveBatch>(kGluedReads, kGluedReadSize)
                    : std::make_unique<ReceiveBatch>(kPlainReads, kPlainReadSize);
  }
  // Bounded, so a flood of datagrams cannot hold the timers back; the level-triggered poll
  // brings the rest on the next pass. A glued read counts every datagram it holds, and the
  // pass asks for as many reads as the bound leaves room for at the widest read of the receive
  // before, so it goes past the bound only when a sender glues more than before, and then by at
  // most one receive (kGluedReads reads of at most 64 datagrams).
  const std::size_t bound = session_.settings().max_datagrams_per_poll;
  const std::size_t slots = receive_->messages.size();
  expected<void, RunError> outcome{};
  std::size_t reads = 0;
  // A session error ends the pass as it ended the reading before: what the socket still holds
  // waits for the next pass. The datagrams already read go to the session all the same, so
  // that none is held past the pass.
  while (reads < bound && outcome) {
    const std::size_t room = (bound - reads + widest_read_ - 1) / widest_read_;
    const std::size_t want = std::min(room, slots);
    const int got = receive(want);
    if (got < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR) {
        ++reads;
        continue;
      }
      const std::string text = system_error_text(err);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kSocketToken;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket_.get(), &ev) != 0)
        logger().error("Reregister udp socket error: {}", system_error_text(errno));
      else
        logger().info("Reregister udp socket ok after error: {}", text);
      outcome = make_unexpected(RunError::socket_error("recv_from error: " + text));
      break;
    }
    std::size_t widest = 1;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const std::size_t datagrams = hand_over(i, outcome);
      widest = std::max(widest, datagrams);
      reads += datagrams;
    }
    widest_read_ = widest;
    // Fewer than asked for: the socket is empty for now.
    if (static_cast<std::size_t>(got) < want) break;
  }
  end_pass();
  return outcome;
}

int Inner::receive(std::size_t count) {
  ReceiveBatch& batch = *receive_;
  for (std::size_t i = 0; i < count; ++i) {
    batch.iov[i] = iovec{batch.slot(i), batch.slot_size};
    batch.messages[i] = mmsghdr{};
    msghdr& header = batch.messages[i].msg_hdr;
    header.msg_name = &batch.from[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &batch.iov[i];
    header.msg_iovlen = 1;
    if (gro_) batch.control[i].attach(header);
  }
  return ::recvmmsg(socket_.get(), batch.messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
}

std::size_t Inner::hand_over(std::size_t i, expected<void, RunError>& outcome) {
  mmsghdr& message = receive_->messages[i];
  // An empty datagram is one datagram read, with nothing in it for the session.
  if (message.msg_len == 0) return 1;
  const std::span<std::uint8_t> read(receive_->slot(i), message.msg_len);
  const std::size_t segment = gro_ ? telvo_protocol::udp_offload::gro_segment_size(message.msg_hdr, read.size()) : read.size();
  const Endpoint from = to_endpoint(receive_->from[i], message.msg_hdr.msg_namelen);
  const Clock::time_point now = clock_->now();
  // Every datagram as long as the first but the last, which may be shorter: each goes to the
  // session as if it had come alone.
  return telvo_protocol::udp_offload::for_each_datagram(read, segment, [&](std::span<std::uint8_t> datagram) {
    auto handled = session_.on_datagram(datagram, from, now, *this);
    if (!handled && outcome) outcome = std::move(handled);
  });
}

void Inner::end_pass() {
  if (!pass_writer_) return;
  const TunWriter writer = *std::exchange(pass_writer_, std::nullopt);
  writer.callback(writer.user_data, nullptr, 0);
}

// ---- what the session asks for ----

expected<std::size_t, std::string> Inner::send(std::span<const std::uint8_t> datagram, const Endpoint& to) {
  const ssize_t sent = ::sendto(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size()));
  if (sent < 0) return make_unexpected(system_error_text(errno));
  return static_cast<std::size_t>(sent);
}

void Inner::deliver(const TunWriter& writer, std::span<const std::uint8_t> packet) {
  if (writer.pass_end) pass_writer_ = writer;
  writer.callback(writer.user_data, packet.data(), static_cast<std::uint32_t>(packet.size()));
}

void Inner::report(std::uint64_t rx_bytes, std::uint64_t tx_bytes, std::uint16_t status) {
  if (keepalive_) keepalive_(keepalive_user_data_, rx_bytes, tx_bytes, status);
}

}  // namespace vmsdk::inner
