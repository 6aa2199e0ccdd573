// The SDK object: start-up of its threads and queues, destroy. The uplink is in uplink.cpp.
#include "sdk/sdk.hpp"

#include "common/runtime.hpp"
#include "common/socket_mark.hpp"
#include "sdk/uplink.hpp"
#include "worker/worker.hpp"

#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vmsdk {

namespace {

using telvo_protocol::make_unexpected;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk");
  return l;
}

std::string system_error_text(int err) { return std::system_category().message(err); }

// A start-up text, or where its first UTF-8 fault lies.
telvo_protocol::expected<std::string, Error> read_text(const char* text, DeviceText which) {
  if (!text) return make_unexpected(Error::bad_text(which, "null pointer"));
  std::string_view view(text);
  if (const auto fault = telvo_protocol::utf8::first_fault(view)) {
    return make_unexpected(Error::bad_text(
        which, (fault->incomplete ? "incomplete utf-8 byte sequence from index " : "invalid utf-8 sequence from index ") +
                   std::to_string(fault->index)));
  }
  return std::string(view);
}

// Owned descriptors keep every failure road of start-up from leaking one.
using telvo_protocol::Fd;

telvo_protocol::expected<int, Error> open_tunnel_socket(const std::string& bind_address) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return make_unexpected(Error::socket_create(system_error_text(errno)));
  mark_socket(fd.get());
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  if (::inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr) != 1)
    return make_unexpected(Error::socket_create("invalid bind address"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return make_unexpected(Error::socket_create(system_error_text(errno)));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return make_unexpected(Error::nonblocking_set(system_error_text(errno)));
  return fd.release();
}

void run_account_thread(WorkerFn worker, WorkerContext context, std::shared_ptr<Runtime> runtime,
                        std::shared_ptr<StopState> stop) noexcept {
  try {
    context.runtime = runtime.get();
    worker(std::move(context));
  } catch (const std::exception& e) {
    logger().error("account worker failed: {}", e.what());
  } catch (...) {
    logger().error("account worker failed");
  }
  // The worker's queue ends went with its context. If the engine has ended too, this is the
  // runtime's last holder and its threads are joined here.
  runtime.reset();
  // The thread is detached, so it may still be on its way out when the host's process exits and
  // OpenSSL's exit handler frees its global state. Its own OpenSSL state (random generator, error
  // queue) is therefore released here, before it reports its end, instead of by its thread-exit
  // handlers racing that cleanup. Whatever worker ran here may have used it.
  OPENSSL_thread_stop();
  stop->worker_ended();
}

// The device texts of vmCreateSDK, checked in the order of its parameters: the first fault is
// the start-up's failure.
telvo_protocol::expected<DeviceInfo, Error> read_device_texts(const char* platform, const char* device_name,
                                                              const char* uuid, const char* client_version) {
  auto platform_text = read_text(platform, DeviceText::Platform);
  if (!platform_text) return make_unexpected(std::move(platform_text.error()));
  auto device_text = read_text(device_name, DeviceText::DeviceName);
  if (!device_text) return make_unexpected(std::move(device_text.error()));
  auto uuid_text = read_text(uuid, DeviceText::Uuid);
  if (!uuid_text) return make_unexpected(std::move(uuid_text.error()));
  auto version_text = read_text(client_version, DeviceText::ClientVersion);
  if (!version_text) return make_unexpected(std::move(version_text.error()));
  return DeviceInfo{std::move(*platform_text), std::move(*device_text), std::move(*uuid_text),
                    std::move(*version_text)};
}

void log_start_up(const DeviceInfo& device, bool is_en) {
  logger().info("SDK Init: platform = {}, device_name = {}, uuid = {}, client_version = {}, is_en = {}",
                device.platform, device.device_name, device.uuid, device.client_version, is_en ? "true" : "false");
}

// Its release is reported to the stop state, which outlives every thread.
telvo_protocol::expected<std::shared_ptr<Runtime>, Error> start_runtime(std::size_t threads,
                                                                        const std::shared_ptr<StopState>& stop) {
  return Runtime::start(threads, "client-http-thread", [stop] { stop->runtime_released(); });
}

// The tunnel socket's two handles: the object's, which the uplink sends on, and the engine's,
// which it reads and closes on its own thread.
struct TunnelSockets {
  Fd uplink;
  Fd engine;
};

telvo_protocol::expected<TunnelSockets, Error> open_tunnel_sockets(const std::string& bind_address) {
  auto socket = open_tunnel_socket(bind_address);
  if (!socket) return make_unexpected(std::move(socket.error()));
  Fd socket_fd(*socket);
  Fd engine_fd(::fcntl(socket_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (engine_fd.get() < 0) return make_unexpected(Error::socket_clone(system_error_text(errno)));
  return TunnelSockets{std::move(socket_fd), std::move(engine_fd)};
}

// The records the engine shares with the uplink and the account worker.
EngineRecords make_engine_records() {
  return EngineRecords{make_shared_record<std::string>(), make_shared_record<inner::UdpSendInfo>(),
                       make_shared_record<QosTable>(), make_shared_record<DisableRoutesSet>(),
                       std::make_shared<WantedSession>()};
}

// The queues between the engine thread and the account worker, one each way.
struct WorkerQueues {
  Sender<InnerTaskContent> task_sender;
  Receiver<InnerTaskContent> task_receiver;
  Sender<InnerTaskResult> result_sender;
  Receiver<InnerTaskResult> result_receiver;
};

WorkerQueues make_worker_queues(std::size_t capacity) {
  auto [task_sender, task_receiver] = make_channel<InnerTaskContent>(capacity);
  auto [result_sender, result_receiver] = make_channel<InnerTaskResult>(capacity);
  return WorkerQueues{std::move(task_sender), std::move(task_receiver), std::move(result_sender),
                      std::move(result_receiver)};
}

// The error-code table is the worker's first item. A queue that refuses it costs the start-up
// nothing but the last-error text.
void post_first_work_item(Sender<InnerTaskContent>& tasks, const SharedPtr<std::string>& last_error) {
  if (auto posted = tasks.try_send(task::FetchErrorCodes{}); !posted) {
    set_last_error(*last_error, "API SENDER ERR: " + std::string(to_string(posted.error().reason)));
  }
}

// Threads are detached: nothing ever waits for them, and a detached thread gives its resources
// back when it ends.
void start_engine_thread(Engine engine, std::shared_ptr<StopState> stop) {
  std::thread([engine = std::move(engine), stop = std::move(stop)]() mutable {
    engine.run();
    // Its queue ends and its runtime share go before it reports the end.
    { Engine gone = std::move(engine); }
    // Frame masks come from OpenSSL's per-thread generator: released as the account thread's is.
    OPENSSL_thread_stop();
    stop->engine_ended();
  }).detach();
}

// `configured` empty: the account-API worker with the environment's HTTP settings.
void start_account_thread(WorkerFn configured, WorkerContext context, std::shared_ptr<Runtime> runtime,
                          std::shared_ptr<StopState> stop) {
  WorkerFn worker = configured ? std::move(configured) : vmsdk::worker::make_account_worker();
  std::thread(run_account_thread, std::move(worker), std::move(context), std::move(runtime), std::move(stop)).detach();
}

}  // namespace

void StopState::engine_ended() {
  std::lock_guard lock(mutex_);
  engine_ = true;
  changed_.notify_all();
}
void StopState::worker_ended() {
  std::lock_guard lock(mutex_);
  worker_ = true;
  changed_.notify_all();
}
void StopState::runtime_released() {
  std::lock_guard lock(mutex_);
  runtime_ = true;
  changed_.notify_all();
}
bool StopState::wait_released(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return engine_ && worker_ && runtime_; });
}
bool StopState::released() {
  std::lock_guard lock(mutex_);
  return engine_ && worker_ && runtime_;
}

