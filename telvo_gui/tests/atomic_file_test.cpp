/*
 * Runs whole-file replacement, directory creation, removal and the error texts against a real file
 * system. A fixture gives most tests a fresh temporary directory, if possible one below
 * directories that root alone can change, since whether a link is followed depends on who could
 * alter the places it passes. Small helpers plant files with an exact mode and read back content,
 * mode, owner and names. Most tests therefore check two things: the outcome of the call, and a
 * listing showing that neither a temporary file nor a half-done change stayed behind. Tests that
 * hand files to other users are skipped unless they run as root.
 */
#include "utils/atomic_file.hpp"

#include "safe_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch, not as an error of its own.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed assertion ends this helper but not the test that called it; gtest's ASSERT macros also
// need a function returning void, which is why nothing is returned.
void write_file(const fs::path& path, const std::string& content, mode_t mode) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes. The chmod then sets the exact mode, which creation alone would not do
  // because the umask cuts it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Follows links, so for a link it describes the file at its end. On failure the test is marked
// failed and a zeroed struct comes back, which keeps the callers' comparisons well defined.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t mode_of(const fs::path& path) {
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // regular file's 0100640 becomes 0640.
  return stat_of(path).st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted to compare with literal lists.
// Names that begin with a dot are listed too, so a hidden temporary file would be noticed.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // An empty path from the helper means that no root-only place could be had; the test then runs
  // in an ordinary temporary directory and root_only_ stays false.
  void SetUp() override {
    dir_ = testing_support::make_root_only_temp_dir("atomic_file");
    root_only_ = !dir_.empty();
    if (root_only_) return;
    std::string pattern = (fs::path(::testing::TempDir()) / "atomic_file.XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the string must be writable and holds
    // the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw, so trouble while cleaning up cannot turn a
    // passed test into a failed one.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  // No one but root can write the directories above dir_: an absolute link into it is followed.
  bool root_only_ = false;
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
    // The case before left its file under the same name; without this removal the cases that need
    // no existing file would not start from one.
    fs::remove(target);
    if (c.existing) write_file(target, "old content", *c.existing);
    auto replaced = af::replace(target, "new", c.options);
    ASSERT_TRUE(replaced) << fmt::format("{:?}", replaced.error());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.expected);
  }
  ::umask(old_mask);
}

// Root gives the file away first and then replaces it with and without keep_owner. The uid and gid
// differ from root's and from each other, so a swapped pair would be noticed as well.
TEST_F(AtomicFileTest, OwnerKeptOnlyWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const fs::path target = dir_ / "file";
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    write_file(target, "old", 0644);
    // Repeated in both rounds, since the owner after the first round depends on what the
    // replacement did.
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
  // 3 MiB and 7 bytes is 3145735, not a multiple of a page or of a power-of-two buffer, so the
  // last write has to be a partial one.
  std::string large(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats after 251 bytes, a prime, so a lost or doubled block shifts what follows:
  // 4096 leaves a remainder of 80 when divided by 251, and the bytes no longer line up.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(af::replace(target, large));
  EXPECT_EQ(read_file(target), large);
}

// A reader that opened the old file keeps seeing all of it: the new content is a new file that
// takes the name, never the old one rewritten in place.
TEST_F(AtomicFileTest, OpenReaderKeepsTheWholeOldContent) {
  const fs::path target = dir_ / "file";
  write_file(target, "old content", 0644);
  // Opened before the replacement, so the descriptor stays tied to the old inode even after the
  // name points to another file.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(af::replace(target, "new"));
  char buffer[64];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  // A failed read returns -1, which as an unsigned length would be enormous; it is turned into an
  // empty string, so the comparison fails in the ordinary way.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "old content");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"file"});
}

// --- Symlinks -------------------------------------------------------------------------------------

TEST_F(AtomicFileTest, SymlinksAreFollowedToTheFileTheyName) {
  fs::create_directories(dir_ / "real");
  struct Case {
    const char* name;
    // Created in this order, all inside dir_. In the chain, "link" names "hop" and "hop" names
    // "real/c", so two links are resolved before a file is reached.
    std::vector<std::pair<std::string, std::string>> links;  // link name in dir_, link text
    fs::path written;                                        // the file that must get the content
  };
  const std::vector<Case> cases = {
      {"absolute", {{"link", (dir_ / "real" / "a").string()}}, dir_ / "real" / "a"},
      {"relative to the link's directory", {{"link", "real/b"}}, dir_ / "real" / "b"},
      {"chain", {{"link", "hop"}, {"hop", "real/c"}}, dir_ / "real" / "c"},
      {"up and down again", {{"link", "real/../real/./d"}}, dir_ / "real" / "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absolute link is resolved from the root directory, which brings the directories above
    // dir_ into play; the relative cases do not depend on them.
    if (!root_only_ && c.links.front().second.front() == '/') {
      // As root there is always one (/run at least); without root the case cannot be made.
      if (::geteuid() == 0) ADD_FAILURE() << "no root-only directory for " << c.name;
      std::printf("%s not run: no directory only root can change\n", c.name);
      continue;
    }
    for (const auto& [name, text] : c.links) fs::create_symlink(text, dir_ / name);
    // The file at the end must exist beforehand, since a replacement through a link creates
    // nothing. Its 0644 differs from the 0600 asked for below, which shows that the options act on
    // the file and not on the link.
    write_file(c.written, "old", 0644);
    ASSERT_TRUE(af::replace(dir_ / "link", "new", {.mode = 0600}));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(read_file(c.written), "new");
    EXPECT_EQ(mode_of(c.written), 0600u);
    EXPECT_EQ(entries(dir_ / "real").size(), static_cast<std::size_t>(&c - cases.data() + 1)) << "no temporary left";
    // The next case uses the name "link" again, and create_symlink throws when the name is taken.
    for (const auto& link : c.links) fs::remove(dir_ / link.first);
  }
}

// Root creating the file a link names is how a user who planted the link gets a file of their
// choosing made; only a file the path itself names is created.
TEST_F(AtomicFileTest, MissingFileIsCreatedOnlyWhereThePathItselfNamesIt) {
  // The link dangles: nothing called "target" exists, and the listing below proves that the
  // refused call did not make it.
  fs::create_symlink("target", dir_ / "link");
  auto through_link = af::replace(dir_ / "link", "new", {.mode = 0640});
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), Kind::NotFound);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"link"});

  // With create off, even a name given directly must already exist. The same path succeeds a few
  // lines on without that option, so the option alone makes the difference.
  auto not_asked = af::replace(dir_ / "plain", "new", {.create = false});
  ASSERT_FALSE(not_asked);
  EXPECT_EQ(not_asked.error().kind(), Kind::NotFound);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"link"});

  ASSERT_TRUE(af::replace(dir_ / "plain", "new", {.mode = 0640}));
  EXPECT_EQ(read_file(dir_ / "plain"), "new");
  EXPECT_EQ(mode_of(dir_ / "plain"), 0640u);
}

