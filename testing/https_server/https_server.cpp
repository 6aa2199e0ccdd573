#include "testing/https_server.hpp"

#include "telvo_protocol/common/fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace testing_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Large enough for any request body a client under test sends, small enough that a runaway
// client cannot exhaust the test's memory.
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string format_reply(const HttpReply& reply, bool head, bool closing) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (closing) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += reply.body;
  return out;
}

}  // namespace

std::optional<std::string> HttpRequestRecord::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (equal_ignoring_case(key, name)) return value;
  return std::nullopt;
}

HttpReply HttpReply::json(std::string body, int status) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::html(std::string body, int status) {
  HttpReply reply;
  reply.status = status;
  reply.content_type = "text/html; charset=utf-8";
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::hang() {
  HttpReply reply;
  reply.action = Action::Hang;
  return reply;
}

HttpReply HttpReply::close() {
  HttpReply reply;
  reply.action = Action::Close;
  return reply;
}

struct HttpsServer::Impl {
  struct Connection {
    // Closed by its thread when the connection is over (finish), under Impl::mutex.
    telvo_protocol::Fd fd;
    bool closed = false;  // guarded by Impl::mutex; once set, fd may be reused by the system
    std::atomic<bool> done{false};
    std::thread thread;
  };

  std::string address;
  std::uint16_t port = 0;
  bool tls = false;
  int family = AF_INET;
  // The accept thread's: closed once it is joined (stop(), or the Impl's end).
  telvo_protocol::Fd listen_fd;
  telvo_protocol::Fd wake_fd;  // an eventfd that ends the accept thread's poll
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request recorded, or stopping
  HttpHandler handler;
  std::vector<HttpRequestRecord> records;
  std::size_t connections = 0;
  bool stopping = false;
  std::list<Connection> open;

  std::mutex stop_mutex;
  bool stopped = false;
  std::thread acceptor;

  std::optional<std::string> listen(const HttpsServerConfig& config) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, config.address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(config.port);
      length = sizeof(*v4);
      family = AF_INET;
    } else if (::inet_pton(AF_INET6, config.address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(config.port);
      length = sizeof(*v6);
      family = AF_INET6;
    } else {
      return "'" + config.address + "' is not an IP address";
    }
    listen_fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_fd) return std::string("socket: ") + std::strerror(errno);
    const int one = 1;
    ::setsockopt(listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0)
      return "bind " + config.address + ":" + std::to_string(config.port) + ": " + std::strerror(errno);
    if (::listen(listen_fd.get(), 64) != 0) return std::string("listen: ") + std::strerror(errno);
    length = sizeof(storage);
    if (::getsockname(listen_fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
      return std::string("getsockname: ") + std::strerror(errno);
    port = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
    wake_fd.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_fd) return std::string("eventfd: ") + std::strerror(errno);
    return std::nullopt;
  }

  std::optional<std::string> load_certificate(const PemPair& pair) {
    ssl.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ssl->set_options(
        asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3, ec);
    ssl->use_certificate_chain(asio::buffer(pair.certificate), ec);
    if (ec) return "the certificate: " + ec.message();
    ssl->use_private_key(asio::buffer(pair.private_key), asio::ssl::context::pem, ec);
    if (ec) return "the private key: " + ec.message();
    if (SSL_CTX_check_private_key(ssl->native_handle()) != 1) {
      ERR_clear_error();
      return std::string("the private key does not match the certificate");
    }
    tls = true;
    return std::nullopt;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      telvo_protocol::Fd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        // Out of descriptors: the pending connection stays readable, so give others time to close.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;  // or the client went away before we took it
      }
      std::lock_guard lock(mutex);
      reap_finished();
      ++connections;
      if (stopping) return;
      Connection& connection = open.emplace_back();
      connection.fd = std::move(fd);
      try {
        connection.thread = std::thread([this, &connection] { run_connection(connection); });
      } catch (...) {
        open.pop_back();  // and with it the descriptor
      }
    }
  }

  // Joins threads of connections already over, so that a long-running server does not keep
  // one per connection it ever had. Called with the mutex held; those threads no longer take it.
  void reap_finished() {
    for (auto it = open.begin(); it != open.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run_connection(Connection& connection) {
    try {
      boost::system::error_code ec;
      tcp::socket socket(io);
      // The socket works on the connection's descriptor; the connection keeps owning it.
      socket.assign(family == AF_INET ? tcp::v4() : tcp::v6(), connection.fd.get(), ec);
      if (ec) {
        finish(connection, nullptr);
      } else if (tls) {
        asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
          const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
          std::optional<std::string> sni;
          if (name) sni = name;
          serve(stream, sni);
        }
        finish(connection, &socket);
      } else {
        serve(socket, std::nullopt);
        finish(connection, &socket);
      }
    } catch (...) {
      // Nothing above throws but allocation; the connection ends either way.
      finish(connection, nullptr);
    }
    // The thread ends with OpenSSL's per-thread error queue holding refusals and resets.
    ERR_clear_error();
    connection.done.store(true);
  }

  // Marks the connection closed and closes its descriptor, under the mutex so that stop() never
  // shuts down a descriptor number the system has handed to someone else.
  void finish(Connection& connection, tcp::socket* socket) {
    std::lock_guard lock(mutex);
    if (connection.closed) return;
    connection.closed = true;
    boost::system::error_code ignored;
    if (socket && socket->is_open()) socket->release(ignored);  // out of the reactor, not closed
    connection.fd.reset();
  }

  // Waits for `delay`, or until stopping; false when stopping.
  bool wait(std::chrono::milliseconds delay, bool forever) {
    std::unique_lock lock(mutex);
    if (forever) {
      changed.wait(lock, [&] { return stopping; });
    } else {
      changed.wait_for(lock, delay, [&] { return stopping; });
    }
    return !stopping;
  }

  template <class Stream>
  void serve(Stream& stream, const std::optional<std::string>& sni) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(kHeaderLimit);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) {
        // A request cut short or malformed gets an answer a client can show; a connection that
        // simply ended (or was refused, or reset) gets nothing.
        if (ec != http::error::end_of_stream &&
            ec.category() == http::make_error_code(http::error::end_of_stream).category() && parser.got_some()) {
          HttpReply bad = ec == http::error::body_limit ? HttpReply::html("request body too large", 413)
                                                        : HttpReply::html("bad request", 400);
          const std::string text = format_reply(bad, false, true);
          asio::write(stream, asio::buffer(text), ec);
        }
        return;
      }
      const auto& message = parser.get();
      HttpRequestRecord record;
      record.method = std::string(message.method_string());
      record.target = std::string(message.target());
      for (const auto& field : message) record.headers.emplace_back(field.name_string(), field.value());
      record.body = message.body();
      record.sni = sni;
      record.received = std::chrono::steady_clock::now();
      const bool head = message.method() == http::verb::head;
      const bool closing = !message.keep_alive();

      HttpHandler current;
      {
        std::lock_guard lock(mutex);
        records.push_back(record);
        current = handler;
      }
      changed.notify_all();

      HttpReply reply;
      try {
        reply = current ? current(record) : HttpReply::json("{}");
      } catch (...) {
        reply = HttpReply::html("the test's handler threw", 500);
      }
      if (reply.action == HttpReply::Action::Hang) {
        wait(std::chrono::milliseconds(0), true);
        return;
      }
      if (reply.delay.count() > 0 && !wait(reply.delay, false)) return;
      if (reply.action == HttpReply::Action::Close) return;
      const std::string text = format_reply(reply, head, closing);
      asio::write(stream, asio::buffer(text), ec);
      if (ec || closing) return;
    }
  }

  void stop() {
    std::lock_guard stop_lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (acceptor.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd.get(), &one, sizeof(one));
      acceptor.join();
    }
    std::list<Connection> ending;
    {
      std::lock_guard lock(mutex);
      // Blocked reads and writes return at once; the threads then close their own descriptors.
      for (auto& connection : open)
        if (!connection.closed) ::shutdown(connection.fd.get(), SHUT_RDWR);
      ending.splice(ending.end(), open);
    }
    for (auto& connection : ending)
      if (connection.thread.joinable()) connection.thread.join();
    listen_fd.reset();
  }
};

