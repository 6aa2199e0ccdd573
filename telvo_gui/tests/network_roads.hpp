#pragma once
// The real daemon on the roads of a laptop: the account API and the access server live behind the
// client's gateway, never on its link, so every route the daemon puts in place (or loses) decides
// whether they are reached. The rig (daemon_rig.hpp) in this shape:
//
//   daemon's namespace                         this program's namespace (the router and the service)
//   <link> 10.77.0.2/24  ---- veth pair ---->  <host end> 10.77.0.1/24 (the gateway)
//   default via 10.77.0.1                      lo: 198.51.100.7 (access server), 198.51.100.8 (API)
//   utun9 10.8.0.2 (once connected)            relay0 10.8.0.1/24, 203.0.113.10 (answers pings)
//
// The access server relays the tunnel into relay0, so a ping from the daemon's side to 203.0.113.10
// that comes back to 10.8.0.2 went through the tunnel both ways; one that comes back to 10.77.0.2
// leaked past it.
#include "daemon_rig.hpp"
#include "route_rows.hpp"

#include "telvo_protocol/common/socket_mark.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/ip_icmp.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace network_roads {

using namespace daemon_rig;

constexpr const char* kGateway = "10.77.0.1";
constexpr const char* kNewGateway = "10.77.0.254";
constexpr const char* kAccessServer = "198.51.100.7";
constexpr const char* kAccountApi = "198.51.100.8";
constexpr const char* kFar = "203.0.113.10";
constexpr const char* kExclusion = "192.0.2.0/24";
// A split network that holds both servers: only their host routes and the mark keep the
// engine's own traffic out of the tunnel.
constexpr const char* kSplitNetwork = "198.51.100.0/24";
constexpr const char* kResolvBefore = "nameserver 10.77.0.1\n";
constexpr const char* kResolvConnected = "nameserver 10.8.0.1\nnameserver 10.77.0.1\n";
// Global mode's look-ups go to the tunnel's server alone.
constexpr const char* kResolvGlobalConnected = "nameserver 10.8.0.1\n";

inline std::string mark_text() {
  std::ostringstream text;
  text << "0x" << std::hex << telvo_protocol::socket_mark::kDefault;
  return text.str();
}

// One place where a wait for the engine and the daemon gives up, several times what the product
// needs: a laptop's network comes back, the engine notices within its keepalive time (13 s) and
// registers again.
constexpr auto kRecoveryTimeout = 90s;

