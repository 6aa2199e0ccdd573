// The real daemon, `telvo_gui Helper`, as a window and the services see it. Each case starts its
// own daemon in a network and mount namespace of its own (NetnsProcess): its /etc is an overlay
// whose writes land in the test directory, its /tmp is a fresh directory (the socket appears
// there), and it reaches the account API and the access server, both run here, over a veth pair.
// main() first moves this whole program into a network namespace of its own, so the service side
// is private too and nothing of the host's network, /etc or /tmp is touched.
//
// Without root (or without namespaces, /dev/net/tun, `ip` or `nsenter`) every case skips.
#include "core_daemon/frame_buffer.hpp"
#include "core_daemon/inner_protocol.hpp"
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

namespace {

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

std::string g_skip_reason;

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

Bytes encode(const ip::CoreRequestMessage& message) {
  std::array<std::uint8_t, ip::kBufferSize> buffer{};
  const auto length = message.fill_buffer(buffer);
  if (!length) {
    ADD_FAILURE() << "cannot encode: " << ip::to_string(length.error());
    return {};
  }
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

Bytes encode_response(const ip::CoreResponseMessage& message) {
  std::array<std::uint8_t, ip::kBufferSize> buffer{};
  const auto length = message.fill_buffer(buffer);
  if (!length) {
    ADD_FAILURE() << "cannot encode: " << ip::to_string(length.error());
    return {};
  }
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ip::CoreRequestMessage init_request(const std::string& device) {
  return rq::Init{"linux", device, "uuid-netns", "1.0.0", true};
}

std::string describe(const std::optional<ip::CoreResponseMessage>& message) {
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

// A connection made by a process of another user, so that the daemon takes that uid at accept:
// a child drops to `uid`, connects and hands the connected socket back over a socket pair.
std::unique_ptr<Window> open_as(uid_t uid, const std::string& path) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Raw system calls: glibc's set*id would try to reach threads that are not in this child.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(10);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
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
    ::_exit(::sendmsg(pair[1], &message, MSG_NOSIGNAL) == 1 ? 0 : 12);
  }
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
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (received < 0) {
    ADD_FAILURE() << "no connection as uid " << uid << ": child status " << status;
    return nullptr;
  }
  return std::make_unique<Window>(received);
}

// ---- Packets ----

std::uint16_t ip_checksum(const std::uint8_t* header, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet with a correct header checksum and no UDP checksum (0 means none).
Bytes udp_packet(const char* from, std::uint16_t from_port, const char* to, std::uint16_t to_port,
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
bool is_udp_to(const Bytes& packet, const char* to, std::uint16_t to_port, const std::string& payload) {
  if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) return false;
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (packet.size() < header + 8 + payload.size()) return false;
  std::uint8_t address[4];
  ::inet_pton(AF_INET, to, address);
  if (std::memcmp(packet.data() + 16, address, 4) != 0) return false;
  if ((packet[header + 2] << 8 | packet[header + 3]) != to_port) return false;
  return std::string(packet.begin() + static_cast<std::ptrdiff_t>(header + 8), packet.end()) == payload;
}

sockaddr_in endpoint(const char* address, std::uint16_t port) {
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

std::string interface_address(int control, const char* name, unsigned long op) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(control, op, &ifr) < 0) return std::string("error: ") + std::strerror(errno);
  sockaddr_in sin;
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return text;
}

InterfaceState read_interface(const NetnsProcess& rig, const char* name) {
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
int udp_socket_in(const NetnsProcess& rig, const char* address, std::uint16_t port) {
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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The daemon and its services ----

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACES();
    auto made = NetnsProcess::create();
    ASSERT_TRUE(made) << made.error();
    rig_ = std::move(*made);
    const std::string service = rig_->host_address();

    AccessServerConfig access_config;
    access_config.address = service;
    access_config.key = kKey;
    access_config.nonce = kNonce;
    auto access = AccessServer::start(access_config);
    ASSERT_TRUE(access) << access.error();
    access_ = std::move(*access);

    AccountApiConfig api_config;
    api_config.address = service;
    api_config.ca = &ca_;
    api_config.users[kUser] = testing_support::UserAccount(kPassword);
    api_config.sessionid = kSsid;
    api_config.session = kToken;
    api_config.session_key = kKey;
    api_config.session_nonce = kNonce;
    api_config.pop = testing_support::node_json(service);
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
    std::vector<std::string> environment = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "VMSDK_API_URL=" + api_->url(service),
        "VMSDK_API_FALLBACK_URL=" + api_->url(service),
        "VMSDK_CA_FILE=/tmp/ca.pem",
        "VMSDK_POP_PORT=" + std::to_string(access_->port()),
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    auto started = rig_->start(TELVO_GUI_PROGRAM, {"Helper"}, environment);
    ASSERT_TRUE(started) << started.error();
    const auto first = rig_->line();
    ASSERT_EQ(first, std::optional<std::string>(kReadyLine)) << rig_->stderr_text();
    socket_path_ = (rig_->tmp_dir() / "core_daemon.uds").string();
    // The line comes before the bind.
    ASSERT_TRUE(testing_support::wait_until([&] { return Window::open(socket_path_) != nullptr; }, kAnswerTimeout))
        << "no socket at " << socket_path_ << "\n"
        << rig_->stderr_text();
  }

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
  void expect_uplink(const std::string& payload, std::uint16_t port) {
    const auto arrived = [&](const ReceivedFrame& f) {
      return f.is_data() && f.payload && is_udp_to(*f.payload, "10.8.0.1", port, payload);
    };
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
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
      ASSERT_TRUE(sent) << std::strerror(errno);
      delivered = access_->wait_for(arrived, 1s).has_value();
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
  // Waits for the route task, which works beside the loop, to reach `rows`.
  bool routes_become(const std::set<std::string>& rows) const {
    return testing_support::wait_until([&] { return added_routes() == rows; }, kAnswerTimeout);
  }
  bool resolv_conf_becomes(const std::string& text) const {
    return testing_support::wait_until([&] { return resolv_conf() == text; }, kAnswerTimeout);
  }

  testing_support::TestCa ca_;
  std::unique_ptr<NetnsProcess> rig_;
  std::unique_ptr<AccessServer> access_;
  std::unique_ptr<AccountApi> api_;
  std::string socket_path_;
};

TEST_F(Daemon, InitIsAnsweredAndKeepAlivesFollow) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->send(init_request("netns-host")));
  const auto init = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, "netns-host");
  // About one a second, idle before any Connect.
  const auto keepalives = w->keepalives(2);
  ASSERT_EQ(keepalives.size(), 2u);
  for (const auto& k : keepalives) EXPECT_EQ(k.status, kIdle);
  // The socket is for every local user; its directory is where the window finds it.
  struct stat st {};
  ASSERT_EQ(::stat(socket_path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(Daemon, LoginSavesTheRecordForItsOwnerOnly) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));

