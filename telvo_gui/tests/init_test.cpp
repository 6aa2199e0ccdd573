// The window's and the daemon's logger: line format, colours, filter directives and styles, the
// daemon's queued delivery, and the engine library's records reaching the same sink.
#include "init.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/wait.hpp"
#include "vmsdk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

using telvo_gui::init::Filter;
using telvo_gui::init::format_line;
namespace level = spdlog::level;

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(InitLog, LinesCarryTimeLevelAndModule) {
  const auto t = at(2026, 3, 7, 9, 5, 1);
  struct Row {
    level::level_enum level;
    const char* module;
    bool with_module;
    bool colour;
    std::string line;
  };
  const Row rows[] = {
      {level::info, "telvo_gui::ui_design::main_ui", true, false,
       "2026/03/07 09:05:01 INFO [telvo_gui::ui_design::main_ui] hello\n"},
      {level::warn, "telvo_gui", false, false, "2026/03/07 09:05:01 WARN hello\n"},
      {level::err, "", true, false, "2026/03/07 09:05:01 ERROR [<unnamed>] hello\n"},
      {level::critical, "x", false, false, "2026/03/07 09:05:01 ERROR hello\n"},
      {level::err, "x", false, true, "2026/03/07 09:05:01 \x1b[1;31mERROR\x1b[0m hello\n"},
      {level::warn, "x", false, true, "2026/03/07 09:05:01 \x1b[1;33mWARN\x1b[0m hello\n"},
      {level::info, "x", false, true, "2026/03/07 09:05:01 \x1b[1;32mINFO\x1b[0m hello\n"},
      {level::debug, "x", true, true, "2026/03/07 09:05:01 \x1b[1;36mDEBUG\x1b[0m [x] hello\n"},
      {level::trace, "x", false, true, "2026/03/07 09:05:01 \x1b[1;30mTRACE\x1b[0m hello\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(format_line(t, row.level, row.module, "hello", row.with_module, row.colour), row.line);
  }
}

// Under systemd the journal keeps the time itself and reads the priority off the prefix:
// `journalctl -p err` finds the error lines.
TEST(InitLog, JournalLinesCarryThePriorityAndNoTimestamp) {
  struct Row {
    level::level_enum level;
    bool with_module;
    const char* message;
    std::string line;
  };
  const Row rows[] = {
      {level::err, true, "check nic error", "<3>ERROR [m] check nic error\n"},
      {level::critical, false, "x", "<2>ERROR x\n"},
      {level::warn, true, "x", "<4>WARN [m] x\n"},
      {level::info, true, "x", "<6>INFO [m] x\n"},
      {level::debug, false, "x", "<7>DEBUG x\n"},
      {level::trace, false, "x", "<7>TRACE x\n"},
      // One record, one entry: a line feed inside would make a second one at the default priority.
      {level::err, false, "two\nlines", "<3>ERROR two lines\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(telvo_gui::init::format_journal_line(row.level, "m", row.message, row.with_module), row.line);
  }
}

TEST(InitLog, OnlyTheStreamJournalStreamNamesIsTheJournals) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  struct stat status{};
  ASSERT_EQ(::fstat(pipe_ends[1], &status), 0);
  const std::string names = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  using telvo_gui::init::is_journal_stream;
  EXPECT_TRUE(is_journal_stream(pipe_ends[1], names.c_str()));
  EXPECT_FALSE(is_journal_stream(pipe_ends[1], nullptr));
  for (const std::string& other : {std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1),
                                   std::string(":"), std::string("12"), names + "x", std::string("x") + names}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(is_journal_stream(pipe_ends[1], other.c_str()));
  }
  // Another stream than the one systemd handed over (a program started from the daemon's shell).
  int other_pipe[2];
  ASSERT_EQ(::pipe(other_pipe), 0);
  EXPECT_FALSE(is_journal_stream(other_pipe[1], names.c_str()));
  for (const int fd : {pipe_ends[0], pipe_ends[1], other_pipe[0], other_pipe[1]}) ::close(fd);
}

