// The DNS stub client against the test DNS server on loopback: what goes on the wire, which
// replies are taken, which servers are asked, and what is logged.
#include "dns_client/dns_client.hpp"
#include "testing/process.hpp"
#include "testing/dns_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/wait.hpp"

#include "telvo_protocol/common/log.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace dc = vmsdk::dns_client;
using testing_support::DnsAnswer;
using testing_support::DnsQueryRecord;
using testing_support::DnsServer;
using testing_support::DnsServerConfig;
using Addresses = std::vector<asio::ip::address_v4>;
using LookupResult = telvo_protocol::expected<Addresses, dc::Error>;

// messages() compares each captured record's target with this string, so log lines other
// components write while a capture is open do not count. It has to equal the target the DNS client
// logs under, or the log checks would compare against empty lists.
constexpr const char* kTarget = "vmsdk::dns_client";

// Drives one coroutine to its end on the calling thread. context.run() returns when no work is
// left, so the future is ready by the time get() is called, and get() rethrows whatever the
// coroutine threw. Each call has its own io_context, so nothing tied to an executor may be carried
// from one call to the next.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return future.get();
}

// A lookup's result with its wall time. The time covers all servers tried in turn, so a test with
// two servers has to allow for the failure of the first.
struct Timed {
  LookupResult result;
  std::chrono::steady_clock::duration elapsed;
};

