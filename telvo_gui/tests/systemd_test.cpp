// The systemctl runner, the reading of its answers and the installer, all against a fake
// systemctl: a shell script in the case's own directory that logs its arguments and plays back
// the output, exit code or signal that the case chose for each verb.
#include "utils/systemd.hpp"
#include "safe_dir.hpp"

#include "telvo_protocol/common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace telvo_gui::utils::systemd {
// GoogleTest prints a differing Unit in its debug rendering.
void PrintTo(const Unit& unit, std::ostream* os) {
  *os << debug_string(unit);
}
}  // namespace telvo_gui::utils::systemd

namespace {
namespace fs = std::filesystem;
namespace sd = telvo_gui::utils::systemd;
namespace af = telvo_gui::utils::atomic_file;
using sd::AutoStartStatus;
using sd::Doc;
using sd::IoError;
using sd::State;
using sd::Type;
using sd::Unit;
using sd::UnitCheck;
using Kind = IoError::Kind;
using Lines = std::vector<std::string>;

// ---- What systemd 252 prints ----------------------------------------------------------------

constexpr const char* kStatusActive =
    "\xE2\x97\x8F telvo_gui.service - Telvo Gui\n"
    "     Loaded: loaded (/etc/systemd/system/telvo_gui.service; enabled; preset: enabled)\n"
    "     Active: active (running) since Wed 2026-12-16 05:40:11 UTC; 22min ago\n"
    "   Main PID: 787 (telvo_gui)\n"
    "      Tasks: 6 (limit: 4644)\n"
    "     Memory: 3.1M\n"
    "        CPU: 1.204s\n"
    "     CGroup: /system.slice/telvo_gui.service\n"
    "             \xE2\x94\x94\xE2\x94\x80"
    "787 /usr/local/bin/telvo_gui Helper\n"
    "\n"
    "Dec 16 05:40:11 host systemd[1]: Started telvo_gui.service - Telvo Gui.\n"
    "Dec 16 05:40:11 host telvo_gui[787]: Core service is up running....\n";

// Exit code 3.
constexpr const char* kStatusInactive =
    "\xE2\x97\x8B telvo_gui.service - Telvo Gui\n"
    "     Loaded: loaded (/etc/systemd/system/telvo_gui.service; disabled; preset: enabled)\n"
    "     Active: inactive (dead)\n"
    "\n"
    "Dec 16 05:58:02 host systemd[1]: Stopping telvo_gui.service - Telvo Gui...\n"
    "Dec 16 05:58:02 host systemd[1]: telvo_gui.service: Deactivated successfully.\n"
    "Dec 16 05:58:02 host systemd[1]: Stopped telvo_gui.service - Telvo Gui.\n"
    "Dec 16 05:58:02 host systemd[1]: telvo_gui.service: Consumed 1.204s CPU time.\n";

// An active unit whose "Docs:" entry runs over three lines and whose "Process:" row comes before
// "Main PID:". The reader has to take continuation lines as documents without a key in front, and
// has to report pid 530 from the main row, not 512 from the ExecStartPre row.
constexpr const char* kStatusDocs =
    "\xE2\x97\x8F telvo_docs.service - Telvo documentation server\n"
    "     Loaded: loaded (/lib/systemd/system/telvo_docs.service; enabled; preset: enabled)\n"
    "     Active: active (running) since Wed 2026-12-16 05:39:58 UTC; 23min ago\n"
    "       Docs: man:telvo_docs(8)\n"
    "             man:systemd.unit(5)\n"
    "             https://example.org/telvo/docs\n"
    "    Process: 512 ExecStartPre=/usr/sbin/telvo_docs -t (code=exited, status=0/SUCCESS)\n"
    "   Main PID: 530 (telvo_docs)\n"
    "      Tasks: 1 (limit: 4644)\n"
    "     Memory: 6.2M\n"
    "        CPU: 61ms\n"
    "     CGroup: /system.slice/telvo_docs.service\n"
    "             \xE2\x94\x94\xE2\x94\x80"
    "530 \"telvo_docs: listener\"\n"
    "\n"
    "Dec 16 05:39:58 host systemd[1]: Starting telvo_docs.service - Telvo documentation server...\n"
    "Dec 16 05:39:58 host telvo_docs[530]: Server listening on 0.0.0.0 port 8080.\n";

// One unit row between the column header, a blank line and the closing count. exists() answers
// true for it because of that row. The cases that read other units from "status" play back this
// same listing, so the unit's name in the row need not match the name in the status text.
constexpr const char* kListed =
    "UNIT FILE         STATE   PRESET\n"
    "telvo_gui.service enabled enabled\n"
    "\n"
    "1 unit files listed.\n";

// The same frame without a unit row. The header and the count line must not be taken for units,
// whether systemctl ends with exit code 1 or 0, and both codes are tried below.
constexpr const char* kNotListed =
    "UNIT FILE STATE PRESET\n"
    "\n"
    "0 unit files listed.\n";

// Every assignment sits on its own line as KEY=value, with a comment naming the file on top.
// KillMode, ExecStart, Restart and WantedBy end up in fields of the Unit, while Description and
// Type change nothing in the results expected here.
constexpr const char* kCat =
    "# /etc/systemd/system/telvo_gui.service\n"
    "[Unit]\n"
    "Description=Telvo Gui\n"
    "[Service]\n"
    "Type=simple\n"
    "KillMode=process\n"
    "ExecStart=/usr/local/bin/telvo_gui Helper\n"
    "Restart=always\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// The queries of the installer's check, in the order they run.
const Lines kCheckListed = {"list-unit-files telvo_gui.service", "status telvo_gui.service", "cat telvo_gui",
                            "is-active telvo_gui", "is-active telvo_gui.service"};
// When the listing shows no unit, "status" and "cat" are skipped and one "is-active" with the full
// name remains. In the listed order above, "is-active" comes twice: first with the short name
// while the Unit is read, then with the full name for the check's own answer.
const Lines kCheckNotListed = {"list-unit-files telvo_gui.service", "is-active telvo_gui.service"};

// Takes the first list by value, so the shared constants such as kCheckListed stay unchanged when
// a case appends its own expected calls to them.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// on the content instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates a file that is already there but keeps its mode, and makes no parent directories.
// Cases that need certain permission bits therefore call chmod after writing.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Follows links and returns the permission bits together with setuid, setgid and sticky, without
// the file type. When stat fails, the expectation records it and the zeroed structure gives mode
// 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The installed file for `exec_start_word`, as the installer must write it.
std::string unit_file_for(const std::string& exec_start_word) {
  // The ordering and hardening blocks are taken from the constants of the code under test.
  // Comparing whole files with this text therefore checks where those blocks stand and every byte
  // around them, but not what the blocks themselves say.
  return "[Unit]\n"
         "Description=Telvo Gui\n" +
         std::string(sd::kUnitOrdering) +
         "[Service]\n"
         "Type=simple\n"
         "KillMode=process\n"
         "ExecStart=" +
         exec_start_word +
         " Helper\n"
         "Restart=always\n" +
         std::string(sd::kServiceHardening) +
         "[Install]\n"
         "WantedBy=default.target\n";
}

// What an earlier version of the installer wrote.
std::string older_unit_file_for(const std::string& exec_start_word) {
  // Differs from the current text by the absence of the ordering and hardening blocks. The
  // installer has to tell exactly this text from a file that somebody else wrote for the same
  // executable, so changing a byte here changes which branch the upgrade case exercises.
  return "[Unit]\nDescription=Telvo Gui\n[Service]\nType=simple\nKillMode=process\nExecStart=" + exec_start_word +
         " Helper\nRestart=always\n[Install]\nWantedBy=default.target\n";
}

// Where the cases build their trees: a place only root can change, since the installer refuses
// executables anywhere else, and the system's temporary directory is writable by everyone.
// Creating root's files there takes root. Empty when there is none.
std::optional<fs::path> trusted_base() {
  // root_only_base() reports "no such place" with an empty path. Turning that into nullopt lets
  // SetUp fall back with value_or, where an empty path would otherwise put the tree relative to
  // the root or the current directory.
  auto base = testing_support::root_only_base();
  if (base.empty()) return std::nullopt;
  return base;
}

// Gives each case a scratch tree with a fake systemctl, a unit directory and an empty executable,
// and points SYSTEMCTL_PATH at the fake. answer() and kill_with() leave small files named after a
// verb, the script plays them back, and calls() reads what it logged. Answers stay until they are
// overwritten or removed, so cases with several rows must clear what a previous row left. The
// environment variable and the umask belong to the whole process, so cases must not run side by
// side in threads. The helpers are public because table rows call them through a fixture
// reference.
class SystemdTest : public ::testing::Test {
 public:
  // A failed ASSERT leaves this method early, and GoogleTest then skips the test body but still
  // runs TearDown. The umask is therefore saved before anything can fail, and root_ stays empty
  // until its directory exists.
  void SetUp() override {
    // Directories the cases make must not come out group-writable under a lenient umask, or the
    // installer would rightly refuse what lies in them.
    saved_umask_ = ::umask(022);
    // Without a root-only place the tree goes under GoogleTest's temporary directory. The runner
    // and parser cases work there just as well; the installer cases look at trusted_ and skip
    // themselves.
    const std::optional<fs::path> base = trusted_base();
    trusted_ = base.has_value();
    std::string pattern = (base.value_or(fs::path(::testing::TempDir())) / "systemd_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may be reached through a link. The cases compare paths as text with
    // the canonical ones that the code under test produces, so the root has to be canonical from
    // the start.
    root_ = fs::canonical(pattern);
    fake_ = root_ / "fake";
    fs::create_directories(fake_);
    const fs::path script = fake_ / "systemctl";
    // The script logs its arguments joined by spaces, then plays the files of its first argument
    // in a fixed order: stdout, stderr, signal, exit code. A call "status telvo_gui.service" with
    // status.code holding 3 is logged, prints status.out and exits 3. Because the signal comes
    // before the code, a killed verb has already written its output and its code has no effect.
    // The "probe" verb answers before that and reports on the descriptors it was given.
    write_file(script,
               "#!/bin/sh\n"
               "d='" +
                   fake_.string() +
                   "'\n"
                   "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                   "if [ \"$1\" = probe ]; then\n"
                   "  readlink /proc/self/fd/0\n"
                   "  readlink /proc/self/fd/2\n"
                   "  for fd in $2 $3; do [ -e /proc/$$/fd/$fd ] && echo \"leaked $fd\"; done\n"
                   "  echo noise >&2\n"
                   "  exit 0\n"
                   "fi\n"
                   "if [ -f \"$d/$1.out\" ]; then cat \"$d/$1.out\"; fi\n"
                   "if [ -f \"$d/$1.err\" ]; then cat \"$d/$1.err\" >&2; fi\n"
                   "if [ -f \"$d/$1.signal\" ]; then kill -s \"$(cat \"$d/$1.signal\")\" $$; fi\n"
                   "if [ -f \"$d/$1.code\" ]; then exit \"$(cat \"$d/$1.code\")\"; fi\n"
                   "exit 0\n");
    // Without an execute bit the fake could not be started at all and the calls would end with
    // EACCES, as the case on programs that cannot start shows.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    program_ = script.string();
    // The last argument asks for an overwrite, which is needed because TearDown of the previous
    // case left the variable set to a path that does not exist.
    ASSERT_EQ(::setenv("SYSTEMCTL_PATH", program_.c_str(), 1), 0);

    // The installer is handed these directories through its settings, so the unit file it writes
    // lands in the scratch tree. The unit directory is made here, since the installer fails when
    // it is absent.
    settings_.unit_directory = root_ / "units";
    fs::create_directories(settings_.unit_directory);
    // Never the machine's: a case that wants polkit's directory makes it.
    settings_.polkit_rules_directory = root_ / "polkit-rules";
    // An empty file is enough: it is checked for owner, mode and type, and its path goes into unit
    // files, but nothing here executes it.
    exe_ = root_ / "bin" / "telvo_gui";
    fs::create_directories(exe_.parent_path());
    write_file(exe_, "");
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
  }

  // Runs after failed and skipped cases too, so it must cope with a SetUp that stopped halfway.
  void TearDown() override {
    // A later case that forgot its own fake must find nothing, never the machine's systemctl.
    ::setenv("SYSTEMCTL_PATH", (root_ / "gone" / "systemctl").c_str(), 1);
    std::error_code ignored;
    // root_ is empty when the directory was never made. Errors of the removal are dropped, so
    // cleaning up cannot throw and hide the case's own result.
    if (!root_.empty()) fs::remove_all(root_, ignored);
    ::umask(saved_umask_);
  }

  // What `verb` prints and how it ends; a verb never answered prints nothing and exits 0.
  void answer(const std::string& verb, std::string_view output, int code = 0) {
    // The bytes are written unchanged, which lets cases play back invalid UTF-8 or output without
    // a closing line feed.
    write_file(fake_ / (verb + ".out"), output);
    // The signal file is left alone. A verb that was told to die by signal keeps dying after a new
    // answer() until somebody removes that file.
    write_file(fake_ / (verb + ".code"), std::to_string(code));
  }
  // Takes the signal's name as "kill -s" expects it, such as "KILL" or "TERM". It wins over any
  // exit code stored for the verb.
  void kill_with(const std::string& verb, std::string_view signal) { write_file(fake_ / (verb + ".signal"), signal); }

  // The installed unit: listed, "status" of an active or inactive unit, "cat" with this start
  // command, "is-active" to match.
  void installed(const std::string& exec_start, bool active) {
    // The answers are keyed by verb alone, so "is-active" gives the same reply for the short and
    // the full unit name.
    answer("list-unit-files", kListed);
    answer("status", active ? kStatusActive : kStatusInactive, active ? 0 : 3);
    // Just the start command is given here, so fields such as kill_mode and restart_policy stay
    // unset in a Unit read from this answer.
    answer("cat", "# /etc/systemd/system/telvo_gui.service\n[Service]\nExecStart=" + exec_start + "\n");
    answer("is-active", active ? "active\n" : "inactive\n", active ? 0 : 3);
  }
  // Leaves earlier answers for "status" and "cat" where they are. That does no harm to the
  // installer's check, which asks neither of them once the listing has shown no unit.
  void not_installed() {
    answer("list-unit-files", kNotListed, 1);
    answer("is-active", "inactive\n", 3);
  }

  // Gives the logged command lines in the order they ran, or an empty list when the fake was not
  // started since the log was last removed. Arguments are joined by single spaces, so an argument
  // that itself held a space could not be told from two.
  Lines calls() {
    Lines lines;
    std::ifstream in(fake_ / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Built from settings_ at the time of the call, so it follows a case that points the unit
  // directory somewhere else.
  fs::path unit_file() const { return settings_.unit_directory / "telvo_gui.service"; }

 protected:
  // The case's own directory in canonical form. Everything else the fixture makes lies below it,
  // so removing it cleans up the case.
  fs::path root_;
  fs::path fake_;
  std::string program_;
  fs::path exe_;
  // Handed to the installer as it stands at that moment. A case may change it freely, since
  // GoogleTest builds a new fixture for the next test.
  sd::Settings settings_;
  // The tree is in a place only root can change (see trusted_base).
  bool trusted_ = false;
  // The umask found before SetUp set its own, put back in TearDown because it would otherwise
  // carry over to later tests.
  mode_t saved_umask_ = 022;
};

// ---- Runner ---------------------------------------------------------------------------------

TEST_F(SystemdTest, ProgramComesFromTheEnvironmentOnEveryCall) {
  // The variable is looked up anew on each call, so a change takes effect without restarting
  // anything. The rest of this file depends on that, as each case points it at its own fake.
  EXPECT_EQ(sd::systemctl_path(), program_);
  ASSERT_EQ(::setenv("SYSTEMCTL_PATH", "/opt/other/systemctl", 1), 0);
  EXPECT_EQ(sd::systemctl_path(), "/opt/other/systemctl");
  // A value that is not valid UTF-8 counts as not set, and the fixed default path is used in its
  // place.
  ASSERT_EQ(::setenv("SYSTEMCTL_PATH", "/opt/\xff/systemctl", 1), 0);
  EXPECT_EQ(sd::systemctl_path(), "/usr/bin/systemctl");
  ASSERT_EQ(::unsetenv("SYSTEMCTL_PATH"), 0);
  EXPECT_EQ(sd::systemctl_path(), "/usr/bin/systemctl");
  // Nothing ran: the default is only named, never started, here.
  ASSERT_EQ(::setenv("SYSTEMCTL_PATH", program_.c_str(), 1), 0);
  // No answer was stored for "status", so the script exits 0 without printing. That is still an
  // error for a capture, and the single line in the log proves that the fake of this case was the
  // program used.
  EXPECT_EQ(sd::systemctl_capture({"status", "x"}).error().text(), "systemctl stdout empty");
  EXPECT_EQ(calls(), Lines{"status x"});
}

// The exit code is stored even for rows that end by a signal, where it must make no difference.
// The expected text is the captured output when error_kind is empty, and the error's text
// otherwise.
struct ExitCase {
  const char* name;
  std::string output;
  int code;
  const char* signal;  // nullptr: ends by its exit code
  std::optional<Kind> error_kind;
  std::string expected;  // the output, or the error's text
};

// Codes 0, 1 and 3 count as success because systemctl uses nonzero codes for ordinary answers such
// as an inactive unit. Code 4 has an error of its own and the other codes tried share a general
// one.
TEST_F(SystemdTest, CaptureMapsEveryWayOfEnding) {
  // The rows also fix the order of the checks. Code 4 with empty output still reports the missing
  // privilege, so the code is judged before the output. A signal is reported as such with or
  // without output. Invalid UTF-8 is an error even with a successful code, and the bytes C0 AF, an
  // overlong form of "/", show that the decoding is strict.
  const std::vector<ExitCase> cases = {
      {"exit 0", "out\n", 0, nullptr, std::nullopt, "out\n"},
      {"exit 1 is success", "out\n", 1, nullptr, std::nullopt, "out\n"},
      {"exit 3 is success", "inactive\n", 3, nullptr, std::nullopt, "inactive\n"},
      {"exit 4", "out\n", 4, nullptr, Kind::PermissionDenied, "Missing Priviledges or Unit not found"},
      {"exit 4 without output", "", 4, nullptr, Kind::PermissionDenied, "Missing Priviledges or Unit not found"},
      {"exit 5", "out\n", 5, nullptr, Kind::Other, "Process exited with code: 5"},
      {"exit 2", "", 2, nullptr, Kind::Other, "Process exited with code: 2"},
      {"exit 255", "out\n", 255, nullptr, Kind::Other, "Process exited with code: 255"},
      {"empty output", "", 0, nullptr, Kind::UnexpectedEof, "systemctl stdout empty"},
      {"empty output exit 3", "", 3, nullptr, Kind::UnexpectedEof, "systemctl stdout empty"},
      {"invalid utf-8", "ok \xff\xfe\n", 0, nullptr, Kind::InvalidData, "Invalid utf8 data in stdout"},
      {"overlong utf-8", "\xC0\xAF", 1, nullptr, Kind::InvalidData, "Invalid utf8 data in stdout"},
      {"killed", "out\n", 0, "KILL", Kind::Interrupted, "Process terminated by signal"},
      {"terminated", "", 4, "TERM", Kind::Interrupted, "Process terminated by signal"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    answer("status", c.output, c.code);
    std::error_code ignored;
    // The script acts on a signal file before it looks at the exit code, so one left by an earlier
    // row would decide this row's ending.
    fs::remove(fake_ / "status.signal", ignored);
    if (c.signal != nullptr) kill_with("status", c.signal);
    const auto result = sd::systemctl_capture({"status", "telvo_gui.service"});
    if (c.error_kind) {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().kind(), *c.error_kind);
      EXPECT_EQ(af::to_string(result.error()), c.expected);
    } else {
      ASSERT_TRUE(result.has_value()) << af::to_string(result.error());
      EXPECT_EQ(*result, c.expected);
    }
  }
  // One logged call per row shows that a failed capture is not tried again.
  EXPECT_EQ(calls(), Lines(cases.size(), "status telvo_gui.service"));
}

// Both failures happen before the program runs, so the error carries the system's errno and a kind
// derived from it. This differs from a program that ran and ended badly, which has no errno to
// report.
TEST_F(SystemdTest, ProgramThatCannotStartIsTheSystemsError) {
  struct Case {
    const char* name;
    std::string program;
    int os_error;
    Kind kind;
  };
  const fs::path not_executable = root_ / "plain";
  write_file(not_executable, "#!/bin/sh\nexit 0\n");
  // Without any execute bit the start is refused with EACCES even for root, so this row gives the
  // same result for whoever runs the tests.
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  const std::vector<Case> cases = {
      {"missing", (root_ / "no" / "systemctl").string(), ENOENT, Kind::NotFound},
      {"not executable", not_executable.string(), EACCES, Kind::PermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::setenv("SYSTEMCTL_PATH", c.program.c_str(), 1), 0);
    const auto captured = sd::systemctl_capture({"status", "telvo_gui.service"});
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(captured.error().os_error(), c.os_error);
    EXPECT_EQ(captured.error().kind(), c.kind);
    // The commands and queries share this behaviour: a program that cannot be started is an error
    // in the result, not a strange exit status or a plain "false".
    const auto started = sd::start("telvo_gui.service");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().os_error(), c.os_error);
    EXPECT_FALSE(sd::exists("telvo_gui.service").has_value());
    EXPECT_FALSE(sd::is_active("telvo_gui.service").has_value());
    EXPECT_FALSE(sd::daemon_reload().has_value());
  }
}

TEST_F(SystemdTest, ChildGetsInheritedStdinDiscardedStderrAndNoneOfOurDescriptors) {
  // The pipe takes the lowest free numbers; learn them before it is made.
  const int probe = ::dup(0);
  // dup() gives the lowest free number. If 5 and 6 are free, the two probes get them and give them
  // back, and the pipe that the capture makes next takes 5 and 6 in turn. Nothing may open or
  // close a descriptor between here and the capture, or the script would be told the wrong
  // numbers.
  ASSERT_GE(probe, 0);
  const int second = ::dup(0);
  ASSERT_GE(second, 0);
  ::close(second);
  ::close(probe);
  // The script looks for both numbers among its own open descriptors and prints "leaked N" for one
  // that it finds, so an inherited pipe end would add a line to the output and break the
  // comparison below.
  const auto output = sd::systemctl_capture({"probe", std::to_string(probe), std::to_string(second)});
  ASSERT_TRUE(output.has_value()) << af::to_string(output.error());
  const std::string own_stdin = fs::read_symlink("/proc/self/fd/0").string();
  // The first line is where the script's stdin leads, which must be the same place as ours. The
  // second shows that stderr goes to /dev/null, and the text "noise" written there must not turn
  // up in the captured output.
  EXPECT_EQ(*output, own_stdin + "\n/dev/null\n");
}

// These commands hand back the raw wait status and leave its meaning to the caller. An error in
// the result would mean that the program could not be started or waited for, so code 4, an error
// for a capture, is an ordinary value here.
TEST_F(SystemdTest, CommandsReturnTheExitStatusWhateverItsCode) {
  struct Case {
    const char* name;
    std::function<sd::Result<int>()> run;
    std::string verb;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"start", [] { return sd::start("telvo_gui.service"); }, "start", "start telvo_gui.service"},
      {"reload", [] { return sd::reload("telvo_gui.service"); }, "reload", "reload telvo_gui.service"},
      {"enable", [] { return sd::enable("telvo_gui.service"); }, "enable", "enable telvo_gui.service"},
      {"daemon-reload", [] { return sd::daemon_reload(); }, "daemon-reload", "daemon-reload"},
  };
  Lines expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 100000 bytes printed in each round exceed the usual 65536-byte capacity of a Linux pipe.
    // With stdout on a pipe that nobody drains, the script would block and the wait would not end.
    for (const int code : {0, 1, 4, 6}) {
      // Output nobody reads must not make the command fail.
      answer(c.verb, std::string(100000, 'x'), code);
      const auto status = c.run();
      ASSERT_TRUE(status.has_value()) << af::to_string(status.error());
      // The value has to be taken apart with the wait macros. Exit code 1, for example, is stored
      // as 256 on Linux, so comparing the status itself with the code would fail.
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), code);
      expected.push_back(c.call);
    }
    // Comes after the exit codes because the signal file stays in place for the verb. The rows use
    // different verbs, so it does not reach the next row.
    kill_with(c.verb, "KILL");
    const auto status = c.run();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    expected.push_back(c.call);
  }
  EXPECT_EQ(calls(), expected);
}

