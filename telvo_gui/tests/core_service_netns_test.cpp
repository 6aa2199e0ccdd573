// The daemon loop with a real TUN device, in a network namespace of this program's own: the device
// Connect makes, the settings a connect reply gives it, the packets that go from it to the client
// engine and back, and the loop's allocations per packet. Needs root; every case is skipped with
// the reason otherwise.
#include "core_daemon/codec/inner_protocol.hpp"
#include "core_daemon/service/callbacks.hpp"
#include "core_daemon/service/core_service.hpp"
#include "fake_sdk.hpp"
#include "own_netns.hpp"

#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/tun/virtio_net.hpp"
#include "testing/alloc_counter.hpp"
#include "testing/link_stats.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cs = telvo_gui::core_daemon::core_service;
namespace ip = telvo_gui::core_daemon::inner_protocol;
namespace req = ip::request;
namespace res = ip::response;
using telvo_gui::core_daemon::SdkApi;

// The daemon gets this name through settings_.tun_name, and the cases look the device up by it
// with if_nametoindex, ioctl and the packet counters, so both sides take it from here.
constexpr const char* kTunName = "utun9";

// ---- the stand-in engine: only what Init and Connect reach, and the uplink packets -----------------

struct ConnectCall {
  void* result_user_data = nullptr;
  void* tun_user_data = nullptr;
  VmResultCallback result = nullptr;
  VmTunWriteCallback tun_write = nullptr;
  // Set before the result callback is called, so that TearDown answers just the connects still
  // open and no result context is given back twice.
  bool completed = false;
};

// A ring of the latest packets in fixed arrays. count is the running total, not the number kept,
// so a reader has to bound its scan by min(count, kKept). A packet longer than kBytes keeps its
// true length in lengths while its bytes are cut at 2048.
struct Packets {
  static constexpr std::size_t kKept = 256;
  static constexpr std::size_t kBytes = 2048;
  std::size_t count = 0;
  std::size_t longest = 0;
  std::array<std::size_t, kKept> lengths{};
  std::array<std::array<std::uint8_t, kBytes>, kKept> bytes{};
};

// Shared by the engine functions, which the daemon calls, and by the cases. The mutex guards every
// field and is not recursive: packet_count, find_packet, connect_call and kept_syn lock it
// themselves, so calling one of them with the lock held would deadlock.
struct Engine {
  std::mutex mutex;
  std::vector<ConnectCall> connects;
  std::size_t creates = 0;
  Packets packets;  // written without allocating: block_tun_write runs inside the measured passes

  // Setting count to zero is enough to forget the kept packets, because readers look at no slot
  // beyond it; the old lengths and bytes stay in the arrays.
  void reset() {
    std::lock_guard lock(mutex);
    connects.clear();
    creates = 0;
    packets.count = 0;
    packets.longest = 0;
  }
};

// The SDK table is made of plain functions with no object behind them, so their state lives in one
// process-wide instance. It outlasts a case, which is why SetUp resets it.
Engine& engine() {
  static Engine e;
  return e;
}

// The engine as far as these cases reach it: Init makes a handle, Connect is recorded for the case
// to complete, and the uplink keeps the packets; every account request is turned down.
struct TunnelSdk {
  static VmSdk* create_sdk(const char*, const char*, const char*, const char*, bool, void*, VmKeepAliveCallback) {
    std::lock_guard lock(engine().mutex);
    return fake_sdk::handle(engine().creates++);
  }
  static bool destroy_sdk(VmSdk*) { return true; }
  static char* get_error(VmSdk*) { return nullptr; }
  // Returns at once with nothing decided: the callbacks and contexts are put aside, and the case
  // calls the result callback when it wants the connect to end.
  static bool connect(VmSdk*, void* result_user_data, void* tun_user_data, std::uint64_t, VmResultCallback result,
                      VmTunWriteCallback tun_write, VmErrorReportCallback) {
    std::lock_guard lock(engine().mutex);
    engine().connects.push_back(ConnectCall{result_user_data, tun_user_data, result, tun_write});
    return true;
  }
  static bool set_device_key(VmSdk*, const char*) { return true; }
  static bool set_tun_write_pass_end(VmSdk*, bool) { return true; }

  static constexpr auto get_authentication = fake_sdk::refused<&SdkApi::get_authentication>;
  static constexpr auto login = fake_sdk::refused<&SdkApi::login>;
  static constexpr auto check_secret = fake_sdk::refused<&SdkApi::check_secret>;
  // Turned down like the account requests; the case that sends Disconnect waits for a response of
  // whatever kind, not for a success.
  static constexpr auto disconnect = fake_sdk::refused<&SdkApi::disconnect>;
  static constexpr auto send_signup_code = fake_sdk::refused<&SdkApi::send_signup_code>;
  static constexpr auto check_signup_code = fake_sdk::refused<&SdkApi::check_signup_code>;
  static constexpr auto signup = fake_sdk::refused<&SdkApi::signup>;
  static constexpr auto send_reset_password_code = fake_sdk::refused<&SdkApi::send_reset_password_code>;
  static constexpr auto check_reset_password_code = fake_sdk::refused<&SdkApi::check_reset_password_code>;
  static constexpr auto set_new_password = fake_sdk::refused<&SdkApi::set_new_password>;

