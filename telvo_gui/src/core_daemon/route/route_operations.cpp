// The route task's queue and runtime.
#include "core_daemon/route/route_operations.hpp"

#include "telvo_protocol/common/enum_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <exception>

namespace telvo_gui::core_daemon::route_operations {
namespace {

// Items need only a to_string(). An empty list gives "[]" and two items give "[a, b]", as the
// separator goes in only once there is text before it.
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

std::string_view name(const RouteOperationMessage& message) noexcept {
  // The order must follow the variant's alternatives, since index() picks the text; the assertion
  // catches a missing name but not two swapped ones.
  static constexpr std::string_view names[] = {"Configure", "Clear", "Cleanup"};
  static_assert(std::size(names) == std::variant_size_v<RouteOperationMessage>);
  return names[message.index()];
}

std::string describe(const RouteOperationMessage& message) {
  const auto* configure = std::get_if<operation::Configure>(&message);
  if (configure == nullptr) return std::string(name(message));
  return fmt::format("Configure {{ routes: {}, exclude_routes: {}, servers: {}, ha_servers: {}, dns: {}, dhcp: {{ gateway: {}, ip: {}, cidr: {} }} }}",
                     join(configure->routes), join(configure->exclude_routes), join(configure->servers),
                     join(configure->ha_servers), configure->dns.to_string(), configure->dhcp.gateway.to_string(), configure->dhcp.ip.to_string(),
                     configure->dhcp.cidr.to_string());
}

std::string_view to_string(PostError error) noexcept {
  static constexpr auto kTexts = std::to_array<std::string_view>({"no available capacity", "channel closed"});
  return telvo_protocol::enum_text::text(kTexts, error, "channel closed");
}

telvo_protocol::expected<void, PostError> RouteSender::post(RouteOperationMessage message) const {
  if (!channel_->is_open()) return telvo_protocol::make_unexpected(PostError::Closed);
  if (!channel_->try_send(boost::system::error_code{}, TaskInput{std::move(message)})) {
    // try_send fails both on a full queue and on one closed since the check above, so asking again
    // whether it is open tells the two apart.
    return telvo_protocol::make_unexpected(channel_->is_open() ? PostError::Full : PostError::Closed);
  }
  return {};
}

RouteRuntime::RouteRuntime(std::size_t threads, RouteSettings settings)
    : channel_(std::make_shared<RouteChannel>(io_, kQueueCapacity)) {
  // The task and this object must share one flag, or anything_in_place() would read a value nobody
  // updates. A flag the caller supplied is adopted, otherwise the one made here is handed over,
  // before the settings are moved away.
  if (!settings.in_place) settings.in_place = in_place_;
  in_place_ = settings.in_place;
  if (!settings.carrying) settings.carrying = carrying_;
  carrying_ = settings.carrying;
  // A strand: the task and its network watch share the watch's socket and never run at once.
  boost::asio::co_spawn(boost::asio::make_strand(io_), route_task(channel_, std::move(settings)), [this](const std::exception_ptr&) {
    // Runs however the task ends, by return or by exception. Setting the flag under the mutex
    // keeps finish() from missing the wake-up between its test and its wait.
    std::lock_guard lock(mutex_);
    ended_ = true;
    task_ended_.notify_all();
  });
  // hardware_concurrency() may answer 0, hence the floor of one. The task is spawned before the
  // workers start, so run() finds work instead of returning at once.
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
    // A throwing constructor skips the destructor, and destroying a joinable std::thread
    // terminates the process, so the workers already started are stopped and joined here.
    io_.stop();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

bool RouteRuntime::finish(std::chrono::milliseconds limit) {
  // One deadline covers both waits: with a limit of 500 ms, a queue that takes 200 ms to empty
  // leaves 300 ms for the task to end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Closing drops what still waits in the queue, so it waits for the task to take the last
  // message first; the channel reports no such event, hence the short naps.
  while (channel_->ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  channel_->close();
  std::unique_lock lock(mutex_);
  // The flag is tested before sleeping, so a task that ended earlier still counts.
  return task_ended_.wait_until(lock, deadline, [this] { return ended_; });
}

RouteRuntime::~RouteRuntime() {
  // Messages still queued are dropped and the task may be left midway; call finish() first to have
  // them served. The join must precede the destruction of io_, which the workers use.
  channel_->close();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace telvo_gui::core_daemon::route_operations
