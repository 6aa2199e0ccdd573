// The real daemon on a current desktop's name resolution: systemd-resolved, with programs
// resolving through nss-resolve (getaddrinfo) or through its stub listener (a program that reads
// the resolver file), beside a D-Bus system bus of the test's own. Debian's programs are run from
// the folder scripts/setup unpacks them into, never installed; they run in the daemon's network
// and mount namespaces, where /etc and /run are the rig's.
//
// Two name servers answer the same name apart: the LAN's on the gateway and the tunnel's behind
// the access server, so each look-up's answer says where it went, and a tap on the link counts
// what leaves by it in clear.
#include "link_tap.hpp"
#include "network_roads.hpp"

#include "testing/dns_server.hpp"
#include "testing/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#ifndef TELVO_DESKTOP_ROOT
#error "TELVO_DESKTOP_ROOT must name the folder scripts/setup unpacks the desktop's programs into"
#endif

namespace {

using namespace network_roads;

constexpr const char* kName = "probe.example";
constexpr const char* kLanAnswer = "192.0.2.53";
constexpr const char* kTunnelAnswer = "198.18.0.53";
constexpr const char* kTunnelDns = "10.8.0.1";
// What resolved's stub file says until resolved writes its own.
constexpr const char* kStub = "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
constexpr const char* kStubPath = "/run/systemd/resolve/stub-resolv.conf";

constexpr uid_t kResolvedUid = 991;

const std::filesystem::path kRoot = TELVO_DESKTOP_ROOT;

std::string lib_dir() { return (kRoot / "usr/lib/x86_64-linux-gnu").string(); }

// A query for `name`'s A record, by hand: the program that reads the resolver file and asks the
// server it names.
std::vector<std::uint8_t> a_query(const std::string& name, std::uint16_t id) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1,
                                 0, 0, 0, 0, 0, 0};
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The first A record's address of a reply, "" when there is none.
std::string first_a(const std::uint8_t* reply, std::size_t size) {
  if (size < 12 || (reply[3] & 0x0f) != 0) return {};
  std::size_t at = 12;
  const auto skip_name = [&] {
    while (at < size) {
      if ((reply[at] & 0xc0) == 0xc0) {
        at += 2;
        return;
      }
      if (reply[at] == 0) {
        ++at;
        return;
      }
      at += reply[at] + 1u;
    }
  };
  const unsigned questions = reply[4] << 8 | reply[5];
  const unsigned answers = reply[6] << 8 | reply[7];
  for (unsigned i = 0; i < questions; ++i) {
    skip_name();
    at += 4;
  }
  for (unsigned i = 0; i < answers && at < size; ++i) {
    skip_name();
    if (at + 10 > size) return {};
    const unsigned type = reply[at] << 8 | reply[at + 1];
    const unsigned length = reply[at + 8] << 8 | reply[at + 9];
    at += 10;
    if (type == 1 && length == 4 && at + 4 <= size) {
      return fmt::format("{}.{}.{}.{}", reply[at], reply[at + 1], reply[at + 2], reply[at + 3]);
    }
    at += length;
  }
  return {};
}

// The system bus at its usual place in the daemon's /run, open to every program there. It runs
// in the daemon's mount namespace, whose /etc names the users the programs drop to.
void start_system_bus(const testing_support::NetnsProcess& rig, testing_support::PeerProcess& bus) {
  std::filesystem::create_directories(rig.run_dir() / "dbus");
  std::ofstream(rig.run_dir() / "dbus/system-bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type>\n"
         "<listen>unix:path=/run/dbus/system_bus_socket</listen>\n<auth>EXTERNAL</auth>\n"
         "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>\n"
         "</busconfig>\n";
  ASSERT_TRUE(bus.start("/usr/bin/nsenter", {"-t", std::to_string(rig.pid()), "-m", "--", "/usr/bin/dbus-daemon",
                                             "--nofork", "--nopidfile", "--config-file=/run/dbus/system-bus.conf"}));
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return std::filesystem::exists(rig.run_dir() / "dbus/system_bus_socket"); }, kAnswerTimeout));
}

