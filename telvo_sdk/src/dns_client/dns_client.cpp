// The stub client: A-record queries built and read with ldns, servers asked in turn, TCP after truncation.
#include "dns_client/dns_client.hpp"

#include "telvo_protocol/common/byte_order.hpp"
#include "telvo_protocol/common/log.hpp"

#include <ldns/ldns.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>

namespace vmsdk::dns_client {

namespace {

namespace asio = boost::asio;
using telvo_protocol::make_unexpected;

// The function-local static looks the logger up on the first call only; later calls return the
// same reference.
spdlog::logger& logger() {
  static spdlog::logger& instance = telvo_protocol::log::target("vmsdk::dns_client");
  return instance;
}

// Each thread seeds its own engine on first use, so no lock is needed. Call this anew at each use
// and don't hold the reference across a co_await, since a coroutine may resume on another thread.
std::mt19937& generator() {
  thread_local std::mt19937 instance{std::random_device{}()};
  return instance;
}

struct PacketFree {
  void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
// The deep free releases the name's bytes as well as the struct around them.
struct RdfFree {
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};
// For the strings and wire buffers that ldns allocates with malloc and leaves to the caller;
// delete would be the wrong release for them.
struct MallocFree {
  void operator()(void* memory) const { std::free(memory); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// ldns returns null for a status it has no text for, and building a std::string from null is
// undefined, hence the fallback text.
Error ldns_error(ldns_status status, ErrorKind kind) {
  const char* text = ldns_get_errorstr_by_id(status);
  return Error{kind, text != nullptr ? text : "DNS message error"};
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Presentation form, lower-cased in ASCII, without the final dot; the root is "".
std::string question_name(const ldns_rdf* owner) {
  std::unique_ptr<char, MallocFree> text(ldns_rdf2str(owner));
  if (!text) return {};
  std::string name = ascii_lower(text.get());
  // "Example.COM." ends up as "example.com", and the root's "." as the empty string.
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Any kind of cancellation counts, be it terminal, partial or total.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

Error cancelled_error() {
  return Error::io(boost::system::error_code(asio::error::operation_aborted).message());
}

}  // namespace

telvo_protocol::expected<Bytes, Error> build_a_query(std::string_view name, std::uint16_t id) {
  // A string_view need not end in NUL, but ldns reads a C string, so the name is copied first.
  const std::string text(name);
  ldns_rdf* raw_owner = nullptr;
  const ldns_status status = ldns_str2rdf_dname(&raw_owner, text.c_str());
  if (status != LDNS_STATUS_OK) {
    ldns_rdf_deep_free(raw_owner);
    return make_unexpected(ldns_error(status, ErrorKind::InvalidInput));
  }
  Rdf owner(raw_owner);
  // The packet takes the owner name over.
  Packet packet(ldns_pkt_query_new(owner.get(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!packet) return make_unexpected(Error{ErrorKind::InvalidInput, "DNS query could not be built"});
  // Release only after the null check: until a packet exists, the name still belongs to `owner`.
  // Without the release, both the packet and `owner` would free it.
  owner.release();
  ldns_pkt_set_id(packet.get(), id);
  // Only RD: a stub client asks for nothing else (no EDNS, no DNSSEC bits).
  ldns_pkt_set_ad(packet.get(), false);
  ldns_pkt_set_cd(packet.get(), false);
  // A UDP size of zero together with a clear DO bit keeps ldns from adding an OPT record.
  ldns_pkt_set_edns_udp_size(packet.get(), 0);
  ldns_pkt_set_edns_do(packet.get(), false);

  std::uint8_t* raw_wire = nullptr;
  std::size_t size = 0;
  const ldns_status wire_status = ldns_pkt2wire(&raw_wire, packet.get(), &size);
  // Taken over before the status is looked at, so the buffer is freed on the failure path too.
  std::unique_ptr<std::uint8_t, MallocFree> wire(raw_wire);
  if (wire_status != LDNS_STATUS_OK) {
    return make_unexpected(ldns_error(wire_status, ErrorKind::InvalidInput));
  }
  return Bytes(wire.get(), wire.get() + size);
}

// Serves both directions: query_from_parsed_query reads its own query with it, and
// send_query_to_upstream_server reads the replies.
telvo_protocol::expected<ParsedMessage, Error> parse_message(std::span<const std::uint8_t> bytes) {
  ldns_pkt* raw = nullptr;
  const ldns_status status = ldns_wire2pkt(&raw, bytes.data(), bytes.size());
  Packet packet(raw);
  // The length test also covers the two header reads below, which need the first four bytes.
  if (status != LDNS_STATUS_OK || !packet || bytes.size() < LDNS_HEADER_SIZE) {
    return make_unexpected(ldns_error(status, ErrorKind::InvalidData));
  }
  ParsedMessage message;
  // ID and flags straight from the header: ldns splits the flags word into separate fields.
  message.id = telvo_protocol::byte_order::load16(bytes, 0);
  message.flags = telvo_protocol::byte_order::load16(bytes, 2);
  // With an empty question section `question` stays unset, and matches_query then refuses the
  // message.
  if (const ldns_rr_list* questions = ldns_pkt_question(packet.get());
      questions != nullptr && ldns_rr_list_rr_count(questions) > 0) {
    const ldns_rr* first = ldns_rr_list_rr(questions, 0);
    message.question =
        Question{question_name(ldns_rr_owner(first)), static_cast<std::uint16_t>(ldns_rr_get_type(first)),
                 static_cast<std::uint16_t>(ldns_rr_get_class(first))};
  }
  if (const ldns_rr_list* answers = ldns_pkt_answer(packet.get()); answers != nullptr) {
    const std::size_t count = ldns_rr_list_rr_count(answers);
    // Counts every record, while the loop keeps only A records: an answer of one CNAME and two A
    // records gives a count of 3 and two addresses.
    message.answer_count = count;
    for (std::size_t i = 0; i < count; ++i) {
      const ldns_rr* record = ldns_rr_list_rr(answers, i);
      if (ldns_rr_get_type(record) != LDNS_RR_TYPE_A || ldns_rr_rd_count(record) < 1) continue;
      const ldns_rdf* data = ldns_rr_rdf(record, 0);
      // The copy below takes exactly four bytes, so data of another size is skipped instead of
      // being read past its end.
      if (data == nullptr || ldns_rdf_size(data) != 4) continue;
      asio::ip::address_v4::bytes_type address{};
      std::copy_n(ldns_rdf_data(data), 4, address.begin());
      message.a_records.emplace_back(address);
    }
  }
  return message;
}

// A reply without a question never matches, even when its ID agrees. Both names are lowered here,
// so callers may pass a Question in any letter case.
bool matches_query(const ParsedMessage& reply, std::uint16_t id, const Question& question) {
  if (reply.id != id || !reply.question) return false;
  return reply.question->type == question.type && reply.question->klass == question.klass &&
         ascii_lower(reply.question->name) == ascii_lower(question.name);
}

// The range includes both 0 and 65535, so the cast loses nothing.
std::uint16_t random_id() {
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xffff)(generator()));
}

DNSClient::DNSClient(std::vector<UpstreamServer> upstreams) : servers(std::move(upstreams)) {}

// The file is read once, here; the client keeps that server list and doesn't notice later edits of
// the file.
telvo_protocol::expected<DNSClient, Error> DNSClient::new_with_system_resolvers(const std::string& path,
                                                                                std::uint16_t port) {
  auto resolvers = default_resolvers(path, port);
  if (!resolvers) {
    logger().error("got system dns upstream error: {}", resolvers.error().display());
    return make_unexpected(resolvers.error());
  }
  logger().info("Got DNS Upstream of system: {}", debug_text(*resolvers));
  return DNSClient(std::move(*resolvers));
}

asio::awaitable<telvo_protocol::expected<std::vector<asio::ip::address_v4>, Error>> DNSClient::query_a_records(
    std::string name) {
  logger().info("query {}", name);
  auto query = build_a_query(name, random_id());
  if (!query) co_return make_unexpected(query.error());
  // By default Asio throws from a co_await on another awaitable once the coroutine is cancelled.
  // Testing the state first turns that into an ordinary error value.
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return make_unexpected(cancelled_error());
  }
  auto reply = co_await query_from_parsed_query(std::move(*query));
  if (!reply) {
    logger().error("DNS Query Error: {}", reply.error().display());
    co_return make_unexpected(reply.error());
  }
  std::vector<asio::ip::address_v4> addresses = std::move(reply->a_records);
  // The order sent by the server is dropped, so a caller that takes the first address doesn't
  // always get the same one. Duplicates stay.
  std::shuffle(addresses.begin(), addresses.end(), generator());
  co_return addresses;
}

asio::awaitable<telvo_protocol::expected<ParsedMessage, Error>> DNSClient::query_from_parsed_query(Bytes query) {
  auto parsed = parse_message(query);
  // The query is parsed to learn the ID and question that replies must repeat. A parse failure
  // keeps its text but becomes InvalidInput, because here the bad bytes came from the caller.
  if (!parsed) co_return make_unexpected(Error{ErrorKind::InvalidInput, parsed.error().text});
  // A set QR bit marks a response, which can't be sent as a query.
  if (!parsed->question || (parsed->flags & kFlagQr) != 0) {
    co_return make_unexpected(Error::no_question());
  }
  for (const UpstreamServer& server : servers) {
    // Once the caller has given up, stop quietly instead of trying the remaining servers.
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return make_unexpected(cancelled_error());
    }
    // The query is copied for each server, so all of them get the same bytes and the same ID.
    auto reply = co_await send_query_to_upstream_server(server, parsed->id, *parsed->question, query);
    if (reply) co_return reply;
    logger().error("Query Upstream {} error: {}", debug_text(server), reply.error().display());
  }
  // Reached when the list is empty or every server failed; the separate failures appear only in
  // the log.
  co_return make_unexpected(Error::no_response());
}

asio::awaitable<telvo_protocol::expected<ParsedMessage, Error>> DNSClient::send_query_to_upstream_server(
    UpstreamServer server, std::uint16_t id, Question question, Bytes query) {
  // The local address must be of the server's family for the UDP socket to bind and connect.
  // Unless changed, its port is 0, which lets the system choose one.
  const auto local = server.addr.address().is_v4() ? local_v4_bind : local_v6_bind;
  // Passes `query` by copy, so it is still intact for a second exchange over TCP.
  auto exchange = [&](bool tcp) {
    return tcp ? backend.dns_exchange_tcp(local, server, query) : backend.dns_exchange_udp(local, server, query);
  };
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return make_unexpected(cancelled_error());
  }
  auto bytes = co_await exchange(tcp_only);
  if (!bytes) co_return make_unexpected(bytes.error());
  auto reply = parse_message(*bytes);
  if (!reply) co_return make_unexpected(reply.error());
  // TC means the records were cut to fit, so the same query goes out again over TCP and that reply
  // replaces the first. Flags of 0x8380, for example, contain 0x0200. With `tcp_only` the first
  // exchange was already TCP, and there is no second.
  if (!tcp_only && (reply->flags & kFlagTc) != 0) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return make_unexpected(cancelled_error());
    }
    bytes = co_await exchange(true);
    if (!bytes) co_return make_unexpected(bytes.error());
    reply = parse_message(*bytes);
    if (!reply) co_return make_unexpected(reply.error());
  }
  // Checks whichever reply was kept, from UDP or TCP. A mismatch counts as this server's failure,
  // and query_from_parsed_query moves on to the next.
  if (!matches_query(*reply, id, question)) {
    co_return make_unexpected(Error::unexpected_response());
  }
  co_return reply;
}

}  // namespace vmsdk::dns_client
