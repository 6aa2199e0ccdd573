#pragma once
// The daemon's own systemd service, managed through the systemctl program: a runner that maps its
// exit codes, the queries and commands built on it, the reading of "status" and "cat" into a Unit
// record, and the installer of the "systemctl" role.
#include "utils/atomic_file.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_gui::utils::systemd {

using IoError = atomic_file::IoError;
template <typename T>
using Result = atomic_file::Result<T>;

// What the installer and the runner may be pointed elsewhere by (tests); the defaults are the
// machine's.
struct Settings {
  // Where unit files go.
  std::filesystem::path unit_directory = "/etc/systemd/system";
};

// The program run: $SYSTEMCTL_PATH when set (and valid text), else "/usr/bin/systemctl". Read
// again on every call.
std::string systemctl_path();

// Runs systemctl with `arguments` to its end; its standard output, or the error its exit code
// stands for.
Result<std::string> systemctl_capture(const std::vector<std::string>& arguments);

// Each runs one verb on `unit` and returns the exit status whatever its code; an error only when
// systemctl cannot be started or waited for.
Result<int> start(std::string_view unit);
Result<int> reload(std::string_view unit);
Result<int> enable(std::string_view unit);
// "systemctl daemon-reload": the manager reads unit files again.
Result<int> daemon_reload();

Result<bool> is_active(std::string_view unit);
Result<bool> exists(std::string_view unit);

// Two answers, each false when systemd cannot tell: the unit's start command contains
// `executable_path`; the unit is active.
struct UnitCheck {
  bool command_matches = false;
  bool active = false;
  bool operator==(const UnitCheck&) const = default;
};
UnitCheck check_unit_and_get_path(std::string_view executable_path, std::string_view unit);

// The "systemctl" role: prints its line, then starts or installs the unit as the check answers.
// Returns false when a step failed (each failure also printed on standard error).
bool config_systemctl(std::string_view executable_path, std::string_view unit, const Settings& settings = {});

}  // namespace telvo_gui::utils::systemd
