#pragma once
// Running a peer's standalone program from a test, and counting this process's descriptors.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// <build>/testing/<name>, found from the test binary at <build>/<component>/tests/<test>;
// absent when it is not built there.
std::optional<std::string> peer_program(const std::string& name);

// A child process whose stdin and stdout are pipes of the test (stderr goes to /dev/null).
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Kills a child still running.
  ~PeerProcess();

  // False when it could not be started.
  bool start(const std::string& program, std::vector<std::string> args);

  // The next line of its output, without the line feed; absent after `timeout` or at its end.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Its end of file on stdin, which tells a peer to stop.
  void close_stdin();

  // Sends `signal` (0: none) and waits for the exit. Its exit code, or -1 when it did not exit
  // normally.
  int finish(int signal);

  // Waits up to `timeout` for it to end by itself; its exit code, or -1 (then it is killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Open descriptors of this process now.
std::size_t open_descriptors();

}  // namespace testing_support
