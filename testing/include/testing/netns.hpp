#pragma once
// A program run the way the daemon runs on a real machine, but where nothing it does reaches the
// host: a network namespace of its own, joined to the caller's by a veth pair, and a private
// mount namespace in which /etc is an overlay (writes land in a directory of the test), and /tmp,
// /run and /var/lib are fresh directories of the test.
//
// The caller should itself live in a network namespace of its own (unshare(CLONE_NEWNET) in
// main()), so that the host side of the pair and the peers bound to it are private too. Needs
// root, and `ip` and `nsenter` on the PATH.
//
//   auto rig = NetnsProcess::create({});          // test directory, veth pair, host address
//   ... start peers bound to rig->host_address() ...
//   rig->start(program, {"Helper"}, environment); // fork, namespaces, veth moved in, exec
//   rig->line();                                  // its stdout, by lines
//   rig->run_in_netns([&] { ... });               // sockets and ioctls on the program's side
//
// The namespaces outlive the program: a program killed mid-way can be started again in them
// (`restart`), as systemd restarts a daemon on the same machine, and finds what it left behind. The
// destructor kills a program still running, lets the namespaces go and removes the test directory.
#include <sys/types.h>

// The same type as tl::expected; telvo_testing sits below telvo_protocol and cannot
// reach its headers.
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct NetnsConfig {
  // Both ends of the pair, as "address/prefix".
  std::string host_address = "10.77.0.1/30";
  std::string child_address = "10.77.0.2/30";
  // The program's default route goes via the host end; empty: no default route.
  bool default_route = true;
  // What the program reads as /etc/resolv.conf.
  std::string resolv_conf = "nameserver 10.77.0.1\n";
  // A path under /run: /etc/resolv.conf is then a symlink to it (as where a resolver manager owns
  // the file), and the text above is what the link leads to.
  std::string resolv_conf_link;
};

class NetnsProcess {
 public:
  // The test directory (under $TMPDIR, else /tmp), the veth pair and the host end's address, up.
  static tl::expected<std::unique_ptr<NetnsProcess>, std::string> create(NetnsConfig config = {});
  ~NetnsProcess();
  NetnsProcess(const NetnsProcess&) = delete;
  NetnsProcess& operator=(const NetnsProcess&) = delete;

  // Runs `program` with `args` and exactly `environment` ("NAME=value" each). Returns once the
  // program's side of the pair is configured and the exec went through. Once per rig. The
  // program is killed when the thread that called this ends, so call it from the test's own.
  tl::expected<void, std::string> start(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& environment);

  // The next line of its stdout, without the line feed; absent after `timeout` or at its end.
  // A thread of the rig keeps reading it, so a chatty program never blocks on a full pipe.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What it wrote to stderr so far (sanitizer reports end up here).
  std::string stderr_text() const;

  // Runs `program` again in the namespaces of the first start, once the one before has ended
  // (stop). Its stdout is read anew from its first line.
  tl::expected<void, std::string> restart(const std::string& program, const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment);

  // Still running (not yet reaped).
  bool running();
  // Sends `signal` (0: none) and waits up to `timeout` for the end; SIGKILL after that. The wait
  // status, or absent when it had to be killed (or was never started).
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Runs `function` on a thread that has joined the program's network namespace. Sockets made
  // there stay in that namespace after the thread ends. False (and `function` not run) when the
  // namespace cannot be joined.
  bool run_in_netns(const std::function<void()>& function) const;

  // Runs a program (no shell, found on the PATH) with this process's environment inside the
  // program's network namespace, as `ip route get` or `ip rule show` must be to see its tables.
  // Its standard output when it exits with 0, else why not (with what it wrote to stderr).
  tl::expected<std::string, std::string> command_in_netns(const std::vector<std::string>& argv) const;

  pid_t pid() const noexcept { return pid_; }
  // The ends of the pair: the host end stays in the caller's namespace; the other is the
  // program's link (its eth0) once started, under the same name.
  const std::string& host_link() const noexcept { return host_link_; }
  const std::string& child_link() const noexcept { return child_link_; }
  // "10.77.0.1", without the prefix.
  std::string host_address() const;
  std::string child_address() const;
  // Host-side paths of the program's /tmp and of the overlay's upper directory (what the program
  // wrote under /etc shows up there).
  const std::filesystem::path& directory() const noexcept { return directory_; }
  const std::filesystem::path& tmp_dir() const noexcept { return tmp_dir_; }
  const std::filesystem::path& run_dir() const noexcept { return run_dir_; }
  const std::filesystem::path& var_lib_dir() const noexcept { return var_lib_dir_; }
  const std::filesystem::path& etc_upper() const noexcept { return upper_dir_; }

 private:
  explicit NetnsProcess(NetnsConfig config);

  NetnsConfig config_;
  std::filesystem::path directory_;
  std::filesystem::path tmp_dir_;
  std::filesystem::path run_dir_;
  std::filesystem::path var_lib_dir_;
  std::filesystem::path upper_dir_;
  std::filesystem::path work_dir_;
  std::filesystem::path stderr_path_;
  std::string host_link_;
  std::string child_link_;
  void read_output(int out, int wake);
  // After the first start: holds the child's namespaces and moves its end of the pair in.
  tl::expected<void, std::string> shape_namespaces(pid_t pid);

  pid_t pid_ = -1;
  int netns_ = -1;          // the program's network namespace, held for the rig's life
  int mntns_ = -1;          // and its mount namespace
  int wake_[2] = {-1, -1};  // a byte written ends the reader
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string buffer_;
  bool output_ended_ = false;
};

// Runs a program (no shell, found on the PATH) with this process's environment and waits for it.
// Fails, with what it wrote to stderr, unless it exits with 0.
tl::expected<void, std::string> run_command(const std::vector<std::string>& argv);
// The same, for a program whose standard output is the point: that output on success.
tl::expected<std::string, std::string> run_command_output(const std::vector<std::string>& argv);

}  // namespace testing_support
