#include "utils/atomic_file.hpp"

#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/common/fd.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace telvo_gui::utils::atomic_file {
namespace fs = std::filesystem;
using telvo_protocol::make_unexpected;

namespace {

// As many symlinks as the kernel itself follows in one path walk.
constexpr int kMaxSymlinkHops = 40;

IoError error_from_errno() {
  return IoError::last_os_error();
}

using Fd = telvo_protocol::Fd;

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

fs::path directory_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

namespace whole_file = telvo_protocol::whole_file;

Result<std::string> read_all(int fd, std::size_t limit) {
  auto content = whole_file::read(fd, limit, whole_file::Past::Refuse);
  if (!content) return make_unexpected(read_error(content.error()));
  return std::move(content->bytes);
}

// The refusal of a link; PermissionDenied with a text of its own, which is how it is told apart.
IoError refusal(std::string text) {
  return IoError::custom(IoError::Kind::PermissionDenied, "link not followed: " + std::move(text));
}

// The names of a path or a link's text, in order. A trailing slash leaves a "." last: the path
// then names a directory.
void push_names(std::deque<std::string>& left, std::string_view text) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t slash = text.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > i && text.substr(i, end - i) != ".") names.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  if (!text.empty() && text.back() == '/') names.emplace_back(".");
  left.insert(left.begin(), names.begin(), names.end());
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parent_of(const std::string& directory) {
  const std::size_t slash = directory.rfind('/');
  if (slash == std::string::npos) return directory + "/..";
  return slash == 0 ? "/" : directory.substr(0, slash);
}

Result<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_unexpected(error_from_errno());
  return st;
}

// A name for the temporary file that no one can guess ahead of the write.
std::string temporary_name(const std::string& name) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> random{};
  if (::getrandom(random.data(), random.size(), GRND_NONBLOCK) != static_cast<ssize_t>(random.size())) {
    // Without the kernel's randomness a counter still makes the name new; O_EXCL does the rest.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t value = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 20);
    for (auto& byte : random) {
      byte = static_cast<unsigned char>(value);
      value >>= 8;
    }
  }
  // A dot name keeps the temporary file out of plain directory listings and globs such as *.conf.
  std::string temp = "." + name + ".";
  for (const unsigned char byte : random) temp += kLetters[byte % kLetters.size()];
  return temp;
}

}  // namespace

uid_t first_user_uid(const Trust& trust) {
  if (trust.first_user_uid) return *trust.first_user_uid;
  Fd fd(::open(trust.login_defs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return kDefaultFirstUserUid;
  auto st = stat_of(fd.get());
  if (!st || !S_ISREG(st->st_mode)) return kDefaultFirstUserUid;
  auto text = read_all(fd.get(), std::size_t{1} << 16);
  if (!text) return kDefaultFirstUserUid;
  std::optional<uid_t> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::istringstream words(line);
    std::string key;
    std::string value;
    if (!(words >> key) || key != "UID_MIN" || !(words >> value)) continue;
    // As the shadow tools read it: decimal, 0x hexadecimal or 0 octal.
    errno = 0;
    char* stop = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &stop, 0);
    if (errno != 0 || stop == value.c_str() || *stop != '\0' || value.front() == '-' ||
        number > std::numeric_limits<uid_t>::max())
      continue;
    found = static_cast<uid_t>(number);  // the last entry wins, as for the shadow tools
  }
  return found.value_or(kDefaultFirstUserUid);
}

bool is_refused_link(const IoError& error) {
  return error.os_error() == 0 && error.kind() == IoError::Kind::PermissionDenied &&
         error.text().starts_with("link not followed: ");
}

bool Version::same_file(const Version& other) const noexcept {
  return device == other.device && inode == other.inode;
}

