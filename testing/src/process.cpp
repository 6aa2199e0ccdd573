/*
 * Runs a child program with its stdin and stdout on pipes, reads its output line by line and
 * collects its exit status. start sets the process id and the parent's pipe ends; finish or wait
 * reaps the child and resets the id to -1, which later calls take as nothing left to reap.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern char** environ;

namespace testing_support {

std::optional<std::string> peer_program(const std::string& name) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  // Three levels up from the executable: /b/x/y/t leads to /b/testing/name.
  const auto program = self.parent_path().parent_path().parent_path() / "testing" / name;
  if (!std::filesystem::exists(program, error)) return std::nullopt;
  return program.string();
}

PeerProcess::~PeerProcess() {
  close_stdin();
  if (pid_ > 0) finish(SIGKILL);
  if (out_ >= 0) ::close(out_);
}

bool PeerProcess::start(const std::string& program, std::vector<std::string> args) {
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the child keeps its stdin and stdout while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // Pointers are taken after the insert, which may move the strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  out_ = out[0];
  in_ = in[1];
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

std::optional<std::string> PeerProcess::line(std::chrono::milliseconds timeout) {
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string first = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return first;
    }
    pollfd p{out_, POLLIN, 0};
    // The timeout bounds each wait for more bytes, not the whole call. An unfinished line stays in
    // buffer_ for the next call.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(out_, chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void PeerProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Signal 0 sends nothing and just waits for the child, with no time limit. Death by a signal gives
// -1.
int PeerProcess::finish(int signal) {
  if (pid_ < 0) return -1;
  if (signal != 0) ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the id may be given to another process, so it must not be signalled again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PeerProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  finish(SIGKILL);
  return -1;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted too, so compare two counts rather than take one as
  // exact.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace testing_support
