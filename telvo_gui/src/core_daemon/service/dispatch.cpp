// What the daemon does with each window request and with each SDK result before the window sees
// it: the SDK calls with their callback contexts, the TUN device on Connect and its settings on
// ConnectOk, the saved user record, and the SDK's error text added to failures.
#include "core_daemon/service/core_service.hpp"

#include "core_daemon/codec/message.hpp"
#include "core_daemon/codec/message_kinds.hpp"
#include "core_daemon/codec/session_status.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/overloaded.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace telvo_gui::core_daemon::core_service {
namespace {

namespace req = inner_protocol::request;
namespace res = inner_protocol::response;
namespace session_status = inner_protocol::session_status;
using inner_protocol::CoreRequestMessage;
using inner_protocol::CoreResponseMessage;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::core_service");
  return l;
}

using telvo_protocol::Overloaded;

// A NUL byte would cut a text short on its way into the SDK's C strings. Every text of the
// kind's row is looked at, so a field the row gains is checked without a word here; a field of
// a shape not listed here does not compile.
bool cut_short(const std::string& text) { return text.find('\0') != std::string::npos; }
template <class Value>
requires std::is_arithmetic_v<Value>
bool cut_short(const Value&) {
  return false;
}

template <class Request>
bool holds_nul(const Request& request) {
  return std::apply([&](const auto&... field) { return (cut_short(request.*field.member) || ... || false); },
                    inner_protocol::kKind<Request>.fields);
}

// The line a request leaves as it comes in, for the kinds that have one.
template <class Request>
void note_request(const Request&) {}
void note_request(const req::Auth& r) { logger().info("Auth {}", r.username); }
void note_request(const req::ResetPasswdSend& r) { logger().info("reset passwd username:{}", r.username); }
void note_request(const req::ResetPasswdCheck& r) { logger().info("reset passwd username:{}", r.username); }
void note_request(const req::NewPasswdSet& r) { logger().info("new passwd username:{}", r.username); }
void note_request(const req::SetDeviceKey&) { logger().info("Set device key"); }
void note_request(const req::CheckSecret& r) { logger().info("check secret username :{}", r.username); }

// The line of a refusal for a NUL byte, for the kind whose refusal has no answer to show it.
template <class Request>
void note_nul(const Request&) {}
void note_nul(const req::SetDeviceKey&) { logger().error("device key refused: it holds a NUL byte"); }

// A text for a person that is longer than a frame carries loses its end, never half a character.
void fit_person_text(std::string& text) {
  if (text.size() <= inner_protocol::kMaxTextLength) return;
  std::size_t end = inner_protocol::kMaxTextLength;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

telvo_protocol::tun::Ipv4Address octets(const message::address_v4& address) { return address.to_bytes(); }

// The answer to a request the daemon could not hand to the SDK; absent where the request has no
// failed kind. Each kind's answer is in its row of the message-kind table.
std::optional<CoreResponseMessage> failed_answer(const CoreRequestMessage& request) {
  return std::visit(
      [](const auto& r) -> std::optional<CoreResponseMessage> {
        const auto answer = inner_protocol::kKind<std::decay_t<decltype(r)>>.failed;
        if (answer == nullptr) return std::nullopt;
        return answer(r);
      },
      static_cast<const CoreRequestMessage::variant&>(request));
}

std::string_view request_name(const CoreRequestMessage& request) {
  return std::visit([](const auto& r) { return inner_protocol::kKind<std::decay_t<decltype(r)>>.name; },
                    static_cast<const CoreRequestMessage::variant&>(request));
}

// The failed kind that replaces a reply whose data does not fit a frame; absent when there is none.
std::optional<CoreResponseMessage> failed_instead_of(const CoreResponseMessage& response) {
  if (std::holds_alternative<res::AuthOk>(response)) return res::AuthFailed{};
  if (std::holds_alternative<res::CheckSecretOk>(response)) return res::CheckSecretFailed{};
  return std::nullopt;
}

}  // namespace

// ---- requests -------------------------------------------------------------------------------

void CoreService::answer_refused(Token token, const CoreRequestMessage& request) {
  if (auto answer = failed_answer(request)) send_response(token, *answer);
}

