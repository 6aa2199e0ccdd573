// The daemon connection task and `core_start`.
//
// Threads: the caller of `core_start` waits for the hand-over; a detached connection thread owns
// the runtime and waits for the task to end; the runtime's workers run the task. The queues and
// the hand-over are all they share.
#include "core_daemon/client/core_client.hpp"

#include "core_daemon/client/core_client_queue.hpp"
#include "core_daemon/codec/frame_buffer.hpp"
#include "core_daemon/codec/socket_path.hpp"

#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/log.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace telvo_gui::core_daemon {
namespace {

namespace asio = boost::asio;
using core_client_detail::ResponseQueue;
using core_client_detail::Runtime;
using inner_protocol::ConvertError;
using inner_protocol::FrameBuffer;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::local::stream_protocol, Strand>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkerThreadName = "core-helper-connection";
// Failures of the writable wait after a connect that are retried; one more ends the task.
constexpr int kWritableRetryBudget = 30;
// Only root may own the daemon's socket: any local user could bind the path first and would
// then be sent the user's logins.
constexpr uid_t kDaemonUid = 0;

constexpr asio::as_tuple_t<asio::use_awaitable_t<>> kAwait{};

spdlog::logger& logger() {
  static spdlog::logger& target = telvo_protocol::log::target("telvo_gui::core_daemon");
  return target;
}

void report_to_stderr(std::string_view what) noexcept {
  try {
    fmt::print(stderr, "{}\n", what);
    std::fflush(stderr);
  } catch (...) {
  }
}

std::string os_error_text(int error) {
  return to_string(utils::atomic_file::IoError::os(error));
}

// The one-shot hand-over: the first value given wins, later ones are dropped.
class HandOver {
 public:
  std::future<std::optional<CoreQueues>> future() { return promise_.get_future(); }
  void give(std::optional<CoreQueues> queues) {
    if (!given_.exchange(true)) promise_.set_value(std::move(queues));
  }

 private:
  std::promise<std::optional<CoreQueues>> promise_;
  std::atomic<bool> given_{false};
};

// The daemon connection task. Everything it does runs on one strand: the task's coroutine, the
// completions of its socket and timers, and the wake-up from the request queue, so its state
// needs no lock and a wake-up cannot slip between a check and the wait that follows it.
class ConnectionTask {
 public:
  ConnectionTask(std::shared_ptr<Runtime> runtime, std::shared_ptr<ResponseQueue> responses,
                 std::shared_ptr<HandOver> hand_over, std::string unit_name, std::string temp_dir,
                 utils::systemd::UnitCheck unit, ClientSettings settings)
      : runtime_(std::move(runtime)),
        responses_(std::move(responses)),
        hand_over_(std::move(hand_over)),
        unit_name_(std::move(unit_name)),
        temp_dir_(std::move(temp_dir)),
        unit_(unit),
        settings_(std::move(settings)),
        strand_(asio::make_strand(runtime_->io)),
        socket_(strand_),
        pause_(strand_),
        tick_(strand_),
        wake_(strand_) {}

  Strand strand() const { return strand_; }

  asio::awaitable<void> run() {
    socket_path_ = core_service::socket_path(temp_dir_);
    // g++ 12 miscompiles a co_await inside an if condition (the frame is lost), so every awaited
    // value is taken into a variable first.
    const bool connected = co_await connect();
    if (!connected) {
      end();
      co_return;
    }
    hand_over_->give(CoreQueues{RequestSender{runtime_}, ResponseReceiver{responses_}});
    co_await serve();
    end();
  }

  // Both queues closed, the socket and the tick stopped and, when no connection stood, nothing
  // handed over. Safe to repeat; only on the strand or once the runtime has stopped.
  void end() noexcept {
    boost::system::error_code ignored;
    socket_.close(ignored);
    tick_.cancel();
    runtime_->requests.close();
    responses_->close_sending();
    hand_over_->give(std::nullopt);
  }

 private:
  void print(std::string_view line) const { settings_.print(line); }

  // ---- connecting ----

