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
#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/udp_offload.hpp"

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
  // Takes ownership of `socket_fd` (a non-blocking UDP socket; closed on failure too) and asks
  // it for glued reads (UDP_GRO) where the kernel allows them. `clock` must outlive the engine.
  // Fails with PollCreate or PollRegister and the system's error.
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
  void set_tun_write(VmTunWriteCallback callback, void* user_data, bool pass_end = false) {
    session_.set_tun_write(callback, user_data, pass_end);
  }
  void set_reconnect_mode(bool on) { session_.set_reconnect_mode(on); }
  void add_tx_bytes(std::uint64_t n) { session_.add_tx_bytes(n); }

  const LogicBlock& logic() const { return session_.logic(); }
  const SessionState& state() const { return session_.state(); }
  std::uint64_t rx_bytes() const { return session_.rx_bytes(); }
  std::uint64_t tx_bytes() const { return session_.tx_bytes(); }
  const InnerSettings& settings() const { return session_.settings(); }
  std::uint64_t uplink_emptyings() const { return session_.uplink_emptyings(); }

  // Reads one recvmmsg asks for at most: with UDP_GRO each may hold up to 64 KiB, and 16 of them
  // bound the receive buffer to 1 MiB; without, each is one datagram.
  static constexpr std::size_t kGluedReads = 16;
  static constexpr std::size_t kPlainReads = 64;

 private:
  using Fd = telvo_protocol::Fd;

  Inner(Fd socket, Fd epoll, bool gro, SharedPtr<UdpSendInfo> send_info, void* keepalive_user_data,
        VmKeepAliveCallback keepalive, const Clock& clock, InnerSettings settings);

  // What one recvmmsg reads into. Under UDP_GRO a read may hold a burst of datagrams glued
  // together, up to 64 KiB, so each slot is that large and there are fewer of them; without it
  // a slot holds one datagram. Made at the first read, so that a session that never receives
  // holds none of it.
  struct ReceiveBatch {
    ReceiveBatch(std::size_t slots, std::size_t size);
    std::size_t slot_size;
    std::unique_ptr<std::uint8_t[]> bytes;  // slots * slot_size
    std::vector<sockaddr_storage> from;
    std::vector<telvo_protocol::udp_offload::GroControl> control;
    std::vector<iovec> iov;
    std::vector<mmsghdr> messages;
    std::uint8_t* slot(std::size_t i) { return bytes.get() + i * slot_size; }
  };

  // Reads the ready datagrams (bounded) into the session: one pass.
  telvo_protocol::expected<void, RunError> on_readable();
  // Up to `count` reads into receive_: how many, or -1 with errno set.
  int receive(std::size_t count);
  // Hands the datagrams of read `i` of the last receive to the session, one by one: how many
  // there were. The first error the session reports goes to `outcome`.
  std::size_t hand_over(std::size_t i, telvo_protocol::expected<void, RunError>& outcome);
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
  bool gro_ = false;  // the kernel glues datagrams into a read (UDP_GRO)
  // Most datagrams one read of the last receive held, so that a pass asks for no more reads
  // than its bound has room for.
  std::size_t widest_read_ = 1;
  // The writer that asked for pass ends and has taken a packet in the pass under way.
  std::optional<TunWriter> pass_writer_;
  SessionEngine session_;
};

}  // namespace vmsdk::inner
