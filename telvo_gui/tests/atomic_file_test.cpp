#include "utils/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
namespace af = telvo_gui::utils::atomic_file;
using af::IoError;
using Kind = IoError::Kind;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t mode_of(const fs::path& path) {
  return stat_of(path).st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "atomic_file.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// --- Content, mode and owner of the replacement -------------------------------------------------

TEST_F(AtomicFileTest, ModeOfTheReplacement) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // absent: no file yet
    af::Options options;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"new file, given mode", std::nullopt, {.mode = 0644}, 0644},
      {"new file, keep_mode has nothing to keep", std::nullopt, {.mode = 0600, .keep_mode = true}, 0600},
      {"wider file forced narrower", 0666, {.mode = 0600}, 0600},
      {"narrower file forced wider", 0600, {.mode = 0644}, 0644},
      {"existing mode kept", 0640, {.mode = 0644, .keep_mode = true}, 0640},
  };
  const mode_t old_mask = ::umask(077);  // the umask must not narrow the requested mode
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "file";
    fs::remove(target);
    if (c.existing) write_file(target, "old content", *c.existing);
    auto replaced = af::replace(target, "new", c.options);
    ASSERT_TRUE(replaced) << fmt::format("{:?}", replaced.error());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.expected);
  }
  ::umask(old_mask);
}

TEST_F(AtomicFileTest, OwnerKeptOnlyWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const fs::path target = dir_ / "file";
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    write_file(target, "old", 0644);
    ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
    ASSERT_TRUE(af::replace(target, "new", {.mode = 0644, .keep_owner = keep}));
    const struct stat st = stat_of(target);
    EXPECT_EQ(st.st_uid, keep ? 4242u : ::geteuid());
    EXPECT_EQ(st.st_gid, keep ? 4343u : ::getegid());
  }
}

TEST_F(AtomicFileTest, EmptyAndLargeContent) {
  const fs::path target = dir_ / "file";
  ASSERT_TRUE(af::replace(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
  std::string large(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(af::replace(target, large));
  EXPECT_EQ(read_file(target), large);
}

// A reader that opened the old file keeps seeing all of it: the new content is a new file that
// takes the name, never the old one rewritten in place.
TEST_F(AtomicFileTest, OpenReaderKeepsTheWholeOldContent) {
  const fs::path target = dir_ / "file";
  write_file(target, "old content", 0644);
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(af::replace(target, "new"));
  char buffer[64];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "old content");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"file"});
}

// --- Symlinks -------------------------------------------------------------------------------------

TEST_F(AtomicFileTest, SymlinksAreFollowedToTheFileTheyName) {
  fs::create_directories(dir_ / "real");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name in dir_, link text
    fs::path written;                                        // the file that must get the content
  };
  const std::vector<Case> cases = {
      {"absolute", {{"link", (dir_ / "real" / "a").string()}}, dir_ / "real" / "a"},
      {"relative to the link's directory", {{"link", "real/b"}}, dir_ / "real" / "b"},
      {"chain", {{"link", "hop"}, {"hop", "real/c"}}, dir_ / "real" / "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, text] : c.links) fs::create_symlink(text, dir_ / name);
    write_file(c.written, "old", 0644);
    ASSERT_TRUE(af::replace(dir_ / "link", "new", {.mode = 0600}));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(read_file(c.written), "new");
    EXPECT_EQ(mode_of(c.written), 0600u);
    EXPECT_EQ(entries(dir_ / "real").size(), static_cast<std::size_t>(&c - cases.data() + 1)) << "no temporary left";
    for (const auto& link : c.links) fs::remove(dir_ / link.first);
  }
}

