// The library search paths written into the binaries that root runs. An empty entry in a
// RUNPATH or RPATH makes the loader look in the current directory, and a relative one in a
// directory relative to it: a root start from a directory a user can write would load that
// user's library. Read straight from the ELF dynamic section, in the build tree and as installed.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;

// The search-path entries of one ELF file.
struct SearchPaths {
  std::vector<std::string> runpath;  // DT_RUNPATH, split at ':'
  std::vector<std::string> rpath;    // DT_RPATH, split at ':'
};

// "a::b:" gives "a", "", "b", "": every empty entry is kept, since the empty ones are the fault.
std::vector<std::string> split_entries(std::string_view text) {
  std::vector<std::string> entries;
  for (;;) {
    const std::size_t colon = text.find(':');
    entries.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    text.remove_prefix(colon + 1);
  }
}

// What the loader searches without regard to the current directory: an absolute directory, or
// one relative to the binary's own ($ORIGIN, ${ORIGIN}).
bool anchored(std::string_view entry) {
  if (entry.starts_with('/')) return true;
  for (const std::string_view origin : {std::string_view("$ORIGIN"), std::string_view("${ORIGIN}")})
    if (entry.starts_with(origin) && (entry.size() == origin.size() || entry[origin.size()] == '/')) return true;
  return false;
}

// One ELF file, read piece by piece where its headers point (the binaries run to tens of
// megabytes, of which a few kilobytes matter here).
class ElfFile {
 public:
  explicit ElfFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
  }
  ~ElfFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  bool read(std::size_t offset, void* out, std::size_t length) const {
    if (fd_ < 0 || offset > size_ || size_ - offset < length) return false;
    return ::pread(fd_, out, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  }
  template <class T>
  bool read(std::size_t offset, T& out) const {
    return read(offset, &out, sizeof out);
  }

 private:
  int fd_;
  std::size_t size_ = 0;
};

// The search paths of a 64-bit little-endian ELF file, from its section headers: the dynamic
// section, and the string table its sh_link names. Empty on anything this reader cannot follow
// (the caller fails then).
std::optional<SearchPaths> search_paths(const fs::path& path) {
  const ElfFile file(path);
  Elf64_Ehdr header{};
  if (!file.read(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return std::nullopt;
  const auto section = [&](std::size_t index) -> std::optional<Elf64_Shdr> {
    Elf64_Shdr s{};
    if (index >= header.e_shnum || !file.read(header.e_shoff + index * sizeof(Elf64_Shdr), s)) return std::nullopt;
    return s;
  };
  SearchPaths found;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const auto dynamic = section(i);
    if (!dynamic) return std::nullopt;
    if (dynamic->sh_type != SHT_DYNAMIC) continue;
    const auto strings = section(dynamic->sh_link);
    if (!strings) return std::nullopt;
    std::string table(strings->sh_size, '\0');
    if (!file.read(strings->sh_offset, table.data(), table.size())) return std::nullopt;
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      if (!file.read(dynamic->sh_offset + at, entry)) return std::nullopt;
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
      if (entry.d_un.d_val >= table.size()) return std::nullopt;
      const std::string_view rest = std::string_view(table).substr(entry.d_un.d_val);
      const std::string_view text = rest.substr(0, rest.find('\0'));
      (entry.d_tag == DT_RUNPATH ? found.runpath : found.rpath) = split_entries(text);
    }
  }
  return found;
}

// Every entry anchored; the paths as the loader would search them, $ORIGIN expanded.
std::vector<fs::path> expect_anchored(const fs::path& binary) {
  SCOPED_TRACE(binary.string());
  const auto paths = search_paths(binary);
  EXPECT_TRUE(paths.has_value()) << "not an ELF file this test can read";
  std::vector<fs::path> searched;
  if (!paths) return searched;
  for (const auto* list : {&paths->runpath, &paths->rpath}) {
    for (const std::string& entry : *list) {
      EXPECT_TRUE(anchored(entry)) << "search path entry \"" << entry << "\" depends on the current directory";
      if (!anchored(entry)) continue;
      std::string expanded = entry;
      for (const std::string_view origin : {std::string_view("${ORIGIN}"), std::string_view("$ORIGIN")})
        if (expanded.starts_with(origin)) expanded.replace(0, origin.size(), binary.parent_path().string());
      searched.emplace_back(expanded);
    }
  }
  return searched;
}

