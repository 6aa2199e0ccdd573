#pragma once
// A DNS server on loopback for tests, over UDP and TCP on the same port, answering each query as
// the test's script says. Replies are written by hand (not with the library the client uses), so
// the peer can also send what no correct server would: a wrong ID, a wrong question, an
// oversized TCP length, garbage. It records every query it receives.
//
// One thread serves both sockets and every TCP connection at once, so a client that holds a
// connection open blocks nobody, stop() included. Every member is thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct DnsQueryRecord {
  bool tcp = false;
  std::vector<std::uint8_t> bytes;  // the whole message (without the TCP length prefix)
  // Parsed from the bytes when they hold a header and one question; otherwise zero/empty.
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  std::string qname;  // presentation form as sent (case kept), no final dot
  std::uint16_t qtype = 0, qclass = 0;
  std::chrono::steady_clock::time_point received;
};

// How one query is answered.
struct DnsAnswer {
  enum class Action {
    Reply,    // a reply built from the fields below
    Silent,   // nothing (the client's time-out runs out)
    Garbage,  // `raw` (or a few random bytes) in place of a reply
    Raw,      // exactly `raw` as the reply
  };
  Action action = Action::Reply;
  std::vector<std::string> a_records;        // dotted quads
  std::vector<std::string> aaaa_records;     // IPv6 texts
  std::optional<std::string> cname;          // a CNAME record placed before the A records
  std::uint8_t rcode = 0;                    // 3: NXDOMAIN
  bool truncated = false;                    // set TC (typically with no records, over UDP)
  std::optional<std::uint16_t> id;           // absent: the query's ID
  std::optional<std::string> question_name;  // absent: the query's name (as sent)
  // Over TCP, announce this length in place of the message's own (the message is still sent,
  // padded with zero bytes up to the announced length when it is longer).
  std::optional<std::uint16_t> tcp_length;
  // Over TCP, pad the reply with zero bytes in the additional data up to this total length
  // (for a reply of exactly 4096 bytes).
  std::optional<std::size_t> pad_to;
  std::chrono::milliseconds delay{0};
  std::vector<std::uint8_t> raw;

  static DnsAnswer a(std::vector<std::string> addresses);
  static DnsAnswer nxdomain();
  static DnsAnswer silent();
};

// Decides the answer from the query and whether it came over TCP.
using DnsScript = std::function<DnsAnswer(const DnsQueryRecord&)>;

struct DnsServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral (the same number for UDP and TCP)
  DnsScript script;        // absent: every query gets NXDOMAIN
  bool tcp = true;         // also listen on TCP
};

class DnsServer {
 public:
  static std::unique_ptr<DnsServer> start(DnsServerConfig config, std::string* error = nullptr);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>", or "[::1]:<port>" for IPv6

  void set_script(DnsScript script);
  std::vector<DnsQueryRecord> queries() const;
  std::size_t query_count() const;
  // Waits until at least `count` queries were recorded (before they are answered), or `timeout`
  // passed; false then.
  bool wait_for_queries(std::size_t count, std::chrono::milliseconds timeout) const;

  void stop();

  struct Impl;

 private:
  explicit DnsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