// The result is finished before the second clock reading, so elapsed spans the whole lookup. The
// time is taken on the steady clock, which a change of the system time does not move.
Timed lookup(dc::DNSClient& client, std::string name = "example.com") {
  const auto start = std::chrono::steady_clock::now();
  auto result = run(client.query_a_records(std::move(name)));
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

// Port 0 lets the kernel pick a free port, which tests read back through address() or port(). With
// tcp false the server answers on UDP alone. A failed start is recorded as a test failure and
// returns null; EXPECT is used because gtest's ASSERT macros cannot return from a function that
// yields a value.
std::unique_ptr<DnsServer> start_server(testing_support::DnsScript script, std::string address = "127.0.0.1",
                                        std::uint16_t port = 0, bool tcp = true) {
  DnsServerConfig config;
  config.address = std::move(address);
  config.port = port;
  config.script = std::move(script);
  config.tcp = tcp;
  std::string error;
  auto server = DnsServer::start(std::move(config), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// The answer is captured by value, so the script stays valid after the argument is gone. The same
// answer is given to UDP and TCP queries alike; tests that need them to differ write their own
// script and look at q.tcp.
testing_support::DnsScript always(DnsAnswer answer) {
  return [answer](const DnsQueryRecord&) { return answer; };
}

// Goes through the client's own text parser, so the server's address text must carry a port. If
// parsing fails the failure is recorded and a default UpstreamServer is returned, which lets the
// calling expression go on without dereferencing an empty result.
dc::UpstreamServer upstream(const DnsServer& server) {
  auto parsed = dc::parse_socket_addr(server.address());
  EXPECT_TRUE(parsed) << server.address();
  return parsed.value_or(dc::UpstreamServer{});
}

// The same for a written-out address, with IPv6 in brackets, as in "[::1]:5353".
dc::UpstreamServer upstream(const std::string& text) {
  auto parsed = dc::parse_socket_addr(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(dc::UpstreamServer{});
}

// A loopback UDP port nobody listens on: the kernel answers with port unreachable.
std::uint16_t closed_udp_port() {
  // Binds a socket to let the kernel choose a port, reads the number back and closes the socket
  // again, which leaves the port without a listener.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Value initialisation leaves sin_port at 0, which is what asks the kernel to choose.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  // getsockname takes the buffer size in through this variable and writes the real size back, so
  // it cannot be a constant.
  socklen_t length = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  ::close(fd);
  // The port is stored in network byte order, while callers put it into text as a plain number.
  return ntohs(sa.sin_port);
}

// Drops the order, because the client returns the addresses of one reply in random order.
// Duplicates merge too, so a test that cares about the count must check the vector's size itself.
std::set<std::string> as_set(const Addresses& addresses) {
  std::set<std::string> texts;
  for (const auto& a : addresses) texts.insert(a.to_string());
  return texts;
}

// Returns matching messages in the order they were logged. The level must match exactly: asking
// for info leaves errors out, which is why tests check the two levels separately.
std::vector<std::string> messages(telvo_protocol::log::ScopedCapture& capture, spdlog::level::level_enum level) {
  std::vector<std::string> out;
  for (const auto& r : capture.sink().records()) {
    if (r.target == kTarget && r.level == level) out.push_back(r.message);
  }
  return out;
}

// A file that exists as long as the object does. It must therefore outlive each read of its path,
// so tests keep it in a named variable.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/dns_client_test_XXXXXX";
    const int fd = ::mkstemp(name);
    // Copied after mkstemp has run, since before that the buffer still holds the template.
    path_ = name;
    if (fd >= 0) {
      [[maybe_unused]] const auto n = ::write(fd, content.data(), content.size());
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // A copy would hold the same path, and whichever object went first would delete the file under
  // the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes the answer by value and returns the changed copy, so one base answer such as `good` can
// serve several table rows unchanged. The `auto` parameter makes this a template that accepts any
// callable, here generic lambdas.
DnsAnswer with(DnsAnswer answer, auto change) {
  change(answer);
  return answer;
}

// ---- resolv.conf

struct ResolvConfCase {
  const char* name;
  std::string text;
  std::string servers;  // the list's debug text, or "" when the file has no usable line
};

TEST(ResolvConf, ReadsNameserverLines) {
  const std::vector<ResolvConfCase> cases = {
      {"leading blanks and trailing comment", "  \tnameserver 192.0.2.1 # office\n",
       "[UpstreamServer { addr: 192.0.2.1:53 }]"},
      {"IPv6 loopback", "nameserver ::1\n", "[UpstreamServer { addr: [::1]:53 }]"},
      {"IPv6 compressed on output", "nameserver 2001:0db8:0:0:0:0:0:1\n",
       "[UpstreamServer { addr: [2001:db8::1]:53 }]"},
      {"zone suffix", "nameserver fe80::1%eth0\n", ""},
      {"commented out", "# nameserver 1.2.3.4\n", ""},
      {"semicolon comment", "; nameserver 1.2.3.4\n", ""},
      {"keyword prefix", "nameservers 192.0.2.7\n", "[UpstreamServer { addr: 192.0.2.7:53 }]"},
      {"duplicates kept", "nameserver 192.0.2.1\nnameserver 192.0.2.1\n",
       "[UpstreamServer { addr: 192.0.2.1:53 }, UpstreamServer { addr: 192.0.2.1:53 }]"},
      {"CRLF endings", "nameserver 192.0.2.1\r\nnameserver 192.0.2.2\r\n",
       "[UpstreamServer { addr: 192.0.2.1:53 }, UpstreamServer { addr: 192.0.2.2:53 }]"},
      {"other keywords and bad lines skipped",
       "search example.com\noptions ndots:2\nnameserver\nnameserver bogus\nnameserver 192.0.2.1:53\n"
       "nameserver [::1]\nnameserver 192.0.2.300\nnameserver 192.0.2.3\n",
       "[UpstreamServer { addr: 192.0.2.3:53 }]"},
      {"words after the address ignored", "nameserver\t192.0.2.6  192.0.2.9 x",
       "[UpstreamServer { addr: 192.0.2.6:53 }]"},
      {"Unicode white space", "\u3000nameserver\u00a0\u2003192.0.2.5\u0085\n",
       "[UpstreamServer { addr: 192.0.2.5:53 }]"},
      {"keyword not at the start", "x nameserver 192.0.2.1\n", ""},
      {"keyword in capitals", "NAMESERVER 192.0.2.1\n", ""},
      {"empty", "", ""},
      {"only blank lines", "\n\r\n   \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto servers = dc::parse_resolv_conf(c.text);
    // An empty expectation stands for the error, not for an empty list: a text without one usable
    // line fails, so a successful parse has at least one server here.
    if (c.servers.empty()) {
      // The streamed text is evaluated only if the assertion fails, that is, when servers does
      // hold a value, so the dereference is valid. The error() in the other branch relies on the
      // same rule the other way round.
      ASSERT_FALSE(servers) << dc::debug_text(*servers);
      EXPECT_EQ(servers.error().text, "No upstream servers found");
    } else {
      ASSERT_TRUE(servers) << servers.error().text;
      EXPECT_EQ(dc::debug_text(*servers), c.servers);
    }
  }
}

TEST(ResolvConf, PortIsTheCallersAndV6HasNoScope) {
  // The file format has no place for a port, so the second argument applies to each server. The
  // table above leaves it out and gets 53.
  const auto servers = dc::parse_resolv_conf("nameserver 127.0.0.1\nnameserver ::1\n", 5353);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ(dc::debug_text(*servers), "[UpstreamServer { addr: 127.0.0.1:5353 }, UpstreamServer { addr: [::1]:5353 }]");
  EXPECT_EQ((*servers)[1].addr.address().to_v6().scope_id(), 0u);
}

TEST(ResolvConf, FileFaults) {
  // The system's own error text is passed through unchanged, without the path in front.
  const auto missing = dc::default_resolvers("/nonexistent/dns_client_test/resolv.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");

  // The byte 0xE9 followed by a newline is not valid UTF-8. The nameserver line itself is fine and
  // the bad byte sits in its comment, yet the whole file is refused, so the encoding is checked
  // before lines are picked.
  const TempFile latin1("nameserver 192.0.2.1 # caf\xe9\n");
  const auto invalid = dc::default_resolvers(latin1.path());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, dc::ErrorKind::InvalidData);

  const TempFile none("search example.com\n");
  const auto empty = dc::default_resolvers(none.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "No upstream servers found");

  // A path that leads to an endless file, or a file past 1 MiB, costs a bounded read.
  const std::string line = "nameserver 192.0.2.1\n";
  // The line is 21 bytes long, so 1048576 - 21 = 1048555 padding characters bring the file to
  // exactly 1 MiB, which is still accepted. The next file has one byte more and is refused. The
  // padding is a single comment line, so it adds no server.
  const TempFile at_limit(line + std::string((std::size_t{1} << 20) - line.size(), '#'));
  EXPECT_TRUE(dc::default_resolvers(at_limit.path()));
  const TempFile above_limit(line + std::string((std::size_t{1} << 20) - line.size() + 1, '#'));
  const auto large = dc::default_resolvers(above_limit.path());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), (dc::Error{dc::ErrorKind::InvalidData, "File too large"}));
  // An endless device, or a FIFO without a writer (which would hold the engine's reader for
  // ever), is refused unread.
  const std::string fifo = above_limit.path() + ".fifo";
  // The name builds on a path mkstemp has just made unique. Mode 0600 lets this process read the
  // FIFO, so a refusal comes from the file's type and not from its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    const auto refused = dc::default_resolvers(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), (dc::Error{dc::ErrorKind::InvalidData, "Not a regular file"})) << path;
  }
  ::unlink(fifo.c_str());

  const TempFile good("nameserver 192.0.2.1\n");
  const auto servers = dc::default_resolvers(good.path(), 1053);
  ASSERT_TRUE(servers);
  EXPECT_EQ(dc::debug_text(*servers), "[UpstreamServer { addr: 192.0.2.1:1053 }]");
}

// ---- debug texts and socket addresses

TEST(UpstreamServerText, DebugTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.53:53", "UpstreamServer { addr: 192.0.2.53:53 }"},
      {"[2001:db8::1]:53", "UpstreamServer { addr: [2001:db8::1]:53 }"},
      {"[2001:DB8:0:0:1:0:0:1]:53", "UpstreamServer { addr: [2001:db8::1:0:0:1]:53 }"},
      {"[2001:db8:0:1:1:1:1:1]:53", "UpstreamServer { addr: [2001:db8:0:1:1:1:1:1]:53 }"},
      {"[::ffff:192.0.2.1]:53", "UpstreamServer { addr: [::ffff:192.0.2.1]:53 }"},
      {"[::1.2.3.4]:53", "UpstreamServer { addr: [::102:304]:53 }"},
      {"[::]:0", "UpstreamServer { addr: [::]:0 }"},
      {"[fe80::1%3]:53", "UpstreamServer { addr: [fe80::1%3]:53 }"},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(dc::debug_text(upstream(input)), text) << input;
  }
  // The type is spelled out because bare empty braces would not say which debug_text overload is
  // meant.
  EXPECT_EQ(dc::debug_text(std::vector<dc::UpstreamServer>{}), "[]");
  EXPECT_EQ(dc::debug_text({upstream("192.0.2.1:53"), upstream("[::1]:5353")}),
            "[UpstreamServer { addr: 192.0.2.1:53 }, UpstreamServer { addr: [::1]:5353 }]");
  // Among these, 65536 is one past the largest port, and "::1:53" without brackets is refused
  // because it reads as an IPv6 address by itself. Brackets around an IPv4 address are refused as
  // well.
  for (const char* bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "::1:53", "[::1]", "[::1:53", "host:53",
                          "[192.0.2.1]:53", "192.0.2.1:5x"}) {
    EXPECT_FALSE(dc::parse_socket_addr(bad)) << bad;
  }
}

