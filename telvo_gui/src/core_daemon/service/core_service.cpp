// The daemon's set-up and its loop: the poll's reports handed to the connections, the TUN device
// drained into the SDK, the stop signals, and the session a window's close may end. What each
// request and result does is in dispatch.cpp; the windows' sockets are connections.cpp's.
#include "core_daemon/service/core_service.hpp"

#include "telvo_protocol/common/log.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace telvo_gui::core_daemon {

bool run_core_service(std::string_view temp_dir) {
  // systemd's journal takes the line from a pipe: flush it now, not when a buffer fills.
  std::fputs("Core service is up running....\n", stdout);
  std::fflush(stdout);
  return core_service::run(core_service::socket_path(temp_dir));
}

}  // namespace telvo_gui::core_daemon

namespace telvo_gui::core_daemon::core_service {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::core_service");
  return l;
}

// What is at the socket path before the daemon binds there. The path lies in a directory every
// user may write to, so anything found there may be another user's: only a socket of this
// daemon's own user that nobody listens on any more (a run that was killed) is taken away.
enum class PathState : std::uint8_t { Free, StaleSocket, Served, Taken };

PathState inspect_socket_path(const std::string& path, const sockaddr_un& address) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? PathState::Free : PathState::Taken;
  if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) return PathState::Taken;
  Fd probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!probe) return PathState::Taken;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return PathState::Served;
  }
  return errno == ECONNREFUSED ? PathState::StaleSocket : PathState::Taken;
}

// The listener at `path`, or the one line that says why there is none.
telvo_protocol::expected<Fd, std::string> bind_listener(const std::string& path) {
  const auto failed = [&](int error) {
    return telvo_protocol::make_unexpected(fmt::format("sender create error: {}, path: {}", os_error_text(error), path));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return failed(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  switch (inspect_socket_path(path, address)) {
    case PathState::Free:
      break;
    case PathState::StaleSocket:
      (void)::unlink(path.c_str());
      break;
    case PathState::Served:
      return telvo_protocol::make_unexpected(
          fmt::format("socket path {} is served by another daemon: this one does not start", path));
    case PathState::Taken:
      return telvo_protocol::make_unexpected(
          fmt::format("socket path {} is taken by something that is not a stale socket of this daemon: "
                      "this one does not start",
                      path));
  }
  Fd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (!socket) return failed(errno);
  // Windows run as the desktop user; the daemon runs as root. The socket file is made open to
  // every user as bind creates it: a chmod by path afterwards would follow whatever another
  // user had put at that name meanwhile. The mask is the process's, for the moment of the bind;
  // the daemon creates no other file while it starts.
  const mode_t mask = ::umask(0);
  const int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  (void)::umask(mask);
  if (bound != 0) return failed(bind_error);
  if (::listen(socket.get(), CoreService::kBacklog) != 0) return failed(errno);
  return socket;
}

int add_to_poll(int poll, int fd, Token token, std::uint32_t events = EPOLLIN | EPOLLET) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

}  // namespace

bool run(const std::string& path) {
  // systemd stops the daemon with SIGTERM, a terminal with SIGINT. The loop reads them from a
  // descriptor, so they must not reach any thread as a signal: blocked here, before any thread
  // starts, so that every thread (the SDK's too) inherits the mask.
  Settings settings;
  settings.stop_signals = {SIGTERM, SIGINT};
  settings.routes.desktop = route_operations::desktop_bus::system_bus();
  sigset_t stops;
  ::sigemptyset(&stops);
  for (const int signal : settings.stop_signals) ::sigaddset(&stops, signal);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::unique_ptr<CoreService> service;
  try {
    service = CoreService::setup(path, std::move(settings));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed to build the route runtime: %s\n", error.what());
    std::exit(1);
  }
  if (!service) return false;
  service->run_until_stopped();
  service->shut_down();
  // Destroyed instances' engines may still report through the contexts the service holds until
  // they have stopped, which the SDK does not announce; the process ends next, so they stay.
  (void)service.release();
  return true;
}

std::unique_ptr<CoreService> CoreService::setup(const std::string& path, Settings settings) {
  auto listener = bind_listener(path);
  if (!listener) {
    logger().error("{}", listener.error());
    return nullptr;
  }
  Fd poll{::epoll_create1(EPOLL_CLOEXEC)};
  if (!poll) {
    logger().error("Poll create error: {}", os_error_text(errno));
    return nullptr;
  }
  if (const int error = add_to_poll(poll.get(), listener->get(), kListenerToken); error != 0) {
    logger().error("Error to register listener: {}", os_error_text(error));
    return nullptr;
  }
  logger().info("Permission set ok");
  Fd signals;
  if (!settings.stop_signals.empty()) {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : settings.stop_signals) ::sigaddset(&set, signal);
    signals = Fd{::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)};
    const int error = !signals ? errno : add_to_poll(poll.get(), signals.get(), kSignalToken, EPOLLIN);
    // Without it the daemon still serves; a stop signal then ends it as it would any process.
    if (error != 0) logger().error("stop signals cannot be watched: {}", os_error_text(error));
  }
  return std::unique_ptr<CoreService>(
      new CoreService(std::move(settings), path, std::move(*listener), std::move(poll), std::move(signals)));
}