// A link is followed only through places that root or a system account alone can change: the
// directory holding the link, each one after it and the file at its end.
TEST_F(AtomicFileTest, LinksThroughPlacesOthersCanChangeAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory another owner needs root";
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kSystemAccount = 101;
  struct Case {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t file_owner;
    mode_t file_mode;
    bool followed;
  };
  // Each refused case changes one thing from the first, either an owner or a write bit, so a
  // failure points to the check concerned. Uid 101 lies below the limit of 1000 set underneath and
  // counts as a system account; 65534 lies above it and counts as a user.
  const Case cases[] = {
      {"root's directory and file", 0, 0755, 0, 0644, true},
      {"a system account's, as a resolver service's", kSystemAccount, 0755, kSystemAccount, 0644, true},
      {"a user's directory", kNobody, 0755, 0, 0644, false},
      {"a user's file", 0, 0755, kNobody, 0644, false},
      {"group-writable directory", 0, 0775, 0, 0644, false},
      {"world-writable directory", 0, 0757, 0, 0644, false},
      {"sticky world-writable directory, as /tmp", 0, 01777, 0, 0644, false},
      {"group-writable file", 0, 0755, 0, 0664, false},
  };
  // Given explicitly, so the result does not hang on the login.defs of the machine that runs the
  // test.
  const af::Trust trust{.first_user_uid = 1000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Both trees are rebuilt for each case, because the one before changed owners and modes and
    // left its link in place.
    fs::remove_all(dir_ / "etc", ignored);
    fs::remove_all(dir_ / "run", ignored);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "run" / "place");
    const fs::path place = dir_ / "run" / "place";
    const fs::path target = place / "file";
    write_file(target, "old", c.file_mode);
    ASSERT_EQ(::chown(target.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chown(place.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(place.c_str(), c.dir_mode), 0);
    // The text is resolved from the link's own directory: up from etc to dir_, then down through
    // run and place to the file.
    fs::create_symlink("../run/place/file", dir_ / "etc" / "link");

    auto replaced = af::replace(dir_ / "etc" / "link", "new", {.keep_mode = true, .trust = trust});
    if (c.followed) {
      ASSERT_TRUE(replaced) << fmt::format("{:?}", replaced.error());
      EXPECT_EQ(read_file(target), "new");
      // The call does not mention keep_owner, yet the file must still belong to its earlier owner:
      // in the second case to uid 101, not to root.
      EXPECT_EQ(stat_of(target).st_uid, c.file_owner);
    } else {
      ASSERT_FALSE(replaced);
      EXPECT_TRUE(af::is_refused_link(replaced.error())) << fmt::format("{:?}", replaced.error());
      EXPECT_EQ(read_file(target), "old");
    }
    // Checked for both outcomes: the link is neither replaced by a file nor removed, and no
    // temporary file remains beside the link or beside its target.
    EXPECT_TRUE(fs::is_symlink(dir_ / "etc" / "link"));
    EXPECT_EQ(entries(place), std::vector<std::string>{"file"});
    EXPECT_EQ(entries(dir_ / "etc"), std::vector<std::string>{"link"});
  }
}

TEST_F(AtomicFileTest, RefusalSaysWhereAndWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory another owner needs root";
  fs::create_directories(dir_ / "user" / "sub");
  write_file(dir_ / "user" / "sub" / "file", "old", 0644);
  // Just the upper directory changes hands; "sub" and the file stay root's. The refusal must
  // therefore come from a directory in the middle of the path, and the message has to name that
  // one.
  ASSERT_EQ(::chown((dir_ / "user").c_str(), 65534, 65534), 0);
  fs::create_symlink("user/sub/file", dir_ / "link");
  auto replaced = af::replace(dir_ / "link", "new", {.trust = {.first_user_uid = 1000}});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), Kind::PermissionDenied);
  EXPECT_EQ(fmt::format("{}", replaced.error()),
            "link not followed: " + (dir_ / "user").string() + " belongs to uid 65534");
  // The kind alone does not make a refused link: another error of kind PermissionDenied must not
  // be taken for one, or callers would report a link where there is none.
  EXPECT_FALSE(af::is_refused_link(IoError::os(EACCES)));
  EXPECT_FALSE(af::is_refused_link(IoError::custom(Kind::PermissionDenied, "something else")));
}

