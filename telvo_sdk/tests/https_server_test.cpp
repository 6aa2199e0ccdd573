// The test CA and the HTTPS peer against a small client of its own: the HTTP client tests trust
// what the peer records and how it misbehaves on request, so both are checked here first.
#include "testing/https_server.hpp"
#include "testing/process.hpp"
#include "testing/test_ca.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::HttpRequestRecord;
using testing_support::HttpsServer;
using testing_support::HttpsServerConfig;
using testing_support::PemPair;
using testing_support::TestCa;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Generous for ASan on a slow, shared machine; a server that misses it is stuck, not slow.
constexpr auto kPrompt = 3s;

const TestCa& ca() {
  static const TestCa instance;
  return instance;
}

PemPair good_certificate() {
  return ca().issue({"localhost"}, {"127.0.0.1"});
}

std::unique_ptr<HttpsServer> serve(std::optional<PemPair> certificate, testing_support::HttpHandler handler = {}) {
  HttpsServerConfig config;
  config.certificate = std::move(certificate);
  config.handler = std::move(handler);
  std::string error;
  auto server = HttpsServer::start(std::move(config), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

struct Tls {
  std::string trust;                       // PEM of the CA to trust; empty: verify nothing
  std::optional<std::string> verify_name;  // a DNS name or IP address the certificate must hold
  std::optional<std::string> sni;
};

std::string request_text(const std::string& target, const std::string& body, const Headers& extra = {}) {
  std::string text = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [name, value] : extra) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// A blocking HTTP/1.1 client on loopback that sends bytes exactly as the test writes them.
class Client {
 public:
  Client() : socket_(io_) {}

  // Connects to 127.0.0.1:port and, with `tls`, completes the handshake.
  boost::system::error_code connect(std::uint16_t port, const std::optional<Tls>& tls) {
    boost::system::error_code ec;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socket_.assign(tcp::v4(), fd, ec);
    if (ec) return ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (ec || !tls) return ec;
    context_.emplace(asio::ssl::context::tls_client);
    if (!tls->trust.empty()) {
      context_->add_certificate_authority(asio::buffer(tls->trust), ec);
      if (ec) return ec;
      context_->set_verify_mode(asio::ssl::verify_peer);
    }
    stream_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *context_);
    SSL* ssl = stream_->native_handle();
    if (tls->verify_name) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (X509_VERIFY_PARAM_set1_ip_asc(param, tls->verify_name->c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(param, tls->verify_name->c_str(), 0);
    }
    if (tls->sni) SSL_set_tlsext_host_name(ssl, tls->sni->c_str());
    stream_->handshake(asio::ssl::stream_base::client, ec);
    return ec;
  }

  // OpenSSL's verdict on the server's certificate.
  long verify_result() const { return stream_ ? SSL_get_verify_result(stream_->native_handle()) : X509_V_OK; }

  boost::system::error_code send(const std::string& text) {
    boost::system::error_code ec;
    with_stream([&](auto& s) { asio::write(s, asio::buffer(text), ec); });
    return ec;
  }

  boost::system::error_code read(http::response<http::string_body>& response) {
    boost::system::error_code ec;
    http::response_parser<http::string_body> parser;
    with_stream([&](auto& s) { http::read(s, buffer_, parser, ec); });
    if (!ec) response = parser.release();
    return ec;
  }

  // Everything until the connection ends, and how it ended.
  std::string read_to_end(boost::system::error_code& ec) {
    std::string bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    char chunk[4096];
    for (;;) {
      std::size_t n = 0;
      with_stream([&](auto& s) { n = s.read_some(asio::buffer(chunk), ec); });
      bytes.append(chunk, n);
      if (ec) return bytes;
    }
  }

 private:
  template <class F>
  void with_stream(F f) {
    if (stream_) {
      f(*stream_);
    } else {
      f(socket_);
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::optional<asio::ssl::context> context_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> stream_;
  boost::beast::flat_buffer buffer_;
};

Tls trusting(std::optional<std::string> sni = "localhost") {
  return Tls{ca().ca_pem(), "localhost", std::move(sni)};
}

// One POST on a fresh connection.
boost::system::error_code post(std::uint16_t port, const std::optional<Tls>& tls, const std::string& body,
                               http::response<http::string_body>& response) {
  Client client;
  if (auto ec = client.connect(port, tls)) return ec;
  if (auto ec = client.send(request_text("/aaa/", body))) return ec;
  return client.read(response);
}

// Names parameterised cases after their `name` member.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};

// --- The CA ---------------------------------------------------------------------------------

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  return cert;
}

std::string serial_of(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string text = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return text;
}

TEST(TestCa, IssuesServerCertificatesForTheGivenNames) {
  const auto root = parse(ca().ca_pem());
  ASSERT_TRUE(root);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  EXPECT_NE(X509_get_extension_flags(root.get()) & EXFLAG_SS, 0u);

  const PemPair pair = ca().issue({"localhost", "api.example"}, {"127.0.0.1", "::1"});
  EXPECT_EQ(pair.private_key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  const auto leaf = parse(pair.certificate);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(X509_check_purpose(leaf.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_issued(root.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(root.get())), 1);
  for (const char* host : {"localhost", "api.example"}) EXPECT_EQ(X509_check_host(leaf.get(), host, 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "other.example", 0, 0, nullptr), 0);
  for (const char* ip : {"127.0.0.1", "::1"}) EXPECT_EQ(X509_check_ip_asc(leaf.get(), ip, 0), 1) << ip;
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.2", 0), 0);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(leaf.get())), EVP_PKEY_EC);

  // Valid now, and for the rest of any test run, on a clock a little off.
  const std::time_t now = std::time(nullptr);
  std::time_t at = now - 30 * 60;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(leaf.get()), &at), 0);
  at = now + 20 * 3600;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(leaf.get()), &at), 0);

  const auto again = parse(ca().issue({"localhost"}).certificate);
  EXPECT_NE(serial_of(leaf.get()), serial_of(again.get()));

  const auto self = parse(TestCa::self_signed({"localhost"}).certificate);
  EXPECT_EQ(X509_check_ca(self.get()), 0);
  EXPECT_NE(X509_check_issued(root.get(), self.get()), X509_V_OK);
  // Its own issuer, signed with its own key (a leaf, so not fit to sign anything else).
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(self.get()), X509_get_subject_name(self.get())), 0);
  EXPECT_EQ(X509_verify(self.get(), X509_get0_pubkey(self.get())), 1);
}

