// The debounced watch and the two sources that plug into it.
#include "core_daemon/route/route_watch.hpp"

#include "core_daemon/route/network_watch.hpp"
#include "core_daemon/route/resolv_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace telvo_gui::core_daemon::route_operations {

struct WatchShared {
  std::shared_ptr<RouteChannel> channel;
  TaskInput word;
  bool configured = false;
  // A word of this watch waits in the queue: later changes are covered by it.
  bool queued = false;
  bool check_planned = false;
};

namespace {

using Descriptor = boost::asio::posix::stream_descriptor;

boost::asio::awaitable<bool> wait_for(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration how_long) {
  timer.expires_after(how_long);
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

// Tells the task, unless a word of the watch waits already or no tunnel is configured; waits
// while the queue is full. False once the queue is closed.
boost::asio::awaitable<bool> tell_task(WatchShared& shared) {
  if (!shared.configured || shared.queued) co_return true;
  shared.queued = true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!shared.channel->try_send(boost::system::error_code{}, shared.word)) {
    if (!shared.channel->is_open() || !co_await wait_for(timer, std::chrono::milliseconds{100})) co_return false;
  }
  co_return true;
}

// Waits for what `socket` reads; once a burst that the source's drain finds to matter has
// settled, tells the task. Ends when its socket is closed.
boost::asio::awaitable<void> watch(std::shared_ptr<Descriptor> socket, WatchSource source,
                                   std::shared_ptr<WatchShared> shared) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto [error] =
        co_await socket->async_wait(Descriptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error || !socket->is_open()) co_return;
    if (!source.drain()) continue;
    if (!co_await wait_for(timer, source.settle) || !socket->is_open()) co_return;
    (void)source.drain();  // what came meanwhile is covered by the word
    if (source.settled) source.settled();
    if (!co_await tell_task(*shared)) co_return;
  }
}

boost::asio::awaitable<void> tell_once_at(std::chrono::steady_clock::time_point due,
                                          std::shared_ptr<WatchShared> shared) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(due);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  shared->check_planned = false;
  (void)co_await tell_task(*shared);
}

}  // namespace

DebouncedWatch::DebouncedWatch(boost::asio::any_io_executor executor, std::shared_ptr<RouteChannel> channel,
                               TaskInput word)
    : executor_(std::move(executor)),
      shared_(std::make_shared<WatchShared>(WatchShared{std::move(channel), std::move(word)})) {}

DebouncedWatch::~DebouncedWatch() {
  close();
}

void DebouncedWatch::start(WatchSource source) {
  if (socket_ || !source.fd) return;
  socket_ = std::make_shared<Descriptor>(executor_, source.fd.release());
  boost::asio::co_spawn(executor_, watch(socket_, std::move(source), shared_), boost::asio::detached);
}

void DebouncedWatch::close() {
  if (!socket_) return;
  boost::system::error_code ignored;
  socket_->close(ignored);
  socket_.reset();
}

void DebouncedWatch::set_configured(bool configured) noexcept {
  shared_->configured = configured;
}

void DebouncedWatch::taken() noexcept {
  shared_->queued = false;
}

void DebouncedWatch::tell_at(std::chrono::steady_clock::time_point due) {
  if (shared_->check_planned) return;
  shared_->check_planned = true;
  boost::asio::co_spawn(executor_, tell_once_at(due, shared_), boost::asio::detached);
}

WatchSource network_source(RouteEnvironment& environment, const RouteSettings& settings) {
  telvo_protocol::Fd fd(environment.open_watch());
  const int number = fd.get();
  // Lives as long as the watch's socket, whose notifications alone it learns from.
  auto book = std::make_shared<network_watch::AddressBook>();
  return {
      .fd = std::move(fd),
      .drain = [number, tun_name = settings.tun_name, book] { return network_watch::drain(number, tun_name, *book); },
      .settled = {},
      .settle = settings.network_settle};
}

WatchSource resolv_source(const RouteSettings& settings) {
  auto opened = std::make_shared<resolv_watch::Watch>(resolv_watch::open(settings.resolv_conf));
  // Events are only read while they come; a link that leads elsewhere now is followed once a
  // burst has settled, so a storm of them costs one walk.
  return {.fd = std::move(opened->owned),
          .drain = [opened] { return resolv_watch::drain(*opened); },
          .settled = [opened] { resolv_watch::follow_link(*opened); },
          .settle = settings.resolv_settle};
}

}  // namespace telvo_gui::core_daemon::route_operations