void CoreService::on_request(Token token, uid_t uid, CoreRequestMessage request) {
  const SdkApi& api = sdk_api_;
  // A refused request is answered at once, so the window is not left waiting for a callback
  // that will never come.
  auto refuse = [&] { answer_refused(token, request); };
  // Each names the instance it goes to: what another instance answers is not the window's now.
  auto plain = [&] { return std::make_unique<PlainContext>(PlainContext{token, xsender_, session_.instance()}); };
  auto with_user = [&](const std::string& username) {
    return std::make_unique<UserContext>(UserContext{username, token, xsender_, session_.instance()});
  };
  // Hands `context` to the SDK when `call` takes it; otherwise it is released here.
  auto submit = [&](auto context, auto&& call) {
    if (call(context.get())) {
      (void)context.release();
    } else {
      refuse();
    }
  };

  if (auto* init = std::get_if<req::Init>(&request)) {
    handle_init(token, *init);
    return;
  }
  if (std::holds_alternative<req::GetUserInfo>(request)) {
    handle_get_user_info(token, uid);
    return;
  }
  if (sdk_ == nullptr) return;  // nothing to ask before Init
  if (token != session_.owner()) {
    // The socket is open to every local user: the instance, its tunnel, the routes pointing into
    // it and the saved record are driven by the window whose Init made it, and by no other.
    logger().debug("{} refused: the client engine's instance is another window's", request_name(request));
    return refuse();
  }

  // What each kind asks of the engine, its texts known to be whole.
  const auto ask = Overloaded{
      [&](const req::Auth& r) {
        submit(with_user(r.username), [&](void* context) {
          return api.get_authentication(sdk_, r.username.c_str(), context, &auth_callback);
        });
      },
      [&](const req::Login& r) {
        submit(with_user(r.username), [&](void* context) {
          return api.login(sdk_, r.username.c_str(), r.password.c_str(), "", "", context, &login_callback);
        });
      },
      [&](const req::Connect&) { handle_connect(token); },
      [&](const req::Disconnect&) {
        const auto answer = session_.disconnect();
        submit(plain(), [&](void* context) { return api.disconnect(sdk_, context, &disconnect_callback); });
        if (answer == TunnelSession::Answer::Clear) {
          post_route(route_operations::operation::Clear{}, "route operation message send error: {}");
        }
      },
      [&](const req::SignupSendCode& r) {
        submit(plain(), [&](void* context) {
          return api.send_signup_code(sdk_, r.group_name.c_str(), r.phone_number.c_str(), context,
                                      &send_code_callback);
        });
      },
      [&](const req::SignupCodeCheck& r) {
        submit(plain(), [&](void* context) {
          return api.check_signup_code(sdk_, r.group_name.c_str(), r.phone_number.c_str(), r.code.c_str(), context,
                                       &check_signup_code_callback);
        });
      },
      [&](const req::Signup& r) {
        submit(plain(), [&](void* context) {
          return api.signup(sdk_, r.group_name.c_str(), r.phone_number.c_str(), r.password.c_str(), r.name.c_str(),
                            r.comment.c_str(), context, &signup_callback);
        });
      },
      [&](const req::ResetPasswdSend& r) {
        submit(plain(), [&](void* context) {
          return api.send_reset_password_code(sdk_, r.username.c_str(), context, &reset_passwd_send_callback);
        });
      },
      [&](const req::ResetPasswdCheck& r) {
        submit(plain(), [&](void* context) {
          return api.check_reset_password_code(sdk_, r.username.c_str(), r.code.c_str(), context,
                                               &reset_passwd_check_callback);
        });
      },
      [&](const req::NewPasswdSet& r) {
        submit(plain(), [&](void* context) {
          return api.set_new_password(sdk_, r.username.c_str(), r.new_password.c_str(), context,
                                      &new_passwd_set_callback);
        });
      },
      [&](const req::SetDeviceKey& r) { (void)api.set_device_key(sdk_, r.device_key.c_str()); },
      [&](const req::CheckSecret& r) {
        (void)api.set_device_key(sdk_, r.device_key.c_str());
        submit(with_user(r.username), [&](void* context) {
          return api.check_secret(sdk_, r.username.c_str(), r.secret.c_str(), context, &check_secret_callback);
        });
      },
      [](const req::Init&) {},
      [](const req::GetUserInfo&) {},
  };
  std::visit(
      [&](const auto& r) {
        note_request(r);
        if (holds_nul(r)) {
          note_nul(r);
          return refuse();
        }
        ask(r);
      },
      static_cast<CoreRequestMessage::variant&>(request));
}