  // The record is written before LoginOk leaves, under the overlay's /etc.
  struct stat dir {};
  ASSERT_EQ(::stat(record_dir().c_str(), &dir), 0) << "no " << record_dir();
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  struct stat file {};
  ASSERT_EQ(::stat((record_dir() / "gui.conf").c_str(), &file), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(file.st_uid, 0u);
  // Saved by root: root's record needs no owner file (a missing one means root).
  const auto owner_file = record_dir() / "gui.conf.owner";
  if (std::filesystem::exists(owner_file)) {
    EXPECT_EQ(read_file(owner_file), "0\n");
  }

  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  const auto info = w->answer_as<rs::GetUserInfoResult>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->username, kUser);
  EXPECT_EQ(info->secret, api_->secret_of(kUser));
  EXPECT_EQ(info->pubkey, api_->device_key().public_key);

  // Another local user asks first; the owner's answer, queued behind it, comes all the same, and
  // by then nothing is waiting for the other user.
  auto other = open_as(kNobody, socket_path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(rq::GetUserInfo{}));
  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  ASSERT_TRUE(w->answer_as<rs::GetUserInfoResult>());
  const auto refused = other->answer(2s);
  EXPECT_FALSE(refused) << describe(refused);
  EXPECT_FALSE(other->ended()) << "the other user's connection was closed";