// ---- the query

TEST(DnsQuery, BytesAreAPlainRecursiveQuery) {
  const auto query = dc::build_a_query("Example.COM", 0x1234);
  ASSERT_TRUE(query) << query.error().text;
  // The ID comes first, then flags with just the recursion-desired bit, a question count of 1 and
  // three zero counts: 12 bytes. The name follows as length-prefixed labels, 7 "Example" and 3
  // "COM", closed by a zero byte: 13 bytes. Type A and class IN take the last 4, for 29 in all.
  // The letters keep the caller's case.
  const dc::Bytes expected = {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'E', 'x',
                              'a',  'm',  'p',  'l',  'e', 3, 'C', 'O', 'M', 0, 0, 1, 0, 1};
  EXPECT_EQ(*query, expected);
  // The name is absolute either way.
  EXPECT_EQ(dc::build_a_query("Example.COM.", 0x1234).value_or(dc::Bytes{}), expected);
}

// Sends eight lookups through one client, each in its own io_context. Eight recorded queries mean
// one per lookup, with no repeat and no extra one over TCP.
TEST(DnsQuery, WhatTheServerReceives) {
  auto server = start_server(always(DnsAnswer::a({"192.0.2.10"})));
  dc::DNSClient client({upstream(*server)});
  for (int i = 0; i < 8; ++i) {
    const auto r = lookup(client, "host.example");
    ASSERT_TRUE(r.result) << r.result.error().text;
  }
  const auto queries = server->queries();
  ASSERT_EQ(queries.size(), 8u);
  std::set<std::uint16_t> ids;
  for (const auto& q : queries) {
    EXPECT_FALSE(q.tcp);
    // Just the recursion-desired bit: this is a query, not a reply, and no other option is
    // requested.
    EXPECT_EQ(q.flags, 0x0100);
    EXPECT_EQ(q.qdcount, 1);
    EXPECT_EQ(q.ancount, 0);
    EXPECT_EQ(q.nscount, 0);
    EXPECT_EQ(q.arcount, 0);  // no EDNS OPT record
    EXPECT_EQ(q.qname, "host.example");
    EXPECT_EQ(q.qtype, 1);
    EXPECT_EQ(q.qclass, 1);
    // Header, name, then type and class. The name takes 1 + 4 bytes for "host", 1 + 7 for
    // "example" and 1 for the closing zero, 14 together. An exact size also rules out bytes after
    // the question.
    EXPECT_EQ(q.bytes.size(), 12u + 14u + 4u);
    ids.insert(q.id);
  }
  // Eight draws of a 16-bit ID all alike would mean there is no generator behind them.
  EXPECT_GT(ids.size(), 1u);
}

