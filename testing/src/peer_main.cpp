/*
 * Helpers for a small program that runs until its stdin ends or a stop signal arrives. An
 * exception that escapes the wrapped main becomes exit status 1. StopSignals blocks two signals
 * and turns them into a readable descriptor, so one poll can wait for them and for stdin together.
 */
#include "testing/peer_main.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testing_support {

int guarded_main(const char* program, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", program);
    return 1;
  }
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // With max 255, "255" passes because 25 is not above (255 - 5) / 10 = 25, while "256" fails
    // because 25 is above (255 - 6) / 10 = 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // close runs even after a short write, and its own failure counts too.
  return ::close(fd) == 0 && written == text.size();
}

StopSignals::StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked first, or the default action would end the process before the descriptor could report
  // the signal. Threads started later inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  fd_ = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (fd_ < 0) errno_ = errno;
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) ::close(fd_);
}

bool StopSignals::ok(std::string* error) const {
  if (fd_ >= 0) return true;
  if (error) *error = std::string("signalfd: ") + std::strerror(errno_);
  return false;
}

void StopSignals::wait_for_stdin_end_or_signal() const {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The signal is not read here, so it stays pending and a later call returns at once.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char chunk[256];
      if (::read(STDIN_FILENO, chunk, sizeof chunk) <= 0) return;
    }
  }
}

}  // namespace testing_support