  // The saved secret checks out.
  ASSERT_TRUE(w->send(rq::CheckSecret{kUser, info->secret, info->pubkey}));
  EXPECT_TRUE(w->answer_as<rs::CheckSecretOk>());
}

TEST_F(Daemon, ALoginByAnotherUserBelongsToThatUser) {
  auto owner = open_as(kNobody, socket_path_);
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(log_in(*owner));
  EXPECT_EQ(read_file(record_dir() / "gui.conf.owner"), std::to_string(kNobody) + "\n");

  auto stranger = open_as(kNobody - 1, socket_path_);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->send(rq::GetUserInfo{}));
  ASSERT_TRUE(owner->send(rq::GetUserInfo{}));
  const auto mine = owner->answer_as<rs::GetUserInfoResult>();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->username, kUser);
  const auto refused = stranger->answer(2s);
  EXPECT_FALSE(refused) << describe(refused);
  // Root may always read it.
  auto root = window();
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->send(rq::GetUserInfo{}));
  EXPECT_TRUE(root->answer_as<rs::GetUserInfoResult>());
}

TEST_F(Daemon, ConnectConfiguresUtun9AndCarriesPacketsBothWays) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));

  // ConnectOk leaves once the device is set up.
  const auto tun = read_interface(*rig_, "utun9");
  ASSERT_TRUE(tun.flags) << "no utun9 in the daemon's namespace";
  EXPECT_TRUE(*tun.flags & IFF_UP);
  EXPECT_EQ(tun.address, "10.8.0.2");
  EXPECT_EQ(tun.netmask, "255.255.255.0");
  EXPECT_EQ(tun.destination, "10.8.0.1");
  EXPECT_EQ(tun.mtu, 1400);
  // Nothing of it leaks into the service side.
  EXPECT_EQ(::if_nametoindex("utun9"), 0u);

  expect_uplink("uplink through the tunnel", 5555);
  expect_downlink("downlink through the tunnel", 6666);
  // The traffic shows in the reports.
  EXPECT_TRUE(w->keepalive_where([](const rs::KeepAlive& k) { return k.bytes_sent > 0 || k.bytes_received > 0; }))
      << "no KeepAlive counted the packets";
}

TEST_F(Daemon, ASecondConnectReplacesTheDevice) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  ASSERT_TRUE(w->send(rq::Connect{}));
  ASSERT_TRUE(w->answer_as<rs::ConnectOk>());
  const auto tun = read_interface(*rig_, "utun9");
  ASSERT_TRUE(tun.flags) << "no utun9 after the second Connect";
  EXPECT_TRUE(*tun.flags & IFF_UP);
  EXPECT_EQ(tun.address, "10.8.0.2");
  EXPECT_EQ(tun.destination, "10.8.0.1");
  EXPECT_EQ(tun.mtu, 1400);
  // Received packets reach the new device, not whatever took the old one's descriptor.
  expect_uplink("through the new device", 5557);
  expect_downlink("out of the new device", 6669);
}

TEST_F(Daemon, RequestsBeforeInitGetNoAnswer) {
  auto w = window();
  ASSERT_TRUE(w);
  const std::vector<ip::CoreRequestMessage> before_init = {
      rq::Auth{kUser},
      rq::Login{kUser, kPassword},
      rq::Connect{},
      rq::Disconnect{},
      rq::SignupSendCode{"group", "13800000000"},
      rq::SignupCodeCheck{"group", "13800000000", "123456"},
      rq::Signup{"group", "13800000000", "pw", "name", "comment"},
      rq::ResetPasswdSend{kUser},
      rq::ResetPasswdCheck{kUser, "123456"},
      rq::NewPasswdSet{kUser, "new-pw"},
      rq::SetDeviceKey{"device-key"},
      rq::CheckSecret{kUser, "secret", "device-key"},
  };
  for (const auto& request : before_init) ASSERT_TRUE(w->send(request));
  ASSERT_TRUE(w->send(init_request("after-the-rest")));
  const auto first = w->answer();
  ASSERT_TRUE(first);
  const auto* init = std::get_if<rs::InitOk>(&*first);
  ASSERT_TRUE(init) << "answered before Init: " << ip::debug_string(*first);
  EXPECT_EQ(init->text, "after-the-rest");
  // Connect without an SDK made no device, and nothing went to the services.
  EXPECT_FALSE(read_interface(*rig_, "utun9").flags);
  EXPECT_EQ(api_->request_count(), 0u);
  EXPECT_EQ(access_->count(testing_support::any_frame()), 0u);
}