TEST(DnsQuery, NameTheBuilderRejectsSendsNothing) {
  auto server = start_server(always(DnsAnswer::a({"192.0.2.10"})));
  dc::DNSClient client({upstream(*server)});
  // A DNS label holds at most 63 bytes, so 64 is the shortest one that must be refused.
  const std::string name = std::string(64, 'a') + ".example";
  const auto builder = dc::build_a_query(name, 1);
  ASSERT_FALSE(builder);
  EXPECT_FALSE(builder.error().text.empty());

  telvo_protocol::log::ScopedCapture capture;
  const auto r = lookup(client, name);
  ASSERT_FALSE(r.result);
  // The builder's error reaches the caller as it is, not replaced by the general text about no
  // server having answered.
  EXPECT_EQ(r.result.error().text, builder.error().text);
  EXPECT_EQ(server->query_count(), 0u);
  // The info line is written before the query is built, so a rejected name is still logged once at
  // that level, with nothing at error level.
  EXPECT_EQ(messages(capture, spdlog::level::info), std::vector<std::string>{"query " + name});
  EXPECT_TRUE(messages(capture, spdlog::level::err).empty());
}

TEST(DnsQuery, QueryWithoutQuestionOrWithQrIsRefused) {
  // With no servers, a query that passed the check would fail with "No response received from any
  // servers". Getting "No DNS question" instead shows that the bytes are judged before a server is
  // looked for.
  dc::DNSClient client({});
  auto query = dc::build_a_query("example.com", 7).value();
  dc::Bytes no_question = query;
  no_question[5] = 0;  // QDCOUNT 0: the question bytes become trailing data
  // Cuts the message back to its 12-byte header, so the count of zero and the contents agree.
  no_question.resize(12);
  dc::Bytes response = query;
  // The top bit of the third byte is QR, which marks a message as a reply. Here it turns 0x01 into
  // 0x81 and leaves the question intact.
  response[2] |= 0x80;
  for (const auto& bytes : {no_question, response}) {
    const auto r = run(client.query_from_parsed_query(bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No DNS question");
  }
}

// ---- which replies are taken and which servers are asked

TEST(DnsServers, AskedInOrderUntilOneAnswers) {
  // Two bytes cannot hold the 12-byte DNS header, so this reply fails in the parser before its ID
  // or question can be compared.
  auto first = start_server(always(with(DnsAnswer{}, [](auto& a) {
    a.action = DnsAnswer::Action::Garbage;
    a.raw = {0xde, 0xad};
  })));
  auto second = start_server(always(DnsAnswer::a({"192.0.2.20"})));
  auto third = start_server(always(DnsAnswer::a({"192.0.2.30"})));
  dc::DNSClient client({upstream(*first), upstream(*second), upstream(*third)});
  telvo_protocol::log::ScopedCapture capture;
  const auto r = lookup(client);
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(as_set(*r.result), std::set<std::string>{"192.0.2.20"});
  EXPECT_EQ(first->query_count(), 1u);
  EXPECT_EQ(second->query_count(), 1u);
  // The search stops at the first usable answer, so the third server sees no traffic.
  EXPECT_EQ(third->query_count(), 0u);
  // The expected error text is taken from the parser itself, so the test pins that the client logs
  // this text without fixing its wording.
  const auto parser = dc::parse_message(std::vector<std::uint8_t>{0xde, 0xad});
  ASSERT_FALSE(parser);
  EXPECT_EQ(messages(capture, spdlog::level::err),
            std::vector<std::string>{"Query Upstream " + dc::debug_text(upstream(*first)) +
                                     " error: " + parser.error().text});
  EXPECT_EQ(messages(capture, spdlog::level::info), std::vector<std::string>{"query example.com"});
}

TEST(DnsServers, EmptyListSendsNothing) {
  dc::DNSClient client({});
  telvo_protocol::log::ScopedCapture capture;
  const auto r = lookup(client);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text, "No response received from any servers");
  // The final failure is both returned and logged with a prefix. There is no "Query Upstream"
  // line, since that one belongs to a server that was tried.
  EXPECT_EQ(messages(capture, spdlog::level::err),
            std::vector<std::string>{"DNS Query Error: No response received from any servers"});
}

struct FaultCase {
  const char* name;
  // For the TCP cases this is a truncated reply, which is what sends the client on to the tcp
  // answer.
  DnsAnswer udp;  // the first server's answers
  DnsAnswer tcp;
  std::string error;  // the first server's failure
};

// The first server's reply is refused for the stated reason, and the second server is asked.
TEST(DnsServers, RefusedRepliesMoveOnToTheNextServer) {
  const auto good = DnsAnswer::a({"192.0.2.1"});
  const auto truncated = with(DnsAnswer{}, [](auto& a) { a.truncated = true; });
  const std::vector<FaultCase> cases = {
      {"wrong ID", with(good, [](auto& a) { a.id = 0; }), good, "Unexpected response"},
      {"wrong question name", with(good, [](auto& a) { a.question_name = "example.org"; }), good,
       "Unexpected response"},
      {"TCP reply with a wrong ID", truncated, with(good, [](auto& a) { a.id = 0; }), "Unexpected response"},
      {"TCP reply announcing 4097 bytes", truncated, with(good, [](auto& a) { a.tcp_length = 4097; }),
       "Response too large"},
      {"TCP reply of garbage", truncated,
       with(good,
            [](auto& a) {
              a.action = DnsAnswer::Action::Raw;
              a.raw = {1, 2, 3};
            }),
       dc::parse_message(std::vector<std::uint8_t>{1, 2, 3}).error().text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference works because the server is local to this loop turn and is
    // gone before the row is.
    auto first = start_server([&c](const DnsQueryRecord& q) {
      // A wrong ID must differ from the query's.
      auto answer = q.tcp ? c.tcp : c.udp;
      // The zero in the table just marks the ID as one to replace, because the real ID is known
      // only once the query arrives. An ID of 65535 wraps to 0 in the cast and still differs.
      if (answer.id) answer.id = static_cast<std::uint16_t>(q.id + 1);
      return answer;
    });
    auto second = start_server(always(DnsAnswer::a({"192.0.2.99"})));
    dc::DNSClient client({upstream(*first), upstream(*second)});
    telvo_protocol::log::ScopedCapture capture;
    const auto r = lookup(client);
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_EQ(as_set(*r.result), std::set<std::string>{"192.0.2.99"});
    EXPECT_EQ(second->query_count(), 1u);
    // Exactly one error line: one refused exchange gives one entry, and in the truncated cases the
    // switch to TCP adds none of its own.
    EXPECT_EQ(messages(capture, spdlog::level::err),
              std::vector<std::string>{"Query Upstream " + dc::debug_text(upstream(*first)) + " error: " + c.error});
  }
}

// DNS names compare without regard to ASCII case, so the echoed question may be spelled
// differently from the one sent. A byte-for-byte comparison would fail here and move on from a
// valid reply.
TEST(DnsReplies, QuestionDifferingOnlyInCaseIsAccepted) {
  auto server =
      start_server(always(with(DnsAnswer::a({"192.0.2.5"}), [](auto& a) { a.question_name = "eXaMpLe.CoM"; })));
  dc::DNSClient client({upstream(*server)});
  const auto r = lookup(client, "Example.com");
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(as_set(*r.result), std::set<std::string>{"192.0.2.5"});
}

TEST(DnsReplies, TruncatedUdpReplyIsAskedAgainOverTcp) {
  auto server = start_server([](const DnsQueryRecord& q) {
    // The truncated reply carries an address of its own that must not show up in the result: a
    // cut-off answer is discarded as a whole, not merged with the TCP one.
    if (!q.tcp) return with(DnsAnswer::a({"192.0.2.1"}), [](auto& a) { a.truncated = true; });
    return with(DnsAnswer::a({"192.0.2.2", "192.0.2.3"}), [](auto& a) { a.pad_to = 4096; });
  });
  dc::DNSClient client({upstream(*server)});
  const auto r = lookup(client);
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(as_set(*r.result), (std::set<std::string>{"192.0.2.2", "192.0.2.3"}));
  const auto queries = server->queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_FALSE(queries[0].tcp);
  EXPECT_TRUE(queries[1].tcp);
  // The TCP attempt repeats the same bytes, ID included, so the query is built once per lookup and
  // not once per transport.
  EXPECT_EQ(queries[0].bytes, queries[1].bytes);

  // The TCP reply taken above is the largest a server may send.
  const auto raw = run(client.backend.dns_exchange_tcp(client.local_v4_bind, upstream(*server), queries[1].bytes));
  // The lookup returns addresses and hides the reply's size, so the exchange is repeated directly
  // on the backend to show that the padded reply really reached the limit.
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_EQ(raw->size(), dc::kMaxReplySize);
}

TEST(DnsReplies, TcpOnlyIgnoresTruncation) {
  // The truncation flag stays set on the TCP reply as well. There is no larger transport to fall
  // back to, so the addresses are taken as they are, and a single query shows that no second
  // attempt follows.
  auto server = start_server(always(with(DnsAnswer::a({"192.0.2.8"}), [](auto& a) { a.truncated = true; })));
  dc::DNSClient client({upstream(*server)});
  client.tcp_only = true;
  const auto r = lookup(client);
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(as_set(*r.result), std::set<std::string>{"192.0.2.8"});
  const auto queries = server->queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0].tcp);
}

