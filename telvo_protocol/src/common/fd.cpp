// Closing the owned file descriptor.
#include "telvo_protocol/common/fd.hpp"

#include <unistd.h>

namespace telvo_protocol {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // Not retried on EINTR: on Linux the descriptor is released even then.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace telvo_protocol
