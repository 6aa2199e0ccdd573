// The engine's sockets carry the process's mark, which the daemon's routing rule needs to keep the
// engine's own traffic out of the tunnel; and a host that refuses the mark still gets working
// sockets. The account API and the DNS client open theirs with open_cloexec, so that is where
// they are checked.
#include "common/cloexec_socket.hpp"
#include "sdk/sdk.hpp"
#include "common/settings.hpp"

#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/socket_mark.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace socket_mark = telvo_protocol::socket_mark;
using namespace std::chrono_literals;

// These tests open sockets through the SDK and through open_cloexec, read SO_MARK back from the
// kernel and compare it with process_mark(). Two of them need a host that accepts the mark and
// skip themselves elsewhere. The third gives up the needed capabilities on a thread of its own,
// then expects the same sockets to read back 0, to carry data to a loopback receiver and listener,
// and to leave a single warning in the captured log.
constexpr std::uint32_t kUnreadable = 0xffffffff;

std::uint32_t mark_of(int fd) {
  std::uint32_t mark = 0;
  socklen_t length = sizeof mark;
  // A failed read must not look like an unmarked socket: kUnreadable differs from 0, so a bad
  // descriptor fails the checks that expect 0 as well.
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length) != 0) return kUnreadable;
  return mark;
}

// Whether the kernel takes the process's mark on this host (root with CAP_NET_ADMIN).
bool marking_allowed() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only a real attempt answers this, since being root does not imply the capability inside a
  // restricted container. An error of whatever kind counts as not allowed, and the calling test
  // then skips.
  const bool allowed = socket_mark::apply(fd, socket_mark::process_mark()).has_value();
  ::close(fd);
  return allowed;
}

// Returns null after recording a non-fatal failure, because gtest's ASSERT macros cannot be used
// in a function that returns a value. Callers therefore assert on the pointer before using it.
std::unique_ptr<vmsdk::SDK> start_sdk() {
  vmsdk::SdkSettings s;
  s.inner.poll_timeout = 5ms;
  s.inner.pop_port = 9;  // no session is ever made
  s.runtime_threads = 1;
  s.bind_address = "127.0.0.1";
  s.worker = vmsdk::run_failing_worker;
  auto sdk = vmsdk::SDK::init("linux", "mark", "uuid", "1.0", true, nullptr, nullptr, std::move(s));
  EXPECT_TRUE(sdk.has_value()) << (sdk ? std::string() : to_string(sdk.error()));
  return sdk ? std::move(*sdk) : nullptr;
}