TEST(TrustTest, FirstUserUidFromLoginDefs) {
  std::string pattern = (fs::path(::testing::TempDir()) / "login_defs.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // absent: no file
    uid_t expected;
  };
  // Where no usable entry is found, the answer is 1000. Hexadecimal is read as a number too: 0x7D0
  // is 7 * 256 + 208 = 2000.
  const Case cases[] = {
      {"no file", std::nullopt, 1000},
      {"no entry", "# UID_MIN 5\nUID_MAX 60000\n", 1000},
      {"entry", "MAIL_DIR /var/mail\nUID_MIN\t\t\t 1500\nUID_MAX 60000\n", 1500},
      {"hexadecimal", "UID_MIN 0x7D0\n", 2000},
      {"the last entry wins", "UID_MIN 1500\nUID_MIN 3000\n", 3000},
      {"not a number", "UID_MIN many\n", 1000},
      {"negative", "UID_MIN -1\n", 1000},
      {"a commented entry", "#UID_MIN 4000\n", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "login.defs";
    fs::remove(file);
    if (c.text) write_file(file, *c.text, 0644);
    EXPECT_EQ(af::first_user_uid({.login_defs = file}), c.expected);
  }
  // A uid given by the caller wins over whatever the file says.
  EXPECT_EQ(af::first_user_uid({.login_defs = dir / "login.defs", .first_user_uid = 42}), 42u);
  fs::remove_all(dir);
}

TEST_F(AtomicFileTest, SymlinkLoopIsRefused) {
  // Each link names the other, so following them never reaches a file; the walk has to give up
  // with ELOOP instead of running on.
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
  // Appending an empty component leaves a trailing slash, "a_file/", which asks for a directory
  // although a regular file has that name.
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
  // This umask would turn a plain mkdir with 0700 into 0500, as it removes the owner's write bit.
  // Exact modes below show that the umask has no say.
  const mode_t old_mask = ::umask(0277);
  // Two levels are missing, and the trailing slash must not count as a third, nameless one.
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
  // The name being present is not enough: it must be a directory, otherwise the caller would go on
  // as if it could put files there.
  auto is_file = af::create_directories(dir_ / "file", 0700);
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().kind(), Kind::NotADirectory);
}

TEST_F(AtomicFileTest, RemoveTakesTheNameNotWhatALinkNames) {
  EXPECT_TRUE(af::remove(dir_ / "missing")) << "nothing to remove is no error";

  write_file(dir_ / "target", "kept", 0644);
  // If removal followed the link, "target" would vanish and the link would stay; the listing below
  // shows the opposite.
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
  // An error made from an errno value takes its kind from that code. The plain form gives the
  // system's text with the number, the debug form the code and the kind.
  const IoError missing = IoError::os(ENOENT);
  EXPECT_EQ(missing.kind(), Kind::NotFound);
  EXPECT_EQ(fmt::format("{}", missing), "No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{:?}", missing), "Os { code: 2, kind: NotFound }");

  const IoError full = IoError::os(ENOSPC);
  EXPECT_EQ(full.kind(), Kind::StorageFull);
  EXPECT_EQ(fmt::format("{}", full), "No space left on device (os error 28)");

  // A custom error carries no errno, so os_error() is 0. The plain form shows the message
  // untouched, while the debug form quotes it and escapes the quotes inside.
  const IoError custom = IoError::custom(Kind::NotFound, "not \"a\" file!");
  EXPECT_EQ(custom.os_error(), 0);
  EXPECT_EQ(fmt::format("{}", custom), "not \"a\" file!");
  EXPECT_EQ(fmt::format("{:?}", custom), "Custom { kind: NotFound, error: \"not \\\"a\\\" file!\" }");
}

}  // namespace