namespace {
route_operations::RouteSettings route_settings(const Settings& settings, XSender loop) {
  auto routes = settings.routes;
  routes.tun_name = settings.tun_name;
  // A Connect is answered once its routes stand, or not.
  routes.on_configured = [loop = std::move(loop)](route_operations::ConfigureOutcome outcome) {
    (void)loop.send(std::move(outcome));
  };
  return routes;
}
}  // namespace

CoreService::CoreService(Settings settings, std::string socket_path, Fd listener, Fd poll, Fd signals)
    : settings_(std::move(settings)),
      sdk_api_(*settings_.sdk),
      socket_path_(std::move(socket_path)),
      poll_(std::move(poll)),
      signals_(std::move(signals)),
      connections_(std::move(listener), poll_.get(), {settings_.max_windows, settings_.max_windows_per_user}, *this),
      xsender_(xqueue_.sender()),
      report_route_(xqueue_.sender()),
      tun_write_context_{&tun_, xqueue_.sender()},
      routes_(std::make_unique<route_operations::RouteRuntime>(settings_.route_threads,
                                                               route_settings(settings_, xqueue_.sender()))),
      route_sender_(routes_->sender()),
      uplink_([api = &sdk_api_](VmSdk* sdk, const UplinkSender::Batch& batch) {
        // The results say why a packet was not sent; the uplink drops such a packet either way.
        (void)api->block_tun_write_batch(sdk, batch.packets.data(), batch.lengths.data(),
                                         static_cast<std::uint32_t>(batch.packets.size()), batch.results.data());
      }) {}

CoreService::~CoreService() {
  uplink_.flush();
  // The SDK instance may still call back through the kept contexts until its threads stop.
  if (sdk_ != nullptr) sdk_api_.destroy_sdk(sdk_);
}

void CoreService::run_until_stopped() {
  while (!stop_requested_) {
    // A burst of results is still taken one per pass, but without a poll wait between them; so
    // is what a pass left unread or unaccepted.
    const bool more = xqueue_.size() > 0 || connections_.work_left();
    pass(more ? std::chrono::milliseconds{0} : kPollTimeout);
  }
}

void CoreService::shut_down() {
  logger().info("stopping: the session ends, routes and DNS go back");
  // Also without a tunnel: a session that ended without its Clear, or whose Clear was dropped,
  // must not leave the tunnel's DNS behind the daemon.
  if (clear_wanted()) {
    end_session();
  } else {
    destroy_sdk();
  }
  if (!routes_->finish(kShutdownWait)) {
    logger().error("the route task did not finish within {} ms: the next start removes what it left",
                   kShutdownWait.count());
  }
  tun_.clear(poll_.get());
  connections_.shut_down();
  if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT) {
    logger().error("cannot remove the socket file {}: {}", socket_path_, os_error_text(errno));
  }
  logger().info("stopped");
}