void CoreService::handle_init(Token token, const req::Init& init) {
  logger().info("Got Init Message: {}, {}, {}, {}, {}", init.platform, init.device_name, init.uuid,
                init.client_version, init.is_en);
  if (holds_nul(init)) {
    answer_refused(token, CoreRequestMessage{init});
    return;
  }
  if (session_.tunnel_up()) {
    // The socket is open to every local user: while a window's tunnel is up, nobody else may
    // take its instance (and the routes pointing into it) away.
    if (token != session_.owner() && connections_.contains(session_.owner())) {
      logger().info("Init refused: the tunnel of another window is up");
      CoreResponseMessage refused = res::InitFailed{"another window's tunnel is up: it must disconnect first"};
      if (auto written = write_response(token, refused); !written) {
        logger().error("Error to send back response to client: {}", written.error());
        connections_.close(token);
      }
      return;
    }
    // Its owner starting afresh ends the session as a close would: routes and DNS go back.
    end_session();
  } else {
    destroy_sdk();
  }
  const InstanceId instance = next_instance_++;
  auto context = take_keepalive_context(token, instance);
  sdk_ = sdk_api_.create_sdk(init.platform.c_str(), init.device_name.c_str(), init.uuid.c_str(),
                             init.client_version.c_str(), init.is_en, context.get(), &ka_callback);
  CoreResponseMessage answer = res::InitOk{init.device_name};
  if (sdk_ == nullptr) {
    answer = res::InitFailed{"the client engine could not start"};
    // A start that failed half-way may have run its engine for a moment.
    retire_keepalive_context(std::move(context));
  } else {
    // The TUN slot merges TCP segments across a pass and must hear where each pass ends.
    (void)sdk_api_.set_tun_write_pass_end(sdk_, true);
    session_.handle_made(token, instance);
    keepalive_context_ = std::move(context);
  }
  if (auto written = write_response(token, answer); !written) {
    logger().error("Error to send back response to client: {}", written.error());
    connections_.close(token);  // a connection that cannot be written to is a closed one
  }
}

std::unique_ptr<PlainContext> CoreService::take_keepalive_context(Token token, InstanceId instance) {
  if (!retired_keepalive_.empty() &&
      std::chrono::steady_clock::now() - retired_keepalive_.front().since >= settings_.keepalive_retirement) {
    auto context = std::move(retired_keepalive_.front().context);
    retired_keepalive_.pop_front();
    context->token = token;
    context->instance = instance;
    return context;
  }
  return std::make_unique<PlainContext>(PlainContext{token, xsender_, instance});
}

void CoreService::retire_keepalive_context(std::unique_ptr<PlainContext> context) {
  if (context) retired_keepalive_.push_back({std::move(context), std::chrono::steady_clock::now()});
}

bool CoreService::make_tun_device() {
  tun_.clear(poll_.get());
  telvo_protocol::tun::TunConfiguration config;
  config.name = settings_.tun_name;
  config.queues = 1;
  config.packet_information = false;
  config.enabled = true;
  config.offload = true;
  auto device = TunDevice::create(config);
  if (!device) {
    // A kernel without TUN offloads still gets a device, one packet a read.
    logger().info("tun offload unavailable ({}), reading packet by packet", device.error());
    config.offload = false;
    device = TunDevice::create(config);
  }
  if (!device) {
    // Without the device nothing could enter the tunnel: every packet would leave in clear while
    // the window said connected.
    logger().error("Connect failed: the tunnel device {} cannot be made through /dev/net/tun: {}",
                   settings_.tun_name, device.error());
    return false;
  }
  (void)device->set_nonblock();
  if (auto registered = device->register_with(poll_.get(), kTunToken, EPOLLIN | EPOLLET); !registered) {
    logger().error("Register tun dev to poll error: {}", registered.error());
  }
  logger().info("Generate Tun fd = {}", device->as_raw_fd());
  tun_.hold(std::move(*device));
  return true;
}

