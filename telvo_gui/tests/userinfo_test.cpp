/*
 * Saves and reads back a small login record, a user, a secret and a public key joined by line
 * feeds and stored as one base64 text, and checks what happens to the uid kept in a second file
 * beside it. The fixture gives each test its own temporary directory, and the tests pass its
 * settings to the save, read and owner calls, then compare results, file bytes, modes and
 * directory entries. A save drops the earlier owner before it touches the record, so a save that
 * stops halfway leaves the record readable by root alone. Several tests force a failure at one of
 * those steps to pin that order. The full-disk case runs in a forked child that reports through
 * its exit status.
 */
#include "utils/userinfo.hpp"

#include "telvo_protocol/common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using telvo_gui::utils::userinfo::get_user_info;
using telvo_gui::utils::userinfo::get_user_info_owner;
using telvo_gui::utils::userinfo::IoError;
using telvo_gui::utils::userinfo::may_read_user_info;
using telvo_gui::utils::userinfo::save_user_info;
using telvo_gui::utils::userinfo::Settings;
using telvo_gui::utils::userinfo::UserInfo;
using Kind = IoError::Kind;

// Binary mode keeps every byte as stored. A file that cannot be opened also gives an empty string,
// so an empty result does not prove that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of its statement, so the content is on file before the
// mode changes. The explicit chmod makes the mode exact whatever the umask. The function returns
// void because ASSERT_EQ needs that, and a failure leaves only this helper, not the calling test.
void write_file(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// stat follows symlinks, so a link reports the mode of its target. If stat fails, the zeroed
// struct yields mode 0 beside the recorded failure.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. Dot entries such as temporary files are
// included, which lets a test detect leftovers; a missing directory throws.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UserInfoTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards. The settings
  // directory is named but not created: tests that need it make it themselves, and the others
  // start from missing directories.
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "userinfo.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    settings_.directory = root_ / "etc" / "telvo";
  }
  // The error_code overload does not throw, so a failed cleanup cannot turn a passing test into a
  // failing one.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A record file with exactly these bytes, as if edited by hand.
  void put_record(const std::string& content) {
    fs::create_directories(settings_.directory);
    write_file(settings_.record_path(), content);
  }

  fs::path root_;
  Settings settings_;
};

// --- What a save puts on disk -------------------------------------------------------------------

struct SaveCase {
  const char* name;
  std::string user, secret, pubkey;
  std::string file;  // the record's exact bytes
};

// The cases cover the three padding lengths. "alice", two line feeds and two empty parts make 7
// bytes, so 12 characters with two pads; the bob record has 17 bytes and one pad; the last has 12
// bytes, as its user takes 4 in UTF-8, and no pad.
TEST_F(UserInfoTest, SaveWritesOneBase64TextWithoutLineBreak) {
  const std::vector<SaveCase> cases = {
      {"empty secret and key", "alice", "", "", "YWxpY2UKCg=="},
      {"one pad", "bob", "s3cr3t", "PUBKEY", "Ym9iCnMzY3IzdApQVUJLRVk="},
      {"non-ASCII user, slash in output", "Zo\xc3\xab", "sec", "pk=", "Wm/DqwpzZWMKcGs9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_user_info(c.user, c.secret, c.pubkey, 0, settings_));
    EXPECT_EQ(read_file(settings_.record_path()), c.file);
    auto info = get_user_info(settings_);
    ASSERT_TRUE(info) << fmt::format("{:?}", info.error());
    EXPECT_EQ(*info, (UserInfo{c.user, c.secret, c.pubkey}));
  }
}

// Parts are not escaped. The stored text is a, b, c, d on four lines, and reading keeps the first
// three, so the secret becomes "b", the key becomes "c" and the real key is lost.
TEST_F(UserInfoTest, LineFeedInsideATextShiftsThePartsOnReading) {
  ASSERT_TRUE(save_user_info("a\nb", "c", "d", 0, settings_));
  auto info = get_user_info(settings_);
  ASSERT_TRUE(info) << fmt::format("{:?}", info.error());
  EXPECT_EQ(*info, (UserInfo{"a", "b", "c"}));
}

// --- Reading a record ---------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string file;
  std::optional<UserInfo> info;  // absent: an error of `kind`
  Kind kind = Kind::Other;
  std::string text = {};  // checked when not empty
};

