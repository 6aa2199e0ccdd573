#pragma once
// The windows' connections: the listener, each window's socket, its bytes cut into frames, and
// the answers its socket would not take yet. Nothing of the session is here: each decoded
// request and each close goes to the loop's Events as it happens, in the order it happens, and
// the loop answers through send.
//
// The limits a local user cannot break, each kept so that one window, or a burst of them,
// cannot keep the loop from the TUN device and the other windows:
//
//   frames per pass, 64        one connection's turn. What its last read held beyond them is
//                              kept, and the connection gets another turn on the next pass
//                              (edge-triggered, it would not be reported again).
//   accepts per pass, 64       one report of the listener; what waits beyond them is taken on
//                              the next pass.
//   windows at once            max_windows; a connection beyond them is closed as it is
//                              accepted, with one log line for a streak of refusals.
//   windows of one user        max_windows_per_user for each uid but root's, and the users
//                              other than root together leave that many for root: no user's
//                              connections keep root's window, or one other user's, out.
//   Inits per pass, 1          an Init ends its connection's share: making an engine instance
//                              is the dearest request, and a stream of them must not hold
//                              another window's turn for long.
//   answers held, 1 MiB        kMaxOutput; a window that holds more back is taken as gone.
//
// Events of a pass and their hooks, in this order:
//
//   start_pass                 -> the connections whose share ran out last pass line up
//   a connection's report      -> on_ready -> flush (waiting answers) -> take_turn (its bytes)
//                                 one that has lined up is only flushed, a hangup noted
//   the listener's report      -> on_listener_ready (taken at finish_pass, so that a window
//                                 closed in this pass frees its slot first)
//   finish_pass                -> take_turn for those lined up -> accept (also while a
//                                 stalled accept waits for a descriptor or memory)
//   its answers all written    -> flush -> take_turn, for a turn its backlog had stopped
//   read error, end of stream, a hangup once its bytes are read, a write that fails
//                              -> close -> Events::on_closed
#include "core_daemon/codec/frame_buffer.hpp"
#include "core_daemon/codec/inner_protocol.hpp"
#include "core_daemon/service/xmessage.hpp"

#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/common/fd.hpp"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace telvo_gui::core_daemon::core_service {

using telvo_protocol::Fd;

// The form the system's own errors print in: "No such file or directory (os error 2)".
std::string os_error_text(int error);

// One window's connection.
struct Client {
  // Where its reading stands between turns.
  enum class Reading : std::uint8_t {
    OnReport,           // read when the poll reports it
    AfterBacklog,       // its answers wait in `output`: read again once they are written
    NextPass,           // its share ran out: read on the next pass, `unread` first
    NextPassThenClose,  // the same, and the peer's end was reported meanwhile
  };

  Fd socket;
  uid_t uid = 0;  // the peer's uid, taken at accept
  inner_protocol::FrameBuffer frames;
  // Frames the socket would not take yet, written in order as it drains. While any wait, the
  // connection's requests are left unread, so a window that does not read cannot make the daemon
  // hold more than one read's answers.
  std::vector<std::uint8_t> output;
  std::size_t output_sent = 0;
  Reading reading = Reading::OnReport;
  // What its last read held beyond the share of the pass it came in.
  std::vector<std::uint8_t> unread;
};

class Connections {
 public:
  static constexpr std::size_t kMaxOutput = 1 << 20;
  static constexpr std::size_t kFramesPerPass = 64;
  static constexpr std::size_t kAcceptsPerPass = 64;

  // What the connections hand to the session. Either may send to, or close, any connection.
  class Events {
   public:
    virtual void on_request(Token token, uid_t uid, inner_protocol::CoreRequestMessage request) = 0;
    virtual void on_closed(Token token) = 0;

   protected:
    ~Events() = default;
  };

  struct Limits {
    std::size_t max_windows = 64;
    std::size_t max_windows_per_user = 16;
  };

  // `listener` is registered in `poll` already, under kListenerToken; `poll` outlives this.
  Connections(Fd listener, int poll, Limits limits, Events& events);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  void start_pass();
  void on_listener_ready() noexcept { accept_more_ = true; }
  // A report of the poll for `token`; one for a connection closed earlier in the pass is dropped.
  void on_ready(Token token, std::uint32_t events);
  void finish_pass();
  // Lined-up turns or connections to accept: the next pass need not wait for the poll.
  bool work_left() const noexcept { return !next_pass_.empty() || accept_more_; }

  // Writes one encoded frame to `token`'s socket, or keeps what the socket does not take. A
  // connection that has gone takes nothing, without an error. The caller closes on an error.
  telvo_protocol::expected<void, std::string> send(Token token, std::span<const std::uint8_t> frame);
  void close(Token token);
  // The end of the daemon: every connection and the listener closed, no close reported.
  void shut_down();

  bool contains(Token token) const { return clients_.contains(token); }
  std::optional<uid_t> peer_uid(Token token) const;
  std::size_t size() const noexcept { return clients_.size(); }

 private:
  enum class Got : std::uint8_t { Bytes, Drained, Ended };
  struct Read {
    Got got;
    std::size_t size = 0;
  };

  Client* find(Token token);
  void accept();
  Token take_token() noexcept;
  // Whether a connection of `uid` may have a slot now; otherwise the line that says why not.
  std::optional<std::string> refusal(uid_t uid) const;
  void forget(const Client& client);
  void flush(Token token);
  void take_turn(Token token, bool hangup);
  // Fills read_buffer_ with what the last pass left over, or else from one read.
  Read fill(Client& client);
  // Hands the frames of `rest` to Events, as many as `share` allows, and takes them out of both.
  // Null when the connection was closed meanwhile.
  Client* deliver(Token token, Client& client, std::span<const std::uint8_t>& rest, std::size_t& share);
  void line_up(Token token, Client& client, std::span<const std::uint8_t> rest, bool hangup);

  Fd listener_;
  int poll_;
  Limits limits_;
  // What the users other than root may hold together: the rest is root's.
  std::size_t others_limit_;
  Events& events_;
  std::unordered_map<Token, Client> clients_;
  // Connections held per uid, root's among them.
  std::unordered_map<uid_t, std::size_t> per_uid_;
  Token next_token_ = 1;
  bool accept_stalled_ = false;    // accepting failed for want of a resource: retried each pass
  bool accept_more_ = false;       // connections wait in the backlog: accepted at the end of the pass
  bool refusing_windows_ = false;  // the last connection was refused for want of a window slot
  std::vector<Token> next_pass_;   // in the order their shares ran out
  std::vector<Token> this_pass_;
  std::array<std::uint8_t, inner_protocol::kBufferSize> read_buffer_{};
};

}  // namespace telvo_gui::core_daemon::core_service