// Takes the capabilities that allow SO_MARK from the calling thread alone: credentials are per
// thread in the kernel, and the raw call (unlike setresuid in glibc) changes no other thread.
bool drop_mark_capabilities() {
  // A pid of 0 names the calling thread. Version 3 of the interface splits the 64 capability bits
  // over two 32-bit elements, hence the array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Both go, because newer kernels accept SO_MARK with either one. Starting from the sets capget
  // returned leaves the other capabilities as they were. CAP_NET_ADMIN is 12, so this clears bit
  // 12 of element 0.
  for (const int cap : {CAP_NET_ADMIN, CAP_NET_RAW}) data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A loopback UDP socket that waits a bounded time for each datagram.
class Receiver {
 public:
  Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    const timeval timeout{10, 0};
    // The order matters: binding to port 0 lets the kernel choose a free port, and getsockname
    // then writes that port into local, which is kept as address_. The first failing call stops
    // the chain and leaves ok_ false, so tests check ok() before anything else.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
          ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
    address_ = local;
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool ok() const { return ok_; }
  const sockaddr_in& address() const { return address_; }
  // Asio takes host byte order, while the sockaddr holds network order.
  asio::ip::udp::endpoint endpoint() const {
    return {asio::ip::address_v4(ntohl(address_.sin_addr.s_addr)), ntohs(address_.sin_port)};
  }
  // An empty string stands for a timeout or an error, so comparing with a non-empty payload fails
  // instead of hanging. Payloads must fit in 64 bytes, as recv cuts off the rest.
  std::string receive() {
    char buffer[64];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  bool ok_ = false;
  sockaddr_in address_{};
};

TEST(SocketMark, TunnelSocketOfAStartedObjectIsMarked) {
  // With a process mark of 0, an unmarked socket would compare equal and the test would prove
  // nothing.
  if (::geteuid() != 0 || socket_mark::process_mark() == 0 || !marking_allowed())
    GTEST_SKIP() << "marking needs root with CAP_NET_ADMIN";
  auto sdk = start_sdk();
  ASSERT_TRUE(sdk);
  ASSERT_GE(sdk->socket_fd(), 0);
  EXPECT_EQ(mark_of(sdk->socket_fd()), socket_mark::process_mark());
  sdk->destroy();
  EXPECT_TRUE(sdk->wait_released(10s));
}

TEST(SocketMark, AccountAndDnsSocketsAreMarked) {
  if (::geteuid() != 0 || socket_mark::process_mark() == 0 || !marking_allowed())
    GTEST_SKIP() << "marking needs root with CAP_NET_ADMIN";
  asio::io_context io;
  asio::ip::tcp::socket tcp(io);  // the account API's and the DNS client's TCP queries
  asio::ip::udp::socket udp(io);  // the DNS client's UDP queries
  ASSERT_FALSE(vmsdk::open_cloexec(tcp, asio::ip::tcp::v4()));
  ASSERT_FALSE(vmsdk::open_cloexec(udp, asio::ip::udp::v4()));
  EXPECT_EQ(mark_of(tcp.native_handle()), socket_mark::process_mark());
  EXPECT_EQ(mark_of(udp.native_handle()), socket_mark::process_mark());
}

TEST(SocketMark, RefusedMarkLeavesWorkingUnmarkedSocketsAndOneLogLine) {
  if (socket_mark::process_mark() == 0) GTEST_SKIP() << "marking is switched off";
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in listen_address = receiver.address();
  listen_address.sin_port = 0;
  socklen_t length = sizeof listen_address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&listen_address), sizeof listen_address), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&listen_address), &length), 0);
  // Nothing calls accept: the kernel completes the handshake into the backlog, which is enough for
  // the connect below to succeed.
  ASSERT_EQ(::listen(listener, 1), 0);

  telvo_protocol::log::ScopedCapture capture(spdlog::level::warn);
  // The dropped capabilities end with this thread, so later tests keep theirs. A failed ASSERT in
  // the lambda returns from the lambda only, so join and the closing of the listener still run.
  std::thread([&] {
    ASSERT_TRUE(drop_mark_capabilities());
    {
      // The simulation holds: this thread cannot mark.
      const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(probe, 0);
      const auto refused = socket_mark::apply(probe, socket_mark::process_mark());
      ::close(probe);
      ASSERT_FALSE(refused.has_value());
      // EPERM shows that the missing capability caused the refusal, not a bad descriptor or
      // option.
      EXPECT_EQ(refused.error(), EPERM);
    }

    auto sdk = start_sdk();
    ASSERT_TRUE(sdk);
    EXPECT_EQ(mark_of(sdk->socket_fd()), 0U);
    const std::string tunnel = "tunnel";
    EXPECT_EQ(::sendto(sdk->socket_fd(), tunnel.data(), tunnel.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&receiver.address()), sizeof(sockaddr_in)),
              static_cast<ssize_t>(tunnel.size()));
    EXPECT_EQ(receiver.receive(), tunnel);
    sdk->destroy();
    EXPECT_TRUE(sdk->wait_released(10s));

    asio::io_context io;
    asio::ip::udp::socket udp(io);
    ASSERT_FALSE(vmsdk::open_cloexec(udp, asio::ip::udp::v4()));
    EXPECT_EQ(mark_of(udp.native_handle()), 0U);
    boost::system::error_code ec;
    // Connecting sets the default peer, which the plain send below relies on.
    udp.connect(receiver.endpoint(), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string query = "query";
    EXPECT_EQ(::send(udp.native_handle(), query.data(), query.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(query.size()));
    EXPECT_EQ(receiver.receive(), query);

    asio::ip::tcp::socket tcp(io);
    ASSERT_FALSE(vmsdk::open_cloexec(tcp, asio::ip::tcp::v4()));
    EXPECT_EQ(mark_of(tcp.native_handle()), 0U);
    tcp.connect({asio::ip::address_v4::loopback(), ntohs(listen_address.sin_port)}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }).join();
  ::close(listener);

  int lines = 0;
  for (const auto& record : capture.sink().records()) {
    if (record.message.find("socket mark") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(record.target, "vmsdk");
    EXPECT_EQ(record.level, spdlog::level::warn);
  }
  // Several sockets were refused above, yet the warning may appear once only.
  EXPECT_EQ(lines, 1);
}

}  // namespace
