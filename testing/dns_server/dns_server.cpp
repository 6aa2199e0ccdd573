/*
 * Runs a DNS server for tests on one port, over UDP and, when configured, TCP, with answers that
 * come from a script. One thread polls the sockets; a message is parsed, recorded and shown to the
 * script, and the answer is built into bytes and queued until its delay has passed. The script and
 * the record of queries are shared with the test's threads under a mutex, while connections and
 * queued replies belong to the serving thread. stop(), which the destructor also calls, wakes that
 * thread through an eventfd and joins it before the sockets are closed.
 */
#include "testing/dns_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace testing_support {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint32_t kTtl = 60;
// Larger than any datagram, so a query is never recorded cut short.
constexpr std::size_t kReceiveBuffer = 65536;
// A client that sends more than this without a complete message is dropped.
constexpr std::size_t kMaxPending = 1 << 17;

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Big-endian, without a bounds check: the caller makes sure that pos + 1 lies inside. The bytes 01
// 02 give 258.
std::uint16_t read16(const Bytes& bytes, std::size_t pos) {
  return static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
}

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// A name in wire form from presentation text ("a.example"; "" or "." is the root). Labels longer
// than 63 bytes are cut, so the peer can always write what it was told to.
Bytes encode_name(const std::string& name) {
  Bytes out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // The top two bits of a length byte mark a compression pointer, which leaves 63 as the longest
    // label. "a.example" becomes 01 a 07 example 00.
    const std::size_t length = std::min<std::size_t>(dot - start, 63);
    // Empty labels are skipped, so a trailing dot changes nothing; a zero length written here
    // would end the name early.
    if (length > 0) {
      out.push_back(static_cast<std::uint8_t>(length));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(start + length));
    }
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Reads the (uncompressed or compressed) name at `pos`; false when it runs off the message or
// loops. `end` receives the position after the name as it appears at `pos`.
bool decode_name(const Bytes& message, std::size_t pos, std::string& name, std::size_t& end) {
  name.clear();
  bool jumped = false;
  // A label or a jump uses up one step, so a pointer that leads back to itself ends in false.
  for (int steps = 0; steps < 128; ++steps) {
    if (pos >= message.size()) return false;
    const std::uint8_t length = message[pos];
    if (length == 0) {
      // After a jump, pos is somewhere else in the message, so end keeps the value set at the
      // first pointer.
      if (!jumped) end = pos + 1;
      return true;
    }
    if ((length & 0xc0) == 0xc0) {
      if (pos + 1 >= message.size()) return false;
      if (!jumped) end = pos + 2;
      jumped = true;
      pos = static_cast<std::size_t>((length & 0x3f) << 8 | message[pos + 1]);
      continue;
    }
    // A length with just one of its top two bits set is neither a label nor a pointer. A label may
    // end exactly at the message's end; the next step then fails for want of a terminator.
    if ((length & 0xc0) != 0 || pos + 1 + length > message.size()) return false;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<char>(message[pos + 1 + i]);
      // Dots inside a label are escaped to tell them from the dots between labels;
      // encode_presentation undoes this when the name is echoed.
      if (c == '.' || c == '\\') {
        name += '\\';
        name += c;
      } else if (c > 0x20 && c < 0x7f) {
        name += c;
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(message[pos + 1 + i]));
        name += escaped;
      }
    }
    pos += 1 + length;
  }
  return false;
}

DnsQueryRecord parse_query(Bytes bytes, bool tcp) {
  DnsQueryRecord record;
  record.tcp = tcp;
  record.received = Clock::now();
  // The fields are filled from the first question, and then only if it can be read in full;
  // otherwise they keep their defaults. The raw bytes are recorded either way.
  if (bytes.size() >= kHeaderSize) {
    const std::uint16_t qdcount = read16(bytes, 4);
    std::string name;
    std::size_t end = 0;
    if (qdcount >= 1 && decode_name(bytes, kHeaderSize, name, end) && end + 4 <= bytes.size()) {
      record.id = read16(bytes, 0);
      record.flags = read16(bytes, 2);
      record.qdcount = qdcount;
      record.ancount = read16(bytes, 6);
      record.nscount = read16(bytes, 8);
      record.arcount = read16(bytes, 10);
      record.qname = std::move(name);
      record.qtype = read16(bytes, end);
      record.qclass = read16(bytes, end + 2);
    }
  }
  record.bytes = std::move(bytes);
  return record;
}