TEST(InitLog, FilterDirectivesPickTheMostSpecificModule) {
  const Filter filter =
      Filter::parse("warn, telvo_gui=info,telvo_gui::core_daemon=debug,vmsdk::inner=off,bogus=loud,=info,info=x");
  struct Row {
    const char* module;
    level::level_enum level;
  };
  const Row rows[] = {
      {"telvo_gui", level::info},
      {"telvo_gui::init", level::info},
      {"telvo_gui::core_daemon", level::debug},
      {"telvo_gui::core_daemon::route_operations", level::debug},
      {"telvo_gui_other", level::warn},  // a parent is a whole path element, not a prefix
      {"vmsdk", level::warn},
      {"vmsdk::inner", level::off},
      {"bogus", level::warn},  // its level could not be read: the directive is left out
  };
  for (const auto& row : rows) EXPECT_EQ(filter.level_for(row.module), row.level) << row.module;
  EXPECT_EQ(filter.most_verbose(), level::debug);
}

TEST(InitLog, FiltersWithoutDirectivesOrWithOddOnes) {
  EXPECT_EQ(Filter::parse("").level_for("telvo_gui"), level::off);
  EXPECT_EQ(Filter::parse("info").level_for("telvo_gui::init"), level::info);
  EXPECT_EQ(Filter::parse("DEBUG").level_for("a"), level::debug);
  EXPECT_EQ(Filter::parse("info,,;;,debug").level_for("a"), level::debug);  // the later level wins
  // A bare module path lets everything of it through.
  const Filter bare = Filter::parse("error,telvo_gui::core_daemon");
  EXPECT_EQ(bare.level_for("telvo_gui::core_daemon::x"), level::trace);
  EXPECT_EQ(bare.level_for("telvo_gui"), level::err);
  EXPECT_EQ(Filter::parse("a=debug,a=error").level_for("a"), level::err);
}

TEST(InitLog, StylesDefaultToAuto) {
  using telvo_gui::init::parse_style;
  using telvo_gui::init::Style;
  EXPECT_EQ(parse_style(nullptr), Style::Auto);
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  EXPECT_EQ(parse_style("auto"), Style::Auto);
  EXPECT_EQ(parse_style("sometimes"), Style::Auto);
}

// The daemon logs from the SDK's tunnel engine too: a reader of standard error that has stopped
// (a stalled journal, a full pipe) must not hold the logging thread. A child process, since the
// logger is set up once per process.
TEST(InitLog, QueuedDeliveryNeverWaitsOnAFullStandardError) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    // Fill the pipe, then make its writes block again, as a stalled reader's would.
    const int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    static const char chunk[4096] = {};
    while (::write(ends[1], chunk, sizeof chunk) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, flags);
    if (::dup2(ends[1], STDERR_FILENO) < 0) ::_exit(2);
    telvo_gui::init::init_log("info", true, telvo_gui::init::Delivery::Queued);
    auto& log = telvo_protocol::log::target("telvo_gui::init");
    for (int i = 0; i < 20000; ++i) log.info("line {}", i);
    log.flush();
    // Nothing could be written; the queue says so instead of waiting.
    ::_exit(telvo_gui::init::drain_log(std::chrono::milliseconds(0)) ? 3 : 0);
  }
  ::close(ends[1]);
  int status = 0;
  pid_t ended = 0;
  // The child's end is the event; the limit only keeps a blocked child from hanging the test.
  (void)testing_support::wait_until([&] { return (ended = ::waitpid(child, &status, WNOHANG)) != 0; },
                                    std::chrono::seconds(60));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(ends[0]);
  ASSERT_EQ(ended, child) << "the logging thread waited on standard error";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a child process wrote to its standard error and how it ended.
struct ChildRun {
  bool ended = false;
  int status = 0;
  std::string errors;
};

// Runs `body` in a child process whose standard error is a pipe read here; its result is the
// child's exit code. A child, since the logger is set up once per process and an SDK's threads
// outlive its handle: this process stays without either, so later forks find no lock held.
ChildRun run_in_child(const std::function<int()>& body) {
  ChildRun run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  const pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    ::close(ends[0]);
    if (::dup2(ends[1], STDERR_FILENO) < 0) ::_exit(100);
    ::_exit(body());
  }
  ::close(ends[1]);
  // The end of the pipe is the event; the limit only keeps a hung child from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{ends[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.errors.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  pid_t ended = 0;
  (void)testing_support::wait_until([&] { return (ended = ::waitpid(child, &run.status, WNOHANG)) != 0; },
                                    std::chrono::seconds(10));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &run.status, 0);
  }
  run.ended = ended == child && WIFEXITED(run.status);
  return run;
}