TEST(DnsReplies, TwoARecordsAfterACnameComeInRandomOrder) {
  // The A records come with an alias to another name, and they must still be returned although
  // they answer for that name.
  auto server =
      start_server(always(with(DnsAnswer::a({"192.0.2.1", "192.0.2.2"}), [](auto& a) { a.cname = "edge.example"; })));
  dc::DNSClient client({upstream(*server)});
  std::set<std::string> orders;
  // Stops as soon as both orders have been seen. With a fair shuffle the chance that 40 lookups
  // all agree is 2 to the power of -39, so a failure means that the order is fixed.
  for (int i = 0; i < 40 && orders.size() < 2; ++i) {
    const auto r = lookup(client);
    ASSERT_TRUE(r.result) << r.result.error().text;
    ASSERT_EQ(r.result->size(), 2u);
    EXPECT_EQ(as_set(*r.result), (std::set<std::string>{"192.0.2.1", "192.0.2.2"}));
    orders.insert((*r.result)[0].to_string());
  }
  EXPECT_EQ(orders.size(), 2u);
}

TEST(DnsReplies, NoARecordIsAnEmptySuccess) {
  // Any well-formed reply that matches the query ends the search, even one with an error code.
  // Callers therefore have to handle a successful result with no addresses, and the second server
  // must not be asked in these cases.
  const std::vector<std::pair<const char*, DnsAnswer>> cases = {
      {"AAAA only", with(DnsAnswer{}, [](auto& a) { a.aaaa_records = {"2001:db8::1"}; })},
      {"name error", DnsAnswer::nxdomain()},
      {"server failure", with(DnsAnswer{}, [](auto& a) { a.rcode = 2; })},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    auto first = start_server(always(answer));
    auto second = start_server(always(DnsAnswer::a({"192.0.2.1"})));
    dc::DNSClient client({upstream(*first), upstream(*second)});
    const auto r = lookup(client);
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_TRUE(r.result->empty());
    EXPECT_EQ(second->query_count(), 0u);
  }
}