class DesktopDns : public Roads {
 protected:
  testing_support::NetnsConfig rig_config() const override {
    auto config = Roads::rig_config();
    config.resolv_conf = kStub;
    config.resolv_conf_link = kStubPath;
    return config;
  }

  void SetUp() override {
    Roads::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* program : {"lib/systemd/systemd-resolved", "usr/bin/resolvectl"}) {
      if (!std::filesystem::exists(kRoot / program)) {
        GTEST_SKIP() << (kRoot / program).string() << " is missing (scripts/setup unpacks it)";
      }
    }
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_NO_FATAL_FAILURE(start_servers());
    // resolved drops to its own user, which the rig's /etc (an overlay) is given.
    ASSERT_NO_FATAL_FAILURE(in_daemon(
        {"sh", "-c",
         "grep -q '^systemd-resolve:' /etc/passwd || "
         "echo 'systemd-resolve:x:" + std::to_string(kResolvedUid) + ":" + std::to_string(kResolvedUid) +
             ":systemd Resolver:/:/usr/sbin/nologin' >> /etc/passwd; "
         "echo 'hosts: files resolve [!UNAVAIL=return] dns' > /etc/nsswitch.conf"}));
    ASSERT_NO_FATAL_FAILURE(start_system_bus(*rig_, bus_));
    ASSERT_NO_FATAL_FAILURE(start_resolved());
    // As a network manager tells resolved the LAN's server on the link.
    ASSERT_TRUE(wait_until_ran({"dns", link_, kGateway})) << resolved_picture();
    ASSERT_TRUE(wait_until_ran({"default-route", link_, "yes"})) << resolved_picture();
    ASSERT_EQ(look_up(), kLanAnswer) << "the rig's shape\n" << resolved_picture();
    stub_before_ = read_file(rig_->run_dir() / "systemd/resolve/stub-resolv.conf");
  }

  void TearDown() override {
    resolved_.finish(SIGTERM);
    bus_.finish(SIGTERM);
    Roads::TearDown();
  }

  void start_servers() {
    const auto answer = [](const char* address) {
      return [address](const testing_support::DnsQueryRecord& query) {
        if (query.qtype == 1) return testing_support::DnsAnswer::a({address});
        return testing_support::DnsAnswer::nxdomain();
      };
    };
    std::string error;
    lan_ = testing_support::DnsServer::start({kGateway, 53, answer(kLanAnswer)}, &error);
    ASSERT_TRUE(lan_) << error;
    tunnel_ = testing_support::DnsServer::start({kTunnelDns, 53, answer(kTunnelAnswer)}, &error);
    ASSERT_TRUE(tunnel_) << error;
  }

  void start_resolved() {
    // Its runtime directory, as its unit's RuntimeDirectory= hands it over.
    const auto directory = rig_->run_dir() / "systemd/resolve";
    std::filesystem::create_directories(directory);
    ASSERT_EQ(::chown(directory.c_str(), kResolvedUid, kResolvedUid), 0) << std::strerror(errno);
    ASSERT_TRUE(resolved_.start(
        "/usr/bin/nsenter",
        {"-t", std::to_string(rig_->pid()), "-n", "-m", "--", "sh", "-c",
         "LD_LIBRARY_PATH=" + (kRoot / "usr/lib/x86_64-linux-gnu/systemd").string() +
             " SYSTEMD_LOG_LEVEL=info exec " + (kRoot / "lib/systemd/systemd-resolved").string() +
             " >/run/systemd/resolved.log 2>&1"}));
  }

  void in_daemon(const std::vector<std::string>& command) {
    auto argv = command;
    argv.insert(argv.begin(), {"nsenter", "--target", std::to_string(rig_->pid()), "--mount", "--net", "--"});
    const auto ran = testing_support::run_command(argv);
    ASSERT_TRUE(ran) << ran.error();
  }
  tl::expected<std::string, std::string> resolvectl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"nsenter",
                                     "--target",
                                     std::to_string(rig_->pid()),
                                     "--mount",
                                     "--net",
                                     "--",
                                     "env",
                                     "LD_LIBRARY_PATH=" + (kRoot / "usr/lib/x86_64-linux-gnu/systemd").string(),
                                     (kRoot / "usr/bin/resolvectl").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_support::run_command_output(argv);
  }
  // A resolvectl command, tried again while resolved is still starting.
  bool wait_until_ran(const std::vector<std::string>& arguments) const {
    return testing_support::wait_until([&] { return resolvectl(arguments).has_value(); }, kAnswerTimeout);
  }
  std::string resolved_picture() const {
    const auto status = resolvectl({"status"});
    return "resolvectl status:\n" + (status ? *status : status.error()) + "\nsystemd-resolved said:\n" +
           read_file(rig_->run_dir() / "systemd/resolved.log");
  }
  // What resolved says of utun9, "" once it says nothing (the link reverted, or gone).
  std::string tunnel_link() const {
    const auto status = resolvectl({"status", "utun9"});
    return status ? *status : std::string();
  }

  // getaddrinfo in the daemon's namespaces, through nss-resolve: the address it found, or "".
  std::string look_up() const {
    const auto found = testing_support::run_command_output(
        {"nsenter", "--target", std::to_string(rig_->pid()), "--mount", "--net", "--", "env",
         "LD_LIBRARY_PATH=" + lib_dir(), "timeout", "20", "getent", "ahostsv4", kName});
    if (!found) return {};
    return found->substr(0, found->find(' '));
  }
  // A query to the server the resolver file names (resolved's stub listener): the answer's address.
  std::string ask_stub() const {
    std::string address;
    rig_->run_in_netns([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(53);
      ::inet_pton(AF_INET, "127.0.0.53", &to.sin_addr);
      const auto query = a_query(kName, 0x5151);
      timeval wait{20, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
        std::array<std::uint8_t, 1500> reply{};
        const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
        if (n > 0) address = first_a(reply.data(), static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    return address;
  }

  // Connected, and resolved told of the tunnel's server on utun9.
  void connect_in(std::unique_ptr<Window>& w, const std::set<std::string>& rows) {
    w = window();
    ASSERT_TRUE(w);
    ASSERT_NO_FATAL_FAILURE(connect(*w));
    ASSERT_TRUE(routes_become(rows)) << ::testing::PrintToString(added_routes()) << "\n" << routing_picture();
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return tunnel_link().find("DNS Servers: 10.8.0.1") != std::string::npos; }, kAnswerTimeout))
        << resolved_picture();
  }
  // resolved says nothing more of the tunnel's server on utun9.
  void expect_link_reverted() {
    EXPECT_TRUE(testing_support::wait_until(
        [&] { return tunnel_link().find("10.8.0.1") == std::string::npos; }, kAnswerTimeout))
        << resolved_picture();
  }

  // resolved's own file, as resolved wrote it: the daemon never touches it.
  void expect_stub_untouched() const {
    EXPECT_EQ(read_file(rig_->run_dir() / "systemd/resolve/stub-resolv.conf"), stub_before_);
  }

  testing_support::PeerProcess bus_;
  testing_support::PeerProcess resolved_;
  std::unique_ptr<testing_support::DnsServer> lan_;
  std::unique_ptr<testing_support::DnsServer> tunnel_;
  std::string stub_before_;
};