  // Until a connection to a root-owned socket stands; false when the writable wait's retries
  // are spent.
  asio::awaitable<bool> connect() {
    boost::system::error_code ignored;
    for (;;) {
      if (settings_.abandoned && settings_.abandoned->load()) co_return false;
      const bool attempted = co_await attempt();
      if (!attempted) {
        socket_.close(ignored);
        co_await after_failed_attempt();
        continue;
      }
      auto [error] = co_await socket_.async_wait(Socket::wait_write, kAwait);
      if (error) {
        if (--retry_budget_ < 0) co_return false;
        print(fmt::format("got error: {}", error.message()));
        socket_.close(ignored);
        continue;
      }
      if (auto refusal = refuse_peer(socket_.native_handle())) {
        print(*refusal);
        socket_.close(ignored);
        co_await after_failed_attempt();
        continue;
      }
      co_return true;
    }
  }

  // One connection attempt; why it failed is not reported.
  asio::awaitable<bool> attempt() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof address.sun_path) co_return false;
    std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());

    telvo_protocol::Fd opened(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!opened) co_return false;
    boost::system::error_code error;
    socket_.assign(asio::local::stream_protocol(), opened.get(), error);
    if (error) co_return false;
    // From here the socket closes it.
    const int fd = opened.release();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) co_return true;
    // A Unix socket whose listener's backlog is full answers EAGAIN, which is not "in progress":
    // that attempt has failed.
    if (errno != EINPROGRESS) co_return false;
    auto [wait_error] = co_await socket_.async_wait(Socket::wait_write, kAwait);
    if (wait_error) co_return false;
    int pending = 0;
    socklen_t length = sizeof pending;
    co_return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
  }

  // Why the peer of a connected socket is not the daemon, or nothing when it may be.
  static std::optional<std::string> refuse_peer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      return fmt::format("refused the daemon socket: its owner is unknown: {}", os_error_text(errno));
    }
    if (peer.uid != kDaemonUid) {
      return fmt::format("refused the daemon socket: its owner uid {} is not root", peer.uid);
    }
    return std::nullopt;
  }

  asio::awaitable<void> after_failed_attempt() {
    if (!is_service_run_flag_) {
      check_service();
      is_service_run_flag_ = true;
      print(fmt::format("is_service_run_flag:{}", is_service_run_flag_));
      co_return;
    }
    pause_.expires_after(settings_.retry_pause);
    co_await pause_.async_wait(kAwait);
    // Attempts go on twice a second; the line that says so, at most once a second.
    const auto now = std::chrono::steady_clock::now();
    if (!last_waiting_line_ || now - *last_waiting_line_ >= settings_.waiting_line_interval) {
      last_waiting_line_ = now;
      print("waitting for server's responses");
    }
  }

  // Starts the unit unless it is installed, running and runs this executable. Blocks while
  // systemctl runs; no connection exists then.
  void check_service() {
    const auto exists = settings_.unit_exists(unit_name_);
    if (!exists) {
      logger().error("systemctl is actived:{}", to_string(exists.error()));
      return;
    }
    logger().info("exsited:{},actived:{},contains:{}", *exists, unit_.active, unit_.command_matches);
    if (*exists && unit_.active && unit_.command_matches) return;
    if (const auto started = settings_.start_unit(unit_name_); !started) {
      logger().error("systemctl start err:{}", to_string(started.error()));
    } else {
      logger().info("systemctl start success");
    }
  }

  // ---- the connected loop ----
  //
  // Each pass waits for the first of three waits that counts: a read that delivered bytes or
  // the end of the stream, a request in the queue, the tick. A read that failed is left out for
  // the rest of the pass. A wait still open when the pass ends stays open into the next pass
  // instead of being cancelled, so nothing that completed is ever lost.

  enum Wait : std::size_t { kRead, kRequest, kTick, kWaits };

  void wake() { wake_.cancel(); }

  void arm_waits() {
    if (!armed_[kRead]) {
      armed_[kRead] = true;
      socket_.async_read_some(asio::buffer(read_buffer_),
                              asio::bind_executor(strand_, [this](boost::system::error_code error, std::size_t n) {
                                armed_[kRead] = false;
                                if (!error || error == asio::error::eof) {
                                  counted_[kRead] = true;
                                  read_count_ = error ? 0 : n;
                                }
                                wake();
                              }));
    }
    if (!armed_[kRequest]) {
      armed_[kRequest] = true;
      // Runs on a sending thread or here; the strand takes it from there. The sending thread
      // may get here after the task has ended, so it touches only its own copy of the strand:
      // once the runtime has stopped, what it posts never runs.
      runtime_->requests.notify_when_ready([this, strand = strand_]() noexcept {
        try {
          asio::post(strand, [this] {
            armed_[kRequest] = false;
            counted_[kRequest] = true;
            wake();
          });
        } catch (...) {
          // Out of memory on the sending thread; the send itself has succeeded.
        }
      });
    }
    if (!armed_[kTick]) {
      armed_[kTick] = true;
      tick_.expires_at(next_tick_);
      tick_.async_wait(asio::bind_executor(strand_, [this](boost::system::error_code error) {
        armed_[kTick] = false;
        if (!error) counted_[kTick] = true;
        wake();
      }));
    }
  }

  bool any_counted() const { return std::find(counted_.begin(), counted_.end(), true) != counted_.end(); }

  // Until the daemon closes the connection.
  asio::awaitable<void> serve() {
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> first_wait{0, kWaits - 1};
    read_buffer_.fill(0);
    next_tick_ = Clock::now();
    for (;;) {
      arm_waits();
      while (!any_counted()) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(kAwait);
      }
      const auto completed = std::exchange(counted_, {});
      // Waits that completed together are handled from a random one on, so a busy direction
      // cannot keep the other waiting.
      const std::size_t first = first_wait(random);
      for (std::size_t k = 0; k < kWaits; ++k) {
        const std::size_t wait = (first + k) % kWaits;
        if (!completed[wait]) continue;
        if (wait == kRead) {
          if (read_count_ == 0) {
            on_closed();
            co_return;
          }
          take_read(read_count_);
        } else if (wait == kRequest) {
          auto request = runtime_->requests.try_pop();
          if (request) co_await write_request(*request);
        } else {
          next_tick_ = Clock::now() + settings_.tick;
        }
      }
    }
  }

  void print_convert_error(ConvertError error) const {
    print(fmt::format("Response Convert Error: {}", inner_protocol::to_string(error)));
  }

  // Every frame of one read goes to the response queue, waiting for room: the loop stands still
  // meanwhile, so a window that does not read holds the daemon back instead of losing answers.
  void take_read(std::size_t count) {
    frames_.feed(std::span<const std::uint8_t>(read_buffer_.data(), count), [&](const FrameBuffer::Frame& frame) {
      if (!frame) {
        print_convert_error(frame.error());
        return;
      }
      auto response = inner_protocol::receive_response(*frame);
      if (!response) {
        print_convert_error(response.error());
        return;
      }
      if (!responses_->push(std::move(*response))) print("Failed to broadcast message: channel closed");
    });
  }

  void on_closed() {
    // The stream ended inside a frame, which can never be completed now.
    if (frames_.pending() > 0) print_convert_error(ConvertError::SizeError);
    print("server closed the socket!");
  }

  asio::awaitable<void> write_request(const CoreRequestMessage& request) {
    write_buffer_.fill(0);
    const auto length = request.fill_buffer(write_buffer_);
    if (!length) {
      print(fmt::format("message sent error: {}", inner_protocol::to_string(length.error())));
      co_return;
    }
    const auto written = co_await write_all(std::span<const std::uint8_t>(write_buffer_.data(), *length));
    if (written) {
      print(fmt::format("message sent ok: {} bytes", *length));
    } else {
      print(fmt::format("message sent error: {}", written.error()));
    }
  }

  asio::awaitable<telvo_protocol::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) co_return telvo_protocol::make_unexpected(std::string("write zero"));
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) co_return telvo_protocol::make_unexpected(os_error_text(error));
      auto [wait_error] = co_await socket_.async_wait(Socket::wait_write, kAwait);
      if (wait_error) co_return telvo_protocol::make_unexpected(wait_error.message());
    }
    co_return telvo_protocol::expected<void, std::string>{};
  }

  // Declared first, so the runtime outlives every I/O object below.
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<ResponseQueue> responses_;
  std::shared_ptr<HandOver> hand_over_;
  const std::string unit_name_;
  const std::string temp_dir_;
  const utils::systemd::UnitCheck unit_;
  const ClientSettings settings_;

  Strand strand_;
  Socket socket_;
  asio::steady_timer pause_;  // between connection attempts
  asio::steady_timer tick_;
  asio::steady_timer wake_;  // never expires: cancelled to wake the connected loop

  std::string socket_path_;
  bool is_service_run_flag_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_waiting_line_;
  int retry_budget_ = kWritableRetryBudget;

  std::array<bool, kWaits> armed_{};    // the wait is open
  std::array<bool, kWaits> counted_{};  // the wait completed and counts for the current pass
  std::size_t read_count_ = 0;
  Clock::time_point next_tick_;
  std::array<std::uint8_t, inner_protocol::kBufferSize> read_buffer_{};
  std::array<std::uint8_t, inner_protocol::kBufferSize> write_buffer_{};
  FrameBuffer frames_;
};