void CoreService::pass(std::chrono::milliseconds timeout) {
  if (auto message = xqueue_.try_receive()) handle_xmessage(std::move(*message));
  connections_.start_pass();
  const int ready = ::epoll_wait(poll_.get(), events_.data(), static_cast<int>(events_.size()),
                                 static_cast<int>(timeout.count()));
  if (ready < 0) {
    const int error = errno;
    if (error != EINTR) {
      post_route(route_operations::operation::Cleanup{}, {});
      logger().error("Poll Error: {}", os_error_text(error));
    }
  } else {
    for (int i = 0; i < ready; ++i) handle_event(events_[static_cast<std::size_t>(i)]);
  }
  connections_.finish_pass();
}

void CoreService::handle_event(const epoll_event& event) {
  const Token token = event.data.u64;
  if (token == kListenerToken) {
    connections_.on_listener_ready();
  } else if (token == kTunToken) {
    drain_tun();
  } else if (token == kSignalToken) {
    take_signals();
  } else {
    connections_.on_ready(token, event.events);
  }
}

void CoreService::take_signals() {
  signalfd_siginfo info{};
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const char* name = ::sigabbrev_np(static_cast<int>(info.ssi_signo));
    logger().info("SIG{} received: the daemon ends", name != nullptr ? name : "?");
    stop_requested_ = true;
  }
}

void CoreService::drain_tun() {
  TunDevice* device = tun_.device();
  if (device == nullptr) return;
  // The SDK frames a packet in one datagram; a longer one cannot be sent and must not be passed.
  auto send = [this](std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet.size() > kMaxTunPacket || sdk_ == nullptr) return;
    uplink_.push(sdk_, packet);
  };
  for (;;) {
    auto read = device->read(tun_read_buffer_);
    if (!read) {
      if (read.error().os_error() == EINTR) continue;
      uplink_.drained();
      return;  // normally "would block": the device is drained
    }
    const std::span<std::uint8_t> got(tun_read_buffer_.data(), *read);
    if (!device->offload()) {
      send(got);
    } else if (auto cut = segmenter_.split(got, send); !cut) {
      logger().debug("tun packet dropped: {}", tun_offload::to_string(cut.error()));
    }
    // A bulk read goes to the sender at once, so sealing it overlaps the next read; short ones
    // (a download's ACKs) wait for the end of the drain.
    if (*read > UplinkSender::kShortRead) uplink_.wake();
  }
}

void CoreService::on_closed(Token token) {
  if (token != session_.owner()) return;
  if (sdk_ != nullptr || clear_wanted()) end_session();
}

void CoreService::end_session() {
  destroy_sdk();
  post_route(route_operations::operation::Clear{}, "route operation message send error: {}");
}

void CoreService::destroy_sdk() {
  if (sdk_ == nullptr) return;
  uplink_.flush();  // nothing may still be on its way through the handle
  sdk_api_.destroy_sdk(sdk_);
  sdk_ = nullptr;
  retire_keepalive_context(std::move(keepalive_context_));
  // Whatever the destroyed instance still reports is dropped, its connects' results included.
  session_ = session_.handle_destroyed();
}

bool CoreService::clear_wanted() const noexcept {
  return session_.wants_clear() || routes_->anything_in_place();
}

bool CoreService::post_route(route_operations::RouteOperationMessage message, std::string_view failure_line) {
  const bool configure = std::holds_alternative<route_operations::operation::Configure>(message);
  const bool clear = std::holds_alternative<route_operations::operation::Clear>(message);
  auto posted = route_sender_.post(std::move(message));
  if (!posted) {
    if (!failure_line.empty()) logger().error(fmt::runtime(failure_line), to_string(posted.error()));
    return false;
  }
  if (configure) session_.configure_posted();
  if (clear) session_.clear_posted();
  return true;
}

}  // namespace telvo_gui::core_daemon::core_service
