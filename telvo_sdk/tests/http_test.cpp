// The account API's HTTP layer against real HTTPS servers on loopback: the primary/fallback
// schedule as a table of server behaviours, what goes on the wire, which certificates are
// trusted, the JSON reader's limits, and the log lines. An attempt runs out only when its test
// fires its deadline, once the server has seen the request; http_slow_test runs the real timers.
#include "http/http.hpp"
#include "http/roots.hpp"

#include "telvo_protocol/api/client/requests.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/account_api.hpp"
#include "testing/process.hpp"
#include "testing/dns_server.hpp"
#include "testing/https_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::HttpsServer;
using testing_support::HttpsServerConfig;
using testing_support::ManualDeadlines;
using testing_support::run_awaitable;
using testing_support::TestCa;
using vmsdk::http::ErrorKind;
using vmsdk::http::HttpSettings;
using Clock = std::chrono::steady_clock;

// The time limit handed to a test's attempt deadlines; nothing waits it out.
constexpr auto kAttempt = 600ms;
// The real time limits of calls whose tests fire nothing: only a hang guard, never reached.
constexpr auto kHangGuard = 20s;
// How late a slow server answers: not long, but long enough that the client has to wait.
constexpr auto kSlowReply = 150ms;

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
  s.attempt_timeout = kHangGuard;
  // Host names in these tests never reach a real resolver.
  s.resolver.fallback_dns = {};
  s.resolver.final_try_dns = {};
  s.resolver.resolv_conf = "/nonexistent/resolv.conf";
  s.resolver.default_addr = "127.0.0.1:443";
  s.resolver.exchange_timeout = kHangGuard;
  return s;
}

// Attempts that run out when `attempts` is fired, and only then.
HttpSettings settings(const ManualDeadlines& attempts) {
  auto s = settings();
  s.attempt_timeout = kAttempt;
  s.attempt_deadline = attempts.hook();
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
  SlowJson,   // JSON after kSlowReply
  Hang,       // never answers; the attempt in progress runs out once the request is in
  HangFirst,  // the same for its first request; JSON for the later ones
  Refused,    // nothing listens on the port
  WrongName,  // a certificate for another name
  Untrusted,  // a self-signed certificate
};

struct RunningPeer {
  std::unique_ptr<HttpsServer> server;
  std::string url;
  std::size_t posts() const { return server ? server->request_count() : 0; }
};