void run_worker(asio::io_context& io) noexcept {
  // Linux keeps 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), std::string(kWorkerThreadName.substr(0, 15)).c_str());
  try {
    io.run();
  } catch (const std::exception& error) {
    report_to_stderr(fmt::format("daemon connection runtime failed: {}", error.what()));
  } catch (...) {
    report_to_stderr("daemon connection runtime failed");
  }
}

// The connection thread: starts the workers, waits for the task to end, then stops them.
void run_connection(std::shared_ptr<Runtime> runtime, std::unique_ptr<ConnectionTask> task,
                    std::size_t threads) noexcept {
  auto work = asio::make_work_guard(runtime->io);
  std::vector<std::thread> workers;
  std::promise<void> finished;
  try {
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(run_worker, std::ref(runtime->io));
    auto ended = finished.get_future();
    asio::co_spawn(task->strand(), task->run(), [&finished](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          report_to_stderr(fmt::format("daemon connection failed: {}", e.what()));
        } catch (...) {
          report_to_stderr("daemon connection failed");
        }
      }
      finished.set_value();
    });
    ended.wait();
  } catch (const std::exception& error) {
    report_to_stderr(fmt::format("daemon connection could not start: {}", error.what()));
  }
  work.reset();
  runtime->io.stop();
  for (auto& worker : workers) worker.join();
  // Nothing runs on the strand any more. The task ended itself unless it failed.
  task->end();
}

}  // namespace

