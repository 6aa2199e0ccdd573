#pragma once
// A process moving itself into a network namespace of its own and shaping it with ip(8), for test
// and benchmark programs whose every step must stay off the host's network.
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

namespace testing_support::netns_setup {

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

// Moves the calling process (call before any thread starts) into a new network namespace with
// its loopback up, and checks for ip(8) and /dev/net/tun. Empty on success, else why not.
inline std::string enter_own_netns(bool needs_ip = true) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace of our own: ") + std::strerror(errno);
  }
  if (!bring_loopback_up()) return std::string("cannot bring the namespace's loopback up: ") + std::strerror(errno);
  if (needs_ip && ip_program() == nullptr) return "ip(8) not found";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return std::string("/dev/net/tun unavailable: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace testing_support::netns_setup