TEST_F(Daemon, DisconnectEndsTheSession) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  ASSERT_TRUE(w->send(rq::Disconnect{}));
  const auto result = w->answer_as<rs::DisconnectResult>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(access_->wait_for(testing_support::control_frame<fk::DisconnectRequest>(), kAnswerTimeout));
  // The device stays for the next Connect.
  EXPECT_TRUE(read_interface(*rig_, "utun9").flags);
}

TEST_F(Daemon, TheWindowClosingEndsTheSessionAndANewWindowStartsAgain) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  w->close();
  // A probe's round trip: its connection came after the end of the window's, so once it is
  // answered the daemon has handled that end.
  {
    auto probe = window();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->send(rq::GetUserInfo{}));
    ASSERT_TRUE(probe->answer_as<rs::GetUserInfoResult>());
  }
  // The SDK went with the window that made it: what the access server still sends on the old
  // session no longer reaches utun9, which stays.
  EXPECT_TRUE(read_interface(*rig_, "utun9").flags);
  expect_downlink_stops(6668);

  auto again = window();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send(init_request("second-window")));
  const auto init = again->answer_as<rs::InitOk>();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, "second-window");
  EXPECT_TRUE(again->keepalive_with(kIdle));
}

TEST_F(Daemon, ConnectPointsTheRoutesAndTheDnsEntryAtTheTunnelAndDisconnectTakesThemBack) {
  api_->edit(ApiOperation::InitConnection, [](json& reply) {
    reply["exclude-routes"] = json::array({"192.0.2.0/24"});
    reply["ha_pop"] = testing_support::node_json("198.51.100.9");
  });
  const auto before = added_routes();
  const std::string link = physical_link();
  ASSERT_EQ(resolv_conf(), "nameserver 10.77.0.1\n");
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  const std::string via = " via " + rig_->host_address() + " dev " + link + " proto static";
  auto connected = before;
  for (const std::string& destination : {rig_->host_address(), std::string("198.51.100.9"), std::string("192.0.2.0/24")}) {
    connected.insert(destination + via);
  }
  connected.insert("10.8.0.1 dev utun9 proto static");  // the tunnel gateway's own
  connected.insert("0.0.0.0/1 via 10.8.0.1 dev utun9 proto static");
  connected.insert("128.0.0.0/1 via 10.8.0.1 dev utun9 proto static");
  connected.insert("100.100.100.100/30 via 10.8.0.1 dev utun9 proto static");
  EXPECT_TRUE(routes_become(connected)) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\nnameserver 10.77.0.1\n")) << resolv_conf();
  // Traffic still crosses: the access server stays outside the tunnel.
  expect_uplink("routed through the tunnel", 5558);

  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  EXPECT_TRUE(routes_become(testing_support::route_rows::with(
      before, {"100.100.100.100/30 via 10.8.0.1 dev utun9 proto static"})))
      << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.77.0.1\n")) << resolv_conf();
}