TEST(TestCa, WritesTempFilesInFreshDirectories) {
  const std::string first = testing_support::write_temp_file("ca.pem", ca().ca_pem());
  const std::string second = testing_support::write_temp_file("ca.pem", "other");
  EXPECT_NE(std::filesystem::path(first).parent_path(), std::filesystem::path(second).parent_path());
  std::ifstream in(first);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), ca().ca_pem());
}

// --- Certificates as a client sees them -------------------------------------------------------

enum class Served { Good, OtherName, SelfSigned, OtherCa };

struct VerifyCase {
  const char* name;
  Served served;
  const char* verify_name;
  long expected;  // X509_V_OK: the handshake succeeds
};

class HttpsServerVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(HttpsServerVerify, ClientVerdict) {
  const VerifyCase& c = GetParam();
  PemPair certificate;
  switch (c.served) {
    case Served::Good:
      certificate = good_certificate();
      break;
    case Served::OtherName:
      certificate = ca().issue({"other.example"}, {"127.0.0.2"});
      break;
    case Served::SelfSigned:
      certificate = TestCa::self_signed({"localhost"}, {"127.0.0.1"});
      break;
    case Served::OtherCa:
      certificate = TestCa().issue({"localhost"}, {"127.0.0.1"});
      break;
  }
  auto server = serve(certificate);
  ASSERT_TRUE(server);
  Client client;
  const auto ec = client.connect(server->port(), Tls{ca().ca_pem(), c.verify_name, "localhost"});
  EXPECT_EQ(client.verify_result(), c.expected) << X509_verify_cert_error_string(client.verify_result());
  if (c.expected == X509_V_OK) {
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(client.send(request_text("/aaa/", "{}")));
    http::response<http::string_body> response;
    ASSERT_FALSE(client.read(response));
    EXPECT_EQ(response.result_int(), 200);
    return;
  }
  EXPECT_TRUE(ec);
  // The refusal counts as a connection, records no request, and leaves the server serving a
  // client that does not check.
  http::response<http::string_body> response;
  EXPECT_FALSE(post(server->port(), Tls{}, "{}", response));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(server->connection_count(), 2u);
  EXPECT_EQ(server->request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsServerVerify,
    ::testing::Values(VerifyCase{"DnsName", Served::Good, "localhost", X509_V_OK},
                      VerifyCase{"IpAddress", Served::Good, "127.0.0.1", X509_V_OK},
                      VerifyCase{"WrongDnsName", Served::Good, "other.example", X509_V_ERR_HOSTNAME_MISMATCH},
                      VerifyCase{"WrongIpAddress", Served::Good, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
                      VerifyCase{"IssuedForAnotherName", Served::OtherName, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
                      VerifyCase{"SelfSigned", Served::SelfSigned, "localhost", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
                      VerifyCase{"AnotherCa", Served::OtherCa, "localhost",
                                 X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}),
    CaseName());

// --- What the server records -----------------------------------------------------------------

struct RecordCase {
  const char* name;
  bool tls;
  std::optional<std::string> sni;
};

class HttpsServerRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HttpsServerRecord, MethodTargetHeadersBodyAndServerName) {
  const RecordCase& c = GetParam();
  auto server = serve(c.tls ? std::optional(good_certificate()) : std::nullopt);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url("localhost"),
            std::string(c.tls ? "https" : "http") + "://localhost:" + std::to_string(server->port()) + "/aaa/");

  Client client;
  ASSERT_FALSE(client.connect(server->port(), c.tls ? std::optional(trusting(c.sni)) : std::nullopt));
  const auto before = std::chrono::steady_clock::now();
  const std::string body = "{\"x\":[1,2,3]}";
  ASSERT_FALSE(
      client.send("PUT /aaa/v1/thing?a=1&b=%20 HTTP/1.1\r\n"
                  "host: api.example:8443\r\n"
                  "X-Mixed-Case: Value With  Spaces\r\n"
                  "x-mixed-case: second\r\n"
                  "content-length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  http::response<http::string_body> response;
  ASSERT_FALSE(client.read(response));
  const auto after = std::chrono::steady_clock::now();

  ASSERT_EQ(server->request_count(), 1u);
  const HttpRequestRecord r = server->requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/aaa/v1/thing?a=1&b=%20");
  const Headers expected = {{"host", "api.example:8443"},
                            {"X-Mixed-Case", "Value With  Spaces"},
                            {"x-mixed-case", "second"},
                            {"content-length", std::to_string(body.size())}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(r.header("X-MIXED-CASE"), "Value With  Spaces");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("Accept"), std::nullopt);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.sni, c.sni);
  EXPECT_GE(r.received, before);
  EXPECT_LE(r.received, after);
  EXPECT_EQ(server->connection_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpsServerRecord,
                         ::testing::Values(RecordCase{"TlsWithServerName", true, "localhost"},
                                           RecordCase{"TlsWithOtherServerName", true, "api.example"},
                                           RecordCase{"TlsWithoutServerName", true, std::nullopt},
                                           RecordCase{"PlainHttp", false, std::nullopt}),
                         CaseName());

// --- Replies ---------------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  HttpReply reply;
  std::optional<std::string> content_type;  // absent: no such header
};

HttpReply delayed(HttpReply reply, std::chrono::milliseconds delay) {
  reply.delay = delay;
  return reply;
}

HttpReply untyped(std::string body, int status) {
  HttpReply reply = HttpReply::json(std::move(body), status);
  reply.content_type.clear();
  return reply;
}

class HttpsServerReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HttpsServerReply, SentAsGiven) {
  const ReplyCase& c = GetParam();
  auto server = serve(good_certificate(), [&](const HttpRequestRecord&) { return c.reply; });
  ASSERT_TRUE(server);
  Client client;
  ASSERT_FALSE(client.connect(server->port(), trusting()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(client.send(request_text("/aaa/", "{}")));
  http::response<http::string_body> response;
  ASSERT_FALSE(client.read(response));
  EXPECT_GE(std::chrono::steady_clock::now() - start, c.reply.delay);
  EXPECT_EQ(response.version(), 11u);
  EXPECT_EQ(response.result_int(), static_cast<unsigned>(c.reply.status));
  EXPECT_EQ(response.body(), c.reply.body);
  EXPECT_EQ(response[http::field::content_length], std::to_string(c.reply.body.size()));
  const auto type = response.find(http::field::content_type);
  if (c.content_type) {
    ASSERT_NE(type, response.end());
    EXPECT_EQ(type->value(), *c.content_type);
  } else {
    EXPECT_EQ(type, response.end());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsServerReply,
    ::testing::Values(ReplyCase{"Json", HttpReply::json("{\"a\":1}"), "application/json"},
                      ReplyCase{"JsonServerError", HttpReply::json("{\"error\":\"x\"}", 500), "application/json"},
                      ReplyCase{"Html", HttpReply::html("<html>busy</html>", 502), "text/html; charset=utf-8"},
                      ReplyCase{"EmptyBody", HttpReply::json(""), "application/json"},
                      ReplyCase{"NoContentType", untyped("", 204), std::nullopt},
                      ReplyCase{"UnusualStatus", untyped("x", 599), std::nullopt},
                      ReplyCase{"Delayed", delayed(HttpReply::json("{}"), 300ms), "application/json"}),
    CaseName());

TEST(HttpsServer, ServesRequestsOnOneConnectionUntilToldToClose) {
  std::atomic<int> seen{0};
  auto server = serve(good_certificate(), [&](const HttpRequestRecord& r) {
    ++seen;
    return r.target == "/aaa/close" ? HttpReply::close() : HttpReply::json("\"" + r.target + "\"");
  });
  ASSERT_TRUE(server);
  Client client;
  ASSERT_FALSE(client.connect(server->port(), trusting()));
  for (const char* target : {"/aaa/one", "/aaa/two"}) {
    ASSERT_FALSE(client.send(request_text(target, "{}")));
    http::response<http::string_body> response;
    ASSERT_FALSE(client.read(response));
    EXPECT_EQ(response.body(), std::string("\"") + target + "\"");
  }
  ASSERT_FALSE(client.send(request_text("/aaa/close", "{}")));
  boost::system::error_code ec;
  EXPECT_EQ(client.read_to_end(ec), "");
  EXPECT_TRUE(ec);
  EXPECT_EQ(seen.load(), 3);
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_EQ(server->request_count(), 3u);
}

TEST(HttpsServer, ClosesAfterTheReplyWhenTheClientAsks) {
  auto server = serve(std::nullopt);
  ASSERT_TRUE(server);
  Client client;
  ASSERT_FALSE(client.connect(server->port(), std::nullopt));
  ASSERT_FALSE(client.send(request_text("/aaa/", "{}", {{"Connection", "close"}})));
  boost::system::error_code ec;
  const std::string bytes = client.read_to_end(ec);
  EXPECT_EQ(bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("\r\n\r\n{}"), std::string::npos) << bytes;
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(HttpsServer, AnswersRequestsItCannotReadWithAnError) {
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"POST /aaa/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST /aaa/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000\r\n\r\n", 413},
  };
  auto server = serve(std::nullopt);
  ASSERT_TRUE(server);
  for (const auto& [text, status] : cases) {
    Client client;
    ASSERT_FALSE(client.connect(server->port(), std::nullopt));
    ASSERT_FALSE(client.send(text));
    http::response<http::string_body> response;
    ASSERT_FALSE(client.read(response)) << text;
    EXPECT_EQ(response.result_int(), status) << text;
    boost::system::error_code ec;
    EXPECT_EQ(client.read_to_end(ec), "") << text;
    EXPECT_EQ(ec, asio::error::eof) << text;
  }
  EXPECT_EQ(server->request_count(), 0u);
}

TEST(HttpsServer, CloseActionEndsTheConnectionWithoutAReply) {
  for (const bool tls : {true, false}) {
    auto server = serve(tls ? std::optional(good_certificate()) : std::nullopt,
                        [](const HttpRequestRecord&) { return delayed(HttpReply::close(), 50ms); });
    ASSERT_TRUE(server);
    Client client;
    ASSERT_FALSE(client.connect(server->port(), tls ? std::optional(trusting()) : std::nullopt));
    ASSERT_FALSE(client.send(request_text("/aaa/", "{}")));
    boost::system::error_code ec;
    EXPECT_EQ(client.read_to_end(ec), "") << "tls=" << tls;
    EXPECT_TRUE(ec);
    EXPECT_EQ(server->request_count(), 1u);
  }
}

// A client blocked on its reply until `server` stops, and how long stop() took.
void expect_held_until_stop(HttpsServer& server, Client& client) {
  auto reply = std::async(std::launch::async, [&] {
    boost::system::error_code ec;
    std::string bytes = client.read_to_end(ec);
    return std::make_pair(bytes, ec);
  });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  const auto [bytes, ec] = reply.get();
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(ec);
}

TEST(HttpsServer, HangHoldsTheReplyUntilStop) {
  auto server = serve(good_certificate(), [](const HttpRequestRecord&) { return HttpReply::hang(); });
  ASSERT_TRUE(server);
  Client client;
  ASSERT_FALSE(client.connect(server->port(), trusting()));
  ASSERT_FALSE(client.send(request_text("/aaa/", "{}")));
  expect_held_until_stop(*server, client);
}

TEST(HttpsServer, StopCutsALongDelayShort) {
  auto server = serve(std::nullopt, [](const HttpRequestRecord&) { return delayed(HttpReply::json("{}"), 60s); });
  ASSERT_TRUE(server);
  Client client;
  ASSERT_FALSE(client.connect(server->port(), std::nullopt));
  ASSERT_FALSE(client.send(request_text("/aaa/", "{}")));
  expect_held_until_stop(*server, client);
}

TEST(HttpsServer, StopEndsIdleHalfOpenAndHangingConnections) {
  auto server = serve(good_certificate(), [](const HttpRequestRecord&) { return HttpReply::hang(); });
  ASSERT_TRUE(server);
  Client idle;  // handshake done, no request
  ASSERT_FALSE(idle.connect(server->port(), trusting()));
  Client silent;  // TCP only: the server waits for a ClientHello
  ASSERT_FALSE(silent.connect(server->port(), std::nullopt));
  Client hanging;
  ASSERT_FALSE(hanging.connect(server->port(), trusting()));
  ASSERT_FALSE(hanging.send(request_text("/aaa/", "{}")));
  ASSERT_TRUE(server->wait_for_requests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  server->stop();  // again: nothing left to do
  EXPECT_EQ(server->connection_count(), 3u);
  for (Client* client : {&idle, &silent, &hanging}) {
    boost::system::error_code ec;
    EXPECT_EQ(client->read_to_end(ec), "");
    EXPECT_TRUE(ec);
  }
  Client late;
  EXPECT_TRUE(late.connect(server->port(), std::nullopt));
}

TEST(HttpsServer, ServesConnectionsAtOnce) {
  // Every handler waits for all the requests to arrive, which only happens when connections are
  // served side by side.
  constexpr int kClients = 6;
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  auto server = serve(good_certificate(), [&](const HttpRequestRecord&) {
    std::unique_lock lock(mutex);
    ++count;
    arrived.notify_all();
    const bool all = arrived.wait_for(lock, 10s, [&] { return count == kClients; });
    return HttpReply::json(all ? "\"all\"" : "\"alone\"");
  });
  ASSERT_TRUE(server);
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      http::response<http::string_body> response;
      const auto ec = post(server->port(), trusting(), "{}", response);
      return ec ? ec.message() : response.body();
    }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get(), "\"all\"");
  EXPECT_EQ(server->connection_count(), static_cast<std::size_t>(kClients));
}

TEST(HttpsServer, WaitsForRequests) {
  auto server = serve(std::nullopt);
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->wait_for_requests(1, 50ms));
  EXPECT_TRUE(server->wait_for_requests(0, 0ms));
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2; ++i) {
      http::response<http::string_body> response;
      post(server->port(), std::nullopt, "{}", response);
    }
  });
  EXPECT_TRUE(server->wait_for_requests(2, 10s));
  sender.get();
  EXPECT_FALSE(server->wait_for_requests(3, 50ms));
}