// The file must be UTF-8, strict base64 and UTF-8 again once decoded, with at least two line
// feeds. Too few parts count as NotFound, broken encoding as InvalidData. For the trailing bits,
// "Cg==" and "Ch==" carry the same byte 0x0A, but h is 33, whose low four bits are 0001 and belong
// to no byte, so that spelling is refused.
TEST_F(UserInfoTest, ReadsOnlyCanonicalRecordsOfThreeOrMoreParts) {
  const std::vector<ReadCase> cases = {
      {"saved form", "YWxpY2UKCg==", UserInfo{"alice", "", ""}},
      {"four parts, first three kept", "dQpzCnAKZXh0cmE=", UserInfo{"u", "s", "p"}},
      {"line feed at the end: empty third part", "dQpzCg==", UserInfo{"u", "s", ""}},
      {"carriage returns stay in their parts", "dQ0Kcw0KcA==", UserInfo{"u\r", "s\r", "p"}},
      {"one line feed", "YQpi", std::nullopt, Kind::NotFound, "not file!"},
      {"no line feed", "YWJj", std::nullopt, Kind::NotFound, "not file!"},
      {"empty file", "", std::nullopt, Kind::NotFound, "not file!"},
      {"line feed after the text", "YWxpY2UKCg==\n", std::nullopt, Kind::InvalidData},
      {"CRLF after the text", "YWxpY2UKCg==\r\n", std::nullopt, Kind::InvalidData},
      {"leading space", "    YWxpY2UKCg==", std::nullopt, Kind::InvalidData},
      {"line break inside", "YWxp\nY2UKCg==", std::nullopt, Kind::InvalidData},
      {"missing padding", "YWxpY2UKCg", std::nullopt, Kind::InvalidData},
      {"padding inside", "YQ==YWJj", std::nullopt, Kind::InvalidData},
      {"three pads", "YWJjY===", std::nullopt, Kind::InvalidData},
      {"URL-safe alphabet", "Wm_DqwpzZWMKcGs9", std::nullopt, Kind::InvalidData},
      {"trailing bits before ==", "YWxpY2UKCh==", std::nullopt, Kind::InvalidData, "non-zero trailing bits"},
      {"trailing bits before =", "Ym9iCnMzY3IzdApQVUJLRVl=", std::nullopt, Kind::InvalidData, "non-zero trailing bits"},
      {"file not UTF-8", "\xff\xfe", std::nullopt, Kind::InvalidData, "stream did not contain valid UTF-8"},
      {"decoded record not UTF-8", "/woK", std::nullopt, Kind::InvalidData, "record is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_record(c.file);
    auto info = get_user_info(settings_);
    if (c.info) {
      ASSERT_TRUE(info) << fmt::format("{:?}", info.error());
      EXPECT_EQ(*info, *c.info);
      continue;
    }
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), c.kind) << fmt::format("{:?}", info.error());
    // Even where a case pins no text, the error must print something.
    EXPECT_FALSE(fmt::format("{}", info.error()).empty());
    if (!c.text.empty()) {
      EXPECT_EQ(fmt::format("{}", info.error()), c.text);
    }
  }
}

// A missing file shares the kind NotFound with a record of too few parts; the ENOENT code is what
// tells them apart here.
TEST_F(UserInfoTest, FileThatCannotBeReadIsAnOsError) {
  auto missing = get_user_info(settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  fs::create_directories(settings_.record_path());
  auto directory = get_user_info(settings_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), Kind::IsADirectory);
}

// The capture starts before the first save, so the count of two also shows that saving adds no
// record of its own. A good read and a failed one log the same fixed message, and the error text
// reveals nothing of the content either.
TEST_F(UserInfoTest, ReadingLogsTheEventButNoPartOfTheRecord) {
  telvo_protocol::log::ScopedCapture capture;
  ASSERT_TRUE(save_user_info("carol", "hunter2-secret", "KEY-material", 1000, settings_));
  ASSERT_TRUE(get_user_info(settings_));
  put_record("Y2Buf4eDxLOmzPUrZy2cTIGvONH=");  // carol, hunter2-secret: two parts
  auto failed = get_user_info(settings_);
  ASSERT_FALSE(failed);

  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.target, "telvo_gui::utils::userinfo");
    EXPECT_EQ(record.level, spdlog::level::info);
    EXPECT_EQ(record.message, "get user info:");
  }
  EXPECT_EQ(fmt::format("{}", failed.error()), "not file!");
}

