// The account API's HTTP layer against real HTTPS servers on loopback: the primary/fallback
// schedule as a table of server behaviours, what goes on the wire, which certificates are
// trusted, the JSON reader's limits, and the log lines. Attempt time limits are scaled down.
#include "http/http.hpp"
#include "http/roots.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/process.hpp"
#include "testing/dns_server.hpp"
#include "testing/https_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::HttpsServer;
using testing_support::HttpsServerConfig;
using testing_support::run_awaitable;
using testing_support::TestCa;
using vmsdk::http::ErrorKind;
using vmsdk::http::HttpSettings;
using Clock = std::chrono::steady_clock;

constexpr auto kAttempt = 600ms;

const TestCa& ca() {
  static const TestCa instance;
  return instance;
}

const std::string& ca_file() {
  static const std::string path = testing_support::write_temp_file("ca.pem", ca().ca_pem());
  return path;
}

HttpSettings settings() {
  HttpSettings s;
  s.ca_file = ca_file();
  s.attempt_timeout = kAttempt;
  // Host names in these tests never reach a real resolver.
  s.resolver.fallback_dns = {};
  s.resolver.final_try_dns = {};
  s.resolver.resolv_conf = "/nonexistent/resolv.conf";
  s.resolver.default_addr = "127.0.0.1:443";
  return s;
}

std::unique_ptr<HttpsServer> serve(std::optional<testing_support::PemPair> certificate,
                                   testing_support::HttpHandler handler) {
  HttpsServerConfig config;
  config.certificate = std::move(certificate);
  config.handler = std::move(handler);
  std::string error;
  auto server = HttpsServer::start(std::move(config), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

testing_support::PemPair good_certificate() { return ca().issue({"localhost"}, {"127.0.0.1"}); }

// What a server does with every request.
enum class Peer {
  Json,       // {"from": <name>} at once
  Json500,    // the same with status 500
  Html,       // an HTML page
  Truncated,  // "[1,2": JSON cut short
  Empty,      // empty body
  Number,     // a bare JSON number
  SlowHtml,   // an HTML page after 0.7 of an attempt
  SlowJson,   // JSON after half an attempt
  Hang,       // never answers
  Refused,    // nothing listens on the port
  WrongName,  // a certificate for another name
  Untrusted,  // a self-signed certificate
};

struct RunningPeer {
  std::unique_ptr<HttpsServer> server;
  std::string url;
  std::size_t posts() const { return server ? server->request_count() : 0; }
};

RunningPeer start_peer(Peer peer, const std::string& name) {
  auto certificate = good_certificate();
  if (peer == Peer::WrongName) certificate = ca().issue({"other.example"}, {"127.0.0.2"});
  if (peer == Peer::Untrusted) certificate = TestCa::self_signed({"localhost"}, {"127.0.0.1"});
  auto handler = [peer, name](const testing_support::HttpRequestRecord&) {
    const std::string body = json{{"from", name}}.dump();
    switch (peer) {
      case Peer::Json500: return HttpReply::json(body, 500);
      case Peer::Html: return HttpReply::html("<html><body>busy</body></html>", 502);
      case Peer::Truncated: return HttpReply::json("[1,2");
      case Peer::Empty: return HttpReply::json("");
      case Peer::Number: return HttpReply::json("42");
      case Peer::SlowHtml: {
        auto reply = HttpReply::html("<html></html>");
        reply.delay = kAttempt * 7 / 10;
        return reply;
      }
      case Peer::SlowJson: {
        auto reply = HttpReply::json(body);
        reply.delay = kAttempt / 2;
        return reply;
      }
      case Peer::Hang: return HttpReply::hang();
      default: return HttpReply::json(body);
    }
  };
  RunningPeer running;
  running.server = serve(certificate, handler);
  running.url = running.server->url("127.0.0.1");
  if (peer == Peer::Refused) {
    running.server->stop();
    running.server.reset();
  }
  return running;
}

struct ScheduleCase {
  const char* name;
  Peer primary;
  Peer fallback;
  // The outcome: a value, or an error kind (with a text it must hold).
  std::optional<json> value;
  std::optional<ErrorKind> error;
  const char* error_contains;
  std::size_t primary_posts;
  std::size_t fallback_posts;
  // Bounds of the call's duration, in attempts.
  double at_least;
  double below;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, OutcomePostsAndTime) {
  const auto& c = GetParam();
  auto primary = start_peer(c.primary, "primary");
  auto fallback = start_peer(c.fallback, "fallback");

  const auto start = Clock::now();
  auto result = run_awaitable(vmsdk::http::do_http_request(R"({"action":"auth"})", primary.url,
                                                           fallback.url, true, settings()));
  const auto elapsed = Clock::now() - start;

  if (c.value) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, *c.value);
  } else {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().kind, *c.error);
    EXPECT_NE(result.error().text.find(c.error_contains), std::string::npos)
        << result.error().display();
  }
  EXPECT_EQ(primary.posts(), c.primary_posts);
  EXPECT_EQ(fallback.posts(), c.fallback_posts);
  EXPECT_GE(elapsed, kAttempt * c.at_least);
  EXPECT_LT(elapsed, kAttempt * c.below);
}

