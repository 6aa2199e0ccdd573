// The windows' connections on their own, under a recording stand-in for the session: a pass's
// share of frames is each connection's own, a window that hangs up with frames unread has them
// all handed on before its close, a close made while a request is handled is that connection's
// last word, and accepting takes a pass's share of a burst at a time.
#include "core_daemon/codec/inner_protocol.hpp"
#include "core_daemon/service/connections.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace cs = telvo_gui::core_daemon::core_service;
namespace ip = telvo_gui::core_daemon::inner_protocol;
using cs::Token;
using Path = std::filesystem::path;

// A listening socket at `path` when `listening`, else a window's socket connected to it.
cs::Fd unix_socket(const Path& path, bool listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto* named = reinterpret_cast<const sockaddr*>(&address);
  cs::Fd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (listening ? SOCK_NONBLOCK : 0), 0)};
  const bool ready = listening ? ::bind(socket.get(), named, sizeof address) == 0 && ::listen(socket.get(), 512) == 0
                               : ::connect(socket.get(), named, sizeof address) == 0;
  return ready ? std::move(socket) : cs::Fd{};
}

// Auth frames named prefix0, prefix1, …, in one buffer.
std::vector<std::uint8_t> auth_frames(const std::string& prefix, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, ip::kBufferSize> frame{};
  for (std::size_t i = 0; i < count; ++i) {
    const auto length = ip::CoreRequestMessage{ip::request::Auth{prefix + std::to_string(i)}}.fill_buffer(frame);
    if (!length) return {};
    bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(*length));
  }
  return bytes;
}

void write_all(const cs::Fd& window, const std::vector<std::uint8_t>& bytes) {
  ASSERT_FALSE(bytes.empty());
  ASSERT_LT(bytes.size(), ip::kBufferSize) << "the frames must come in one read";
  ASSERT_EQ(::send(window.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

class ConnectionsTest : public ::testing::Test, public cs::Connections::Events {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/connections_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "connections.uds";
    cs::Fd listener = unix_socket(path_, true);
    ASSERT_TRUE(listener);
    poll_ = cs::Fd{::epoll_create1(EPOLL_CLOEXEC)};
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = cs::kListenerToken;
    ASSERT_EQ(::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, listener.get(), &event), 0);
    connections_.emplace(std::move(listener), poll_.get(), cs::Connections::Limits{.max_windows = 512}, *this);
  }

  void TearDown() override {
    connections_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void on_request(Token token, uid_t, ip::CoreRequestMessage request) override {
    const auto* auth = std::get_if<ip::request::Auth>(&request);
    requests_[token].push_back(auth != nullptr ? auth->username : "?");
    if (close_at_ && close_at_->first == token && requests_[token].size() == close_at_->second) {
      connections_->close(token);
    }
  }

  void on_closed(Token token) override { closed_.push_back(token); }

  // One pass as the daemon's loop makes it.
  void pass(std::chrono::milliseconds timeout) {
    connections_->start_pass();
    std::array<epoll_event, 64> events{};
    const int ready = ::epoll_wait(poll_.get(), events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(timeout.count()));
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if (event.data.u64 == cs::kListenerToken) {
        connections_->on_listener_ready();
      } else {
        connections_->on_ready(event.data.u64, event.events);
      }
    }
    connections_->finish_pass();
  }

  // The count of passes bounds the wait by events, not by a clock a loaded machine could outrun.
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) pass(std::chrono::milliseconds{1});
    return done();
  }

  std::vector<cs::Fd> open_windows(std::size_t count) {
    std::vector<cs::Fd> windows;
    for (std::size_t i = 0; i < count; ++i) {
      windows.push_back(unix_socket(path_, false));
      EXPECT_TRUE(windows.back()) << std::strerror(errno);
    }
    return windows;
  }

  // The token of the connection each request came from, by the prefix of the names it sent.
  Token token_of(const std::string& prefix) const {
    for (const auto& [token, names] : requests_) {
      if (!names.empty() && names.front().rfind(prefix, 0) == 0) return token;
    }
    return cs::kListenerToken;
  }

  std::vector<std::string> names(const std::string& prefix, std::size_t count) const {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < count; ++i) all.push_back(prefix + std::to_string(i));
    return all;
  }

  Path dir_;
  Path path_;
  cs::Fd poll_;
  std::optional<cs::Connections> connections_;
  std::map<Token, std::vector<std::string>> requests_;
  std::vector<Token> closed_;
  std::optional<std::pair<Token, std::size_t>> close_at_;  // a connection closed at its n-th request
};

