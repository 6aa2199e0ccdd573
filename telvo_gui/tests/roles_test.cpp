// The executable's command line picks its role; these run the real program as a process.
#include "testing/process.hpp"
#include "utils/systemd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the program with no argument (the window) and `extra` added to the environment, its
// standard error into `errors`; its exit code.
int run_window(const std::vector<std::string>& extra, const fs::path& errors) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char name[] = "telvo_gui";
  char* argv[] = {name, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, TELVO_GUI_PROGRAM, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Roles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/roles_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A systemctl that records its calls and reports the unit active for another executable, so
    // the installer changes nothing.
    const fs::path script = dir_ / "systemctl";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$@\" >> '" << (dir_ / "calls").string() << "'\n"
                          << "case \"$1\" in\n"
                          << "  is-active) echo active ;;\n"
                          << "  list-unit-files) printf 'UNIT FILE STATE PRESET\\ntelvo_gui.service enabled enabled\\n\\n1 "
                             "unit files listed.\\n' ;;\n"
                          << "  status) printf '* telvo_gui.service - Telvo Gui\\n     Loaded: loaded "
                             "(/etc/systemd/system/telvo_gui.service; enabled; preset: enabled)\\n' ;;\n"
                          << "  cat) printf '[Service]\\nExecStart=/opt/other/telvo_gui Helper\\n' ;;\n"
                          << "esac\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("SYSTEMCTL_PATH", script.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SYSTEMCTL_PATH");
    fs::remove_all(dir_);
  }
  std::string calls() {
    std::ifstream in(dir_ / "calls");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(Roles, ArgumentsNoRoleAnswersToDoNothing) {
  const std::vector<std::vector<std::string>> lines = {
      {"helper"}, {"Helper "}, {"SYSTEMCTL"}, {"systemctl "}, {"Helper", "extra"}, {"systemctl", "Helper"}, {""},
  };
  for (const auto& args : lines) {
    testing_support::PeerProcess program;
    ASSERT_TRUE(program.start(TELVO_GUI_PROGRAM, args));
    EXPECT_EQ(program.line(std::chrono::seconds(20)), std::nullopt) << args[0];  // nothing printed
    EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0) << args[0];
  }
  EXPECT_EQ(calls(), "");  // and systemd was never asked
}

TEST_F(Roles, SystemctlRunsTheInstaller) {
  testing_support::PeerProcess program;
  ASSERT_TRUE(program.start(TELVO_GUI_PROGRAM, {"systemctl"}));
  EXPECT_EQ(program.line(std::chrono::seconds(20)), "systemctl start telvo_gui.service....");
  // A tree that a user other than root could change (a clone in a user's directory) is refused
  // before systemd is asked anything; the installer's own tests take both roads.
  const std::string canonical = fs::canonical(TELVO_GUI_PROGRAM).string();
  if (!telvo_gui::utils::systemd::only_root_can_replace(canonical)) {
    EXPECT_EQ(program.wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(calls(), "");
    return;
  }
  EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0);
  // The unit is active for another copy: asked about, left alone.
  const std::string asked = calls();
  EXPECT_NE(asked.find("is-active telvo_gui"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("start "), std::string::npos) << asked;
  EXPECT_EQ(asked.find("enable "), std::string::npos) << asked;
}

// Without a display the window's role still sets up its logger first, so its failure shows in
// the log lines' own format.
TEST_F(Roles, TheWindowWithoutADisplayLogsWhyAndEndsWithAFailure) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  struct Row {
    std::vector<std::string> environment;
    bool debug_line;  // the logger's own set-up record
    bool colour;
  };
  const Row rows[] = {
      {{"TELVO_LOG_STYLE=never"}, false, false},  // TELVO_LOG unset: info and above
      {{"TELVO_LOG=debug", "TELVO_LOG_STYLE=never"}, true, false},
      {{"TELVO_LOG=telvo_gui::init=debug,error", "TELVO_LOG_STYLE=always"}, true, true},
      {{"TELVO_LOG=off,telvo_gui=error", "TELVO_LOG_STYLE=auto"}, false, false},  // a file is no terminal
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.environment.front());
    const fs::path errors = dir_ / "stderr";
    ::unsetenv("TELVO_LOG");
    EXPECT_EQ(run_window(row.environment, errors), 1);
    std::ifstream in(errors);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::string error_word = row.colour ? "\x1b[1;31mERROR\x1b[0m" : "ERROR";
    EXPECT_NE(text.find(" " + error_word + " [telvo_gui] Got Gtk INIT error: "), std::string::npos) << text;
    EXPECT_EQ(text.find(" DEBUG [telvo_gui::init] ") != std::string::npos ||
                  text.find("DEBUG\x1b[0m [telvo_gui::init] ") != std::string::npos,
              row.debug_line)
        << text;
    EXPECT_EQ(text.find('\x1b') != std::string::npos, row.colour) << text;
    // "2026/12/16 05:26:18 ": the local time leads every line.
    ASSERT_GE(text.size(), 20u);
    EXPECT_EQ(text[4], '/');
    EXPECT_EQ(text[7], '/');
    EXPECT_EQ(text[13], ':');
    EXPECT_EQ(text[19], ' ');
  }
  EXPECT_EQ(calls(), "");
}

}  // namespace