TEST(DnsReplies, ServerOnIpv6Loopback) {
  auto server = start_server(always(DnsAnswer::a({"192.0.2.6"})), "::1");
  if (!server) GTEST_SKIP() << "no IPv6 loopback";
  dc::DNSClient client({upstream(*server)});
  const auto r = lookup(client);
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(as_set(*r.result), std::set<std::string>{"192.0.2.6"});
}

// ---- transports

TEST(DnsTransport, ClosedUdpPortFailsAtOnce) {
  auto second = start_server(always(DnsAnswer::a({"192.0.2.1"})));
  const auto closed = upstream("127.0.0.1:" + std::to_string(closed_udp_port()));
  dc::DNSClient client({closed, upstream(*second)});
  // The limit is set far above the 2500 ms allowed below, so the test can pass only if the refusal
  // itself ends the exchange and the client does not sit out its time limit.
  client.set_exchange_timeout(5000ms);
  telvo_protocol::log::ScopedCapture capture;
  const auto r = lookup(client);
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_LT(r.elapsed, 2500ms);
  EXPECT_EQ(second->query_count(), 1u);
  // A refused UDP exchange is logged with the same text as one that ran out of time, so "Timeout"
  // in the log does not prove that the client waited.
  EXPECT_EQ(messages(capture, spdlog::level::err),
            std::vector<std::string>{"Query Upstream " + dc::debug_text(closed) + " error: Timeout"});
}

