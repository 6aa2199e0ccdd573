// The daemon's set-up and its loop: accepting windows, cutting their bytes into frames, draining
// the TUN device into the SDK, and closing connections. What each request and result does is in
// dispatch.cpp.
#include "core_daemon/core_service.hpp"

#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

namespace telvo_gui::core_daemon {

void run_core_service(std::string_view temp_dir) {
  // systemd's journal takes the line from a pipe: flush it now, not when a buffer fills.
  std::fputs("Core service is up running....\n", stdout);
  std::fflush(stdout);
  core_service::run(core_service::socket_path(temp_dir));
}

}  // namespace telvo_gui::core_daemon

namespace telvo_gui::core_daemon::core_service {
namespace {

using inner_protocol::ConvertError;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::core_service");
  return l;
}

// The form the system's own errors print in: "No such file or directory (os error 2)".
std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

telvo_protocol::expected<Fd, int> bind_listener(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return telvo_protocol::make_unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  Fd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (!socket) return telvo_protocol::make_unexpected(errno);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), CoreService::kBacklog) != 0) {
    return telvo_protocol::make_unexpected(errno);
  }
  return socket;
}

int add_to_poll(int poll, int fd, Token token, std::uint32_t events = EPOLLIN | EPOLLET) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

// A peer whose credentials cannot be read is given a uid that owns nothing.
uid_t peer_uid(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return static_cast<uid_t>(-1);
  return credentials.uid;
}

}  // namespace

std::string socket_path(std::string_view temp_dir) {
  std::filesystem::path dir{std::string(temp_dir)};
  if (!dir.has_filename()) dir = dir.parent_path();  // "/tmp/telvo/" names the directory "/tmp/telvo"
  return telvo_protocol::utf8::decode_lossy((dir.parent_path() / "core_daemon.uds").string());
}

void run(const std::string& path) {
  std::unique_ptr<CoreService> service;
  try {
    service = CoreService::setup(path);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed to build the route runtime: %s\n", error.what());
    std::exit(1);
  }
  if (service) service->run_forever();
}

std::unique_ptr<CoreService> CoreService::setup(const std::string& path, Settings settings) {
  (void)::unlink(path.c_str());
  auto listener = bind_listener(path);
  if (!listener) {
    logger().error("sender create error: {}, path: {}", os_error_text(listener.error()), path);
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
  // Windows run as the desktop user; the daemon runs as root.
  if (::chmod(path.c_str(), 0777) != 0) {
    logger().error("Permission set error: {}", os_error_text(errno));
  } else {
    logger().info("Permission set ok");
  }
  return std::unique_ptr<CoreService>(new CoreService(std::move(settings), std::move(*listener), std::move(poll)));
}

namespace {
route_operations::RouteSettings route_settings(const Settings& settings) {
  auto routes = settings.routes;
  routes.tun_name = settings.tun_name;
  return routes;
}
}  // namespace

CoreService::CoreService(Settings settings, Fd listener, Fd poll)
    : settings_(std::move(settings)),
      sdk_api_(*settings_.sdk),
      listener_(std::move(listener)),
      poll_(std::move(poll)),
      xsender_(xqueue_.sender()),
      tun_write_context_{&tun_, xqueue_.sender()},
      routes_(std::make_unique<route_operations::RouteRuntime>(settings_.route_threads, route_settings(settings_))),
      route_sender_(routes_->sender()),
      uplink_([api = &sdk_api_](VmSdk* sdk, std::span<const std::uint8_t> packet) {
        (void)api->block_tun_write(sdk, packet.data(), static_cast<std::uint32_t>(packet.size()));
      }) {}

CoreService::~CoreService() {
  uplink_.flush();
  // The SDK instance may still call back through the kept contexts until its threads stop.
  if (sdk_ != nullptr) sdk_api_.destroy_sdk(sdk_);
}

void CoreService::run_forever() {
  for (;;) {
    // A burst of results is still taken one per pass, but without a poll wait between them.
    pass(xqueue_.size() > 0 ? std::chrono::milliseconds{0} : kPollTimeout);
  }
}

void CoreService::pass(std::chrono::milliseconds timeout) {
  if (auto message = xqueue_.try_receive()) handle_xmessage(std::move(*message));
  const int ready = ::epoll_wait(poll_.get(), events_.data(), static_cast<int>(events_.size()),
                                 static_cast<int>(timeout.count()));
  if (ready < 0) {
    const int error = errno;
    if (error == EINTR) return;
    post_route(route_operations::operation::Cleanup{}, {});
    logger().error("Poll Error: {}", os_error_text(error));
    return;
  }
  for (int i = 0; i < ready; ++i) handle_event(events_[static_cast<std::size_t>(i)]);
  if (accept_stalled_) accept_connections();
}

void CoreService::handle_event(const epoll_event& event) {
  const Token token = event.data.u64;
  if (token == kListenerToken) {
    accept_connections();
  } else if (token == kTunToken) {
    drain_tun();
  } else if (clients_.contains(token)) {  // else dropped earlier in this pass
    const bool closing = (event.events & (EPOLLHUP | EPOLLERR)) != 0;
    if ((event.events & EPOLLOUT) != 0) flush_output(token);
    if ((event.events & EPOLLIN) != 0 || closing) read_client(token, closing);
  }
}

void CoreService::accept_connections() {
  // Edge-triggered: connections that arrived together get one report, so take them all.
  for (;;) {
    Fd connection{::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
    if (!connection) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        accept_stalled_ = false;
        return;
      }
      // The listener reports readiness only for new arrivals, so what waits in its backlog now
      // is tried again on every pass until a descriptor or memory is free.
      const bool resources = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
      if (!accept_stalled_) logger().error("Accept error: {}", os_error_text(error));
      accept_stalled_ = resources;
      return;
    }
    accept_stalled_ = false;
    const Token token = take_token();
    if (const int error = add_to_poll(poll_.get(), connection.get(), token, EPOLLIN | EPOLLOUT | EPOLLET);
        error != 0) {
      logger().error("Poll register error: {}", os_error_text(error));
    }
    Client client;
    client.uid = peer_uid(connection.get());
    client.socket = std::move(connection);
    clients_.emplace(token, std::move(client));
  }
}

