#include "utils/atomic_file.hpp"

#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/tun/platform/posix/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace telvo_gui::utils::atomic_file {
namespace fs = std::filesystem;
using telvo_protocol::make_unexpected;

namespace {

// As many symlinks as the kernel itself follows in one path walk.
constexpr int kMaxSymlinkHops = 40;

IoError error_from_errno() {
  return IoError::last_os_error();
}

using Fd = telvo_protocol::tun::platform::posix::fd::Fd;

// Closes now and reports the close's own failure, which on some file systems is where a
// delayed write error surfaces.
Result<void> close_checked(Fd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return make_unexpected(error_from_errno());
  return {};
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(error_from_errno());
    }
    // A regular file that takes no byte and reports no error is out of room.
    if (n == 0) return make_unexpected(IoError::os(ENOSPC));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The path that a write to `target` really lands on: symlinks are followed one by one, a relative
// link being read against the directory that holds it. A missing final component (a dangling
// link included) ends the walk there, since that is the file to create.
Result<fs::path> resolve(const fs::path& target) {
  fs::path path = target;
  for (int hops = 0; hops <= kMaxSymlinkHops; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return make_unexpected(error_from_errno());
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return make_unexpected(error_from_errno());
    if (static_cast<std::size_t>(n) >= link.size()) return make_unexpected(IoError::os(ENAMETOOLONG));
    link.resize(static_cast<std::size_t>(n));
    const fs::path next(link);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return make_unexpected(IoError::os(ELOOP));
}

fs::path directory_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

IoError IoError::os(int os_error) {
  return IoError(kind_of(os_error), os_error, {});
}

IoError IoError::last_os_error() {
  return os(errno);
}

IoError IoError::custom(Kind kind, std::string text) {
  return IoError(kind, 0, std::move(text));
}

IoError::Kind kind_of(int os_error) noexcept {
  switch (os_error) {
    case ENOENT:
      return IoError::Kind::NotFound;
    case EACCES:
    case EPERM:
      return IoError::Kind::PermissionDenied;
    case EEXIST:
      return IoError::Kind::AlreadyExists;
    case ENOTDIR:
      return IoError::Kind::NotADirectory;
    case EISDIR:
      return IoError::Kind::IsADirectory;
    case EROFS:
      return IoError::Kind::ReadOnlyFilesystem;
    case ENOSPC:
    case EDQUOT:
      return IoError::Kind::StorageFull;
    case EINVAL:
    case ENAMETOOLONG:
      return IoError::Kind::InvalidInput;
    case EINTR:
      return IoError::Kind::Interrupted;
    default:
      return IoError::Kind::Other;
  }
}

std::string_view kind_name(IoError::Kind kind) noexcept {
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"NotFound", "PermissionDenied", "AlreadyExists", "NotADirectory", "IsADirectory", "ReadOnlyFilesystem",
       "StorageFull", "InvalidInput", "InvalidData", "Interrupted", "UnexpectedEof", "Other"});
  return telvo_protocol::enum_text::text(kNames, kind, "Other");
}

std::string to_string(const IoError& error) {
  if (error.os_error() != 0)
    return fmt::format("{} (os error {})", std::system_category().message(error.os_error()), error.os_error());
  return error.text();
}

std::string debug_string(const IoError& error) {
  if (error.os_error() != 0)
    return fmt::format("Os {{ code: {}, kind: {} }}", error.os_error(), kind_name(error.kind()));
  std::string quoted;
  for (const char c : error.text()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(error.kind()), quoted);
}

Result<void> sync_directory(const fs::path& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return make_unexpected(error_from_errno());
  if (::fsync(fd.get()) != 0) return make_unexpected(error_from_errno());
  return close_checked(fd);
}

Result<void> create_directories(const fs::path& directory, mode_t mode) {
  fs::path prefix;
  for (const fs::path& part : directory.lexically_normal()) {
    if (part.empty()) continue;  // the empty last element of a path that ends in "/"
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir's mode passes through the umask; the directory must have exactly `mode`.
      if (::chmod(prefix.c_str(), mode) != 0) return make_unexpected(error_from_errno());
      continue;
    }
    if (errno != EEXIST) return make_unexpected(error_from_errno());
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return make_unexpected(error_from_errno());
    if (!S_ISDIR(st.st_mode)) return make_unexpected(IoError::os(ENOTDIR));
  }
  return {};
}

Result<void> remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return make_unexpected(error_from_errno());
  }
  return sync_directory(directory_of(path));
}

Result<void> replace(const fs::path& target, std::string_view content, const Options& options) {
  auto resolved = resolve(target);
  if (!resolved) return make_unexpected(resolved.error());
  const fs::path& path = *resolved;
  if (!path.has_filename()) return make_unexpected(IoError::os(EISDIR));

  struct stat existing {};
  bool exists = false;
  if (::stat(path.c_str(), &existing) == 0) {
    exists = true;
    // Refused before a temporary file exists; the rename would refuse it too.
    if (S_ISDIR(existing.st_mode)) return make_unexpected(IoError::os(EISDIR));
  } else if (errno != ENOENT) {
    return make_unexpected(error_from_errno());
  }

  const fs::path directory = directory_of(path);
  // A dot name keeps the temporary file out of plain directory listings and globs such as *.conf.
  std::string temp = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file 0600, so nobody else can open it while the content is incomplete.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return make_unexpected(error_from_errno());

  auto fail = [&](IoError error) -> Result<void> {
    ::unlink(temp.c_str());
    return make_unexpected(std::move(error));
  };

  if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
  // The owner first: a change of owner clears set-id bits that the mode may carry.
  if (exists && options.keep_owner && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
      ::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0)
    return fail(error_from_errno());
  const mode_t mode = exists && options.keep_mode ? (existing.st_mode & 07777) : (options.mode & 07777);
  if (::fchmod(fd.get(), mode) != 0) return fail(error_from_errno());
  if (::fsync(fd.get()) != 0) return fail(error_from_errno());
  if (auto closed = close_checked(fd); !closed) return fail(closed.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(error_from_errno());
  return sync_directory(directory);
}

}  // namespace telvo_gui::utils::atomic_file

fmt::format_context::iterator fmt::formatter<telvo_gui::utils::atomic_file::IoError>::format(
    const telvo_gui::utils::atomic_file::IoError& error, fmt::format_context& ctx) const {
  const std::string text =
      debug ? telvo_gui::utils::atomic_file::debug_string(error) : telvo_gui::utils::atomic_file::to_string(error);
  return fmt::format_to(ctx.out(), "{}", text);
}
