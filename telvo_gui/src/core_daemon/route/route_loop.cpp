// The route task's loop: the queue served one input at a time, and the watches beside it that
// turn the network's changes and other programs' rewrites of the resolver file into the task's
// own words in that queue.
#include "core_daemon/route/network_watch.hpp"
#include "core_daemon/route/resolv_watch.hpp"
#include "core_daemon/route/route_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace telvo_gui::core_daemon::route_operations {
namespace {

// What the task and its watches share. All run on the task's strand.
struct WatchState {
  bool configured = false;
  // A word of that kind waits in the queue: later changes are covered by it.
  bool network_word_queued = false;
  bool resolv_word_queued = false;
  bool resolv_check_planned = false;
};

using Descriptor = boost::asio::posix::stream_descriptor;

boost::asio::awaitable<bool> wait_for(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration how_long) {
  timer.expires_after(how_long);
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

// Tells the task, unless a word of the kind waits already or no tunnel is configured; waits
// while the queue is full. False once the queue is closed.
boost::asio::awaitable<bool> tell_task(RouteChannel& channel, WatchState& state, bool WatchState::*queued,
                                       TaskInput word) {
  if (!state.configured || state.*queued) co_return true;
  state.*queued = true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!channel.try_send(boost::system::error_code{}, word)) {
    if (!channel.is_open() || !co_await wait_for(timer, std::chrono::milliseconds{100})) co_return false;
  }
  co_return true;
}

// Waits for what `socket` reads; once a burst that `drain` finds to matter has settled (a link
// coming up brings its address, routes and default route one after the other; a manager writes
// its file and renames it over, sometimes twice), calls `settled` (when given) and tells the task
// with `word`. Ends when its socket is closed.
boost::asio::awaitable<void> watch(std::shared_ptr<Descriptor> socket, std::function<bool()> drain,
                                   std::function<void()> settled, std::shared_ptr<RouteChannel> channel,
                                   std::shared_ptr<WatchState> state, bool WatchState::*queued, TaskInput word,
                                   std::chrono::milliseconds settle) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto [error] =
        co_await socket->async_wait(Descriptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error || !socket->is_open()) co_return;
    if (!drain()) continue;
    if (!co_await wait_for(timer, settle) || !socket->is_open()) co_return;
    (void)drain();  // what came meanwhile is covered by the word
    if (settled) settled();
    if (!co_await tell_task(*channel, *state, queued, word)) co_return;
  }
}

// A program that kept rewriting the file was left alone: one more look once the minute allows.
boost::asio::awaitable<void> check_resolv_at(std::chrono::steady_clock::time_point due,
                                             std::shared_ptr<RouteChannel> channel, std::shared_ptr<WatchState> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(due);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  state->resolv_check_planned = false;
  (void)co_await tell_task(*channel, *state, &WatchState::resolv_word_queued, ResolvChanged{});
}

// Starts a watch of `fd` beside the task, on its strand; the socket is the task's to close.
std::shared_ptr<Descriptor> start_watch(const boost::asio::any_io_executor& executor, int fd,
                                        std::function<bool()> drain, std::function<void()> settled,
                                        std::shared_ptr<RouteChannel> channel, std::shared_ptr<WatchState> state,
                                        bool WatchState::*queued, TaskInput word, std::chrono::milliseconds settle) {
  if (fd < 0) return nullptr;
  auto socket = std::make_shared<Descriptor>(executor, fd);
  boost::asio::co_spawn(executor,
                        watch(socket, std::move(drain), std::move(settled), std::move(channel), std::move(state),
                              queued, std::move(word), settle),
                        boost::asio::detached);
  return socket;
}

std::shared_ptr<Descriptor> start_network_watch(const boost::asio::any_io_executor& executor, RouteTask& task,
                                                std::shared_ptr<RouteChannel> channel,
                                                std::shared_ptr<WatchState> state) {
  const int fd = task.environment().open_watch();
  return start_watch(
      executor, fd, [fd, tun_name = task.settings().tun_name] { return network_watch::drain(fd, tun_name); }, {},
      std::move(channel), std::move(state), &WatchState::network_word_queued, NetworkChanged{},
      task.settings().network_settle);
}

std::shared_ptr<Descriptor> start_resolv_watch(const boost::asio::any_io_executor& executor, RouteTask& task,
                                               std::shared_ptr<RouteChannel> channel,
                                               std::shared_ptr<WatchState> state) {
  auto opened = std::make_shared<resolv_watch::Watch>(resolv_watch::open(task.settings().resolv_conf));
  // Events are only read while they come; a link that leads elsewhere now is followed once a
  // burst has settled, so a storm of them costs one walk.
  auto drain = [opened] { return resolv_watch::drain(*opened); };
  auto settled = [opened] { resolv_watch::follow_link(*opened); };
  return start_watch(executor, opened->fd, std::move(drain), std::move(settled), std::move(channel), std::move(state),
                     &WatchState::resolv_word_queued, ResolvChanged{}, task.settings().resolv_settle);
}

void close(std::shared_ptr<Descriptor>& socket) {
  if (!socket) return;
  boost::system::error_code ignored;
  socket->close(ignored);
  socket.reset();
}

}  // namespace

// g++ 12 reports Asio's own allocation and release of this coroutine's frame as a mismatched
// pair (its aligned operator new and sized operator delete); they are one pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> route_task(std::shared_ptr<RouteChannel> channel, RouteSettings settings) {
  const auto executor = co_await boost::asio::this_coro::executor;
  RouteTask task(std::move(settings));
  co_await task.start();
  auto watch = std::make_shared<WatchState>();
  auto network = start_network_watch(executor, task, channel, watch);
  std::shared_ptr<Descriptor> resolv;
  for (;;) {
    auto [error, input] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) break;  // closed: the daemon is ending; what is installed stays
    if (std::holds_alternative<NetworkChanged>(input)) {
      watch->network_word_queued = false;
      co_await task.follow_network();
    } else if (std::holds_alternative<ResolvChanged>(input)) {
      watch->resolv_word_queued = false;
      task.keep_dns_first();
      if (const auto due = task.dns_check_due(); due && !watch->resolv_check_planned) {
        watch->resolv_check_planned = true;
        boost::asio::co_spawn(executor, check_resolv_at(*due, channel, watch), boost::asio::detached);
      }
    } else {
      auto& message = std::get<RouteOperationMessage>(input);
      // The resolver file is watched while a tunnel is configured, from before the Configure
      // writes it, so no rewrite after that write goes unseen.
      if (std::holds_alternative<operation::Configure>(message)) {
        watch->configured = true;
        if (!resolv) resolv = start_resolv_watch(executor, task, channel, watch);
      }
      co_await task.handle(std::move(message));
    }
    watch->configured = task.configured();
    if (!task.configured()) close(resolv);
  }
  close(resolv);
  close(network);
}
#pragma GCC diagnostic pop

}  // namespace telvo_gui::core_daemon::route_operations