// Global mode: resolved sends every name to the tunnel's server on utun9, for getaddrinfo and for
// a program that asks the stub, and nothing by the link; after Disconnect the LAN's answers again.
TEST_F(DesktopDns, GlobalModeSendsEveryLookUpThroughTheTunnelAndTheLinkIsRevertedAfter) {
  std::unique_ptr<Window> w;
  reply_global();
  ASSERT_NO_FATAL_FAILURE(connect_in(w, global_rows()));
  const std::string link = tunnel_link();
  EXPECT_THAT(link, ::testing::HasSubstr("DNS Domain: ~."));
  EXPECT_THAT(link, ::testing::HasSubstr("+DefaultRoute"));
  EXPECT_THAT(link, ::testing::HasSubstr("-LLMNR"));
  EXPECT_THAT(link, ::testing::HasSubstr("-mDNS"));
  // resolved may still ask the LAN's server of a name it had cached: a fresh one each time.
  (void)resolvectl({"flush-caches"});
  const auto tap = link_tap::LinkTap::dns_queries(rig_->host_link());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(look_up(), kTunnelAnswer) << resolved_picture();
    EXPECT_EQ(ask_stub(), kTunnelAnswer) << resolved_picture();
  }
  EXPECT_EQ(tap->leaks(), 0) << "look-ups left by the link in clear\n" << resolved_picture();
  expect_stub_untouched();
  EXPECT_EQ(read_file(rig_->etc_upper() / "resolv.conf"), std::string()) << "the link itself was not replaced";

  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  expect_link_reverted();
  (void)resolvectl({"flush-caches"});
  EXPECT_EQ(look_up(), kLanAnswer) << resolved_picture();
  expect_stub_untouched();
}

