#pragma once
// The daemon's own systemd service, managed through the systemctl program: a runner that maps its
// exit codes, the queries and commands built on it, the reading of "status" and "cat" into a Unit
// record, and the installer of the "systemctl" role. Everything blocks its caller until systemctl
// has ended and keeps no state between calls.
#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/format.hpp"
#include "utils/atomic_file.hpp"

#include <fmt/format.h>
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
  // polkit's rules; a machine without the directory has no polkit to tell.
  std::filesystem::path polkit_rules_directory = "/etc/polkit-1/rules.d";
};

// The rule that lets a user at the machine's own active session start the daemon's unit, and do
// nothing else with it (stop, restart and every other unit stay the administrator's), so that a
// window started while the daemon is stopped can start it.
std::string polkit_rule_text(std::string_view unit);
inline constexpr std::string_view kPolkitRuleFile = "50-telvo_gui.rules";

// ---- Runner -------------------------------------------------------------------------------

// The program run: $SYSTEMCTL_PATH when set (and valid text), else "/usr/bin/systemctl". Read
// again on every call.
std::string systemctl_path();

// A running systemctl. Dropping it unwaited closes the pipe and reaps the process, so neither a
// zombie nor a descriptor outlives it.
class Child {
 public:
  Child(pid_t pid, telvo_protocol::Fd stdout_pipe) noexcept;
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // Read end of the child's standard output (close-on-exec); -1 once closed.
  int stdout_fd() const noexcept { return stdout_.get(); }
  // Everything the child writes to standard output, up to its end.
  Result<std::string> read_stdout();
  // Closes the pipe (a child still writing then gets EPIPE rather than blocking forever) and
  // waits for the end. The status word as waitpid reports it: read it with WIFEXITED and friends.
  Result<int> wait();

 private:
  pid_t pid_;
  telvo_protocol::Fd stdout_;
};

// What becomes of systemctl's standard error.
enum class Stderr : bool { Discarded, WithStdout };
// Starts systemctl_path() with `arguments` after the program name: standard input inherited,
// standard output a pipe, standard error to /dev/null (or into the same pipe). No shell is
// involved.
Result<Child> spawn_child(const std::vector<std::string>& arguments, Stderr errors = Stderr::Discarded);

// Runs systemctl with `arguments` to its end; its standard output, or the error its exit code
// stands for. Exit codes 1 and 3 count as success, so that "status" and "is-active" of an
// inactive unit read like those of an active one.
Result<std::string> systemctl_capture(const std::vector<std::string>& arguments);

// Each runs one verb on `unit` and returns the exit status whatever its code (the waitpid status
// word, as Child::wait gives it); an error only when systemctl cannot be started or waited for.
Result<int> start(std::string_view unit);
Result<int> reload(std::string_view unit);
Result<int> enable(std::string_view unit);
// "systemctl daemon-reload": the manager reads unit files again.
Result<int> daemon_reload();
// "systemctl start" whose refusal counts: an error when it cannot run, or when it ends other
// than with 0, then with what it said ("exited with code 1: Failed to start telvo_gui.service:
// Interactive authentication required.").
Result<void> start_checked(std::string_view unit);

// "is-active" answers exactly "active".
Result<bool> is_active(std::string_view unit);
// "list-unit-files" lists at least one unit for `unit`.
Result<bool> exists(std::string_view unit);

// ---- What systemd reports about a unit ------------------------------------------------------

enum class Type : std::uint8_t { AutoMount, Mount, Service, Scope, Socket, Slice, Timer, Path, Target };
constexpr Type last_enumerator(Type) noexcept {
  return Type::Target;
}
enum class State : std::uint8_t { Masked, Loaded };
constexpr State last_enumerator(State) noexcept {
  return State::Loaded;
}
enum class AutoStartStatus : std::uint8_t { Static, Enabled, EnabledRuntime, Disabled, Generated, Indirect, Transient };
constexpr AutoStartStatus last_enumerator(AutoStartStatus) noexcept {
  return AutoStartStatus::Transient;
}

// Variant names as the debug rendering shows them: "AutoMount", "EnabledRuntime", ...
std::string_view variant_name(Type type) noexcept;
std::string_view variant_name(State state) noexcept;
std::string_view variant_name(AutoStartStatus status) noexcept;

// A documentation reference of a unit, from its "Docs:" lines.
struct Doc {
  enum class Kind : std::uint8_t { Man, Url };
  Kind kind = Kind::Man;
  // The manual page name (without its section) or the whole address.
  std::string text;

  static Doc man(std::string page) { return Doc{Kind::Man, std::move(page)}; }
  static Doc url(std::string address) { return Doc{Kind::Url, std::move(address)}; }
  // "man:systemd.unit(5)", "https://example.org/"; an InvalidData error for anything else.
  static Result<Doc> from_str(std::string_view text);

  bool operator==(const Doc&) const = default;
};

