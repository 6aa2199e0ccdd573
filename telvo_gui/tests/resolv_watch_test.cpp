// The tunnel's name server stays first while connected, whatever another program writes, and
// the machine's own entries come back whole. The route task runs as the daemon runs it, on its
// runtime with its watches, on a routing table in memory and a resolver file of the test's own.
#include "core_daemon/route/route_operations.hpp"
#include "core_daemon/route/route_record.hpp"

#include "fake_routes.hpp"
#include "route_messages.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ro = telvo_gui::core_daemon::route_operations;
using namespace std::chrono_literals;
using testing_support::route_messages::a;
using testing_support::route_messages::configure;

constexpr const char* kFirstAgain = "is first again";
constexpr auto kSettle = 100ms;
// How long a case watches for a rewrite or a line that must not come: several settle times, so
// whatever the watch would do about the last change has been done by then. Nothing marks an
// absence; a slower machine only weakens the check.
constexpr auto kQuiet = 5 * kSettle;

class ResolvWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/resolv_watch_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    resolv_ = dir_ / "resolv.conf";
    routes_ = std::make_shared<testing_support::FakeRoutes>();
    routes_->physical = ro::NICInfo{2, "eth0", a("192.168.1.20"), a("192.168.1.1")};
    routes_->tun = ro::NICInfo{7, "utun9", a("10.8.0.2"), a("10.8.0.1")};
  }
  void TearDown() override {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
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

  fs::path dir_;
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
      fs::create_symlink(file, resolv_);
    }
    std::ofstream(file) << "nameserver 192.168.1.1\n";
    telvo_protocol::log::ScopedCapture capture;
    start(resolv_);
    ASSERT_NO_FATAL_FAILURE(post(configure({"0.0.0.0/0"})));
    EXPECT_EQ(read(file), "nameserver 10.8.0.1\nnameserver 192.168.1.1\n");

    rewrite(file, "nameserver 10.77.0.1\nsearch lan\n");
    EXPECT_TRUE(testing_support::wait_until(
        [&] { return read(file) == "nameserver 10.8.0.1\nnameserver 10.77.0.1\nsearch lan\n"; }, 10s))
        << read(file);
    // The line follows the write.
    EXPECT_TRUE(testing_support::wait_until([&] { return count(capture.sink(), kFirstAgain) == 1; }, 10s))
        << lines(capture.sink());
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(resolv_));
    }

    // The watch ends with the tunnel: what is written after Clear stays as it was written.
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

}  // namespace
