#pragma once
// For test programs that run all their cases in a network namespace of their own: the move into
// it (from main, before any case), the reason every case is skipped when that is impossible, and
// ip(8) run without a shell to shape the namespace's links and routes.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support::own_netns {

// Empty when the namespace is ready.
inline std::string& skip_reason() {
  static std::string reason;
  return reason;
}

#define SKIP_WITHOUT_NAMESPACE()                                                   \
  do {                                                                             \
    if (!::testing_support::own_netns::skip_reason().empty())                      \
      GTEST_SKIP() << ::testing_support::own_netns::skip_reason();                 \
  } while (false)

inline const char* ip_program() {
  static const char* found = [] {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(path, X_OK) == 0) return path;
    }
    return static_cast<const char*>(nullptr);
  }();
  return found;
}

// Runs ip(8) with these arguments; its exit status, or -1.
inline int ip(std::initializer_list<const char*> arguments) {
  const char* program = ip_program();
  if (program == nullptr) return -1;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ip"));
  for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define IP(...) ASSERT_EQ(::testing_support::own_netns::ip({__VA_ARGS__}), 0) << "ip " << #__VA_ARGS__

inline bool bring_loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Moves the process into a new network namespace with its loopback up and checks what the cases
// need; on any failure skip_reason() says why. Call from main before the threads start.
inline void enter(bool needs_ip, const char* root_reason) {
  auto& reason = skip_reason();
  if (::geteuid() != 0) {
    reason = root_reason;
  } else if (::unshare(CLONE_NEWNET) != 0) {
    reason = std::string("cannot make a network namespace of our own: ") + std::strerror(errno);
  } else if (!bring_loopback_up()) {
    reason = std::string("cannot bring the namespace's loopback up: ") + std::strerror(errno);
  } else if (needs_ip && ip_program() == nullptr) {
    reason = "ip(8) not found";
  } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    reason = std::string("/dev/net/tun unavailable: ") + std::strerror(errno);
  }
}

}  // namespace testing_support::own_netns
