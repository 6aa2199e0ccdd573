// The account API's POST over HTTPS: URLs, trust roots, one exchange, primary and fallback, time limits.
#include "http/http.hpp"

#include "errors.hpp"
#include "http/roots.hpp"
#include "common/cloexec_socket.hpp"
#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/openssl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vmsdk::http {

std::string Error::display() const {
  static constexpr auto kPrefixes =
      std::to_array<std::string_view>({"RequestError: ", "JsonError: ", "TimeoutError: "});
  std::string out(telvo_protocol::enum_text::text(kPrefixes, kind, ""));
  out += text;
  return out;
}

HttpSettings HttpSettings::from_environment() {
  HttpSettings settings;
  auto apply = [](const char* name, std::string& field) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') field = value;
  };
  apply("VMSDK_API_URL", settings.primary_url);
  apply("VMSDK_API_FALLBACK_URL", settings.fallback_url);
  apply("VMSDK_CA_FILE", settings.ca_file);
  return settings;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using json = nlohmann::json;
using telvo_protocol::unexpected;
template <class T>
using Result = telvo_protocol::expected<T, Error>;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk::http");
  return l;
}

Error request_error(std::string text) { return {ErrorKind::RequestError, std::move(text)}; }

// ---- URLs ------------------------------------------------------------------------------------

struct Target {
  bool tls = true;
  std::string host;  // a name, or an address without brackets
  std::optional<asio::ip::address> ip;
  std::uint16_t port = 443;
  std::string host_header;
  std::string request_target;
};

telvo_protocol::expected<Target, vmsdk::Error> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return unexpected(vmsdk::Error::invalid_url(parsed.error().message()));
  const auto& u = *parsed;
  Target target;
  if (u.scheme_id() == boost::urls::scheme::https) {
    target.tls = true;
  } else if (u.scheme_id() == boost::urls::scheme::http) {
    target.tls = false;
  } else {
    return unexpected(vmsdk::Error::unsupported_scheme(std::string(u.scheme())));
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      target.ip = asio::ip::address_v4(u.host_ipv4_address().to_bytes());
      break;
    case boost::urls::host_type::ipv6:
      target.ip = asio::ip::address_v6(u.host_ipv6_address().to_bytes());
      break;
    case boost::urls::host_type::name:
      target.host = u.host_name();
      break;
    default:
      return unexpected(vmsdk::Error::unusable_host());
  }
  if (target.ip) target.host = target.ip->to_string();
  if (target.host.empty()) return unexpected(vmsdk::Error::missing_host());
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return unexpected(vmsdk::Error::unusable_port());
    target.port = u.port_number();
  } else {
    target.port = target.tls ? 443 : 80;
  }
  target.host_header = std::string(u.encoded_host_and_port());
  target.request_target = std::string(u.encoded_target());
  if (target.request_target.empty()) target.request_target = "/";
  return target;
}

// ---- Trust roots -----------------------------------------------------------------------------

using Certificates = std::vector<telvo_protocol::ossl::X509Ptr>;

Certificates read_pem_certificates(BIO* bio) {
  Certificates certificates;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The roots are shared by every handshake, on whatever threads they run. OpenSSL fills a
    // certificate's cached extensions on first use, and a verification on another thread reads
    // them without the certificate's lock, so they are filled here, before any sharing.
    X509_check_purpose(cert, -1, 0);
    certificates.emplace_back(cert);
  }
  telvo_protocol::ossl::clear_errors();  // the end of the text reads as an error
  return certificates;
}

// Parsed once: the certificates are immutable and reference-counted, so each POST's own store
// takes references to them instead of parsing a few hundred kilobytes again.
const Certificates& builtin_certificates() {
  static const Certificates certificates = [] {
    const auto pem = builtin_roots_pem();
    telvo_protocol::ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return bio ? read_pem_certificates(bio.get()) : Certificates{};
  }();
  return certificates;
}