// Split mode: the tunnel's server on utun9 as a default route beside the LAN's, no "~." domain.
TEST_F(DesktopDns, SplitModeListsTheTunnelsServerOnItsLink) {
  std::unique_ptr<Window> w;
  reply_split();
  ASSERT_NO_FATAL_FAILURE(connect_in(w, split_rows()));
  const std::string link = tunnel_link();
  EXPECT_THAT(link, ::testing::Not(::testing::HasSubstr("~.")));
  EXPECT_THAT(link, ::testing::HasSubstr("+DefaultRoute"));
  EXPECT_THAT(link, ::testing::HasSubstr("-LLMNR"));
  expect_stub_untouched();
}

// SIGTERM reverts the link; a killed daemon's record names the link, and the next start reverts it.
TEST_F(DesktopDns, TheLinkIsRevertedOnStopAndByTheStartAfterACrash) {
  std::unique_ptr<Window> w;
  reply_global();
  ASSERT_NO_FATAL_FAILURE(connect_in(w, global_rows()));
  EXPECT_TRUE(rig_->stop(SIGTERM).has_value());
  w.reset();
  expect_link_reverted();

  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_NO_FATAL_FAILURE(connect_in(w, global_rows()));
  const auto record = rig_->var_lib_dir() / "telvo_gui/routes.json";
  EXPECT_THAT(read_file(record), ::testing::HasSubstr("\"resolved_link\":"));
  (void)rig_->stop(SIGKILL);
  w.reset();
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  EXPECT_TRUE(testing_support::wait_until([&] { return !std::filesystem::exists(record); }, kAnswerTimeout))
      << read_file(record) << rig_->stderr_text();
  expect_link_reverted();
  (void)resolvectl({"flush-caches"});
  EXPECT_EQ(look_up(), kLanAnswer) << resolved_picture();
  expect_stub_untouched();
}


