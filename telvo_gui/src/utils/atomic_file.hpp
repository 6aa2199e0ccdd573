#pragma once
// Whole-file replacement that never leaves a half-written file behind, and the I/O error that the
// daemon's file utilities report. A reader of the target sees either the old content or the new,
// even across a crash or a full file system: the new content goes to a temporary file beside the
// target, is flushed to disk, and is renamed over the target; then the directory is flushed so the
// rename itself survives a power cut.
#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/common/format.hpp"

#include <fmt/format.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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

struct Options {
  // Permission bits of the replacement.
  mode_t mode = 0644;
  // When the target exists, the replacement takes the target's permission bits instead of `mode`.
  bool keep_mode = false;
  // When the target exists, the replacement takes the target's owner and group; otherwise it
  // belongs to the writing process.
  bool keep_owner = true;
};

// Replaces the content of `target` with `content`. A symlink at `target` is followed, so the file
// it points to is replaced and the link stays. The temporary file is created 0600 before any byte
// goes into it and gets its final mode and owner only once it is whole. On any failure before the
// rename the target is untouched and the temporary file is gone. A failure of the final directory
// flush is returned too, although the new content is then already in place.
Result<void> replace(const std::filesystem::path& target, std::string_view content, const Options& options = {});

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
