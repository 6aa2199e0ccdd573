// The route task's loop: the queue served one input at a time, with the network and the resolver
// file watched beside it, each turned into the task's own word in that queue.
#include "core_daemon/route/route_task.hpp"
#include "core_daemon/route/route_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>
#include <variant>

namespace telvo_gui::core_daemon::route_operations {

// g++ 12 reports Asio's own allocation and release of this coroutine's frame as a mismatched
// pair (its aligned operator new and sized operator delete); they are one pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> route_task(std::shared_ptr<RouteChannel> channel, RouteSettings settings) {
  const auto executor = co_await boost::asio::this_coro::executor;
  RouteTask task(std::move(settings));
  co_await task.start();
  DebouncedWatch network(executor, channel, NetworkChanged{});
  DebouncedWatch resolv(executor, channel, ResolvChanged{});
  network.start(network_source(task.environment(), task.settings()));
  for (;;) {
    auto [error, input] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) break;  // closed: the daemon is ending; what is installed stays
    if (std::holds_alternative<NetworkChanged>(input)) {
      network.taken();
      co_await task.follow_network();
    } else if (std::holds_alternative<ResolvChanged>(input)) {
      resolv.taken();
      task.keep_dns_first();
      if (const auto due = task.dns_check_due()) resolv.tell_at(*due);
    } else {
      auto& message = std::get<RouteOperationMessage>(input);
      // The resolver file is watched while a tunnel is configured, from before the Configure
      // writes it, so no rewrite after that write goes unseen.
      if (std::holds_alternative<operation::Configure>(message)) {
        network.set_configured(true);
        resolv.set_configured(true);
        if (!resolv.watching()) resolv.start(resolv_source(task.settings()));
      }
      co_await task.handle(std::move(message));
    }
    network.set_configured(task.configured());
    resolv.set_configured(task.configured());
    if (!task.configured()) resolv.close();
  }
  resolv.close();
  network.close();
}
#pragma GCC diagnostic pop

}  // namespace telvo_gui::core_daemon::route_operations
