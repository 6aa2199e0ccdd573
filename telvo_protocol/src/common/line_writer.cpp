// The line writer: a bounded queue of lines and the thread that writes them to their descriptor.
#include "telvo_protocol/common/line_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace telvo_protocol::output {

LineWriter::LineWriter(int fd, std::size_t queue_lines) : fd_(fd), queue_lines_(queue_lines == 0 ? 1 : queue_lines) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::offer(std::string_view line) noexcept {
  try {
    std::unique_lock lock(mutex_);
    ++offered_;
    if (!thread_.joinable() && !stopping_) {
      ring_.resize(queue_lines_);
      thread_ = std::thread([this] { run(); });
      pthread_setname_np(thread_.native_handle(), "line-writer");
    }
    if (!thread_.joinable() || stopping_ || queued_ >= queue_lines_) {
      ++dropped_;
      return false;
    }
    ring_[(head_ + queued_) % queue_lines_].assign(line);
    ++queued_;
    // A lingering thread looks again by itself.
    const bool wake = !lingering_;
    lock.unlock();
    if (wake) wake_.notify_one();
    return true;
  } catch (...) {
    // No memory for the copy, or no thread: the line is lost, the caller goes on.
    std::lock_guard lock(mutex_);
    ++dropped_;
    return false;
  }
}

std::uint64_t LineWriter::offered() const {
  std::lock_guard lock(mutex_);
  return offered_;
}

std::uint64_t LineWriter::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t LineWriter::pending() const {
  std::lock_guard lock(mutex_);
  return queued_ + writing_;
}

std::optional<std::thread::native_handle_type> LineWriter::thread_handle() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return std::nullopt;
  return thread_.native_handle();
}

void LineWriter::run() {
  // The host's signals belong to its own threads. SIGPIPE from a reader that has gone stays
  // pending here, blocked, and the write reports EPIPE instead of ending the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::string batch;
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return stopping_ || queued_ != 0; };
  for (;;) {
    if (!ready()) {
      lingering_ = true;
      wake_.wait_for(lock, kLinger, ready);
      lingering_ = false;
    }
    wake_.wait(lock, ready);
    if (queued_ == 0) return;
    // Lines go out together while they fit one atomic pipe write, so a line is never split by
    // another writer of the same pipe.
    batch.clear();
    std::size_t lines = 0;
    while (queued_ != 0 && (lines == 0 || batch.size() + ring_[head_].size() <= PIPE_BUF)) {
      batch += ring_[head_];
      head_ = (head_ + 1) % queue_lines_;
      --queued_;
      ++lines;
    }
    writing_ = lines;
    lock.unlock();
    const bool ok = write_all(batch);
    lock.lock();
    writing_ = 0;
    (ok ? written_ : dropped_) += lines;
  }
}

bool LineWriter::write_all(const std::string& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The host made the descriptor non-blocking; this thread may wait, so it does.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

LineWriter& standard_output() {
  static LineWriter* const writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

}  // namespace telvo_protocol::output
