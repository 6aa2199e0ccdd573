// The real daemon among the machine's other users. The socket is open to every local user, so a
// second, unprivileged user (uid 65534) tries what any user could: drive the tunnel of root's
// window, hold every slot, churn Inits, and squat the socket path before the daemon starts.
//
// Without root (or without namespaces, /dev/net/tun, `ip` or `nsenter`) every case skips.
#include "daemon_rig.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace daemon_rig;

unsigned utun9_index(const NetnsProcess& rig) {
  unsigned index = 0;
  rig.run_in_netns([&] { index = ::if_nametoindex("utun9"); });
  return index;
}

// While root's window has its tunnel up, another user's window may ask for anything: only its
// own kind of failure comes back, and nothing of the session, the routes, the DNS entry or the
// saved record changes.
TEST_F(Daemon, AnotherUsersRequestsCannotDriveTheOwnersTunnel) {
  const std::string resolv_before = resolv_conf();
  auto owner = window();
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(connect(*owner));
  ASSERT_TRUE(testing_support::wait_until([&] { return resolv_conf().starts_with("nameserver 10.8.0.1\n"); },
                                          kAnswerTimeout))
      << resolv_conf();
  const auto connected = added_routes();
  ASSERT_TRUE(connected.contains("0.0.0.0/1 via 10.8.0.1 dev utun9 proto static"))
      << ::testing::PrintToString(connected);
  const std::string resolv_connected = resolv_conf();
  const unsigned device = utun9_index(*rig_);
  ASSERT_NE(device, 0u);
  const std::string record = read_file(record_dir() / "gui.conf");
  const std::string record_owner = read_file(record_dir() / "gui.conf.owner");
  ASSERT_FALSE(record.empty());

  auto stranger = open_as(kNobody, socket_path_);
  ASSERT_TRUE(stranger);
  struct Step {
    ip::CoreRequestMessage request;
    ip::CoreResponseMessage answer;
  };
  const std::vector<Step> steps = {
      {rq::Disconnect{}, rs::DisconnectResult{false}},
      {rq::Connect{}, rs::ConnectFailed{}},
      {rq::Auth{"mallory@example.org"}, rs::AuthFailed{"mallory@example.org"}},
      {rq::Login{kUser, kPassword}, rs::LoginFailed{kUser}},
      {rq::CheckSecret{kUser, "guess", "key"}, rs::CheckSecretFailed{kUser}},
      {rq::ResetPasswdSend{kUser}, rs::ResetPasswdSendFailed{}},
      // With the tunnel still up, the stranger cannot replace the instance either.
      {init_request("stranger"), rs::InitFailed{"another window's tunnel is up: it must disconnect first"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("answered with " + ip::debug_string(step.answer) + " or not");
    ASSERT_TRUE(stranger->send(step.request));
    const auto answer = stranger->answer();
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(*answer, step.answer) << describe(answer);
  }
  EXPECT_EQ(added_routes(), connected);
  EXPECT_EQ(resolv_conf(), resolv_connected);
  EXPECT_EQ(utun9_index(*rig_), device) << "utun9 was made anew";
  EXPECT_EQ(read_file(record_dir() / "gui.conf"), record);
  EXPECT_EQ(read_file(record_dir() / "gui.conf.owner"), record_owner);
  expect_uplink("after the stranger", 5581);
  expect_downlink("after the stranger", 6701);
  EXPECT_TRUE(owner->keepalive_with(kConnected));

  // The owner still drives it: its Disconnect takes the routes and the DNS entry back.
  ASSERT_TRUE(owner->send(rq::Disconnect{}));
  const auto result = owner->answer_as<rs::DisconnectResult>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(resolv_conf_becomes(resolv_before)) << resolv_conf();
}

// One user holding every connection it can get keeps nobody else out: root's window and a third
// user's are still served, and the user's own connections beyond its share are closed at once.
TEST_F(Daemon, OneUsersIdleConnectionsDoNotLockOtherWindowsOut) {
  std::vector<std::unique_ptr<Window>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(open_as(kNobody, socket_path_));
    ASSERT_TRUE(held.back()) << "connection " << i;
  }
  // Each served one answers; the rest see the end of the stream.
  std::size_t served = 0;
  for (auto& connection : held) {
    // A refused connection may be closed before the request is written.
    if (connection->send(init_request("idle")) && connection->answer_as<rs::InitOk>(kAnswerTimeout)) ++served;
  }
  EXPECT_EQ(served, 16u);
  auto root = window();
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->send(init_request("root's")));
  EXPECT_TRUE(root->answer_as<rs::InitOk>()) << "root's window was locked out";
  auto other = open_as(kNobody - 1, socket_path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(init_request("another user's")));
  EXPECT_TRUE(other->answer_as<rs::InitOk>()) << "another user's window was locked out";
  EXPECT_NE(rig_->stderr_text().find("window refused: uid 65534 holds 16 windows already"), std::string::npos)
      << rig_->stderr_text();
}

