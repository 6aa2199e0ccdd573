/*
 * Runs a program in network and mount namespaces of its own, tied to the host by a veth pair and
 * given a private /etc, /tmp, /run and /var/lib. create() makes the directories and the link;
 * start() forks a child that enters the namespaces and waits while the parent configures the
 * network, then lets it exec. A reader thread gathers the program's stdout for line(), with mutex_
 * guarding the buffer, while stderr goes to a file. Open descriptors keep the namespaces alive
 * after the program ends, so restart() can reuse them. pid_ has no lock: calls that start, stop or
 * query the program belong on one thread.
 */
#include "testing/netns.hpp"

#include "testing/wait.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

using tl::make_unexpected;

// What the child tells the parent through the report pipe: the step that failed and its errno.
// A clean end of the pipe (close-on-exec) means the exec went through.
enum Step : int {
  // The only value that reports success; each of the others names the step that failed.
  kNamespacesReady = 0,
  kDeathSignal,
  kUnshare,
  kPrivateRoot,
  kOverlay,
  kResolvUnlink,
  kResolvWrite,
  kBindTmp,
  kBindRun,
  kBindVarLib,
  kJoin,
  kLoopback,
  kExec,
};

// Small and of fixed size, so a single write to the pipe puts it there in one piece.
struct Report {
  int step;
  int error;
};

const char* step_name(int step) {
  switch (step) {
    case kDeathSignal:
      return "prctl(PR_SET_PDEATHSIG)";
    case kUnshare:
      return "unshare(CLONE_NEWNET | CLONE_NEWNS)";
    case kPrivateRoot:
      return "making / recursively private";
    case kOverlay:
      return "mounting the overlay on /etc";
    case kResolvUnlink:
      return "removing the overlay's /etc/resolv.conf";
    case kResolvWrite:
      return "writing the overlay's /etc/resolv.conf";
    case kBindTmp:
      return "bind-mounting the test directory over /tmp";
    case kBindRun:
      return "bind-mounting the test directory over /run";
    case kBindVarLib:
      return "bind-mounting the test directory over /var/lib";
    case kJoin:
      return "joining the rig's namespaces";
    case kLoopback:
      return "bringing lo up";
    case kExec:
      return "exec";
    default:
      return "an unknown step";
  }
}

// Async-signal-safe: the child runs this between fork and exec.
void report(int fd, int step, int error) {
  // The write's result is dropped because the child has no other way to report. The parent then
  // sees the pipe end without a report.
  const Report r{step, error};
  [[maybe_unused]] const ssize_t n = ::write(fd, &r, sizeof r);
}

// Uses nothing but write() and errno, so the child may call it between fork and exec as well.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A whole Report, or nothing at the pipe's end.
std::optional<Report> read_report(int fd) {
  Report r{};
  auto* p = reinterpret_cast<char*>(&r);
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::read(fd, p + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    // A report cut short by the pipe's end counts as none.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return r;
}

std::string without_prefix(const std::string& address) {
  return address.substr(0, address.find('/'));
}

// Tells apart the links of several rigs in one process; the process id in the name tells processes
// apart.
std::atomic<unsigned> link_counter{0};

std::filesystem::path make_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/telvo-netns-XXXXXX";
  // mkdtemp replaces the X's in `pattern` itself. An empty path means failure, with errno left for
  // create() to report.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

// Finds the program on PATH, runs it with this process's environment and waits for its end. Only
// exit status 0 yields the stdout text; otherwise the error carries the command, how it ended and
// what it wrote to stderr.
tl::expected<std::string, std::string> run_command_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_unexpected(std::string("empty command"));
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipes' original descriptors out of the child, which gets just the
  // copies made by dup2. A stray write end left open there could keep the reads below from ever
  // seeing the end.
  if (::pipe2(out, O_CLOEXEC) != 0) return make_unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return make_unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> copy = argv;
  std::vector<char*> pointers;
  for (auto& a : copy) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&pid, copy[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return make_unexpected(command + ": cannot start: " + std::strerror(rc));
  }
  // Both pipes at once: a program that fills one while we wait on the other would never end.
  std::string output;
  std::string errors;
  std::array<pollfd, 2> p{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  // Runs until both pipes have ended. That is when the last holder closes them, so a background
  // process that inherited them prolongs the wait.
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data makes read() return 0,
      // which is how the end is noticed.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p[i].fd);
        // poll skips negative descriptors, so the finished pipe drops out while the other is still
        // read.
        p[i].fd = -1;
        continue;
      }
      (i == 0 ? output : errors).append(chunk, static_cast<std::size_t>(n));
    }
  }
  for (const auto& entry : p) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  return make_unexpected(command + ": " +
                         (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : std::string("killed")) +
                         (errors.empty() ? "" : ": " + errors));
}