// --- Modes and directories -----------------------------------------------------------------------

TEST_F(UserInfoTest, MissingDirectoriesAreCreated0700WhateverTheUmask) {
  // Mask 0 would expose modes that are too wide, and 0277 those that depend on the umask: a
  // directory asked for as 0700 would come out as 0500, a file asked for as 0600 as 0400.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(root_ / "etc");
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test. The nonzero uid matters too: a save by root writes no owner file, and its mode could
    // not be checked.
    const mode_t old = ::umask(mask);
    auto saved = save_user_info("alice", "s", "k", 1000, settings_);
    ::umask(old);
    ASSERT_TRUE(saved) << fmt::format("{:?}", saved.error());
    EXPECT_EQ(mode_of(root_ / "etc"), 0700u);
    EXPECT_EQ(mode_of(settings_.directory), 0700u);
    EXPECT_EQ(mode_of(settings_.record_path()), 0600u);
    EXPECT_EQ(mode_of(settings_.owner_path()), 0600u);
  }
}

TEST_F(UserInfoTest, SavingOverAWiderFileLeavesIt0600) {
  put_record("old");
  ASSERT_EQ(::chmod(settings_.record_path().c_str(), 0666), 0);
  ASSERT_TRUE(save_user_info("alice", "", "", 0, settings_));
  EXPECT_EQ(mode_of(settings_.record_path()), 0600u);
  EXPECT_EQ(read_file(settings_.record_path()), "YWxpY2UKCg==");
}

// The 0700 mode applies to directories the save creates; one that is already there keeps its wider
// mode.
TEST_F(UserInfoTest, ExistingDirectoryIsUsedAsItIs) {
  fs::create_directories(settings_.directory);
  ASSERT_EQ(::chmod(settings_.directory.c_str(), 0755), 0);
  ASSERT_TRUE(save_user_info("alice", "", "", 0, settings_));
  EXPECT_EQ(mode_of(settings_.directory), 0755u);
}

// The link itself must survive while the file it points to gets the new bytes, and that file's
// mode drops from 0644 to 0600.
TEST_F(UserInfoTest, SavingThroughASymlinkReplacesItsTarget) {
  fs::create_directories(settings_.directory);
  write_file(root_ / "elsewhere.conf", "old", 0644);
  // Relative: an absolute link would lead through /tmp, which everyone may write, and is not followed.
  fs::create_symlink(fs::relative(root_ / "elsewhere.conf", settings_.directory), settings_.record_path());
  ASSERT_TRUE(save_user_info("alice", "", "", 0, settings_));
  EXPECT_TRUE(fs::is_symlink(settings_.record_path()));
  EXPECT_EQ(read_file(root_ / "elsewhere.conf"), "YWxpY2UKCg==");
  EXPECT_EQ(mode_of(root_ / "elsewhere.conf"), 0600u);
}

// --- Saves that fail ------------------------------------------------------------------------------

TEST_F(UserInfoTest, DirectoryPathThatIsAFileFailsTheSave) {
  fs::create_directories(root_ / "etc");
  write_file(settings_.directory, "not a directory", 0644);
  auto saved = save_user_info("alice", "s", "k", 0, settings_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), Kind::NotADirectory);
  EXPECT_EQ(read_file(settings_.directory), "not a directory");
}

TEST_F(UserInfoTest, RecordPathThatIsADirectoryFailsTheSaveWithoutLeftovers) {
  fs::create_directories(settings_.record_path());
  auto saved = save_user_info("alice", "s", "k", 0, settings_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), Kind::IsADirectory);
  // Just the directory standing in the record's place remains: no temporary file and no owner
  // file.
  EXPECT_EQ(entries(settings_.directory), std::vector<std::string>{"gui.conf"});
}