  // Runs for uplink packets inside the passes whose allocations are counted, so it copies into the
  // fixed ring and must not allocate. Returning the full length reports the packet as taken.
  static std::int32_t block_tun_write(VmSdk*, const std::uint8_t* packet, std::uint32_t length) {
    std::lock_guard lock(engine().mutex);
    Packets& p = engine().packets;
    // The slot comes from the count before the increment: the first packet goes to slot 0, the
    // 256th to slot 255, and the 257th overwrites slot 0.
    const std::size_t slot = p.count++ % Packets::kKept;
    p.lengths[slot] = length;
    p.longest = std::max<std::size_t>(p.longest, length);
    std::memcpy(p.bytes[slot].data(), packet, std::min<std::size_t>(length, Packets::kBytes));
    return static_cast<std::int32_t>(length);
  }
  static constexpr auto block_tun_write_batch = fake_sdk::block_tun_write_batch<block_tun_write>;
};

const SdkApi kFakeApi = fake_sdk::sdk_table<TunnelSdk>();

// Counts packets of every kind, overwritten ones included, so a difference of two readings tells
// how many arrived between them.
std::size_t packet_count() {
  std::lock_guard lock(engine().mutex);
  return engine().packets.count;
}

// ---- packets and the device's settings --------------------------------------------------------------

std::uint32_t address_of(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  // The address stays in network byte order, ready for sin_addr or for a memcpy into a packet; a
  // caller that needs the number itself must apply ntohl.
  return a.s_addr;
}

std::string text_of(std::uint32_t network_order) {
  char buffer[INET_ADDRSTRLEN] = {};
  in_addr a{network_order};
  ::inet_ntop(AF_INET, &a, buffer, sizeof buffer);
  return buffer;
}

// An IPv4/UDP packet with a correct header checksum and no UDP checksum.
std::vector<std::uint8_t> udp_packet(const char* source, const char* destination, std::uint16_t port,
                                     std::string_view payload) {
  // 28 is 20 bytes of IPv4 header and 8 of UDP. The vector starts zeroed, and the fields not set
  // below rely on it: a zero UDP checksum means none was computed, and the header checksum must be
  // zero while it is being summed.
  std::vector<std::uint8_t> packet(28 + payload.size());
  const std::size_t total = packet.size();
  // Version 4 in the high half, and a header of 5 words of 4 bytes, that is 20 bytes with no
  // options.
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(total >> 8);
  packet[3] = static_cast<std::uint8_t>(total);
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  const std::uint32_t src = address_of(source);
  const std::uint32_t dst = address_of(destination);
  std::memcpy(&packet[12], &src, 4);
  std::memcpy(&packet[16], &dst, 4);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  packet[10] = static_cast<std::uint8_t>(~sum >> 8);
  packet[11] = static_cast<std::uint8_t>(~sum);
  packet[20] = 0x30;  // source port 12345
  packet[21] = 0x39;
  packet[22] = static_cast<std::uint8_t>(port >> 8);
  packet[23] = static_cast<std::uint8_t>(port);
  // The UDP length counts its own header: 12 bytes of payload give 20 here and 40 as the IP total
  // length.
  const std::size_t udp_length = 8 + payload.size();
  packet[24] = static_cast<std::uint8_t>(udp_length >> 8);
  packet[25] = static_cast<std::uint8_t>(udp_length);
  std::memcpy(&packet[28], payload.data(), payload.size());
  return packet;
}

// An address that could not be read holds "error: " and the system's text instead, and mtu is then
// -1, so a failed comparison in a case prints the reason.
struct DeviceSettings {
  std::string address;
  std::string netmask;
  std::string peer;
  int mtu = 0;
};

// Gives nullopt only if no socket can be opened; a failed query goes into its own field. The
// socket carries no traffic and merely serves as the handle for the interface ioctls.
std::optional<DeviceSettings> read_settings(const char* name) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  auto get = [&](unsigned long op) -> std::string {
    ifreq ifr{};
    // Copying at most IFNAMSIZ - 1 bytes into a zeroed ifreq keeps the name terminated, however
    // long it is.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(s, op, &ifr) != 0) return std::string("error: ") + std::strerror(errno);
    // Address, netmask and peer address share one union in ifreq, so reading ifr_addr is right for
    // all three requests.
    return text_of(reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr);
  };
  DeviceSettings settings{get(SIOCGIFADDR), get(SIOCGIFNETMASK), get(SIOCGIFDSTADDR)};
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  settings.mtu = ::ioctl(s, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
  ::close(s);
  return settings;
}

std::string connect_reply(std::string_view cidr, std::uint32_t mtu) {
  return std::string(R"({"sessionid":1,"routes":["0.0.0.0/0"],)"
                     R"("pop":{"CMN":"1.1.1.1","CTN":"2.2.2.2","CUN":"3.3.3.3","name":"n","pe":"p"},)"
                     R"("ok":true,"mtu":)") +
         std::to_string(mtu) +
         R"(,"ipinfo":{"Country":"CN","IP":"192.0.2.1","ISP":"CTN","Province":"BJ","Region":"R"},)"
         R"("exclude-routes":[],"dns":"10.8.0.1",)"
         R"("dhcp":{"cidr":")" +
         std::string(cidr) + R"(","gateway":"10.8.0.1","ip":"10.8.0.2"}})";
}

class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, and a copy would close the same number twice.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

  bool bind_to(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address_of(address);
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }

  bool send_to(const char* address, std::uint16_t port, const void* data, std::size_t size) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address_of(address);
    return ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(size);
  }

 private:
  int fd_;
};

// ---- the fixture ------------------------------------------------------------------------------------

class CoreServiceNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returning here leaves service_ and capture_ empty and window_ at -1. A case must therefore
    // start with SKIP_WITHOUT_NAMESPACE before it touches them, and TearDown makes the same check.
    if (!testing_support::own_netns::skip_reason().empty()) return;
    engine().reset();
    char pattern[] = "/tmp/core_service_netns_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_.sdk = &kFakeApi;
    settings_.userinfo.directory = dir_ / "record";
    settings_.tun_name = kTunName;
    settings_.route_threads = 1;
    // Routes land in this program's namespace; the resolver file must not be the host's.
    settings_.routes.resolv_conf = dir_ / "resolv.conf";
    settings_.routes.record = dir_ / "run" / "routes.json";
    // A way out, as a laptop has one: a connect whose routes could lead nowhere fails.
    (void)testing_support::netns_setup::ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0-peer"});
    (void)testing_support::netns_setup::ip({"link", "set", "eth0-peer", "up"});
    // The namespace lasts for the whole program, so from the second case on the veth pair may
    // already exist and adding it fails; that result is dropped, and success is asked of this step
    // instead. The address and route use replace, which works whether or not they are there.
    ASSERT_EQ(testing_support::netns_setup::ip({"link", "set", "eth0", "up"}), 0);
    ASSERT_EQ(testing_support::netns_setup::ip({"addr", "replace", "192.168.1.20/24", "dev", "eth0"}), 0);
    ASSERT_EQ(testing_support::netns_setup::ip({"route", "replace", "default", "via", "192.168.1.1", "dev", "eth0"}), 0);
    // Starts before the service is set up, so that lines logged during setup are caught as well.
    capture_.emplace();
    service_ = cs::CoreService::setup((dir_ / "core_daemon.uds").string(), settings_);
    ASSERT_NE(service_, nullptr);
    window_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir_ / "core_daemon.uds").c_str(), sizeof address.sun_path - 1);
    // Connecting needs no pass of the loop: the kernel completes it against the listening socket,
    // and the Init sent next waits in the socket until next_response pumps the service.
    ASSERT_EQ(::connect(window_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    send(req::Init{"linux", "desk", "uuid", "1.0", true});
    ASSERT_TRUE(next_response().has_value());
  }

  void TearDown() override {
    if (!testing_support::own_netns::skip_reason().empty()) return;
    // The result contexts go back through their callback; the TUN-write context is the loop's.
    std::vector<ConnectCall> open;
    {
      // The open calls are collected under the lock but answered after it is released, so a
      // callback that reaches the engine again does not lock the mutex a second time.
      std::lock_guard lock(engine().mutex);
      for (auto& c : engine().connects) {
        if (!c.completed) open.push_back(c);
        c.completed = true;
      }
    }
    // A null reply of length 0 ends the connect without a result. It is given while the service
    // still exists, since the contexts came from it.
    for (const auto& c : open) c.result(c.result_user_data, nullptr, 0);
    if (window_ >= 0) ::close(window_);
    service_.reset();
    // Goes after the service, so that what the daemon logs while shutting down is still captured.
    capture_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A failed ASSERT leaves only this function, not the case that called it; the case then notices
  // at its next wait for an answer.
  void send(const ip::CoreRequestMessage& message) {
    std::array<std::uint8_t, ip::kBufferSize> buffer{};
    auto length = message.fill_buffer(buffer);
    ASSERT_TRUE(length.has_value());
    ASSERT_EQ(::send(window_, buffer.data(), *length, MSG_NOSIGNAL), static_cast<ssize_t>(*length));
  }

  // The service has no loop thread here: it advances only when a case calls pass, so whatever
  // waits for the daemon has to go through this or its own loop of passes. done is asked before
  // the first pass and once more after the last, and it may have side effects, as the recv in
  // next_response has.
  bool pump_until(const std::function<bool()>& done, int max_passes = 5000) {
    // Each pass waits up to 1 ms for the loop's events, so the count bounds the wait by events,
    // not by a clock a loaded machine could outrun.
    for (int i = 0; i < max_passes; ++i) {
      if (done()) return true;
      service_->pass(std::chrono::milliseconds{1});
    }
    return done();
  }

  std::optional<ip::CoreResponseMessage> next_response() {
    std::optional<ip::CoreResponseMessage> got;
    pump_until([&] {
      std::array<std::uint8_t, 4096> buffer{};
      // Must not block, because the answer is produced by the passes that this same thread runs
      // between two reads.
      const ssize_t n = ::recv(window_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) return false;
      std::span<const std::uint8_t> rest(buffer.data(), static_cast<std::size_t>(n));
      auto frame = frames_.next(rest);
      if (frame && *frame) {
        // A read that completes no message leaves got empty, and the wait goes on; frames_ is a
        // member so that the start of a frame survives to the next read.
        if (auto message = ip::receive_response(**frame)) got = *message;
      }
      return got.has_value();
    });
    return got;
  }

  // Connect and the engine's ConnectOk with `reply`; gives the Connect's index.
  std::size_t connect(const std::string& reply) {
    std::size_t index = 0;
    {
      std::lock_guard lock(engine().mutex);
      // Taken before the request is sent: connects only grows within a case, so the size now is
      // the index that the new entry will get.
      index = engine().connects.size();
    }
    send(req::Connect{});
    EXPECT_TRUE(pump_until([&] {
      std::lock_guard lock(engine().mutex);
      return engine().connects.size() > index;
    }));
    ConnectCall call;
    {
      std::lock_guard lock(engine().mutex);
      // The EXPECT above records a failure but does not return, so the index is checked again
      // before it is used.
      if (engine().connects.size() <= index) return index;
      engine().connects[index].completed = true;
      // Copied under the lock and called outside it. The callback hands over the reply, and the
      // window's answer comes out of the passes in next_response.
      call = engine().connects[index];
    }
    call.result(call.result_user_data, reply.data(), static_cast<std::uint32_t>(reply.size()));
    auto answer = next_response();
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_TRUE(std::holds_alternative<res::ConnectOk>(*answer)) << debug_string(*answer);
    }
    return index;
  }

  ConnectCall connect_call(std::size_t index) {
    std::lock_guard lock(engine().mutex);
    // Gives a copy, which stays valid when a later connect makes the vector reallocate. at throws
    // if connect gave up before its entry was recorded, and the case then fails.
    return engine().connects.at(index);
  }

  bool logged(std::string_view text) { return capture_->sink().contains(text); }

  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& record : capture_->sink().records()) {
      if (record.message.find(text) != std::string::npos) found.push_back(record.message);
    }
    return found;
  }

  // The descriptor the daemon reported for its newest device.
  int reported_fd() {
    const auto lines = lines_with("Generate Tun fd = ");
    if (lines.empty()) return -1;
    // Skips the equals sign and the space behind it: from "Generate Tun fd = 12" the text "12" is
    // left. The last matching line belongs to the newest device.
    return std::stoi(lines.back().substr(lines.back().find('=') + 2));
  }

  // Index of a kept uplink packet of `size` bytes to `destination`:`port`, or -1.
  int find_packet(const char* destination, std::uint16_t port, std::size_t size) {
    std::lock_guard lock(engine().mutex);
    const Packets& p = engine().packets;
    const std::uint32_t dst = address_of(destination);
    // Once the ring has wrapped, all 256 slots hold packets, hence the smaller of the two bounds.
    for (std::size_t i = 0; i < std::min(p.count, Packets::kKept); ++i) {
      const auto& b = p.bytes[i];
      // size is the whole IP packet, so callers add 28 to their payload. Checking version and
      // protocol passes over other traffic that the kernel sends through the device; the ports are
      // read at bytes 22 and 23, which assumes a header without options.
      if (p.lengths[i] != size || size < 28 || (b[0] >> 4) != 4 || b[9] != IPPROTO_UDP) continue;
      if (std::memcmp(&b[16], &dst, 4) != 0 || (b[22] << 8 | b[23]) != port) continue;
      return static_cast<int>(i);
    }
    return -1;
  }

  fs::path dir_;
  cs::Settings settings_;
  std::optional<telvo_protocol::log::ScopedCapture> capture_;
  std::unique_ptr<cs::CoreService> service_;
  // A case that closes the window itself must put -1 back, or TearDown would close a number that
  // may belong to something else by then.
  int window_ = -1;
  // Belongs to one connection: a case that opens a new window has to replace it, or leftover bytes
  // of the old stream would be joined to the new one.
  ip::FrameBuffer frames_;
};