// `attempts`: the deadlines a hanging peer fires.
RunningPeer start_peer(Peer peer, const std::string& name,
                       const ManualDeadlines& attempts = ManualDeadlines()) {
  auto certificate = good_certificate();
  if (peer == Peer::WrongName) certificate = ca().issue({"other.example"}, {"127.0.0.2"});
  if (peer == Peer::Untrusted) certificate = TestCa::self_signed({"localhost"}, {"127.0.0.1"});
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  auto handler = [peer, name, attempts, seen](const testing_support::HttpRequestRecord&) {
    const std::string body = json{{"from", name}}.dump();
    const bool first = seen->fetch_add(1) == 0;
    switch (peer) {
      case Peer::Json500: return HttpReply::json(body, 500);
      case Peer::Html: return HttpReply::html("<html><body>busy</body></html>", 502);
      case Peer::Truncated: return HttpReply::json("[1,2");
      case Peer::Empty: return HttpReply::json("");
      case Peer::Number: return HttpReply::json("42");
      case Peer::SlowJson: {
        auto reply = HttpReply::json(body);
        reply.delay = kSlowReply;
        return reply;
      }
      case Peer::HangFirst:
        if (!first) return HttpReply::json(body);
        [[fallthrough]];
      case Peer::Hang:
        attempts.fire();
        return HttpReply::hang();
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
  // Attempts made, and how many of them ran out.
  std::size_t attempts;
  std::size_t run_out;
  // A slow answer is waited for: the call lasts at least this long.
  std::chrono::milliseconds at_least{0};
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, OutcomePostsAndAttempts) {
  const auto& c = GetParam();
  ManualDeadlines attempts;
  auto primary = start_peer(c.primary, "primary", attempts);
  auto fallback = start_peer(c.fallback, "fallback", attempts);

  const auto start = Clock::now();
  auto result = run_awaitable(vmsdk::http::do_http_request(R"({"action":"auth"})", primary.url,
                                                           fallback.url, true, settings(attempts)));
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
  // Each attempt gets the whole time limit, and none ran out but those the servers ended.
  EXPECT_EQ(attempts.limits(), std::vector<std::chrono::milliseconds>(c.attempts, kAttempt));
  EXPECT_EQ(attempts.fired(), c.run_out);
  EXPECT_EQ(attempts.guard_expired(), 0u);
  EXPECT_GE(elapsed, c.at_least);
}

const json kPrimary = {{"from", "primary"}};
const json kFallback = {{"from", "fallback"}};

INSTANTIATE_TEST_SUITE_P(
    Http, Schedule,
    ::testing::Values(
        ScheduleCase{"primary_json", Peer::Json, Peer::Json, kPrimary, {}, "", 1, 0, 1, 0},
        ScheduleCase{"status_ignored", Peer::Json500, Peer::Json, kPrimary, {}, "", 1, 0, 1, 0},
        ScheduleCase{"bare_number", Peer::Number, Peer::Json, json(42), {}, "", 1, 0, 1, 0},
        ScheduleCase{"html_then_fallback", Peer::Html, Peer::Json, kFallback, {}, "", 1, 1, 1, 0},
        ScheduleCase{"empty_then_fallback", Peer::Empty, Peer::Json, kFallback, {}, "", 1, 1, 1,
                     0},
        ScheduleCase{"both_not_json", Peer::Html, Peer::Truncated, {}, ErrorKind::JsonError,
                     "expected ']'", 1, 1, 1, 0},
        ScheduleCase{"refused_then_fallback", Peer::Refused, Peer::Json, kFallback, {}, "", 0, 1,
                     1, 0},
        ScheduleCase{"wrong_name_then_fallback", Peer::WrongName, Peer::Json, kFallback, {}, "", 0,
                     1, 1, 0},
        ScheduleCase{"untrusted_then_fallback", Peer::Untrusted, Peer::Json, kFallback, {}, "", 0,
                     1, 1, 0},
        ScheduleCase{"both_refused", Peer::Refused, Peer::Refused, {}, ErrorKind::RequestError,
                     "error trying to connect", 0, 0, 1, 0},
        ScheduleCase{"fallback_html_is_final", Peer::Refused, Peer::Html, {}, ErrorKind::JsonError,
                     "line 1, column 1", 0, 1, 1, 0},
        ScheduleCase{"primary_in_time", Peer::SlowJson, Peer::Json, kPrimary, {}, "", 1, 0, 1, 0,
                     kSlowReply},
        ScheduleCase{"primary_hangs", Peer::Hang, Peer::Json, kFallback, {}, "", 1, 1, 2, 1},
        ScheduleCase{"both_hang", Peer::Hang, Peer::Hang, {}, ErrorKind::TimeoutError, "Timeout!",
                     1, 1, 2, 2},
        // The fallback's first request is still open when the first attempt runs out.
        ScheduleCase{"second_attempt_posts_again", Peer::Html, Peer::HangFirst, kFallback, {}, "",
                     1, 2, 2, 1},
        ScheduleCase{"fallback_hangs_twice", Peer::Html, Peer::Hang, {}, ErrorKind::TimeoutError,
                     "Timeout!", 1, 2, 2, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Every POST signed anew

using testing_support::AccountApi;
using testing_support::ApiOperation;
using testing_support::ApiRequest;

// The account API peer, refusing a nonce it has seen as the service does.
std::unique_ptr<AccountApi> nonce_checking_peer() {
  testing_support::AccountApiConfig config;
  config.ca = &ca();
  config.refuse_repeated_nonces = true;
  auto started = AccountApi::start(std::move(config));
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return started ? std::move(*started) : nullptr;
}

// getCodes bodies (no account needed), each with a fresh nonce; counts the bodies made.
vmsdk::http::BodyMaker error_codes_bodies(std::shared_ptr<std::atomic<int>> made) {
  return [made]() -> telvo_protocol::expected<std::string, std::string> {
    ++*made;
    return telvo_protocol::api::client::ErrorCodes::en_lan("linux", "udid-h1").sign_data();
  };
}

// The primary's reply is lost after the service has read the request (and spent its nonce); the
// fallback is the same service. Only a body signed anew gets through.
TEST(HttpSignedAnew, AReplyLostOnThePrimaryIsTakenFromTheFallback) {
  const struct {
    const char* name;
    bool fresh_bodies;
    json reply_ok;
    const char* code;
  } rows[] = {
      {"a body of its own for each POST", true, true, ""},
      {"the same body again", false, false, "DUPLICATED NONCE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = nonce_checking_peer();
    ASSERT_TRUE(peer);
    peer->script(ApiOperation::GetCodes, testing_support::closing(), 1);
    const auto s = settings();
    auto made = std::make_shared<std::atomic<int>>(0);
    auto maker = error_codes_bodies(made);
    auto result = row.fresh_bodies
                      ? run_awaitable(vmsdk::http::do_http_request(maker, peer->url(), peer->url(), true, s))
                      : run_awaitable(vmsdk::http::do_http_request(*maker(), peer->url(), peer->url(), true, s));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->value("ok", json()), row.reply_ok) << result->dump();
    EXPECT_EQ(result->value("code", ""), row.code);
    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].reply.action, HttpReply::Action::Close);
    EXPECT_EQ(requests[1].repeated_nonce, !row.fresh_bodies);
    EXPECT_EQ(made->load(), row.fresh_bodies ? 2 : 1);
  }
}

// Primary, fallback and the second attempt: three POSTs of one call, no two with the same nonce
// or sign, each sign good for its own body.
TEST(HttpSignedAnew, EveryPostOfACallHasItsOwnNonceAndSign) {
  ManualDeadlines attempts;
  auto peer = nonce_checking_peer();
  ASSERT_TRUE(peer);
  peer->script(ApiOperation::GetCodes, testing_support::closing(), 1);
  peer->script(
      ApiOperation::GetCodes,
      [attempts](const ApiRequest&) {
        attempts.fire();
        return HttpReply::hang();
      },
      1);
  auto made = std::make_shared<std::atomic<int>>(0);
  auto result = run_awaitable(
      vmsdk::http::do_http_request(error_codes_bodies(made), peer->url(), peer->url(), true, settings(attempts)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->value("ok", false), true) << result->dump();
  EXPECT_EQ(attempts.fired(), 1u);
  EXPECT_EQ(made->load(), 3);
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> nonces;
  std::set<std::string> signs;
  std::set<std::string> bodies;
  for (const auto& request : requests) {
    EXPECT_TRUE(request.sign_ok);
    EXPECT_FALSE(request.repeated_nonce);
    nonces.insert(request.text("nonce"));
    signs.insert(request.text("sign"));
    bodies.insert(request.http.body);
  }
  EXPECT_EQ(nonces.size(), 3u);
  EXPECT_EQ(signs.size(), 3u);
  EXPECT_EQ(bodies.size(), 3u);
}

// A body that cannot be made fails its own POST like a transport failure: logged with its place
// in the call, and the next POST is still tried with a body made for it.
TEST(HttpSignedAnew, ABodyThatCannotBeMadeFailsItsPost) {
  const struct {
    const char* name;
    int failures;  // the first this many bodies fail
    const char* why;
    bool succeeds;
    std::size_t posts;
    std::vector<std::string> lines;
  } rows[] = {
      {"the first fails",
       1,
       "public_key_from_pem error: no key",
       true,
       1,
       {"1 request body not built: public_key_from_pem error: no key"}},
      {"every one fails, without a reason",
       99,
       "",
       false,
       0,
       {"1 request body not built: signing failed", "2 request body not built: signing failed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = serve(good_certificate(), nullptr);
    auto calls = std::make_shared<int>(0);
    vmsdk::http::BodyMaker maker = [calls, &row]() -> telvo_protocol::expected<std::string, std::string> {
      if ((*calls)++ < row.failures) return telvo_protocol::make_unexpected(std::string(row.why));
      return std::string("{}");
    };
    telvo_protocol::log::ScopedCapture capture;
    auto result = run_awaitable(
        vmsdk::http::do_http_request(maker, server->url("127.0.0.1"), server->url("127.0.0.1"), true, settings()));
    EXPECT_EQ(result.has_value(), row.succeeds);
    if (!result) {
      EXPECT_EQ(result.error().display(), "RequestError: signing failed");
    }
    EXPECT_EQ(server->request_count(), row.posts);
    std::vector<std::string> lines;
    for (const auto& record : capture.sink().records()) {
      if (record.message.find("request body not built") != std::string::npos) {
        EXPECT_EQ(record.level, spdlog::level::err);
        lines.push_back(record.message);
      }
    }
    EXPECT_EQ(lines, row.lines);
  }
}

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
  s.resolver.default_addr = "127.0.0.9:443";  // nothing listens there: only the DNS answer can work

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

// What listens at one address the resolution chain gives.
enum class Behind {
  Api,      // the account API, with a certificate the trusted roots vouch for
  Portal,   // a TLS server whose certificate they do not (a captive portal's)
  Nothing,  // a closed port
  Silent,   // a listener that never answers the handshake
};

// Takes connections into its backlog and never reads them: a client's handshake waits forever.
class SilentListener {
 public:
  SilentListener(const std::string& address, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

struct CandidateCase {
  const char* name;
  Behind at_public;  // at the first public resolver's answer, 127.0.0.1
  Behind at_system;  // at the system nameserver's answer, 127.0.0.2
  bool succeeds;
  std::size_t portal_connections;
};

void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

// Every address the chain finds is tried in its order until a handshake proves the API: a
// connection refused, a certificate the roots do not vouch for or a handshake that never comes
// moves on to the next address, within the first attempt. The system's answer is held behind the
// public resolvers' (a long head start here), so a lying LAN resolver is never tried first.
TEST_P(Candidates, TheTrustedRootsDecideWhichAddressIsTheApi) {
  const auto& c = GetParam();
  auto public_dns = testing_support::DnsServer::start(
      {.address = "127.0.0.1", .script = [](const auto&) { return testing_support::DnsAnswer::a({"127.0.0.1"}); }});
  auto system_dns = testing_support::DnsServer::start(
      {.address = "127.0.0.6", .script = [](const auto&) { return testing_support::DnsAnswer::a({"127.0.0.2"}); }});
  ASSERT_TRUE(public_dns && system_dns);

  // Both addresses on one port, since the URL's port is the one connected to.
  std::vector<std::unique_ptr<HttpsServer>> servers;
  std::vector<std::unique_ptr<SilentListener>> silent;
  std::uint16_t port = 0;
  const auto place = [&](Behind behind, const std::string& address) -> HttpsServer* {
    HttpsServerConfig config;
    config.address = address;
    config.port = port;
    if (behind == Behind::Api) config.certificate = ca().issue({"api.test"});
    if (behind == Behind::Portal) config.certificate = TestCa::self_signed({"api.test"}, {});
    if (behind == Behind::Silent) {
      silent.push_back(std::make_unique<SilentListener>(address, port));
      EXPECT_TRUE(silent.back()->listening());
      return nullptr;
    }
    if (behind == Behind::Nothing) return nullptr;
    servers.push_back(HttpsServer::start(std::move(config)));
    return servers.back().get();
  };
  // The first server takes an ephemeral port that the other then shares.
  const bool public_first = c.at_public == Behind::Api || c.at_public == Behind::Portal;
  HttpsServer* at_public = nullptr;
  HttpsServer* at_system = nullptr;
  if (public_first) {
    at_public = place(c.at_public, "127.0.0.1");
    ASSERT_TRUE(at_public);
    port = at_public->port();
    at_system = place(c.at_system, "127.0.0.2");
  } else {
    at_system = place(c.at_system, "127.0.0.2");
    ASSERT_TRUE(at_system);
    port = at_system->port();
    at_public = place(c.at_public, "127.0.0.1");
  }
  const auto portal_connections = [&] {
    std::size_t n = 0;
    if (c.at_public == Behind::Portal) n += at_public->connection_count();
    if (c.at_system == Behind::Portal) n += at_system->connection_count();
    return n;
  };

  ManualDeadlines attempts;
  auto s = settings(attempts);
  s.resolver.fallback_dns = {public_dns->address()};
  s.resolver.resolv_conf = testing_support::write_temp_file("resolv.conf", "nameserver 127.0.0.6\n");
  s.resolver.nameserver_port = system_dns->port();
  s.resolver.system_head_start = kHangGuard;
  s.resolver.default_addr = "127.0.0.1:443";  // found already: nothing more to try
  const std::string url = "https://api.test:" + std::to_string(port) + "/aaa/";
  auto result = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
  EXPECT_EQ(attempts.started(), 1u);
  EXPECT_EQ(attempts.fired(), 0u);
  EXPECT_EQ(result.has_value(), c.succeeds) << (result ? result->dump() : result.error().display());
  if (!result) {
    EXPECT_EQ(result.error().kind, ErrorKind::RequestError);
  }
  EXPECT_EQ(portal_connections(), c.portal_connections);
  for (const auto& server : servers) {
    const bool api = server.get() == (c.at_public == Behind::Api ? at_public : at_system);
    EXPECT_EQ(server->request_count(), api && c.succeeds ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Http, Candidates,
    ::testing::Values(CandidateCase{"public_answer_before_a_lying_lan", Behind::Api, Behind::Portal, true, 0},
                      CandidateCase{"portal_at_the_public_answer", Behind::Portal, Behind::Api, true, 1},
                      CandidateCase{"closed_port_at_the_public_answer", Behind::Nothing, Behind::Api, true, 0},
                      CandidateCase{"silent_listener_at_the_public_answer", Behind::Silent, Behind::Api, true, 0},
                      // The primary's two addresses, then the fallback URL's same two.
                      CandidateCase{"portals_everywhere", Behind::Portal, Behind::Portal, false, 4}),
    [](const auto& p) { return std::string(p.param.name); });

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

// A certificate that names another host or chains to no trusted root is refused at once: within
// the first attempt, which never runs out.
TEST_P(Refused, CertificateIsRefusedAtOnce) {
  const auto& c = GetParam();
  auto server = serve(c.wrong_name ? ca().issue({"other.example"}, {"127.0.0.2"})
                                   : TestCa::self_signed({"localhost"}, {"127.0.0.1"}),
                      nullptr);
  telvo_protocol::log::ScopedCapture capture;
  ManualDeadlines attempts;
  auto result = run_awaitable(vmsdk::http::do_http_request(
      "{}", server->url("127.0.0.1"), server->url("127.0.0.1"), true, settings(attempts)));
  EXPECT_EQ(attempts.started(), 1u);
  EXPECT_EQ(attempts.guard_expired(), 0u);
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

// A directory of the test's own, for files it makes later.
std::filesystem::path temp_dir() {
  return std::filesystem::path(testing_support::write_temp_file("unused", "")).parent_path();
}

struct UnusableCaCase {
  const char* name;
  std::optional<std::string> text;  // absent: no file
  const char* error;
};

class UnusableCaFile : public ::testing::TestWithParam<UnusableCaCase> {};

// A CA file that gives no root fails every POST the same way (a failure is not remembered), and
// the first POST after the certificates appear trusts them.
TEST_P(UnusableCaFile, FailsUntilItHoldsCertificates) {
  const auto& c = GetParam();
  auto server = serve(good_certificate(), nullptr);
  const auto path = (temp_dir() / "ca.pem").string();
  if (c.text) std::ofstream(path) << *c.text;
  auto s = settings();
  s.ca_file = path;
  const auto url = server->url("127.0.0.1");
  std::string error = c.error;
  if (auto at = error.find("PATH"); at != std::string::npos) error.replace(at, 4, path);
  for (int i = 0; i < 2; ++i) {
    auto refused = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "RequestError: " + error);
  }
  std::ofstream(path, std::ios::trunc) << ca().ca_pem();
  auto trusted = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
  EXPECT_TRUE(trusted) << trusted.error().display();
  EXPECT_EQ(server->request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Http, UnusableCaFile,
    ::testing::Values(UnusableCaCase{"missing", std::nullopt, "trust roots PATH can't be read"},
                      UnusableCaCase{"empty", "", "no trust root certificate is available"},
                      UnusableCaCase{"not_pem", "not a certificate\n",
                                     "no trust root certificate is available"}),
    [](const auto& p) { return std::string(p.param.name); });

// The file is read at the first POST and not again: after it is gone, its roots are still the
// ones trusted (and nothing else is).
TEST(Http, CaFileIsReadOnce) {
  auto server = serve(good_certificate(), nullptr);
  auto untrusted = serve(TestCa::self_signed({"localhost"}, {"127.0.0.1"}), nullptr);
  auto s = settings();
  s.ca_file = testing_support::write_temp_file("ca.pem", ca().ca_pem());
  const auto url = server->url("127.0.0.1");
  auto first = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(std::filesystem::remove(s.ca_file));
  for (int i = 0; i < 2; ++i) {
    auto again = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
    EXPECT_TRUE(again) << again.error().display();
  }
  EXPECT_EQ(server->request_count(), 3u);
  const auto other = untrusted->url("127.0.0.1");
  auto refused = run_awaitable(vmsdk::http::do_http_request("{}", other, other, true, s));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("certificate verify failed"), std::string::npos)
      << refused.error().text;
}

// Every handshake trusts the same certificates, read once from the file, whichever thread it
// runs on (the SDK's worker threads, one account thread per SDK object): the ThreadSanitizer
// run of this case sees whether verifying on several threads at once writes to them.
TEST(Http, ConcurrentHandshakesShareTheRoots) {
  auto server = serve(good_certificate(), nullptr);
  auto s = settings();
  // A version of the file no POST has read yet, so its certificates are fresh.
  s.ca_file = testing_support::write_temp_file("ca.pem", ca().ca_pem());
  const auto url = server->url("127.0.0.1");
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto result = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
      if (result) succeeded.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kThreads);
  EXPECT_EQ(server->request_count(), static_cast<std::size_t>(kThreads));
}

TEST(Http, CaFileWrittenAgainWithOtherRootsIsReadAgain) {
  // A peer that makes a new CA at each start writes it over the same path.
  const TestCa other;
  auto server = serve(other.issue({"localhost"}, {"127.0.0.1"}), nullptr);
  auto s = settings();
  s.ca_file = testing_support::write_temp_file("ca.pem", ca().ca_pem());
  const auto url = server->url("127.0.0.1");
  auto before = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().text.find("certificate verify failed"), std::string::npos) << before.error().text;
  {
    std::ofstream out(s.ca_file, std::ios::trunc);
    out << other.ca_pem();
  }
  auto after = run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
  EXPECT_TRUE(after) << after.error().display();
}

// This process's descriptors that a spawned program would inherit.
std::set<int> inheritable_descriptors() {
  std::set<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.insert(fd);
  }
  return found;
}

std::set<int> new_ones(const std::set<int>& now, const std::set<int>& before) {
  std::set<int> added;
  for (int fd : now)
    if (!before.count(fd)) added.insert(fd);
  return added;
}

// The CA file is a FIFO here, so the client holds it open (blocked on it) until the test writes
// the certificates: meanwhile the test looks at the descriptor. Nothing opened for the POST may
// be inherited by a program spawned meanwhile, the CA file included.
TEST(Http, CaFileIsOpenedCloseOnExec) {
  std::mutex mutex;
  std::vector<std::set<int>> during_request;
  auto server = serve(good_certificate(), [&](const auto&) {
    std::lock_guard lock(mutex);
    during_request.push_back(inheritable_descriptors());
    return HttpReply::json("{}");
  });
  const auto fifo = (temp_dir() / "ca.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct stat fifo_stat {};
  ASSERT_EQ(::stat(fifo.c_str(), &fifo_stat), 0);
  auto s = settings();
  s.ca_file = fifo;
  const auto url = server->url("127.0.0.1");
  const auto before = inheritable_descriptors();

  auto call = std::async(std::launch::async, [&] {
    return run_awaitable(vmsdk::http::do_http_request("{}", url, url, true, s));
  });
  // A writer can open without blocking once the client is opening the FIFO to read.
  int writer = -1;
  testing_support::wait_until([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
  std::optional<int> reader;
  bool reader_cloexec = false;
  std::set<int> while_open;
  if (writer >= 0) {
    testing_support::wait_until([&] {
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat st {};
        if (fd == writer || ::fstat(fd, &st) != 0) continue;
        if (st.st_dev == fifo_stat.st_dev && st.st_ino == fifo_stat.st_ino) {
          reader = fd;
          reader_cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
          while_open = inheritable_descriptors();
          return true;
        }
      }
      return false;
    });
  }
  if (writer >= 0) {
    ::fcntl(writer, F_SETFL, 0);
    const std::string pem = ca().ca_pem();
    std::size_t written = 0;
    while (written < pem.size()) {
      const ssize_t n = ::write(writer, pem.data() + written, pem.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(writer);
  }
  auto result = call.get();

  ASSERT_GE(writer, 0) << "the client never opened the CA file";
  ASSERT_TRUE(reader) << "the client's descriptor of the CA file was not found";
  EXPECT_TRUE(reader_cloexec) << "the CA file is open without close-on-exec";
  EXPECT_EQ(new_ones(while_open, before), std::set<int>{});
  ASSERT_TRUE(result) << result.error().display();
  std::lock_guard lock(mutex);
  ASSERT_EQ(during_request.size(), 1u);
  EXPECT_EQ(new_ones(during_request[0], before), std::set<int>{});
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
  // The real timers, not a test's hooks.
  EXPECT_FALSE(plain.attempt_deadline);
  EXPECT_FALSE(plain.resolver.exchange_deadline);
  EXPECT_EQ(plain.resolver.fallback_dns, (std::vector<std::string>{"119.29.29.29:53", "223.5.5.5:53"}));
  EXPECT_EQ(plain.resolver.final_try_dns, (std::vector<std::string>{"8.8.8.8:53", "1.1.1.1:53"}));
  EXPECT_EQ(plain.resolver.resolv_conf, "/etc/resolv.conf");
  EXPECT_EQ(plain.resolver.exchange_timeout, 1000ms);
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

// Each unusable URL names its own fault, and the text reaches the caller and the log as it is.
TEST(Http, UnusableUrlNamesItsFault) {
  struct Case {
    const char* url;
    const char* fault;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/aaa/", "scheme ftp is neither https nor http"},
      {"https:///aaa/", "the URL has no host"},
      {"https://[v1.x]/aaa/", "the URL has no usable host"},
      {"https://127.0.0.1:0/aaa/", "the URL's port is not usable"},
      {"https://127.0.0.1:/aaa/", "the URL's port is not usable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    telvo_protocol::log::ScopedCapture capture;
    auto result = run_awaitable(vmsdk::http::do_http_request("{}", c.url, c.url, true, settings()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), std::string("RequestError: Request builder error: ") + c.fault);
    EXPECT_TRUE(capture.sink().contains(std::string("1 Request builder error: ") + c.fault));
    EXPECT_TRUE(capture.sink().contains(std::string("2 Request builder error: ") + c.fault));
  }
}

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
  ManualDeadlines attempts;
  auto hang = start_peer(Peer::Hang, "hang", attempts);
  const auto before = testing_support::open_descriptors();
  auto result = run_awaitable(
      vmsdk::http::do_http_request("{}", hang.url, hang.url, true, settings(attempts)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::TimeoutError);
  EXPECT_EQ(attempts.fired(), 2u);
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
        // The token the reader stopped at is a piece of a string, which may spell anything the
        // reader's own message says after it.
        JsonCase{"expected_inside_string", "{\"key\":\"ab; expected sessionkey", false, "missing closing quote",
                 "sessionkey"},
        JsonCase{"expected_inside_key", "{\"ab'; expected sessionkey", false, "expected string literal",
                 "sessionkey"},
        JsonCase{"trailing_text", "{} {}", false, "expected end of input", "json.exception"},
        JsonCase{"depth_65", nested(65), false, "nesting deeper than 64 levels", ""},
        JsonCase{"deep_hostile", nested(100000), false, "nesting deeper", ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