// Whether one of `searched` holds `library`'s file name and it is that very file.
bool finds(const std::vector<fs::path>& searched, const fs::path& library) {
  std::error_code ec;
  for (const fs::path& directory : searched)
    if (fs::equivalent(directory / library.filename(), library, ec)) return true;
  return false;
}

TEST(RunpathEntries, EmptyAndRelativeEntriesAreTold) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
    bool all_anchored;
  };
  const std::vector<Case> cases = {
      {"/usr/lib", {"/usr/lib"}, true},
      {"$ORIGIN/../lib", {"$ORIGIN/../lib"}, true},
      {"${ORIGIN}/../lib:/opt/x", {"${ORIGIN}/../lib", "/opt/x"}, true},
      {"$ORIGIN", {"$ORIGIN"}, true},
      {"/build/telvo_sdk:", {"/build/telvo_sdk", ""}, false},
      {":/usr/lib", {"", "/usr/lib"}, false},
      {"/a::/b", {"/a", "", "/b"}, false},
      {"", {""}, false},
      {"lib", {"lib"}, false},
      {"./lib", {"./lib"}, false},
      {"$ORIGINAL/lib", {"$ORIGINAL/lib"}, false},
      {"$LIB", {"$LIB"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto entries = split_entries(c.text);
    EXPECT_EQ(entries, c.entries);
    bool all = true;
    for (const auto& entry : entries) all = all && anchored(entry);
    EXPECT_EQ(all, c.all_anchored);
  }
}

TEST(Runpath, BuildTreeBinariesSearchOnlyAnchoredPlaces) {
  const fs::path program = TELVO_GUI_PROGRAM;
  const fs::path library = TELVO_VMSDK_LIBRARY;
  const auto searched = expect_anchored(program);
  (void)expect_anchored(library);
  // And the executable still finds the engine library it was built with.
  EXPECT_TRUE(finds(searched, library)) << program << " does not lead to " << library;
}

// Runs `argv` with DESTDIR set; its output goes to `log`. Its exit code, or -1.
int run_with_destdir(const std::vector<std::string>& argv, const fs::path& destdir, const fs::path& log) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("DESTDIR=", 0) != 0) environment.emplace_back(*e);
  environment.push_back("DESTDIR=" + destdir.string());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Runpath, InstalledBinariesSearchOnlyAnchoredPlaces) {
  std::string pattern = (fs::path(::testing::TempDir()) / "runpath_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path scratch = pattern;
  const fs::path destdir = scratch / "root";
  const fs::path prefix = "/opt/telvo";
  const int code = run_with_destdir({TELVO_CMAKE_COMMAND, "--install", TELVO_BUILD_DIR, "--prefix", prefix.string()},
                                    destdir, scratch / "install.log");
  std::ifstream log_in(scratch / "install.log");
  const std::string log{std::istreambuf_iterator<char>(log_in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(code, 0) << log;
  // Where the install put them, whatever the library directory's name.
  const fs::path installed = destdir / prefix.relative_path();
  std::optional<fs::path> program;
  std::optional<fs::path> library;
  for (const auto& entry : fs::recursive_directory_iterator(installed)) {
    if (entry.path().filename() == "telvo_gui" && entry.is_regular_file()) program = entry.path();
    if (entry.path().filename() == fs::path(TELVO_VMSDK_LIBRARY).filename()) library = entry.path();
  }
  ASSERT_TRUE(program.has_value()) << log;
  ASSERT_TRUE(library.has_value()) << log;
  const auto searched = expect_anchored(*program);
  (void)expect_anchored(*library);
  EXPECT_TRUE(finds(searched, *library)) << *program << " does not lead to " << *library;
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

}  // namespace
