#pragma once
// A whole file read into memory, never more of it than the caller's limit: what a file holds is
// outside input (one that keeps growing, a device or a FIFO where a file was expected).
#include "telvo_protocol/common/expected.hpp"

#include <cstddef>
#include <string>

namespace telvo_protocol::whole_file {

// What a read does with a file that holds more than its limit.
enum class Past {
  Stop,    // keeps the first `limit` bytes and says it stopped
  Refuse,  // fails with too_large
};

struct Content {
  std::string bytes;
  // The file went on past the limit (Stop only).
  bool stopped = false;
};

struct Error {
  // The errno of the open or read that failed; 0 with too_large.
  int os_error = 0;
  // A refusing read met more bytes than its limit.
  bool too_large = false;
  // The path names something other than a regular file or a directory (a FIFO, a device, a
  // socket), which is refused unread: a FIFO without a writer would block the reader for ever.
  bool not_regular = false;
  bool operator==(const Error&) const = default;
};

// From the descriptor's position to its end, read again on EINTR; the descriptor stays open.
// At most one byte past the limit is taken from it, to tell "exactly the limit" from "more".
expected<Content, Error> read(int fd, std::size_t limit, Past past);

// The file at `path`, opened read-only, close-on-exec and without waiting for the one read;
// only a regular file is read (a directory fails with EISDIR).
expected<Content, Error> read(const char* path, std::size_t limit, Past past);

}  // namespace telvo_protocol::whole_file