std::unique_ptr<HttpsServer> HttpsServer::start(HttpsServerConfig config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->address = config.address;
  impl->handler = std::move(config.handler);
  std::optional<std::string> failure;
  if (config.certificate) failure = impl->load_certificate(*config.certificate);
  if (!failure) failure = impl->listen(config);
  if (!failure) {
    // The first socket makes asio open its reactor's descriptors; doing it now keeps a test that
    // counts the process's descriptors from seeing them appear with the first connection.
    tcp::socket warm_up(impl->io);
  }
  if (!failure) {
    try {
      impl->acceptor = std::thread([raw = impl.get()] { raw->accept_loop(); });
    } catch (const std::exception& e) {
      failure = std::string("thread: ") + e.what();
    }
  }
  if (failure) {
    if (error) *error = *failure;
    return nullptr;
  }
  if (error) error->clear();
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsServer::~HttpsServer() {
  stop();
}

std::uint16_t HttpsServer::port() const {
  return impl_->port;
}

std::string HttpsServer::url(const std::string& host, const std::string& path) const {
  const bool bare_ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return std::string(impl_->tls ? "https" : "http") + "://" + (bare_ipv6 ? "[" + host + "]" : host) + ":" +
         std::to_string(impl_->port) + path;
}

void HttpsServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<HttpRequestRecord> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

std::size_t HttpsServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

void HttpsServer::stop() {
  impl_->stop();
}

}  // namespace testing_support