tl::expected<void, std::string> run_command(const std::vector<std::string>& argv) {
  auto ran = run_command_output(argv);
  if (!ran) return make_unexpected(std::move(ran.error()));
  return {};
}

NetnsProcess::NetnsProcess(NetnsConfig config) : config_(std::move(config)) {}

// From here on `rig` owns whatever has been made, so each early return lets the destructor remove
// the directory and the link.
tl::expected<std::unique_ptr<NetnsProcess>, std::string> NetnsProcess::create(NetnsConfig config) {
  std::unique_ptr<NetnsProcess> rig(new NetnsProcess(std::move(config)));
  rig->directory_ = make_directory();
  if (rig->directory_.empty()) return make_unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  rig->tmp_dir_ = rig->directory_ / "tmp";
  rig->run_dir_ = rig->directory_ / "run";
  rig->var_lib_dir_ = rig->directory_ / "var-lib";
  rig->upper_dir_ = rig->directory_ / "etc-upper";
  rig->work_dir_ = rig->directory_ / "etc-work";
  rig->stderr_path_ = rig->directory_ / "stderr.log";
  std::error_code error;
  for (const auto& dir : {rig->tmp_dir_, rig->run_dir_, rig->var_lib_dir_, rig->upper_dir_, rig->work_dir_}) {
    std::filesystem::create_directory(dir, error);
    if (error) return make_unexpected("cannot create " + dir.string() + ": " + error.message());
  }
  // Programs that drop root (and test clients of another uid) must reach the sockets the program
  // makes in its /tmp: the test directory is traversable and /tmp is what it is on a host.
  ::chmod(rig->directory_.c_str(), 0711);
  ::chmod(rig->tmp_dir_.c_str(), 01777);

  const unsigned n = link_counter.fetch_add(1);
  // Interface names have at most 15 characters on Linux. Process 12345 gets "tvh12345x0" and
  // "tvc12345x0"; with a seven-digit process id, four digits remain for the counter.
  rig->host_link_ = "tvh" + std::to_string(::getpid()) + "x" + std::to_string(n);
  rig->child_link_ = "tvc" + std::to_string(::getpid()) + "x" + std::to_string(n);
  // Both ends are created in the host's namespace; shape_namespaces() moves the child's end once
  // there is a namespace to move it to.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", rig->host_link_, "type", "veth", "peer", "name", rig->child_link_},
           {"ip", "addr", "add", rig->config_.host_address, "dev", rig->host_link_},
           {"ip", "link", "set", rig->host_link_, "up"},
       }) {
    if (auto done = run_command(argv); !done) return make_unexpected(done.error());
  }
  return rig;
}