// Which file a path names, and which version of it: enough to tell a rewritten or replaced file
// from the one that was read, without opening it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A CA file's certificates, read once per version of the file: every open is a descriptor that a
// spawn on another thread could inherit, and a bundle is worth parsing once. A file replaced or
// rewritten since is read again; one that has gone since keeps serving what was read from it.
// Only a read that found certificates is kept, so a file missing (or empty) at its first POST is
// tried again at the next.
telvo_protocol::expected<std::shared_ptr<const Certificates>, std::string> file_certificates(
    const std::string& path) {
  struct Read {
    FileIdentity identity;
    std::shared_ptr<const Certificates> certificates;
  };
  static std::mutex mutex;
  static std::map<std::string, Read> cache;
  // Held across the read, so that POSTs racing to the first read of a path read it once.
  std::lock_guard lock(mutex);
  const auto identity = identity_of(path);
  if (auto found = cache.find(path); found != cache.end()) {
    if (!identity || *identity == found->second.identity) return found->second.certificates;
  }
  std::FILE* file = std::fopen(path.c_str(), "re");
  telvo_protocol::ossl::BioPtr bio(file ? BIO_new_fp(file, BIO_CLOSE) : nullptr);
  if (!bio) {
    if (file) std::fclose(file);
    telvo_protocol::ossl::clear_errors();
    return unexpected(fmt::format("trust roots {} can't be read", path));
  }
  auto certificates = std::make_shared<const Certificates>(read_pem_certificates(bio.get()));
  if (!certificates->empty() && identity) cache.insert_or_assign(path, Read{*identity, certificates});
  return certificates;
}

telvo_protocol::expected<std::unique_ptr<ssl::context>, std::string> make_tls_context(
    const HttpSettings& settings) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return unexpected("TLS set-up failed: " + telvo_protocol::ossl::error_text());
  }
  context->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(native);

  std::shared_ptr<const Certificates> from_file;
  const Certificates* roots = &builtin_certificates();
  if (!settings.ca_file.empty()) {
    auto read = file_certificates(settings.ca_file);
    if (!read) return unexpected(std::move(read.error()));
    from_file = std::move(*read);
    roots = from_file.get();
  }
  if (roots->empty()) return unexpected(std::string("no trust root certificate is available"));
  for (const auto& cert : *roots) {
    // A duplicate is harmless; any other failure leaves the store without that root, which can
    // only make verification stricter.
    X509_STORE_add_cert(store, cert.get());
  }
  telvo_protocol::ossl::clear_errors();
  return context;
}

// ---- One exchange ----------------------------------------------------------------------------

std::string cause_of(const boost::system::error_code& ec) {
  if (!ec) return "none";
  return fmt::format("{} error {}", ec.category().name(), ec.value());
}

// A failure up to the response head: logged with its cause.
Error logged_failure(const std::string& description, const boost::system::error_code& ec) {
  logger().error("{}, source: {}", description, cause_of(ec));
  return request_error(description);
}

std::string handshake_failure(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = "TLS handshake failed: " + ec.message();
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  }
  return text;
}

template <class Stream>
asio::awaitable<Result<std::string>> round_trip(Stream& stream, const Target& target,
                                                std::string body, const HttpSettings& settings) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target.request_target, 11};
  request.set(bhttp::field::host, target.host_header);
  request.body() = std::move(body);
  request.prepare_payload();

  if (auto [ec, n] = co_await bhttp::async_write(stream, request, tuple_awaitable); ec) {
    co_return unexpected(logged_failure("error sending request: " + ec.message(), ec));
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(settings.body_limit);
  if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
      ec) {
    co_return unexpected(logged_failure("error reading response head: " + ec.message(), ec));
  }
  if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable); ec) {
    co_return unexpected(request_error("error reading response body: " + ec.message()));
  }
  co_return std::move(parser.get().body());
}

// A connection to the API: the socket, and over it the TLS stream of an https URL.
struct Connection {
  std::unique_ptr<tcp::socket> socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
};

// One candidate address: TCP connect, then the TLS handshake, whose check of the certificate
// against the trusted roots and the URL's host is what tells the API from whoever else answers
// at an address (a captive portal, a lying resolver's pick).
asio::awaitable<Result<Connection>> connect_to(tcp::endpoint endpoint, const Target& target,
                                               std::shared_ptr<ssl::context> context) {
  // The executor is fetched on a statement of its own: g++ 12 frees the temporaries of an
  // initializer holding a co_await before the coroutine is done with them.
  const auto executor = co_await asio::this_coro::executor;
  Connection connection;
  connection.socket = std::make_unique<tcp::socket>(executor);
  tcp::socket& socket = *connection.socket;
  if (auto ec = open_cloexec(socket, endpoint.protocol()); ec) {
    co_return unexpected(logged_failure("error trying to connect: " + ec.message(), ec));
  }
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::reuse_address(true), ignored);
  if (auto [ec] = co_await socket.async_connect(endpoint, tuple_awaitable); ec) {
    co_return unexpected(logged_failure("error trying to connect: " + ec.message(), ec));
  }
  if (!context) co_return std::move(connection);

  connection.tls = std::make_unique<ssl::stream<tcp::socket&>>(socket, *context);
  SSL* native = connection.tls->native_handle();
  if (target.ip) {
    // Certificates name addresses in their own entries, and a server name must not be an address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, target.host.c_str());
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(native, target.host.c_str());
  }
  if (auto [ec] = co_await connection.tls->async_handshake(ssl::stream_base::client, tuple_awaitable); ec) {
    co_return unexpected(logged_failure(handshake_failure(ec, native), ec));
  }
  co_return std::move(connection);
}