void CoreService::handle_connect(Token token) {
  // A Connect while a tunnel is up keeps its device, and with it the routes into the working
  // tunnel, until the new session stands or fails; closing it first would route everything into
  // nothing meanwhile.
  const bool keep_device = session_.tunnel_up() && tun_.device() != nullptr;
  if (!keep_device && !make_tun_device()) {
    if (clear_wanted()) post_route(route_operations::operation::Clear{}, "route operation message send error: {}");
    send_response(token, res::ConnectFailed{});
    return;
  }
  auto context = std::make_unique<PlainContext>(PlainContext{token, xsender_, session_.instance()});
  // The engine's error report names its session only by this value.
  const std::uint32_t serial = session_.next_connect();
  const std::uint64_t value = report_value(report_route_.service(), serial);
  if (sdk_api_.connect(sdk_, context.get(), &tun_write_context_, value, &connect_result_callback,
                       &connect_tun_write_callback, &connect_err_report_callback)) {
    (void)context.release();
    (void)session_.connect_accepted(serial, value);
  } else {
    send_response(token, res::ConnectFailed{});
  }
}

void CoreService::handle_get_user_info(Token token, uid_t uid) {
  // The record lets its holder log in as its owner: nobody else may have it.
  if (!utils::userinfo::may_read_user_info(uid, settings_.userinfo)) {
    logger().info("user info not given: the requesting user (uid {}) did not save it", uid);
    return;
  }
  auto record = utils::userinfo::get_user_info(settings_.userinfo);
  if (!record) {
    logger().error("get user info err:{}", record.error());
    return;
  }
  logger().info("user info read");
  // The loop's own answer, of no instance: it goes also while none is held.
  auto queued = xsender_.send(
      Response{std::nullopt, token,
               res::GetUserInfoResult{std::move(record->user), std::move(record->secret), std::move(record->pubkey)},
               std::nullopt});
  if (!queued) logger().error("Failed to get user info. message: {}", to_string(queued.error()));
}

// ---- results ----------------------------------------------------------------------------------

std::optional<std::string> CoreService::sdk_error_text() {
  char* text = sdk_api_.get_error(sdk_);
  if (text == nullptr) return std::nullopt;
  std::string copy = telvo_protocol::utf8::decode_lossy(std::string_view(text));
  std::free(text);
  return copy;
}

void CoreService::handle_xmessage(XMessage message) {
  if (const auto* report = std::get_if<Report>(&message)) {
    handle_report(*report);
    return;
  }
  if (const auto* outcome = std::get_if<RouteOutcome>(&message)) {
    handle_route_outcome(*outcome);
    return;
  }
  Response& response = std::get<Response>(message);
  // A destroyed instance may still answer what it was asked; its results belong to a session
  // that is over, and must not reach the tunnel, the routes or the window of the one running now.
  if (response.instance && !session_.holds(*response.instance)) {
    logger().debug("result of SDK instance {} dropped: the instance held is {}", *response.instance,
                   session_.instance() == 0 ? std::string("none") : std::to_string(session_.instance()));
    return;
  }
  std::vector<CoreResponseMessage> out;
  bool session_over = false;

  // The six account-page failures carry the SDK's reason when the callback had none.
  auto with_reason = [&](auto failed) {
    if (!failed.text && sdk_ != nullptr) {
      failed.text = sdk_error_text();
      if (failed.text) fit_person_text(*failed.text);
    }
    out.emplace_back(std::move(failed));
  };

  std::visit(Overloaded{
                 [&](res::AuthFailed& failed) {
                   if (sdk_ != nullptr) {
                     if (auto text = sdk_error_text()) {
                       fit_person_text(*text);
                       out.emplace_back(res::ErrorMessage{1, std::move(*text)});
                     }
                   }
                   out.emplace_back(std::move(failed));
                 },
                 [&](res::LoginOk& ok) {
                   finish_login(response);
                   out.emplace_back(std::move(ok));
                 },
                 [&](res::ConnectOk& ok) {
                   // Held until the route task says the tunnel stands; a failed one was answered.
                   if (finish_connect(response, session_.connect_ok()) == ConnectOkFate::Answer) {
                     out.emplace_back(std::move(ok));
                   }
                 },
                 [&](res::KeepAlive& keepalive) {
                   session_over = session_.keepalive(keepalive.status) == TunnelSession::Answer::Over;
                   if (session_over) {
                     logger().info(
                         "the session is over (keep-alive status {}): the tunnel ends, routes and DNS go back",
                         keepalive.status);
                   }
                   // The engine's session may run while nothing routes into it (its routes not in
                   // place yet, the device stripped by another program, a session the daemon has
                   // just ended): the window must not count that as connected.
                   if (keepalive.status == session_status::kConnected && !tunnel_carries()) {
                     keepalive.status = session_.tunnel_up() ? session_status::kRegistering : session_status::kIdle;
                   }
                   out.emplace_back(std::move(keepalive));
                 },
                 [&](res::ConnectFailed& failed) {
                   (void)session_.connect_failed();
                   held_connect_ok_.reset();
                   // A failed Connect while another session's routes are in place (a re-Connect):
                   // nothing may stay pointed at a session the window is told has failed.
                   if (!session_.tunnel_up() && session_.wants_clear()) {
                     logger().info("the connect failed: the earlier session ends, routes and DNS go back");
                     stop_engine_session();
                     post_route(route_operations::operation::Clear{}, "route operation message send error: {}");
                   }
                   out.emplace_back(std::move(failed));
                 },
                 [&](res::SignupCodeSendFailed& failed) { with_reason(std::move(failed)); },
                 [&](res::SignupCodeCheckFailed& failed) { with_reason(std::move(failed)); },
                 [&](res::SignupFailed& failed) { with_reason(std::move(failed)); },
                 [&](res::ResetPasswdSendFailed& failed) { with_reason(std::move(failed)); },
                 [&](res::ResetPasswdCheckFailed& failed) { with_reason(std::move(failed)); },
                 [&](res::NewPasswordSetFailed& failed) { with_reason(std::move(failed)); },
                 [&](auto& other) { out.emplace_back(std::move(other)); },
             },
             static_cast<CoreResponseMessage::variant&>(response.message));
  send_responses(response.token, std::move(out));
  if (session_over) end_given_up_session();
}

