#pragma once
// The root daemon: the local socket the windows connect to, the readiness poll, and the one
// thread that serves the windows, the TUN device and the results the SDK's callbacks queue.
//
// Every request is decoded from a window's frames and handed to the SDK through the SdkApi
// table; every SDK result comes back as an XMessage and leaves as a response frame to the window
// that asked. Routes and the DNS entry are the route task's, reached through its bounded queue.
// The windows' sockets, their frames and the limits of their reading are the Connections'; this
// class keeps the session and hears of each request and close through Connections::Events.
#include "core_daemon/codec/inner_protocol.hpp"
#include "core_daemon/codec/socket_path.hpp"
#include "core_daemon/route/route_operations.hpp"
#include "core_daemon/service/callbacks.hpp"
#include "core_daemon/service/connections.hpp"
#include "core_daemon/service/sdk_api.hpp"
#include "core_daemon/service/tun_offload.hpp"
#include "core_daemon/service/tun_slot.hpp"
#include "core_daemon/service/tunnel_session.hpp"
#include "core_daemon/service/uplink_sender.hpp"
#include "core_daemon/service/xmessage.hpp"
#include "utils/userinfo.hpp"

#include <sys/epoll.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_gui::core_daemon {

// The daemon's entry: prints its start line, derives the socket path from `temp_dir` and runs
// the loop, which returns when a stop signal has ended it (true) or a set-up step failed (false).
bool run_core_service(std::string_view temp_dir);

}  // namespace telvo_gui::core_daemon

namespace telvo_gui::core_daemon::core_service {

// Sets up at `socket_path` and loops until SIGTERM or SIGINT, then ends the session cleanly and
// returns true, and the caller ends the process (the SDK's threads may still be stopping);
// returns false at once when a set-up step fails, so that a start that never served is not
// counted as a clean stop.
bool run(const std::string& socket_path);

struct Settings {
  const SdkApi* sdk = &vmsdk_api();
  utils::userinfo::Settings userinfo;
  std::string tun_name = "utun9";
  std::size_t route_threads = 0;  // 0: one per processor
  // The routing table, interfaces and resolver file the route task works on (its tunnel name
  // is tun_name's).
  route_operations::RouteSettings routes;
  // Windows served at once, and those of one user other than root (who together leave as many
  // for root); a connection beyond them is closed as soon as it is accepted.
  std::size_t max_windows = 64;
  std::size_t max_windows_per_user = 16;
  // How long a destroyed instance's keep-alive context is kept before another instance may
  // take it over: the instance's engine may report through it until it has stopped.
  std::chrono::milliseconds keepalive_retirement{60'000};
  // Signals that end the loop, read from a descriptor in the poll. The caller must have blocked
  // them in every thread; empty: none.
  std::vector<int> stop_signals;
};

class CoreService final : private Connections::Events {
 public:
  static constexpr std::size_t kEvents = 1024;
  static constexpr std::chrono::milliseconds kPollTimeout{10};
  static constexpr int kBacklog = 1024;
  // Longest packet the SDK takes from the TUN device: a 1,500-byte datagram less the IPv4 and
  // UDP headers. Longer reads are dropped.
  static constexpr std::size_t kMaxTunPacket = 1472;
  // Answers held for a window whose socket is full; beyond this the window is taken as gone.
  static constexpr std::size_t kMaxOutput = Connections::kMaxOutput;
  // One connection's frames, and the connections accepted, in one pass: a window streaming
  // requests, or a burst of connections, cannot keep the loop from the TUN device and the others.
  static constexpr std::size_t kFramesPerPass = Connections::kFramesPerPass;
  static constexpr std::size_t kAcceptsPerPass = Connections::kAcceptsPerPass;
  // How long the end of the daemon waits for the route task to put routes and DNS back.
  static constexpr std::chrono::milliseconds kShutdownWait{5000};

  // Set-up, in order: a stale socket of the daemon's own removed (anything else at the path, or a
  // daemon answering there, is a failure), the listener bound open to every user, the poll made
  // and the listener registered (each failure logged in one line and null returned), the route
  // runtime started. Throws only when the route runtime cannot start.
  static std::unique_ptr<CoreService> setup(const std::string& socket_path, Settings settings = {});
  // Only tests destroy a service; the daemon's is left to the end of the process. The SDK instance
  // is destroyed first, but the kept contexts go with the service, so an SDK whose threads outlive
  // it must be a fake.
  ~CoreService();
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;

  // One pass: at most one XMessage handled, then one poll of up to `timeout` and its events.
  void pass(std::chrono::milliseconds timeout = kPollTimeout);
  // Passes until a stop signal has been read.
  void run_until_stopped();
  bool stop_requested() const noexcept { return stop_requested_; }
  // The end of the daemon: the session ended as a close ends it, the instance destroyed, the
  // route task's work waited for (at most kShutdownWait), the TUN device and the socket file
  // gone. Nothing is served afterwards.
  void shut_down();

  // What tests look at.
  bool holds_sdk() const noexcept { return sdk_ != nullptr; }
  std::size_t client_count() const noexcept { return connections_.size(); }
  TunSlot& tun() noexcept { return tun_; }
  XSender xsender() const { return xsender_; }
  std::size_t queued_xmessages() const { return xqueue_.size(); }
  bool tunnel_up() const noexcept { return session_.tunnel_up(); }
  // Keep-alive contexts held: the running instance's and the retired ones.
  std::size_t keepalive_contexts() const noexcept { return retired_keepalive_.size() + (keepalive_context_ ? 1 : 0); }