TEST_F(Daemon, SplitRoutesAndTheDnsEntryGoWhenTheWindowCloses) {
  api_->edit(ApiOperation::InitConnection, [](json& reply) {
    reply["routes"] = json::array({"10.60.0.0/16", "10.77.0.0/24"});  // the second holds our own address
    reply["exclude-routes"] = json::array({"10.60.5.0/24"});
  });
  const auto before = added_routes();
  const std::string link = physical_link();
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  const std::string via = " via " + rig_->host_address() + " dev " + link + " proto static";
  auto connected = before;
  connected.insert(rig_->host_address() + via);
  connected.insert("10.60.5.0/24" + via);
  connected.insert("10.60.0.0/16 via 10.8.0.1 dev utun9 proto static");
  EXPECT_TRUE(routes_become(connected)) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\nnameserver 10.77.0.1\n")) << resolv_conf();

  w->close();
  EXPECT_TRUE(routes_become(before)) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.77.0.1\n")) << resolv_conf();
}

TEST_F(Daemon, AnotherWindowClosingLeavesTheSessionAlone) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  {
    auto probe = window();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->send(rq::GetUserInfo{}));
    ASSERT_TRUE(probe->answer_as<rs::GetUserInfoResult>());
  }
  // The probe has gone; the session goes on and reports connected.
  const auto keepalives = w->keepalives(3);
  ASSERT_EQ(keepalives.size(), 3u);
  EXPECT_EQ(keepalives.back().status, kConnected);
  expect_uplink("still through the tunnel", 5556);
  expect_downlink("still out of the tunnel", 6667);
}

// Bytes the daemon must refuse without an answer and without closing the connection.
struct BadInput {
  const char* name;
  Bytes bytes;
};

// After bytes the daemon refused, the next Init is answered. A refusal drops the rest of the read
// it came in and a partial frame takes the start of the next write into it, so the first Init
// after the bad bytes may be lost; the one after that, in a later read, is not.
void expect_init_answered_after_refusal(Window& w, const std::string& device) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(w.send(init_request(device))) << "the daemon closed the connection";
    auto answer = w.answer(5s);
    if (!answer) continue;
    const auto* init = std::get_if<rs::InitOk>(&*answer);
    ASSERT_TRUE(init) << "answered with " << ip::debug_string(*answer);
    EXPECT_EQ(init->text, device);
    return;
  }
  FAIL() << "no Init was answered after the refused bytes";
}

TEST_F(Daemon, BadFramesGetNoAnswerAndTheConnectionStaysUsable) {
  auto first = window();
  ASSERT_TRUE(first);
  ASSERT_NO_FATAL_FAILURE(log_in(*first));
  const std::string saved = read_file(record_dir() / "gui.conf");
  ASSERT_FALSE(saved.empty());

  const std::vector<BadInput> cases = {
      {"ThreeBytes", {0xAA, 0x00, 0x00}},
      {"WrongMagic", {0xAB, 0x00, 0x00, 0x04}},
      {"ResponseFrame", encode_response(rs::InitOk{"not for the daemon"})},
      {"KeepAliveResponse", encode_response(rs::KeepAlive{1, 2, 1})},
      {"ActionZero", {0xAA, 0x00, 0x00, 0x00, 0x00}},
      {"UnknownAction", {0xAA, 0x00, 0x00, 0x29, 0x00}},
      {"LoginWithoutParameters", {0xAA, 0x00, 0x00, 0x03}},
      // Auth whose one parameter says 5 bytes where the area holds 1.
      {"ParameterPastTheArea", {0xAA, 0x00, 0x02, 0x01, 0x01, 0x05, 0x61}},
      // Login with one parameter of the two it needs.
      {"TooFewParameters", {0xAA, 0x00, 0x02, 0x03, 0x01, 0x01, 0x61}},
      // A header announcing more than any frame can be.
      {"LongerThanTheBuffer", {0xAA, 0xFF, 0xFF, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->send_raw(c.bytes));
    ASSERT_NO_FATAL_FAILURE(expect_init_answered_after_refusal(*w, std::string("after-") + c.name));
    EXPECT_FALSE(w->ended());
  }
  EXPECT_EQ(read_file(record_dir() / "gui.conf"), saved);
}

TEST_F(Daemon, FramesAreCutFromTheStream) {
  auto w = window();
  ASSERT_TRUE(w);
  // Two frames in one write: both answered, in order.
  ASSERT_TRUE(w->send_raw(concat({encode(init_request("one")), encode(init_request("two"))})));
  auto one = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "one");
  auto two = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->text, "two");

  // A frame split over two writes. The first write also carries a whole frame, so its answer
  // shows that the daemon has read the first half before the second is written.
  const Bytes three = encode(init_request("three"));
  const Bytes four = encode(init_request("four"));
  const auto half = static_cast<std::ptrdiff_t>(four.size() / 2);
  ASSERT_TRUE(w->send_raw(concat({three, Bytes(four.begin(), four.begin() + half)})));
  auto answer_three = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(answer_three);
  EXPECT_EQ(answer_three->text, "three");
  ASSERT_TRUE(w->send_raw(Bytes(four.begin() + half, four.end())));
  auto answer_four = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(answer_four);
  EXPECT_EQ(answer_four->text, "four");

  // Byte by byte, each its own write.
  for (std::uint8_t byte : encode(init_request("five"))) ASSERT_TRUE(w->send_raw({byte}));
  auto five = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(five);
  EXPECT_EQ(five->text, "five");
}

