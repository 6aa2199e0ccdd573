// The windows' connections: accepting, turns of reading within a pass's share, the answers a
// full socket makes wait, and closing.
#include "core_daemon/service/connections.hpp"

#include "telvo_protocol/common/log.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace telvo_gui::core_daemon::core_service {
namespace {

// A peer whose credentials cannot be read is given a uid that owns nothing.
uid_t read_peer_uid(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // On failure `credentials` is still zeroed, and its uid would read as root's, so it must not be
  // returned. The uid -1 is counted like an ordinary user's, and all such peers share one entry of
  // per_uid_.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return static_cast<uid_t>(-1);
  return credentials.uid;
}

// True while the token waits in next_pass_ or this_pass_; line_up relies on it to keep a token
// from being queued twice.
bool lined_up(const Client& client) noexcept {
  return client.reading == Client::Reading::NextPass || client.reading == Client::Reading::NextPassThenClose;
}

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::core_service");
  return l;
}

}  // namespace

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// With the default limits of 64 and 16, users other than root may hold 48 together. Where the user
// limit is not below the total, nothing can be set aside and they may fill every slot.
Connections::Connections(Fd listener, int poll, Limits limits, Events& events)
    : listener_(std::move(listener)),
      poll_(poll),
      limits_(limits),
      others_limit_(limits.max_windows > limits.max_windows_per_user ? limits.max_windows - limits.max_windows_per_user
                                                                     : limits.max_windows),
      events_(events) {}

// The pointer survives insertions into the map but not the erasing of its client, so callers look
// the token up again after anything that may close a connection.
Client* Connections::find(Token token) {
  const auto it = clients_.find(token);
  return it == clients_.end() ? nullptr : &it->second;
}

std::optional<uid_t> Connections::peer_uid(Token token) const {
  const auto it = clients_.find(token);
  if (it == clients_.end()) return std::nullopt;
  return it->second.uid;
}

// ---- a pass -------------------------------------------------------------------------------------

void Connections::start_pass() {
  // A share that runs out in this pass waits for the next.
  this_pass_.swap(next_pass_);
}

void Connections::on_ready(Token token, std::uint32_t events) {
  Client* client = find(token);
  if (client == nullptr) return;
  const bool hangup = (events & (EPOLLHUP | EPOLLERR)) != 0;
  // Bytes that arrive for a lined-up connection are not read here, or it would get a second share
  // in this pass.
  if (lined_up(*client)) {
    // Its turn comes later in this pass.
    if (hangup) client->reading = Client::Reading::NextPassThenClose;
    if ((events & EPOLLOUT) != 0) flush(token);
    return;
  }
  if ((events & EPOLLOUT) != 0) flush(token);
  // A hangup takes a turn even without EPOLLIN, so that what the peer sent before it left is still
  // delivered. take_turn finds the client anew, because flush may have closed it.
  if ((events & EPOLLIN) != 0 || hangup) take_turn(token, hangup);
}

void Connections::finish_pass() {
  for (const Token token : this_pass_) {
    // A request handled in an earlier turn may have closed this connection.
    Client* client = find(token);
    if (client == nullptr || !lined_up(*client)) continue;
    const bool hangup = client->reading == Client::Reading::NextPassThenClose;
    // Must come before the turn: line_up queues only a client that is not marked as lined up, so
    // with the old mark a share that ran out again would leave the token out of next_pass_.
    client->reading = Client::Reading::OnReport;
    take_turn(token, hangup);
  }
  this_pass_.clear();
  if (accept_stalled_ || accept_more_) accept();
}

// ---- accepting ----------------------------------------------------------------------------------

void Connections::accept() {
  // Edge-triggered: connections that arrived together get one report, so take them all, a
  // pass's share at a time.
  accept_more_ = false;
  // Refused connections and passing errors count towards the share too. Of 100 waiting
  // connections, 64 are handled now and 36 on the next pass.
  for (std::size_t accepted = 0;; ++accepted) {
    if (accepted == kAcceptsPerPass) {
      accept_more_ = true;
      return;
    }
    // The socket must not block: turns and flushes go on until the kernel answers EAGAIN, and a
    // blocking one would halt the whole loop there.
    Fd connection{::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
    if (!connection) {
      const int error = errno;
      // These errors end one attempt or one connection, not the listener, so the next in the
      // backlog is tried.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        accept_stalled_ = false;
        return;
      }
      // The listener reports readiness only for new arrivals, so what waits in its backlog now
      // is tried again on every pass until a descriptor or memory is free.
      const bool resources = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
      // accept_stalled_ still holds the outcome of the previous attempt here, so a stall retried
      // on every pass is logged once, at its start.
      if (!accept_stalled_) logger().error("Accept error: {}", os_error_text(error));
      accept_stalled_ = resources;
      return;
    }
    accept_stalled_ = false;
    const uid_t uid = read_peer_uid(connection.get());
    if (auto why = refusal(uid)) {
      // Closed as it goes out of scope: the window sees the end of the stream at once.
      if (!refusing_windows_) logger().warn("window refused: {}", *why);
      refusing_windows_ = true;
      continue;
    }
    refusing_windows_ = false;
    const Token token = take_token();
    epoll_event event{};
    // Being edge-triggered, EPOLLOUT can stay registered for the connection's life without waking
    // the loop for an idle writable socket. In return, readers and writers must go on until EAGAIN
    // or remember to come back.
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.u64 = token;
    if (::epoll_ctl(poll_, EPOLL_CTL_ADD, connection.get(), &event) != 0) {
      logger().error("Poll register error: {}", os_error_text(errno));
    }
    Client client;
    client.uid = uid;
    client.socket = std::move(connection);
    clients_.emplace(token, std::move(client));
    ++per_uid_[uid];
  }
}

