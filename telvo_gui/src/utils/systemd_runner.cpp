// Running systemctl: one child per call, its standard output read whole, its exit code mapped.
#include "telvo_protocol/common/utf8.hpp"
#include "utils/systemd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace telvo_gui::utils::systemd {
using telvo_protocol::make_unexpected;
using Fd = telvo_protocol::Fd;
using Kind = IoError::Kind;

namespace {

constexpr const char* kDefaultSystemctl = "/usr/bin/systemctl";

// posix_spawn's own objects, released on every road out of spawn_child.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Verbs whose output nothing reads still have it drained, so a chatty systemctl never blocks on
// a full pipe or dies of EPIPE before it has done its work.
Result<int> run_to_end(const std::vector<std::string>& arguments) {
  auto child = spawn_child(arguments);
  if (!child) return make_unexpected(child.error());
  (void)child->read_stdout();
  return child->wait();
}

}  // namespace

std::string systemctl_path() {
  const char* value = std::getenv("SYSTEMCTL_PATH");
  if (value != nullptr && telvo_protocol::utf8::is_valid(value)) return value;
  return kDefaultSystemctl;
}

Child::Child(pid_t pid, Fd stdout_pipe) noexcept : pid_(pid), stdout_(std::move(stdout_pipe)) {}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), stdout_(std::move(other.stdout_)) {}

Child::~Child() {
  if (pid_ > 0) (void)wait();
}

Result<std::string> Child::read_stdout() {
  std::string out;
  if (!stdout_) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(IoError::last_os_error());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<int> Child::wait() {
  stdout_.reset();
  if (pid_ <= 0) return make_unexpected(IoError::os(ECHILD));
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    const IoError error = IoError::last_os_error();
    pid_ = -1;
    return make_unexpected(error);
  }
  pid_ = -1;
  return status;
}

Result<Child> spawn_child(const std::vector<std::string>& arguments, Stderr errors) {
  const std::string program = systemctl_path();
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return make_unexpected(IoError::last_os_error());
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);

  SpawnSetup setup;
  if (!setup.ok()) return make_unexpected(IoError::os(ENOMEM));
  // dup2 onto 1 clears close-on-exec there only; both of our ends stay out of the child.
  int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), STDOUT_FILENO);
  if (rc == 0) {
    rc = errors == Stderr::WithStdout
             ? ::posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), STDERR_FILENO)
             : ::posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The daemon ignores SIGPIPE and a caller may block signals; systemctl gets the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return make_unexpected(IoError::os(rc));

  pid_t pid = -1;
  // posix_spawnp: a bare program name in SYSTEMCTL_PATH is looked up in PATH, a path is used as it
  // is; glibc reports a failed exec here, as the program's own error (ENOENT, EACCES, ...).
  rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return make_unexpected(IoError::os(rc));
  // Our copy of the write end must go, or reading would never see the end of the output.
  write_end.reset();
  return Child(pid, std::move(read_end));
}

Result<std::string> systemctl_capture(const std::vector<std::string>& arguments) {
  auto child = spawn_child(arguments);
  if (!child) return make_unexpected(child.error());
  auto output = child->read_stdout();
  auto status = child->wait();
  if (!status) return make_unexpected(status.error());

  if (!WIFEXITED(*status)) return make_unexpected(IoError::custom(Kind::Interrupted, "Process terminated by signal"));
  const int code = WEXITSTATUS(*status);
  switch (code) {
    case 0:
    case 1:
    case 3:
      if (!output) return make_unexpected(output.error());
      if (output->empty()) return make_unexpected(IoError::custom(Kind::UnexpectedEof, "systemctl stdout empty"));
      if (!telvo_protocol::utf8::is_valid(*output))
        return make_unexpected(IoError::custom(Kind::InvalidData, "Invalid utf8 data in stdout"));
      return std::move(*output);
    case 4:
      return make_unexpected(IoError::custom(Kind::PermissionDenied, "Missing Priviledges or Unit not found"));
    default:
      return make_unexpected(IoError::custom(Kind::Other, fmt::format("Process exited with code: {}", code)));
  }
}

Result<int> start(std::string_view unit) {
  return run_to_end({"start", std::string(unit)});
}
Result<void> start_checked(std::string_view unit) {
  auto child = spawn_child({"start", std::string(unit)}, Stderr::WithStdout);
  if (!child) return make_unexpected(child.error());
  auto said = child->read_stdout();
  auto status = child->wait();
  if (!status) return make_unexpected(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  std::string text = WIFEXITED(*status) ? "exited with code " + std::to_string(WEXITSTATUS(*status))
                                        : "ended by signal " + std::to_string(WTERMSIG(*status));
  if (said) {
    // One line of systemctl's own words, bounded: it is another program's output.
    std::string reason = telvo_protocol::utf8::decode_lossy(said->substr(0, 512));
    for (char& c : reason) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    if (!reason.empty()) text += ": " + reason;
  }
  return make_unexpected(IoError::custom(Kind::Other, text));
}

Result<int> reload(std::string_view unit) {
  return run_to_end({"reload", std::string(unit)});
}
Result<int> enable(std::string_view unit) {
  return run_to_end({"enable", std::string(unit)});
}
Result<int> daemon_reload() {
  return run_to_end({"daemon-reload"});
}

Result<bool> is_active(std::string_view unit) {
  auto output = systemctl_capture({"is-active", std::string(unit)});
  if (!output) return make_unexpected(output.error());
  std::string_view text = *output;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f'))
    text.remove_suffix(1);
  return text == "active";
}

Result<bool> exists(std::string_view unit) {
  auto output = systemctl_capture({"list-unit-files", std::string(unit)});
  if (!output) return make_unexpected(output.error());
  std::string_view text = *output;
  // The column header holds no "." and the closing "N unit files listed." ends with one; every
  // other line with a "." is a unit row.
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('.') != std::string_view::npos && !line.ends_with('.')) return true;
  }
  return false;
}

}  // namespace telvo_gui::utils::systemd