void print_line_to_stdout(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  // One write per line, so lines of other threads cannot land inside it.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<CoreQueues> core_start(std::string_view executable_path, std::string_view unit_name,
                                     std::string_view temp_dir, ClientSettings settings) {
  if (!settings.print) settings.print = print_line_to_stdout;  // an emptied sink still prints
  const std::size_t threads = settings.worker_threads != 0
                                  ? settings.worker_threads
                                  : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ResponseQueue> responses;
  try {
    runtime = std::make_shared<Runtime>(static_cast<int>(threads));
    responses = std::make_shared<ResponseQueue>(kCoreQueueCapacity);
  } catch (const std::exception& error) {
    report_to_stderr(fmt::format("daemon connection runtime could not be built: {}", error.what()));
    return std::nullopt;
  }
  auto hand_over = std::make_shared<HandOver>();
  auto handed = hand_over->future();
  const auto unit = settings.check_unit(executable_path, unit_name);
  try {
    auto task = std::make_unique<ConnectionTask>(runtime, responses, hand_over, std::string(unit_name),
                                                 std::string(temp_dir), unit, std::move(settings));
    std::thread(run_connection, std::move(runtime), std::move(task), threads).detach();
  } catch (const std::exception& error) {
    report_to_stderr(fmt::format("daemon connection thread could not be started: {}", error.what()));
    return std::nullopt;
  }
  return handed.get();
}

}  // namespace telvo_gui::core_daemon
