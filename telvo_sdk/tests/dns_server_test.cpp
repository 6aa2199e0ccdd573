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
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Checks a scripted DNS server from the outside, with raw sockets on loopback: the exact bytes it
// sends, the queries it records, and how it copes with bad input, delays and shutdown. In most
// cases start() puts a per-query script behind a server, query() builds a message, and UdpClient
// or ask_tcp() carries it. The test then compares the reply with what the server recorded. Waits
// for replies go through poll with a limit, so a lost reply fails a case instead of hanging it.
// The last case repeats the exchange against a separate program.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::DnsAnswer;
using testing_support::DnsQueryRecord;
using testing_support::DnsServer;
using testing_support::DnsServerConfig;
using Bytes = std::vector<std::uint8_t>;

// How long a reply the test waits for may take: only a hang guard.
constexpr int kReplyGuardMs = 10000;

// Builds one A/IN question with only RD set in the flags. Labels must be at most 63 bytes, since
// each length goes out as a single byte.
Bytes query(const std::string& name, std::uint16_t id = 0xbeef) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // For "A.ex" the first round writes 1,'A' and moves start to 2. The second finds no dot, takes
  // the end at 4, writes 2,'e','x' and moves start to 5, which ends the loop.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The zero-length root label ends the name, then type 1 (A) and class 1 (IN) follow.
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

// A UDP socket of the test's own, talking to one server.
class UdpClient {
 public:
  UdpClient(const std::string& address, std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), to_(loopback(address, port)) {}
  ~UdpClient() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same one twice.
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void send(const Bytes& message) const {
    ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to_),
             sizeof(to_));
  }
  // The next datagram, if one comes within `wait_ms` (0: only one already there).
  std::optional<Bytes> receive(int wait_ms = kReplyGuardMs) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both count as no datagram.
    if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
    // Larger than any UDP payload, so a reply is never cut short.
    Bytes buffer(65536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // Zero is a valid, empty datagram and is returned as such; only a negative count is a failure.
    if (n < 0) return std::nullopt;
    return Bytes(buffer.begin(), buffer.begin() + n);
  }

 private:
  int fd_;
  sockaddr_in to_;
};

// One datagram to the server and its reply.
std::optional<Bytes> ask_udp(const std::string& address, std::uint16_t port, const Bytes& message) {
  // A new socket for each question keeps replies to earlier questions out of this one.
  const UdpClient client(address, port);
  client.send(message);
  return client.receive();
}

// A message too short to hold an id gives 0, which no case here expects.
std::uint16_t id_of(const Bytes& message) {
  return message.size() < 2 ? 0 : static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

int connect_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto to = loopback("127.0.0.1", port);
  // Non-fatal, because gtest's ASSERT macros cannot be used in a function that returns a value.
  // The caller must close the descriptor.
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
  return fd;
}

// TCP may deliver the bytes in pieces, so this loops until all have come. The guard starts anew
// for each piece, and a size of 0 succeeds without waiting.
bool read_exactly(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReplyGuardMs) != 1) return false;
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    // Zero means the peer closed before sending everything, which is a failure here.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The announced length and the bytes after it (as many as announced).
std::optional<std::pair<std::size_t, Bytes>> ask_tcp(std::uint16_t port, const Bytes& message) {
  const int fd = connect_tcp(port);
  // DNS over TCP puts a two-byte big-endian length before the message: the 29 bytes of the
  // "big.example" query go out behind 0, 29.
  Bytes framed = {static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  framed.insert(framed.end(), message.begin(), message.end());
  ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  std::uint8_t prefix[2];
  std::optional<std::pair<std::size_t, Bytes>> result;
  if (read_exactly(fd, prefix, 2)) {
    const std::size_t length = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
    Bytes body(length);
    // There is a result only if as many bytes arrive as were announced, so a case that gets one
    // has checked the body's length too.
    if (read_exactly(fd, body.data(), length)) result.emplace(length, std::move(body));
  }
  ::close(fd);
  return result;
}

// Port 0 lets the system pick a free port, which the test reads back with port(). A failed start
// is recorded here with its error text, and the caller still gets the empty pointer.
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
  // The header takes 12 bytes, the question 10 and the CNAME record's fixed part 12, so the target
  // name starts at 34. The pointer 0xc0, 0x0c leads to offset 12, the question's name.
  const Bytes expected = {0xbe, 0xef, 0x81, 0x80, 0,   1, 0, 2, 0, 0,  0, 0,                 // header: QR RD RA, 1 + 2
                          1,    'A',  2,    'e',  'x', 0, 0, 1, 0, 1,                        // the question as sent
                          0xc0, 0x0c, 0,    5,    0,   1, 0, 0, 0, 60, 0, 6,                 // CNAME, owner -> question
                          1,    'b',  2,    'e',  'x', 0,                                    // its target at offset 34
                          0xc0, 34,   0,    1,    0,   1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};  // A, owner -> target
  EXPECT_EQ(*reply, expected);
  const auto queries = server->queries();
  ASSERT_EQ(queries.size(), 1u);
  // The capital letter must survive, both here and in the echoed question.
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
  // The reply's own length is 12 for the header, 17 for the question and 16 for the A record: 45.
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
    // A script that fails on a bad query must neither end the server nor produce a reply.
    if (q.qdcount == 0) throw std::runtime_error("a script that throws");
    return DnsAnswer::nxdomain();
  });
  // An empty datagram, one shorter than a header, and a header announcing one question whose name,
  // at offset 12, is a pointer to offset 12 itself.
  const std::vector<Bytes> bad = {{}, {1, 2, 3}, {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c}};
  // Replies leave in the order of the queries: one to a bad query would come before the good
  // query's own.
  const UdpClient client("127.0.0.1", server->port());
  for (const auto& b : bad) client.send(b);
  client.send(query("ok.example", 0xbeef));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(id_of(*reply), 0xbeef);
  // The low four bits of the fourth byte are the RCODE; 3 is NXDOMAIN.
  EXPECT_EQ((*reply)[3] & 0x0f, 3);
  const auto queries = server->queries();
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_EQ(queries[1].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(queries[2].qdcount, 0);  // a pointer loop is no question
}