// The name part of a presentation text as the wire wants it: escapes undone.
std::string unescape(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\' || i + 1 >= name.size()) {
      out += name[i];
      continue;
    }
    // Needs three digits after the backslash: "\046" becomes a dot. Otherwise the next character
    // is taken literally, and a lone backslash at the end stays.
    if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
      out += static_cast<char>(std::stoi(name.substr(i + 1, 3)));
      i += 3;
    } else {
      out += name[++i];
    }
  }
  return out;
}

// Wire form of a presentation name whose labels may hold escaped dots.
Bytes encode_presentation(const std::string& name) {
  // Splits at unescaped dots first and unescapes each label afterwards, so "a\.b.c" gives the two
  // labels a.b and c; the other order would make three.
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      labels.back() += name[i];
      labels.back() += name[++i];
    } else if (name[i] == '.') {
      labels.emplace_back();
    } else {
      labels.back() += name[i];
    }
  }
  Bytes out;
  for (const auto& label : labels) {
    const std::string raw = unescape(label);
    if (raw.empty()) continue;
    const std::size_t length = std::min<std::size_t>(raw.size(), 63);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
  }
  out.push_back(0);
  return out;
}

// The reply the answer describes, or nothing for Silent.
std::optional<Bytes> build_reply(const DnsQueryRecord& query, const DnsAnswer& answer, bool tcp, std::mt19937& random) {
  switch (answer.action) {
    case DnsAnswer::Action::Silent:
      return std::nullopt;
    case DnsAnswer::Action::Raw:
      return answer.raw;
    case DnsAnswer::Action::Garbage: {
      if (!answer.raw.empty()) return answer.raw;
      Bytes junk(1 + random() % 11);
      for (auto& b : junk) b = static_cast<std::uint8_t>(random());
      return junk;
    }
    case DnsAnswer::Action::Reply:
      break;
  }
  const bool has_question = query.qdcount >= 1;
  Bytes out;
  put16(out, answer.id.value_or(query.id));
  // QR, the query's opcode and RD, RA; TC and the rcode as told.
  std::uint16_t flags = 0x8000 | (query.flags & 0x7900) | 0x0080;
  if (answer.truncated) flags |= 0x0200;
  flags |= answer.rcode & 0x0f;
  put16(out, flags);
  // One question at most is echoed, even if the query counted more, as parse_query keeps just the
  // first.
  put16(out, has_question ? 1 : 0);
  std::size_t written = 0;
  put16(out, 0);  // the answer count, filled in below
  put16(out, 0);
  const std::size_t arcount_at = out.size();
  put16(out, 0);
  if (has_question) {
    const Bytes name = encode_presentation(answer.question_name.value_or(query.qname));
    out.insert(out.end(), name.begin(), name.end());
    put16(out, query.qtype);
    put16(out, query.qclass);
  }
  // Owners point back at the question (offset 12), or at the CNAME's target, as servers
  // compress them.
  Bytes owner = has_question ? Bytes{0xc0, 0x0c} : Bytes{0};
  if (answer.cname) {
    out.insert(out.end(), owner.begin(), owner.end());
    put16(out, kTypeCname);
    put16(out, kClassIn);
    put32(out, kTtl);
    const Bytes target = encode_name(*answer.cname);
    put16(out, static_cast<std::uint16_t>(target.size()));
    const std::size_t target_at = out.size();
    out.insert(out.end(), target.begin(), target.end());
    ++written;
    // A pointer holds 14 bits; past that reach the owner stays the question. For the question
    // "a.example" the target starts at 12 + 11 + 4 + 12 = 39, so the owner becomes c0 27.
    if (target_at < 0x4000) {
      owner = {static_cast<std::uint8_t>(0xc0 | target_at >> 8), static_cast<std::uint8_t>(target_at)};
    }
  }
  // Both address lists are written whatever type was asked for. A text that does not parse is
  // skipped before its record begins, so no half record goes out.
  for (const auto& text : answer.a_records) {
    std::array<std::uint8_t, 4> address{};
    if (::inet_pton(AF_INET, text.c_str(), address.data()) != 1) continue;
    out.insert(out.end(), owner.begin(), owner.end());
    put16(out, kTypeA);
    put16(out, kClassIn);
    put32(out, kTtl);
    put16(out, 4);
    out.insert(out.end(), address.begin(), address.end());
    ++written;
  }
  for (const auto& text : answer.aaaa_records) {
    std::array<std::uint8_t, 16> address{};
    if (::inet_pton(AF_INET6, text.c_str(), address.data()) != 1) continue;
    out.insert(out.end(), owner.begin(), owner.end());
    put16(out, kTypeAaaa);
    put16(out, kClassIn);
    put32(out, kTtl);
    put16(out, 16);
    out.insert(out.end(), address.begin(), address.end());
    ++written;
  }
  if (tcp && answer.pad_to && *answer.pad_to > out.size()) {
    // An OPT record carrying the padding option: root owner, type, UDP size, TTL, RDLENGTH and
    // the option's code and length make 15 bytes before the zeros.
    const std::size_t missing = *answer.pad_to - out.size();
    // The upper limit keeps zeros + 4 within the 16-bit RDLENGTH. Padding a 100-byte reply to 512
    // leaves 412 missing: 397 zeros and an RDLENGTH of 401.
    if (missing >= 15 && missing - 15 <= 0xffff - 4) {
      const auto zeros = static_cast<std::uint16_t>(missing - 15);
      out.push_back(0);
      put16(out, kTypeOpt);
      put16(out, 4096);
      put32(out, 0);
      put16(out, static_cast<std::uint16_t>(zeros + 4));
      put16(out, 12);
      put16(out, zeros);
      out.insert(out.end(), zeros, 0);
      out[arcount_at + 1] = 1;
    } else {
      out.insert(out.end(), missing, 0);
    }
  }
  // Addresses that do not parse were skipped; the count says what is there.
  out[6] = static_cast<std::uint8_t>(written >> 8);
  out[7] = static_cast<std::uint8_t>(written);
  return out;
}