// ---- Connect and the connect reply ------------------------------------------------------------------

struct SettingsRow {
  std::string name;
  std::string cidr;
  // The MTU in the reply; device_mtu is what the device must show afterwards. They differ where
  // the value is refused and the device keeps its 1500.
  std::uint32_t mtu;
  std::string netmask;
  int device_mtu;
  // Empty means that no line with "Tun dev set" may appear at all, not merely that the text is
  // unknown.
  std::optional<std::string> error_line;
  // Whether the tunnel's routes can lead into the device so set: with a /0 mask the kernel gives
  // the peer no route, nothing reaches the tunnel's gateway, and the connect fails.
  bool stands = true;
  // GoogleTest finds this through the argument's type and prints the row's name in failure
  // messages instead of its raw bytes.
  friend void PrintTo(const SettingsRow& row, std::ostream* os) { *os << row.name; }
};

class CoreServiceNetnsSettingsTest : public CoreServiceNetnsTest, public ::testing::WithParamInterface<SettingsRow> {};

TEST_P(CoreServiceNetnsSettingsTest, ConnectOkConfiguresTheDeviceConnectMade) {
  SKIP_WITHOUT_NAMESPACE();
  const SettingsRow& row = GetParam();
  // The fixture's connect is not used here: it expects ConnectOk, which one row does not get, and
  // this case has to see the device before the reply is given.
  send(req::Connect{});
  // The engine has not been answered yet, so a device found now was made by the request itself and
  // the reply only configures it.
  ASSERT_TRUE(pump_until([&] { return ::if_nametoindex(kTunName) != 0; })) << "no device " << kTunName;
  EXPECT_TRUE(logged("Generate Tun fd = "));
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(engine().mutex);
    return !engine().connects.empty();
  }));
  ConnectCall call;
  {
    std::lock_guard lock(engine().mutex);
    engine().connects[0].completed = true;
    call = engine().connects[0];
  }
  const std::string reply = connect_reply(row.cidr, row.mtu);
  call.result(call.result_user_data, reply.data(), static_cast<std::uint32_t>(reply.size()));
  auto answer = next_response();
  ASSERT_TRUE(answer.has_value());
  if (row.stands) {
    EXPECT_TRUE(std::holds_alternative<res::ConnectOk>(*answer))
        << debug_string(*answer) << ": " << ::testing::PrintToString(lines_with("the tunnel cannot carry"));
  } else {
    EXPECT_TRUE(std::holds_alternative<res::ConnectFailed>(*answer)) << debug_string(*answer);
    EXPECT_FALSE(lines_with("the tunnel cannot carry: route 0.0.0.0/1 into the tunnel not set").empty());
  }
  // Read for the failing row too: the address, mask and MTU are expected on the device even where
  // the connect as a whole fails.
  auto settings = read_settings(kTunName);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->address, "10.8.0.2");
  EXPECT_EQ(settings->netmask, row.netmask);
  EXPECT_EQ(settings->peer, "10.8.0.1");
  EXPECT_EQ(settings->mtu, row.device_mtu);
  if (row.error_line) {
    EXPECT_TRUE(logged(*row.error_line)) << ::testing::PrintToString(lines_with("Tun dev set"));
  } else {
    EXPECT_TRUE(lines_with("Tun dev set").empty()) << ::testing::PrintToString(lines_with("Tun dev set"));
  }
  ASSERT_TRUE(pump_until([&] { return logged("route operation: Configure"); }));
  const auto configure = lines_with("route operation: Configure");
  ASSERT_EQ(configure.size(), 1u);
  EXPECT_NE(configure[0].find("servers: [3.3.3.3, 1.1.1.1, 2.2.2.2]"), std::string::npos) << configure[0];
  EXPECT_NE(configure[0].find("routes: [0.0.0.0/0]"), std::string::npos) << configure[0];
  EXPECT_NE(configure[0].find("dns: 10.8.0.1"), std::string::npos) << configure[0];
}

