#pragma once
// The real daemon, `telvo_gui Helper`, in a network and mount namespace of its own (NetnsProcess)
// with the account API and the access server run by the test on the host end of the pair (or, with
// service_addresses(), behind it, reached through the daemon's default route), and a window
// stand-in that speaks the daemon's frames: the fixture of the daemon's black-box tests.
#include "core_daemon/codec/frame_buffer.hpp"
#include "core_daemon/codec/inner_protocol.hpp"
#include "route_rows.hpp"

#include "testing/access_server.hpp"
#include "testing/account_api.hpp"
#include "testing/hex.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/test_ca.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#ifndef TELVO_GUI_PROGRAM
#error "TELVO_GUI_PROGRAM must name the telvo_gui executable"
#endif
#ifndef TELVO_IPC_CLIENT_PROGRAM
#error "TELVO_IPC_CLIENT_PROGRAM must name the telvo_ipc_client executable"
#endif

namespace daemon_rig {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AccessServer;
using testing_support::AccessServerConfig;
using testing_support::AccountApi;
using testing_support::AccountApiConfig;
using testing_support::ApiOperation;
using testing_support::NetnsProcess;
using testing_support::ReceivedFrame;
namespace ip = telvo_gui::core_daemon::inner_protocol;
namespace rq = ip::request;
namespace rs = ip::response;
namespace fk = telvo_protocol::frame_kind;
using Bytes = std::vector<std::uint8_t>;

inline std::string g_skip_reason;

#define SKIP_WITHOUT_NAMESPACES()                              \
  do {                                                         \
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason; \
  } while (0)

constexpr const char* kUser = "alice@example.org";
constexpr const char* kPassword = "pw-Wonderland-42";
constexpr std::uint64_t kSsid = 0x5e55'1011;
constexpr const char* kToken = "5f0c7d2e9a8b4c6d1e3f5a7b9c0d2e4f6a8b0c1d3e5f7a9b1c2d4e6f8a0b2c3d";
const Bytes kKey = testing_support::from_hex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
const Bytes kNonce = testing_support::from_hex("a1a2a3a4a5a6a7a8a9aaabac");
constexpr const char* kReadyLine = "Core service is up running....";
constexpr std::uint16_t kIdle = 0;
constexpr std::uint16_t kConnected = 1;
constexpr uid_t kNobody = 65534;
// Long enough for a sanitizer build on a loaded machine; only a broken daemon waits this long.
constexpr auto kAnswerTimeout = 20s;

// ---- Frames ----

inline Bytes encode(const ip::CoreRequestMessage& message) {
  std::array<std::uint8_t, ip::kBufferSize> buffer{};
  const auto length = message.fill_buffer(buffer);
  if (!length) {
    ADD_FAILURE() << "cannot encode: " << ip::to_string(length.error());
    return {};
  }
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

inline Bytes encode_response(const ip::CoreResponseMessage& message) {
  std::array<std::uint8_t, ip::kBufferSize> buffer{};
  const auto length = message.fill_buffer(buffer);
  if (!length) {
    ADD_FAILURE() << "cannot encode: " << ip::to_string(length.error());
    return {};
  }
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline ip::CoreRequestMessage init_request(const std::string& device) {
  return rq::Init{"linux", device, "uuid-netns", "1.0.0", true};
}

inline std::string describe(const std::optional<ip::CoreResponseMessage>& message) {
  return message ? ip::debug_string(*message) : std::string("(nothing)");
}

// One window's connection to the daemon: requests out, response frames in, cut with the same
// FrameBuffer the daemon uses.
class Window {
 public:
  explicit Window(int fd) : fd_(fd) {}
  ~Window() { close(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  static std::unique_ptr<Window> open(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<Window>(fd);
  }

  bool send(const ip::CoreRequestMessage& message) { return send_raw(encode(message)); }

  bool send_raw(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next frame of any kind; absent after `timeout` or at the end of the stream.
  std::optional<ip::CoreResponseMessage> next(std::chrono::milliseconds timeout = kAnswerTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (queue_.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || !read_once(static_cast<int>(left.count()))) break;
    }
    if (queue_.empty()) return std::nullopt;
    auto first = std::move(queue_.front());
    queue_.pop_front();
    return first;
  }

  // The next frame that is not a KeepAlive (those are counted on the way).
  std::optional<ip::CoreResponseMessage> answer(std::chrono::milliseconds timeout = kAnswerTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto frame = next(std::max(left, 0ms));
      if (!frame) return std::nullopt;
      if (const auto* keepalive = std::get_if<rs::KeepAlive>(&*frame)) {
        keepalives_.push_back(*keepalive);
        continue;
      }
      return frame;
    }
  }

  // The next answer when it is of `Kind`; anything else fails the case.
  template <typename Kind>
  std::optional<Kind> answer_as(std::chrono::milliseconds timeout = kAnswerTimeout) {
    auto frame = answer(timeout);
    if (frame) {
      if (const auto* kind = std::get_if<Kind>(&*frame)) return *kind;
    }
    ADD_FAILURE() << "expected another kind of answer, got " << describe(frame);
    return std::nullopt;
  }

  // Waits for `count` more KeepAlive frames; other frames fail the case.
  std::vector<rs::KeepAlive> keepalives(std::size_t count, std::chrono::milliseconds timeout = kAnswerTimeout) {
    std::vector<rs::KeepAlive> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto frame = next(std::max(left, 0ms));
      if (!frame) break;
      if (const auto* keepalive = std::get_if<rs::KeepAlive>(&*frame)) {
        out.push_back(*keepalive);
      } else {
        ADD_FAILURE() << "unasked answer: " << ip::debug_string(*frame);
      }
    }
    return out;
  }

  // Waits for a KeepAlive with `status`, skipping others; false after `timeout`.
  bool keepalive_with(std::uint16_t status, std::chrono::milliseconds timeout = kAnswerTimeout) {
    return keepalive_where([status](const rs::KeepAlive& k) { return k.status == status; }, timeout);
  }

  // Waits for a KeepAlive that `wanted` accepts, skipping others; false after `timeout`.
  template <typename Predicate>
  bool keepalive_where(Predicate wanted, std::chrono::milliseconds timeout = kAnswerTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto frame = next(std::max(left, 0ms));
      if (!frame) return false;
      if (const auto* keepalive = std::get_if<rs::KeepAlive>(&*frame)) {
        if (wanted(*keepalive)) return true;
      } else {
        ADD_FAILURE() << "unasked answer: " << ip::debug_string(*frame);
      }
    }
  }

  // Frames that are already here, without waiting for more.
  std::vector<ip::CoreResponseMessage> waiting_now() {
    while (read_once(0)) {
    }
    std::vector<ip::CoreResponseMessage> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
  }

  bool ended() const noexcept { return ended_; }
  const std::vector<std::string>& refused() const noexcept { return refused_; }
  int fd() const noexcept { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One read of what is there within `timeout_ms`; false when nothing came.
  bool read_once(int timeout_ms) {
    if (fd_ < 0 || ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return false;
    const ssize_t n = ::recv(fd_, read_buffer_.data(), read_buffer_.size(), 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    frames_.feed(std::span<const std::uint8_t>(read_buffer_.data(), static_cast<std::size_t>(n)),
                 [&](const ip::FrameBuffer::Frame& frame) {
                   if (!frame) {
                     refused_.emplace_back(ip::to_string(frame.error()));
                     return;
                   }
                   auto message = ip::receive_response(*frame);
                   if (!message) {
                     refused_.emplace_back(ip::to_string(message.error()));
                     return;
                   }
                   queue_.push_back(std::move(*message));
                 });
    return true;
  }

  int fd_;
  std::array<std::uint8_t, ip::kBufferSize> read_buffer_{};
  ip::FrameBuffer frames_;
  std::deque<ip::CoreResponseMessage> queue_;
  std::vector<rs::KeepAlive> keepalives_;
  std::vector<std::string> refused_;
  bool ended_ = false;
};

// Runs `steps` in a child process of `uid` and waits for it; the child's exit status (0: every
// step went through).
inline int as_user(uid_t uid, const std::function<bool()>& steps) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Raw system calls: glibc's set*id would try to reach threads that are not in this child.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(10);
    }
    ::_exit(steps() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A connection made by a process of another user, so that the daemon takes that uid at accept:
// a child drops to `uid`, connects and hands the connected socket back over a socket pair.
inline std::unique_ptr<Window> open_as(uid_t uid, const std::string& path) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int status = as_user(uid, [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    char byte = 'c';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(pair[1], &message, MSG_NOSIGNAL) == 1;
  });
  ::close(pair[1]);
  int received = -1;
  pollfd p{pair[0], POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kAnswerTimeout).count())) == 1) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1) {
      if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&received, CMSG_DATA(header), sizeof received);
      }
    }
  }
  ::close(pair[0]);
  if (received < 0) {
    ADD_FAILURE() << "no connection as uid " << uid << ": child status " << status;
    return nullptr;
  }
  return std::make_unique<Window>(received);
}

