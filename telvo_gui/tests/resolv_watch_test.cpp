// The tunnel's name server stays first while connected, whatever another program writes, and
// the machine's own entries come back whole. The route task runs as the daemon runs it, on its
// runtime with its watches, on a routing table in memory and a resolver file of the test's own.
#include "core_daemon/route/resolv_watch.hpp"
#include "core_daemon/route/route_operations.hpp"
#include "core_daemon/route/route_record.hpp"

#include "fake_routes.hpp"
#include "route_messages.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ro = telvo_gui::core_daemon::route_operations;
namespace rw = telvo_gui::core_daemon::route_operations::resolv_watch;
using namespace std::chrono_literals;
using testing_support::route_messages::a;
using testing_support::route_messages::configure;

constexpr const char* kFirstAgain = "is first again";
constexpr auto kSettle = 100ms;
// How long a case watches for a rewrite or a line that must not come: several settle times, so
// whatever the watch would do about the last change has been done by then. Nothing marks an
// absence; a slower machine only weakens the check.
constexpr auto kQuiet = 5 * kSettle;

// The watches an inotify descriptor holds, as the kernel lists them.
std::size_t watches_of(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
  return n;
}

// Those of every inotify descriptor of this process.
std::size_t watches_in_process() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    n += watches_of(std::stoi(entry.path().filename().string()));
  }
  return n;
}

// As a resolver manager points the link elsewhere: a new link renamed over the old one.
void relink(const fs::path& link, const std::string& text) {
  const auto temporary = link.parent_path() / ".resolv.conf.link";
  fs::create_symlink(text, temporary);
  fs::rename(temporary, link);
}

// A directory of the case's own, gone after it.
class InTestDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/resolv_watch_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

class ResolvWatch : public InTestDirectory {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InTestDirectory::SetUp());
    resolv_ = dir_ / "resolv.conf";
    routes_ = std::make_shared<testing_support::FakeRoutes>();
    routes_->physical = ro::NICInfo{2, "eth0", a("192.168.1.20"), a("192.168.1.1")};
    routes_->tun = ro::NICInfo{7, "utun9", a("10.8.0.2"), a("10.8.0.1")};
  }
  void TearDown() override {
    stop();
    InTestDirectory::TearDown();
  }

  void start(fs::path resolv) {
    ro::RouteSettings settings;
    settings.environment = routes_;
    settings.resolv_conf = std::move(resolv);
    settings.record = dir_ / "lib" / "routes.json";
    settings.resolv_settle = kSettle;
    runtime_ = std::make_unique<ro::RouteRuntime>(1, settings);
  }
  void stop() {
    if (runtime_) (void)runtime_->finish(5s);
    runtime_.reset();
  }
  // Handled once the task has taken everything posted before.
  void post(ro::RouteOperationMessage message) {
    ASSERT_TRUE(runtime_->sender().post(std::move(message)));
    ASSERT_TRUE(testing_support::wait_until([&] { return runtime_->anything_in_place() == is_configure(message); }, 10s));
  }
  static bool is_configure(const ro::RouteOperationMessage& message) {
    return std::holds_alternative<ro::operation::Configure>(message);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // As a network manager writes it: a new file renamed over the old one.
  static void rewrite(const fs::path& path, const std::string& text) {
    const auto temporary = path.parent_path() / ".resolv.conf.new";
    std::ofstream(temporary) << text;
    fs::rename(temporary, path);
  }
  static std::size_t count(telvo_protocol::log::CaptureSink& sink, const std::string& text) {
    const auto records = sink.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.message.find(text) != std::string::npos;
    }));
  }

  // What the task logged, for a failure's message.
  static std::string lines(telvo_protocol::log::CaptureSink& sink) {
    std::string out;
    for (const auto& r : sink.records()) out += r.message + "\n";
    return out;
  }

  fs::path resolv_;
  std::shared_ptr<testing_support::FakeRoutes> routes_;
  std::unique_ptr<ro::RouteRuntime> runtime_;
};

