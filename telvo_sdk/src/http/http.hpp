#pragma once
// The one way the SDK reaches the account API: POST a signed JSON body over HTTPS and read the
// reply as JSON. Two base URLs and two time-limited attempts; nothing is reused between POSTs
// (connection, TLS session and name are made anew), so a failed or changed route never sticks.
#include "http/bounded_json.hpp"
#include "http/resolver.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace vmsdk::http {

enum class ErrorKind {
  RequestError,  // a transport failure
  JsonError,     // the last reply of an attempt was not JSON
  TimeoutError,  // both attempts ran out of time
};
constexpr ErrorKind last_enumerator(ErrorKind) noexcept {
  return ErrorKind::TimeoutError;
}

struct Error {
  ErrorKind kind = ErrorKind::RequestError;
  std::string text;

  // "RequestError: …", "JsonError: …", "TimeoutError: Timeout!"
  std::string display() const;
  bool operator==(const Error&) const = default;
};

struct HttpSettings {
  std::string primary_url = "https://api.telvo.net/aaa/";
  std::string fallback_url = "https://api2.telvo.net/aaa/";
  // A PEM file whose certificates are the only trust roots; empty: the built-in roots. Read once
  // for every version of the file: a file written again is read again at the next POST.
  std::string ca_file;
  std::chrono::milliseconds attempt_timeout{3000};
  // How long a connection to one candidate address may go unfinished before the next candidate
  // is tried beside it.
  std::chrono::milliseconds connect_stagger{250};
  // Waits out each attempt's time in place of a steady timer of `attempt_timeout` (tests end an
  // attempt when their server has seen it); empty: that timer.
  Deadline attempt_deadline;
  // Largest reply body read, and deepest JSON nesting accepted.
  std::size_t body_limit = 4 * 1024 * 1024;
  int json_depth_limit = 64;
  ResolverSettings resolver;

  // The defaults with VMSDK_API_URL, VMSDK_API_FALLBACK_URL and VMSDK_CA_FILE applied.
  static HttpSettings from_environment();
};

// Makes the body of one POST. The account API refuses a nonce it has seen, so a POST whose reply
// was lost can only be repeated with a body signed anew: the maker is called once for every POST
// (primary, fallback, second attempt). Its failure text (empty: "signing failed") is that POST's
// RequestError. It runs on the thread of the coroutine, so it owns everything it reads.
using BodyMaker = std::function<telvo_protocol::expected<std::string, std::string>()>;

// POSTs `body` to `url`; a reply that is not JSON, or a transport failure, sends it to
// `fallback_url` within the same attempt. When the first attempt's time runs out, a second one
// POSTs to `fallback_url` alone. `use_sdk_resolver` selects the resolution chain over the
// system's resolver for host names. Every POST carries this same `body`.
boost::asio::awaitable<telvo_protocol::expected<nlohmann::json, Error>> do_http_request(
    std::string body, std::string url, std::string fallback_url, bool use_sdk_resolver,
    HttpSettings settings = HttpSettings::from_environment());

// The same schedule with a body of its own for each POST, made by `make_body` just before it.
boost::asio::awaitable<telvo_protocol::expected<nlohmann::json, Error>> do_http_request(
    BodyMaker make_body, std::string url, std::string fallback_url, bool use_sdk_resolver,
    HttpSettings settings = HttpSettings::from_environment());

}  // namespace vmsdk::http