// The total limit binds root as well; the two checks after it do not. With the default limits and
// 50 windows open, 2 of them root's, the others hold 48: a further user is refused, while root may
// still connect.
std::optional<std::string> Connections::refusal(uid_t uid) const {
  if (clients_.size() >= limits_.max_windows) {
    return fmt::format("{} windows are served already; further ones are refused until one closes", clients_.size());
  }
  if (uid == 0) return std::nullopt;
  const auto held = per_uid_.find(uid);
  if (held != per_uid_.end() && held->second >= limits_.max_windows_per_user) {
    return fmt::format("uid {} holds {} windows already; its further ones are refused until one closes", uid,
                       held->second);
  }
  const auto root = per_uid_.find(0);
  const std::size_t others = clients_.size() - (root == per_uid_.end() ? 0 : root->second);
  if (others >= others_limit_) {
    return fmt::format("users other than root hold {} windows already; the rest are root's", others);
  }
  return std::nullopt;
}

void Connections::forget(const Client& client) {
  const auto held = per_uid_.find(client.uid);
  // Entries that reach zero are removed, so the map does not grow with every uid ever seen.
  if (held != per_uid_.end() && --held->second == 0) per_uid_.erase(held);
}

Token Connections::take_token() noexcept {
  Token token = next_token_++;
  // Skips the values the poll uses for its own descriptors, and any token a long-lived connection
  // still holds if the counter comes round again.
  while (token == kListenerToken || token == kTunToken || token == kSignalToken || clients_.contains(token)) {
    token = next_token_++;
  }
  return token;
}

// ---- reading ------------------------------------------------------------------------------------

void Connections::take_turn(Token token, bool hangup) {
  Client* client = find(token);
  if (client == nullptr) return;
  // Waiting answers stop the reading, except after a hangup, when the rest is read so that the
  // connection can be closed.
  if (client->reading == Client::Reading::AfterBacklog && !hangup) return;
  logger().info("start read");
  std::size_t share = kFramesPerPass;
  for (;;) {
    const Read read = fill(*client);
    if (read.got == Got::Ended) {
      close(token);  // a broken connection is a closed one
      return;
    }
    if (read.got == Got::Drained) {
      if (hangup) close(token);
      return;
    }
    std::span<const std::uint8_t> rest(read_buffer_.data(), read.size);
    client = deliver(token, *client, rest, share);
    if (client == nullptr) return;  // an answer to it failed and closed it
    // Checked before the waiting answers, since only line_up keeps `rest`. It queues the client
    // even if `rest` is empty: the socket may hold more, and no new report would come for it.
    if (share == 0) {
      line_up(token, *client, rest, hangup);
      return;
    }
    if (!client->output.empty() && !hangup) {
      client->reading = Client::Reading::AfterBacklog;
      return;
    }
  }
}

Connections::Read Connections::fill(Client& client) {
  // Left-over bytes come before anything newer in the socket, or the stream would be out of order.
  // They fit, being the tail of an earlier fill of this same buffer.
  if (!client.unread.empty()) {
    const std::size_t size = client.unread.size();
    std::copy(client.unread.begin(), client.unread.end(), read_buffer_.begin());
    client.unread.clear();
    return {Got::Bytes, size};
  }
  for (;;) {
    const ssize_t got = ::read(client.socket.get(), read_buffer_.data(), read_buffer_.size());
    if (got > 0) return {Got::Bytes, static_cast<std::size_t>(got)};
    if (got == 0) return {Got::Ended};
    const int error = errno;
    if (error == EINTR) continue;
    return {error == EAGAIN || error == EWOULDBLOCK ? Got::Drained : Got::Ended};
  }
}

