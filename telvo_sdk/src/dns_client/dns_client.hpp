#pragma once
// A small asynchronous DNS stub client: one A-record query, servers asked one after another over
// UDP (again over TCP when the reply is truncated), the first acceptable reply wins. Messages are
// built and parsed with ldns; ldns stays inside dns_client.cpp.
#include "dns_client/backend.hpp"
#include "dns_client/error.hpp"
#include "dns_client/system.hpp"
#include "dns_client/upstream_server.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vmsdk::dns_client {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kFlagQr = 0x8000;
inline constexpr std::uint16_t kFlagTc = 0x0200;
inline constexpr std::uint16_t kFlagRd = 0x0100;

// A question as replies are matched against it: the name in presentation form, lower-cased in
// ASCII, without the final dot ("example.com"; the root is "").
struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;

  bool operator==(const Question&) const = default;
};

// What the client takes from a parsed message.
struct ParsedMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;                             // the header's second 16-bit word
  std::optional<Question> question;                    // the first question, if any
  std::vector<boost::asio::ip::address_v4> a_records;  // A records of the answer section, in order
  std::size_t answer_count = 0;                        // records of the answer section, of every type
};

// The query for the A records of `name`: header with `id` and only RD set, one question (type A,
// class IN), no other records (no EDNS OPT). A name that cannot be encoded fails with the
// builder's message.
telvo_protocol::expected<Bytes, Error> build_a_query(std::string_view name, std::uint16_t id);

// Parses a whole message; a malformed one fails with the parser's message.
telvo_protocol::expected<ParsedMessage, Error> parse_message(std::span<const std::uint8_t> bytes);

// Whether a reply answers the query with `id` and `question`: same ID, and the same first
// question (names compared after ASCII lower-casing).
bool matches_query(const ParsedMessage& reply, std::uint16_t id, const Question& question);

// A random 16-bit value from the per-thread generator (query IDs).
std::uint16_t random_id();

class DNSClient {
 public:
  explicit DNSClient(std::vector<UpstreamServer> servers);

  // A client over the nameservers of `path`, asked on `port`. Logs either "Got DNS Upstream of
  // system: " and the list, or "got system dns upstream error: " and the failure.
  static telvo_protocol::expected<DNSClient, Error> new_with_system_resolvers(const std::string& path = kResolvConfPath,
                                                                              std::uint16_t port = kNameserverPort);

  void set_exchange_timeout(std::chrono::milliseconds timeout) { backend.exchange_timeout = timeout; }

  // The A records of `name` in random order; an empty list is a success.
  boost::asio::awaitable<telvo_protocol::expected<std::vector<boost::asio::ip::address_v4>, Error>> query_a_records(
      std::string name);

  // Sends a built query to the servers in turn; the first acceptable reply wins.
  boost::asio::awaitable<telvo_protocol::expected<ParsedMessage, Error>> query_from_parsed_query(Bytes query);

  // One server's exchange and the checks of its reply (ID and first question).
  boost::asio::awaitable<telvo_protocol::expected<ParsedMessage, Error>> send_query_to_upstream_server(
      UpstreamServer server, std::uint16_t id, Question question, Bytes query);

  std::vector<UpstreamServer> servers;
  AsyncBackend backend;
  boost::asio::ip::udp::endpoint local_v4_bind{boost::asio::ip::address_v4::any(), 0};
  boost::asio::ip::udp::endpoint local_v6_bind{boost::asio::ip::address_v6::any(), 0};
  bool tcp_only = false;
};

}  // namespace vmsdk::dns_client
