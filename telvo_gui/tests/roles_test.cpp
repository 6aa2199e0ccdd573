// The executable's command line picks its role; these run the real program as a process.
#include "testing/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0);
  // The unit is active for another copy: asked about, left alone.
  const std::string asked = calls();
  EXPECT_NE(asked.find("is-active telvo_gui"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("start "), std::string::npos) << asked;
  EXPECT_EQ(asked.find("enable "), std::string::npos) << asked;
}

TEST_F(Roles, TheWindowWithoutADisplayEndsWithAFailure) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  testing_support::PeerProcess program;
  ASSERT_TRUE(program.start(TELVO_GUI_PROGRAM, {}));
  EXPECT_EQ(program.wait(std::chrono::seconds(20)), 1);
  EXPECT_EQ(calls(), "");
}

}  // namespace