// Puts the two-byte length in front. A tcp_length of 60 for a 40-byte message adds 20 zeros; one
// of 30 leaves 10 bytes that a client will take for the start of the next message.
Bytes frame_tcp(const Bytes& message, const DnsAnswer& answer) {
  Bytes out;
  const std::size_t announced = answer.tcp_length.value_or(static_cast<std::uint16_t>(message.size()));
  put16(out, static_cast<std::uint16_t>(announced));
  out.insert(out.end(), message.begin(), message.end());
  if (announced > message.size()) out.insert(out.end(), announced - message.size(), 0);
  return out;
}

struct Peer {
  sockaddr_storage address{};
  socklen_t length = 0;
};

bool to_sockaddr(const std::string& text, std::uint16_t port, Peer& peer) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&peer.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer.address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    peer.length = sizeof(sockaddr_in);
    return true;
  }
  peer.address = {};
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    peer.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// in holds received bytes that do not make a whole message yet, and out holds replies the socket
// has not taken yet. The serial names the connection for good, whereas the system reuses
// descriptor numbers.
struct Connection {
  int fd = -1;
  std::uint64_t serial = 0;
  bool finished = false;
  Bytes in;
  Bytes out;
};

// A reply waiting for its time. It refers to a TCP connection by serial, not by pointer, because
// the connection may be gone by then.
struct Pending {
  Clock::time_point due;
  bool tcp = false;
  Peer to;                   // UDP
  std::uint64_t serial = 0;  // TCP connection
  Bytes bytes;
};

}  // namespace

DnsAnswer DnsAnswer::a(std::vector<std::string> addresses) {
  DnsAnswer answer;
  answer.a_records = std::move(addresses);
  return answer;
}

DnsAnswer DnsAnswer::nxdomain() {
  DnsAnswer answer;
  answer.rcode = 3;
  return answer;
}

DnsAnswer DnsAnswer::silent() {
  DnsAnswer answer;
  answer.action = Action::Silent;
  return answer;
}

struct DnsServer::Impl {
  std::string address;
  std::uint16_t port = 0;
  bool ipv6 = false;
  int udp_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::once_flag stopped;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  DnsScript script;                    // guarded by mutex
  std::vector<DnsQueryRecord> record;  // guarded by mutex

  // Owned by the serving thread.
  std::list<Connection> connections;
  std::vector<Pending> pending;
  std::uint64_t next_serial = 1;
  std::mt19937 random{std::random_device{}()};