// NetworkManager on the same desktop: it would adopt utun9 ("connected (externally)") and its
// networking switch would strip it. Kept unmanaged, the switch and a renewal of the link's
// configuration leave the tunnel as it is.
class DesktopNetworkManager : public Roads {
 protected:
  void SetUp() override {
    Roads::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists(kRoot / "usr/sbin/NetworkManager")) {
      GTEST_SKIP() << (kRoot / "usr/sbin/NetworkManager").string() << " is missing (scripts/setup unpacks it)";
    }
    ASSERT_NO_FATAL_FAILURE(start_system_bus(*rig_, bus_));
    const auto directory = rig_->run_dir() / "nm";
    std::filesystem::create_directories(directory / "connections");
    // Its own files in the rig's /run, and a profile of the link as the rig configured it, which
    // its switch takes down and brings back as on a laptop.
    const auto profile = directory / "connections/lan.nmconnection";
    std::ofstream(profile) << "[connection]\nid=lan\ntype=ethernet\ninterface-name=" << link_
                           << "\nautoconnect=true\n[ipv4]\nmethod=manual\naddress1=10.77.0.2/24," << kGateway
                           << "\n[ipv6]\nmethod=ignore\n";
    ::chmod(profile.c_str(), 0600);
    std::ofstream(directory / "NetworkManager.conf") << "[main]\nplugins=keyfile\nno-auto-default=*\n"
                                                        "dns=none\nrc-manager=unmanaged\nauth-polkit=false\n"
                                                        "[keyfile]\npath=/run/nm/connections\n"
                                                        "[logging]\nlevel=INFO\n";
    // Without udev (none runs here) it waits for udev's word on each device unless /sys is
    // read-only, as in a container: a mount namespace of its own gives it such a /sys.
    ASSERT_TRUE(nm_.start("/usr/bin/nsenter",
                          {"-t", std::to_string(rig_->pid()), "-n", "-m", "--", "unshare", "-m", "--propagation",
                           "private", "sh", "-c",
                           "mount -t sysfs -o ro sysfs /sys && LD_LIBRARY_PATH=" + lib_dir() + " exec " +
                               (kRoot / "usr/sbin/NetworkManager").string() +
                               " --no-daemon --config=/run/nm/NetworkManager.conf --state-file=/run/nm/state"
                               " --pid-file=/run/nm/pid --debug >/run/nm/log 2>&1"}));
    // A veth pair is left alone by default (a container's); the rig's stands for a laptop's NIC.
    ASSERT_TRUE(testing_support::wait_until([&] { return nmcli({"device", "set", link_, "managed", "yes"}).has_value(); },
                                            kAnswerTimeout))
        << nm_picture();
    ASSERT_TRUE(testing_support::wait_until([&] { return device_state(link_) == "connected"; }, kAnswerTimeout))
        << nm_picture();
  }

  void TearDown() override {
    nm_.finish(SIGTERM);
    bus_.finish(SIGTERM);
    Roads::TearDown();
  }

  tl::expected<std::string, std::string> nmcli(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"nsenter", "--target", std::to_string(rig_->pid()), "--mount", "--net", "--", "env",
                                     "LD_LIBRARY_PATH=" + lib_dir(), (kRoot / "usr/bin/nmcli").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_support::run_command_output(argv);
  }
  // "connected (externally)", "unmanaged", ... of `device`; "" when nmcli does not list it.
  std::string device_state(const std::string& device) const {
    const auto listed = nmcli({"-t", "-f", "DEVICE,STATE", "device"});
    if (!listed) return {};
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(device + ":")) return line.substr(device.size() + 1);
    }
    return {};
  }
  std::string nm_picture() const {
    const auto listed = nmcli({"device"});
    return "nmcli device:\n" + (listed ? *listed : listed.error()) + "\nNetworkManager said:\n" +
           read_file(rig_->run_dir() / "nm/log");
  }

  // Waits for the main table to hold the daemon's rows of global mode. The default route is
  // NetworkManager's (its profile's) once its switch went off and on.
  bool routes_hold() const {
    auto rows = global_rows();
    rows.erase("default via " + std::string(kGateway) + " dev " + link_);
    return testing_support::wait_until(
        [&] {
          const auto now = added_routes();
          return std::includes(now.begin(), now.end(), rows.begin(), rows.end());
        },
        kAnswerTimeout);
  }

  testing_support::PeerProcess bus_;
  testing_support::PeerProcess nm_;
};

TEST_F(DesktopNetworkManager, TheTunnelDeviceStaysUnmanagedThroughTheNetworkingSwitch) {
  std::unique_ptr<Window> w;
  reply_global();
  w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  ASSERT_TRUE(routes_hold()) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(testing_support::wait_until([&] { return device_state("utun9") == "unmanaged"; }, kAnswerTimeout))
      << nm_picture();
  const auto off = nmcli({"networking", "off"});
  EXPECT_TRUE(off) << off.error();
  const auto on = nmcli({"networking", "on"});
  EXPECT_TRUE(on) << on.error();
  EXPECT_TRUE(testing_support::wait_until([&] { return device_state(link_) == "connected"; }, kAnswerTimeout))
      << nm_picture();
  // A renewal of the link's configuration.
  const auto reapplied = nmcli({"device", "reapply", link_});
  EXPECT_TRUE(reapplied) << reapplied.error();
  EXPECT_EQ(device_state("utun9"), "unmanaged") << nm_picture();
  EXPECT_THAT(ip({"addr", "show", "dev", "utun9"}), ::testing::HasSubstr("inet 10.8.0.2"));
  EXPECT_EQ(rig_->stderr_text().find("had lost its address"), std::string::npos) << rig_->stderr_text();
  EXPECT_TRUE(routes_hold()) << ::testing::PrintToString(added_routes());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  daemon_rig::enter_own_namespace();
  return RUN_ALL_TESTS();
}