// The tries of one connection, shared with each try's task.
struct Tries {
  explicit Tries(std::shared_ptr<Candidates> c) : found(std::move(c)) {}
  std::shared_ptr<Candidates> found;
  std::list<asio::cancellation_signal> stops;
  std::size_t running = 0;
  std::optional<Connection> winner;
  // The first to fail is mostly the first candidate, the most trusted one: its reason is the
  // call's when every try fails (each one's is logged).
  std::optional<Error> first_failure;
};

// Connects to the candidates in the order they come, one at a time while each fails fast. A try
// still under way after `stagger` does not hold up the next candidate, which starts beside it (an
// address that drops everything never answers, and its connect would take the attempt's whole
// time); the first to complete its handshake is the connection, and the others are stopped.
// Returns only once every try has ended, so nothing it started outlives it.
asio::awaitable<Result<Connection>> connect_to_candidates(std::shared_ptr<Candidates> found, const Target& target,
                                                          std::shared_ptr<ssl::context> context,
                                                          std::chrono::milliseconds stagger) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  auto tries = std::make_shared<Tries>(found);
  std::optional<std::chrono::steady_clock::time_point> next_start;
  const auto given_up = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  for (;;) {
    if (tries->winner || given_up(co_await asio::this_coro::cancellation_state)) break;
    const auto now = std::chrono::steady_clock::now();
    const bool may_start = tries->running == 0 || (next_start && now >= *next_start);
    if (may_start) {
      if (const auto address = found->next()) {
        auto& stop = tries->stops.emplace_back();
        ++tries->running;
        next_start = now + stagger;
        asio::co_spawn(executor, connect_to(tcp::endpoint(*address, target.port), target, context),
                       asio::bind_cancellation_slot(stop.slot(), [tries](std::exception_ptr thrown,
                                                                          Result<Connection> connection) {
                         --tries->running;
                         if (thrown) {
                           if (!tries->first_failure) tries->first_failure = request_error("error trying to connect: cancelled");
                         } else if (!connection) {
                           if (!tries->first_failure) tries->first_failure = std::move(connection.error());
                         } else if (!tries->winner) {
                           tries->winner = std::move(*connection);
                         }
                         tries->found->wake();
                       }));
        continue;
      }
      if (found->finished() && tries->running == 0) break;
      found->ask_for_more();
      co_await found->wait();
      continue;
    }
    co_await found->wait(next_start);
  }
  for (auto& stop : tries->stops) stop.emit(asio::cancellation_type::terminal);
  while (tries->running > 0) co_await found->wait();
  if (tries->winner) co_return std::move(*tries->winner);
  if (tries->first_failure) co_return unexpected(std::move(*tries->first_failure));
  co_return unexpected(request_error("error trying to connect: cancelled"));
}

// The addresses a POST may connect to: the URL's own, the system resolver's (all of them, known
// at once), or the resolution chain's as it finds them.
asio::awaitable<Result<Connection>> connect(const Target& target, bool use_sdk_resolver,
                                            std::shared_ptr<ssl::context> context, const HttpSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto found = std::make_shared<Candidates>(executor);
  if (target.ip) {
    found->add(*target.ip);
    found->finish();
  } else if (!use_sdk_resolver) {
    tcp::resolver system(executor);
    auto [ec, results] = co_await system.async_resolve(target.host, std::to_string(target.port), tuple_awaitable);
    if (ec) co_return unexpected(logged_failure("dns error: " + ec.message(), ec));
    for (const auto& entry : results) found->add(entry.endpoint().address());
    found->finish();
  } else {
    auto outcome = co_await (connect_to_candidates(found, target, context, settings.connect_stagger) ||
                             find_candidates(target.host, settings.resolver, found));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return unexpected(request_error("error trying to connect: cancelled"));
  }
  co_return co_await connect_to_candidates(found, target, context, settings.connect_stagger);
}