TEST(DnsTransport, SilentServerTimesOut) {
  struct Case {
    const char* name;
    bool tcp_only;
  };
  for (const auto& c : {Case{"udp", false}, Case{"tcp", true}}) {
    SCOPED_TRACE(c.name);
    auto server = start_server(always(DnsAnswer::silent()));
    dc::DNSClient client({upstream(*server)});
    client.tcp_only = c.tcp_only;
    // Short enough to keep the test quick. With a single server the whole lookup lasts about one
    // such limit, so both transports share the same bounds.
    client.set_exchange_timeout(200ms);
    telvo_protocol::log::ScopedCapture capture;
    const auto r = lookup(client);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text, "No response received from any servers");
    // Ten milliseconds of slack below the 200 ms limit allow for rounding between timers and
    // clocks. The check shows that the client really waited for its reply.
    EXPECT_GE(r.elapsed, 190ms);
    EXPECT_LT(r.elapsed, 2000ms);
    EXPECT_EQ(messages(capture, spdlog::level::err),
              (std::vector<std::string>{"Query Upstream " + dc::debug_text(upstream(*server)) + " error: Timeout",
                                        "DNS Query Error: No response received from any servers"}));
  }
}

TEST(DnsTransport, SystemFailuresCarryTheSystemsText) {
  // TCP to a port where only UDP listens, and a bind to an address this host does not have.
  auto udp_only = start_server(always(DnsAnswer::a({"192.0.2.1"})), "127.0.0.1", 0, false);
  dc::DNSClient tcp_client({upstream(*udp_only)});
  tcp_client.tcp_only = true;
  // One capture spans both lookups, so the expected list holds four lines in the order of the
  // calls.
  telvo_protocol::log::ScopedCapture capture;
  EXPECT_FALSE(lookup(tcp_client).result);

  dc::DNSClient bound_client({upstream(*udp_only)});
  bound_client.local_v4_bind = asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.77"), 0);
  EXPECT_FALSE(lookup(bound_client).result);

  const auto prefix = "Query Upstream " + dc::debug_text(upstream(*udp_only)) + " error: ";
  EXPECT_EQ(messages(capture, spdlog::level::err),
            (std::vector<std::string>{
                prefix + "Connection refused", "DNS Query Error: No response received from any servers",
                prefix + "Cannot assign requested address", "DNS Query Error: No response received from any servers"}));
  // The TCP connection was refused and the bind failed before sending, so the UDP listener
  // received nothing from either client.
  EXPECT_EQ(udp_only->query_count(), 0u);
}

TEST(DnsTransport, AbandonedLookupClosesItsSocket) {
  using namespace asio::experimental::awaitable_operators;
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    auto server = start_server(always(DnsAnswer::silent()));
    dc::DNSClient client({upstream(*server)});
    client.tcp_only = tcp;
    // Much longer than the 3000 ms allowed below, so the client's own limit cannot be what ends
    // the lookup; it has to be the cancellation.
    client.set_exchange_timeout(10000ms);
    asio::io_context context;
    // The reactor's own descriptors come with its first timer; count after them.
    asio::steady_timer warm_up(context);
    const auto before = testing_support::open_descriptors();
    auto outer = [&]() -> asio::awaitable<bool> {
      asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
      // The || operator cancels the side that loses and waits for it to finish before it returns,
      // so a lookup that ignored cancellation would hold this line up. Index 1 means that the
      // timer won.
      auto winner = co_await (client.query_a_records("example.com") || limit.async_wait(asio::use_awaitable));
      co_return winner.index() == 1;
    };
    const auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(context, outer(), asio::use_future);
    // run() returns only once no operation is outstanding: nothing is left waiting on a socket.
    context.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
    EXPECT_TRUE(future.get());
    // The server lives in this process too and closes its end of a TCP connection once it sees
    // the client's close.
    testing_support::wait_until([&] { return testing_support::open_descriptors() == before; });
    EXPECT_EQ(testing_support::open_descriptors(), before);
    // The query did arrive, so the lookup was dropped while waiting for a reply and not before it
    // had a socket to close.
    EXPECT_EQ(server->query_count(), 1u);
  }
}

