#pragma once
// A descriptor watched beside the route task, on its strand: a burst of what it reads that
// matters becomes, once it has settled, one word in the task's queue. A link coming up brings its
// address, routes and default route one after the other; a manager writes its file and renames it
// over, sometimes twice: each costs the task one pass. The network (network_watch.hpp) and the
// resolver file (resolv_watch.hpp) plug into it.
#include "core_daemon/route/route_operations.hpp"
#include "core_daemon/route/route_settings.hpp"

#include "telvo_protocol/common/fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace telvo_gui::core_daemon::route_operations {

// What a watch reads, and how.
struct WatchSource {
  telvo_protocol::Fd fd;  // empty: nothing to watch; once started, the watch closes it
  // Reads what is queued without waiting; true when some of it matters.
  std::function<bool()> drain;
  // Called once a burst has settled, before the task is told; may be empty.
  std::function<void()> settled;
  // How long a burst may settle.
  std::chrono::milliseconds settle{};
};

// The kernel's network changes, as network_watch.hpp reads them; nothing when the environment
// watches no network.
WatchSource network_source(RouteEnvironment& environment, const RouteSettings& settings);
// Rewrites of the resolver file, as resolv_watch.hpp sees them.
WatchSource resolv_source(const RouteSettings& settings);

// What a watch shares with its coroutines, which may outlive it (route_watch.cpp).
struct WatchShared;

class DebouncedWatch {
 public:
  // Tells the task with `word` on `channel`; at most one such word waits in the queue at a time,
  // and none is told while no tunnel is configured.
  DebouncedWatch(boost::asio::any_io_executor executor, std::shared_ptr<RouteChannel> channel, TaskInput word);
  ~DebouncedWatch();
  DebouncedWatch(const DebouncedWatch&) = delete;
  DebouncedWatch& operator=(const DebouncedWatch&) = delete;

  // Watches the source's descriptor, unless one is watched already or the source has none.
  void start(WatchSource source);
  bool watching() const noexcept { return socket_ != nullptr; }
  // Ends the watch; its descriptor is closed.
  void close();

  void set_configured(bool configured) noexcept;
  // The task took the word from the queue: the next change is told again.
  void taken() noexcept;
  // Tells the task once more at `due`: once, however often it is asked before then.
  void tell_at(std::chrono::steady_clock::time_point due);

 private:
  using Descriptor = boost::asio::posix::stream_descriptor;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<WatchShared> shared_;
  std::shared_ptr<Descriptor> socket_;
};

}  // namespace telvo_gui::core_daemon::route_operations