// The window's start of the unit: a refusal (polkit's, for a user who may not) is an error that
// says what systemctl said; success is exit code 0 alone.
TEST_F(SystemdTest, ACheckedStartReportsTheRefusalWithSystemctlsWords) {
  // Empty output is fine here, unlike for a capture: the exit code alone decides about success.
  answer("start", "");
  EXPECT_TRUE(sd::start_checked("telvo_gui.service").has_value());
  answer("start", "", 1);
  // answer() has no way to store stderr, so the file the script copies there is written directly.
  // It remains in place for the killed start further down.
  write_file(fake_ / "start.err", "Failed to start telvo_gui.service: Interactive authentication required.\n"
                                  "See system logs and 'systemctl status telvo_gui.service' for details.\n");
  const auto refused = sd::start_checked("telvo_gui.service");
  ASSERT_FALSE(refused.has_value());
  // The two lines of stderr are joined by a space and the final line feed is dropped, which makes
  // the message fit on one line. The exit code comes first, so the text still says something when
  // systemctl printed nothing.
  EXPECT_EQ(af::to_string(refused.error()),
            "exited with code 1: Failed to start telvo_gui.service: Interactive authentication required. "
            "See system logs and 'systemctl status telvo_gui.service' for details.");
  kill_with("start", "KILL");
  const auto killed = sd::start_checked("telvo_gui.service");
  ASSERT_FALSE(killed.has_value());
  // The beginning alone is compared, because the script prints the stored stderr before it kills
  // itself and those words may follow the signal's number.
  EXPECT_EQ(af::to_string(killed.error()).rfind("ended by signal 9", 0), 0u) << af::to_string(killed.error());
  EXPECT_EQ(calls(), Lines(3, "start telvo_gui.service"));
}