TEST_F(Daemon, AFloodFromOneWindowDoesNotStarveAnother) {
  auto flooder = window();
  ASSERT_TRUE(flooder);
  // Frames the daemon reads and refuses: responses, 2,000 of them.
  const Bytes one = encode_response(rs::KeepAlive{7, 8, 1});
  Bytes flood;
  for (int i = 0; i < 2000; ++i) flood.insert(flood.end(), one.begin(), one.end());
  std::atomic<bool> sent{false};
  std::thread writer([&] { sent = flooder->send_raw(flood); });

  auto other = window();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(init_request("not-starved")));
  const auto init = other->answer_as<rs::InitOk>();
  writer.join();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, "not-starved");
  EXPECT_TRUE(sent) << "the daemon stopped reading the flood";
  // The flooding connection is still served.
  ASSERT_NO_FATAL_FAILURE(expect_init_answered_after_refusal(*flooder, "flooder"));
}

TEST_F(Daemon, OddTextsAreAnsweredAndTheRecordSurvives) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  const std::string saved = read_file(record_dir() / "gui.conf");
  ASSERT_FALSE(saved.empty());

  // The longest text a frame can carry.
  const std::string longest(255, 'd');
  ASSERT_TRUE(w->send(init_request(longest)));
  const auto init = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, longest);

  // One byte more cannot be encoded here; written by hand, the length byte says 255 and 256
  // bytes follow. The daemon reads the 255 and ignores the rest.
  ip::CoreRequestMessage too_long = rq::Auth{std::string(256, 'u')};
  std::array<std::uint8_t, ip::kBufferSize> probe{};
  ASSERT_FALSE(too_long.fill_buffer(probe));
  Bytes hand_made = {0xAA, 0x01, 0x01, 0x01, 0x01, 0xFF};
  hand_made.insert(hand_made.end(), 256, 'u');
  ASSERT_TRUE(w->send_raw(hand_made));
  {
    const auto answer = w->answer();
    ASSERT_TRUE(answer);
    const auto* error = std::get_if<rs::ErrorMessage>(&*answer);
    const auto failed = error ? w->answer() : answer;
    ASSERT_TRUE(failed);
    const auto* auth = std::get_if<rs::AuthFailed>(&*failed);
    ASSERT_TRUE(auth) << ip::debug_string(*failed);
    EXPECT_EQ(auth->text, std::string(255, 'u'));
  }

  // Texts that are no user name: each answered with its request's failed kind.
  struct Odd {
    const char* name;
    ip::CoreRequestMessage request;
    bool login;  // LoginFailed, else AuthFailed
  };
  const std::vector<Odd> odd = {
      {"AuthInvalidUtf8", rq::Auth{"\xff\xfe\xc3"}, false},
      {"AuthNul", rq::Auth{std::string("ali\0ce", 6)}, false},
      {"LoginInvalidUtf8", rq::Login{"\xc0\xaf", kPassword}, true},
      {"LoginNulName", rq::Login{std::string("ali\0ce", 6), kPassword}, true},
      {"LoginNulPassword", rq::Login{kUser, std::string("pw\0", 3)}, true},
  };
  for (const auto& c : odd) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w->send(c.request));
    auto answer = w->answer();
    ASSERT_TRUE(answer) << "no answer";
    if (std::holds_alternative<rs::ErrorMessage>(*answer)) answer = w->answer();
    ASSERT_TRUE(answer) << "no answer after the error message";
    if (c.login) {
      EXPECT_TRUE(std::holds_alternative<rs::LoginFailed>(*answer)) << ip::debug_string(*answer);
    } else {
      EXPECT_TRUE(std::holds_alternative<rs::AuthFailed>(*answer)) << ip::debug_string(*answer);
    }
  }

  EXPECT_EQ(read_file(record_dir() / "gui.conf"), saved);
  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  const auto info = w->answer_as<rs::GetUserInfoResult>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->username, kUser);
}