// The MTU rows sit on both sides of each limit: 67 and 68, 65535 and 65536, and zero. A refused
// MTU must not keep the address and mask from being set, so those rows still expect 255.255.255.0.
INSTANTIATE_TEST_SUITE_P(
    Rows, CoreServiceNetnsSettingsTest,
    ::testing::Values(SettingsRow{"Slash24", "10.8.0.0/24", 1400, "255.255.255.0", 1400, std::nullopt},
                      SettingsRow{"Slash0", "0.0.0.0/0", 1400, "0.0.0.0", 1400, std::nullopt, false},
                      SettingsRow{"Slash32", "10.8.0.2/32", 1400, "255.255.255.255", 1400, std::nullopt},
                      SettingsRow{"LeastMtu", "10.8.0.0/24", 68, "255.255.255.0", 68, std::nullopt},
                      SettingsRow{"GreatestMtu", "10.8.0.0/24", 65535, "255.255.255.0", 65535, std::nullopt},
                      SettingsRow{"MtuBelowTheLeast", "10.8.0.0/24", 67, "255.255.255.0", 1500,
                                  "Tun dev set mtu error: 67 is outside 68..65535"},
                      SettingsRow{"MtuAboveTheGreatest", "10.8.0.0/24", 65536, "255.255.255.0", 1500,
                                  "Tun dev set mtu error: 65536 is outside 68..65535"},
                      SettingsRow{"MtuZero", "10.8.0.0/24", 0, "255.255.255.0", 1500,
                                  "Tun dev set mtu error: 0 is outside 68..65535"}),
    [](const auto& row_info) { return row_info.param.name; });

// ---- uplink: device → engine ---------------------------------------------------------------------------

TEST_F(CoreServiceNetnsTest, PacketsFromTheDeviceReachTheEngineWithTheirBytes) {
  SKIP_WITHOUT_NAMESPACE();
  connect(connect_reply("10.8.0.0/24", 1400));
  UdpSocket sender;
  const std::string payload = "uplink payload";
  ASSERT_TRUE(sender.send_to("10.8.0.1", 9999, payload.data(), payload.size())) << std::strerror(errno);
  // The payload has 14 characters, so the packet looked for is 42 bytes long.
  ASSERT_TRUE(pump_until([&] { return find_packet("10.8.0.1", 9999, 28 + payload.size()) >= 0; }));
  // Looked up before the lock is taken, because find_packet locks the same mutex.
  const int at = find_packet("10.8.0.1", 9999, 28 + payload.size());
  std::lock_guard lock(engine().mutex);
  const auto& bytes = engine().packets.bytes[static_cast<std::size_t>(at)];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[28]), payload.size()), payload);
  // The sender was not bound, so this source address shows that the kernel took it from the device
  // as the reply configured it.
  const std::uint32_t source = address_of("10.8.0.2");
  EXPECT_EQ(std::memcmp(&bytes[12], &source, 4), 0);
}

TEST_F(CoreServiceNetnsTest, PacketLongerThanTheEngineTakesIsNotPassed) {
  SKIP_WITHOUT_NAMESPACE();
  // An MTU of 9000 lets even the 5,000-byte packet leave whole; with 1400 the kernel would split
  // the long ones into fragments that fit.
  connect(connect_reply("10.8.0.0/24", 9000));
  UdpSocket sender;
  // Sizes are whole IP packets: 1,472 is the longest the engine takes; 5,000 is beyond a read.
  struct Row {
    std::size_t ip_size;
    bool passed;
  };
  // A packet that fits follows one that does not, and more long ones come after, so the rows also
  // show that a dropped packet does not stop those behind it.
  const std::vector<Row> rows = {{1473, false}, {1472, true}, {4096, false}, {5000, false}, {1500, false}};
  std::uint16_t port = 10000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip_size);
    const std::string payload(row.ip_size - 28, 'p');
    ASSERT_TRUE(sender.send_to("10.8.0.1", port, payload.data(), payload.size())) << std::strerror(errno);
    // A short packet sent behind shows when the long one has been read.
    const std::string marker = "marker";
    ASSERT_TRUE(sender.send_to("10.8.0.1", static_cast<std::uint16_t>(port + 1), marker.data(), marker.size()));
    ASSERT_TRUE(pump_until([&] { return find_packet("10.8.0.1", static_cast<std::uint16_t>(port + 1), 34) >= 0; }))
        << "the packet behind never reached the engine";
    // The device hands packets over in the order they were sent, so once the marker (28 + 6 = 34
    // bytes) has arrived, the absence of the long one is final and not a matter of waiting longer.
    EXPECT_EQ(find_packet("10.8.0.1", port, row.ip_size) >= 0, row.passed);
    // Each row uses two ports, 10000 and 10001, then 10002 and 10003, so a packet of one row
    // cannot be taken for that of another.
    port = static_cast<std::uint16_t>(port + 2);
  }
  std::lock_guard lock(engine().mutex);
  EXPECT_LE(engine().packets.longest, cs::CoreService::kMaxTunPacket);
}