const Clock& process_clock() noexcept {
  static const Clock* const clock = &BootClock::instance();
  return *clock;
}

void run_failing_worker(WorkerContext context) {
  for (;;) {
    auto item = context.tasks.receive();
    if (!item || std::holds_alternative<task::Destroy>(*item)) return;
    if (auto* disconnect = std::get_if<task::Disconnect>(&*item)) {
      // The engine closed the tunnel before it forwarded the item: nothing is left that could fail.
      if (disconnect->callback && context.runtime) {
        context.runtime->spawn([d = *disconnect] { d.callback(d.user_data, true); });
      }
      continue;
    }
    if (context.runtime) {
      context.runtime->spawn([answered = std::move(*item)] { answer_with_failure(answered); });
    }
  }
}

telvo_protocol::expected<std::unique_ptr<SDK>, Error> SDK::init(const char* platform, const char* device_name,
                                                                 const char* uuid, const char* client_version,
                                                                 bool is_en, void* keepalive_user_data,
                                                                 VmKeepAliveCallback keepalive,
                                                                 SdkSettings settings) try {
  auto [message_sender, message_receiver] = make_channel<Message>(0);
  auto device = read_device_texts(platform, device_name, uuid, client_version);
  if (!device) return make_unexpected(std::move(device.error()));
  log_start_up(*device, is_en);

  auto stop = std::make_shared<StopState>();
  auto runtime = start_runtime(settings.runtime_threads, stop);
  if (!runtime) return make_unexpected(std::move(runtime.error()));
  auto sockets = open_tunnel_sockets(settings.bind_address);
  if (!sockets) return make_unexpected(std::move(sockets.error()));

  EngineRecords records = make_engine_records();
  WorkerQueues queues = make_worker_queues(settings.worker_queue_capacity);
  post_first_work_item(queues.task_sender, records.last_error);

  // The session engine is made here rather than on its thread, so that a failure to set up its
  // readiness poll fails the start-up instead of leaving an engine that cannot run.
  auto session = inner::Inner::create(sockets->engine.release(), records.send_info, keepalive_user_data, keepalive,
                                      *settings.clock, settings.inner);
  if (!session) return make_unexpected(std::move(session.error()));

  start_engine_thread(Engine(std::move(*session), std::move(message_receiver), std::move(queues.task_sender),
                             std::move(queues.result_receiver), records, is_en, *runtime, settings),
                      stop);
  WorkerContext context{std::move(queues.task_receiver), std::move(queues.result_sender), records.last_error,
                        std::move(*device), is_en, nullptr, std::move(records.wanted)};
  start_account_thread(std::move(settings.worker), std::move(context), std::move(*runtime), stop);

  // Only what the synchronous calls need stays with the object; the threads own the rest.
  std::unique_ptr<SDK> sdk(new SDK());
  sdk->uplink_ = std::make_unique<Uplink>(std::move(records.qos), std::move(records.disable_routes), *settings.clock);
  sdk->messages_ = std::move(message_sender);
  sdk->last_error_ = std::move(records.last_error);
  sdk->socket_fd_.store(sockets->uplink.release(), std::memory_order_release);
  sdk->send_info_ = std::move(records.send_info);
  sdk->stop_ = std::move(stop);
  return sdk;
} catch (const std::system_error& e) {
  // A thread that could not be started. Whatever was made is released on the way out; an engine
  // thread already running ends when its message queue closes.
  return make_unexpected(Error::thread_start(e.what()));
} catch (const std::exception& e) {
  return make_unexpected(Error::start_up(e.what()));
}