const json kPrimary = {{"from", "primary"}};
const json kFallback = {{"from", "fallback"}};

INSTANTIATE_TEST_SUITE_P(
    Http, Schedule,
    ::testing::Values(
        ScheduleCase{"primary_json", Peer::Json, Peer::Json, kPrimary, {}, "", 1, 0, 0, 0.9},
        ScheduleCase{"status_ignored", Peer::Json500, Peer::Json, kPrimary, {}, "", 1, 0, 0, 0.9},
        ScheduleCase{"bare_number", Peer::Number, Peer::Json, json(42), {}, "", 1, 0, 0, 0.9},
        ScheduleCase{"html_then_fallback", Peer::Html, Peer::Json, kFallback, {}, "", 1, 1, 0, 0.9},
        ScheduleCase{"empty_then_fallback", Peer::Empty, Peer::Json, kFallback, {}, "", 1, 1, 0,
                     0.9},
        ScheduleCase{"both_not_json", Peer::Html, Peer::Truncated, {}, ErrorKind::JsonError,
                     "expected ']'", 1, 1, 0, 0.9},
        ScheduleCase{"refused_then_fallback", Peer::Refused, Peer::Json, kFallback, {}, "", 0, 1,
                     0, 0.9},
        ScheduleCase{"wrong_name_then_fallback", Peer::WrongName, Peer::Json, kFallback, {}, "", 0,
                     1, 0, 0.9},
        ScheduleCase{"untrusted_then_fallback", Peer::Untrusted, Peer::Json, kFallback, {}, "", 0,
                     1, 0, 0.9},
        ScheduleCase{"both_refused", Peer::Refused, Peer::Refused, {}, ErrorKind::RequestError,
                     "error trying to connect", 0, 0, 0, 0.9},
        ScheduleCase{"fallback_html_is_final", Peer::Refused, Peer::Html, {}, ErrorKind::JsonError,
                     "line 1, column 1", 0, 1, 0, 0.9},
        ScheduleCase{"primary_in_time", Peer::SlowJson, Peer::Json, kPrimary, {}, "", 1, 0, 0.5,
                     0.95},
        ScheduleCase{"primary_hangs", Peer::Hang, Peer::Json, kFallback, {}, "", 1, 1, 1, 1.9},
        ScheduleCase{"both_hang", Peer::Hang, Peer::Hang, {}, ErrorKind::TimeoutError, "Timeout!",
                     1, 1, 2, 2.9},
        ScheduleCase{"second_attempt_posts_again", Peer::SlowHtml, Peer::SlowJson, kFallback, {},
                     "", 1, 2, 1.5, 1.95},
        ScheduleCase{"fallback_hangs_twice", Peer::Html, Peer::Hang, {}, ErrorKind::TimeoutError,
                     "Timeout!", 1, 2, 2, 2.9}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Http, ErrorDisplay) {
  using vmsdk::http::Error;
  EXPECT_EQ((Error{ErrorKind::RequestError, "x"}).display(), "RequestError: x");
  EXPECT_EQ((Error{ErrorKind::JsonError, "y"}).display(), "JsonError: y");
  EXPECT_EQ((Error{ErrorKind::TimeoutError, "Timeout!"}).display(), "TimeoutError: Timeout!");
}

// What goes on the wire: POST to the URL's own target, the body as given, and no header of the
// program's own.
TEST(Http, RequestCarriesOnlyHostAndContentLength) {
  auto server = serve(good_certificate(), nullptr);
  const std::string body = "{\"action\":\"login\",\"name\":\"\xE5\x90\x8D\",\"q\":\"\\\"\"}";
  auto result = run_awaitable(vmsdk::http::do_http_request(body, server->url("127.0.0.1"),
                                                           server->url("127.0.0.1"), true,
                                                           settings()));
  ASSERT_TRUE(result) << result.error().display();
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/aaa/");
  EXPECT_EQ(r.body, body);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.headers, (Headers{{"Host", "127.0.0.1:" + std::to_string(server->port())},
                                {"Content-Length", std::to_string(body.size())}}));
  // A server name must not be an address.
  EXPECT_FALSE(r.sni);
}