// ---- Packets ----

inline std::uint16_t ip_checksum(const std::uint8_t* header, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet with a correct header checksum and no UDP checksum (0 means none).
inline Bytes udp_packet(const char* from, std::uint16_t from_port, const char* to, std::uint16_t to_port,
                 const std::string& payload) {
  const std::size_t total = 28 + payload.size();
  Bytes p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[5] = 1;
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  ::inet_pton(AF_INET, from, p.data() + 12);
  ::inet_pton(AF_INET, to, p.data() + 16);
  const std::uint16_t sum = ip_checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  p[20] = static_cast<std::uint8_t>(from_port >> 8);
  p[21] = static_cast<std::uint8_t>(from_port);
  p[22] = static_cast<std::uint8_t>(to_port >> 8);
  p[23] = static_cast<std::uint8_t>(to_port);
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

// Whether `packet` is IPv4/UDP to `to`:`to_port` carrying `payload`.
inline bool is_udp_to(const Bytes& packet, const char* to, std::uint16_t to_port, const std::string& payload) {
  if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) return false;
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (packet.size() < header + 8 + payload.size()) return false;
  std::uint8_t address[4];
  ::inet_pton(AF_INET, to, address);
  if (std::memcmp(packet.data() + 16, address, 4) != 0) return false;
  if ((packet[header + 2] << 8 | packet[header + 3]) != to_port) return false;
  return std::string(packet.begin() + static_cast<std::ptrdiff_t>(header + 8), packet.end()) == payload;
}

inline sockaddr_in endpoint(const char* address, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sin.sin_addr);
  return sin;
}

