#pragma once
// The root daemon: the local socket the windows connect to, the readiness poll, and the one
// thread that serves the windows, the TUN device and the results the SDK's callbacks queue.
//
// Every request is decoded from a window's frames and handed to the SDK through the SdkApi
// table; every SDK result comes back as an XMessage and leaves as a response frame to the window
// that asked. Routes and the DNS entry are the route task's, reached through its bounded queue.
#include "core_daemon/callbacks.hpp"
#include "core_daemon/frame_buffer.hpp"
#include "core_daemon/inner_protocol.hpp"
#include "core_daemon/route_operations.hpp"
#include "core_daemon/sdk_api.hpp"
#include "core_daemon/tun_offload.hpp"
#include "core_daemon/tun_slot.hpp"
#include "core_daemon/uplink_sender.hpp"
#include "core_daemon/xmessage.hpp"
#include "utils/userinfo.hpp"

#include "telvo_protocol/tun/platform/posix/fd.hpp"

#include <sys/epoll.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace telvo_gui::core_daemon {

// The daemon's entry: prints its start line, derives the socket path from `temp_dir` and runs
// the loop, which returns only when a set-up step fails.
void run_core_service(std::string_view temp_dir);

}  // namespace telvo_gui::core_daemon

namespace telvo_gui::core_daemon::core_service {

using telvo_protocol::tun::platform::posix::fd::Fd;

// The socket path shared with the window: the temporary directory's parent joined with
// "core_daemon.uds" ("/tmp/telvo/" gives "/tmp/core_daemon.uds").
std::string socket_path(std::string_view temp_dir);

// Sets up at `socket_path` and loops for ever; returns only when a set-up step fails.
void run(const std::string& socket_path);

struct Settings {
  const SdkApi* sdk = &vmsdk_api();
  utils::userinfo::Settings userinfo;
  std::string tun_name = "utun9";
  std::size_t route_threads = 0;  // 0: one per processor
  // The routing table, interfaces and resolver file the route task works on (its tunnel name
  // is tun_name's).
  route_operations::RouteSettings routes;
};

// One window's connection.
struct Client {
  Fd socket;
  uid_t uid = 0;  // the peer's uid, taken at accept
  inner_protocol::FrameBuffer frames;
  // Frames the socket would not take yet, written in order as it drains. While any wait, the
  // connection's requests are left unread, so a window that does not read cannot make the daemon
  // hold more than one read's answers.
  std::vector<std::uint8_t> output;
  std::size_t output_sent = 0;
  bool reading_paused = false;
};

class CoreService {
 public:
  static constexpr std::size_t kEvents = 1024;
  static constexpr std::chrono::milliseconds kPollTimeout{10};
  static constexpr int kBacklog = 1024;
  // Longest packet the SDK takes from the TUN device: a 1,500-byte datagram less the IPv4 and
  // UDP headers. Longer reads are dropped.
  static constexpr std::size_t kMaxTunPacket = 1472;
  // Answers held for a window whose socket is full; beyond this the window is taken as gone.
  static constexpr std::size_t kMaxOutput = 1 << 20;

  // Set-up, in order: the stale socket file removed, the listener bound, the poll made and the
  // listener registered (each failure logged and null returned), the socket opened to every
  // user, the route runtime started. Throws only when the route runtime cannot start.
  static std::unique_ptr<CoreService> setup(const std::string& socket_path, Settings settings = {});
  // Only tests end a service; the daemon's never ends. The SDK instance is destroyed first, but
  // the kept contexts go with the service, so an SDK whose threads outlive it must be a fake.
  ~CoreService();
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;

  // One pass: at most one XMessage handled, then one poll of up to `timeout` and its events.
  void pass(std::chrono::milliseconds timeout = kPollTimeout);
  [[noreturn]] void run_forever();

  // What tests look at.
  bool holds_sdk() const noexcept { return sdk_ != nullptr; }
  std::size_t client_count() const noexcept { return clients_.size(); }
  TunSlot& tun() noexcept { return tun_; }
  XSender xsender() const { return xsender_; }
  std::size_t queued_xmessages() const { return xqueue_.size(); }

 private:
  struct Init;
  CoreService(Settings settings, Fd listener, Fd poll);

  // The loop (core_service.cpp).
  void handle_event(const epoll_event& event);
  void accept_connections();
  void drain_tun();
  void read_client(Token token, bool closing);
  void flush_output(Token token);
  void drop_client(Token token);
  void close_client(Token token);
  Token take_token() noexcept;
  void post_route(route_operations::RouteOperationMessage message, std::string_view failure_line);

  // Requests and results (dispatch.cpp).
  void handle_request(Token token, Client& client, inner_protocol::CoreRequestMessage request);
  void handle_xmessage(XMessage message);
  void send_response(Token token, const inner_protocol::CoreResponseMessage& response);
  // Encodes `response` and writes it to `client`, or queues what the socket does not take.
  telvo_protocol::expected<void, std::string> write_response(Client& client,
                                                             const inner_protocol::CoreResponseMessage& response);
  void send_responses(Token token, std::vector<inner_protocol::CoreResponseMessage> responses);
  std::optional<std::string> sdk_error_text();
  void handle_init(Token token, Client& client, const inner_protocol::request::Init& init);
  void handle_connect(Token token);
  void handle_get_user_info(Token token, const Client& client);
  void finish_login(const Response& response);
  void finish_connect(const Response& response);
  void answer_refused(Token token, const inner_protocol::CoreRequestMessage& request);

  Settings settings_;
  const SdkApi& sdk_api_;
  Fd listener_;
  Fd poll_;
  std::array<epoll_event, kEvents> events_{};
  std::unordered_map<Token, Client> clients_;
  Token next_token_ = 1;
  bool accept_stalled_ = false;  // accepting failed for want of a resource: retried each pass
  std::array<std::uint8_t, inner_protocol::kBufferSize> read_buffer_{};
  // One read of the device: with offload a TCP segment of up to 64 KiB behind its header.
  std::vector<std::uint8_t> tun_read_buffer_ = std::vector<std::uint8_t>(65535 + telvo_protocol::tun::kVirtioHeaderSize);
  tun_offload::Segmenter segmenter_;
  std::array<std::uint8_t, inner_protocol::kBufferSize> encode_buffer_{};
  TunSlot tun_;
  VmSdk* sdk_ = nullptr;
  Token sdk_owner_ = 0;  // the connection whose Init made the current handle
  // A Connect asked for and not yet given up (Disconnect, the owner closing, a new Init): a
  // connect reply that arrives after that configures nothing.
  bool tunnel_wanted_ = false;
  XReceiver xqueue_;
  XSender xsender_;
  // Contexts the SDK may use for as long as an instance runs, which outlasts its handle here.
  std::vector<std::unique_ptr<PlainContext>> keepalive_contexts_;
  TunWriteContext tun_write_context_;
  std::unique_ptr<route_operations::RouteRuntime> routes_;
  route_operations::RouteSender route_sender_;
  // Last: its thread sends through the SDK table above, and ends before anything it uses.
  UplinkSender uplink_;
};

}  // namespace telvo_gui::core_daemon::core_service
