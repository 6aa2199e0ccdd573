#pragma once
// Whole-file replacement that never leaves a half-written file behind, and the I/O error that the
// daemon's file utilities report. A reader of the target sees either the old content or the new,
// even across a crash or a full file system: the new content goes to a temporary file beside the
// target, is flushed to disk, and is renamed over the target; then the directory is flushed so the
// rename itself survives a power cut.
//
// The daemon runs as root and writes files that other programs may have made symlinks, so where a
// write lands is decided by one walk over descriptors, never by a path looked up twice. A link is
// followed only while the directory that holds it, every directory after it and the file at the
// end belong to root or to a system account and are writable by their owner alone: anything else
// would let a local user point the write at a file of their choosing (a sticky, world-writable
// directory such as /tmp included, where a user may plant the name before the owner does). A file
// that a link leads to is never created.
#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/format.hpp"
#include "telvo_protocol/common/whole_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace telvo_gui::utils::atomic_file {

// An I/O failure: a kind that callers can branch on, and a text that callers log. Operating-system
// failures keep their errno; the others carry a fixed text of their own. No text ever holds file
// content.
class IoError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    NotADirectory,
    IsADirectory,
    ReadOnlyFilesystem,
    StorageFull,
    InvalidInput,
    InvalidData,
    Interrupted,
    UnexpectedEof,
    Other,
  };
  friend constexpr Kind last_enumerator(Kind) noexcept { return Kind::Other; }

  static IoError os(int os_error);
  // The errno of the failing call right now.
  static IoError last_os_error();
  static IoError custom(Kind kind, std::string text);

  Kind kind() const noexcept { return kind_; }
  // The errno of an operating-system failure; 0 otherwise.
  int os_error() const noexcept { return os_error_; }
  // The carried text of a custom error; empty for an operating-system failure.
  const std::string& text() const noexcept { return text_; }

  bool operator==(const IoError&) const = default;

 private:
  IoError(Kind kind, int os_error, std::string text) : kind_(kind), os_error_(os_error), text_(std::move(text)) {}
  Kind kind_;
  int os_error_;
  std::string text_;
};

// The kind of an errno value (ENOENT: NotFound, ENOSPC: StorageFull, ...; Other when none fits).
IoError::Kind kind_of(int os_error) noexcept;
// "NotFound", "StorageFull", ...
std::string_view kind_name(IoError::Kind kind) noexcept;
// The display text: "No such file or directory (os error 2)" or the custom text.
std::string to_string(const IoError& error);
// The debug form: Os { code: 2, kind: NotFound } or Custom { kind: NotFound, error: "not file!" }.
std::string debug_string(const IoError& error);

template <typename T>
using Result = telvo_protocol::expected<T, IoError>;

// A failed whole-file read: the errno of its open or read, or InvalidData "file too large" when
// it refused what went past its limit.
IoError read_error(const telvo_protocol::whole_file::Error& error);

// Who may own what a link leads through: root and the system's own accounts, whose uids lie
// below the first uid of a person's account.
struct Trust {
  // Its UID_MIN is the first uid of a person's account.
  std::filesystem::path login_defs = "/etc/login.defs";
  // Taken instead of the file's UID_MIN when set.
  std::optional<uid_t> first_user_uid{};
};
inline constexpr uid_t kDefaultFirstUserUid = 1000;
// The trust's first user uid: its own, else UID_MIN of its login.defs, else kDefaultFirstUserUid
// (no file, no entry, or an entry that is no number).
uid_t first_user_uid(const Trust& trust);

// Where a path leads: the directory that holds the file, open (O_PATH), and the file's name in it.
// Reads and writes through it cannot be sent elsewhere by a link changed after the walk.
struct Location {
  telvo_protocol::Fd directory;
  std::string name;
  // A link was followed on the way.
  bool through_link = false;
  // What the name held when the walk looked; absent when nothing did.
  std::optional<struct stat> found;
  // The regular file found, open for reading, when the walk was asked to open it.
  telvo_protocol::Fd file;
};