 private:
  CoreService(Settings settings, std::string socket_path, Fd listener, Fd poll, Fd signals);

  // The loop (core_service.cpp).
  void handle_event(const epoll_event& event);
  void take_signals();
  void drain_tun();
  // Another window or a probe closing must not end the user's session; its owner's does.
  void on_closed(Token token) override;
  // What the owner's close does: the instance destroyed and Clear posted.
  void end_session();
  void destroy_sdk();
  // Whether anything of a session may be in place outside the tunnel, for the end of the daemon
  // and the owner's close to take back.
  bool clear_wanted() const noexcept;
  // False when the message was dropped.
  bool post_route(route_operations::RouteOperationMessage message, std::string_view failure_line);

  // Requests and results (dispatch.cpp).
  void on_request(Token token, uid_t uid, inner_protocol::CoreRequestMessage request) override;
  void handle_xmessage(XMessage message);
  void handle_report(const Report& report);
  // The route task's word on the Configure of a connect: ConnectOk once the tunnel stands,
  // otherwise the connect fails.
  void handle_route_outcome(const RouteOutcome& outcome);
  // A connect whose tunnel cannot carry: the engine's session stopped, routes, rules and DNS
  // back, and the owner's window hears ConnectFailed.
  void fail_connect();
  // The engine's session ended by the daemon itself; the answer goes to no window.
  void stop_engine_session();
  // Whether a KeepAlive may say Connected: a tunnel is up, its ConnectOk went out and its
  // device, address and routes stand.
  bool tunnel_carries() const noexcept;
  // The session is over by the engine's word: its routes and DNS go back as a Disconnect's do,
  // and the owner's window hears ConnectFailed, which it answers with Disconnect.
  void end_given_up_session();
  void send_response(Token token, const inner_protocol::CoreResponseMessage& response);
  // Encodes `response` and writes it to `token`'s connection, or queues what the socket does not take.
  telvo_protocol::expected<void, std::string> write_response(Token token,
                                                             const inner_protocol::CoreResponseMessage& response);
  void send_responses(Token token, std::vector<inner_protocol::CoreResponseMessage> responses);
  std::optional<std::string> sdk_error_text();
  void handle_init(Token token, const inner_protocol::request::Init& init);
  std::unique_ptr<PlainContext> take_keepalive_context(Token token, InstanceId instance);
  void retire_keepalive_context(std::unique_ptr<PlainContext> context);
  void handle_connect(Token token);
  void handle_get_user_info(Token token, uid_t uid);
  void finish_login(const Response& response);
  // What became of a connect's ConnectOk: sent at once, held until its routes stand, or the
  // connect failed (fail_connect() was called).
  enum class ConnectOkFate : std::uint8_t { Answer, Held, Failed };
  ConnectOkFate finish_connect(const Response& response, TunnelSession::Answer answer);
  // The tunnel device made anew and registered with the poll; false, with an error line, when
  // it cannot be.
  bool make_tun_device();
  void answer_refused(Token token, const inner_protocol::CoreRequestMessage& request);

  Settings settings_;
  const SdkApi& sdk_api_;
  std::string socket_path_;
  Fd poll_;
  Fd signals_;
  bool stop_requested_ = false;
  std::array<epoll_event, kEvents> events_{};
  Connections connections_;
  // One read of the device: with offload a TCP segment of up to 64 KiB behind its header.
  std::vector<std::uint8_t> tun_read_buffer_ = std::vector<std::uint8_t>(65535 + telvo_protocol::tun::kVirtioHeaderSize);
  tun_offload::Segmenter segmenter_;
  std::array<std::uint8_t, inner_protocol::kBufferSize> encode_buffer_{};
  TunSlot tun_;
  VmSdk* sdk_ = nullptr;
  InstanceId next_instance_ = 1;
  // The session on the handle held; a destroyed handle leaves the value its handle_destroyed gives.
  TunnelSession session_;
  XReceiver xqueue_;
  XSender xsender_;
  // Gone before the queue it names.
  ReportRoute report_route_;
  // The running instance's keep-alive context, and those of destroyed instances whose engines
  // may not have stopped yet, oldest first; they are taken over by later instances, so their
  // number follows how many instances were made within the retirement time, not in all.
  std::unique_ptr<PlainContext> keepalive_context_;
  struct RetiredContext {
    std::unique_ptr<PlainContext> context;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<RetiredContext> retired_keepalive_;
  TunWriteContext tun_write_context_;
  // The ConnectOk that waits for its Configure's outcome, and the number the next Configure gets.
  struct HeldConnectOk {
    Token token = 0;
    std::uint32_t configure = 0;
  };
  std::optional<HeldConnectOk> held_connect_ok_;
  std::uint32_t next_configure_ = 0;
  std::unique_ptr<route_operations::RouteRuntime> routes_;
  route_operations::RouteSender route_sender_;
  // Last: its thread sends through the SDK table above, and ends before anything it uses.
  UplinkSender uplink_;
};

}  // namespace telvo_gui::core_daemon::core_service