// A process of `uid` that opens a connection, sends Init, reads the answer and closes, `count`
// times, as fast as the daemon answers. Returns its exit status (0: every Init answered InitOk).
int churn_inits_as(uid_t uid, const std::string& path, int count) {
  const Bytes init = encode(init_request("churn"));
  // The action code of the frame's fourth byte; the child has no decoder it may safely call.
  const std::uint8_t kInitOkCode = encode_response(rs::InitOk{"churn"})[3];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return as_user(uid, [&] {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
      if (::send(fd, init.data(), init.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(init.size())) return false;
      std::uint8_t answer[512];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) != 1 || ::recv(fd, answer, sizeof answer, 0) < 4 || answer[3] != kInitOkCode) {
        return false;
      }
      ::close(fd);
    }
    return true;
  });
}

// Another user's Inits, one connection each, for as long as it likes: the daemon's memory stays
// flat (a destroyed instance keeps next to nothing), and root's window is still answered
// meanwhile.
TEST_F(DaemonWithSmallQuarantine, AnotherUsersInitChurnLeavesMemoryFlatAndRootServed) {
  // What a churn makes once and keeps: the resolver, the TLS roots, and the heap's arenas and
  // the sanitizer's caches grown to the peak of destroyed instances still winding down at once
  // (each takes a moment after its destroy to end its threads). A second churn as long must find
  // all of that and keep nothing more.
  constexpr int kInits = 1500;
  ASSERT_EQ(churn_inits_as(kNobody, socket_path_, kInits), 0);
  const std::size_t descriptors = settled_descriptors();
  ASSERT_GT(descriptors, 0u);
  const std::size_t resident = daemon_resident_kib();
  ASSERT_GT(resident, 0u);

  int churned = -1;
  std::thread churn([&] { churned = churn_inits_as(kNobody, socket_path_, kInits); });
  // Root's windows are answered while the churn goes on.
  for (int i = 0; i < 5; ++i) {
    auto root = window();
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->send(init_request("root's " + std::to_string(i))));
    EXPECT_TRUE(root->answer_as<rs::InitOk>()) << "root's Init " << i << " was not answered";
  }
  churn.join();
  EXPECT_EQ(churned, 0) << "the churn's Inits were not all answered";
  EXPECT_TRUE(testing_support::wait_until([&] { return daemon_descriptors() <= descriptors; }, kAnswerTimeout))
      << daemon_descriptors() << " descriptors open, " << descriptors << " before";
  // Generous: under the sanitizer the resident size moves by tens of MiB either way with its own
  // bookkeeping. What one destroyed instance keeps is measured where it is made (the engine's
  // tests); this bound catches a daemon that keeps far more, such as whole instances.
  constexpr std::size_t kAllowedGrowthKib = 32 * 1024;
  EXPECT_LE(daemon_resident_kib(), resident + kAllowedGrowthKib) << "resident size " << resident << " KiB before";
}