TEST_F(Daemon, ARecordTooLongForAFrameIsNotSent) {
  // A public key longer than a frame's text can be is saved, but GetUserInfo cannot carry it.
  complete_replies([](json& reply) { reply["pubkey"] = std::string(300, 'k'); });
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  EXPECT_TRUE(std::filesystem::exists(record_dir() / "gui.conf"));
  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  // Nothing is sent for it (a cut key would be a wrong one); the next request is answered and
  // the connection kept.
  ASSERT_TRUE(w->send(rq::Auth{kUser}));
  const auto answer = w->answer();
  ASSERT_TRUE(answer) << "no answer after GetUserInfo";
  EXPECT_TRUE(std::holds_alternative<rs::AuthOk>(*answer)) << ip::debug_string(*answer);
  EXPECT_FALSE(w->ended());
}

// Without autologin the SDK keeps the device secret to itself, so there is nothing to save.
class DaemonWithoutAutologin : public Daemon {
 protected:
  bool autologin() const override { return false; }
};

TEST_F(DaemonWithoutAutologin, LoginSavesNoRecord) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  EXPECT_FALSE(std::filesystem::exists(record_dir() / "gui.conf"));
  // No record, no answer: the Auth sent after it is the first thing answered.
  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  ASSERT_TRUE(w->send(rq::Auth{kUser}));
  const auto answer = w->answer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<rs::AuthOk>(*answer)) << ip::debug_string(*answer);
}

TEST_F(Daemon, TheIpcClientTalksToTheDaemon) {
  testing_support::PeerProcess client;
  ASSERT_TRUE(client.start(TELVO_IPC_CLIENT_PROGRAM,
                           {"--socket", socket_path_, "init", "linux", "by-hand", "uuid", "1.0", "true", "--", "auth",
                            kUser, "--", "login", kUser, kPassword, "--", "getuserinfo"}));
  std::vector<std::string> lines;
  while (auto line = client.line(kAnswerTimeout)) {
    if (line->rfind("KeepAlive(", 0) != 0) lines.push_back(*line);
  }
  EXPECT_EQ(client.wait(kAnswerTimeout), 0);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "InitOk(\"by-hand\")");
  EXPECT_EQ(lines[1].rfind("AuthOk(", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], std::string("LoginOk(\"") + kUser + "\")");
  // The record's values never reach a printed line.
  EXPECT_EQ(lines[3], "GetUserInfoResult(<redacted>, <redacted>, <redacted>)");

  // Bad command lines are refused before anything is sent.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--socket", socket_path_},
      {"nosuchrequest"},
      {"auth"},
      {"init", "a", "b", "c", "d", "maybe"},
      {"auth", std::string(256, 'x')},
      {"--wait", "soon", "connect"},
      {"connect", "--", "--", "connect"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testing_support::PeerProcess refused;
    ASSERT_TRUE(refused.start(TELVO_IPC_CLIENT_PROGRAM, args));
    EXPECT_EQ(refused.wait(kAnswerTimeout), 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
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
  return RUN_ALL_TESTS();
}