// A cancellation that reaches an exchange between two of its steps (one step's completion queued,
// the next not yet started) is the only one it gets: the exchange's own time limit goes with the
// same cancellation, and an asio group passes its caller's cancellation on only once. So the
// exchange must end there, not start its next wait; against a silent server that wait would
// never end. Each round stops the run after `steps` handlers, so the cancellation falls at every
// point of the exchange in turn, up to the wait for the reply.
TEST(DnsTransport, CancellationBetweenStepsEndsTheExchange) {
  for (const bool tcp : {false, true}) {
    auto server = start_server(always(DnsAnswer::silent()));
    // Set when a further run_one_for finds nothing to do for 100 ms. That round is the last,
    // because the exchange then sits in its wait for the reply and more steps would not reach a
    // new point.
    bool waiting_for_reply = false;
    // Round 0 cancels before a single handler has run, round 3 after three. The upper bound of 20
    // keeps the loop finite should the idle state not be reached.
    for (int steps = 0; !waiting_for_reply && steps <= 20; ++steps) {
      SCOPED_TRACE(std::string(tcp ? "tcp" : "udp") + ", cancelled after " + std::to_string(steps) + " handlers");
      dc::AsyncBackend backend;
      // Ten times the 3 s allowed for ending below, so an exchange that missed the cancellation
      // cannot pass by reaching its time limit.
      backend.exchange_timeout = 30000ms;
      const auto query = dc::build_a_query("example.com", 1);
      ASSERT_TRUE(query);
      const asio::ip::udp::endpoint local(asio::ip::address_v4::loopback(), 0);
      asio::io_context context;
      asio::cancellation_signal cancel;
      bool ended = false;
      // Binding the slot to the completion handler connects the signal to the spawned coroutine.
      // The handler ignores the outcome, because the test asks whether the exchange ends and not
      // with which result.
      asio::co_spawn(context,
                     tcp ? backend.dns_exchange_tcp(local, upstream(*server), *query)
                         : backend.dns_exchange_udp(local, upstream(*server), *query),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended = true; }));
      // Nothing left to run: the exchange waits for its server, the last point to try.
      for (int i = 0; i < steps && !waiting_for_reply; ++i) waiting_for_reply = context.run_one_for(100ms) == 0;
      ASSERT_FALSE(ended) << "the server is silent and the time limit far";
      // The io_context runs on this thread alone and is between handlers: the emission happens
      // where the exchange runs, as the SDK's own cancellations do.
      cancel.emit(asio::cancellation_type::terminal);
      const auto start = std::chrono::steady_clock::now();
      while (!ended && std::chrono::steady_clock::now() - start < 3s) context.run_one_for(100ms);
      EXPECT_TRUE(ended);
      context.stop();
    }
  }
}

// ---- the system's resolvers

TEST(DnsSystemResolvers, ClientOverTheFilesServers) {
  // resolv.conf gives no port, so both servers have to share one. They sit on different loopback
  // addresses for that reason, and the second is started on the port the kernel picked for the
  // first.
  auto first = start_server(always(DnsAnswer::silent()), "127.0.0.2");
  ASSERT_TRUE(first);
  auto second = start_server(always(DnsAnswer::a({"192.0.2.44"})), "127.0.0.3", first->port());
  ASSERT_TRUE(second);
  const TempFile conf("# test\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n");
  // Opened before the client is created, because the list of servers is logged during that call.
  telvo_protocol::log::ScopedCapture capture;
  auto client = dc::DNSClient::new_with_system_resolvers(conf.path(), first->port());
  ASSERT_TRUE(client) << client.error().text;
  const auto port = std::to_string(first->port());
  EXPECT_EQ(messages(capture, spdlog::level::info),
            std::vector<std::string>{"Got DNS Upstream of system: [UpstreamServer { addr: 127.0.0.2:" + port +
                                     " }, UpstreamServer { addr: 127.0.0.3:" + port + " }]"});
  // These four checks pin the defaults of a client built from the system's file: a 6 s limit per
  // exchange, UDP first, and any local address with a port the kernel picks.
  EXPECT_EQ(client->backend.exchange_timeout, 6000ms);
  EXPECT_FALSE(client->tcp_only);
  EXPECT_EQ(client->local_v4_bind, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  EXPECT_EQ(client->local_v6_bind, asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0));
  // The silent first server's exchange runs out once it has the query; the second's never does,
  // however long the machine takes to answer.
  testing_support::ManualDeadlines deadlines;
  // Replaces the client's time limit with one the test fires by hand, so the result does not
  // depend on how fast the machine is.
  client->backend.deadline = deadlines.hook();
  // lookup() blocks this thread until it has a result, so the deadline has to be fired from
  // another one. The 10 s bound makes the thread end even if no query arrives, and so the join
  // below returns.
  std::thread expire([&] {
    if (first->wait_for_queries(1, 10s)) deadlines.fire();
  });
  const auto r = lookup(*client);
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would end
  // the whole process, and the thread also refers to deadlines and first.
  expire.join();
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(as_set(*r.result), std::set<std::string>{"192.0.2.44"});
  // One deadline fired, the silent server's. The second server's exchange ended with its reply.
  EXPECT_EQ(deadlines.fired(), 1u);
  EXPECT_EQ(first->query_count(), 1u);
  EXPECT_EQ(second->query_count(), 1u);
}

TEST(DnsSystemResolvers, FailureIsLogged) {
  const TempFile conf("search example.com\n");
  // Covers both ways the list can be missing: a path that cannot be opened and a readable file
  // without a nameserver line.
  for (const std::string& path : {std::string("/nonexistent/dns_client_test"), conf.path()}) {
    // Opened anew for each path, so each round sees just its own error line.
    telvo_protocol::log::ScopedCapture capture;
    auto client = dc::DNSClient::new_with_system_resolvers(path);
    ASSERT_FALSE(client);
    EXPECT_EQ(messages(capture, spdlog::level::err),
              std::vector<std::string>{"got system dns upstream error: " + client.error().text});
  }
}

}  // namespace