struct Walk {
  Trust trust{};
  // Open a regular file found at the end for reading (never anything else: a FIFO or a device is
  // not opened at all).
  bool open_file = false;
  // Called with the directory and the name of each link followed and of the last name looked up,
  // even when the walk then fails: the places whose change changes where the path leads.
  std::function<void(int directory, const std::string& name)> visit{};
};

// Walks `path` one name at a time (openat with O_NOFOLLOW, links read with readlinkat, at most 40
// of them), refusing a link as described at the top. A missing last name is no error: the
// location then has nothing `found`. A directory at the end is an IsADirectory error.
Result<Location> locate(const std::filesystem::path& path, const Walk& walk = {});

// True for the error of a walk that refused to follow a link; its text names the place and why.
bool is_refused_link(const IoError& error);

// The whole content of the regular file a walk opened (Walk::open_file), at most `limit` bytes:
// NotFound when nothing was found, "not a regular file" for anything else, "file too large" past
// the limit.
Result<std::string> read(const Location& at, std::size_t limit);

// One version of a file: a rename over the name puts another inode there, a write in place
// changes its size or times.
struct Version {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
  // Another file, or the same one written since.
  bool same_as(const Version& other) const noexcept;
  // The same file, whatever was written to it.
  bool same_file(const Version& other) const noexcept;
  // The same file with nothing written to it since `written` was taken: a rename moving it
  // changes its status time, not this.
  bool unchanged_since(const Version& written) const noexcept;
};
Version version_of(const struct stat& st) noexcept;
// The version of the file a walk opened; absent when it opened none.
std::optional<Version> version_of(const Location& at);

// True for the error of a replace whose `expect`ed version was no longer under the name.
bool is_replaced_meanwhile(const IoError& error);

struct Options {
  // Permission bits of the replacement.
  mode_t mode = 0644;
  // When the target exists, the replacement takes the target's permission bits instead of `mode`.
  bool keep_mode = false;
  // When the target exists, the replacement takes the target's owner and group; otherwise it
  // belongs to the writing process.
  bool keep_owner = true;
  // A missing file named by the path itself is created; off: it must exist. A missing file that a
  // link leads to is never created.
  bool create = true;
  // Who may own what a link leads through (the path overload's walk).
  Trust trust{};
  // The version the name must still hold just before the rename (the one the caller read):
  // when another program has replaced or rewritten it since, nothing is replaced and the error
  // is_replaced_meanwhile. A file named by nothing any more is NotFound, as without it.
  std::optional<Version> expect{};
  // Set to the replacement's version once it is in place (its times as they were before the
  // rename: compare it with same_file).
  Version* written = nullptr;
};

// Replaces the content of `target` with `content`. A symlink at `target` is followed (within the
// rule at the top), so the file it points to is replaced and the link stays. The temporary file is
// created 0600 beside that file before any byte goes into it and gets its final mode and owner
// only once it is whole. On any failure before the rename the target is untouched and the
// temporary file is gone. A failure of the final directory flush is returned too, although the new
// content is then already in place.
Result<void> replace(const std::filesystem::path& target, std::string_view content, const Options& options = {});
// The same at a location a walk found: the file now under that name in that directory is replaced
// (`options.trust` is not used; the walk has done its checks).
Result<void> replace(const Location& at, std::string_view content, const Options& options = {});

// Removes `path` itself (a symlink, not what it points to) and flushes its directory; a path that
// does not exist is no error.
Result<void> remove(const std::filesystem::path& path);

// Flushes a directory, so that the entries created, renamed or removed in it survive a crash.
Result<void> sync_directory(const std::filesystem::path& directory);

// Creates `directory` and every missing parent with exactly `mode` (the process's umask does not
// narrow it). Directories that already exist are left as they are; a path component that exists
// and is no directory is a NotADirectory error.
Result<void> create_directories(const std::filesystem::path& directory, mode_t mode);

}  // namespace telvo_gui::utils::atomic_file

// "{}" gives the display text, "{:?}" the debug form.
template <>
struct fmt::formatter<telvo_gui::utils::atomic_file::IoError> : telvo_protocol::DisplayOrDebugFormat {
  fmt::format_context::iterator format(const telvo_gui::utils::atomic_file::IoError& error,
                                       fmt::format_context& ctx) const;
};