void CoreService::handle_report(const Report& report) {
  const std::string reason = telvo_protocol::utf8::decode_lossy(report.reason);
  if (session_.engine_gave_up(report.report_value) != TunnelSession::Answer::Over) {
    logger().debug("engine report {:#x} ({}) dropped: it is not of the tunnel up", report.report_value, reason);
    return;
  }
  logger().info("the engine gave the session up ({}): the tunnel ends, routes and DNS go back", reason);
  end_given_up_session();
}

void CoreService::end_given_up_session() {
  // Forwarding the keep-alive may have found the owner gone, which ended the session already.
  if (session_.end() != TunnelSession::Answer::End) return;
  post_route(route_operations::operation::Clear{}, "route operation message send error: {}");
  send_response(session_.owner(), res::ConnectFailed{});
}

void CoreService::finish_login(const Response& response) {
  if (!response.json) return;
  const auto& ok = std::get<res::LoginOk>(response.message);
  auto config = message::read_device_config(*response.json);
  if (!config) {
    logger().error("Failed to parse config response for user <{}>: {}", ok.text, config.error().message);
    return;
  }
  if (sdk_ == nullptr) return;
  // The record is its login's: the window that logged in may read it back, nobody else but root.
  // When that window has already gone, the record is root's alone.
  const uid_t owner = connections_.peer_uid(response.token).value_or(0);
  if (auto saved = utils::userinfo::save_user_info(ok.text, config->secret, config->pubkey, owner, settings_.userinfo);
      !saved) {
    logger().error("save user info :{}", saved.error());
  }
}