// The interface's settings as the kernel reports them, read inside the daemon's namespace.
struct InterfaceState {
  std::optional<short> flags;
  std::optional<int> mtu;
  std::string address;
  std::string netmask;
  std::string destination;
};

inline std::string interface_address(int control, const char* name, unsigned long op) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(control, op, &ifr) < 0) return std::string("error: ") + std::strerror(errno);
  sockaddr_in sin;
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return text;
}

inline InterfaceState read_interface(const NetnsProcess& rig, const char* name) {
  InterfaceState state;
  const bool joined = rig.run_in_netns([&] {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(control, SIOCGIFFLAGS, &ifr) == 0) state.flags = ifr.ifr_flags;
    if (::ioctl(control, SIOCGIFMTU, &ifr) == 0) state.mtu = ifr.ifr_mtu;
    state.address = interface_address(control, name, SIOCGIFADDR);
    state.netmask = interface_address(control, name, SIOCGIFNETMASK);
    state.destination = interface_address(control, name, SIOCGIFDSTADDR);
    ::close(control);
  });
  EXPECT_TRUE(joined) << "cannot join the daemon's network namespace";
  return state;
}

// A UDP socket made inside the daemon's namespace (and staying there), bound to `address`:`port`.
inline int udp_socket_in(const NetnsProcess& rig, const char* address, std::uint16_t port) {
  int fd = -1;
  rig.run_in_netns([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const sockaddr_in local = endpoint(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The daemon and its services ----

// Where the peers listen. Empty: on the gateway's own address, the host end of the pair, which is
// on the daemon's link. Any other address is put on this namespace's loopback: the daemon then
// reaches it only through its default route, as a laptop reaches a service on the Internet, and
// a route that points elsewhere (the tunnel, a gateway that is gone) shows as a fault.
struct ServiceAddresses {
  std::string access_server;
  std::string account_api;
};

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACES();
    auto made = NetnsProcess::create(rig_config());
    ASSERT_TRUE(made) << made.error();
    rig_ = std::move(*made);
    const auto addresses = service_addresses();
    access_address_ = addresses.access_server.empty() ? rig_->host_address() : addresses.access_server;
    api_address_ = addresses.account_api.empty() ? rig_->host_address() : addresses.account_api;
    for (const std::string& address : {access_address_, api_address_}) {
      if (address == rig_->host_address() ||
          std::find(loopback_addresses_.begin(), loopback_addresses_.end(), address) != loopback_addresses_.end())
        continue;
      const auto added = testing_support::run_command({"ip", "addr", "replace", address + "/32", "dev", "lo"});
      ASSERT_TRUE(added) << added.error();
      loopback_addresses_.push_back(address);
    }

    access_config_.address = access_address_;
    access_config_.key = kKey;
    access_config_.nonce = kNonce;
    shape_access_server(access_config_);
    ASSERT_NO_FATAL_FAILURE(start_access_server());

    AccountApiConfig api_config;
    api_config.address = api_address_;
    api_config.ca = &ca_;
    api_config.users[kUser] = testing_support::UserAccount(kPassword);
    api_config.sessionid = kSsid;
    api_config.session = kToken;
    api_config.session_key = kKey;
    api_config.session_nonce = kNonce;
    // The servers the connect reply names (CUN, CMN, CTN): where the access server listens.
    api_config.pop = testing_support::node_json(access_address_);
    api_config.ipinfo = testing_support::ipinfo_json("CTN", "192.0.2.7");
    api_config.mtu = 1400;
    api_config.routes = json::array({"0.0.0.0/0"});
    // The SDK hands the device secret to the host only with autologin; the daemon saves it.
    api_config.autologin = autologin();
    auto api = AccountApi::start(api_config);
    ASSERT_TRUE(api) << api.error();
    api_ = std::move(*api);
    complete_replies();

    // The host's /tmp is hidden from the daemon: its CA file goes into the daemon's own.
    std::ofstream(rig_->tmp_dir() / "ca.pem") << ca_.ca_pem();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
  }

  // The daemon in the rig's namespaces, first or again (as systemd restarts it), up and bound.
  void start_daemon() {
    std::vector<std::string> environment = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "VMSDK_API_URL=" + api_->url(api_address_),
        "VMSDK_API_FALLBACK_URL=" + api_->url(api_address_),
        "VMSDK_CA_FILE=/tmp/ca.pem",
        "VMSDK_POP_PORT=" + std::to_string(access_config_.port),
    };
    const auto more = daemon_environment();
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const std::string assignment = std::string(name) + "=";
      const bool replaced =
          std::any_of(more.begin(), more.end(), [&](const std::string& m) { return m.starts_with(assignment); });
      if (const char* value = std::getenv(name); value != nullptr && !replaced)
        environment.push_back(assignment + value);
    }
    environment.insert(environment.end(), more.begin(), more.end());
    auto started = started_once_ ? rig_->restart(TELVO_GUI_PROGRAM, {"Helper"}, environment)
                                 : rig_->start(TELVO_GUI_PROGRAM, {"Helper"}, environment);
    started_once_ = true;
    ASSERT_TRUE(started) << started.error();
    const auto first = rig_->line();
    ASSERT_EQ(first, std::optional<std::string>(kReadyLine)) << rig_->stderr_text();
    socket_path_ = (rig_->tmp_dir() / "core_daemon.uds").string();
    // The line comes before the bind.
    ASSERT_TRUE(testing_support::wait_until([&] { return Window::open(socket_path_) != nullptr; }, kAnswerTimeout))
        << "no socket at " << socket_path_ << "\n"
        << rig_->stderr_text();
  }

  // The access server, first or again after stop_access_server(): the same address, port, key
  // and behaviours, a fresh record. An outage of the service is the time between the two.
  void start_access_server() {
    auto access = AccessServer::start(access_config_);
    ASSERT_TRUE(access) << access.error();
    access_ = std::move(*access);
    access_config_.port = access_->port();
  }
  // Its socket closed (and its relay device gone): datagrams to it meet a closed port.
  void stop_access_server() { access_.reset(); }

  virtual testing_support::NetnsConfig rig_config() const { return {}; }
  virtual ServiceAddresses service_addresses() const { return {}; }
  // More of the daemon's environment ("NAME=value" each); a sanitizer's options given here
  // replace this program's.
  virtual std::vector<std::string> daemon_environment() const { return {}; }
  virtual void shape_access_server(AccessServerConfig&) const {}
  virtual bool autologin() const { return true; }

  // Edits of the login reply (they hold for good); a case changes them by calling this again.
  void complete_replies(std::function<void(json&)> more_on_login = nullptr) {
    api_->clear_scripts();
    if (!more_on_login) return;
    api_->edit(ApiOperation::Login, [more_on_login](json& reply) {
      if (reply.value("ok", false)) more_on_login(reply);
    });
  }

  void TearDown() override {
    if (!rig_) return;
    EXPECT_TRUE(rig_->running()) << "the daemon ended:\n" << rig_->stderr_text();
    rig_->stop(SIGKILL);
    const std::string errors = rig_->stderr_text();
    EXPECT_EQ(errors.find("ERROR: AddressSanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
    if (HasFailure()) std::fprintf(stderr, "daemon stderr:\n%s\n", errors.c_str());
    // The addresses go after the peers bound to them.
    if (!loopback_addresses_.empty()) {
      access_.reset();
      api_.reset();
    }
    for (const auto& address : loopback_addresses_) {
      [[maybe_unused]] auto removed = testing_support::run_command({"ip", "addr", "del", address + "/32", "dev", "lo"});
    }
  }

  std::unique_ptr<Window> window() {
    auto w = Window::open(socket_path_);
    EXPECT_TRUE(w) << "cannot connect to " << socket_path_;
    return w;
  }

  // Init, Auth and Login on `w`, each answered as it should be.
  void log_in(Window& w, const std::string& device = "netns-host") {
    ASSERT_TRUE(w.send(init_request(device)));
    const auto init = w.answer_as<rs::InitOk>();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->text, device);
    ASSERT_TRUE(w.send(rq::Auth{kUser}));
    ASSERT_TRUE(w.answer_as<rs::AuthOk>());
    ASSERT_TRUE(w.send(rq::Login{kUser, kPassword}));
    const auto login = w.answer_as<rs::LoginOk>();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->text, kUser);
  }

  // Logged in, then Connect: ConnectOk, and the access server saw the registration.
  void connect(Window& w) {
    ASSERT_NO_FATAL_FAILURE(log_in(w));
    ASSERT_TRUE(w.send(rq::Connect{}));
    ASSERT_TRUE(w.answer_as<rs::ConnectOk>());
    ASSERT_TRUE(access_->wait_for(testing_support::control_frame<fk::RegisterRequest>(), kAnswerTimeout));
    // Packets go through once the SDK calls the session connected.
    ASSERT_TRUE(w.keepalive_with(kConnected)) << "the session never reported connected";
  }

  // A datagram from inside the daemon's namespace reaches the access server through utun9. Sent
  // again each second until it does: while the SDK (re)registers it drops what it cannot send.
  void expect_uplink(const std::string& payload, std::uint16_t port, const AccessServer* server = nullptr,
                     std::chrono::milliseconds timeout = kAnswerTimeout) {
    if (server == nullptr) server = access_.get();
    const auto arrived = [&](const ReceivedFrame& f) {
      return f.is_data() && f.payload && is_udp_to(*f.payload, "10.8.0.1", port, payload);
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool delivered = false;
    while (!delivered && std::chrono::steady_clock::now() < deadline) {
      bool sent = false;
      rig_->run_in_netns([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = endpoint("10.8.0.1", port);
        sent = fd >= 0 && ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                   sizeof to) == static_cast<ssize_t>(payload.size());
        if (fd >= 0) ::close(fd);
      });
      // Refused while a new device's routes are not in place yet: in global mode the tunnel's
      // own table refuses rather than let the datagram out by the link.
      if (!sent) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      delivered = server->wait_for(arrived, 1s).has_value();
    }
    EXPECT_TRUE(delivered) << "the datagram never reached the access server";
  }

  // A packet the access server sends comes out of utun9 into a socket bound in the namespace;
  // sent again each second until it does, like the uplink.
  void expect_downlink(const std::string& payload, std::uint16_t port) {
    const int fd = udp_socket_in(*rig_, "10.8.0.2", port);
    ASSERT_GE(fd, 0) << "cannot bind 10.8.0.2:" << port << " in the daemon's namespace";
    const Bytes packet = udp_packet("10.8.0.1", 7777, "10.8.0.2", port, payload);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    bool readable = false;
    while (!readable && std::chrono::steady_clock::now() < deadline) {
      const auto sent = access_->send_data(packet, kSsid);
      ASSERT_TRUE(sent) << sent.error();
      pollfd p{fd, POLLIN, 0};
      readable = ::poll(&p, 1, 1000) == 1;
    }
    if (!readable) ::close(fd);
    ASSERT_TRUE(readable) << "nothing came out of utun9";
    char buffer[2048];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), payload);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "10.8.0.1");
    EXPECT_EQ(ntohs(from.sin_port), 7777);
  }

  // The SDK ends asynchronously after its handle is destroyed: a packet sent on the old session
  // may still come through at first. Each try sends one and waits `grace` for it; passes at the
  // first that does not come out of utun9.
  void expect_downlink_stops(std::uint16_t port, std::chrono::milliseconds grace = 1s) {
    const int fd = udp_socket_in(*rig_, "10.8.0.2", port);
    ASSERT_GE(fd, 0) << "cannot bind 10.8.0.2:" << port << " in the daemon's namespace";
    bool stopped = false;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    for (int attempt = 0; !stopped && std::chrono::steady_clock::now() < deadline; ++attempt) {
      const std::string payload = "after the end, try " + std::to_string(attempt);
      const auto sent = access_->send_data(udp_packet("10.8.0.1", 7777, "10.8.0.2", port, payload), kSsid);
      ASSERT_TRUE(sent) << sent.error();
      pollfd p{fd, POLLIN, 0};
      stopped = ::poll(&p, 1, static_cast<int>(grace.count())) == 0;
      char buffer[2048];
      while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
    ::close(fd);
    EXPECT_TRUE(stopped) << "the old session still writes to utun9";
  }

  std::filesystem::path record_dir() const { return rig_->etc_upper() / "telvo"; }

  // The routes of the daemon's main table that somebody added (the kernel's own left out: they
  // come and go with utun9's addresses).
  std::set<std::string> added_routes() const {
    std::set<std::string> rows;
    rig_->run_in_netns([&] { rows = testing_support::route_rows::main_table(); });
    std::erase_if(rows, [](const std::string& row) { return row.ends_with(" proto kernel"); });
    return rows;
  }
  // The link of the namespace's default route: the daemon's physical interface.
  std::string physical_link() const {
    for (const auto& row : added_routes()) {
      const std::string prefix = "default via " + rig_->host_address() + " dev ";
      if (row.starts_with(prefix)) return row.substr(prefix.size());
    }
    return "?";
  }
  std::string resolv_conf() const { return read_file(rig_->etc_upper() / "resolv.conf"); }
  // The daemon's open descriptors and resident size in KiB, as the kernel counts them.
  std::size_t daemon_descriptors() const {
    const std::filesystem::path fds = "/proc/" + std::to_string(rig_->pid()) + "/fd";
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(fds, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++count;
    }
    return count;
  }
  std::size_t daemon_resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(rig_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }
  // The daemon's descriptors once two looks in a row agree: a destroyed instance's threads end
  // a little after it, taking theirs along. 0 when they never settle.
  std::size_t settled_descriptors() const {
    std::size_t descriptors = 0;
    const bool settled = testing_support::wait_until(
        [&] {
          const std::size_t now = daemon_descriptors();
          const bool same = now == descriptors;
          descriptors = now;
          return same;
        },
        kAnswerTimeout);
    return settled ? descriptors : 0;
  }
  // Waits for the route task, which works beside the loop, to reach `rows`.
  bool routes_become(const std::set<std::string>& rows) const {
    return testing_support::wait_until([&] { return added_routes() == rows; }, kAnswerTimeout);
  }
  bool resolv_conf_becomes(const std::string& text) const {
    return testing_support::wait_until([&] { return resolv_conf() == text; }, kAnswerTimeout);
  }

  testing_support::TestCa ca_;
  std::unique_ptr<NetnsProcess> rig_;
  std::string access_address_;
  std::string api_address_;
  std::vector<std::string> loopback_addresses_;  // put on this namespace's lo by SetUp
  AccessServerConfig access_config_;
  std::unique_ptr<AccessServer> access_;
  std::unique_ptr<AccountApi> api_;
  std::string socket_path_;
  bool started_once_ = false;
};

class DaemonWithSmallQuarantine : public Daemon {
  // AddressSanitizer keeps freed memory aside, up to 256 MiB by default, which would read as the
  // daemon's growth.
  std::vector<std::string> daemon_environment() const override {
    const char* options = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":quarantine_size_mb=4"};
  }
};

// From main, before any case: this whole program moves into a network namespace of its own;
// every case skips, saying why, when that or what the daemon needs is missing.
inline void enter_own_namespace() {
  if (::geteuid() != 0) {
    g_skip_reason = "needs root for namespaces and the TUN device";
  } else if (::unshare(CLONE_NEWNET) != 0) {
    g_skip_reason = std::string("cannot make a network namespace of our own: ") + std::strerror(errno);
  } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    g_skip_reason = std::string("/dev/net/tun unavailable: ") + std::strerror(errno);
  } else if (auto up = testing_support::run_command({"ip", "link", "set", "lo", "up"}); !up) {
    g_skip_reason = "cannot bring lo up (is iproute2 installed?): " + up.error();
  } else if (auto nsenter = testing_support::run_command({"nsenter", "--version"}); !nsenter) {
    g_skip_reason = "nsenter unavailable: " + nsenter.error();
  }
}

}  // namespace daemon_rig