// A reply of the account API held back on its connection thread until the test lets it go or its
// time is up; shared with the peer's hook, which may outlive a failed case.
class Gate {
 public:
  // Waits at most `limit`; true when released, false when the time ran out.
  bool hold(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    const bool released = changed_.wait_for(lock, limit, [&] { return open_; });
    if (!released) ++timed_out_;
    return released;
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  bool wait_held(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
  }
  int timed_out() const {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    open_ = false;
    held_ = 0;
    timed_out_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int held_ = 0;
  int timed_out_ = 0;
};

class Roads : public Daemon {
 protected:
  testing_support::NetnsConfig rig_config() const override {
    testing_support::NetnsConfig config;
    config.host_address = std::string(kGateway) + "/24";
    config.child_address = "10.77.0.2/24";
    config.resolv_conf = kResolvBefore;
    return config;
  }
  ServiceAddresses service_addresses() const override { return {kAccessServer, kAccountApi}; }
  void shape_access_server(AccessServerConfig& config) const override { config.relay_tun = "relay0"; }

  void TearDown() override {
    // A reply still held would keep the peer from stopping.
    gate_->release();
    Daemon::TearDown();
  }

  void SetUp() override {
    Daemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(add_far_address());
    link_ = rig_->child_link();
    before_ = added_routes();
    ASSERT_EQ(before_, std::set<std::string>{"default via " + std::string(kGateway) + " dev " + link_})
        << "the rig's shape";
  }

  // The far end lives on the relay's device, which goes with the access server.
  void add_far_address() {
    const auto added =
        testing_support::run_command({"ip", "addr", "replace", std::string(kFar) + "/32", "dev", "relay0"});
    ASSERT_TRUE(added) << added.error();
  }
  void restart_access_server() {
    ASSERT_NO_FATAL_FAILURE(start_access_server());
    ASSERT_NO_FATAL_FAILURE(add_far_address());
  }

  // ---- the service's answer to Connect

  void reply_global() {
    api_->edit(ApiOperation::InitConnection, [](json& reply) { reply["exclude-routes"] = json::array({kExclusion}); });
  }
  void reply_split() {
    api_->edit(ApiOperation::InitConnection, [](json& reply) {
      reply["routes"] = json::array({kSplitNetwork});
      reply["exclude-routes"] = json::array({kExclusion});
    });
  }

  // ---- the main table as it should be

  std::string via(const std::string& gateway) const { return " via " + gateway + " dev " + link_ + " proto static"; }
  std::set<std::string> with_default(const std::string& gateway) const {
    return {"default via " + gateway + " dev " + link_};
  }
  std::set<std::string> global_rows(const std::string& gateway = kGateway) const {
    auto rows = with_default(gateway);
    rows.insert(kAccessServer + via(gateway));
    rows.insert(kExclusion + via(gateway));
    rows.insert("10.8.0.1 dev utun9 proto static");
    rows.insert("0.0.0.0/1 via 10.8.0.1 dev utun9 proto static");
    rows.insert("128.0.0.0/1 via 10.8.0.1 dev utun9 proto static");
    rows.insert("100.100.100.100/30 via 10.8.0.1 dev utun9 proto static");
    return rows;
  }
  std::set<std::string> split_rows(const std::string& gateway = kGateway) const {
    auto rows = with_default(gateway);
    rows.insert(kAccessServer + via(gateway));
    rows.insert(kExclusion + via(gateway));
    rows.insert(std::string(kSplitNetwork) + " via 10.8.0.1 dev utun9 proto static");
    return rows;
  }
  // After a Disconnect in global mode the service range stays with utun9, which outlives it.
  std::set<std::string> after_global_disconnect() const {
    return testing_support::route_rows::with(before_, {"100.100.100.100/30 via 10.8.0.1 dev utun9 proto static"});
  }
  bool routes_become_within(const std::set<std::string>& rows, std::chrono::milliseconds limit) const {
    return testing_support::wait_until([&] { return added_routes() == rows; }, limit);
  }

  // ---- ip(8) in the daemon's namespace

  std::string ip(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "ip");
    const auto output = rig_->command_in_netns(arguments);
    return output ? *output : "(failed) " + output.error();
  }
  // What the kernel answers for a packet of this host to `destination`, marked as the engine
  // marks its sockets or not.
  std::string route_get(const std::string& destination, bool marked = true) const {
    if (!marked) return ip({"-4", "route", "get", destination});
    return ip({"-4", "route", "get", destination, "mark", mark_text()});
  }
  // The rules that name the engine's mark, of both families: that of marked traffic, and global
  // mode's of everything else.
  std::vector<std::string> mark_rules() const {
    std::vector<std::string> rows;
    std::istringstream lines(ip({"-4", "rule", "show"}) + ip({"-6", "rule", "show"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("fwmark " + mark_text()) != std::string::npos) rows.push_back(line);
    }
    return rows;
  }
  // "lookup <table>" of a rule line; empty when it has none.
  static std::string rule_table(const std::string& rule) {
    const auto at = rule.find("lookup ");
    if (at == std::string::npos) return {};
    std::string table = rule.substr(at + 7);
    return table.substr(0, table.find(' '));
  }
  // The routes of `table` in one family; a table the kernel never made (or has let go) has none.
  std::string table_rows(const char* family, const std::string& table) const {
    const std::string rows = ip({family, "route", "show", "table", table});
    return rows.find("FIB table does not exist") != std::string::npos ? std::string() : rows;
  }
  // Everything the kernel routes by in the daemon's namespace, for a failure's message.
  std::string routing_picture() const {
    return "ip rule:\n" + ip({"-4", "rule", "show"}) + "ip route (all tables):\n" +
           ip({"-4", "route", "show", "table", "all"}) + "route get " + kAccessServer + " mark " + mark_text() + ": " +
           route_get(kAccessServer) + "route get " + kAccountApi + " mark " + mark_text() + ": " +
           route_get(kAccountApi);
  }
  // Neither server is reached through utun9 by marked traffic.
  void expect_marked_traffic_outside(const std::string& when) const {
    for (const char* server : {kAccessServer, kAccountApi}) {
      const std::string answer = route_get(server);
      EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("dev utun9")))
          << when << ": the engine's traffic to " << server << " would enter the tunnel\n"
          << routing_picture();
    }
  }
  void expect_no_mark_rule(const std::string& when, const std::vector<std::string>& tables) const {
    EXPECT_TRUE(testing_support::wait_until([&] { return mark_rules().empty(); }, kAnswerTimeout))
        << when << ": the rule for marked traffic stayed\n"
        << routing_picture();
    for (const auto& table : tables) {
      EXPECT_TRUE(testing_support::wait_until(
          [&] { return table_rows("-4", table).empty() && table_rows("-6", table).empty(); }, kAnswerTimeout))
          << when << ": table " << table << " kept its routes:\n"
          << table_rows("-4", table) << table_rows("-6", table);
    }
  }

