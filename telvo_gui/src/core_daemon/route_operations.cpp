// The route task's queue and runtime. Until the task installs routes itself it records what it
// is asked to do.
#include "core_daemon/route_operations.hpp"

#include "telvo_protocol/common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>

namespace telvo_gui::core_daemon::route_operations {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

// Needs a to_string() on each item; an empty list gives "[]", two items "[a, b]".
template <class List>
std::string join(const List& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += item.to_string();
  }
  return "[" + text + "]";
}

}  // namespace

// The variant's index picks the name, so the array must keep the order of the message's
// alternatives; one without an entry here would read past its end.
std::string_view name(const RouteOperationMessage& message) noexcept {
  static constexpr std::string_view names[] = {"Configure", "Clear", "Cleanup"};
  return names[message.index()];
}

std::string describe(const RouteOperationMessage& message) {
  const auto* configure = std::get_if<operation::Configure>(&message);
  if (configure == nullptr) return std::string(name(message));
  // Doubled braces are fmt's escape for a literal one.
  return fmt::format("Configure {{ routes: {}, exclude_routes: {}, servers: {}, dns: {}, dhcp: {{ gateway: {}, ip: {}, cidr: {} }} }}",
                     join(configure->routes), join(configure->exclude_routes), join(configure->servers),
                     configure->dns.to_string(), configure->dhcp.gateway.to_string(), configure->dhcp.ip.to_string(),
                     configure->dhcp.cidr.to_string());
}

std::string_view to_string(PostError error) noexcept {
  return error == PostError::Full ? "no available capacity" : "channel closed";
}

// Never waits: a full queue is an error for the caller to handle.
telvo_protocol::expected<void, PostError> RouteSender::post(RouteOperationMessage message) const {
  if (!channel_->is_open()) return telvo_protocol::make_unexpected(PostError::Closed);
  if (!channel_->try_send(boost::system::error_code{}, std::move(message))) {
    // A refused send doesn't say why, and the queue may have closed since the check above, so it
    // is asked again.
    return telvo_protocol::make_unexpected(channel_->is_open() ? PostError::Full : PostError::Closed);
  }
  return {};
}

// Holds its own share of the channel, which thus lives as long as the coroutine's frame.
boost::asio::awaitable<void> route_task(std::shared_ptr<RouteChannel> channel) {
  for (;;) {
    auto [error, message] =
        co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;  // closed: the daemon is ending
    logger().info("route operation: {}", describe(message));
  }
}

RouteRuntime::RouteRuntime(std::size_t threads)
    : channel_(std::make_shared<RouteChannel>(io_, kQueueCapacity)) {
  // Spawned before any thread runs: the pending receive is the work that keeps run() from
  // returning at once.
  boost::asio::co_spawn(io_, route_task(channel_), boost::asio::detached);
  // hardware_concurrency() may answer 0 when the count is unknown; one thread is then started.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        // Linux keeps 15 bytes of a thread's name.
        ::pthread_setname_np(::pthread_self(), std::string(kThreadName.substr(0, 15)).c_str());
        io_.run();
      });
    }
  } catch (...) {
    // No destructor runs for a constructor that throws, and destroying a joinable thread ends the
    // process, so those already started are stopped and joined here.
    io_.stop();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

RouteRuntime::~RouteRuntime() {
  channel_->close();
  // Makes run() return without draining, so operations still queued may go unlogged; the joins
  // then keep io_ alive until no thread uses it.
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace telvo_gui::core_daemon::route_operations