TEST_F(ResolvWatch, ARenameOverTheFileWhileConnectedPutsTheTunnelsServerFirstAgain) {
  // Directly, and through a symlink to a resolver daemon's stub file in another directory.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "through a symlink" : "the file itself");
    fs::path file = resolv_;
    if (linked) {
      fs::create_directories(dir_ / "run");
      file = dir_ / "run" / "stub-resolv.conf";
      fs::remove(resolv_);
      // Relative: an absolute link would lead through /tmp, which is everyone's, and is not followed.
      fs::create_symlink("run/stub-resolv.conf", resolv_);
    }
    std::ofstream(file) << "nameserver 192.168.1.1\n";
    telvo_protocol::log::ScopedCapture capture;
    start(resolv_);
    ASSERT_NO_FATAL_FAILURE(post(configure({"0.0.0.0/0"})));
    // Global mode: the tunnel's server alone, the machine's held until Clear.
    EXPECT_EQ(read(file), "nameserver 10.8.0.1\n");

    rewrite(file, "nameserver 10.77.0.1\nsearch lan\n");
    EXPECT_TRUE(testing_support::wait_until(
        [&] { return read(file) == "nameserver 10.8.0.1\nsearch lan\n"; }, 10s))
        << read(file);
    // The line follows the write.
    EXPECT_TRUE(testing_support::wait_until([&] { return count(capture.sink(), kFirstAgain) == 1; }, 10s))
        << lines(capture.sink());
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(resolv_));
    }

    // The program's newer file is what Clear gives back; the watch ends with the tunnel: what is
    // written after Clear stays as it was written.
    ASSERT_NO_FATAL_FAILURE(post(ro::operation::Clear{}));
    EXPECT_EQ(read(file), "nameserver 10.77.0.1\nsearch lan\n");
    rewrite(file, "nameserver 10.99.0.1\n");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(read(file), "nameserver 10.99.0.1\n");
    EXPECT_EQ(count(capture.sink(), kFirstAgain), 1u);
    stop();
  }
}