Client* Connections::deliver(Token token, Client& client, std::span<const std::uint8_t>& rest, std::size_t& share) {
  Client* current = &client;
  while (share > 0) {
    auto frame = current->frames.next(rest);
    if (!frame) break;
    // Taken before decoding, so malformed frames use up the share as well.
    --share;
    auto request = frame->and_then([](std::span<const std::uint8_t> bytes) {
      return inner_protocol::receive_request(bytes);
    });
    if (!request) {
      logger().error("convert error: {:?}", request.error());
      continue;
    }
    // Noted now because the request is moved away on the next line. An Init as the third frame
    // takes the share from 61 to 0, and the frames behind it wait for the next pass.
    const bool init = std::holds_alternative<inner_protocol::request::Init>(*request);
    events_.on_request(token, current->uid, std::move(*request));
    current = find(token);
    if (current == nullptr) return nullptr;
    if (init) share = 0;
  }
  return current;
}

void Connections::line_up(Token token, Client& client, std::span<const std::uint8_t> rest, bool hangup) {
  // `rest` points into read_buffer_, which the next connection's read overwrites.
  client.unread.assign(rest.begin(), rest.end());
  const bool listed = lined_up(client);
  // A hangup noted earlier must not be lost when the client is lined up again.
  const bool then_close = hangup || client.reading == Client::Reading::NextPassThenClose;
  client.reading = then_close ? Client::Reading::NextPassThenClose : Client::Reading::NextPass;
  if (!listed) next_pass_.push_back(token);
}

// ---- writing ------------------------------------------------------------------------------------

telvo_protocol::expected<void, std::string> Connections::send(Token token, std::span<const std::uint8_t> frame) {
  Client* client = find(token);
  if (client == nullptr) return {};
  // Behind answers that still wait, a frame waits too: frames must reach the window in order.
  if (client->output.empty()) {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process. After a short write, say 10 of 100 bytes, the other 90 go to `output`.
      const ssize_t n = ::send(client->socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        frame = frame.subspan(static_cast<std::size_t>(n));
        break;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      return telvo_protocol::make_unexpected(os_error_text(error));
    }
    if (frame.empty()) return {};
  }
  // The socket is full: keep the rest for its next writability report.
  if (client->output.size() - client->output_sent + frame.size() > kMaxOutput) {
    // Only unsent bytes count: with 900,000 held and 400,000 of them sent, a frame of 600,000
    // makes 1,100,000, over the limit of 1,048,576.
    return telvo_protocol::make_unexpected(std::string("the window does not read its answers"));
  }
  if (client->output_sent > 0) {
    client->output.erase(client->output.begin(),
                         client->output.begin() + static_cast<std::ptrdiff_t>(client->output_sent));
    client->output_sent = 0;
  }
  client->output.insert(client->output.end(), frame.begin(), frame.end());
  return {};
}

void Connections::flush(Token token) {
  Client* client = find(token);
  if (client == nullptr) return;
  while (client->output_sent < client->output.size()) {
    const ssize_t n = ::send(client->socket.get(), client->output.data() + client->output_sent,
                             client->output.size() - client->output_sent, MSG_NOSIGNAL);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // output_sent marks where the next writability report resumes.
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      logger().error("response send error: {}", os_error_text(error));
      close(token);  // a connection that cannot be written to is a closed one
      return;
    }
    client->output_sent += static_cast<std::size_t>(n);
  }
  client->output.clear();
  client->output_sent = 0;
  if (client->reading == Client::Reading::AfterBacklog) {
    // Reset first, as take_turn returns at once for AfterBacklog. The turn is taken here because
    // requests that arrived during the backlog have already had their report.
    client->reading = Client::Reading::OnReport;
    take_turn(token, false);
  }
}

// ---- closing ------------------------------------------------------------------------------------

void Connections::close(Token token) {
  const auto it = clients_.find(token);
  // A repeated close does nothing, so on_closed is reported once per connection.
  if (it == clients_.end()) return;
  (void)::epoll_ctl(poll_, EPOLL_CTL_DEL, it->second.socket.get(), nullptr);
  // Needs the client's uid, so it runs before the erase. Events hears of the close last, when the
  // token is gone and its slot is free.
  forget(it->second);
  clients_.erase(it);
  events_.on_closed(token);
}

void Connections::shut_down() {
  // Does not go through close, which would erase from the map during this walk and report each
  // connection to Events.
  for (auto& [token, client] : clients_) (void)::epoll_ctl(poll_, EPOLL_CTL_DEL, client.socket.get(), nullptr);
  clients_.clear();
  per_uid_.clear();
  listener_ = Fd{};
}

}  // namespace telvo_gui::core_daemon::core_service
