#pragma once
// Whole text lines written to a descriptor by a thread of their own, for the few lines that code
// with deadlines prints (the packet path, the tunnel engine). Whoever reads the descriptor may be
// slow or gone (a full pipe, a stalled journal): the writing thread waits for it, the offering
// thread never does. What does not fit the bounded queue is dropped and counted.
//
// The host's own stdio buffers are never touched: the lines go to the descriptor with write(2),
// each line in one call when it fits a pipe's atomic size, so they do not interleave mid-line
// with what others write there.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telvo_protocol::output {

class LineWriter {
 public:
  static constexpr std::size_t kDefaultQueueLines = 256;

  // Writes to `fd`, which the writer does not own. The thread starts with the first offer.
  explicit LineWriter(int fd, std::size_t queue_lines = kDefaultQueueLines);
  // Waits for the thread, which finishes a write under way first: a test whose reader is stuck
  // closes its end before the writer goes. The process-wide writer is never destroyed.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` (its line feed included) without waiting for the descriptor; false when it was
  // dropped (the queue is full, or no thread could be started).
  bool offer(std::string_view line) noexcept;

  std::uint64_t offered() const;
  std::uint64_t written() const;
  // Lines that did not fit the queue, or whose write failed.
  std::uint64_t dropped() const;
  // Lines queued or being written.
  std::size_t pending() const;
  // The writing thread, for a caller that places it on a processor of its choice (a benchmark
  // keeps it off the thread it measures); none until the first offer has started it.
  std::optional<std::thread::native_handle_type> thread_handle();

 private:
  void run();
  bool write_all(const std::string& bytes) const;

  // How long the thread looks out for more lines after a write before it asks to be woken:
  // lines come in bursts (a name per new flow, many flows at once), and a burst's offers then
  // cost no wake-up each.
  static constexpr std::chrono::milliseconds kLinger{1};

  const int fd_;
  const std::size_t queue_lines_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // The queue: a ring of lines, made at the first offer, whose strings keep their storage from
  // line to line, so that an offer allocates nothing once each has held a line as long.
  std::vector<std::string> ring_;
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  std::size_t writing_ = 0;
  bool lingering_ = false;
  std::uint64_t offered_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's standard output (descriptor 1). Created at first use and never destroyed, so
// the end of the process never waits on a reader of standard output.
LineWriter& standard_output();

}  // namespace telvo_protocol::output
