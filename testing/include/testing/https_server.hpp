#pragma once
// An HTTPS server on loopback for tests, speaking HTTP/1.1 over TLS (or plain HTTP), answering
// each request with what the test's handler says: a reply with any status and body, after a
// delay; a connection that hangs; a connection closed without a reply. It records every request
// (method, target, headers, body, and the server name the client sent in its ClientHello).
//
// One thread accepts; each connection runs on a thread of its own and serves requests until the
// client closes it. stop() (and the destructor) closes every connection, hanging ones included,
// and joins all threads. Every member is thread-safe.
#include "testing/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRequestRecord {
  std::string method;
  std::string target;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The server name of the ClientHello; absent when none was sent (or plain HTTP).
  std::optional<std::string> sni;
  std::chrono::steady_clock::time_point received;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpReply {
  enum class Action {
    Respond,  // send the reply after `delay`
    Hang,     // read the request, then send nothing until the server stops
    Close,    // read the request, then close the connection without a reply (after `delay`)
  };
  Action action = Action::Respond;
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body;
  std::chrono::milliseconds delay{0};

  static HttpReply json(std::string body, int status = 200);
  static HttpReply html(std::string body, int status = 200);
  static HttpReply hang();
  static HttpReply close();
};

using HttpHandler = std::function<HttpReply(const HttpRequestRecord&)>;

struct HttpsServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  // Absent: plain HTTP.
  std::optional<PemPair> certificate;
  // Absent: every request gets HttpReply::json("{}").
  HttpHandler handler;
};

class HttpsServer {
 public:
  // Starts listening and serving; fails with a text when the address can't be bound or the
  // certificate can't be loaded.
  static std::unique_ptr<HttpsServer> start(HttpsServerConfig config, std::string* error = nullptr);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>/aaa/" style base URL with `host` in place of the address.
  std::string url(const std::string& host, const std::string& path = "/aaa/") const;

  void set_handler(HttpHandler handler);
  std::vector<HttpRequestRecord> requests() const;
  std::size_t request_count() const;
  // TCP connections accepted so far (a refused TLS handshake counts too).
  std::size_t connection_count() const;
  // Waits until at least `count` requests were recorded, or `timeout` passed.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  void stop();

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
