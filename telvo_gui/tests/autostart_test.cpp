// The autostart entry: its file, exactly, and its three operations.
#include "autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using telvo_gui::autostart::AutostartEntry;
using telvo_gui::autostart::quote_exec_argument;

// Points HOME at a fresh directory, so the entry is written there and not into the autostart
// folder of the person running the tests.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/autostart_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Made beforehand so that enabling has just the autostart level to add; the test of a new
    // account removes it again.
    fs::create_directories(dir_ / ".config");
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Takes one entry through its whole life: absent, enabled, enabled again, disabled, disabled
// again. The text is compared byte for byte, so a changed key, order or line end fails.
TEST_F(Autostart, TheFileIsWrittenExactlyAndRemoved) {
  const AutostartEntry entry{"telvo_gui", "/usr/bin/telvo_gui", {}};
  ASSERT_EQ(entry.path(), dir_ / ".config/autostart/telvo_gui.desktop");
  EXPECT_FALSE(entry.is_enabled());
  // Fixes the umask for the modes checked below: with 022 a file asked for with 0666 gets 0644,
  // and a directory asked for with 0777 gets 0755.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(entry.enable());
  ::umask(old_mask);
  EXPECT_TRUE(entry.is_enabled());
  std::ifstream in(*entry.path());
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=telvo_gui\nComment=telvo_gui startup script\n"
            "Exec=/usr/bin/telvo_gui\nIcon=telvo_gui\nStartupNotify=false\nTerminal=false\n");
  struct stat info {};
  ASSERT_EQ(::stat(entry.path()->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(entry.path()->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_TRUE(entry.enable());  // again: truncated and rewritten
  EXPECT_TRUE(entry.disable());
  EXPECT_FALSE(entry.is_enabled());
  EXPECT_TRUE(entry.disable());  // nothing left to remove is no failure
}

// A new account without ~/.config: made private, as the desktop makes it.
TEST_F(Autostart, WithoutConfigDirectoryBothLevelsAreMade) {
  fs::remove_all(dir_ / ".config");
  const AutostartEntry entry{"telvo_gui", "/usr/bin/telvo_gui", {}};
  EXPECT_TRUE(entry.enable());
  EXPECT_TRUE(entry.is_enabled());
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / ".config").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// What desktop-file-validate (the desktop's own checker) says of a file: "" when it finds nothing.
std::string validated(const fs::path& file) {
  // Standard error is joined to the output, so a complaint is caught whichever stream it is
  // written to.
  const std::string command = "desktop-file-validate " + file.string() + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1024];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // A failing exit status without any text would otherwise look like a clean result, since
    // callers compare with an empty string.
    if (::pclose(pipe) != 0 && output.empty()) output = "desktop-file-validate failed";
  }
  return output;
}

// The launcher the install puts in the menus and the autostart entry both pass the checker.
TEST_F(Autostart, TheLauncherAndTheAutostartEntryAreValidDesktopEntries) {
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0) {
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/setup installs it)";
  }
  EXPECT_EQ(validated(TELVO_DESKTOP_ENTRY), "");
  // The blank in the path forces quotes into the Exec line, so the checker judges the quoted form
  // as well.
  const AutostartEntry entry{"telvo_gui", "/opt/my apps/telvo_gui", {}};
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(validated(*entry.path()), "");
}

// A plain path stays as it is. A blank brings double quotes around the whole argument, and inside
// them the dollar sign, double quote, backquote and backslash each get a backslash in front.
TEST(AutostartExec, PathsWithBlanksOrReservedCharactersAreQuoted) {
  EXPECT_EQ(quote_exec_argument("/usr/bin/telvo_gui"), "/usr/bin/telvo_gui");
  EXPECT_EQ(quote_exec_argument("/opt/my apps/telvo_gui"), "\"/opt/my apps/telvo_gui\"");
  EXPECT_EQ(quote_exec_argument("/opt/a$b/x"), "\"/opt/a\\$b/x\"");
  EXPECT_EQ(quote_exec_argument("/opt/a\"b`c\\d"), "\"/opt/a\\\"b\\`c\\\\d\"");
  const AutostartEntry entry{"telvo_gui", "/opt/my apps/telvo_gui", {"--x", "a b"}};
  // Arguments are quoted one by one: "--x" stays bare while "a b" gets its own quotes. The line
  // breaks in the searched text pin the whole line, so nothing may follow the last argument.
  EXPECT_NE(entry.content().find("\nExec=\"/opt/my apps/telvo_gui\" --x \"a b\"\n"), std::string::npos);
}

}  // namespace