CoreService::ConnectOkFate CoreService::finish_connect(const Response& response, TunnelSession::Answer answer) {
  if (answer != TunnelSession::Answer::Configure) {
    logger().info("connect result after the tunnel was given up: nothing configured");
    return ConnectOkFate::Answer;
  }
  if (!response.json) {
    logger().error("Connect failed: the connect reply could not be read");
    fail_connect();
    return ConnectOkFate::Failed;
  }
  auto config = message::read_cloud_network_config(*response.json);
  if (!config) {
    logger().error("Failed to parse cloud-config response: {}", config.error().message);
    fail_connect();
    return ConnectOkFate::Failed;
  }
  TunDevice* device = tun_.device();
  if (device == nullptr) {
    logger().error("Connect failed: no tunnel device {}", settings_.tun_name);
    fail_connect();
    return ConnectOkFate::Failed;
  }
  // The device's address: without it no route can lead into the tunnel.
  auto addressed = device->set_address(octets(config->dhcp.ip));
  if (addressed) addressed = device->set_netmask(octets(config->dhcp.cidr.netmask()));
  if (addressed) addressed = device->set_destination(octets(config->dhcp.gateway));
  if (!addressed) {
    logger().error("Connect failed: the tunnel device {} cannot take its address {}: {}", settings_.tun_name,
                   config->dhcp.ip.to_string(), addressed.error());
    fail_connect();
    return ConnectOkFate::Failed;
  }
  // The kernel takes 68 (the least an IPv4 link must carry) to 65535 on a TUN device.
  if (config->mtu < 68 || config->mtu > 65535) {
    logger().error("Tun dev set mtu error: {} is outside 68..65535", config->mtu);
  } else if (auto set = device->set_mtu(static_cast<std::int32_t>(config->mtu)); !set) {
    logger().error("Tun dev set mtu error: {}", set.error());
  }
  route_operations::operation::Configure configure;
  configure.routes = config->routes;
  configure.exclude_routes = config->exclude_routes;
  configure.servers = {config->pop.CUN, config->pop.CMN, config->pop.CTN};
  if (const auto partner = message::read_ha_pop(*response.json)) {
    configure.ha_servers = {partner->CUN, partner->CMN, partner->CTN};
  }
  configure.dns = config->dns;
  configure.dhcp = config->dhcp;
  configure.id = ++next_configure_ == 0 ? ++next_configure_ : next_configure_;
  const std::uint32_t id = configure.id;
  if (!post_route(std::move(configure), "Error to send route operation message: {}")) {
    fail_connect();
    return ConnectOkFate::Failed;
  }
  held_connect_ok_ = HeldConnectOk{response.token, id};
  return ConnectOkFate::Held;
}

void CoreService::handle_route_outcome(const RouteOutcome& outcome) {
  // A Configure of a session given up since, or of a connect another one replaced: its word is old.
  if (!held_connect_ok_ || held_connect_ok_->configure != outcome.id || !session_.tunnel_up()) return;
  const Token token = held_connect_ok_->token;
  held_connect_ok_.reset();
  if (outcome.failure) {
    logger().info("the connect's tunnel does not stand ({}): routes, rules and DNS go back", *outcome.failure);
    fail_connect();
    return;
  }
  send_response(token, res::ConnectOk{});
}

void CoreService::fail_connect() {
  held_connect_ok_.reset();
  stop_engine_session();
  if (session_.end() != TunnelSession::Answer::End) return;
  post_route(route_operations::operation::Clear{}, "route operation message send error: {}");
  send_response(session_.owner(), res::ConnectFailed{});
}

void CoreService::stop_engine_session() {
  if (sdk_ == nullptr) return;
  // The listener's token names no window: the engine's answer is dropped.
  auto context = std::make_unique<PlainContext>(PlainContext{kListenerToken, xsender_, session_.instance()});
  if (sdk_api_.disconnect(sdk_, context.get(), &disconnect_callback)) (void)context.release();
}

bool CoreService::tunnel_carries() const noexcept {
  return session_.tunnel_up() && !held_connect_ok_ && routes_->tunnel_carries();
}

// ---- sending ----------------------------------------------------------------------------------

void CoreService::send_responses(Token token, std::vector<CoreResponseMessage> responses) {
  for (const auto& response : responses) send_response(token, response);
}

void CoreService::send_response(Token token, const CoreResponseMessage& response) {
  if (!connections_.contains(token)) return;  // that window has gone
  if (auto written = write_response(token, response); !written) {
    logger().error("response send error: {}", written.error());
    connections_.close(token);  // a connection that cannot be written to is a closed one
  }
}

telvo_protocol::expected<void, std::string> CoreService::write_response(Token token,
                                                                        const CoreResponseMessage& response) {
  encode_buffer_.fill(0);
  auto length = response.fill_buffer(encode_buffer_);
  if (!length) {
    // Only a reply's data can be too long here; texts for a person were cut to fit.
    logger().error("response does not fit a frame: {}", length.error());
    if (auto failed = failed_instead_of(response)) return write_response(token, *failed);
    return {};
  }
  return connections_.send(token, std::span<const std::uint8_t>(encode_buffer_.data(), *length));
}

}  // namespace telvo_gui::core_daemon::core_service