// A host name goes through the SDK's own resolution chain, is sent as the TLS server name and
// must be the name the certificate carries.
TEST(Http, HostNameIsResolvedSentAndChecked) {
  testing_support::DnsServerConfig dns_config;
  dns_config.script = [](const auto&) { return testing_support::DnsAnswer::a({"127.0.0.1"}); };
  auto dns = testing_support::DnsServer::start(std::move(dns_config));
  ASSERT_TRUE(dns);
  auto s = settings();
  s.resolver.fallback_dns = {dns->address()};
  s.resolver.default_addr = "192.0.2.1:443";  // unreachable: only the DNS answer can work

  auto server = serve(ca().issue({"api.test"}), nullptr);
  auto other = serve(ca().issue({"other.test"}), nullptr);
  const auto url = server->url("api.test");
  auto result = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
  ASSERT_TRUE(result) << result.error().display();
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sni, std::optional<std::string>("api.test"));
  EXPECT_EQ(requests[0].header("Host"), "api.test:" + std::to_string(server->port()));
  ASSERT_GE(dns->query_count(), 1u);
  EXPECT_EQ(dns->queries()[0].qname, "api.test");

  const auto wrong = other->url("api.test");
  auto refused = run_awaitable(vmsdk::http::do_http_request("{}", wrong, wrong, true, s));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("hostname mismatch"), std::string::npos)
      << refused.error().text;
}

TEST(Http, PlainHttpUrlGoesWithoutTls) {
  auto server = serve(std::nullopt, nullptr);
  auto result = run_awaitable(vmsdk::http::do_http_request(
      "{}", server->url("127.0.0.1"), server->url("127.0.0.1"), false, settings()));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, json::object());
}

