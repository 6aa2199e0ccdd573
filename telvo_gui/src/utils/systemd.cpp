// The "systemctl" role: installs the daemon's unit, or starts it, as systemd's answers ask.
#include "utils/systemd.hpp"

#include "telvo_protocol/common/log.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <system_error>

namespace telvo_gui::utils::systemd {
namespace fs = std::filesystem;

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

}  // namespace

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
      "[Service]\n"
      "Type=simple\n"
      "KillMode=process\n"
      "ExecStart={} Helper\n"
      "Restart=always\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec_word(executable_path));
}

UnitCheck check_unit_and_get_path(std::string_view executable_path, std::string_view unit) {
  return check_canonical(canonical_executable(executable_path), unit);
}

bool config_systemctl(std::string_view executable_path, std::string_view unit, const Settings& settings) {
  std::fputs("systemctl start telvo_gui.service....\n", stdout);
  std::fflush(stdout);
  const std::string path = canonical_executable(executable_path);
  const UnitCheck check = check_canonical(path, unit);
  // An active unit is left alone even when it runs another copy: stopping someone's working
  // service to swap the binary is not this role's call.
  if (check.active) return true;
  if (check.command_matches) return start_unit(unit);
  return install_unit(path, unit, settings);
}

}  // namespace telvo_gui::utils::systemd