  // ---- the link

  void set_link(bool up) {
    const auto done = rig_->command_in_netns({"ip", "link", "set", link_, up ? "up" : "down"});
    ASSERT_TRUE(done) << done.error();
  }
  // As a DHCP client does once the link is back: the address stayed, the default route did not.
  void default_route_via(const std::string& gateway) {
    const auto done = rig_->command_in_netns({"ip", "route", "replace", "default", "via", gateway, "dev", link_});
    ASSERT_TRUE(done) << done.error();
  }

  // ---- the session

  void connect_with(std::unique_ptr<Window>& w, const std::set<std::string>& rows, const char* resolv) {
    w = window();
    ASSERT_TRUE(w);
    ASSERT_NO_FATAL_FAILURE(connect(*w));
    ASSERT_TRUE(routes_become(rows)) << ::testing::PrintToString(added_routes()) << "\n" << routing_picture();
    ASSERT_TRUE(resolv_conf_becomes(resolv)) << resolv_conf();
  }
  void connect_global(std::unique_ptr<Window>& w) {
    reply_global();
    ASSERT_NO_FATAL_FAILURE(connect_with(w, global_rows(), kResolvGlobalConnected));
  }
  void connect_split(std::unique_ptr<Window>& w) {
    reply_split();
    ASSERT_NO_FATAL_FAILURE(connect_with(w, split_rows(), kResolvConnected));
  }

  // Frames the window got other than KeepAlives, taken off its connection now, so that a long
  // wait never leaves the daemon a full socket; `last_status` is that of the last KeepAlive.
  std::vector<ip::CoreResponseMessage> drain(Window& w, std::optional<std::uint16_t>* last_status = nullptr) {
    std::vector<ip::CoreResponseMessage> others;
    for (auto& frame : w.waiting_now()) {
      if (const auto* keepalive = std::get_if<rs::KeepAlive>(&frame)) {
        if (last_status) *last_status = keepalive->status;
        continue;
      }
      others.push_back(std::move(frame));
    }
    return others;
  }
  static std::string describe_all(const std::vector<ip::CoreResponseMessage>& frames) {
    std::string text;
    for (const auto& f : frames) text += ip::debug_string(f) + "; ";
    return text.empty() ? "(none)" : text;
  }