namespace {
bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

bool Version::unchanged_since(const Version& written) const noexcept {
  return same_file(written) && size == written.size && same_time(modified, written.modified);
}

bool Version::same_as(const Version& other) const noexcept {
  return unchanged_since(other) && same_time(changed, other.changed);
}

Version version_of(const struct stat& st) noexcept {
  return Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<Version> version_of(const Location& at) {
  if (!at.file) return std::nullopt;
  auto st = stat_of(at.file.get());
  if (!st) return std::nullopt;
  return version_of(*st);
}

namespace {
constexpr std::string_view kReplacedMeanwhile = "replaced by another program since it was read";
}

bool is_replaced_meanwhile(const IoError& error) {
  return error.os_error() == 0 && error.kind() == IoError::Kind::Interrupted && error.text() == kReplacedMeanwhile;
}

Result<Location> locate(const fs::path& path, const Walk& walk) {
  const std::string& text = path.native();
  if (text.empty()) return make_unexpected(IoError::os(ENOENT));
  const bool absolute = text.front() == '/';
  Fd directory(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return make_unexpected(error_from_errno());
  std::string where = absolute ? "/" : ".";  // for the refusal's text only
  std::deque<std::string> left;
  push_names(left, text);
  if (left.empty()) return make_unexpected(IoError::os(EISDIR));

  bool linked = false;
  std::optional<uid_t> first_user;  // read once a walk meets an owner other than root
  const auto check = [&](const struct stat& st, const std::string& place) -> Result<void> {
    if (st.st_uid != 0) {
      if (!first_user) first_user = first_user_uid(walk.trust);
      if (st.st_uid >= *first_user) return make_unexpected(refusal(fmt::format("{} belongs to uid {}", place, st.st_uid)));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return make_unexpected(refusal(fmt::format("{} is writable by others than its owner", place)));
    return {};
  };

  int hops = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    const bool last = left.empty();
    if (name == ".") {
      if (last) return make_unexpected(IoError::os(EISDIR));
      continue;
    }
    if (name == "..") {
      Fd up(::openat(directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return make_unexpected(error_from_errno());
      where = parent_of(where);
      if (linked) {
        auto st = stat_of(up.get());
        if (!st) return make_unexpected(st.error());
        if (auto safe = check(*st, where); !safe) return make_unexpected(safe.error());
      }
      directory = std::move(up);
      if (last) return make_unexpected(IoError::os(EISDIR));
      continue;
    }
    if (last && walk.visit) walk.visit(directory.get(), name);
    Fd next(::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT && last) return Location{std::move(directory), name, linked, std::nullopt, {}};
      return make_unexpected(error_from_errno());
    }
    auto st = stat_of(next.get());
    if (!st) return make_unexpected(st.error());
    const std::string here = joined(where, name);

    if (S_ISLNK(st->st_mode)) {
      if (++hops > kMaxSymlinkHops) return make_unexpected(IoError::os(ELOOP));
      // Whoever may write the directory that holds a link decides where it leads.
      auto holder = stat_of(directory.get());
      if (!holder) return make_unexpected(holder.error());
      if (auto safe = check(*holder, where); !safe) return make_unexpected(safe.error());
      if (!last && walk.visit) walk.visit(directory.get(), name);
      linked = true;
      std::string link(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(next.get(), "", link.data(), link.size());
      if (n < 0) return make_unexpected(error_from_errno());
      if (static_cast<std::size_t>(n) >= link.size()) return make_unexpected(IoError::os(ENAMETOOLONG));
      if (n == 0) return make_unexpected(IoError::os(ENOENT));
      link.resize(static_cast<std::size_t>(n));
      if (link.front() == '/') {
        directory.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!directory) return make_unexpected(error_from_errno());
        where = "/";
        auto root = stat_of(directory.get());
        if (!root) return make_unexpected(root.error());
        if (auto safe = check(*root, where); !safe) return make_unexpected(safe.error());
      }
      push_names(left, link);
      if (left.empty()) return make_unexpected(IoError::os(EISDIR));  // a link to "/"
      continue;
    }
    if (linked) {
      if (auto safe = check(*st, here); !safe) return make_unexpected(safe.error());
    }
    if (S_ISDIR(st->st_mode)) {
      if (last) return make_unexpected(IoError::os(EISDIR));
      directory = std::move(next);
      where = here;
      continue;
    }
    if (!last) return make_unexpected(IoError::os(ENOTDIR));

    Location at{std::move(directory), name, linked, *st, {}};
    if (walk.open_file && S_ISREG(st->st_mode)) {
      // O_NONBLOCK and O_NOCTTY in case the name no longer holds the file just seen.
      Fd file(::openat(at.directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!file) return make_unexpected(error_from_errno());
      auto opened = stat_of(file.get());
      if (!opened) return make_unexpected(opened.error());
      if (opened->st_dev != st->st_dev || opened->st_ino != st->st_ino) {
        // Renamed over between the look and the open: look at this name again.
        if (++hops > kMaxSymlinkHops) return make_unexpected(IoError::os(ELOOP));
        directory = std::move(at.directory);
        left.push_front(name);
        continue;
      }
      at.file = std::move(file);
    }
    return at;
  }
  return make_unexpected(IoError::os(EISDIR));  // the names ended in ".." or "."
}

Result<std::string> read(const Location& at, std::size_t limit) {
  if (!at.found) return make_unexpected(IoError::os(ENOENT));
  if (S_ISDIR(at.found->st_mode)) return make_unexpected(IoError::os(EISDIR));
  if (!S_ISREG(at.found->st_mode))
    return make_unexpected(IoError::custom(IoError::Kind::InvalidInput, "not a regular file"));
  if (!at.file) return make_unexpected(IoError::os(EBADF));
  return read_all(at.file.get(), limit);
}

IoError read_error(const whole_file::Error& error) {
  if (error.too_large) return IoError::custom(IoError::Kind::InvalidData, "file too large");
  if (error.not_regular) return IoError::custom(IoError::Kind::InvalidData, "not a regular file");
  return IoError::os(error.os_error);
}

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
  auto at = locate(target, {.trust = options.trust});
  if (!at) return make_unexpected(at.error());
  return replace(*at, content, options);
}

Result<void> replace(const Location& at, std::string_view content, const Options& options) {
  const int directory = at.directory.get();
  // What the name holds now; the walk may have looked a while ago.
  struct stat existing {};
  bool exists = false;
  if (::fstatat(directory, at.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    // Refused before a temporary file exists; the rename would refuse it too.
    if (S_ISDIR(existing.st_mode)) return make_unexpected(IoError::os(EISDIR));
    // A link put there since the walk is neither followed nor silently replaced.
    if (S_ISLNK(existing.st_mode)) return make_unexpected(IoError::os(ELOOP));
  } else if (errno != ENOENT) {
    return make_unexpected(error_from_errno());
  } else if (at.through_link || !options.create) {
    return make_unexpected(IoError::os(ENOENT));
  }

  // Created 0600, so nobody else can open it while the content is incomplete.
  std::string temp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = temporary_name(at.name);
    fd.reset(::openat(directory, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return make_unexpected(error_from_errno());
  }
  if (!fd) return make_unexpected(IoError::os(EEXIST));

  auto fail = [&](IoError error) -> Result<void> {
    ::unlinkat(directory, temp.c_str(), 0);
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
  // Taken from the descriptor, not the name, which another program may rename over at once.
  std::optional<Version> replacement;
  if (options.written != nullptr) {
    auto st = stat_of(fd.get());
    if (!st) return fail(st.error());
    replacement = version_of(*st);
  }
  if (auto closed = close_checked(fd); !closed) return fail(closed.error());
  if (options.expect) {
    // As late as the system allows: a manager's rename after this one is its own newer version
    // over the daemon's, which its next change notice brings back.
    struct stat now {};
    if (::fstatat(directory, at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return fail(IoError::os(ENOENT));
      return fail(error_from_errno());
    }
    if (!version_of(now).same_as(*options.expect))
      return fail(IoError::custom(IoError::Kind::Interrupted, std::string(kReplacedMeanwhile)));
  }
  if (::renameat(directory, temp.c_str(), directory, at.name.c_str()) != 0) return fail(error_from_errno());
  if (replacement) *options.written = *replacement;
  // The walk's descriptor is O_PATH, which fsync does not take.
  Fd flush(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!flush) return make_unexpected(error_from_errno());
  if (::fsync(flush.get()) != 0) return make_unexpected(error_from_errno());
  return close_checked(flush);
}

}  // namespace telvo_gui::utils::atomic_file

fmt::format_context::iterator fmt::formatter<telvo_gui::utils::atomic_file::IoError>::format(
    const telvo_gui::utils::atomic_file::IoError& error, fmt::format_context& ctx) const {
  const std::string text =
      debug ? telvo_gui::utils::atomic_file::debug_string(error) : telvo_gui::utils::atomic_file::to_string(error);
  return fmt::format_to(ctx.out(), "{}", text);
}