SDK::SDK() = default;

SDK::~SDK() {
  destroy();
  // The threads hold no reference to this object, but a test that owns one expects its threads
  // gone with it.
  (void)stop_->wait_released(std::chrono::seconds(30));
  release_uplink();
}

bool SDK::post(Message message) {
  // Sequentially consistent with destroy()'s flag and count: either this post sees the flag, or
  // destroy() sees the post counted and waits for it.
  posting_.fetch_add(1);
  struct Leave {
    std::atomic<std::uint32_t>& posting;
    ~Leave() { posting.fetch_sub(1, std::memory_order_release); }
  } leave{posting_};
  if (destroyed_.load()) return false;
  return messages_.try_send(std::move(message)).has_value();
}

void SDK::clear_last_error() {
  if (auto text = last_error_->write()) (*text)->clear();
}

std::optional<std::string> SDK::last_error() const {
  auto text = last_error_->read();
  if (!text) return std::nullopt;
  return std::string(**text);
}

void SDK::destroy() noexcept {
  if (destroyed_.exchange(true)) return;
  try {
    (void)messages_.try_send(message::Destroy{});
  } catch (...) {
    // The queue could not take the message (no memory for it): the threads were not told, so a
    // later call may try again.
    logger().error("Destroy could not be posted");
    destroyed_.store(false, std::memory_order_release);
    return;
  }
  // Every later post sees the flag; one that came before it is a queue operation from its end.
  // Once none is left, this end goes, and with the engine's end the queue itself.
  while (posting_.load() != 0) std::this_thread::yield();
  messages_.reset();
  // The host keeps the handle for the rest of its life and makes a new one for every window:
  // a stopped object must not hold a socket, nor the uplink's buffers and tables. The engine
  // thread closes its own handle of the socket and the readiness poll as it ends, and lets go of
  // its shares of the tables.
  release_uplink();
}

void SDK::release_uplink() noexcept {
  // The uplink holds the read lock from its session check to its send, so once the write lock
  // is ours no call is using the descriptor or the uplink's state, and every later one finds the
  // socket gone (no session) before it could reach a number the process has given to something
  // else, or the state. A poisoned record has been locked and released all the same (write()
  // waits for the readers before it refuses), and its readers refuse before the socket.
  std::unique_ptr<Uplink> gone;
  {
    auto info = send_info_->write();
    // The whole record, not only the session's end: the key's and nonce's buffers would stay
    // with the handle for the process's life.
    if (info) **info = inner::UdpSendInfo{};
    // Closed before the lock is let go, as the block ends.
    const telvo_protocol::Fd closing(socket_fd_.exchange(-1, std::memory_order_acq_rel));
    gone = std::move(uplink_);
  }
  // Freed once the lock is let go: the engine, still on its way out, may be waiting for it.
  gone.reset();
}

std::uint16_t SDK::local_port() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(socket_fd_.load(std::memory_order_acquire), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace vmsdk