// The slow reply is due long after the test ends: the fast query, which arrives after it, is
// answered while it waits.
TEST(DnsServerPeer, DelayedReplyHoldsUpNoOtherQuery) {
  auto server = start([](const DnsQueryRecord& q) {
    auto answer = DnsAnswer::a({"192.0.2.1"});
    if (q.qname == "slow.example") answer.delay = 10min;
    return answer;
  });
  const UdpClient slow("127.0.0.1", server->port());
  slow.send(query("slow.example"));
  // Makes sure the slow query has been taken before the fast one is sent; the order of the records
  // below depends on it.
  ASSERT_TRUE(server->wait_for_queries(1, std::chrono::milliseconds(kReplyGuardMs)));
  const auto fast = ask_udp("127.0.0.1", server->port(), query("fast.example"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->back(), 1);
  // Looks only at what has already arrived, so the check costs no waiting.
  EXPECT_FALSE(slow.receive(0));
  const auto queries = server->queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].qname, "slow.example");
  EXPECT_EQ(queries[1].qname, "fast.example");
}

TEST(DnsServerPeer, DelayedReplyComesNoEarlierThanItsDelay) {
  constexpr auto kDelay = 300ms;
  auto server = start([&](const DnsQueryRecord&) {
    auto answer = DnsAnswer::a({"192.0.2.1"});
    answer.delay = kDelay;
    return answer;
  });
  const UdpClient client("127.0.0.1", server->port());
  // Read before the send, so the measured span covers the whole delay. There is no upper bound, as
  // a busy machine may add any amount.
  const auto start_time = std::chrono::steady_clock::now();
  client.send(query("slow.example"));
  ASSERT_TRUE(client.receive());
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, kDelay);
}

TEST(DnsServerPeer, StopDoesNotWaitForClients) {
  auto server = start([](const DnsQueryRecord& q) {
    return q.qname == "marker.example" ? DnsAnswer::a({"192.0.2.1"}) : DnsAnswer::silent();
  });
  const int held = connect_tcp(server->port());
  const Bytes framed = {0, 1, 0};  // a length prefix and a part of the message
  ::send(held, framed.data(), framed.size(), MSG_NOSIGNAL);
  // A silent answer is no reply at all: the first to come is the marker's, asked after it.
  const UdpClient client("127.0.0.1", server->port());
  client.send(query("a.example", 1));
  client.send(query("marker.example", 2));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(id_of(*reply), 2);

  // A stop that waited for the held connection would wait until the guard ends it.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool guard_ended_it = false;
  // Without this thread a stop that waits for its clients would hang the test; shutting the
  // connection down after 10 s turns that into a failure.
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    // The predicate covers a stop that finishes before this thread starts waiting.
    if (!changed.wait_for(lock, 10s, [&] { return stopped; })) {
      guard_ended_it = true;
      ::shutdown(held, SHUT_RDWR);
    }
  });
  server->stop();
  server.reset();
  {
    // Set under the mutex, so the change cannot fall between the guard's check and its sleep and
    // be missed.
    std::lock_guard lock(mutex);
    stopped = true;
  }
  changed.notify_all();
  // Joined before the flag is read without the lock, and before the descriptor is closed, so the
  // guard cannot act on a closed one.
  guard.join();
  EXPECT_FALSE(guard_ended_it);
  ::close(held);
}

TEST(DnsServerPeer, InstancesShareAPortOnDifferentAddresses) {
  auto first = start([](const DnsQueryRecord&) { return DnsAnswer::a({"192.0.2.2"}); }, "127.0.0.2");
  ASSERT_TRUE(first);
  // Takes the port the system chose for the first server; only the address differs.
  auto second = start([](const DnsQueryRecord&) { return DnsAnswer::a({"192.0.2.3"}); }, "127.0.0.3", first->port());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address(), "127.0.0.3:" + std::to_string(first->port()));
  const auto a = ask_udp("127.0.0.2", first->port(), query("x"));
  const auto b = ask_udp("127.0.0.3", first->port(), query("x"));
  ASSERT_TRUE(a && b);
  // The last octet of each answer shows which instance replied.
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
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(line->rfind("listening 127.0.0.1:", 0), 0u) << *line;
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  const auto reply = ask_udp("127.0.0.1", port, query("peer.example"));
  ASSERT_TRUE(reply);
  // The A record comes last in the reply, so its address is the final four bytes.
  EXPECT_EQ(Bytes(reply->end() - 4, reply->end()), (Bytes{192, 0, 2, 9}));

  // End of input is the program's signal to finish, and it must then exit with 0.
  peer.close_stdin();
  EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