TEST(HttpsServer, HandlerCanBeReplacedAndDefaultsToEmptyJson) {
  auto server = serve(std::nullopt);
  ASSERT_TRUE(server);
  http::response<http::string_body> response;
  ASSERT_FALSE(post(server->port(), std::nullopt, "{}", response));
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "{}");
  server->set_handler([](const HttpRequestRecord& r) { return HttpReply::json(r.body, 201); });
  ASSERT_FALSE(post(server->port(), std::nullopt, "[42]", response));
  EXPECT_EQ(response.result_int(), 201u);
  EXPECT_EQ(response.body(), "[42]");
}

TEST(HttpsServer, StartFailsWithAReason) {
  auto taken = serve(std::nullopt);
  ASSERT_TRUE(taken);
  const PemPair good = good_certificate();
  PemPair mismatched = good;
  mismatched.private_key = ca().issue({"localhost"}).private_key;
  struct Case {
    const char* name;
    std::string address;
    std::uint16_t port;
    std::optional<PemPair> certificate;
  };
  const std::vector<Case> cases = {
      {"port in use", "127.0.0.1", taken->port(), std::nullopt},
      {"not an address", "localhost", 0, std::nullopt},
      {"garbage certificate", "127.0.0.1", 0, PemPair{"not pem", good.private_key}},
      {"garbage key", "127.0.0.1", 0, PemPair{good.certificate, "not pem"}},
      {"key of another certificate", "127.0.0.1", 0, mismatched},
  };
  for (const auto& c : cases) {
    HttpsServerConfig config;
    config.address = c.address;
    config.port = c.port;
    config.certificate = c.certificate;
    std::string error;
    EXPECT_EQ(HttpsServer::start(std::move(config), &error), nullptr) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(HttpsServer, UrlBracketsIpv6Hosts) {
  auto server = serve(good_certificate());
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  EXPECT_EQ(server->url("127.0.0.1"), "https://127.0.0.1:" + port + "/aaa/");
  EXPECT_EQ(server->url("localhost", "/v1/x"), "https://localhost:" + port + "/v1/x");
  EXPECT_EQ(server->url("::1"), "https://[::1]:" + port + "/aaa/");
}

// --- The standalone program ------------------------------------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HttpsPeerProgram, ServesTheFixedReplyUntilStdinEnds) {
  const auto program = testing_support::peer_program("telvo_https_peer");
  if (!program) GTEST_SKIP() << "telvo_https_peer is not built beside this test";
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // A fresh directory for the program to write its CA into.
    const std::string ca_path =
        (std::filesystem::path(testing_support::write_temp_file("unused", "")).parent_path() / "ca.pem").string();
    std::vector<std::string> args = {"--port", "0", "--json", "{\"ok\":true}", "--status", "201"};
    if (tls) {
      args.insert(args.end(), {"--ca-out", ca_path});
    } else {
      args.push_back("--plain");
    }
    testing_support::PeerProcess peer;
    ASSERT_TRUE(peer.start(*program, args));
    const auto listening = peer.line();
    ASSERT_TRUE(listening.has_value());
    const std::string prefix = std::string("listening ") + (tls ? "https" : "http") + "://127.0.0.1:";
    ASSERT_EQ(listening->rfind(prefix, 0), 0u) << *listening;
    ASSERT_EQ(listening->substr(listening->size() - 5), "/aaa/") << *listening;
    const auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(prefix.size())));

    std::optional<Tls> trust;
    if (tls) trust = Tls{read_file(ca_path), "localhost", "localhost"};
    http::response<http::string_body> response;
    const auto ec = post(port, trust, "{}", response);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.result_int(), 201u);
    EXPECT_EQ(response.body(), "{\"ok\":true}");
    peer.close_stdin();
    EXPECT_EQ(peer.wait(), 0);
  }
}

TEST(HttpsPeerProgram, RefusesBadArguments) {
  const auto program = testing_support::peer_program("telvo_https_peer");
  if (!program) GTEST_SKIP() << "telvo_https_peer is not built beside this test";
  const std::vector<std::vector<std::string>> cases = {
      {"--port"}, {"--port", "65536"}, {"--status", "x"}, {"--status", "42"}, {"--what"},
  };
  for (const auto& args : cases) {
    testing_support::PeerProcess peer;
    ASSERT_TRUE(peer.start(*program, args));
    EXPECT_EQ(peer.wait(), 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