struct RefusedCase {
  const char* name;
  bool wrong_name;  // else: self-signed
  const char* reason;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// A certificate that names another host or chains to no trusted root is refused at once.
TEST_P(Refused, CertificateIsRefusedAtOnce) {
  const auto& c = GetParam();
  auto server = serve(c.wrong_name ? ca().issue({"other.example"}, {"127.0.0.2"})
                                   : TestCa::self_signed({"localhost"}, {"127.0.0.1"}),
                      nullptr);
  telvo_protocol::log::ScopedCapture capture;
  const auto start = Clock::now();
  auto result = run_awaitable(vmsdk::http::do_http_request(
      "{}", server->url("127.0.0.1"), server->url("127.0.0.1"), true, settings()));
  EXPECT_LT(Clock::now() - start, kAttempt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::RequestError);
  EXPECT_NE(result.error().text.find("TLS handshake failed"), std::string::npos)
      << result.error().text;
  EXPECT_NE(result.error().text.find(c.reason), std::string::npos) << result.error().text;
  EXPECT_EQ(server->request_count(), 0u);
  EXPECT_TRUE(capture.sink().contains(", source: "));
}

INSTANTIATE_TEST_SUITE_P(Http, Refused,
                         ::testing::Values(RefusedCase{"wrong_name", true, "mismatch"},
                                           RefusedCase{"untrusted", false, "self-signed"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The built-in roots are what is trusted without VMSDK_CA_FILE: pointing OpenSSL's own store at
// the test CA changes nothing.
TEST(Http, SystemStoreIsNotTrusted) {
  auto server = serve(good_certificate(), nullptr);
  ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
  ::setenv("SSL_CERT_DIR", std::filesystem::path(ca_file()).parent_path().c_str(), 1);
  auto builtin = settings();
  builtin.ca_file.clear();
  auto refused = run_awaitable(vmsdk::http::do_http_request(
      "{}", server->url("127.0.0.1"), server->url("127.0.0.1"), true, builtin));
  auto trusted = run_awaitable(vmsdk::http::do_http_request(
      "{}", server->url("127.0.0.1"), server->url("127.0.0.1"), true, settings()));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("certificate verify failed"), std::string::npos)
      << refused.error().text;
  EXPECT_TRUE(trusted) << trusted.error().display();
}

TEST(Http, BuiltInRootsAreThere) {
  // The set comes from the build machine's bundle; a few hundred kilobytes of PEM.
  EXPECT_GT(vmsdk::http::builtin_roots_pem().size(), 10'000u);
}

TEST(Http, MissingCaFileIsARequestError) {
  auto server = serve(good_certificate(), nullptr);
  auto s = settings();
  s.ca_file = "/nonexistent/ca.pem";
  auto result = run_awaitable(vmsdk::http::do_http_request(
      "{}", server->url("127.0.0.1"), server->url("127.0.0.1"), true, s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::RequestError);
  EXPECT_NE(result.error().text.find("can't be read"), std::string::npos);
}

TEST(Http, EnvironmentOverridesTheEndpoints) {
  ::setenv("VMSDK_API_URL", "https://primary.test/aaa/", 1);
  ::setenv("VMSDK_API_FALLBACK_URL", "https://fallback.test/aaa/", 1);
  ::setenv("VMSDK_CA_FILE", "/tmp/ca.pem", 1);
  const auto overridden = HttpSettings::from_environment();
  ::unsetenv("VMSDK_API_URL");
  ::unsetenv("VMSDK_API_FALLBACK_URL");
  ::unsetenv("VMSDK_CA_FILE");
  const auto plain = HttpSettings::from_environment();
  EXPECT_EQ(overridden.primary_url, "https://primary.test/aaa/");
  EXPECT_EQ(overridden.fallback_url, "https://fallback.test/aaa/");
  EXPECT_EQ(overridden.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(plain.primary_url, HttpSettings{}.primary_url);
  EXPECT_TRUE(plain.ca_file.empty());
  EXPECT_EQ(plain.attempt_timeout, 3000ms);
  EXPECT_EQ(plain.resolver.fallback_dns, (std::vector<std::string>{"119.29.29.29:53", "223.5.5.5:53"}));
  EXPECT_EQ(plain.resolver.final_try_dns, (std::vector<std::string>{"8.8.8.8:53", "1.1.1.1:53"}));
  EXPECT_EQ(plain.resolver.resolv_conf, "/etc/resolv.conf");
  EXPECT_EQ(plain.resolver.exchange_timeout, 1500ms);
}

struct BuilderCase {
  const char* name;
  const char* primary;  // "ok": the running server
  const char* fallback;
  bool succeeds;
  const char* log_line;
};

class Builder : public ::testing::TestWithParam<BuilderCase> {};

// A URL that cannot form a request is a failure like any other: logged with its place in the
// call, and the fallback is still tried.
TEST_P(Builder, UnusableUrl) {
  const auto& c = GetParam();
  auto server = serve(good_certificate(), nullptr);
  auto url = [&](const char* text) {
    return std::string(text) == "ok" ? server->url("127.0.0.1") : std::string(text);
  };
  telvo_protocol::log::ScopedCapture capture;
  auto result = run_awaitable(
      vmsdk::http::do_http_request("{}", url(c.primary), url(c.fallback), true, settings()));
  EXPECT_EQ(result.has_value(), c.succeeds);
  if (!result) {
    EXPECT_NE(result.error().text.find("Request builder error: "), std::string::npos);
  }
  EXPECT_TRUE(capture.sink().contains(c.log_line));
}

INSTANTIATE_TEST_SUITE_P(
    Http, Builder,
    ::testing::Values(BuilderCase{"not_a_url", "not a url", "ok", true, "1 Request builder error: "},
                      BuilderCase{"other_scheme", "ftp://127.0.0.1/aaa/", "ok", true,
                                  "1 Request builder error: "},
                      BuilderCase{"both_bad", "ok:", "https:///aaa/", false,
                                  "2 Request builder error: "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Http, BodyOverTheLimitIsARequestError) {
  auto server = serve(good_certificate(), [](const auto&) {
    return HttpReply::json(json{{"blob", std::string(2000, 'a')}}.dump());
  });
  auto s = settings();
  s.body_limit = 1000;
  auto result = run_awaitable(vmsdk::http::do_http_request("{}", server->url("127.0.0.1"),
                                                           server->url("127.0.0.1"), true, s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::RequestError);
  EXPECT_NE(result.error().text.find("body limit"), std::string::npos) << result.error().text;
}

TEST(Http, ConnectFailureIsLoggedWithItsSource) {
  auto refused = start_peer(Peer::Refused, "x");
  telvo_protocol::log::ScopedCapture capture;
  auto result = run_awaitable(
      vmsdk::http::do_http_request("{}", refused.url, refused.url, true, settings()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "RequestError: error trying to connect: Connection refused");
  bool found = false;
  for (const auto& record : capture.sink().records()) {
    if (record.target == "vmsdk::http" && record.level == spdlog::level::err &&
        record.message == "error trying to connect: Connection refused, source: system error 111") {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// An abandoned attempt closes what it opened.
TEST(Http, AbandonedAttemptsLeaveNoDescriptor) {
  auto hang = start_peer(Peer::Hang, "hang");
  const auto before = testing_support::open_descriptors();
  auto result = run_awaitable(
      vmsdk::http::do_http_request("{}", hang.url, hang.url, true, settings()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::TimeoutError);
  // The peer lives in this process and holds its side of each abandoned connection open.
  EXPECT_EQ(testing_support::open_descriptors(), before + hang.server->connection_count());
}

struct JsonCase {
  const char* name;
  std::string text;
  bool ok;
  const char* error_contains;  // for failures
  const char* must_not_contain;
};

class JsonReader : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonReader, AcceptsOneValueWithinLimits) {
  const auto& c = GetParam();
  auto result = vmsdk::http::parse_json(c.text, 64);
  ASSERT_EQ(result.has_value(), c.ok) << (result ? result->dump() : result.error());
  if (!c.ok) {
    EXPECT_NE(result.error().find(c.error_contains), std::string::npos) << result.error();
    if (*c.must_not_contain != '\0') {
      EXPECT_EQ(result.error().find(c.must_not_contain), std::string::npos) << result.error();
    }
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Http, JsonReader,
    ::testing::Values(
        JsonCase{"object", "{\"ok\":true}", true, "", ""},
        JsonCase{"array", "[1,2]", true, "", ""}, JsonCase{"string", "\"s\"", true, "", ""},
        JsonCase{"number", "42", true, "", ""}, JsonCase{"null", "null", true, "", ""},
        JsonCase{"white_space_around", " \n\t{} \r\n", true, "", ""},
        JsonCase{"depth_64", nested(64), true, "", ""},
        JsonCase{"empty", "", false, "line 1, column 1", "json.exception"},
        JsonCase{"html", "<html>secret page</html>", false, "line 1, column 1", "secret"},
        JsonCase{"truncated_string", "{\"key\":\"sessionkey", false, "line 1", "sessionkey"},
        JsonCase{"trailing_text", "{} {}", false, "expected end of input", "json.exception"},
        JsonCase{"depth_65", nested(65), false, "nesting deeper than 64 levels", ""},
        JsonCase{"deep_hostile", nested(100000), false, "nesting deeper", ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