TEST_F(AtomicFileTest, DanglingSymlinkCreatesItsTarget) {
  fs::create_symlink("target", dir_ / "link");
  ASSERT_TRUE(af::replace(dir_ / "link", "new", {.mode = 0640}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(dir_ / "target"), "new");
  EXPECT_EQ(mode_of(dir_ / "target"), 0640u);
}

TEST_F(AtomicFileTest, SymlinkLoopIsRefused) {
  fs::create_symlink("b", dir_ / "a");
  fs::create_symlink("a", dir_ / "b");
  auto replaced = af::replace(dir_ / "a", "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().os_error(), ELOOP);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"a", "b"}));
}

// --- Failures -------------------------------------------------------------------------------------

TEST_F(AtomicFileTest, FailuresLeaveTheDirectoryAsItWas) {
  fs::create_directories(dir_ / "a_directory" / "inside");
  write_file(dir_ / "a_file", "kept", 0644);
  struct Case {
    const char* name;
    fs::path target;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"target is a directory", dir_ / "a_directory", Kind::IsADirectory},
      {"target names a directory", dir_ / "a_file" / "", Kind::NotADirectory},
      {"parent is missing", dir_ / "missing" / "file", Kind::NotFound},
      {"parent is a file", dir_ / "a_file" / "file", Kind::NotADirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replaced = af::replace(c.target, "new");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind(), c.kind) << fmt::format("{:?}", replaced.error());
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"a_directory", "a_file"}));
    EXPECT_EQ(entries(dir_ / "a_directory"), std::vector<std::string>{"inside"});
    EXPECT_EQ(read_file(dir_ / "a_file"), "kept");
  }
}

// --- Directories and removal ---------------------------------------------------------------------

TEST_F(AtomicFileTest, CreateDirectoriesGivesEachNewOneExactlyTheMode) {
  fs::create_directories(dir_ / "existing");
  ASSERT_EQ(::chmod((dir_ / "existing").c_str(), 0755), 0);
  const mode_t old_mask = ::umask(0277);
  auto made = af::create_directories(dir_ / "existing" / "x" / "y/", 0700);
  ::umask(old_mask);
  ASSERT_TRUE(made) << fmt::format("{:?}", made.error());
  EXPECT_EQ(mode_of(dir_ / "existing"), 0755u) << "existing directories are left alone";
  EXPECT_EQ(mode_of(dir_ / "existing" / "x"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "existing" / "x" / "y"), 0700u);
  EXPECT_TRUE(af::create_directories(dir_ / "existing" / "x" / "y", 0700)) << "all present is no error";

  write_file(dir_ / "file", "", 0644);
  auto through_file = af::create_directories(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind(), Kind::NotADirectory);
  auto is_file = af::create_directories(dir_ / "file", 0700);
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().kind(), Kind::NotADirectory);
}

TEST_F(AtomicFileTest, RemoveTakesTheNameNotWhatALinkNames) {
  EXPECT_TRUE(af::remove(dir_ / "missing")) << "nothing to remove is no error";

  write_file(dir_ / "target", "kept", 0644);
  fs::create_symlink("target", dir_ / "link");
  ASSERT_TRUE(af::remove(dir_ / "link"));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"target"});

  fs::create_directories(dir_ / "directory");
  auto directory = af::remove(dir_ / "directory");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), Kind::IsADirectory);
}

// --- The error's texts ----------------------------------------------------------------------------

TEST(IoErrorTest, DisplayAndDebugForms) {
  const IoError missing = IoError::os(ENOENT);
  EXPECT_EQ(missing.kind(), Kind::NotFound);
  EXPECT_EQ(fmt::format("{}", missing), "No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{:?}", missing), "Os { code: 2, kind: NotFound }");

  const IoError full = IoError::os(ENOSPC);
  EXPECT_EQ(full.kind(), Kind::StorageFull);
  EXPECT_EQ(fmt::format("{}", full), "No space left on device (os error 28)");

  const IoError custom = IoError::custom(Kind::NotFound, "not \"a\" file!");
  EXPECT_EQ(custom.os_error(), 0);
  EXPECT_EQ(fmt::format("{}", custom), "not \"a\" file!");
  EXPECT_EQ(fmt::format("{:?}", custom), "Custom { kind: NotFound, error: \"not \\\"a\\\" file!\" }");
}

}  // namespace