TEST_F(ConnectionsTest, EachConnectionHasAShareOfItsOwnInAPass) {
  constexpr std::size_t kFrames = 150;
  const auto windows = open_windows(2);
  ASSERT_TRUE(pump_until([&] { return connections_->size() == 2; }));
  write_all(windows[0], auth_frames("a", kFrames));
  write_all(windows[1], auth_frames("b", kFrames));
  pass(std::chrono::milliseconds{1000});
  const Token a = token_of("a");
  const Token b = token_of("b");
  ASSERT_NE(a, b);
  EXPECT_EQ(requests_[a], names("a", cs::Connections::kFramesPerPass));
  EXPECT_EQ(requests_[b], names("b", cs::Connections::kFramesPerPass));
  EXPECT_TRUE(connections_->work_left());
  // The rest of the one read follows on the next passes, with no further report of the poll.
  ASSERT_TRUE(pump_until([&] { return requests_[a].size() >= kFrames && requests_[b].size() >= kFrames; }));
  EXPECT_EQ(requests_[a], names("a", kFrames));
  EXPECT_EQ(requests_[b], names("b", kFrames));
  EXPECT_FALSE(connections_->work_left());
  EXPECT_TRUE(closed_.empty());
}

TEST_F(ConnectionsTest, AHangupWithFramesUnreadHandsThemAllOnBeforeItsClose) {
  constexpr std::size_t kFrames = 2 * cs::Connections::kFramesPerPass + 10;
  auto windows = open_windows(1);
  ASSERT_TRUE(pump_until([&] { return connections_->size() == 1; }));
  write_all(windows[0], auth_frames("h", kFrames));
  windows[0] = cs::Fd{};
  ASSERT_TRUE(pump_until([&] { return !closed_.empty(); }));
  for (int i = 0; i < 3; ++i) pass(std::chrono::milliseconds{0});
  const Token token = token_of("h");
  EXPECT_EQ(requests_[token], names("h", kFrames));
  EXPECT_EQ(closed_, std::vector<Token>{token});
  EXPECT_EQ(connections_->size(), 0u);
  EXPECT_FALSE(connections_->contains(token));
}

TEST_F(ConnectionsTest, ACloseMadeWhileItsRequestIsHandledIsTheConnectionsLastWord) {
  constexpr std::size_t kFrames = 20;
  constexpr std::size_t kLast = 3;
  const auto windows = open_windows(2);
  ASSERT_TRUE(pump_until([&] { return connections_->size() == 2; }));
  // The first window to be accepted took the first token.
  close_at_ = std::pair<Token, std::size_t>{1, kLast};
  write_all(windows[0], auth_frames("c", kFrames));
  write_all(windows[1], auth_frames("d", kFrames));
  ASSERT_TRUE(pump_until([&] { return !closed_.empty() && requests_[token_of("d")].size() >= kFrames; }));
  for (int i = 0; i < 3; ++i) pass(std::chrono::milliseconds{0});
  EXPECT_EQ(requests_[1], names("c", kLast));
  EXPECT_EQ(requests_[token_of("d")], names("d", kFrames));
  EXPECT_EQ(closed_, std::vector<Token>{1});
  EXPECT_EQ(connections_->size(), 1u);
}

TEST_F(ConnectionsTest, ABurstOfWindowsIsAcceptedAPassShareAtATime) {
  constexpr std::size_t kWindows = cs::Connections::kAcceptsPerPass + 36;
  const auto windows = open_windows(kWindows);
  pass(std::chrono::milliseconds{1000});
  EXPECT_EQ(connections_->size(), cs::Connections::kAcceptsPerPass);
  EXPECT_TRUE(connections_->work_left());
  // The rest waits in the backlog, which the listener does not report again.
  pass(std::chrono::milliseconds{0});
  EXPECT_EQ(connections_->size(), kWindows);
  EXPECT_FALSE(connections_->work_left());
}

}  // namespace
