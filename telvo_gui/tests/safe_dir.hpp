#pragma once
// Test directories for the daemon's walk over links. It follows a link only through directories
// that root (or a system account) alone may write, and /tmp is everyone's: a case whose links are
// absolute needs a directory with no such place above it. It is made beside the test program, in
// the build tree, when every directory above that belongs to root and is writable by root alone;
// otherwise there is none and the case is skipped. Relative links never climb out of the test's
// own directory, so cases with those alone can live under /tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testing_support {

// Whether no one but root can change what `directory` and each directory above it hold.
inline bool only_root_writes(const std::filesystem::path& directory) {
  std::filesystem::path at = directory;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (at == at.root_path() || at.empty()) return true;
    at = at.parent_path();
  }
}

// A new directory, root's and 0700, with only root-writable directories above it; empty when the
// test program lies nowhere such.
inline std::filesystem::path make_root_only_temp_dir(std::string_view prefix) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || ::geteuid() != 0) return {};
  const auto base = self.parent_path();
  if (!only_root_writes(base)) return {};
  std::string pattern = (base / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace testing_support