// One POST and its reply body. Everything it opens belongs to this call alone.
asio::awaitable<Result<std::string>> exchange(const Target& target, std::string body,
                                              bool use_sdk_resolver, const HttpSettings& settings) {
  std::shared_ptr<ssl::context> context;
  if (target.tls) {
    auto made = make_tls_context(settings);
    if (!made) co_return unexpected(logged_failure(made.error(), {}));
    context = std::move(*made);
  }
  auto connection = co_await connect(target, use_sdk_resolver, context, settings);
  if (!connection) co_return unexpected(connection.error());
  if (connection->tls) co_return co_await round_trip(*connection->tls, target, std::move(body), settings);
  co_return co_await round_trip(*connection->socket, target, std::move(body), settings);
}

// One POST whose reply must be JSON, with a body made for it alone. `which` numbers the POST
// within the call for the log.
asio::awaitable<Result<json>> post_json(int which, const std::string& url, const BodyMaker& make_body,
                                        bool use_sdk_resolver, const HttpSettings& settings) {
  try {
    auto target = parse_target(url);
    if (!target) {
      logger().error("{} Request builder error: {}", which, target.error());
      co_return unexpected(request_error("Request builder error: " + to_string(target.error())));
    }
    auto body = make_body();
    if (!body) {
      std::string why = body.error().empty() ? std::string("signing failed") : std::move(body.error());
      logger().error("{} request body not built: {}", which, why);
      co_return unexpected(request_error(std::move(why)));
    }
    auto reply = co_await exchange(*target, std::move(*body), use_sdk_resolver, settings);
    if (!reply) co_return unexpected(reply.error());
    auto value = parse_json(*reply, settings.json_depth_limit);
    if (!value) co_return unexpected(Error{ErrorKind::JsonError, value.error()});
    co_return std::move(*value);
  } catch (const std::exception& e) {
    // Reached when the attempt's time runs out, or the whole call is given up, and its pending
    // operation is cancelled; the result is then dropped by the caller.
    co_return unexpected(request_error(e.what()));
  }
}

// The primary, and the fallback when the primary's reply is not JSON or the primary fails fast:
// a refused connection or a bad certificate on one server must not hide a working other one.
asio::awaitable<Result<json>> first_attempt(const BodyMaker& make_body, const std::string& url,
                                            const std::string& fallback_url, bool use_sdk_resolver,
                                            const HttpSettings& settings) {
  auto primary = co_await post_json(1, url, make_body, use_sdk_resolver, settings);
  if (primary) co_return primary;
  logger().warn("primary account API failed ({}), trying the fallback", primary.error().display());
  co_return co_await post_json(2, fallback_url, make_body, use_sdk_resolver, settings);
}

asio::awaitable<void> expire_after(std::chrono::milliseconds limit, Deadline deadline) {
  if (deadline) {
    co_await deadline(limit);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// `op`'s result, or nothing when `limit` runs out first (then `op` is cancelled where it stands
// and everything it opened is closed).
asio::awaitable<std::optional<Result<json>>> within(asio::awaitable<Result<json>> op,
                                                    std::chrono::milliseconds limit,
                                                    Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(op) || expire_after(limit, std::move(deadline)));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<json>> do_http_request(std::string body, std::string url, std::string fallback_url,
                                              bool use_sdk_resolver, HttpSettings settings) {
  BodyMaker same_body = [body = std::move(body)]() -> telvo_protocol::expected<std::string, std::string> {
    return body;
  };
  co_return co_await do_http_request(std::move(same_body), std::move(url), std::move(fallback_url), use_sdk_resolver,
                                     std::move(settings));
}

// The maker lives in this frame, which outlives every POST of the call, so the POSTs borrow it.
asio::awaitable<Result<json>> do_http_request(BodyMaker make_body, std::string url, std::string fallback_url,
                                              bool use_sdk_resolver, HttpSettings settings) {
  auto first = co_await within(first_attempt(make_body, url, fallback_url, use_sdk_resolver, settings),
                               settings.attempt_timeout, settings.attempt_deadline);
  if (first) co_return std::move(*first);
  auto second = co_await within(post_json(3, fallback_url, make_body, use_sdk_resolver, settings),
                                settings.attempt_timeout, settings.attempt_deadline);
  if (second) co_return std::move(*second);
  co_return unexpected(Error{ErrorKind::TimeoutError, "Timeout!"});
}

}  // namespace vmsdk::http