Token CoreService::take_token() noexcept {
  Token token = next_token_++;
  while (token == kListenerToken || token == kTunToken || clients_.contains(token)) token = next_token_++;
  return token;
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
      uplink_.wake();
      return;  // normally "would block": the device is drained
    }
    const std::span<std::uint8_t> got(tun_read_buffer_.data(), *read);
    if (!device->offload()) {
      send(got);
    } else if (auto cut = segmenter_.split(got, send); !cut) {
      logger().debug("tun packet dropped: {}", tun_offload::to_string(cut.error()));
    }
    uplink_.wake();
  }
}

void CoreService::read_client(Token token, bool closing) {
  auto it = clients_.find(token);
  if (it == clients_.end()) return;
  if (it->second.reading_paused && !closing) return;  // resumed once its answers are written
  logger().info("start read");
  for (;;) {
    it = clients_.find(token);
    if (it == clients_.end()) return;  // a response to it failed and dropped it
    const ssize_t n = ::read(it->second.socket.get(), read_buffer_.data(), read_buffer_.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      close_client(token);  // a broken connection is a closed one
      return;
    }
    if (n == 0) {
      close_client(token);
      return;
    }
    std::span<const std::uint8_t> rest(read_buffer_.data(), static_cast<std::size_t>(n));
    while (true) {
      it = clients_.find(token);
      if (it == clients_.end()) return;
      auto frame = it->second.frames.next(rest);
      if (!frame) break;
      auto request = *frame ? inner_protocol::receive_request(**frame)
                            : telvo_protocol::expected<inner_protocol::CoreRequestMessage, ConvertError>(
                                  telvo_protocol::make_unexpected(frame->error()));
      if (!request) {
        logger().error("convert error: {:?}", request.error());
        continue;
      }
      handle_request(token, it->second, std::move(*request));
    }
    it = clients_.find(token);
    if (it == clients_.end()) return;
    if (!it->second.output.empty() && !closing) {
      it->second.reading_paused = true;
      return;
    }
  }
  if (closing) close_client(token);
}

void CoreService::flush_output(Token token) {
  auto it = clients_.find(token);
  if (it == clients_.end()) return;
  Client& client = it->second;
  while (client.output_sent < client.output.size()) {
    const ssize_t n = ::send(client.socket.get(), client.output.data() + client.output_sent,
                             client.output.size() - client.output_sent, MSG_NOSIGNAL);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      logger().error("response send error: {}", os_error_text(error));
      drop_client(token);
      return;
    }
    client.output_sent += static_cast<std::size_t>(n);
  }
  client.output.clear();
  client.output_sent = 0;
  if (client.reading_paused) {
    client.reading_paused = false;
    read_client(token, false);
  }
}

void CoreService::drop_client(Token token) {
  auto it = clients_.find(token);
  if (it == clients_.end()) return;
  (void)::epoll_ctl(poll_.get(), EPOLL_CTL_DEL, it->second.socket.get(), nullptr);
  clients_.erase(it);
}

void CoreService::close_client(Token token) {
  drop_client(token);
  // Another window or a probe closing must not end the user's session.
  if (sdk_ == nullptr || token != sdk_owner_) return;
  uplink_.flush();  // nothing may still be on its way through the handle
  sdk_api_.destroy_sdk(sdk_);
  sdk_ = nullptr;
  tunnel_wanted_ = false;
  post_route(route_operations::operation::Clear{}, "route operation message send error: {}");
}

void CoreService::post_route(route_operations::RouteOperationMessage message, std::string_view failure_line) {
  auto posted = route_sender_.post(std::move(message));
  if (!posted && !failure_line.empty()) logger().error(fmt::runtime(failure_line), to_string(posted.error()));
}

}  // namespace telvo_gui::core_daemon::core_service