TEST_F(CoreServiceNetnsTest, TheLoopAllocatesNothingPerPacket) {
  SKIP_WITHOUT_NAMESPACE();
  connect(connect_reply("10.8.0.0/24", 1400));
  UdpSocket sender;
  const std::array<char, 64> payload{};
  auto deliver = [&](std::size_t n) {
    const std::size_t target = packet_count() + n;
    for (std::size_t i = 0; i < n; ++i) {
      if (!sender.send_to("10.8.0.1", 9999, payload.data(), payload.size())) return false;
    }
    // Written out instead of calling pump_until, whose std::function may allocate for a lambda
    // with several captures; that allocation would be counted against the loop.
    for (int pass = 0; pass < 5000; ++pass) {
      std::size_t count = 0;
      {
        // Held only for the reading: block_tun_write takes the same mutex during the pass below.
        std::lock_guard lock(engine().mutex);
        count = engine().packets.count;
      }
      if (count >= target) return true;
      service_->pass(std::chrono::milliseconds{1});
    }
    return false;
  };
  // Lets buffers that grow on first use reach their size before the counting starts.
  ASSERT_TRUE(deliver(10));  // warm-up
  {
    // The counter must see this thread's allocations, or a 0 below would prove nothing.
    testing_support::AllocationCount probe;
    auto* text = new std::string(100, 'x');
    // Makes the pointer visible to code the compiler cannot look into, so it may not remove the
    // new and delete as a pair without effect.
    asm volatile("" : : "r"(text) : "memory");
    delete text;
    ASSERT_GT(probe.count(), 0u);
  }
  testing_support::AllocationCount allocations;
  const bool delivered = deliver(100);
  // Read before the assertions, so that nothing GoogleTest allocates is counted.
  const std::size_t counted = allocations.count();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(counted, 0u);
}

TEST_F(CoreServiceNetnsTest, PacketsAreDrainedAndDiscardedWhileNoInstanceRuns) {
  SKIP_WITHOUT_NAMESPACE();
  connect(connect_reply("10.8.0.0/24", 1400));
  // The window whose Init made the instance goes: the instance ends, the device stays.
  ::close(window_);
  window_ = -1;
  // Passes run until the daemon has noticed the closed socket and given up both the client and the
  // instance; a packet sent earlier could still reach the engine.
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 0 && !service_->holds_sdk(); }));
  ASSERT_NE(::if_nametoindex(kTunName), 0u);
  UdpSocket sender;
  const std::string stale = "while no instance runs";
  ASSERT_TRUE(sender.send_to("10.8.0.1", 9001, stale.data(), stale.size())) << std::strerror(errno);
  // Packets are read from the device in passes, and none runs between the send and this reading,
  // so the stale packet cannot already be part of it.
  const std::size_t before = packet_count();
  for (int i = 0; i < 20; ++i) service_->pass(std::chrono::milliseconds{1});
  EXPECT_EQ(packet_count(), before);
  // A new window and instance: the packet sent meanwhile was read and dropped, not kept queued,
  // and the device still reports readiness.
  window_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (dir_ / "core_daemon.uds").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(window_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  frames_ = ip::FrameBuffer{};
  send(req::Init{"linux", "desk", "uuid", "1.0", true});
  ASSERT_TRUE(next_response().has_value());
  const std::string fresh = "with an instance again";
  ASSERT_TRUE(sender.send_to("10.8.0.1", 9002, fresh.data(), fresh.size()));
  ASSERT_TRUE(pump_until([&] { return find_packet("10.8.0.1", 9002, 28 + fresh.size()) >= 0; }));
  // The newer packet has arrived, and a queued older one would have come out ahead of it, so its
  // absence shows that it was discarded.
  EXPECT_LT(find_packet("10.8.0.1", 9001, 28 + stale.size()), 0);
}

// ---- downlink: engine → device --------------------------------------------------------------------------