TEST_F(UserInfoTest, SaveFailingBeforeTheRecordLeavesTheOldRecordReadable) {
  ASSERT_TRUE(save_user_info("alice", "old-secret", "old-key", 0, settings_));
  // An owner path that cannot be removed stops the save at its first change.
  fs::create_directories(settings_.owner_path() / "inside");
  // The directory at the owner path is not empty, so a plain remove fails on it, even for root.
  // The old record must then still be whole, and an owner path that is a directory reads as root.
  auto saved = save_user_info("bob", "new-secret", "new-key", 1000, settings_);
  ASSERT_FALSE(saved);
  auto info = get_user_info(settings_);
  ASSERT_TRUE(info) << fmt::format("{:?}", info.error());
  EXPECT_EQ(*info, (UserInfo{"alice", "old-secret", "old-key"}));
  EXPECT_EQ(get_user_info_owner(settings_), 0u);
}

// The owner goes before the record is replaced. Were it left until afterwards, a save stopped in
// between could put bob's record beside uid 1000, and that user could read it.
TEST_F(UserInfoTest, SaveFailingAtTheRecordDropsTheEarlierOwner) {
  fs::create_directories(settings_.directory);
  write_file(settings_.owner_path(), "1000\n");
  ASSERT_EQ(get_user_info_owner(settings_), 1000u);
  fs::create_directories(settings_.record_path());
  ASSERT_FALSE(save_user_info("bob", "s", "k", 1001, settings_));
  EXPECT_EQ(get_user_info_owner(settings_), 0u);
}