  // Runs after the thread has been joined, or when start() fails before creating it; descriptors
  // not opened yet are still -1.
  ~Impl() {
    for (int fd : {udp_fd, listen_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
    for (auto& c : connections) ::close(c.fd);
  }

  // The query is recorded before the script runs, so a test can wait for it even when no answer
  // follows. The script is copied and called without the lock, so it may call queries() or
  // set_script() without a deadlock.
  DnsAnswer decide(const DnsQueryRecord& query) {
    DnsScript current;
    {
      std::lock_guard lock(mutex);
      record.push_back(query);
      current = script;
    }
    recorded.notify_all();
    if (!current) return DnsAnswer::nxdomain();
    try {
      return current(query);
    } catch (...) {
      // A throwing script must not take the peer down; the client just hears nothing.
      return DnsAnswer::silent();
    }
  }

  // Replies are queued rather than sent here, so a delayed one does not hold up the others. from
  // matters for UDP and serial for TCP; a silent answer queues nothing.
  void handle(Bytes message, bool tcp, const Peer& from, std::uint64_t serial) {
    const DnsQueryRecord query = parse_query(std::move(message), tcp);
    const DnsAnswer answer = decide(query);
    auto reply = build_reply(query, answer, tcp, random);
    if (!reply) return;
    Pending p;
    p.due = Clock::now() + answer.delay;
    p.tcp = tcp;
    p.to = from;
    p.serial = serial;
    p.bytes = tcp ? frame_tcp(*reply, answer) : std::move(*reply);
    pending.push_back(std::move(p));
  }

  void read_udp() {
    Bytes buffer(kReceiveBuffer);
    for (;;) {
      Peer from;
      // recvfrom overwrites the length with the sender's, so the full capacity is set again for
      // each datagram.
      from.length = sizeof(from.address);
      const ssize_t n =
          ::recvfrom(udp_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from.address), &from.length);
      if (n < 0) return;  // EAGAIN, or an ICMP error left over from an earlier reply
      handle(Bytes(buffer.begin(), buffer.begin() + n), false, from, 0);
    }
  }

  void accept_tcp() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // Appending to a list leaves iterators valid and the existing connections in place, which
      // serve() relies on.
      connections.push_back(Connection{fd, next_serial++, false, {}, {}});
    }
  }

  // False when the connection is finished with.
  bool read_connection(Connection& c) {
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
      const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.in.insert(c.in.end(), chunk.begin(), chunk.begin() + n);
      // One read may bring several messages or part of one. With the prefix 00 05, seven bytes
      // must be there before the message is handed on.
      while (c.in.size() >= 2) {
        const std::size_t length = read16(c.in, 0);
        if (c.in.size() < 2 + length) break;
        Bytes message(c.in.begin() + 2, c.in.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        c.in.erase(c.in.begin(), c.in.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        handle(std::move(message), true, Peer{}, c.serial);
      }
      if (c.in.size() > kMaxPending) return false;
    }
  }

  bool flush_connection(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      // A full socket buffer is no failure: the rest stays in out, and serve() polls for room.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
  }

  void send_due() {
    const auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      if (it->tcp) {
        for (auto& c : connections) {
          // If the connection has closed in the meantime, no serial matches and the reply is
          // dropped.
          if (c.serial == it->serial) c.out.insert(c.out.end(), it->bytes.begin(), it->bytes.end());
        }
      } else {
        ::sendto(udp_fd, it->bytes.data(), it->bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&it->to.address), it->to.length);
      }
      it = pending.erase(it);
    }
  }

  int poll_timeout() const {
    if (pending.empty()) return -1;
    const auto now = Clock::now();
    auto due = pending.front().due;
    for (const auto& p : pending) due = std::min(due, p.due);
    if (due <= now) return 0;
    // Rounded up: 0.4 ms cut to 0 would make poll return at once, again and again, until the reply
    // is due.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
  }

  void serve() {
    for (;;) {
      std::vector<pollfd> fds;
      // The order matters below: wake_fd is entry 0, UDP is 1, the listener is 2 if there is one,
      // then come the connections in list order.
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({udp_fd, POLLIN, 0});
      if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
      for (const auto& c : connections) {
        // POLLOUT is asked for just while bytes wait; an idle socket is usually writable and would
        // keep poll from sleeping.
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      }
      const int ready = ::poll(fds.data(), fds.size(), poll_timeout());
      if (ready < 0 && errno != EINTR) return;
      // stop() wins over the other events, and replies still queued are not sent.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) read_udp();
      std::size_t index = 2;
      if (listen_fd >= 0) {
        if (fds[index].revents != 0) accept_tcp();
        ++index;
      }
      // New connections were appended after the polled ones; only the polled ones have events.
      auto it = connections.begin();
      for (; index < fds.size(); ++index, ++it) {
        if (fds[index].revents == 0) continue;
        bool keep = true;
        if (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) keep = read_connection(*it);
        if (keep && (fds[index].revents & POLLOUT)) keep = flush_connection(*it);
        // Marked rather than erased, since index and it must advance in step through the same
        // connections.
        if (!keep) it->finished = true;
      }
      send_due();
      for (auto c = connections.begin(); c != connections.end();) {
        // Fresh replies are sent at once here; without this they would wait for a poll that
        // reports POLLOUT.
        if (c->finished || (!c->out.empty() && !flush_connection(*c))) {
          ::close(c->fd);
          c = connections.erase(c);
          continue;
        }
        ++c;
      }
    }
  }

  void run() {
    try {
      serve();
    } catch (...) {
      // Out of memory at worst; the test sees the peer fall silent.
    }
  }
};