// Never freed (the interface has no release call): kept where the leak checker can see them.
VmSdk* g_sdks[2];

void no_keepalive(void*, std::uint64_t, std::uint64_t, std::uint16_t) {}

// vmCreateSDK logs its device texts under the target "vmsdk" from inside libvmsdk.so, which holds
// a copy of the logging facade of its own.
VmSdk* start_sdk(VmSdk*& slot, const char* platform) {
  slot = vmCreateSDK(platform, "init-test-device", "init-test-uuid", "1.0.0", true, nullptr, no_keepalive);
  if (slot != nullptr) vmDestorySDK(slot);
  return slot;
}

// A sink installed on the executable's side receives the records of the engine library, and
// after its removal no longer does.
TEST(InitLog, TheEngineLibrarysRecordsReachTheExecutablesSink) {
  const auto run = run_in_child([] {
    auto sink = std::make_shared<telvo_protocol::log::CaptureSink>();
    telvo_gui::init::install_sink(sink, level::trace);
    telvo_protocol::log::target("telvo_gui::init").info("the executable's record");
    if (start_sdk(g_sdks[0], "installed") == nullptr) return 1;
    const auto engine_record = [&](std::string_view platform) {
      for (const auto& r : sink->records()) {
        if (r.target == "vmsdk" && r.level == level::info &&
            r.message.starts_with(std::string("SDK Init: platform = ") + std::string(platform) + ","))
          return true;
      }
      return false;
    };
    if (!engine_record("installed")) return 2;
    if (!sink->contains("the executable's record")) return 3;
    telvo_gui::init::uninstall_sink(sink);
    if (start_sdk(g_sdks[1], "removed") == nullptr) return 1;
    if (engine_record("removed")) return 4;
    return 0;
  });
  ASSERT_TRUE(run.ended) << run.errors;
  // 1: no SDK object; 2: the engine's record missed the sink; 3: the executable's did; 4: the
  // engine's record still came after the removal.
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.errors;
}

// The daemon's logger as it is set up: the engine's records come out on standard error through
// the same queue, in the same line format, under the same TELVO_LOG filter as the executable's.
TEST(InitLog, TheEngineLibrarysRecordsComeOutOnStandardErrorUnderTheFilter) {
  const std::string engine_line =
      " INFO [vmsdk] SDK Init: platform = queued, device_name = init-test-device, uuid = init-test-uuid, "
      "client_version = 1.0.0, is_en = true\n";
  const std::string own_line = " INFO [telvo_gui::init] the executable's record\n";
  struct Row {
    const char* filter;
    bool engine;
    bool own;
  };
  const Row rows[] = {
      {"info", true, true},
      {"info,vmsdk=error", false, true},
      {"warn,vmsdk=info", true, false},
      {"off", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.filter);
    const auto run = run_in_child([&] {
      ::setenv(telvo_gui::init::kFilterVariable, row.filter, 1);
      ::setenv(telvo_gui::init::kStyleVariable, "never", 1);
      telvo_gui::init::init_log("info", true, telvo_gui::init::Delivery::Queued);
      telvo_protocol::log::target("telvo_gui::init").info("the executable's record");
      if (start_sdk(g_sdks[0], "queued") == nullptr) return 1;
      return telvo_gui::init::drain_log(std::chrono::seconds(20)) ? 0 : 2;
    });
    ASSERT_TRUE(run.ended) << run.errors;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.errors;
    EXPECT_EQ(run.errors.find(engine_line) != std::string::npos, row.engine) << run.errors;
    EXPECT_EQ(run.errors.find(own_line) != std::string::npos, row.own) << run.errors;
    if (!row.engine) {
      EXPECT_EQ(run.errors.find(" [vmsdk"), std::string::npos) << run.errors;
    }
  }
}

}  // namespace