struct Unit {
  std::string name;
  Type utype = Type::Service;
  std::optional<std::string> description;
  State state = State::Masked;
  AutoStartStatus auto_start = AutoStartStatus::Disabled;
  bool active = false;
  bool preset = false;
  // The unit file's path.
  std::string script;
  std::optional<std::string> restart_policy;
  std::optional<std::string> kill_mode;
  std::optional<std::string> process;
  std::optional<std::uint64_t> pid;
  // Never filled: "status" prints a limit beside the count that nothing here needs.
  std::optional<std::uint64_t> tasks;
  std::optional<std::string> cpu;
  std::optional<std::string> memory;
  std::optional<std::string> mounted;
  std::optional<std::string> mountpoint;
  std::optional<std::vector<Doc>> docs;
  std::optional<std::vector<std::string>> wants;
  std::optional<std::vector<std::string>> wanted_by;
  std::optional<std::vector<std::string>> also;
  std::optional<std::vector<std::string>> before;
  std::optional<std::vector<std::string>> after;
  std::optional<std::string> exec_start;
  std::optional<std::string> exec_reload;
  bool transient = false;

  // Reads the unit through "list-unit-files", "status", "cat" and "is-active". A unit that
  // systemd does not list is a NotFound error "Unit or service \"<unit>\" does not exist".
  static Result<Unit> from_systemctl(std::string_view unit);

  bool operator==(const Unit&) const = default;
};

// Unit { name: "telvo_gui", utype: Service, description: Some("Telvo Gui"), ... }: every field in
// declaration order.
std::string debug_string(const Unit& unit);
// Man("systemd.unit") or Url("https://example.org/").
std::string debug_string(const Doc& doc);

// ---- Installer --------------------------------------------------------------------------------

// The path a unit file names the executable by: canonical (symlinks, "." and ".." resolved)
// when the file can be resolved, otherwise `executable_path` with every "./" removed.
std::string canonical_executable(std::string_view executable_path);
// `path` as one word of an ExecStart line: as it is when systemd reads it literally, otherwise in
// double quotes with backslash and quote escaped, and "%" and "$" doubled (systemd expands
// specifiers and variables even inside quotes).
std::string exec_word(std::string_view path);
// Ordered after the network, so that a boot starts the daemon once the links are configured and
// a shutdown stops it (its routes and DNS entry taken back) before they go; after the bus, which
// it tells systemd-resolved and NetworkManager through.
inline constexpr std::string_view kUnitOrdering = "After=network.target dbus.service systemd-resolved.service\n";
// What the daemon's work allows and no more: the TUN device, routes, rules and socket marks
// (CAP_NET_ADMIN), the resolver file replaced in /etc (or where a manager's link leads into
// /run), the saved record in /etc/telvo and the route record in /var/lib/telvo_gui, the socket
// in /tmp for every user, the system bus. The pause between restarts keeps a daemon that fails
// at once from reaching systemd's start limit (five starts in ten seconds) and being left failed.
inline constexpr std::string_view kServiceHardening =
    "RestartSec=3s\n"
    "CapabilityBoundingSet=CAP_NET_ADMIN\n"
    "NoNewPrivileges=yes\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=/dev/net/tun rw\n"
    "ProtectSystem=strict\n"
    "ReadWritePaths=/etc /tmp -/run/NetworkManager -/run/resolvconf\n"
    "StateDirectory=telvo_gui\n"
    "StateDirectoryMode=0700\n"
    "ProtectHome=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "PrivateMounts=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallErrorNumber=EPERM\n"
    "UMask=0077\n";
// The whole unit file that runs `executable_path` (already canonical) as the daemon: the lines
// it has always had, with the ordering and the service's limits above among them. The installer
// rewrites a file of its own older version (one that runs the same executable) with this text.
std::string unit_file_text(std::string_view executable_path);

// Succeeds when only root can change what `canonical_path` runs: every directory from "/" down
// and the regular file at its end belong to root and are writable by no group or other, and none
// is a symbolic link. Otherwise a PermissionDenied error whose text names the component and why
// (an InvalidInput one for a path that is not absolute and canonical; the system's error, with
// the component, for one that cannot be opened).
Result<void> only_root_can_replace(std::string_view canonical_path);

// Two answers, each false when systemd cannot tell: the unit's start command contains
// `executable_path`; the unit is active.
struct UnitCheck {
  bool command_matches = false;
  bool active = false;
  bool operator==(const UnitCheck&) const = default;
};
UnitCheck check_unit_and_get_path(std::string_view executable_path, std::string_view unit);

// The "systemctl" role: prints its line, then starts or installs the unit as the check answers.
// An executable that only_root_can_replace refuses (a missing one too) is refused with one line
// on standard error before systemctl runs or a file is written. Returns false when a step failed
// or the executable was refused (each failure also printed on standard error).
bool config_systemctl(std::string_view executable_path, std::string_view unit, const Settings& settings = {});

}  // namespace telvo_gui::utils::systemd

// Both "{}" and "{:?}" give the debug rendering: a unit has no shorter display form.
template <>
struct fmt::formatter<telvo_gui::utils::systemd::Unit> : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(const telvo_gui::utils::systemd::Unit& unit, fmt::format_context& ctx) const;
};