// A full file system stops even root. The test makes one: a small tmpfs, mounted in a private
// mount namespace of a child process so that nothing outside the child ever sees it.
TEST_F(UserInfoTest, SaveOnAFullFileSystemLeavesTheOldRecordReadable) {
  const fs::path mount_point = root_ / "small";
  fs::create_directories(mount_point);
  // Exit codes of the child, counted up from 77: 78 is a failed first save, 79 a failed fill, and
  // so on to 83 for leftovers. They are how the parent learns which step failed.
  enum : int { kOk = 0, kNoPrivilege = 77, kFirstSave, kFill, kSecondSaveSucceeded, kWrongKind, kOldLost, kLeftovers };

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never runs the fixture's TearDown or the
  // parent's exit handlers and buffered output a second time.
  if (child == 0) {
    // The order matters: a new namespace may still share mount events with the old one, so the
    // tree is made private before the tmpfs is mounted. The mount vanishes with the child, leaving
    // TearDown an ordinary empty directory.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(kNoPrivilege);
    Settings settings;
    settings.directory = mount_point / "telvo";
    if (!save_user_info("alice", "old-secret", "old-key", 0, settings)) ::_exit(kFirstSave);
    // Fill every remaining page.
    const int fd = ::open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(kFill);
    const std::string page(4096, 'x');
    // A short write still counts as progress, so the loop runs until write fails. errno is read
    // straight after it, before another call can change it. The filler lies outside the settings
    // directory and so stays out of the leftovers check.
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    if (errno != ENOSPC) ::_exit(kFill);
    ::close(fd);

    auto saved = save_user_info("bob", "new-secret", "new-key", 1000, settings);
    if (saved) ::_exit(kSecondSaveSucceeded);
    if (saved.error().kind() != Kind::StorageFull) ::_exit(kWrongKind);
    auto info = get_user_info(settings);
    if (!info || *info != UserInfo{"alice", "old-secret", "old-key"}) ::_exit(kOldLost);
    // The first save was by root and wrote no owner file, so the record alone should be listed.
    if (entries(settings.directory) != std::vector<std::string>{"gui.conf"}) ::_exit(kLeftovers);
    ::_exit(kOk);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoPrivilege) GTEST_SKIP() << "no privilege to mount a tmpfs in a mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

// --- The owner beside the record -----------------------------------------------------------------

TEST_F(UserInfoTest, OwnerIsTheLastSaver) {
  // Root may read whoever saved last; any other uid must match the stored one. Each save replaces
  // the previous owner, so uid 1000 loses access once 1001 has saved.
  ASSERT_TRUE(save_user_info("alice", "s", "k", 1000, settings_));
  EXPECT_EQ(read_file(settings_.owner_path()), "1000\n");
  EXPECT_EQ(get_user_info_owner(settings_), 1000u);
  EXPECT_TRUE(may_read_user_info(1000, settings_));
  EXPECT_TRUE(may_read_user_info(0, settings_));
  EXPECT_FALSE(may_read_user_info(1001, settings_));

  ASSERT_TRUE(save_user_info("bob", "s", "k", 1001, settings_));
  EXPECT_FALSE(may_read_user_info(1000, settings_));
  EXPECT_TRUE(may_read_user_info(1001, settings_));

  // Saved by root: nobody else's.
  ASSERT_TRUE(save_user_info("carol", "s", "k", 0, settings_));
  EXPECT_FALSE(fs::exists(settings_.owner_path()));
  EXPECT_EQ(get_user_info_owner(settings_), 0u);
  EXPECT_FALSE(may_read_user_info(1001, settings_));
}

// Accepted are plain digits with at most one line feed after them. 4294967294 is the largest uid
// taken: 4294967295 is the uid_t value -1, which stands for no user, and 4294967296 no longer fits
// 32 bits. Everything else falls back to 0, the strictest answer, since then root alone may read.
TEST_F(UserInfoTest, OwnerFileContentOtherThanADecimalUidMeansRoot) {
  struct Case {
    std::string content;
    uid_t owner;
  };
  const std::vector<Case> cases = {
      {"1000", 1000},
      {"1000\n", 1000},
      {"0\n", 0},
      {"4294967294\n", 4294967294u},
      {"", 0},
      {"\n", 0},
      {"abc\n", 0},
      {"-1\n", 0},
      {"+5\n", 0},
      {" 1000\n", 0},
      {"1000 \n", 0},
      {"1000\r\n", 0},
      {"1000\n\n", 0},
      {"10x0\n", 0},
      {"4294967295\n", 0},
      {"4294967296\n", 0},
      {"0000000000000001000\n", 0},  // longer than any uid we write
  };
  fs::create_directories(settings_.directory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(settings_.owner_path(), c.content);
    EXPECT_EQ(get_user_info_owner(settings_), c.owner);
  }
}

TEST_F(UserInfoTest, OwnerFileThatIsNotTrustworthyMeansRoot) {
  fs::create_directories(settings_.directory);
  EXPECT_EQ(get_user_info_owner(settings_), 0u) << "missing";

  write_file(settings_.owner_path(), "1000\n", 0620);
  EXPECT_EQ(get_user_info_owner(settings_), 0u) << "group-writable";
  write_file(settings_.owner_path(), "1000\n", 0602);
  EXPECT_EQ(get_user_info_owner(settings_), 0u) << "writable by others";
  write_file(settings_.owner_path(), "1000\n", 0600);
  // The control case: the same bytes with mode 0600 are accepted, so the two zeros above came from
  // the mode.
  ASSERT_EQ(get_user_info_owner(settings_), 1000u);
  // Giving a file away takes root, so other users skip this step. Uid 4242 is neither root nor the
  // user running the test.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(settings_.owner_path().c_str(), 4242, 4242), 0);
    EXPECT_EQ(get_user_info_owner(settings_), 0u) << "written by another user";
  }
  fs::remove(settings_.owner_path());

  // The target has content and a mode that would be accepted in a regular file, so the refusal is
  // down to the link.
  write_file(root_ / "planted", "1000\n");
  fs::create_symlink(root_ / "planted", settings_.owner_path());
  EXPECT_EQ(get_user_info_owner(settings_), 0u) << "symlink";
  fs::remove(settings_.owner_path());

  fs::create_directories(settings_.owner_path());
  EXPECT_EQ(get_user_info_owner(settings_), 0u) << "directory";
  fs::remove(settings_.owner_path());

  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a reader
  // that blocked would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(settings_.owner_path().c_str(), 0600), 0);
  EXPECT_EQ(get_user_info_owner(settings_), 0u) << "FIFO, and reading it does not block";
}

}  // namespace
