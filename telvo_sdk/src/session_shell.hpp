#pragma once
// `Inner`, the tunnel session's shell: the socket and the readiness poll around SessionEngine.
// One `Inner` lives on the tunnel engine thread, which calls `poll` in a loop and, between calls,
// hands it registration records, carrier changes and disconnects. It owns the receive side of
// the tunnel socket and its readiness poll; the session itself is a SessionEngine it feeds with
// what it reads and the clock's time, and whose sends and callbacks it carries out. The
// session's send parameters go to the uplink through the shared `UdpSendInfo`.
//
// Time comes from an injected Clock and every timer is a setting, so a test drives the whole
// engine from one thread with a manual clock and a zero poll timeout.
#include "clock.hpp"
#include "errors.hpp"
#include "work_items.hpp"
#include "session_engine.hpp"
#include "shared.hpp"
#include "vmsdk.h"

#include "telvo_protocol/common/expected.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vmsdk::inner {

class Inner : private Actions {
 public:
  // Takes ownership of `socket_fd` (a non-blocking UDP socket; closed on failure too). `clock`
  // must outlive the engine. Fails with PollCreate or PollRegister and the system's error.
  static telvo_protocol::expected<Inner, Error> create(int socket_fd, SharedPtr<UdpSendInfo> send_info,
                                                       void* keepalive_user_data, VmKeepAliveCallback keepalive,
                                                       const Clock& clock = BootClock::instance(),
                                                       InnerSettings settings = {});

  Inner(Inner&&) noexcept = default;
  Inner& operator=(Inner&&) noexcept = default;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner() override = default;  // closes the socket handle and the readiness poll

  // One step: receive what is ready (bounded), report traffic once a second, run the 250 ms
  // tick. Blocks at most settings.poll_timeout.
  telvo_protocol::expected<void, RunError> poll();

  // Starts registering `record` (replacing any earlier one) and publishes its send parameters.
  void register_session(RegistrationInfo record) { session_.register_session(std::move(record)); }
  // Follows a carrier change: a new ISP code moves the session to that carrier's server.
  void update_ipinfo(const Ipinfo& ipinfo) { session_.update_ipinfo(ipinfo); }
  // Empties the uplink's session, closes the downlink and forgets both access servers until the
  // next registration, which may then use several cycles.
  void ready_for_reconnect() { session_.ready_for_reconnect(); }
  // Says goodbye to the access server when connected and ends the session whole (Idle).
  void disconnect() { session_.disconnect(*this); }
  // Ends the session whole without a goodbye and leaves it in `state`.
  void close_session(SessionState state);

  // Hooks for the engine thread.
  // Out of line: inlined into the engine thread's callers, the hand-over of a variant built on the
  // spot makes g++ 12 warn of a member it thinks uninitialised.
  void set_state(SessionState state);
  void set_tun_write(VmTunWriteCallback callback, void* user_data) { session_.set_tun_write(callback, user_data); }
  void set_reconnect_mode(bool on) { session_.set_reconnect_mode(on); }
  void add_tx_bytes(std::uint64_t n) { session_.add_tx_bytes(n); }

  const LogicBlock& logic() const { return session_.logic(); }
  const SessionState& state() const { return session_.state(); }
  std::uint64_t rx_bytes() const { return session_.rx_bytes(); }
  std::uint64_t tx_bytes() const { return session_.tx_bytes(); }
  const InnerSettings& settings() const { return session_.settings(); }
  std::uint64_t uplink_emptyings() const { return session_.uplink_emptyings(); }

 private:
  // A descriptor this object owns and closes.
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
      if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
      }
      return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept;

   private:
    int fd_ = -1;
  };

  Inner(Fd socket, Fd epoll, SharedPtr<UdpSendInfo> send_info, void* keepalive_user_data, VmKeepAliveCallback keepalive,
        const Clock& clock, InnerSettings settings);

  // Datagrams of one recvmmsg, each in a buffer of its own. On the heap: at about 270 KB it
  // would make every move of the engine a copy.
  struct ReceiveBatch {
    static constexpr std::size_t kDatagrams = 64;
    static constexpr std::size_t kBufferSize = 4096;
    std::array<std::array<std::uint8_t, kBufferSize>, kDatagrams> buffers{};
    std::array<sockaddr_storage, kDatagrams> from{};
    std::array<iovec, kDatagrams> iov{};
    std::array<mmsghdr, kDatagrams> messages{};
  };

  // Reads the ready datagrams (bounded) into the session: one pass.
  telvo_protocol::expected<void, RunError> on_readable();
  // Up to `count` datagrams into receive_: how many, or -1 with errno set.
  int receive(std::size_t count);
  // Tells the writer that took this pass's packets that the pass is over.
  void end_pass();

  // What the session asks for: the sendto, the TUN-write callback, the keepalive callback.
  telvo_protocol::expected<std::size_t, std::string> send(std::span<const std::uint8_t> datagram,
                                                          const Endpoint& to) override;
  void deliver(const TunWriter& writer, std::span<const std::uint8_t> packet) override;
  void report(std::uint64_t rx_bytes, std::uint64_t tx_bytes, std::uint16_t status) override;

  Fd socket_;
  Fd epoll_;
  void* keepalive_user_data_ = nullptr;
  VmKeepAliveCallback keepalive_ = nullptr;
  const Clock* clock_;
  std::vector<epoll_event> events_;  // readiness buffer, 1024 entries
  std::unique_ptr<ReceiveBatch> receive_;
  // The writer that has taken a packet in the pass under way.
  std::optional<TunWriter> pass_writer_;
  SessionEngine session_;
};

}  // namespace vmsdk::inner