// A daemon that cannot serve on its socket path must not count as a clean stop: systemd would
// take a start that never served for one that ended well.
TEST_F(Daemon, ASocketPathTakenByADirectoryEndsTheStartWithAnError) {
  ASSERT_TRUE(rig_->stop(SIGTERM, kAnswerTimeout).has_value());
  const auto path = rig_->tmp_dir() / "core_daemon.uds";
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  ASSERT_TRUE(std::filesystem::create_directory(path));
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(rig_->restart(TELVO_GUI_PROGRAM, {"Helper"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
  const auto status = rig_->stop(0, kAnswerTimeout);
  ASSERT_TRUE(status.has_value()) << "the daemon kept running:\n" << rig_->stderr_text();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  const std::string errors = rig_->stderr_text();
  EXPECT_NE(errors.find("socket path /tmp/core_daemon.uds is taken"), std::string::npos) << errors;
  EXPECT_TRUE(std::filesystem::is_directory(path)) << "the daemon removed what was at its path";
  // The rig's end expects a daemon: one on a free path serves again.
  std::filesystem::remove(path, ignored);
  ASSERT_NO_FATAL_FAILURE(start_daemon());
}

// The inotify watches the daemon holds, as the kernel lists them for its descriptors.
std::size_t daemon_inotify_watches(pid_t pid) {
  std::size_t watches = 0;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (auto it = std::filesystem::directory_iterator(fds, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream info(it->path());
    std::string line;
    while (std::getline(info, line)) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

// /etc/resolv.conf is a link into a directory a user owns, as a careless resolver set-up leaves
// it. The user may swap what the link leads to for a link of its own at any moment: root must
// write nothing there, create nothing the user names, and keep no watch per change.
class DaemonWithUsersResolver : public Daemon {
 protected:
  testing_support::NetnsConfig rig_config() const override {
    testing_support::NetnsConfig config;
    config.resolv_conf_link = "/run/users-own/resolv.conf";
    return config;
  }
};

TEST_F(DaemonWithUsersResolver, IsLeftAloneAndNoFileTheUserNamesIsMade) {
  const auto dir = rig_->run_dir() / "users-own";
  const auto file = dir / "resolv.conf";
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
  const std::string before = read_file(file);
  ASSERT_FALSE(before.empty());
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return rig_->stderr_text().find("resolv.conf left alone:") != std::string::npos; }, kAnswerTimeout))
      << rig_->stderr_text();
  EXPECT_EQ(read_file(file), before);
  const std::size_t watches = daemon_inotify_watches(rig_->pid());

  // The user swaps its file for links to files of /etc, again and again, while connected.
  constexpr int kSwaps = 1000;
  const int swapped = as_user(kNobody, [&] {
    for (int i = 0; i < kSwaps; ++i) {
      const auto planted = dir / "planted";
      const std::string target = "/etc/planted-" + std::to_string(i % 4);
      if (::symlink(target.c_str(), planted.c_str()) != 0 || ::rename(planted.c_str(), file.c_str()) != 0) {
        return false;
      }
    }
    return true;
  });
  ASSERT_EQ(swapped, 0);
  // A round trip of the loop, then what the route task's watch made of the storm has settled.
  ASSERT_TRUE(w->send(rq::Auth{kUser}));
  ASSERT_TRUE(w->answer_as<rs::AuthOk>());
  EXPECT_TRUE(w->keepalive_with(kConnected));
  EXPECT_LE(daemon_inotify_watches(rig_->pid()), watches + 2) << watches << " before the swaps";
  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  for (int i = 0; i < 4; ++i) {
    const auto planted = rig_->etc_upper() / ("planted-" + std::to_string(i));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted))) << planted;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(file));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  daemon_rig::enter_own_namespace();
  return RUN_ALL_TESTS();
}
