// The test DNS server against plain sockets: the client's tests trust its replies byte for byte,
// and they rely on it never hanging or falling over.
#include "testing/dns_server.hpp"
#include "testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::DnsAnswer;
using testing_support::DnsQueryRecord;
using testing_support::DnsServer;
using testing_support::DnsServerConfig;
using Bytes = std::vector<std::uint8_t>;

Bytes query(const std::string& name, std::uint16_t id = 0xbeef) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

sockaddr_in loopback(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// One datagram to the server and its reply, if one comes in time.
std::optional<Bytes> ask_udp(const std::string& address, std::uint16_t port, const Bytes& message, int wait_ms = 2000) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto to = loopback(address, port);
  ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  pollfd p{fd, POLLIN, 0};
  std::optional<Bytes> reply;
  if (::poll(&p, 1, wait_ms) == 1) {
    Bytes buffer(65536);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) reply = Bytes(buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return reply;
}

int connect_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto to = loopback("127.0.0.1", port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
  return fd;
}

bool read_exactly(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The announced length and the bytes after it (as many as announced).
std::optional<std::pair<std::size_t, Bytes>> ask_tcp(std::uint16_t port, const Bytes& message) {
  const int fd = connect_tcp(port);
  Bytes framed = {static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  framed.insert(framed.end(), message.begin(), message.end());
  ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  std::uint8_t prefix[2];
  std::optional<std::pair<std::size_t, Bytes>> result;
  if (read_exactly(fd, prefix, 2)) {
    const std::size_t length = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
    Bytes body(length);
    if (read_exactly(fd, body.data(), length)) result.emplace(length, std::move(body));
  }
  ::close(fd);
  return result;
}

std::unique_ptr<DnsServer> start(testing_support::DnsScript script, std::string address = "127.0.0.1",
                                 std::uint16_t port = 0) {
  DnsServerConfig config;
  config.address = std::move(address);
  config.port = port;
  config.script = std::move(script);
  std::string error;
  auto server = DnsServer::start(std::move(config), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

TEST(DnsServerPeer, WritesARecordsAfterACname) {
  auto server = start([](const DnsQueryRecord&) {
    auto answer = DnsAnswer::a({"192.0.2.1"});
    answer.cname = "b.ex";
    return answer;
  });
  const auto reply = ask_udp("127.0.0.1", server->port(), query("A.ex"));
  ASSERT_TRUE(reply);
  const Bytes expected = {0xbe, 0xef, 0x81, 0x80, 0,   1, 0, 2, 0, 0,  0, 0,                 // header: QR RD RA, 1 + 2
                          1,    'A',  2,    'e',  'x', 0, 0, 1, 0, 1,                        // the question as sent
                          0xc0, 0x0c, 0,    5,    0,   1, 0, 0, 0, 60, 0, 6,                 // CNAME, owner -> question
                          1,    'b',  2,    'e',  'x', 0,                                    // its target at offset 34
                          0xc0, 34,   0,    1,    0,   1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};  // A, owner -> target
  EXPECT_EQ(*reply, expected);
  const auto queries = server->queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].qname, "A.ex");
  EXPECT_EQ(queries[0].id, 0xbeef);
  EXPECT_EQ(queries[0].flags, 0x0100);
  EXPECT_EQ(queries[0].qtype, 1);
  EXPECT_FALSE(queries[0].tcp);
}

TEST(DnsServerPeer, TcpFramingAndLengths) {
  struct Case {
    const char* name;
    std::optional<std::size_t> pad_to;
    std::optional<std::uint16_t> tcp_length;
    std::size_t announced;
  };
  for (const auto& c : {Case{"own length", {}, {}, 45}, Case{"padded to 4096", 4096, {}, 4096},
                        Case{"announces 4097", {}, 4097, 4097}}) {
    SCOPED_TRACE(c.name);
    auto server = start([&c](const DnsQueryRecord&) {
      auto answer = DnsAnswer::a({"192.0.2.1"});
      answer.pad_to = c.pad_to;
      answer.tcp_length = c.tcp_length;
      return answer;
    });
    const auto reply = ask_tcp(server->port(), query("big.example"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, c.announced);
    EXPECT_EQ(reply->second[0], 0xbe);
    ASSERT_EQ(server->query_count(), 1u);
    EXPECT_TRUE(server->queries()[0].tcp);
  }
}

TEST(DnsServerPeer, MalformedQueriesAreRecordedAndServingGoesOn) {
  auto server = start([](const DnsQueryRecord& q) {
    if (q.qdcount == 0) throw std::runtime_error("a script that throws");
    return DnsAnswer::nxdomain();
  });
  const std::vector<Bytes> bad = {{}, {1, 2, 3}, {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c}};
  for (const auto& b : bad) EXPECT_FALSE(ask_udp("127.0.0.1", server->port(), b, 200));
  const auto reply = ask_udp("127.0.0.1", server->port(), query("ok.example"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3] & 0x0f, 3);
  const auto queries = server->queries();
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_EQ(queries[1].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(queries[2].qdcount, 0);  // a pointer loop is no question
}

TEST(DnsServerPeer, DelayedReplyHoldsUpNoOtherQuery) {
  auto server = start([](const DnsQueryRecord& q) {
    auto answer = DnsAnswer::a({"192.0.2.1"});
    if (q.qname == "slow.example") answer.delay = 800ms;
    return answer;
  });
  const int slow = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto to = loopback("127.0.0.1", server->port());
  const auto slow_query = query("slow.example");
  const auto start_time = std::chrono::steady_clock::now();
  ::sendto(slow, slow_query.data(), slow_query.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  ASSERT_TRUE(ask_udp("127.0.0.1", server->port(), query("fast.example")));
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 800ms);
  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, 790ms);
  ::close(slow);
}

TEST(DnsServerPeer, StopDoesNotWaitForClients) {
  auto server = start([](const DnsQueryRecord&) { return DnsAnswer::silent(); });
  const int held = connect_tcp(server->port());
  const Bytes framed = {0, 1, 0};  // a length prefix and a part of the message
  ::send(held, framed.data(), framed.size(), MSG_NOSIGNAL);
  EXPECT_FALSE(ask_udp("127.0.0.1", server->port(), query("a.example"), 200));
  const auto before = std::chrono::steady_clock::now();
  server->stop();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ::close(held);
}

TEST(DnsServerPeer, InstancesShareAPortOnDifferentAddresses) {
  auto first = start([](const DnsQueryRecord&) { return DnsAnswer::a({"192.0.2.2"}); }, "127.0.0.2");
  ASSERT_TRUE(first);
  auto second = start([](const DnsQueryRecord&) { return DnsAnswer::a({"192.0.2.3"}); }, "127.0.0.3", first->port());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address(), "127.0.0.3:" + std::to_string(first->port()));
  const auto a = ask_udp("127.0.0.2", first->port(), query("x"));
  const auto b = ask_udp("127.0.0.3", first->port(), query("x"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->back(), 2);
  EXPECT_EQ(b->back(), 3);
}

TEST(DnsServerProgram, ServesUntilStdinCloses) {
  const auto program = testing_support::peer_program("telvo_dns_peer");
  ASSERT_TRUE(program) << "telvo_dns_peer is not built beside this test";
  testing_support::PeerProcess peer;
  ASSERT_TRUE(peer.start(*program, {"--address", "127.0.0.1", "--port", "0", "--a", "192.0.2.9"}));
  const auto line = peer.line();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("listening 127.0.0.1:", 0), 0u) << *line;
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  const auto reply = ask_udp("127.0.0.1", port, query("peer.example"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Bytes(reply->end() - 4, reply->end()), (Bytes{192, 0, 2, 9}));

  peer.close_stdin();
  EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