// Everything but the single word "active" is false, including "activating". Errors of the
// underlying capture are passed on, so callers can tell an inactive unit from an answer that could
// not be had.
TEST_F(SystemdTest, IsActiveIsExactlyActive) {
  struct Case {
    std::string output;
    int code;
    std::optional<bool> expected;  // nullopt: an error
  };
  // White space after the word is ignored but not before it: "active \t\r\n" is true and "
  // active\n" is false. Output "active" with exit code 4 is an error, because the capture fails
  // before the text is looked at.
  const std::vector<Case> cases = {
      {"active\n", 0, true},    {"active \t\r\n", 0, true},    {"active", 0, true},
      {"inactive\n", 3, false}, {"failed\n", 3, false},        {"activating\n", 3, false},
      {" active\n", 0, false},  {"active\n", 4, std::nullopt}, {"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.output << "\" exit " << c.code);
    answer("is-active", c.output, c.code);
    const auto result = sd::is_active("telvo_gui.service");
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << af::to_string(result.error());
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
  EXPECT_EQ(calls(), Lines(cases.size(), "is-active telvo_gui.service"));
}

// The answer rests on a row between the header and the count, not on the exit code, since an empty
// listing may come with code 0 or 1. Empty output and code 4 are errors rather than "false", which
// matters to Unit::from_systemctl: it stops at a "false" but goes on after an error.
TEST_F(SystemdTest, ExistsWhenAUnitRowIsListed) {
  struct Case {
    const char* name;
    std::string output;
    int code;
    std::optional<bool> expected;
  };
  // Line ends may be CRLF, where a line holding just "\r" must still count as blank. A last row
  // without a line feed counts too, and a lone count line is not a unit.
  const std::vector<Case> cases = {
      {"listed", kListed, 0, true},
      {"not listed, exit 1", kNotListed, 1, false},
      {"not listed, exit 0", kNotListed, 0, false},
      {"listed with CRLF",
       "UNIT FILE STATE PRESET\r\ntelvo_gui.service enabled enabled\r\n\r\n1 unit files listed.\r\n", 0, true},
      {"no closing line feed", "UNIT FILE STATE PRESET\ntelvo_gui.service enabled enabled", 0, true},
      {"only the count", "0 unit files listed.\n", 0, false},
      {"empty", "", 0, std::nullopt},
      {"refused", kListed, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("list-unit-files", c.output, c.code);
    const auto result = sd::exists("telvo_gui.service");
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << af::to_string(result.error());
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
  EXPECT_EQ(calls(), Lines(cases.size(), "list-unit-files telvo_gui.service"));
}

// ---- Doc ----------------------------------------------------------------------------------------

TEST(DocTest, FromStr) {
  struct Case {
    std::string text;
    std::optional<Doc> doc;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"man:systemd.unit(5)", Doc::man("systemd.unit"), ""},
      {"man:telvo_gui", Doc::man("telvo_gui"), ""},
      {"man: spaced (1)", Doc::man(" spaced "), ""},
      {"man:", Doc::man(""), ""},
      {"https://example.org/telvo/docs", Doc::url("https://example.org/telvo/docs"), ""},
      {"http: //example.org/ \t", Doc::url("http://example.org/"), ""},
      {"https://example.org:8443/docs", std::nullopt, "malformed doc descriptor"},
      {"man:a:b", std::nullopt, "malformed doc descriptor"},
      {"no colon", std::nullopt, "malformed doc descriptor"},
      {"", std::nullopt, "malformed doc descriptor"},
      {"info:telvo", std::nullopt, "unknown type of doc"},
      {"HTTPS://example.org", std::nullopt, "unknown type of doc"},
      {" man:x(1)", std::nullopt, "unknown type of doc"},
      {":x", std::nullopt, "unknown type of doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = Doc::from_str(c.text);
    if (c.doc) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, *c.doc) << sd::debug_string(*result);
    } else {
      ASSERT_FALSE(result.has_value()) << sd::debug_string(*result);
      EXPECT_EQ(result.error().kind(), Kind::InvalidData);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// ---- Unit ----------------------------------------------------------------------------------------

TEST(UnitDebugTest, NamesEveryFieldAndVariant) {
  // The defaults matter beyond this printout. The reader leaves a field alone when its row is
  // absent or unusable, so Service, Masked and Disabled are also what a Unit reports when "status"
  // did not say otherwise.
  Unit unit;
  EXPECT_EQ(sd::debug_string(unit),
            "Unit { name: \"\", utype: Service, description: None, state: Masked, auto_start: Disabled, "
            "active: false, preset: false, script: \"\", restart_policy: None, kill_mode: None, process: None, "
            "pid: None, tasks: None, cpu: None, memory: None, mounted: None, mountpoint: None, docs: None, "
            "wants: None, wanted_by: None, also: None, before: None, after: None, exec_start: None, "
            "exec_reload: None, transient: false }");

  unit.name = "telvo_gui";
  unit.utype = Type::AutoMount;
  unit.description = "Telvo \"Gui\"";
  unit.state = State::Loaded;
  unit.auto_start = AutoStartStatus::EnabledRuntime;
  unit.active = true;
  unit.preset = true;
  unit.script = "/etc/systemd/system/telvo_gui.service";
  unit.restart_policy = "always";
  unit.kill_mode = "process";
  unit.process = "telvo_gui";
  unit.pid = 787;
  unit.tasks = 6;
  unit.cpu = "1.204s";
  unit.memory = "3.1M";
  unit.mounted = "/dev/sdb1";
  unit.mountpoint = "/mnt/data";
  unit.docs = std::vector<Doc>{Doc::man("telvo_gui"), Doc::url("https://example.org/")};
  unit.wants = Lines{"network-online.target"};
  unit.wanted_by = Lines{"default.target", "multi-user.target"};
  // An empty list must print as Some([]), which keeps it apart from a list that was never filled
  // and prints as None.
  unit.also = Lines{};
  unit.before = Lines{"a.service"};
  unit.after = Lines{"network.target"};
  unit.exec_start = "/usr/bin/telvo_gui Helper";
  unit.exec_reload = "/bin/kill -HUP $MAINPID";
  unit.transient = true;
  const std::string expected =
      "Unit { name: \"telvo_gui\", utype: AutoMount, description: Some(\"Telvo \\\"Gui\\\"\"), state: Loaded, "
      "auto_start: EnabledRuntime, active: true, preset: true, script: \"/etc/systemd/system/telvo_gui.service\", "
      "restart_policy: Some(\"always\"), kill_mode: Some(\"process\"), process: Some(\"telvo_gui\"), "
      "pid: Some(787), tasks: Some(6), cpu: Some(\"1.204s\"), memory: Some(\"3.1M\"), mounted: Some(\"/dev/sdb1\"), "
      "mountpoint: Some(\"/mnt/data\"), docs: Some([Man(\"telvo_gui\"), Url(\"https://example.org/\")]), "
      "wants: Some([\"network-online.target\"]), wanted_by: Some([\"default.target\", \"multi-user.target\"]), "
      "also: Some([]), before: Some([\"a.service\"]), after: Some([\"network.target\"]), "
      "exec_start: Some(\"/usr/bin/telvo_gui Helper\"), exec_reload: Some(\"/bin/kill -HUP $MAINPID\"), "
      "transient: true }";
  EXPECT_EQ(sd::debug_string(unit), expected);
  // The {:?} format has to give the same text as debug_string(), as the installer's check logs the
  // unit after the prefix "unit:" and a later case looks for that record.
  EXPECT_EQ(fmt::format("unit:{:?}", unit), "unit:" + expected);
}

// The tables are written out by hand, so a new enumerator goes unchecked until it gets a row here.
// The names are part of the debug text, and changing one changes the log.
TEST(UnitDebugTest, VariantNames) {
  const std::vector<std::pair<Type, std::string_view>> types = {
      {Type::AutoMount, "AutoMount"}, {Type::Mount, "Mount"},   {Type::Service, "Service"},
      {Type::Scope, "Scope"},         {Type::Socket, "Socket"}, {Type::Slice, "Slice"},
      {Type::Timer, "Timer"},         {Type::Path, "Path"},     {Type::Target, "Target"},
  };
  for (const auto& [type, name] : types) EXPECT_EQ(sd::variant_name(type), name);
  const std::vector<std::pair<AutoStartStatus, std::string_view>> statuses = {
      {AutoStartStatus::Static, "Static"},
      {AutoStartStatus::Enabled, "Enabled"},
      {AutoStartStatus::EnabledRuntime, "EnabledRuntime"},
      {AutoStartStatus::Disabled, "Disabled"},
      {AutoStartStatus::Generated, "Generated"},
      {AutoStartStatus::Indirect, "Indirect"},
      {AutoStartStatus::Transient, "Transient"},
  };
  for (const auto& [status, name] : statuses) EXPECT_EQ(sd::variant_name(status), name);
  EXPECT_EQ(sd::variant_name(State::Masked), "Masked");
  EXPECT_EQ(sd::variant_name(State::Loaded), "Loaded");
}

// The fields that the active unit's "status" fills.
Unit active_unit() {
  // The field `active` stays false although the text says "active (running)", because it is filled
  // from the separate "is-active" query. The "Tasks:" row likewise leaves `tasks` unset. Cases
  // that answer more queries add their fields to this base.
  Unit unit;
  unit.name = "telvo_gui";
  unit.description = "Telvo Gui";
  unit.state = State::Loaded;
  unit.auto_start = AutoStartStatus::Enabled;
  unit.preset = true;
  unit.script = "/etc/systemd/system/telvo_gui.service";
  unit.process = "telvo_gui";
  unit.pid = 787;
  unit.cpu = "1.204s";
  unit.memory = "3.1M";
  return unit;
}

// A "status" output with this first line and these further lines.
std::string status_text(std::string_view first, const Lines& rest) {
  // Ends each line with a line feed, the first one included, so an empty list gives a status of a
  // single line.
  std::string text(first);
  text += '\n';
  for (const std::string& line : rest) text += line + "\n";
  return text;
}

std::string with_loaded(std::string_view rest) {
  // The "Active:" row follows so that reading has to go on after "Loaded:". It must leave no trace
  // in the Unit, since the cases using this text expect `active` to be false.
  return status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui",
                     {"     Loaded: " + std::string(rest), "     Active: active (running)"});
}

// The unit that with_loaded() reads to before its "Loaded:" line.
Unit titled() {
  // State remains Masked and the script path empty here. It is also the full expectation for units
  // that are masked, not found, or loaded without the parentheses that hold path and start mode.
  Unit unit;
  unit.name = "telvo_gui";
  unit.description = "Telvo Gui";
  return unit;
}

// The code is the exit code of the "status" call alone. The expected Unit comes from a function,
// so plain helpers such as titled() and lambdas that adjust a base can stand in the same column.
struct StatusCase {
  const char* name;
  std::string status;
  int code;
  std::function<Unit()> expected;
};

TEST_F(SystemdTest, FromSystemctlReadsStatus) {
  // Left open after the first semicolon; each row adds the start mode, the preset if there is one,
  // and the closing parenthesis. "enabled; preset: enabled)" thus gives a complete line with three
  // parts: path, start mode, preset.
  const std::string loaded = "loaded (/etc/systemd/system/telvo_gui.service; ";
  // The inner lambda outlives this call, so it must capture the arguments by copy. A part that is
  // absent or unknown falls back to the default: "static)" leaves preset false, and "alias" leaves
  // the start mode Disabled while the preset after it is still read.
  const auto loaded_as = [](AutoStartStatus status, bool preset) {
    return [=] {
      Unit unit = titled();
      unit.state = State::Loaded;
      unit.script = "/etc/systemd/system/telvo_gui.service";
      unit.auto_start = status;
      unit.preset = preset;
      return unit;
    };
  };
  // Pid and process name are taken as a pair. "787" without a name sets neither, while "abc (x)"
  // gives pid 0 and "x". The number 18446744073709551616 is 2^64, one more than 64 bits can hold,
  // and becomes 0 as well. In "12 (sh (x))" all parentheses are dropped, which leaves "sh x".
  const auto with_pid = [](std::optional<std::uint64_t> pid, std::optional<std::string> process) {
    return [=] {
      Unit unit = titled();
      unit.pid = pid;
      unit.process = process;
      return unit;
    };
  };
  // Each row isolates one rule of the status reader. The first character of the line is a state
  // mark of two or three bytes in UTF-8, and the name after it must come out the same for both
  // lengths.
  const std::vector<StatusCase> cases = {
      {"active unit", kStatusActive, 0, active_unit},
      {"inactive unit, exit 3", kStatusInactive, 3,
       [] {
         // Begins with the active unit and takes away what a stopped one does not show. The CPU
         // time has to go too, although a journal line at the end of that text mentions "1.204s
         // CPU time": log lines must not be read as fields.
         Unit unit = active_unit();
         unit.auto_start = AutoStartStatus::Disabled;
         unit.process.reset();
         unit.pid.reset();
         unit.cpu.reset();
         unit.memory.reset();
         return unit;
       }},
      {"failed unit mark", status_text("\xC3\x97 telvo_gui.service - Telvo Gui", {}), 3, titled},
      {"docs", kStatusDocs, 0,
       [] {
         Unit unit;
         unit.name = "telvo_docs";
         unit.description = "Telvo documentation server";
         unit.state = State::Loaded;
         unit.auto_start = AutoStartStatus::Enabled;
         unit.preset = true;
         unit.script = "/lib/systemd/system/telvo_docs.service";
         // The first document comes from the "Docs:" row and the others from the continuation
         // lines, in the order shown. The section numbers in parentheses are not kept.
         unit.docs = std::vector<Doc>{Doc::man("telvo_docs"), Doc::man("systemd.unit"),
                                      Doc::url("https://example.org/telvo/docs")};
         unit.process = "telvo_docs";
         unit.pid = 530;
         unit.memory = "6.2M";
         unit.cpu = "61ms";
         return unit;
       }},
      {"docs line that is no doc is passed over",
       status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui",
                   {"       Docs: info:telvo", "             https://a.example:8443/", "             man:x(1)"}),
       0,
       [] {
         // Neither an unknown type on the "Docs:" row itself nor a URL with a port on the next
         // line ends the list. The reader steps over both and still takes the third.
         Unit unit = titled();
         unit.docs = std::vector<Doc>{Doc::man("x")};
         return unit;
       }},
      {"rows still count after docs",
       status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui",
                   {"       Docs: man:telvo_gui(8)", "   Main PID: 787 (telvo_gui)", "     Memory: 3.1M "}),
       0,
       [] {
         // "Main PID:" and "Memory:" also hold a colon, but they are rows of their own and not
         // documents. The list must not swallow them, and the trailing space after the memory size
         // is dropped.
         Unit unit = titled();
         unit.docs = std::vector<Doc>{Doc::man("telvo_gui")};
         unit.pid = 787;
         unit.process = "telvo_gui";
         unit.memory = "3.1M";
         return unit;
       }},
      {"docs not yet started", status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui", {"man:telvo_gui(8)"}), 0,
       titled},
      {"preset enabled", with_loaded(loaded + "enabled; preset: enabled)"), 0,
       loaded_as(AutoStartStatus::Enabled, true)},
      {"vendor preset enabled", with_loaded(loaded + "enabled; vendor preset: enabled)"), 0,
       loaded_as(AutoStartStatus::Enabled, true)},
      {"preset disabled", with_loaded(loaded + "enabled; preset: disabled)"), 0,
       loaded_as(AutoStartStatus::Enabled, false)},
      {"no preset", with_loaded(loaded + "static)"), 0, loaded_as(AutoStartStatus::Static, false)},
      {"enabled-runtime", with_loaded(loaded + " enabled-runtime ; preset: enabled)"), 0,
       loaded_as(AutoStartStatus::EnabledRuntime, true)},
      {"generated", with_loaded(loaded + "generated)"), 0, loaded_as(AutoStartStatus::Generated, false)},
      {"indirect", with_loaded(loaded + "indirect; preset: enabled)"), 0, loaded_as(AutoStartStatus::Indirect, true)},
      {"transient", with_loaded(loaded + "transient; preset: enabled)"), 0,
       loaded_as(AutoStartStatus::Transient, true)},
      {"unknown auto start", with_loaded(loaded + "alias; preset: enabled)"), 0,
       loaded_as(AutoStartStatus::Disabled, true)},
      {"masked", with_loaded("masked (Reason: Unit telvo_gui.service is masked.)"), 3, titled},
      {"not-found", with_loaded("not-found (Reason: Unit telvo_gui.service not found.)"), 3, titled},
      {"loaded without parentheses", with_loaded("loaded"), 0, titled},
      {"main pid", status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui", {"   Main PID: 787 (telvo_gui)"}), 0,
       with_pid(787, "telvo_gui")},
      {"main pid not a number", status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui", {"   Main PID: abc (x)"}), 0,
       with_pid(0, "x")},
      {"main pid without a name", status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui", {"   Main PID: 787"}), 0,
       with_pid(std::nullopt, std::nullopt)},
      {"main pid too large",
       status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui", {"   Main PID: 18446744073709551616 (big)"}), 0,
       with_pid(0, "big")},
      {"control pid", status_text("\xE2\x97\x8F telvo_gui.service - Telvo Gui", {"  Cntrl PID: 12 (sh (x))"}), 0,
       with_pid(12, "sh x")},
      {"transient yes", status_text("\xE2\x97\x8F run-u7.scope", {"  Transient: yes"}), 0,
       [] {
         // The suffix after the dot selects the type and is cut from the name. With nothing after
         // the name, the description stays unset instead of becoming an empty string.
         Unit unit;
         unit.name = "run-u7";
         unit.utype = Type::Scope;
         unit.transient = true;
         return unit;
       }},
      {"transient no", status_text("\xE2\x97\x8F run-u7.scope", {"  Transient: no"}), 0,
       [] {
         Unit unit;
         unit.name = "run-u7";
         unit.utype = Type::Scope;
         return unit;
       }},
      {"mount",
       status_text("\xE2\x97\x8F mnt-data.mount - /mnt/data",
                   {"      Where: /mnt/data", "       What: /dev/sdb1", "      Tasks: 0 (limit: 4644)"}),
       0,
       [] {
         // "What:" is the thing mounted and "Where:" the place. The two must not be swapped, and
         // the description is the same path as the mount point by coincidence of this text.
         Unit unit;
         unit.name = "mnt-data";
         unit.utype = Type::Mount;
         unit.description = "/mnt/data";
         unit.mounted = "/dev/sdb1";
         unit.mountpoint = "/mnt/data";
         return unit;
       }},
      {"description words joined by one space", status_text("\xE2\x97\x8F a.b.timer - Daily \t  cleanup  ", {}), 0,
       [] {
         Unit unit;
         // The name is split at its last dot, so "a.b.timer" gives the name "a.b" and the type
         // Timer. Runs of spaces and tabs in the description shrink to one space and those at the
         // end disappear.
         unit.name = "a.b";
         unit.utype = Type::Timer;
         unit.description = "Daily cleanup";
         return unit;
       }},
      {"no description", status_text("\xE2\x97\x8F telvo.socket", {}), 0,
       [] {
         Unit unit;
         unit.name = "telvo";
         unit.utype = Type::Socket;
         return unit;
       }},
      {"no hyphen", status_text("\xE2\x97\x8F telvo.slice Telvo", {}), 0,
       [] {
         // Words after the name count as a description when a hyphen stands between them, and
         // "Telvo" here has none in front.
         Unit unit;
         unit.name = "telvo";
         unit.utype = Type::Slice;
         return unit;
       }},
      {"unknown suffix", status_text("\xE2\x97\x8F telvo.device - X", {}), 0,
       [] {
         // A suffix without a matching type is still removed from the name, and the type stays at
         // its default, Service.
         Unit unit;
         unit.name = "telvo";
         unit.description = "X";
         return unit;
       }},
      {"CRLF", "\xE2\x97\x8F telvo_gui.path - P\r\n     CPU: 5ms\r\n", 0,
       [] {
         // A carriage return kept at the end of a line would show up in the description "P" and in
         // the CPU time "5ms", so both prove that it is removed.
         Unit unit;
         unit.name = "telvo_gui";
         unit.utype = Type::Path;
         unit.description = "P";
         unit.cpu = "5ms";
         return unit;
       }},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    answer("list-unit-files", kListed);
    answer("status", c.status, c.code);
    // Empty output makes this query fail, and the reader goes on without it. Together with the
    // "inactive" answer next, this leaves "status" as the single source of the fields compared
    // below.
    answer("cat", "", 1);
    answer("is-active", "inactive\n", 3);
    const auto unit = Unit::from_systemctl("telvo_gui.service");
    ASSERT_TRUE(unit.has_value()) << af::to_string(unit.error());
    EXPECT_EQ(*unit, c.expected());
  }
}

// The first two queries use the name the caller gave. The last two use the name from the first
// line of "status" without its suffix, which systemctl completes to ".service" by itself. "status"
// therefore has to come before them.
TEST_F(SystemdTest, FromSystemctlRunsItsQueriesInOrderWithTheShortName) {
  answer("list-unit-files", kListed);
  answer("status", kStatusActive);
  answer("cat", kCat);
  answer("is-active", "active\n");
  const auto unit = Unit::from_systemctl("telvo_gui.service");
  ASSERT_TRUE(unit.has_value()) << af::to_string(unit.error());
  // Shows which query fills what: the base comes from "status", `active` from "is-active" and the
  // rest from "cat".
  Unit expected = active_unit();
  expected.active = true;
  expected.kill_mode = "process";
  expected.restart_policy = "always";
  expected.exec_start = "/usr/local/bin/telvo_gui Helper";
  expected.wanted_by = Lines{"default.target"};
  EXPECT_EQ(*unit, expected);
  EXPECT_EQ(calls(), (Lines{"list-unit-files telvo_gui.service", "status telvo_gui.service", "cat telvo_gui",
                            "is-active telvo_gui"}));
}

TEST_F(SystemdTest, FromSystemctlReadsCat) {
  struct Case {
    const char* name;
    std::string cat;
    std::function<void(Unit&)> expect;
  };
  // Single values are replaced by a later line, while list values collect one entry per line. A
  // line is split at its first "=" and neither side is trimmed, so "ExecStart = /a" has the key
  // "ExecStart " and is passed over, and "Restart= on-failure " keeps both spaces in its value.
  const std::vector<Case> cases = {
      {"two ExecStart keep the second", "ExecStart=/a Helper\nExecStart=/b Helper\n",
       [](Unit& u) { u.exec_start = "/b Helper"; }},
      {"value holding =", "ExecStart=/usr/bin/env A=B /b\nExecReload=/bin/kill -s HUP $MAINPID\n",
       [](Unit& u) {
         // The value holds another "=", which must stay in it: the command is all of "/usr/bin/env
         // A=B /b", not just the part up to "A".
         u.exec_start = "/usr/bin/env A=B /b";
         u.exec_reload = "/bin/kill -s HUP $MAINPID";
       }},
      {"keys and values not trimmed", "ExecStart = /a\n Restart=always\nRestart= on-failure \n",
       [](Unit& u) { u.restart_policy = " on-failure "; }},
      {"lists in line order, drop-ins too",
       "# /etc/systemd/system/telvo_gui.service\n[Unit]\nWants=a.service\nAfter=network.target\n"
       "Before=b.target\n[Install]\nWantedBy=default.target\nAlso=c.socket\n"
       "# /etc/systemd/system/telvo_gui.service.d/override.conf\n[Unit]\nWants=d.service\nAfter=\n"
       "WantedBy=multi-user.target\nKillMode=mixed\n",
       [](Unit& u) {
         // Section headers and the comment lines between the files play no part, so WantedBy
         // counts even where it follows [Unit]. The line "After=" adds an empty entry to the list.
         // The order is that of the lines, main file first and then the drop-in.
         u.wants = Lines{"a.service", "d.service"};
         u.after = Lines{"network.target", ""};
         u.before = Lines{"b.target"};
         u.wanted_by = Lines{"default.target", "multi-user.target"};
         u.also = Lines{"c.socket"};
         u.kill_mode = "mixed";
       }},
      {"CRLF and lines without =", "[Service]\r\nExecStart=/a Helper\r\nnothing here\r\n",
       [](Unit& u) { u.exec_start = "/a Helper"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("list-unit-files", kListed);
    answer("status", kStatusInactive, 3);
    answer("cat", c.cat);
    answer("is-active", "inactive\n", 3);
    const auto unit = Unit::from_systemctl("telvo_gui.service");
    ASSERT_TRUE(unit.has_value()) << af::to_string(unit.error());
    // The fields that the inactive status text gives. What is left at its default here, such as
    // the Disabled start mode, agrees with that text too.
    Unit expected;
    expected.name = "telvo_gui";
    expected.description = "Telvo Gui";
    expected.state = State::Loaded;
    expected.preset = true;
    expected.script = "/etc/systemd/system/telvo_gui.service";
    c.expect(expected);
    EXPECT_EQ(*unit, expected);
  }
}

// A failing "list-unit-files" or "cat" is put up with, while "status" and "is-active" are
// indispensable and end the reading with their own error. A listing that works and shows no unit
// is a definite answer and ends it as NotFound before anything else is asked.
TEST_F(SystemdTest, FromSystemctlFailures) {
  struct Case {
    const char* name;
    std::function<void(SystemdTest&)> arrange;
    std::optional<Kind> kind;  // nullopt: a Unit
    std::string text;
    Lines calls;
  };
  // A complete set of good answers. The rows below call this first and then spoil a single answer,
  // so the error they see can come from nothing else.
  const auto listed_inactive = [](SystemdTest& t) {
    t.answer("list-unit-files", kListed);
    t.answer("status", kStatusInactive, 3);
    t.answer("cat", kCat);
    t.answer("is-active", "inactive\n", 3);
  };
  const Lines all = {"list-unit-files telvo_gui.service", "status telvo_gui.service", "cat telvo_gui",
                     "is-active telvo_gui"};
  const std::vector<Case> cases = {
      {"not listed",
       [](SystemdTest& t) {
         // The answer for "status" is given although it should not be needed: the expected calls
         // show that it was not asked for.
         t.answer("list-unit-files", kNotListed, 1);
         t.answer("status", kStatusInactive, 3);
       },
       Kind::NotFound,
       "Unit or service \"telvo_gui.service\" does not exist",
       {"list-unit-files telvo_gui.service"}},
      {"listing fails: goes on",
       [&](SystemdTest& t) {
         listed_inactive(t);
         t.answer("list-unit-files", "", 5);
       },
       std::nullopt, "", all},
      {"cat fails: goes on",
       [&](SystemdTest& t) {
         listed_inactive(t);
         t.answer("cat", "", 1);
       },
       std::nullopt, "", all},
      {"status refused",
       [&](SystemdTest& t) {
         listed_inactive(t);
         t.answer("status", "", 4);
       },
       Kind::PermissionDenied,
       "Missing Priviledges or Unit not found",
       {"list-unit-files telvo_gui.service", "status telvo_gui.service"}},
      {"status killed",
       [&](SystemdTest& t) {
         listed_inactive(t);
         t.kill_with("status", "KILL");
       },
       Kind::Interrupted,
       "Process terminated by signal",
       {"list-unit-files telvo_gui.service", "status telvo_gui.service"}},
      {"is-active refused",
       [&](SystemdTest& t) {
         listed_inactive(t);
         t.answer("is-active", "", 4);
       },
       Kind::PermissionDenied, "Missing Priviledges or Unit not found", all},
      {"first line too short",
       [&](SystemdTest& t) {
         listed_inactive(t);
         // The first line is judged before any other row, so a usable "Loaded:" line after it does
         // not rescue the answer. The reading stops there and neither "cat" nor "is-active" is
         // run.
         t.answer("status", "ab\n     Loaded: masked\n", 3);
       },
       Kind::InvalidData,
       "no unit name in systemctl status",
       {"list-unit-files telvo_gui.service", "status telvo_gui.service"}},
      {"blank status",
       [&](SystemdTest& t) {
         listed_inactive(t);
         t.answer("status", "\n\n", 0);
       },
       Kind::InvalidData,
       "no unit name in systemctl status",
       {"list-unit-files telvo_gui.service", "status telvo_gui.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ordinary answers are overwritten by the next row, but signal files are not. Without this,
    // the row that kills "status" would also decide the outcome of those after it.
    for (const char* verb : {"list-unit-files", "status", "cat", "is-active"}) {
      std::error_code ignored;
      fs::remove(fake_ / (std::string(verb) + ".signal"), ignored);
    }
    // Starts the log afresh, since the calls are compared per row. Removing a file that does not
    // exist yet is no error.
    fs::remove(fake_ / "calls");
    c.arrange(*this);
    const auto unit = Unit::from_systemctl("telvo_gui.service");
    if (c.kind) {
      ASSERT_FALSE(unit.has_value()) << sd::debug_string(*unit);
      EXPECT_EQ(unit.error().kind(), *c.kind);
      EXPECT_EQ(af::to_string(unit.error()), c.text);
    } else {
      ASSERT_TRUE(unit.has_value()) << af::to_string(unit.error());
      EXPECT_EQ(unit->name, "telvo_gui");
    }
    EXPECT_EQ(calls(), c.calls);
  }
}

// ---- Installer -----------------------------------------------------------------------------

TEST(ExecWordTest, QuotesWhatSystemdWouldReadOtherwise) {
  // The word must come out of systemd's own parser as the original path. Percent signs and dollars
  // are doubled because systemd expands both in a start command, and control characters become \x
  // escapes: "/opt/a\tb" turns into "/opt/a\x09b" within quotes. A path made of plain characters
  // stays unquoted, and an empty one still gives a word, a pair of quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/telvo_gui", "/usr/bin/telvo_gui"},
      {"/opt/telvo-1.2_x/bin/telvo_gui", "/opt/telvo-1.2_x/bin/telvo_gui"},
      {"/opt/my app/telvo_gui", "\"/opt/my app/telvo_gui\""},
      {"/opt/a\tb", "\"/opt/a\\x09b\""},
      {"/opt/a\nb", "\"/opt/a\\x0ab\""},
      {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\b\""},
      {"/opt/a'b", "\"/opt/a'b\""},
      {"/opt/a;b", "\"/opt/a;b\""},
      {"/opt/100%/t", "\"/opt/100%%/t\""},
      {"/opt/$HOME/t", "\"/opt/$$HOME/t\""},
      {"", "\"\""},
  };
  for (const auto& [path, word] : cases) EXPECT_EQ(sd::exec_word(path), word) << path;
}

// The unit file and the comparison with an installed one both depend on one spelling per
// executable, so dots, double slashes and links must all lead to the same text.
TEST_F(SystemdTest, CanonicalExecutable) {
  fs::create_directories(root_ / "opt" / "app");
  fs::create_symlink(exe_, root_ / "opt" / "app" / "link");
  const std::string exe = exe_.string();
  // Paths that exist are resolved completely. For others the function cannot follow links and
  // returns no error, it merely tidies the text; a relative path then stays relative.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {exe, exe},
      {(root_ / "bin" / "." / "telvo_gui").string(), exe},
      {(root_ / "opt" / ".." / "bin" / "telvo_gui").string(), exe},
      {(root_ / "opt" / "app" / "link").string(), exe},
      {root_.string() + "//bin/./telvo_gui", exe},
      // Cannot be resolved: only the "./" go.
      {"/nonexistent-telvo/app/./bin/./telvo_gui", "/nonexistent-telvo/app/bin/telvo_gui"},
      {"./telvo_gui-nonexistent", "telvo_gui-nonexistent"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(sd::canonical_executable(given), expected) << given;
}

TEST_F(SystemdTest, CheckUnitAnswers) {
  // The expected pair says first whether the installed unit runs the given executable and second
  // whether the unit is active. The records are pieces of log text that must appear; an empty list
  // checks nothing about them.
  struct Case {
    const char* name;
    std::function<void(SystemdTest&)> arrange;
    std::string path;  // "" for the executable
    UnitCheck expected;
    std::vector<std::string> records;
  };
  const std::string exe = exe_.string();
  const fs::path spaced = root_ / "my app" / "telvo_gui";
  fs::create_directories(spaced.parent_path());
  write_file(spaced, "");
  // The two answers are found independently. When "status" is refused the Unit cannot be read and
  // the first is false, yet the second is still true because "is-active" is asked separately with
  // the full name. The quoted row shows that a path with a space is recognised in the quoted form
  // in which the installer writes it.
  const std::vector<Case> cases = {
      {"names us, active",
       [&](SystemdTest& t) { t.installed(exe + " Helper", true); },
       exe,
       {true, true},
       {"unit:Unit { name: \"telvo_gui\", utype: Service, description: Some(\"Telvo Gui\")",
        "exec_strat:" + exe + " Helper"}},
      {"names us, inactive", [&](SystemdTest& t) { t.installed(exe + " Helper", false); }, exe, {true, false}, {}},
      {"given with ./",
       [&](SystemdTest& t) { t.installed(exe + " Helper", false); },
       (root_ / "bin" / "." / "telvo_gui").string(),
       {true, false},
       {}},
      {"quoted path",
       [&](SystemdTest& t) { t.installed("\"" + spaced.string() + "\" Helper", true); },
       spaced.string(),
       {true, true},
       {}},
      {"another copy, active",
       [&](SystemdTest& t) { t.installed("/opt/other/telvo_gui Helper", true); },
       exe,
       {false, true},
       {"exec_strat:/opt/other/telvo_gui Helper"}},
      {"no start command",
       [&](SystemdTest& t) {
         // With "cat" failing there is no start command to compare, so the unit cannot be taken
         // for ours, whatever its name is.
         t.installed("", true);
         t.answer("cat", "", 1);
       },
       exe,
       {false, true},
       {"unit:Unit {"}},
      {"not listed",
       [](SystemdTest& t) { t.not_installed(); },
       exe,
       {false, false},
       {"unit from systemctl :Unit or service \"telvo_gui.service\" does not exist"}},
      {"status refused",
       [&](SystemdTest& t) {
         t.installed(exe + " Helper", true);
         t.answer("status", "", 4);
       },
       exe,
       {false, true},
       {"unit from systemctl :Missing Priviledges or Unit not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    // Made anew in each round, so that a record of the previous row cannot satisfy this one.
    telvo_protocol::log::ScopedCapture capture;
    EXPECT_EQ(sd::check_unit_and_get_path(c.path, "telvo_gui.service"), c.expected);
    for (const std::string& record : c.records) EXPECT_TRUE(capture.sink().contains(record)) << record;
    for (const auto& record : capture.sink().records()) EXPECT_EQ(record.target, "telvo_gui::utils::systemd");
  }
  // With a systemctl that cannot be started both answers are false instead of an error. The
  // installer then acts as for a unit that is not installed, which the last case of this file
  // follows to its end.
  ASSERT_EQ(::setenv("SYSTEMCTL_PATH", (root_ / "no" / "systemctl").c_str(), 1), 0);
  telvo_protocol::log::ScopedCapture capture;
  EXPECT_EQ(sd::check_unit_and_get_path(exe, "telvo_gui.service"), (UnitCheck{false, false}));
  EXPECT_TRUE(capture.sink().contains("unit from systemctl :No such file or directory (os error 2)"));
}

// The installer's three visible effects on its caller: its answer and the exact text on both
// output streams.
struct Outcome {
  bool result = false;
  std::string out;
  std::string err;
};

// Adds a condition and a runner to the base fixture. The condition is that the executable lies
// where root alone can write, because the installer refuses it elsewhere before it reaches the
// behaviour these cases are about.
class InstallerTest : public SystemdTest {
 public:
  void SetUp() override {
    // Has to run first, as it sets trusted_. Skipping in SetUp keeps the test body from running,
    // and TearDown still removes the tree.
    SystemdTest::SetUp();
    if (!trusted_)
      GTEST_SKIP() << "no directory here whose every ancestor only root can write (the build tree, /run) while "
                      "running as root: the installer refuses executables elsewhere";
  }

 protected:
  // Captures both streams around a single call of the installer. GoogleTest allows one capture per
  // stream at a time, so both have to be collected before run() is used again, and the call takes
  // the directories from settings_ as they are now.
  Outcome run(const std::string& path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.result = sd::config_systemctl(path, "telvo_gui.service", settings_);
    outcome.err = testing::internal::GetCapturedStderr();
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
  }
};

TEST_F(InstallerTest, DecisionTable) {
  // The three flags arrange systemctl's answers, and the last two fields are what must follow from
  // them. names_us means nothing when the unit is not listed.
  struct Row {
    const char* name;
    bool listed;
    bool names_us;
    bool active;
    Lines calls;
    bool rewritten;
  };
  const Lines install = {"daemon-reload", "enable telvo_gui.service", "start telvo_gui.service"};
  // A running unit is left alone whichever copy it runs. A stopped one is started if it is ours
  // and replaced if it is not. A new unit file has to be reloaded before systemd can enable it,
  // and enabled before the start.
  const std::vector<Row> rows = {
      {"names us, stopped: start", true, true, false, concat(kCheckListed, {"start telvo_gui.service"}), false},
      {"names us, running: nothing", true, true, true, kCheckListed, false},
      {"another copy, running: nothing", true, false, true, kCheckListed, false},
      {"another copy, stopped: install", true, false, false, concat(kCheckListed, install), true},
      {"not installed: install", false, false, false, concat(kCheckNotListed, install), true},
  };
  // The file on disk names another copy in all rows, even where systemctl's answer names ours. It
  // is not the older installer's text either, so a row that just starts the unit must leave it
  // byte for byte.
  const std::string old_file = unit_file_for("/opt/other/telvo_gui");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(fake_ / "calls");
    write_file(unit_file(), old_file);
    if (row.listed)
      installed((row.names_us ? exe_.string() : "/opt/other/telvo_gui") + " Helper", row.active);
    else
      not_installed();
    telvo_protocol::log::ScopedCapture capture;
    const Outcome outcome = run(exe_.string());
    EXPECT_TRUE(outcome.result);
    // The line is printed in every row, also in those where nothing is started.
    EXPECT_EQ(outcome.out, "systemctl start telvo_gui.service....\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(calls(), row.calls);
    EXPECT_EQ(read_file(unit_file()), row.rewritten ? unit_file_for(exe_.string()) : old_file);
    // The record belongs to the path that starts a unit already naming us. The full installation
    // starts the unit too but does not write this record.
    EXPECT_EQ(capture.sink().contains("systemctl start success"), row.names_us && !row.active);
  }
}

// An upgrade: the unit file of the installer's older version gets the current text and systemd
// reads it again; a running daemon is left running, with a line saying how to restart it.
TEST_F(InstallerTest, AnOlderVersionsUnitFileIsRewritten) {
  // Both states need the new file and a reload, and the stopped one is then started. The reload
  // comes before the start, so that the new text is already in force for it.
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "running" : "stopped");
    fs::remove(fake_ / "calls");
    write_file(unit_file(), older_unit_file_for(exe_.string()));
    installed(exe_.string() + " Helper", active);
    const Outcome outcome = run(exe_.string());
    EXPECT_TRUE(outcome.result) << outcome.err;
    EXPECT_EQ(read_file(unit_file()), unit_file_for(exe_.string()));
    EXPECT_EQ(calls(), active ? concat(kCheckListed, {"daemon-reload"})
                              : concat(kCheckListed, {"daemon-reload", "start telvo_gui.service"}));
    EXPECT_EQ(outcome.out.find("systemctl restart telvo_gui.service puts it in force") != std::string::npos, active)
        << outcome.out;
  }
  // Up to date: nothing is written or reloaded.
  fs::remove(fake_ / "calls");
  // The file on disk is now the current text, written by the last round above, and the answers
  // describe a running unit, so the check's queries are all that may run.
  installed(exe_.string() + " Helper", true);
  EXPECT_TRUE(run(exe_.string()).result);
  EXPECT_EQ(calls(), kCheckListed);
  // Somebody else's file that runs the same executable stays theirs.
  fs::remove(fake_ / "calls");
  // Same start command, different text. The decision to rewrite therefore cannot rest on the
  // executable's path alone; the content has to be the older installer's.
  const std::string theirs = "[Service]\nExecStart=" + exe_.string() + " Helper\n";
  write_file(unit_file(), theirs);
  EXPECT_TRUE(run(exe_.string()).result);
  EXPECT_EQ(read_file(unit_file()), theirs);
  EXPECT_EQ(calls(), kCheckListed);
}

// The installer lets local active users start the unit (only start it) where polkit is present,
// puts the rule back when it was changed, and does nothing where polkit is absent.
TEST_F(InstallerTest, ThePolkitRuleLetsLocalUsersStartTheUnit) {
  installed(exe_.string() + " Helper", true);
  // With a running unit and a current unit file there is nothing to do on systemd's side, so the
  // polkit rule is the only thing these runs can change.
  write_file(unit_file(), unit_file_for(exe_.string()));
  EXPECT_TRUE(run(exe_.string()).result);
  // The directory's absence is how the installer knows that polkit is not there, so it must not
  // create it.
  EXPECT_FALSE(fs::exists(settings_.polkit_rules_directory));
  fs::create_directories(settings_.polkit_rules_directory);
  const fs::path rule = settings_.polkit_rules_directory / std::string(sd::kPolkitRuleFile);
  // The first round finds no rule file and has to create it, the second finds an altered one and
  // has to restore it.
  for (const char* before : {"", "// edited\n"}) {
    SCOPED_TRACE(before);
    if (*before != '\0') write_file(rule, before);
    EXPECT_TRUE(run(exe_.string()).result);
    EXPECT_EQ(read_file(rule), sd::polkit_rule_text("telvo_gui.service"));
    EXPECT_EQ(mode_of(rule), 0644);
  }
  const std::string text = sd::polkit_rule_text("telvo_gui.service");
  // These conditions together keep the rule narrow: this action, this unit, the verb "start", and
  // a subject that is both local and active. Dropping one of them would widen what a user may do
  // without a password.
  for (const char* part : {"action.id == \"org.freedesktop.systemd1.manage-units\"",
                           "action.lookup(\"unit\") == \"telvo_gui.service\"", "action.lookup(\"verb\") == \"start\"",
                           "subject.local && subject.active", "return polkit.Result.YES;"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

// systemd's own judgement of the unit, read offline from the file the installer writes: a root
// daemon that every local user talks to is kept to what its work needs.
TEST(UnitHardening, SystemdRatesTheUnitsExposureAtMostTwoAndAHalf) {
  // A machine without the tool has nothing to check with, so the case is skipped rather than
  // failed.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  char pattern[] = "/tmp/telvo-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // The tool names the unit after its file, and the line searched for below contains that name, so
  // the file cannot be called anything else.
  const fs::path unit = dir / "telvo_gui.service";
  write_file(unit, sd::unit_file_text("/usr/bin/telvo_gui"));
  // The offline mode judges the given file instead of asking a running systemd. Error messages are
  // joined to the output so that they show up when an expectation fails.
  const std::string command = "/usr/bin/systemd-analyze security --offline=yes --no-pager " + unit.string() + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    // fread may return less than a full buffer, so the number of bytes read is what is appended.
    // The loop ends at 0, which stands for the end of the output or an error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
  }
  fs::remove_all(dir);
  const std::string mark = "Overall exposure level for telvo_gui.service: ";
  const auto at = output.find(mark);
  ASSERT_NE(at, std::string::npos) << output;
  // The number directly follows the mark and stod stops at the first character that does not
  // belong to it, so "2.1 OK" gives 2.1. A lower number means less exposure, which is why the
  // limit is an upper one.
  const double exposure = std::stod(output.substr(at + mark.size()));
  EXPECT_LE(exposure, 2.5) << output;
}

TEST_F(InstallerTest, UnitFileBytesAndModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;  // mode of a file already there
  };
  // Left to the umask, a new file would come out as 0666 under 0 and 0600 under 077. The installer
  // must arrive at 0644 in both cases, and must not take over the mode of a file it replaces, be
  // it wider or narrower.
  const std::vector<Case> cases = {{0, std::nullopt}, {077, std::nullopt}, {022, std::nullopt},
                                   {0, 0666},         {077, 0600},         {077, 0755}};
  not_installed();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    std::error_code ignored;
    fs::remove(unit_file(), ignored);
    if (c.existing) {
      write_file(unit_file(), "old");
      ASSERT_EQ(::chmod(unit_file().c_str(), *c.existing), 0);
    }
    // Set just around the installer's run and put back at once, so the files that the fixture
    // writes are not affected by the row's umask.
    const mode_t saved = ::umask(c.umask);
    const Outcome outcome = run(exe_.string());
    ::umask(saved);
    EXPECT_TRUE(outcome.result) << outcome.err;
    EXPECT_EQ(read_file(unit_file()), unit_file_for(exe_.string()));
    EXPECT_EQ(mode_of(unit_file()), 0644);
    // Only the unit file: no temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_.unit_directory), fs::directory_iterator()), 1);
  }
}

// The unit has to name the file itself: a link could later be pointed elsewhere, and a path with
// "./" would not match when it is compared again. In the second row the installer is given the
// link and writes its target.
TEST_F(InstallerTest, ExecStartNamesTheCanonicalPath) {
  fs::create_directories(root_ / "opt" / "app" / "bin");
  const fs::path app = root_ / "opt" / "app" / "bin" / "telvo_gui";
  write_file(app, "");
  fs::create_symlink(app, root_ / "link");
  const fs::path spaced = root_ / "my app" / "telvo_gui";
  fs::create_directories(spaced.parent_path());
  write_file(spaced, "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(root_ / "opt" / "app" / "." / "bin" / "telvo_gui").string(), app.string()},
      {(root_ / "link").string(), app.string()},
      {spaced.string(), "\"" + spaced.string() + "\""},
  };
  for (const auto& [given, word] : cases) {
    SCOPED_TRACE(given);
    // Undoes the answers of the previous round, which ended with an installed unit, so that each
    // path starts with a fresh installation.
    not_installed();
    const Outcome outcome = run(given);
    EXPECT_TRUE(outcome.result) << outcome.err;
    EXPECT_EQ(read_file(unit_file()), unit_file_for(word));
    // Once installed (and stopped), the same executable is recognised and only started.
    installed(word + " Helper", false);
    // Clears the calls of the installation. The second run is given the original spelling again
    // and must recognise the unit from it, which shows in a single start without a rewrite.
    fs::remove(fake_ / "calls");
    EXPECT_TRUE(run(given).result);
    EXPECT_EQ(calls(), concat(kCheckListed, {"start telvo_gui.service"}));
  }
}

// The uid that stands for a user without privileges.
constexpr uid_t kNobody = 65534;

// The refusal depends on owner, mode and type of the canonical path's components, from the root
// directory down to the file. It must come before any query and any write, as the end of the loop
// checks.
TEST_F(InstallerTest, RefusesAnExecutableThatAUserCouldReplace) {
  struct Row {
    const char* name;
    // Builds the case's tree under its own directory; returns the path given to the installer.
    std::function<fs::path(const fs::path& dir)> arrange;
    // The component the refusal names (relative to the case's directory) and why; empty: the
    // executable is accepted and installed.
    std::string named;
    // Decides whether the row is a refusal. `named` alone does not: a row can have an empty name
    // with a reason, and then the refused component is the case's directory itself.
    std::string why;
  };
  // root:root 0755 directories and a 0755 file at dir/bin/telvo_gui, then `change` on it.
  const auto tree = [](const fs::path& dir, const std::function<void(const fs::path& exe)>& change = {}) {
    // The directories get 0755 from the fixture's umask and the file from an explicit chmod.
    // `change` comes last, so it may set owners and modes that the steps before it would
    // overwrite.
    const fs::path exe = dir / "bin" / "telvo_gui";
    fs::create_directories(exe.parent_path());
    write_file(exe, "");
    EXPECT_EQ(::chmod(exe.c_str(), 0755), 0);
    if (change) change(exe);
    return exe;
  };
  const auto chown_nobody = [](const fs::path& path) {
    // lchown changes a link itself instead of what it points to. Giving files away takes root,
    // which the fixture has made sure of by skipping otherwise.
    EXPECT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
  };
  const auto chmod_to = [](mode_t mode) {
    // The mode is captured by value because the returned function is used after this call has
    // ended.
    return [mode](const fs::path& path) { EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path; };
  };
  const std::string writable = " is writable by its group or others (mode ";
  // A bad component is enough wherever it sits in the path, and the sticky bit does not excuse a
  // world-writable directory. Modes are printed as four octal digits, so 01777 appears as "1777"
  // and 0775 as "0775".
  const std::vector<Row> rows = {
      {"root's 0755 file in root's 0755 directories", [&](const fs::path& d) { return tree(d); }, "", ""},
      {"root's 0555 file", [&](const fs::path& d) { return tree(d, chmod_to(0555)); }, "", ""},
      {"a link in a world-writable directory to root's file",
       [&](const fs::path& d) {
         const fs::path exe = tree(d);
         fs::create_directories(d / "open");
         // A link may lie where everyone can write, because the unit will name the resolved
         // target. Replacing the link afterwards does not change what root runs.
         chmod_to(01777)(d / "open");
         fs::create_symlink(exe, d / "open" / "telvo_gui");
         return d / "open" / "telvo_gui";
       },
       "", ""},
      {"file owned by a user", [&](const fs::path& d) { return tree(d, chown_nobody); }, "bin/telvo_gui",
       " belongs to uid 65534, not root"},
      {"file owned by a user, not writable now",
       [&](const fs::path& d) {
         return tree(d, [&](const fs::path& exe) {
           // The owner can give himself write permission again at any time, so the mode 0555 must
           // not save a file that belongs to a user.
           chown_nobody(exe);
           chmod_to(0555)(exe);
         });
       },
       "bin/telvo_gui", " belongs to uid 65534, not root"},
      {"group-writable file", [&](const fs::path& d) { return tree(d, chmod_to(0775)); }, "bin/telvo_gui",
       writable + "0775)"},
      {"world-writable file", [&](const fs::path& d) { return tree(d, chmod_to(0757)); }, "bin/telvo_gui",
       writable + "0757)"},
      {"directory owned by a user",
       [&](const fs::path& d) { return tree(d, [&](const fs::path& exe) { chown_nobody(exe.parent_path()); }); }, "bin",
       " belongs to uid 65534, not root"},
      {"world-writable directory",
       [&](const fs::path& d) { return tree(d, [&](const fs::path& exe) { chmod_to(0777)(exe.parent_path()); }); },
       "bin", writable + "0777)"},
      {"sticky world-writable directory",
       [&](const fs::path& d) { return tree(d, [&](const fs::path& exe) { chmod_to(01777)(exe.parent_path()); }); },
       "bin", writable + "1777)"},
      {"group-writable directory higher up",
       [&](const fs::path& d) { return tree(d, [&](const fs::path&) { chmod_to(0770)(d); }); }, "", writable + "0770)"},
      {"a link to a user's file: the target is what counts",
       [&](const fs::path& d) {
         // The path is resolved before the check, so the message names the target under "bin" and
         // not the link that was given.
         const fs::path exe = tree(d, chown_nobody);
         fs::create_symlink(exe, d / "link");
         return d / "link";
       },
       "bin/telvo_gui", " belongs to uid 65534, not root"},
      {"a directory in the file's place",
       [&](const fs::path& d) {
         fs::create_directories(d / "bin" / "telvo_gui");
         return d / "bin" / "telvo_gui";
       },
       "bin/telvo_gui", " is not a regular file"},
      {"missing executable", [&](const fs::path& d) { return d / "bin" / "telvo_gui"; }, "bin",
       ": No such file or directory (os error 2)"},
  };
  // Numbers the directories "case0", "case1" and so on, so that owners and modes changed by one
  // row lie outside the path of the next.
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = root_ / ("case" + std::to_string(index++));
    fs::create_directories(dir);
    const fs::path given = row.arrange(dir);
    const bool accepted = row.why.empty();
    // fs::canonical throws for a path that does not exist, so the row with the missing executable
    // keeps the path as it was given.
    const fs::path canonical = accepted || fs::exists(given) ? fs::canonical(given) : given;
    std::error_code ignored;
    fs::remove(fake_ / "calls", ignored);
    // A marker content: it has to be gone when the executable is accepted and still there when it
    // is refused.
    write_file(unit_file(), "old");
    not_installed();
    telvo_protocol::log::ScopedCapture capture;
    const Outcome outcome = run(given.string());
    EXPECT_EQ(outcome.out, "systemctl start telvo_gui.service....\n");
    if (accepted) {
      EXPECT_TRUE(outcome.result) << outcome.err;
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(read_file(unit_file()), unit_file_for(canonical.string()));
      EXPECT_EQ(calls(),
                concat(kCheckNotListed, {"daemon-reload", "enable telvo_gui.service", "start telvo_gui.service"}));
      continue;
    }
    const fs::path named = row.named.empty() ? dir : dir / row.named;
    EXPECT_FALSE(outcome.result);
    // The message names both the executable and the component that caused the refusal, which may
    // be a directory far above it. The whole text is compared, including the closing explanation.
    EXPECT_EQ(outcome.err, "refusing to install " + canonical.string() + ": " + named.string() + row.why +
                               "; only root may be able to change what root runs\n");
    EXPECT_TRUE(capture.sink().contains("refusing executable err:" + named.string() + row.why));
    // Refused before systemd was asked anything, and the unit file left as it was.
    EXPECT_FALSE(fs::exists(fake_ / "calls"));
    EXPECT_EQ(read_file(unit_file()), "old");
  }
}

TEST_F(InstallerTest, RefusedExecutableWritesNoUnitFile) {
  const fs::path exe = root_ / "user" / "telvo_gui";
  fs::create_directories(exe.parent_path());
  write_file(exe, "");
  // The directories stay root's, so the file's owner is the one reason for the refusal.
  ASSERT_EQ(::chown(exe.c_str(), kNobody, kNobody), 0);
  // Even an installed unit that already names it is not started again.
  installed(exe.string() + " Helper", false);
  const Outcome outcome = run(exe.string());
  EXPECT_FALSE(outcome.result);
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_FALSE(fs::exists(fake_ / "calls"));
  // An empty directory also rules out a temporary file that was begun and left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_.unit_directory), fs::directory_iterator()), 0);
}

// Uses no fixture, as it writes nothing and depends on no rights. The spelling is checked before
// the file system is looked at: the path must be absolute and free of "." and "..", since the walk
// over its components would otherwise check other directories than the ones finally used.
TEST(OnlyRootCanReplaceTest, PathsThatNameNoExecutable) {
  struct Case {
    std::string path;
    Kind kind;
    std::string text;
  };
  // The message begins with the path concerned, which for the empty path leaves a text starting
  // with a space. For a path that does not exist the first component that is absent is named,
  // "/nonexistent-telvo" and not the whole path.
  const std::vector<Case> cases = {
      {"", Kind::InvalidInput, " is not an absolute path"},
      {"bin/telvo_gui", Kind::InvalidInput, "bin/telvo_gui is not an absolute path"},
      {"/usr/../usr/bin", Kind::InvalidInput, "/usr/../usr/bin is not a canonical path"},
      {"/usr/./bin", Kind::InvalidInput, "/usr/./bin is not a canonical path"},
      {"/", Kind::PermissionDenied, "/ is not a regular file"},
      {"/nonexistent-telvo/bin/telvo_gui", Kind::NotFound,
       "/nonexistent-telvo: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = sd::only_root_can_replace(c.path);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), c.kind);
    EXPECT_EQ(af::to_string(checked.error()), c.text);
  }
}

TEST_F(InstallerTest, RefusedWriteRunsNoCommand) {
  // The function builds the obstacle below the given root and returns the directory that the
  // installer shall write into.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> directory;
  };
  std::vector<Case> cases = {
      {"missing directory", [](const fs::path& root) { return root / "missing" / "system"; }},
      {"a file in its place",
       [](const fs::path& root) {
         write_file(root / "plain", "");
         return root / "plain";
       }},
      {"the unit file is a directory",
       [](const fs::path& root) {
         // A directory already has the unit file's name, so a regular file cannot be put in its
         // place even though the directory around it is writable.
         fs::create_directories(root / "dir" / "telvo_gui.service");
         return root / "dir";
       }},
  };
  // Root writes into a read-only directory anyway; the case only proves something for others.
  if (::geteuid() != 0)
    cases.push_back({"read-only directory", [](const fs::path& root) {
                       fs::create_directories(root / "ro");
                       ::chmod((root / "ro").c_str(), 0555);
                       return root / "ro";
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Points the installer at the obstacle. The expected message below is built from the same
    // setting, so both follow the row.
    settings_.unit_directory = c.directory(root_);
    fs::remove(fake_ / "calls");
    not_installed();
    telvo_protocol::log::ScopedCapture capture;
    const Outcome outcome = run(exe_.string());
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(capture.sink().contains("write systemctl config err:")) << c.name;
    // The text after "failed: " depends on the obstacle and is left open. The beginning must give
    // the full path of the file that could not be written.
    EXPECT_NE(outcome.err.find("writing " + (settings_.unit_directory / "telvo_gui.service").string() + " failed: "),
              std::string::npos)
        << outcome.err;
    // Just the queries of the check have run. Reloading, enabling or starting after a failed write
    // would put the old unit, or none, into force.
    EXPECT_EQ(calls(), kCheckNotListed);
  }
}

// The steps of an installation do not depend on each other's success: a failed one is reported on
// stderr and makes the result false, and the following ones still run. The expected calls are
// therefore the full list even when the first step fails.
TEST_F(InstallerTest, FailedStepsMakeTheResultFalse) {
  struct Case {
    const char* name;
    std::function<void(InstallerTest&)> arrange;
    Lines calls;
    std::vector<std::string> records;
    std::string stderr_text;
  };
  const Lines install = {"daemon-reload", "enable telvo_gui.service", "start telvo_gui.service"};
  const std::string exe = exe_.string();
  const std::vector<Case> cases = {
      {"start exits 1",
       [&](InstallerTest& t) {
         // The record "systemctl start success" is expected although the script exits 1, because
         // it says that systemctl could be run. Whether the unit started is told by the line on
         // stderr and by the result.
         t.installed(exe + " Helper", false);
         t.answer("start", "", 1);
       },
       concat(kCheckListed, {"start telvo_gui.service"}),
       {"systemctl start success"},
       "systemctl start telvo_gui.service failed: exited with code 1\n"},
      {"start killed",
       [&](InstallerTest& t) {
         t.installed(exe + " Helper", false);
         t.kill_with("start", "KILL");
       },
       concat(kCheckListed, {"start telvo_gui.service"}),
       {"systemctl start success"},
       "systemctl start telvo_gui.service failed: terminated by signal 9\n"},
      {"daemon-reload exits 1: the rest still runs",
       [](InstallerTest& t) {
         t.not_installed();
         t.answer("daemon-reload", "", 1);
       },
       concat(kCheckNotListed, install),
       {},
       "systemctl daemon-reload failed: exited with code 1\n"},
      {"enable exits 1: start still runs",
       [](InstallerTest& t) {
         t.not_installed();
         t.answer("enable", "", 1);
       },
       concat(kCheckNotListed, install),
       {},
       "systemctl enable telvo_gui.service failed: exited with code 1\n"},
      {"install's start exits 5",
       [](InstallerTest& t) {
         t.not_installed();
         t.answer("start", "", 5);
       },
       concat(kCheckNotListed, install),
       {},
       "systemctl start telvo_gui.service failed: exited with code 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signals and codes would otherwise carry over: a start killed in one row would be killed in
    // those after it, and a reload told to exit 1 would keep failing. The rows then set just the
    // failure they are about.
    for (const char* verb : {"start", "enable", "daemon-reload"}) {
      std::error_code ignored;
      fs::remove(fake_ / (std::string(verb) + ".signal"), ignored);
      fs::remove(fake_ / (std::string(verb) + ".code"), ignored);
    }
    fs::remove(fake_ / "calls");
    c.arrange(*this);
    telvo_protocol::log::ScopedCapture capture;
    const Outcome outcome = run(exe);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(calls(), c.calls);
    for (const std::string& record : c.records) EXPECT_TRUE(capture.sink().contains(record)) << record;
    // Compared as a whole, so the steps that succeeded must not print anything here.
    EXPECT_EQ(outcome.err, c.stderr_text);
  }
}

TEST_F(InstallerTest, SystemctlThatCannotRunIsLoggedAndFails) {
  const std::string missing = (root_ / "no" / "systemctl").string();
  // Replaces the fake by a path that does not exist, so each attempt to run a command ends in
  // ENOENT.
  ASSERT_EQ(::setenv("SYSTEMCTL_PATH", missing.c_str(), 1), 0);
  telvo_protocol::log::ScopedCapture capture;
  const Outcome outcome = run(exe_.string());
  EXPECT_FALSE(outcome.result);
  // Nothing can be learned, so the unit is installed, and every command's failure is its own.
  EXPECT_EQ(read_file(unit_file()), unit_file_for(exe_.string()));
  // The system's own words for the error followed by its number. They are expected both in the log
  // and on stderr, behind a different prefix for each step.
  const std::string enoent = "No such file or directory (os error 2)";
  for (const std::string record :
       {"unit from systemctl :", "systemctl reload err:", "systemctl enable err:", "systemctl restart err:"})
    EXPECT_TRUE(capture.sink().contains(record + enoent)) << record;
  bool all_errors = true;
  // Goes over all captured records, so a failure message logged at a lower level is noticed even
  // if its text is not among those searched for above.
  for (const auto& record : capture.sink().records())
    if (record.message.find(" err:") != std::string::npos)
      all_errors = all_errors && record.level == spdlog::level::err;
  EXPECT_TRUE(all_errors);
  // One line per step in the order in which they were tried, which shows that a failure to start
  // the program does not stop the sequence either.
  EXPECT_EQ(outcome.err, "systemctl daemon-reload failed: " + enoent + "\nsystemctl enable telvo_gui.service failed: " +
                             enoent + "\nsystemctl start telvo_gui.service failed: " + enoent + "\n");
}

}  // namespace
