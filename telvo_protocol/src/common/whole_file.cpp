// The bounded whole-file read.
#include "telvo_protocol/common/whole_file.hpp"

#include "telvo_protocol/common/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace telvo_protocol::whole_file {

expected<Content, Error> read(int fd, std::size_t limit, Past past) {
  Content content;
  std::array<char, 8192> chunk{};
  for (;;) {
    // Never asks for more than one byte beyond the limit, so a limit near SIZE_MAX cannot wrap.
    const std::size_t room = limit - content.bytes.size();
    const std::size_t want = room < chunk.size() ? room + 1 : chunk.size();
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(Error{.os_error = errno});
    }
    if (n == 0) return content;
    const auto got = static_cast<std::size_t>(n);
    if (got > room) {
      if (past == Past::Refuse) return make_unexpected(Error{.too_large = true});
      content.bytes.append(chunk.data(), room);
      content.stopped = true;
      return content;
    }
    content.bytes.append(chunk.data(), got);
  }
}

expected<Content, Error> read(const char* path, std::size_t limit, Past past) {
  // Opening a FIFO for reading waits for a writer unless it is asked not to.
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return make_unexpected(Error{.os_error = errno});
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return make_unexpected(Error{.os_error = errno});
  if (S_ISDIR(status.st_mode)) return make_unexpected(Error{.os_error = EISDIR});
  if (!S_ISREG(status.st_mode)) return make_unexpected(Error{.not_regular = true});
  return read(fd.get(), limit, past);
}

}  // namespace telvo_protocol::whole_file
