/*
 * Writes received packets to the TUN device held in the slot, under one mutex that also covers
 * replacing it. Without offload a packet goes straight to put(); with it, merge_ decides what is
 * written now and end_pass() writes the rest. hold() and clear() drop what was merged for an
 * earlier device.
 */
#include "core_daemon/service/tun_slot.hpp"

#include "telvo_protocol/common/log.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvo_gui::core_daemon::core_service {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::core_service");
  return l;
}

void log_write_error(int error) {
  const char* name = ::strerrorname_np(error);
  logger().error("Write data to tun error: {}: {}", name != nullptr ? name : "E?", std::strerror(error));
}

}  // namespace

void TunSlot::clear(int epoll_fd) {
  std::lock_guard lock(mutex_);
  merge_.drop();
  if (!device_) return;
  (void)device_->deregister(epoll_fd);
  // Comes after deregistering, which needs the descriptor still open.
  device_.reset();
  fd_ = -1;
}

void TunSlot::hold(TunDevice device) {
  std::lock_guard lock(mutex_);
  merge_.drop();
  device_.emplace(std::move(device));
  fd_ = device_->as_raw_fd();
  offload_ = device_->offload();
}

void TunSlot::write(std::span<const std::uint8_t> packet) noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ < 1) return;
  if (!offload_) {
    const iovec whole{const_cast<std::uint8_t*>(packet.data()), packet.size()};
    put({&whole, 1});
    return;
  }
  for (const auto& write : merge_.add(packet)) put(write);
}

void TunSlot::end_pass() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ < 1 || !offload_) return;
  for (const auto& write : merge_.end_pass()) put(write);
}

void TunSlot::put(std::span<const iovec> pieces) noexcept {
  bool waited = false;
  for (;;) {
    const ssize_t written = ::writev(fd_, pieces.data(), static_cast<int>(pieces.size()));
    if (written >= 0) return;
    // Saved at once, because poll() may overwrite errno and the log must name the write's own
    // failure.
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN && !waited) {
      // One bounded wait for room; a device that stays full drops the write.
      waited = true;
      pollfd ready{fd_, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&ready, 1, static_cast<int>(kWriteWait.count()));
      } while (n < 0 && errno == EINTR);
      // A ready descriptor gets another writev(). A timeout (0) falls through and logs the saved
      // EAGAIN, as a second EAGAIN does.
      if (n > 0) continue;
    }
    log_write_error(error);
    return;
  }
}

}  // namespace telvo_gui::core_daemon::core_service