TEST_F(ResolvWatch, AProgramThatKeepsRewritingTheFileIsNotFoughtForever) {
  std::ofstream(resolv_) << "nameserver 192.168.1.1\n";
  telvo_protocol::log::ScopedCapture capture;
  start(resolv_);
  ASSERT_NO_FATAL_FAILURE(post(configure({"0.0.0.0/0"})));
  // Rewrites for longer than the task needs to use up its minute's share many times over.
  std::atomic<bool> done{false};
  std::thread manager([&] {
    for (int i = 0; i < 150 && !done; ++i) {
      rewrite(resolv_, "nameserver 192.168.1.1\n");
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(testing_support::wait_until([&] { return count(capture.sink(), "left alone for now") > 0; }, 20s))
      << lines(capture.sink());
  done = true;
  manager.join();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(count(capture.sink(), kFirstAgain), 5u);
  EXPECT_EQ(count(capture.sink(), "left alone for now"), 1u);
}

TEST_F(ResolvWatch, DisconnectGivesBackTheMachinesOwnEntryOfTheTunnelsServer) {
  struct Case {
    const char* name;
    const char* before;
  };
  // A public resolver a home router hands out, equal to the tunnel's server.
  const Case cases[] = {
      {"listed first", "nameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
      {"listed second", "nameserver 192.168.1.1\nnameserver 10.8.0.1\n"},
      {"listed alone", "nameserver 10.8.0.1\n"},
      {"not listed", "nameserver 192.168.1.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(resolv_) << c.before;
    start(resolv_);
    ASSERT_NO_FATAL_FAILURE(post(configure({"0.0.0.0/0"})));
    EXPECT_EQ(read(resolv_).rfind("nameserver 10.8.0.1\n", 0), 0u);
    ASSERT_NO_FATAL_FAILURE(post(ro::operation::Clear{}));
    EXPECT_EQ(read(resolv_), c.before);
    stop();
  }
}

TEST_F(ResolvWatch, TheStartAfterACrashGivesBackTheMachinesOwnEntryToo) {
  // The machine listed the tunnel's server second; the killed daemon put its own entry first.
  std::ofstream(resolv_) << "nameserver 10.8.0.1\nnameserver 192.168.1.1\nnameserver 10.8.0.1\n";
  const auto record = dir_ / "lib" / "routes.json";
  ro::route_record::Leftovers leftovers;
  leftovers.gateway = a("192.168.1.1");
  leftovers.dns = a("10.8.0.1");
  leftovers.dns_listed_at = 1;
  ASSERT_TRUE(ro::route_record::save(record, leftovers));
  EXPECT_NE(read(record).find("\"dns_listed_at\":1"), std::string::npos);
  start(resolv_);
  EXPECT_TRUE(testing_support::wait_until([&] { return !fs::exists(record); }, 10s));
  EXPECT_EQ(read(resolv_), "nameserver 192.168.1.1\nnameserver 10.8.0.1\n");
}

// Killed while connected in global mode: the machine's servers held out of the file come back
// with the next start, once, whether the file is as the daemon left it or written anew since.
TEST_F(ResolvWatch, TheStartAfterACrashGivesBackTheServersGlobalModeHeld) {
  struct Case {
    const char* name;
    const char* left;
    const char* after;
  };
  const Case cases[] = {
      {"as the killed daemon left it", "nameserver 10.8.0.1\nnameserver 10.8.0.1\n",
       "nameserver 192.168.1.1\nnameserver 10.8.0.1\nnameserver fe80::1%eth0\n"},
      // Taken for the daemon's own (the record keeps no version of it): the machine's entry of the
      // tunnel's server goes back to its place, the servers it lists already are not listed twice.
      {"written anew by a manager", "nameserver 192.168.1.1\nnameserver fe80::1%eth0\n",
       "nameserver 192.168.1.1\nnameserver 10.8.0.1\nnameserver fe80::1%eth0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(resolv_) << c.left;
    const auto record = dir_ / "lib" / "routes.json";
    ro::route_record::Leftovers leftovers;
    leftovers.gateway = a("192.168.1.1");
    leftovers.dns = a("10.8.0.1");
    leftovers.dns_listed_at = 1;
    leftovers.dns_servers_held = {"192.168.1.1", "fe80::1%eth0"};
    ASSERT_TRUE(ro::route_record::save(record, leftovers));
    start(resolv_);
    EXPECT_TRUE(testing_support::wait_until([&] { return !fs::exists(record); }, 10s));
    EXPECT_EQ(read(resolv_), c.after);
    stop();
  }
}

TEST_F(ResolvWatch, RetargetingTheLinkWhileConnectedKeepsTheWatchesFewAndIsFollowed) {
  // Each target already lists the tunnel's server alone, as global mode has it, so the retargets
  // cost no rewrite.
  constexpr int kTargets = 300;
  for (int i = 0; i <= kTargets; ++i) {
    fs::create_directories(dir_ / "run" / std::to_string(i));
    std::ofstream(dir_ / "run" / std::to_string(i) / "resolv.conf") << "nameserver 10.8.0.1\n";
  }
  fs::create_directories(dir_ / "run" / "last");
  std::ofstream(dir_ / "run" / "last" / "resolv.conf") << "nameserver 192.168.1.1\n";
  fs::create_symlink("run/0/resolv.conf", resolv_);
  start(resolv_);
  ASSERT_NO_FATAL_FAILURE(post(configure({"0.0.0.0/0"})));
  for (int i = 1; i <= kTargets; ++i) relink(resolv_, "run/" + std::to_string(i) + "/resolv.conf");
  relink(resolv_, "run/last/resolv.conf");
  // The watch followed the link to the last target: the rewrite there says so.
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return read(dir_ / "run" / "last" / "resolv.conf") == "nameserver 10.8.0.1\n"; },
      10s))
      << read(dir_ / "run" / "last" / "resolv.conf");
  // The link's directory and the last target's; every earlier target's watch is gone.
  EXPECT_TRUE(testing_support::wait_until([&] { return watches_in_process() == 2; }, 10s)) << watches_in_process();
  EXPECT_EQ(read(dir_ / "run" / "1" / "resolv.conf"), "nameserver 10.8.0.1\n");
}

// The watch on its own, driven by hand: what it watches and what a burst costs.
class ResolvWatchModule : public InTestDirectory {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InTestDirectory::SetUp());
    fs::create_directories(dir_ / "etc");
  }
  void TearDown() override {
    watch_ = {};
    InTestDirectory::TearDown();
  }
  // The names watched, in all directories, sorted.
  std::vector<std::string> watched_names() const {
    std::vector<std::string> out;
    for (const auto& w : watch_.watched) {
      for (const auto& name : w.names) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  rw::Watch watch_;
};

TEST_F(ResolvWatchModule, OneWatchPerDirectoryTheLinkLeadsThroughWhateverItDoes) {
  constexpr int kTargets = 1000;
  for (int i = 0; i < kTargets; ++i) {
    fs::create_directories(dir_ / "run" / std::to_string(i));
    std::ofstream(dir_ / "run" / std::to_string(i) / "resolv.conf") << "nameserver 192.168.1.1\n";
  }
  const fs::path link = dir_ / "etc" / "resolv.conf";
  fs::create_symlink("../run/0/resolv.conf", link);
  watch_ = rw::open(link, {.first_user_uid = 1000});
  ASSERT_GE(watch_.fd, 0);
  EXPECT_EQ(watches_of(watch_.fd), 2u);
  std::size_t most = 0;
  for (int i = 1; i < kTargets; ++i) {
    relink(link, "../run/" + std::to_string(i) + "/resolv.conf");
    ASSERT_TRUE(rw::drain(watch_)) << i;
    rw::follow_link(watch_);
    most = std::max(most, watches_of(watch_.fd));
  }
  EXPECT_EQ(most, 2u);
  EXPECT_EQ(watch_.watched.size(), 2u);
  EXPECT_EQ(watched_names(), (std::vector<std::string>{"resolv.conf", "resolv.conf"}));

  // A chain of links: the directory of each.
  fs::create_directories(dir_ / "run" / "hop");
  fs::create_symlink("../0/resolv.conf", dir_ / "run" / "hop" / "stub.conf");
  relink(link, "../run/hop/stub.conf");
  rw::follow_link(watch_);
  EXPECT_EQ(watches_of(watch_.fd), 3u);
  EXPECT_EQ(watched_names(), (std::vector<std::string>{"resolv.conf", "resolv.conf", "stub.conf"}));

  // A target gone: its directory stays watched, for the file to come back.
  relink(link, "../run/1/missing.conf");
  rw::follow_link(watch_);
  EXPECT_EQ(watches_of(watch_.fd), 2u);
  EXPECT_EQ(watched_names(), (std::vector<std::string>{"missing.conf", "resolv.conf"}));

  // No link: the file's own directory alone.
  fs::remove(link);
  std::ofstream(link) << "nameserver 192.168.1.1\n";
  rw::follow_link(watch_);
  EXPECT_EQ(watches_of(watch_.fd), 1u);
  EXPECT_EQ(watched_names(), std::vector<std::string>{"resolv.conf"});
}

TEST_F(ResolvWatchModule, APlaceTheWalkRefusesIsNotWatched) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory another owner needs root";
  fs::create_directories(dir_ / "home");
  std::ofstream(dir_ / "home" / "resolv.conf") << "nameserver 192.168.1.1\n";
  ASSERT_EQ(::chown((dir_ / "home").c_str(), 65534, 65534), 0);
  const fs::path link = dir_ / "etc" / "resolv.conf";
  fs::create_symlink("../home/resolv.conf", link);
  watch_ = rw::open(link, {.first_user_uid = 1000});
  ASSERT_GE(watch_.fd, 0);
  // The link's own directory only: the user's is never looked into, so its events are none.
  EXPECT_EQ(watches_of(watch_.fd), 1u);
  EXPECT_EQ(watched_names(), std::vector<std::string>{"resolv.conf"});
  std::ofstream(dir_ / "home" / "resolv.conf") << "nameserver 10.66.0.1\n";
  EXPECT_FALSE(rw::drain(watch_));
}

// A storm of events about other names in a watched directory: read a few thousand at a time and
// compared by name, with no walk at all; the walk waits for the caller's settled burst.
TEST_F(ResolvWatchModule, AStormIsReadInBatchesAndLooksNothingUp) {
  const fs::path file = dir_ / "etc" / "resolv.conf";
  std::ofstream(file) << "nameserver 192.168.1.1\n";
  watch_ = rw::open(file, {.first_user_uid = 1000});
  ASSERT_GE(watch_.fd, 0);
  EXPECT_EQ(watch_.lookups, 1u);
  // Three events a file (created, closed after writing, deleted), well under the kernel's queue
  // of 16,384.
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    const fs::path other = dir_ / "etc" / name;
    const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(other.c_str());
  }
  EXPECT_FALSE(rw::drain(watch_));
  // 4,500 events of 32 bytes (the header and a name padded to 16) are 144,000 bytes: three reads
  // with events and the one that finds the queue empty. Event by event it would be 4,500.
  EXPECT_LE(watch_.reads, 4u);
  EXPECT_EQ(watch_.lookups, 1u);

  // The file itself renamed over: that matters, and still nothing is looked up until asked.
  const auto reads = watch_.reads;
  std::ofstream(dir_ / "etc" / ".new") << "nameserver 10.77.0.1\n";
  fs::rename(dir_ / "etc" / ".new", file);
  EXPECT_TRUE(rw::drain(watch_));
  EXPECT_LE(watch_.reads - reads, 2u);
  EXPECT_EQ(watch_.lookups, 1u);
  rw::follow_link(watch_);
  EXPECT_EQ(watch_.lookups, 2u);
  EXPECT_EQ(watches_of(watch_.fd), 1u);
}

}  // namespace
