#pragma once
// The window's link to the root daemon: `core_start` connects to the daemon's socket (starting
// its unit when the first attempt fails) and hands back two bounded queues, one for requests to
// the daemon and one for its responses. A connection thread of its own pumps frames between the
// queues and the socket until the daemon closes the connection; nothing reconnects after that.
//
// The GTK main thread never waits on either queue: requests are posted without waiting, and the
// response receiver offers a descriptor that is readable while responses wait, so the window's
// main loop can watch it instead of polling:
//
//   int fd = receiver.wake_fd();
//   g_unix_fd_add(fd, G_IO_IN, on_responses, &receiver);
//   // on_responses: take responses with try_receive() until it gives Empty (keep the source)
//   // or Closed (the daemon is gone: remove the source).
#include "core_daemon/codec/inner_protocol.hpp"
#include "utils/systemd.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace telvo_gui::core_daemon {

using inner_protocol::CoreRequestMessage;
using inner_protocol::CoreResponseMessage;

// Capacity of each of the two queues.
inline constexpr std::size_t kCoreQueueCapacity = 128;

namespace core_client_detail {
struct Runtime;
class ResponseQueue;
}  // namespace core_client_detail

enum class SendError : unsigned char { Full, Closed };
constexpr SendError last_enumerator(SendError) noexcept {
  return SendError::Closed;
}
// "no available capacity", "channel closed"
std::string_view to_string(SendError error) noexcept;

enum class ReceiveError : unsigned char { Empty, Closed };
constexpr ReceiveError last_enumerator(ReceiveError) noexcept {
  return ReceiveError::Closed;
}
// "channel empty", "channel closed"
std::string_view to_string(ReceiveError error) noexcept;

// The window's end of the request queue. Copies feed the same queue; none of them ever waits.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<core_client_detail::Runtime> runtime) : runtime_(std::move(runtime)) {}

  // Queues `request` for the daemon, or refuses it (and drops it) when the queue is full or the
  // connection has ended.
  telvo_protocol::expected<void, SendError> try_send(CoreRequestMessage request) const;

 private:
  std::shared_ptr<core_client_detail::Runtime> runtime_;
};

// The window's end of the response queue; there is one consumer, so it moves but does not copy.
// Dropping it closes the queue: later responses from the daemon are discarded.
class ResponseReceiver {
 public:
  explicit ResponseReceiver(std::shared_ptr<core_client_detail::ResponseQueue> queue);
  ~ResponseReceiver();
  ResponseReceiver(ResponseReceiver&& other) noexcept = default;
  ResponseReceiver& operator=(ResponseReceiver&& other) noexcept;
  ResponseReceiver(const ResponseReceiver&) = delete;
  ResponseReceiver& operator=(const ResponseReceiver&) = delete;

  // The next response without waiting; Empty when none waits, Closed once the connection has
  // ended and every response it delivered has been taken.
  telvo_protocol::expected<CoreResponseMessage, ReceiveError> try_receive();
  // The same, waiting up to `timeout` for a response or the end (Empty when the time ran out).
  telvo_protocol::expected<CoreResponseMessage, ReceiveError> receive_for(std::chrono::milliseconds timeout);
  // Waits for the next response; nothing once the queue has ended.
  std::optional<CoreResponseMessage> receive();

  // Readable (POLLIN) exactly while a response waits, and for good once the queue has ended, so
  // a watcher that sees Closed must stop watching. The descriptor belongs to the queue: never
  // read, write or close it.
  int wake_fd() const noexcept;
  // Responses waiting now.
  std::size_t pending() const;

 private:
  void close() noexcept;
  std::shared_ptr<core_client_detail::ResponseQueue> queue_;
};

using CoreQueues = std::pair<RequestSender, ResponseReceiver>;

// The default progress-line sink: the line and a line feed on standard output, flushed.
void print_line_to_stdout(std::string_view line);

// Where the client's outside effects go. Tests replace them; the defaults are the machine's.
struct ClientSettings {
  std::function<utils::systemd::UnitCheck(std::string_view executable_path, std::string_view unit)> check_unit =
      utils::systemd::check_unit_and_get_path;
  std::function<utils::systemd::Result<bool>(std::string_view unit)> unit_exists = utils::systemd::exists;
  std::function<utils::systemd::Result<void>(std::string_view unit)> start_unit = utils::systemd::start_checked;
  // Receives each progress line without its line feed.
  std::function<void(std::string_view line)> print = print_line_to_stdout;
  // Pause between connection attempts after the first failure, and the least time between two
  // of the lines that say the client still waits.
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds waiting_line_interval{1000};
  // The connected loop wakes at least this often.
  std::chrono::milliseconds tick{1000};
  // Runtime worker threads; 0: one per processor.
  std::size_t worker_threads = 0;
  // Set by the caller (from any thread) to give the attempts up: core_start then returns
  // nothing, within a retry pause. Empty: never given up.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// Connects to the daemon whose socket `temp_dir` names (as the daemon derives it: "/tmp/telvo/"
// gives "/tmp/core_daemon.uds") and gives the two queues, or nothing when no connection could be
// handed over. Blocks the calling thread until then, with no upper bound but `abandoned`: when
// no daemon listens, the attempts go on every `retry_pause`. Must not be called from a thread that drives
// an Asio runtime. Each call has its own runtime, thread, connection and queues.
std::optional<CoreQueues> core_start(std::string_view executable_path, std::string_view unit_name,
                                     std::string_view temp_dir, ClientSettings settings = {});

}  // namespace telvo_gui::core_daemon
