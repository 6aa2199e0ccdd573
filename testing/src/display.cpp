/*
 * Starts a virtual X server and a D-Bus session bus as child processes for tests that need a
 * desktop. Both start() functions go through spawn_reporting(), which waits until the child writes
 * its display number or address to descriptor 3; that report also tells that the server is up. The
 * returned object owns the process, and its destructor terminates and reaps it.
 */
#include "testing/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {
namespace {

// Starts `argv` with the write end of a pipe at descriptor 3 and reads what it writes there up to
// the first line feed (Xvfb's display number, dbus-daemon's address).
pid_t spawn_reporting(std::vector<std::string> argv, std::string& line, std::string* why) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (why) *why = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy at descriptor 3 loses close-on-exec, so it survives the exec while the pipe's
  // original ends do not.
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  if (spawned != 0) {
    ::close(report[0]);
    if (why) *why = argv[0] + ": " + std::strerror(spawned);
    return -1;
  }
  line.clear();
  // Ends at the line feed, at the pipe's end, or after 30 seconds without a byte. The parent has
  // closed its own write end, so a child that dies early shows as the pipe's end and not as a
  // timeout.
  for (;;) {
    pollfd p{report[0], POLLIN, 0};
    // Generous: Xvfb under a loaded CI machine can take seconds to come up.
    if (::poll(&p, 1, 30000) <= 0) break;
    char c = 0;
    const ssize_t n = ::read(report[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  ::close(report[0]);
  // The child is killed and reaped here, because the caller gets -1 and has no process left to
  // end.
  if (line.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (why) *why = argv[0] + " reported nothing";
    return -1;
  }
  return pid;
}

// The check matters: kill() with 0 or a negative number signals whole groups of processes. The
// wait has no time limit and relies on the child obeying SIGTERM.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string* why) {
  std::unique_ptr<VirtualDisplay> display(new VirtualDisplay);
  std::string number;
  display->pid_ = spawn_reporting({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                  number, why);
  // With pid_ at -1 the destructor's end() does nothing, so a failed start needs no other cleanup.
  if (display->pid_ < 0) return nullptr;
  display->name_ = ":" + number;
  return display;
}

VirtualDisplay::~VirtualDisplay() { end(pid_); }

std::unique_ptr<SessionBus> SessionBus::start(std::string* why) {
  std::unique_ptr<SessionBus> bus(new SessionBus);
  // --nofork keeps the daemon in the process spawned here, the one end() will signal and wait for.
  bus->pid_ = spawn_reporting({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, bus->address_, why);
  if (bus->pid_ < 0) return nullptr;
  return bus;
}

SessionBus::~SessionBus() { end(pid_); }

}  // namespace testing_support