std::unique_ptr<DnsServer> DnsServer::start(DnsServerConfig config, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<DnsServer> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  Peer bind_to;
  if (!to_sockaddr(config.address, config.port, bind_to)) {
    return fail("not an IP address: '" + config.address + "'");
  }
  auto impl = std::make_unique<Impl>();
  impl->address = config.address;
  impl->ipv6 = bind_to.address.ss_family == AF_INET6;
  impl->script = std::move(config.script);
  const int family = bind_to.address.ss_family;

  // With port 0 the UDP port is the system's pick and TCP may find it taken: try again.
  std::string last_error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (impl->udp_fd >= 0) ::close(impl->udp_fd);
    if (impl->listen_fd >= 0) ::close(impl->listen_fd);
    impl->udp_fd = impl->listen_fd = -1;
    Peer local = bind_to;
    impl->udp_fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->udp_fd < 0) return fail(errno_text("socket", errno));
    if (::bind(impl->udp_fd, reinterpret_cast<const sockaddr*>(&local.address), local.length) != 0) {
      return fail(errno_text("bind udp", errno));
    }
    // The system's pick for port 0 is read back into local, so the TCP bind below asks for the
    // same port.
    local.length = sizeof(local.address);
    ::getsockname(impl->udp_fd, reinterpret_cast<sockaddr*>(&local.address), &local.length);
    const std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local.address)->sin_port
                                                       : reinterpret_cast<sockaddr_in6*>(&local.address)->sin6_port);
    impl->port = port;
    if (!config.tcp) break;
    impl->listen_fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return fail(errno_text("socket", errno));
    const int one = 1;
    ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&local.address), local.length) == 0 &&
        ::listen(impl->listen_fd, 16) == 0) {
      last_error.clear();
      break;
    }
    last_error = errno_text("bind tcp", errno);
    // A fixed port would be the same at the next attempt, so another try is made just for port 0.
    if (config.port != 0) return fail(last_error);
  }
  if (!last_error.empty()) return fail(last_error);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail(errno_text("eventfd", errno));
  // The thread's pointer stays valid when impl is moved, since moving a unique_ptr does not move
  // the object.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(impl)));
}

DnsServer::DnsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DnsServer::~DnsServer() {
  stop();
}

// The port is set before the thread starts and does not change later, so no lock is taken.
std::uint16_t DnsServer::port() const {
  return impl_->port;
}

std::string DnsServer::address() const {
  if (impl_->ipv6) return "[" + impl_->address + "]:" + std::to_string(impl_->port);
  return impl_->address + ":" + std::to_string(impl_->port);
}

// Applies from the next query that is recorded; a call already running goes on with its own copy.
void DnsServer::set_script(DnsScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::vector<DnsQueryRecord> DnsServer::queries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->record;
}

std::size_t DnsServer::query_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->record.size();
}

// Counts from the start, as the record is not cleared, so earlier queries count too and may
// satisfy the wait at once. False means that the timeout passed first.
bool DnsServer::wait_for_queries(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->record.size() >= count; });
}

// May be called more than once; the first call does the work. It must not be called from the
// script, which runs on the very thread that is joined here. The record can still be read
// afterwards.
void DnsServer::stop() {
  std::call_once(impl_->stopped, [this] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(impl_->wake_fd, &one, sizeof(one));
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace testing_support