NetnsProcess::~NetnsProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The reader may still be waiting if another process inherited the program's stdout, so it is
  // woken through the pipe and not left to find the end of the output.
  if (reader_.joinable()) {
    const char stop_reading = 's';
    write_all(wake_[1], &stop_reading, 1);
    reader_.join();
  }
  // Closed after the join, since the reader polls one of these descriptors.
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (netns_ >= 0) ::close(netns_);
  if (mntns_ >= 0) ::close(mntns_);
  // The pair dies with the program's namespace; when it never got there, it is still ours.
  if (!host_link_.empty() && ::if_nametoindex(host_link_.c_str()) != 0) {
    [[maybe_unused]] auto removed = run_command({"ip", "link", "del", host_link_});
  }
  std::error_code error;
  // The error_code form does not throw on a file system error, which in a destructor would end the
  // test program.
  if (!directory_.empty()) std::filesystem::remove_all(directory_, error);
}

// `program` is a path, not searched for on PATH, and `environment` is all the program gets. The
// exchange is: the child reports ready, the parent shapes the network and writes 'g', the child
// execs. Success means that the exec went through, not that the program is ready for use.
tl::expected<void, std::string> NetnsProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                    const std::vector<std::string>& environment) {
  // After stop() the reader thread is still joinable, so a second run has to go through restart(),
  // which joins it. Assigning a new thread to a joinable one would terminate the test program.
  if (pid_ > 0 || reader_.joinable()) return make_unexpected(std::string("already started"));
  // A restart joins the namespaces of the first start, which are already shaped.
  const bool join = netns_ >= 0 && mntns_ >= 0;

  // Everything the child needs, prepared here: after fork it may only make system calls.
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = environment;
  std::vector<char*> argv;
  // Pointers are taken once the vector is complete, because growing it could move the strings.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Reads fall through to the host's /etc, while changes land in the rig's upper directory.
  const std::string overlay_options =
      "lowerdir=/etc,upperdir=" + upper_dir_.string() + ",workdir=" + work_dir_.string();
  const std::string tmp_source = tmp_dir_.string();
  const std::string run_source = run_dir_.string();
  const std::string var_lib_source = var_lib_dir_.string();
  // A program built under /tmp (a checkout there) would vanish behind the fresh /tmp, and so
  // would the libraries its run path names: its top directory there is bound back in.
  std::string kept_source;
  std::string kept_target;
  {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::weakly_canonical(program, ignored);
    auto part = absolute.begin();
    // For /tmp/build/bin/daemon the components after the root are "tmp" and "build", so /tmp/build
    // is bound onto the rig's tmp/build. The canonical path is used so that a symlink leading into
    // /tmp is noticed too.
    if (absolute.is_absolute() && ++part != absolute.end() && *part == "tmp" && ++part != absolute.end()) {
      kept_source = (std::filesystem::path("/tmp") / *part).string();
      kept_target = (tmp_dir_ / *part).string();
      // A bind mount needs an existing target.
      std::filesystem::create_directories(kept_target, ignored);
    }
  }
  const std::string resolv = config_.resolv_conf;
  const std::string resolv_link = config_.resolv_conf_link;
  if (!join && !resolv_link.empty()) {
    // The link's target lives in the program's /run, which is the rig's directory: written here.
    const std::filesystem::path relative = std::filesystem::path(resolv_link).lexically_relative("/run");
    // "/run/a/b" gives "a/b", while "/var/b" gives "../var/b" and is refused, as is a relative
    // link, for which the result is empty.
    if (relative.empty() || *relative.begin() == "..") {
      return make_unexpected("resolv_conf_link must lie under /run: " + resolv_link);
    }
    std::error_code made;
    std::filesystem::create_directories((run_dir_ / relative).parent_path(), made);
    std::ofstream(run_dir_ / relative) << resolv;
  }
  const pid_t parent = ::getpid();

  int report_pipe[2];
  int go_pipe[2];
  int out_pipe[2];
  // Made at the first start and kept for later ones. Nothing is written to it before the
  // destructor, so a restarted reader finds it silent.
  if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC) != 0) {
    return make_unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return make_unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) {
    ::close(report_pipe[0]);
    ::close(report_pipe[1]);
    return make_unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    for (int fd : {report_pipe[0], report_pipe[1], go_pipe[0], go_pipe[1]}) ::close(fd);
    return make_unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  // A restart appends: what the run before wrote (a sanitizer report, say) stays readable.
  const int err_fd =
      ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | (join ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // For failures up to the fork; after it, parent and child each deal with their own copies.
  auto close_all = [&] {
    for (int fd : {report_pipe[0], report_pipe[1], go_pipe[0], go_pipe[1], out_pipe[0], out_pipe[1], err_fd, null_fd}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (err_fd < 0 || null_fd < 0) {
    close_all();
    return make_unexpected(std::string("cannot open stderr file or /dev/null: ") + std::strerror(errno));
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    return make_unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    const int to_parent = report_pipe[1];
    // Makes the kernel kill the child when its parent goes. The getppid() check covers a parent
    // that ended before prctl took effect. Linux ties this signal to the thread that forked, so
    // call start() from a thread that outlives the program.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      report(to_parent, kDeathSignal, errno);
      ::_exit(120);
    }
    if (join) {
      // Both descriptors are close-on-exec, yet still open here, between fork and exec.
      if (::setns(netns_, CLONE_NEWNET) != 0 || ::setns(mntns_, CLONE_NEWNS) != 0) {
        report(to_parent, kJoin, errno);
        ::_exit(120);
      }
    } else if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      report(to_parent, kUnshare, errno);
      ::_exit(120);
    }
    if (!join) {
      // Where the host's / is a shared mount, as systemd sets it up, the mounts below would
      // otherwise spread to the host.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report(to_parent, kPrivateRoot, errno);
        ::_exit(120);
      }
      if (::mount("overlay", "/etc", "overlay", 0, overlay_options.c_str()) != 0) {
        report(to_parent, kOverlay, errno);
        ::_exit(120);
      }
      // On some hosts /etc/resolv.conf is a symlink leading out of /etc: it is replaced, never
      // written through.
      if (::unlink("/etc/resolv.conf") != 0 && errno != ENOENT) {
        report(to_parent, kResolvUnlink, errno);
        ::_exit(120);
      }
      if (!resolv_link.empty()) {
        if (::symlink(resolv_link.c_str(), "/etc/resolv.conf") != 0) {
          report(to_parent, kResolvWrite, errno);
          ::_exit(120);
        }
      } else {
        const int resolv_fd = ::open("/etc/resolv.conf", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // close() is checked as well, since some file systems report a failed write only then.
        if (resolv_fd < 0 || !write_all(resolv_fd, resolv.data(), resolv.size()) || ::close(resolv_fd) != 0) {
          report(to_parent, kResolvWrite, errno);
          ::_exit(120);
        }
      }
      // Before /tmp: the test directory lies under the host's /tmp, which is hidden after that.
      if (::mount(run_source.c_str(), "/run", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        report(to_parent, kBindRun, errno);
        ::_exit(120);
      }
      // State a daemon keeps across reboots lands here, not in the host's /var/lib.
      if (::mount(var_lib_source.c_str(), "/var/lib", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        report(to_parent, kBindVarLib, errno);
        ::_exit(120);
      }
      // Must come before /tmp is covered, while the source can still be reached. The mount lies
      // inside the rig's tmp directory, and MS_REC on the next bind carries it along into the new
      // /tmp.
      if (!kept_source.empty() && ::mount(kept_source.c_str(), kept_target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        report(to_parent, kBindTmp, errno);
        ::_exit(120);
      }
      if (::mount(tmp_source.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        report(to_parent, kBindTmp, errno);
        ::_exit(120);
      }
      const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq lo{};
      std::memcpy(lo.ifr_name, "lo", 3);
      if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &lo) != 0) {
        report(to_parent, kLoopback, errno);
        ::_exit(120);
      }
      // The flags were read first so that IFF_UP is added and the others stay as they are.
      lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
      if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) {
        report(to_parent, kLoopback, errno);
        ::_exit(120);
      }
      ::close(control);
    }
    report(to_parent, kNamespacesReady, 0);
    // Holds the child here until the parent has configured the network; if that fails, fail()
    // kills the child instead of sending the byte.
    char go = 0;
    while (::read(go_pipe[0], &go, 1) < 0 && errno == EINTR) {
    }
    if (go != 'g') ::_exit(121);
    // dup2 clears close-on-exec on descriptors 0 to 2; the descriptors opened above are closed by
    // the exec.
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(err_fd, STDERR_FILENO) < 0) {
      report(to_parent, kExec, errno);
      ::_exit(122);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed, as it does not return otherwise.
    report(to_parent, kExec, errno);
    ::_exit(127);
  }

  ::close(report_pipe[1]);
  ::close(go_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_fd);
  ::close(null_fd);
  // From here stop() and the destructor answer for the child, which is why the failure paths below
  // go through stop().
  pid_ = pid;
  // The thread takes both descriptors by value and closes `out` itself. It starts before the exec,
  // so no early output is missed.
  reader_ = std::thread([this, out = out_pipe[0], wake = wake_[0]] { read_output(out, wake); });
  const int from_child = report_pipe[0];
  const int to_child = go_pipe[1];
  auto fail = [&](std::string why) -> tl::expected<void, std::string> {
    ::close(from_child);
    ::close(to_child);
    // Kills and reaps the child, which may still be waiting for its go.
    stop(SIGKILL);
    return make_unexpected(std::move(why));
  };

  const auto ready = read_report(from_child);
  // This process has closed its own write end, so a child that dies shows as the end of the pipe.
  if (!ready) return fail("the child ended before its namespaces were ready");
  if (ready->step != kNamespacesReady) {
    return fail(std::string("child: ") + step_name(ready->step) + ": " + std::strerror(ready->error));
  }
  if (!join) {
    if (auto shaped = shape_namespaces(pid); !shaped) return fail(shaped.error());
  }

  const char go = 'g';
  if (!write_all(to_child, &go, 1)) return fail(std::string("cannot tell the child to go: ") + std::strerror(errno));
  ::close(to_child);
  // The report pipe closes on exec; a report instead means the exec failed.
  const auto exec_report = read_report(from_child);
  ::close(from_child);
  if (exec_report) {
    stop(SIGKILL);
    return make_unexpected(std::string("child: ") + step_name(exec_report->step) + " " + program + ": " +
                           std::strerror(exec_report->error));
  }
  return {};
}

// Call it only after the child has reported ready: before that, its /proc entries still lead to
// the host's namespaces. The two descriptors opened here keep the namespaces in existence when the
// program ends, and start() takes them as the sign that it is to join.
tl::expected<void, std::string> NetnsProcess::shape_namespaces(pid_t pid) {
  netns_ = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (netns_ < 0) return make_unexpected(std::string("cannot open the child's network namespace: ") + std::strerror(errno));
  mntns_ = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (mntns_ < 0) return make_unexpected(std::string("cannot open the child's mount namespace: ") + std::strerror(errno));
  const std::string target = std::to_string(pid);
  // The order matters: an interface loses its addresses and goes down when it changes namespace,
  // so both are set after the move, and the default route needs them in place. nsenter enters the
  // network namespace alone, so `ip` itself comes from the host's file system.
  std::vector<std::vector<std::string>> commands = {
      {"ip", "link", "set", child_link_, "netns", target},
      {"nsenter", "--target", target, "--net", "ip", "addr", "add", config_.child_address, "dev", child_link_},
      {"nsenter", "--target", target, "--net", "ip", "link", "set", child_link_, "up"},
  };
  if (config_.default_route) {
    commands.push_back({"nsenter", "--target", target, "--net", "ip", "route", "add", "default", "via", host_address(),
                        "dev", child_link_});
  }
  for (const auto& argv_command : commands) {
    if (auto done = run_command(argv_command); !done) return make_unexpected(done.error());
  }
  return {};
}

// For a program that has ended. The call to running() also reaps it and resets pid_, without which
// start() would refuse.
tl::expected<void, std::string> NetnsProcess::restart(const std::string& program, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& environment) {
  if (netns_ < 0 || mntns_ < 0) return make_unexpected(std::string("never started"));
  if (running()) return make_unexpected(std::string("still running"));
  if (reader_.joinable()) reader_.join();  // it ended with the program's stdout
  {
    std::lock_guard lock(mutex_);
    // Lines of the earlier run that nobody fetched are dropped, and the end mark is lifted so that
    // line() waits again.
    buffer_.clear();
    output_ended_ = false;
  }
  return start(program, args, environment);
}

// Runs on reader_ and owns `out`. It ends with the program's stdout, on an error, or when the
// destructor writes to the wake pipe.
void NetnsProcess::read_output(int out, int wake) {
  for (;;) {
    std::array<pollfd, 2> p{pollfd{out, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    const int ready = ::poll(p.data(), p.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake pipe goes first: once it has a byte, output still waiting is left unread.
    if (ready < 0 || p[1].revents != 0) break;
    char chunk[4096];
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken after the read, so line() is not shut out while this thread waits for output.
    std::lock_guard lock(mutex_);
    buffer_.append(chunk, static_cast<std::size_t>(n));
    output_changed_.notify_all();
  }
  ::close(out);
  std::lock_guard lock(mutex_);
  // Set however the loop ended, so that a caller waiting in line() returns at once instead of
  // sitting out its timeout.
  output_ended_ = true;
  output_changed_.notify_all();
}

// Takes the oldest complete line, without its line feed: "a\nb\n" gives "a" and leaves "b\n".
// Lines already buffered can still be fetched after the program has ended. A null result means
// either timeout or end of output, and a last piece without a line feed stays in the buffer.
std::optional<std::string> NetnsProcess::line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  output_changed_.wait_for(lock, timeout, [&] { return buffer_.find('\n') != std::string::npos || output_ended_; });
  const auto end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string first = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return first;
}

// Reads the file afresh on each call, so it shows what has been written so far, by earlier runs as
// well. If the file cannot be opened the text is empty.
std::string NetnsProcess::stderr_text() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// More than a question: when the program has ended, this reaps it and drops its status, so a later
// stop() has nothing to return. Use stop() where the exit status matters.
bool NetnsProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// A signal of 0 sends nothing and just waits for the end. The result is the raw wait status, to be
// read with WIFEXITED and its kin: exit code 3 arrives as 768 on Linux. Null means that no program
// was running or that it outlasted the timeout and was killed.
std::optional<int> NetnsProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (signal != 0) ::kill(pid_, signal);
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (!ended) return std::nullopt;
  return status;
}

// setns changes the calling thread alone, so a short-lived thread does the work and the caller
// stays in its own namespace. An exception that escapes `function` would terminate the test
// program. False means that it did not run.
bool NetnsProcess::run_in_netns(const std::function<void()>& function) const {
  if (netns_ < 0) return false;
  bool joined = false;
  std::thread worker([&] {
    if (::setns(netns_, CLONE_NEWNET) != 0) return;
    joined = true;
    function();
  });
  worker.join();
  return joined;
}

tl::expected<std::string, std::string> NetnsProcess::command_in_netns(const std::vector<std::string>& argv) const {
  // The child inherits the namespace of the thread that spawns it.
  tl::expected<std::string, std::string> result = make_unexpected(std::string("cannot join the program's namespace"));
  // The returned bool can be ignored, because `result` begins as the error for a failed join and
  // is overwritten once inside. The command shares just the network namespace and sees the host's
  // files, not the rig's /etc or /tmp.
  run_in_netns([&] { result = run_command_output(argv); });
  return result;
}

// The bare address, as the program's default route needs it; the configured form with its prefix
// length is what `ip addr add` takes.
std::string NetnsProcess::host_address() const {
  return without_prefix(config_.host_address);
}
std::string NetnsProcess::child_address() const {
  return without_prefix(config_.child_address);
}

}  // namespace testing_support