  // An ICMP echo from the daemon's namespace to `to`, sent again each second until an answer comes
  // back to utun9's address or `limit` passes. `window`, when given, is drained on the way.
  bool ping_through_tunnel(const char* to, std::chrono::milliseconds limit = kAnswerTimeout, Window* window = nullptr,
                           std::vector<ip::CoreResponseMessage>* seen = nullptr) {
    int fd = -1;
    rig_->run_in_netns([&] { fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    if (fd < 0) {
      ADD_FAILURE() << "no raw ICMP socket in the daemon's namespace: " << std::strerror(errno);
      return false;
    }
    const std::uint16_t id = static_cast<std::uint16_t>(::getpid() ^ ++ping_round_);
    const sockaddr_in target = endpoint(to, 0);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    for (std::uint16_t sequence = 1; !answered && std::chrono::steady_clock::now() < deadline; ++sequence) {
      if (window != nullptr) {
        auto frames = drain(*window);
        if (seen != nullptr) seen->insert(seen->end(), frames.begin(), frames.end());
      }
      std::uint8_t echo[16] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 0, 'r', 'o', 'a', 'd', 'p', 'i', 'n', 'g'};
      echo[4] = static_cast<std::uint8_t>(id >> 8);
      echo[5] = static_cast<std::uint8_t>(id);
      echo[6] = static_cast<std::uint8_t>(sequence >> 8);
      echo[7] = static_cast<std::uint8_t>(sequence);
      const std::uint16_t sum = ip_checksum(echo, sizeof echo);
      echo[2] = static_cast<std::uint8_t>(sum >> 8);
      echo[3] = static_cast<std::uint8_t>(sum);
      // Refused while no route leads anywhere (the link down): tried again the next second.
      (void)::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      const auto round_end = std::chrono::steady_clock::now() + 1s;
      while (!answered && std::chrono::steady_clock::now() < round_end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        std::uint8_t reply[2048];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n < 20) continue;
        const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
        if (static_cast<std::size_t>(n) < header + 8 || reply[header] != ICMP_ECHOREPLY) continue;
        if ((reply[header + 4] << 8 | reply[header + 5]) != id) continue;
        char destination[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, reply + 16, destination, sizeof destination);
        EXPECT_STREQ(destination, "10.8.0.2") << "the ping went outside the tunnel";
        answered = std::string(destination) == "10.8.0.2";
      }
    }
    ::close(fd);
    return answered;
  }

  // A UDP datagram from the daemon's namespace to `to`, caught here: 0 when it arrived, else the
  // errno its send met (ETIMEDOUT when it was lost on the way).
  int udp_reaches(const std::string& to, std::uint16_t port = 7777) {
    const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address(to), port);
    const int family = target.protocol().family();
    const int receiver = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiver < 0 || ::bind(receiver, target.data(), static_cast<socklen_t>(target.size())) != 0) {
      ADD_FAILURE() << "no socket on " << to << ": " << std::strerror(errno);
      if (receiver >= 0) ::close(receiver);
      return -1;
    }
    int error = 0;
    rig_->run_in_netns([&] {
      const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::sendto(fd, "udp", 3, 0, target.data(), static_cast<socklen_t>(target.size())) != 3) error = errno;
      if (fd >= 0) ::close(fd);
    });
    if (error == 0) {
      pollfd p{receiver, POLLIN, 0};
      char buffer[8];
      error = ::poll(&p, 1, 5000) == 1 && ::recv(receiver, buffer, sizeof buffer, 0) == 3 ? 0 : ETIMEDOUT;
    }
    ::close(receiver);
    return error;
  }

  std::string log_since(std::size_t offset) const {
    const std::string all = rig_->stderr_text();
    return offset < all.size() ? all.substr(offset) : std::string();
  }

  std::string link_;
  std::set<std::string> before_;
  unsigned ping_round_ = 0;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Routes once a session ended as a Disconnect ends it: the service range may stay with utun9.
inline bool ended_whole(const std::set<std::string>& rows, const std::set<std::string>& before,
                        const std::set<std::string>& after_disconnect) {
  return rows == before || rows == after_disconnect;
}

}  // namespace network_roads
