// The "systemctl" role: installs the daemon's unit, or starts it, as systemd's answers ask.
#include "utils/systemd.hpp"

#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace telvo_gui::utils::systemd {
namespace fs = std::filesystem;
using Fd = telvo_protocol::Fd;
using Kind = IoError::Kind;

namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = telvo_protocol::log::target("telvo_gui::utils::systemd");
  return logger;
}

// Whoever runs the installer by hand needs to see what went wrong: the log has no sink in this
// role.
template <typename... Args>
void report(fmt::format_string<Args...> format, Args&&... args) {
  std::fputs((fmt::format(format, std::forward<Args>(args)...) + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("terminated by signal {}", WTERMSIG(status));
  return fmt::format("ended with status {}", status);
}

bool exited_cleanly(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One systemctl command of the installer. Its log record on a failure to run is the caller's
// `error_record`; a run that ends other than with 0 also counts as failed, after the records.
bool run_step(const Result<int>& result, std::string_view command, std::string_view error_record) {
  if (!result) {
    log().error(fmt::runtime(error_record), result.error());
    report("{} failed: {}", command, atomic_file::to_string(result.error()));
    return false;
  }
  if (!exited_cleanly(*result)) {
    report("{} failed: {}", command, describe(*result));
    return false;
  }
  return true;
}

IoError unsafe(std::string text) {
  return IoError::custom(Kind::PermissionDenied, std::move(text));
}

// One step of the walk down to the executable: `st` is what `shown` (the path so far) is. Only
// root may be able to change it: owned by root and writable by nobody else. Any other owner can
// chmod it writable again, so its present write bit proves nothing. A sticky directory that
// others may write in is refused too: what it protects depends on who owns each entry, and a
// place where anyone can create names is no home for what root runs.
Result<void> only_root_can_change(const struct stat& st, const std::string& shown, bool last) {
  if (S_ISLNK(st.st_mode)) return telvo_protocol::make_unexpected(unsafe(fmt::format("{} is a symbolic link", shown)));
  if (last && !S_ISREG(st.st_mode))
    return telvo_protocol::make_unexpected(unsafe(fmt::format("{} is not a regular file", shown)));
  if (!last && !S_ISDIR(st.st_mode))
    return telvo_protocol::make_unexpected(unsafe(fmt::format("{} is not a directory", shown)));
  if (st.st_uid != 0)
    return telvo_protocol::make_unexpected(unsafe(fmt::format("{} belongs to uid {}, not root", shown, st.st_uid)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return telvo_protocol::make_unexpected(
        unsafe(fmt::format("{} is writable by its group or others (mode {:04o})", shown, st.st_mode & 07777)));
  return {};
}

// The system's error, with the component it came from.
IoError failed_at(const std::string& shown, int error) {
  return IoError::custom(atomic_file::kind_of(error),
                         fmt::format("{}: {} (os error {})", shown, std::strerror(error), error));
}

Result<void> stat_of(int fd, const std::string& shown, struct stat& st) {
  if (::fstat(fd, &st) == 0) return {};
  return telvo_protocol::make_unexpected(failed_at(shown, errno));
}

bool needs_quotes(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '$' || c == '%' || c == ';';
}

UnitCheck check_canonical(const std::string& executable_path, std::string_view unit_name) {
  UnitCheck check;
  auto unit = Unit::from_systemctl(unit_name);
  if (!unit) {
    log().error("unit from systemctl :{}", unit.error());
  } else {
    log().info("unit:{:?}", *unit);
    if (unit->exec_start) {
      log().info("exec_strat:{}", *unit->exec_start);
      // A path that had to be quoted is in the file in its quoted form.
      check.command_matches = unit->exec_start->find(executable_path) != std::string::npos ||
                              unit->exec_start->find(exec_word(executable_path)) != std::string::npos;
    }
  }
  auto active = is_active(unit_name);
  check.active = active && *active;
  return check;
}

bool start_unit(std::string_view unit_name) {
  const Result<int> started = start(unit_name);
  if (started) log().info("systemctl start success");
  return run_step(started, fmt::format("systemctl start {}", unit_name), "systemctl start err:{}");
}

bool install_unit(const std::string& executable_path, std::string_view unit_name, const Settings& settings) {
  const fs::path unit_file = settings.unit_directory / std::string(unit_name);
  // keep_owner off: a unit file that someone else once owned would still let them change what
  // root runs.
  const atomic_file::Options options{.mode = 0644, .keep_mode = false, .keep_owner = false};
  if (auto written = atomic_file::replace(unit_file, unit_file_text(executable_path), options); !written) {
    log().error("write systemctl config err:{}", written.error());
    report("writing {} failed: {}", unit_file.string(), atomic_file::to_string(written.error()));
    return false;
  }
  // Each step runs whatever the one before gave: a half-configured unit is better served by the
  // remaining steps than by none.
  bool ok = run_step(daemon_reload(), "systemctl daemon-reload", "systemctl reload err:{}");
  ok = run_step(enable(unit_name), fmt::format("systemctl enable {}", unit_name), "systemctl enable err:{}") && ok;
  ok = run_step(start(unit_name), fmt::format("systemctl start {}", unit_name), "systemctl restart err:{}") && ok;
  return ok;
}

constexpr std::size_t kMaxUnitFile = 64 * 1024;

// The rule in place, as polkit_rule_text gives it; nothing where polkit's directory is absent.
// A failure is reported and makes the install fail: root then learns why users' windows cannot
// start the daemon.
bool ensure_polkit_rule(std::string_view unit_name, const Settings& settings) {
  std::error_code error;
  if (!fs::is_directory(settings.polkit_rules_directory, error)) return true;
  const fs::path rule = settings.polkit_rules_directory / std::string(kPolkitRuleFile);
  const std::string text = polkit_rule_text(unit_name);
  if (auto read = telvo_protocol::whole_file::read(rule.c_str(), kMaxUnitFile, telvo_protocol::whole_file::Past::Refuse);
      read && read->bytes == text) {
    return true;
  }
  const atomic_file::Options options{.mode = 0644, .keep_mode = false, .keep_owner = false};
  if (auto written = atomic_file::replace(rule, text, options); !written) {
    log().error("write polkit rule err:{}", written.error());
    report("writing {} failed: {}", rule.string(), atomic_file::to_string(written.error()));
    return false;
  }
  log().info("{} written: local users may start {}", rule.string(), unit_name);
  return true;
}

// A unit file this installer wrote in an older version (it runs this executable as the daemon,
// with other lines) gets the current text; systemd reads it again. A running daemon keeps the old
// settings until it is restarted, which is its administrator's call: said on standard output.
// A file of anyone else's making is left as it is.
bool refresh_own_unit(const std::string& executable_path, std::string_view unit_name, bool active,
                      const Settings& settings) {
  const fs::path unit_file = settings.unit_directory / std::string(unit_name);
  auto read = telvo_protocol::whole_file::read(unit_file.c_str(), kMaxUnitFile, telvo_protocol::whole_file::Past::Refuse);
  if (!read) return true;
  const std::string* text = &read->bytes;
  const std::string current = unit_file_text(executable_path);
  if (*text == current) return true;
  const bool ours = text->find("\nDescription=Telvo Gui\n") != std::string::npos &&
                    text->find("\nExecStart=" + exec_word(executable_path) + " Helper\n") != std::string::npos;
  if (!ours) return true;
  const atomic_file::Options options{.mode = 0644, .keep_mode = false, .keep_owner = false};
  if (auto written = atomic_file::replace(unit_file, current, options); !written) {
    log().error("write systemctl config err:{}", written.error());
    report("writing {} failed: {}", unit_file.string(), atomic_file::to_string(written.error()));
    return false;
  }
  log().info("{} was of an older version: rewritten", unit_file.string());
  if (!run_step(daemon_reload(), "systemctl daemon-reload", "systemctl reload err:{}")) return false;
  if (active) {
    std::fputs(fmt::format("{} updated: systemctl restart {} puts it in force\n", unit_file.string(), unit_name).c_str(),
               stdout);
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

Result<void> only_root_can_replace(std::string_view canonical_path) {
  const std::string path(canonical_path);
  if (path.empty() || path.front() != '/')
    return telvo_protocol::make_unexpected(
        IoError::custom(Kind::InvalidInput, fmt::format("{} is not an absolute path", path)));
  // Each name is opened beneath the descriptor of the one before and never followed, so what is
  // checked is what the path leads to now, not what a link swapped in meanwhile points at.
  Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return telvo_protocol::make_unexpected(IoError::last_os_error());
  struct stat st {};
  std::string shown = "/";
  if (auto got = stat_of(current.get(), shown, st); !got) return got;
  std::string_view rest = canonical_path;
  bool last = false;
  while (!last) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
    last = rest.find_first_not_of('/') == std::string_view::npos;
    if (auto checked = only_root_can_change(st, shown, false); !checked) return checked;
    if (name == "." || name == "..")
      return telvo_protocol::make_unexpected(
          IoError::custom(Kind::InvalidInput, fmt::format("{} is not a canonical path", path)));
    if (shown.size() > 1) shown += '/';
    shown += name;
    Fd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return telvo_protocol::make_unexpected(failed_at(shown, errno));
    if (auto got = stat_of(next.get(), shown, st); !got) return got;
    current = std::move(next);
  }
  // "/" alone, or a path of nothing but slashes, names no executable.
  return only_root_can_change(st, shown, true);
}

std::string canonical_executable(std::string_view executable_path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(executable_path), ec);
  if (!ec) return resolved.string();
  std::string path(executable_path);
  for (std::size_t at = path.find("./"); at != std::string::npos; at = path.find("./", at)) path.erase(at, 2);
  return path;
}

std::string exec_word(std::string_view path) {
  bool quote = path.empty();
  for (const unsigned char c : path) quote = quote || needs_quotes(c);
  if (!quote) return std::string(path);
  std::string word = "\"";
  for (const unsigned char c : path) {
    if (c == '\\' || c == '"') {
      word += '\\';
      word += static_cast<char>(c);
    } else if (c == '%' || c == '$') {
      word += static_cast<char>(c);
      word += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      word += fmt::format("\\x{:02x}", c);
    } else {
      word += static_cast<char>(c);
    }
  }
  word += '"';
  return word;
}

std::string unit_file_text(std::string_view executable_path) {
  // No ExecReload: reloading by starting the executable again would run a second daemon beside
  // the first.
  return fmt::format(
      "[Unit]\n"
      "Description=Telvo Gui\n"
      "{}"
      "[Service]\n"
      "Type=simple\n"
      "KillMode=process\n"
      "ExecStart={} Helper\n"
      "Restart=always\n"
      "{}"
      "[Install]\n"
      "WantedBy=default.target\n",
      kUnitOrdering, exec_word(executable_path), kServiceHardening);
}

std::string polkit_rule_text(std::string_view unit) {
  return fmt::format(
      "// Written by \"telvo_gui systemctl\": a user at this machine's active session may start {0},\n"
      "// and only start it, so that the window can bring up the daemon it talks to.\n"
      "polkit.addRule(function(action, subject) {{\n"
      "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "      action.lookup(\"unit\") == \"{0}\" &&\n"
      "      action.lookup(\"verb\") == \"start\" &&\n"
      "      subject.local && subject.active) {{\n"
      "    return polkit.Result.YES;\n"
      "  }}\n"
      "}});\n",
      unit);
}

UnitCheck check_unit_and_get_path(std::string_view executable_path, std::string_view unit) {
  return check_canonical(canonical_executable(executable_path), unit);
}

bool config_systemctl(std::string_view executable_path, std::string_view unit, const Settings& settings) {
  std::fputs("systemctl start telvo_gui.service....\n", stdout);
  std::fflush(stdout);
  const std::string path = canonical_executable(executable_path);
  // Whoever can replace the executable, or rename a directory on its way, would have root at the
  // service's next start. Refused before systemd is even asked, so nothing of the unit moves.
  if (auto safe = only_root_can_replace(path); !safe) {
    log().error("refusing executable err:{}", safe.error());
    report("refusing to install {}: {}; only root may be able to change what root runs", path,
           atomic_file::to_string(safe.error()));
    return false;
  }
  if (!ensure_polkit_rule(unit, settings)) return false;
  const UnitCheck check = check_canonical(path, unit);
  if (check.command_matches && !refresh_own_unit(path, unit, check.active, settings)) return false;
  // An active unit is left alone even when it runs another copy: stopping someone's working
  // service to swap the binary is not this role's call.
  if (check.active) return true;
  if (check.command_matches) return start_unit(unit);
  return install_unit(path, unit, settings);
}

}  // namespace telvo_gui::utils::systemd
