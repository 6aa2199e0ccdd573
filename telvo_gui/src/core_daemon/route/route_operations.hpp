#pragma once
// What the daemon loop asks of the route task, the bounded queue between them, and the runtime
// the task runs on.
//
// The loop never waits for the route task: it posts without blocking and, when the queue is full
// or the task is gone, drops the message and logs why.
#include "core_daemon/codec/message.hpp"
#include "core_daemon/route/route_settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace telvo_gui::core_daemon::route_operations {

using message::address_v4;
using message::Ipv4Network;

namespace operation {
// Point the machine's routing at the tunnel after a connect.
struct Configure {
  std::vector<Ipv4Network> routes;          // through the tunnel
  std::vector<Ipv4Network> exclude_routes;  // kept on the physical interface
  std::vector<address_v4> servers;          // the access servers: CUN, CMN, CTN
  // The high-availability partners the engine fails over to (CUN, CMN, CTN), when the reply
  // names them. In global mode they too must stay reachable outside the tunnel.
  std::vector<address_v4> ha_servers;
  address_v4 dns;                           // the tunnel's DNS server
  message::DHCP dhcp;
  // Names the Configure in what the task tells of it (RouteSettings::on_configured).
  std::uint32_t id = 0;
  bool operator==(const Configure&) const = default;
};
// Remove what Configure installed, the DNS entry included.
struct Clear {
  bool operator==(const Clear&) const = default;
};
// Remove the routes; leave the DNS entry alone.
struct Cleanup {
  bool operator==(const Cleanup&) const = default;
};
}  // namespace operation

using RouteOperationMessage = std::variant<operation::Configure, operation::Clear, operation::Cleanup>;

// "Configure", "Clear", "Cleanup".
std::string_view name(const RouteOperationMessage& message) noexcept;
// The kind and, for Configure, what it carries, in the log texts' address forms.
std::string describe(const RouteOperationMessage& message);

inline constexpr std::size_t kQueueCapacity = 32;

// What the route task's queue carries: the loop's messages, and the task's own word that the
// network changed (network_watch.hpp), which only the task posts, at most one of each kind at a
// time (it waits while the queue is full).
struct NetworkChanged {};
// And that another program rewrote the resolver file (resolv_watch.hpp).
struct ResolvChanged {};
using TaskInput = std::variant<RouteOperationMessage, NetworkChanged, ResolvChanged>;

using RouteChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TaskInput)>;

enum class PostError : unsigned char { Full, Closed };
constexpr PostError last_enumerator(PostError) noexcept {
  return PostError::Closed;
}
// "no available capacity", "channel closed"
std::string_view to_string(PostError error) noexcept;

// The loop's end of the queue.
class RouteSender {
 public:
  explicit RouteSender(std::shared_ptr<RouteChannel> channel) : channel_(std::move(channel)) {}
  // Never waits; a refused message is dropped.
  telvo_protocol::expected<void, PostError> post(RouteOperationMessage message) const;

 private:
  std::shared_ptr<RouteChannel> channel_;
};

// Serves the queue until it closes (route_task.hpp).
boost::asio::awaitable<void> route_task(std::shared_ptr<RouteChannel> channel, RouteSettings settings);

// The route task's runtime: worker threads named "core-service-route" that run nothing but the
// task. Destroying it closes the queue and joins the threads.
class RouteRuntime {
 public:
  static constexpr std::string_view kThreadName = "core-service-route";

  // Starts `threads` workers (0: one per processor), makes the queue and spawns the task on it.
  explicit RouteRuntime(std::size_t threads = 0, RouteSettings settings = {});
  ~RouteRuntime();
  RouteRuntime(const RouteRuntime&) = delete;
  RouteRuntime& operator=(const RouteRuntime&) = delete;

  RouteSender sender() const { return RouteSender{channel_}; }

  // Lets the task handle every message queued so far, then closes the queue (later posts fail)
  // and waits for the task to end. False when that took longer than `limit`.
  bool finish(std::chrono::milliseconds limit);

  // Whether the task has anything outside the tunnel in place (what its record lists), as of the
  // last message it handled: the end of a session must take it back even when no tunnel is up.
  bool anything_in_place() const noexcept { return in_place_->load(); }
  // Whether the tunnel's device, address and routes stood whole after the last Configure or
  // the last time the routes followed the network.
  bool tunnel_carries() const noexcept { return carrying_->load(); }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<RouteChannel> channel_;
  std::shared_ptr<std::atomic<bool>> in_place_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> carrying_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::condition_variable task_ended_;
  bool ended_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace telvo_gui::core_daemon::route_operations
