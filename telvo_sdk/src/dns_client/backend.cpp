// The UDP and TCP exchanges of one query, each raced against its time-out so its socket closes either way.
#include "dns_client/backend.hpp"

#include "common/cloexec_socket.hpp"

#include "telvo_protocol/common/byte_order.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>
#include <variant>

namespace vmsdk::dns_client {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using telvo_protocol::make_unexpected;
using Result = telvo_protocol::expected<Bytes, Error>;

// Failures come back as values: nothing in an exchange throws, so an abandoned exchange unwinds
// by returning and its socket closes with its coroutine frame.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

Error system_error(const error_code& ec) {
  return Error::io(ec.message());
}

Error cancelled_error() {
  return Error::io(error_code(asio::error::operation_aborted).message());
}

// Whether this task has been cancelled. With the throw turned off, a cancellation that comes
// while the task is between two steps (one step's completion queued, the next not started) is
// only recorded: it reaches no operation, and nothing emits it again, since the time limit goes
// with the same cancellation and an asio group passes its caller's cancellation on only once.
// So every step of an exchange asks first; the emission and the ask run on the same executor
// (the caller's strand), so none falls between the ask and the step.
asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> expire_after(std::chrono::milliseconds timeout, Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (co_await cancelled()) co_return;
  if (deadline) {
    co_await deadline(timeout);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_await timer.async_wait(kNoThrow);
}

asio::awaitable<Result> udp_steps(udp::endpoint local, udp::endpoint server, Bytes query) {
  co_await asio::this_coro::throw_if_cancelled(false);
  udp::socket socket(co_await asio::this_coro::executor);
  if (const auto ec = open_cloexec(socket, local.protocol())) co_return make_unexpected(system_error(ec));
  error_code ec;
  socket.bind(local, ec);
  if (ec) co_return make_unexpected(system_error(ec));
  // Connected, so the kernel drops datagrams from anyone but the server.
  socket.connect(server, ec);
  if (ec) co_return make_unexpected(system_error(ec));
  if (co_await cancelled()) co_return make_unexpected(cancelled_error());
  const auto [send_ec, sent] = co_await socket.async_send(asio::buffer(query), kNoThrow);
  if (send_ec) co_return make_unexpected(system_error(send_ec));
  Bytes reply(kMaxReplySize, 0);
  if (co_await cancelled()) co_return make_unexpected(cancelled_error());
  const auto [receive_ec, received] = co_await socket.async_receive(asio::buffer(reply), kNoThrow);
  // An ICMP port-unreachable shows up here as ECONNREFUSED: no reply is coming, so say so now
  // rather than wait out the time-out.
  if (receive_ec) co_return make_unexpected(Error::timeout());
  reply.resize(received);
  co_return reply;
}

asio::awaitable<Result> tcp_steps(udp::endpoint server, Bytes query) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (query.size() > 0xffff) {
    co_return make_unexpected(Error{ErrorKind::InvalidInput, "Query too large"});
  }
  const tcp::endpoint remote(server.address(), server.port());
  tcp::socket socket(co_await asio::this_coro::executor);
  if (const auto ec = open_cloexec(socket, remote.protocol())) co_return make_unexpected(system_error(ec));
  if (co_await cancelled()) co_return make_unexpected(cancelled_error());
  const auto [connect_ec] = co_await socket.async_connect(remote, kNoThrow);
  if (connect_ec) co_return make_unexpected(system_error(connect_ec));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  Bytes framed(2, 0);
  framed.reserve(query.size() + 2);
  telvo_protocol::byte_order::store16(framed.data(), static_cast<std::uint16_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (co_await cancelled()) co_return make_unexpected(cancelled_error());
  const auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(framed), kNoThrow);
  if (write_ec) co_return make_unexpected(system_error(write_ec));

  std::array<std::uint8_t, 2> prefix{};
  if (co_await cancelled()) co_return make_unexpected(cancelled_error());
  const auto [prefix_ec, prefix_read] = co_await asio::async_read(socket, asio::buffer(prefix), kNoThrow);
  if (prefix_ec) co_return make_unexpected(system_error(prefix_ec));
  const std::size_t length = telvo_protocol::byte_order::load16(prefix.data());
  if (length > kMaxReplySize) co_return make_unexpected(Error::response_too_large());
  Bytes reply(length, 0);
  if (co_await cancelled()) co_return make_unexpected(cancelled_error());
  const auto [read_ec, read] = co_await asio::async_read(socket, asio::buffer(reply), kNoThrow);
  if (read_ec) co_return make_unexpected(system_error(read_ec));
  co_return reply;
}

// Runs `steps` against a timer; whichever finishes first cancels the other, so the steps'
// socket is closed by the time this returns.
asio::awaitable<Result> bounded(std::chrono::milliseconds timeout, Deadline deadline,
                                asio::awaitable<Result> steps) {
  using namespace asio::experimental::awaitable_operators;
  // A co_await on a cancelled coroutine would throw; an abandoned exchange ends as a value.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return make_unexpected(cancelled_error());
  }
  auto outcome = co_await (expire_after(timeout, std::move(deadline)) || std::move(steps));
  if (outcome.index() == 0) co_return make_unexpected(Error::timeout());
  co_return std::get<1>(std::move(outcome));
}

}  // namespace

asio::awaitable<Result> AsyncBackend::dns_exchange_udp(udp::endpoint local, UpstreamServer server, Bytes query) const {
  const auto timeout = exchange_timeout;
  auto limit = deadline;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return make_unexpected(cancelled_error());
  }
  co_return co_await bounded(timeout, std::move(limit), udp_steps(local, server.addr, std::move(query)));
}

asio::awaitable<Result> AsyncBackend::dns_exchange_tcp(udp::endpoint /*local*/, UpstreamServer server,
                                                       Bytes query) const {
  const auto timeout = exchange_timeout;
  auto limit = deadline;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return make_unexpected(cancelled_error());
  }
  co_return co_await bounded(timeout, std::move(limit), tcp_steps(server.addr, std::move(query)));
}

}  // namespace vmsdk::dns_client
