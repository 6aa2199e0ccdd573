#pragma once
// Test directories for the daemon's walk over links. It follows a link only through directories
// that root (or a system account) alone may write, and /tmp is everyone's: a case whose links are
// absolute needs a directory with no such place above it: in the build tree when every directory
// above it belongs to root and is writable by root alone, else under /run; otherwise there is none
// and the case is skipped. Relative links never climb out of the test's
// own directory, so cases with those alone can live under /tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testing_support {

// Whether `directory` and every directory above it belong to root and are writable by no group
// or other (and none is a link), so that nobody else can change what lies beneath.
inline bool only_root_writes(std::filesystem::path directory) {
  for (;;) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return false;
    if (directory == directory.root_path() || directory.empty()) return true;
    directory = directory.parent_path();
  }
}

// A place only root can change, for such directories: the build tree beside the test program,
// or else /run (a clone in a user's home or under /tmp has no such build tree). Empty when there
// is none or this is not root.
inline std::filesystem::path root_only_base() {
  if (::geteuid() != 0) return {};
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  for (const std::filesystem::path& candidate : {self.parent_path(), std::filesystem::path("/run")}) {
    const auto resolved = std::filesystem::canonical(candidate, error);
    if (!error && only_root_writes(resolved)) return resolved;
  }
  return {};
}

// A new directory, root's and 0700, in root_only_base(); empty when there is none.
inline std::filesystem::path make_root_only_temp_dir(std::string_view prefix) {
  const auto base = root_only_base();
  if (base.empty()) return {};
  std::string pattern = (base / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace testing_support