TEST_F(CoreServiceNetnsTest, TunWriteContextWritesIntoTheDeviceAndFollowsAReplacement) {
  SKIP_WITHOUT_NAMESPACE();
  // The route task opens and closes sockets of its own as it starts, on its own thread: a number
  // it frees after the spares below are opened would go to the device.
  ASSERT_TRUE(pump_until([&] { return !lines_with("got nic").empty(); }));
  // Low descriptors, freed before the second Connect, so that the new device does not take the
  // old one's number and that number can be given to something else. Eight of them, since the
  // daemon's other threads may open a socket or two in the same instant and take the lowest.
  std::array<int, 8> spare{};
  for (int& fd : spare) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::size_t first = connect(connect_reply("10.8.0.0/24", 1400));
  const int old_fd = reported_fd();
  // Checks that the spares did push the device to a higher number; otherwise the second device
  // could get the same number, and the case would prove nothing.
  ASSERT_GT(old_fd, *std::max_element(spare.begin(), spare.end()));
  // This first copy is used for both deliveries, as an engine would do that still holds the
  // context of the earlier connect.
  const ConnectCall call = connect_call(first);
  ASSERT_NE(call.tun_user_data, nullptr);

  auto deliver = [&](std::uint16_t port, const std::string& payload) -> std::string {
    UdpSocket receiver;
    if (!receiver.bind_to("10.8.0.2", port)) return std::string("bind: ") + std::strerror(errno);
    const auto packet = udp_packet("10.8.0.1", "10.8.0.2", port, payload);
    call.tun_write(call.tun_user_data, packet.data(), static_cast<std::uint32_t>(packet.size()));
    std::array<char, 256> buffer{};
    ssize_t n = -1;
    pump_until([&] {
      n = ::recv(receiver.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      return n >= 0;
    });
    return n < 0 ? std::string("nothing received") : std::string(buffer.data(), static_cast<std::size_t>(n));
  };
  EXPECT_EQ(deliver(7001, "downlink one"), "downlink one");

  // The kernel hands out the lowest free number, so the next device lands among these and leaves
  // old_fd unused for the trap.
  for (const int fd : spare) ::close(fd);
  // With no tunnel up a Connect makes the device anew (one while a tunnel is up keeps it).
  send(req::Disconnect{});
  ASSERT_TRUE(next_response().has_value());
  const std::size_t second = connect(connect_reply("10.8.0.0/24", 1400));
  const int new_fd = reported_fd();
  EXPECT_NE(new_fd, old_fd);
  // The engine keeps the context it was given first until it takes the new connect.
  EXPECT_EQ(connect_call(second).tun_user_data, call.tun_user_data);
  // Takes the place of the old device's number: a write that still goes to that number ends up in
  // the pipe. It does not block, so reading the empty pipe below fails at once instead of hanging.
  int trap[2] = {-1, -1};
  ASSERT_EQ(::pipe2(trap, O_CLOEXEC | O_NONBLOCK), 0);
  bool trapped = false;
  // The trap is set only if the number is really free; dup2 onto an open number would close a
  // descriptor that something else in the process is using.
  if (::fcntl(old_fd, F_GETFD) < 0 && errno == EBADF) {
    ASSERT_EQ(::dup2(trap[1], old_fd), old_fd);
    trapped = true;
  }
  EXPECT_EQ(deliver(7002, "downlink two"), "downlink two");
  std::array<char, 64> stale{};
  EXPECT_LT(::read(trap[0], stale.data(), stale.size()), 0) << "a packet went to the old descriptor number";
  EXPECT_TRUE(lines_with("Write data to tun error").empty())
      << ::testing::PrintToString(lines_with("Write data to tun error"));
  // Without the trap the number belongs to someone else and is left alone.
  if (trapped) ::close(old_fd);
  ::close(trap[0]);
  ::close(trap[1]);
}

// ---- downlink TCP: engine → merge → device → a kernel socket ----------------------------------------

namespace vn = telvo_protocol::tun::virtio_net;

void put_be(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t value, std::size_t bytes) {
  // Writes the highest byte first: 0x4000 in two bytes at 6 gives 0x40 at 6 and 0x00 at 7. The
  // vector is not grown, so the range must already lie inside it.
  for (std::size_t i = 0; i < bytes; ++i) p[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// What the access server would send down: IPv4/TCP from 10.8.0.1:`from` to 10.8.0.2:`to`, DF,
// checksums complete (the kernel checks them, so the product's own helpers may make them).
std::vector<std::uint8_t> downlink_tcp(std::uint16_t from, std::uint16_t to, std::uint32_t seq, std::uint32_t ack,
                                       std::uint8_t flags, const std::vector<std::uint8_t>& options,
                                       const std::vector<std::uint8_t>& payload) {
  // 20 bytes of IPv4 header and 20 of TCP, then the options. Their length must be a multiple of 4,
  // since the TCP header length is given in 4-byte words.
  std::vector<std::uint8_t> p(40 + options.size());
  p[0] = 0x45;
  put_be(p, 6, 0x4000, 2);
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  // address_of gives network order while put_be takes a plain number; without ntohl the address
  // would come out reversed on a little-endian machine.
  put_be(p, 12, ntohl(address_of("10.8.0.1")), 4);
  put_be(p, 16, ntohl(address_of("10.8.0.2")), 4);
  put_be(p, 20, from, 2);
  put_be(p, 22, to, 2);
  put_be(p, 24, seq, 4);
  put_be(p, 28, ack, 4);
  // The header length in words belongs in the upper four bits, and bytes / 4 * 16 is the same as
  // bytes * 4: 20 gives 0x50, and 24 with the MSS option gives 0x60. This holds only before the
  // payload is appended.
  p[32] = static_cast<std::uint8_t>(p.size() - 20) << 2;
  p[33] = flags;
  put_be(p, 34, 0xFFFF, 2);
  std::copy(options.begin(), options.end(), p.begin() + 40);
  p.insert(p.end(), payload.begin(), payload.end());
  // Set after the payload is in, because it counts the whole packet, and before the checksum that
  // covers it.
  put_be(p, 2, static_cast<std::uint32_t>(p.size()), 2);
  // Both checksum fields are still zero from the vector's construction while their sums are taken.
  // The TCP one covers the pudo-header, the options and the payload, so it has to come last.
  vn::store16_native(p, 10, static_cast<std::uint16_t>(~vn::fold(vn::add_bytes(std::span(p).first(20)))));
  const auto tcp = std::span(p).subspan(20);
  vn::store16_native(p, 36, static_cast<std::uint16_t>(~vn::fold(vn::add_bytes(tcp, vn::tcp_pseudo_header(p, tcp.size())))));
  return p;
}

// The newest kept uplink packet that opens a TCP connection to 10.8.0.1:`port`.
std::optional<std::vector<std::uint8_t>> kept_syn(std::uint16_t port) {
  std::lock_guard lock(engine().mutex);
  const Packets& p = engine().packets;
  std::optional<std::vector<std::uint8_t>> found;
  for (std::size_t i = 0; i < std::min(p.count, Packets::kKept); ++i) {
    const auto& b = p.bytes[i];
    if (p.lengths[i] < 40 || b[0] != 0x45 || b[9] != IPPROTO_TCP || (b[22] << 8 | b[23]) != port) continue;
    // Of the SYN and ACK bits only SYN may be set, which leaves out answers to a connection. A
    // later match replaces an earlier one, so a SYN sent again is the one returned.
    if ((b[33] & 0x12) == 0x02) found.emplace(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(p.lengths[i]));
  }
  return found;
}

// A connection from a kernel socket through utun9: the engine's side answers its SYN, then a
// pass delivers eight full segments, which the merge writes as one super-packet. The socket must
// read every byte in order, and the device must have taken the eight in one write.
TEST_F(CoreServiceNetnsTest, APassOfTcpSegmentsReachesASocketAsOneWrite) {
  SKIP_WITHOUT_NAMESPACE();
  const ConnectCall call = connect_call(connect(connect_reply("10.8.0.0/24", 1400)));
  auto deliver = [&](const std::vector<std::uint8_t>& packet) {
    call.tun_write(call.tun_user_data, packet.data(), static_cast<std::uint32_t>(packet.size()));
  };
  // A null packet of length 0 marks the end of a pass, the point by which merged segments have to
  // be written out.
  auto end_pass = [&] { call.tun_write(call.tun_user_data, nullptr, 0); };
  constexpr std::uint16_t kServerPort = 5201;
  // Non-blocking, because the SYN is answered by this same thread; a blocking connect would wait
  // for passes that could not run.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kServerPort);
  server.sin_addr.s_addr = address_of("10.8.0.1");
  ASSERT_NE(::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  ASSERT_EQ(errno, EINPROGRESS);
  ASSERT_TRUE(pump_until([&] { return kept_syn(kServerPort).has_value(); })) << "the SYN never reached the engine";
  const auto syn = *kept_syn(kServerPort);
  const std::uint16_t client_port = static_cast<std::uint16_t>(syn[20] << 8 | syn[21]);
  // The SYN takes up one sequence number, so the acknowledgement is the client's number plus one.
  const std::uint32_t client_next = (std::uint32_t{syn[24]} << 24 | std::uint32_t{syn[25]} << 16 |
                                     std::uint32_t{syn[26]} << 8 | syn[27]) + 1;
  constexpr std::uint32_t kIsn = 0x50000000;
  // MSS 1000, no window scaling or timestamps: the segments below carry no options.
  deliver(downlink_tcp(kServerPort, client_port, kIsn, client_next, 0x12, {2, 4, 0x03, 0xE8}, {}));
  end_pass();
  ASSERT_TRUE(pump_until([&] {
    pollfd ready{socket, POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 1;
  })) << "the connection was never established";
  int error = -1;
  socklen_t error_length = sizeof error;
  // The socket becomes writable when the connect ends, whether it succeeded or failed; the pending
  // error tells which.
  ASSERT_EQ(::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &error_length), 0);
  ASSERT_EQ(error, 0) << std::strerror(error);

  constexpr std::size_t kSegments = 8;
  constexpr std::size_t kSegment = 1000;
  std::vector<std::uint8_t> sent;
  std::vector<std::vector<std::uint8_t>> segments;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::vector<std::uint8_t> payload(kSegment);
    // Each segment starts its byte pattern at a different value (0, 37, 74 and so on), so segments
    // that are swapped or repeated cannot compare equal to what was sent.
    for (std::size_t j = 0; j < kSegment; ++j) payload[j] = static_cast<std::uint8_t>(i * 37 + j);
    const std::uint8_t flags = i + 1 == kSegments ? 0x18 : 0x10;  // PSH on the last, as a sender's burst ends
    // The numbers run on without a gap from kIsn + 1, as the SYN used kIsn itself: the second
    // segment starts at kIsn + 1001 and the last at kIsn + 7001. Contiguous segments of one
    // connection are what can be merged.
    segments.push_back(downlink_tcp(kServerPort, client_port, kIsn + 1 + static_cast<std::uint32_t>(i * kSegment),
                                    client_next, flags, {}, payload));
    sent.insert(sent.end(), payload.begin(), payload.end());
  }
  // Taken after the handshake, so that the SYN-ACK, itself written into the device, is not part of
  // the difference.
  const auto before = testing_support::received_packets(kTunName);
  ASSERT_TRUE(before.has_value());
  for (const auto& segment : segments) deliver(segment);
  end_pass();
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(pump_until([&] {
    std::array<std::uint8_t, 4096> buffer{};
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    return got.size() >= sent.size();
  })) << got.size() << " of " << sent.size() << " bytes arrived";
  EXPECT_EQ(got, sent);
  // What a program writes into a TUN device counts as received by it, so eight separate writes
  // would show here as 8.
  EXPECT_EQ(*testing_support::received_packets(kTunName) - *before, 1u) << "the segments were not written as one";
  EXPECT_TRUE(lines_with("Write data to tun error").empty())
      << ::testing::PrintToString(lines_with("Write data to tun error"));
  ::close(socket);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Runs once, before any case creates the daemon and its threads, since a new thread starts in
  // the network namespace of the thread that creates it.
  testing_support::own_netns::enter(false, "needs root for a network namespace and a TUN device");
  return RUN_ALL_TESTS();
}
