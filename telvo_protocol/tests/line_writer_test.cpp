// Tests of the line writer: a reader that never reads holds up no offering thread, lines that do
// not fit are dropped and counted, and with a reader the lines arrive whole and in order.
#include "telvo_protocol/common/line_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.hpp"

namespace {

using telvo_protocol::output::LineWriter;
using testing_support::wait_until;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    // As small as the kernel allows, so a few lines fill it.
    ::fcntl(write, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    close_write();
    if (read >= 0) ::close(read);
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Everything readable now, without waiting for more.
  std::string drain() const {
    std::string got;
    for (;;) {
      pollfd p{read, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return got;
      char buffer[4096];
      const ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

std::string numbered(std::size_t i) {
  // Long enough that a few dozen fill the pipe; the tail shows a line cut short.
  return "line " + std::to_string(i) + " " + std::string(80, 'x') + " end\n";
}

// The numbers of the lines in `text`, each checked to be whole; -1 marks a damaged line.
std::vector<long> line_numbers(const std::string& text) {
  std::vector<long> numbers;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    at = end == std::string::npos ? text.size() : end + 1;
    const long n = line.rfind("line ", 0) == 0 ? std::strtol(line.c_str() + 5, nullptr, 10) : -1;
    numbers.push_back(n >= 0 && line == numbered(static_cast<std::size_t>(n)) ? n : -1);
  }
  return numbers;
}

void expect_whole_and_ascending(const std::vector<long>& numbers) {
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_GE(numbers[i], 0) << "line " << i << " is not whole";
    if (i > 0) {
      ASSERT_GT(numbers[i], numbers[i - 1]) << "line " << i << " out of order";
    }
  }
}

// Offers `count` lines from a thread of its own and waits for it to have offered them all. A
// writer that made the offering thread wait on the reader would never let it finish.
bool offer_from_a_thread(LineWriter& writer, std::size_t count) {
  std::atomic<bool> done{false};
  std::thread offering([&] {
    for (std::size_t i = 0; i < count; ++i) writer.offer(numbered(i));
    done = true;
  });
  const bool finished = wait_until([&] { return done.load(); });
  if (!finished) {
    // Still stuck: let it go before the thread is joined, so the case fails instead of hanging.
    offering.detach();
    return false;
  }
  offering.join();
  return true;
}

TEST(LineWriter, FullPipeHoldsUpNoOfferAndDropsWhatDoesNotFit) {
  Pipe pipe;
  constexpr std::size_t kLines = 10000;
  std::string received;
  std::uint64_t written = 0;
  {
    LineWriter writer(pipe.write, 8);
    if (!offer_from_a_thread(writer, kLines)) {
      // Lets the writer's thread out of its write, so the writer can go.
      ::close(pipe.read);
      pipe.read = -1;
      FAIL() << "an offer waited on the reader";
    }
    EXPECT_EQ(writer.offered(), kLines);
    EXPECT_GT(writer.dropped(), 0u);
    // The queue holds 8 lines and the pipe a few dozen: nearly everything was dropped.
    EXPECT_LT(writer.written() + writer.pending(), kLines / 10);

    // A reader comes: what was kept arrives, then nothing is outstanding.
    ASSERT_TRUE(wait_until([&] {
      received += pipe.drain();
      return writer.pending() == 0;
    }));
    received += pipe.drain();
    written = writer.written();
    EXPECT_EQ(written + writer.dropped(), kLines);
  }
  const auto numbers = line_numbers(received);
  expect_whole_and_ascending(numbers);
  EXPECT_EQ(numbers.size(), written);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 0) << "the first line found room";
}

TEST(LineWriter, WithAReaderEveryLineArrivesWholeAndInOrder) {
  Pipe pipe;
  constexpr std::size_t kLines = 3000;
  std::string received;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      pollfd p{pipe.read, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) received += pipe.drain();
    }
    received += pipe.drain();
  });
  {
    LineWriter writer(pipe.write, kLines);
    ASSERT_TRUE(offer_from_a_thread(writer, kLines));
    EXPECT_TRUE(wait_until([&] { return writer.pending() == 0; }));
    EXPECT_EQ(writer.written(), kLines);
    EXPECT_EQ(writer.dropped(), 0u);
  }
  reading = false;
  reader.join();
  const auto numbers = line_numbers(received);
  expect_whole_and_ascending(numbers);
  EXPECT_EQ(numbers.size(), kLines);
}

// A reader that has gone costs the line, not the process (no SIGPIPE), and later lines too.
TEST(LineWriter, ReaderGoneDropsLines) {
  Pipe pipe;
  LineWriter writer(pipe.write, 4);
  ::close(pipe.read);
  pipe.read = -1;
  writer.offer(numbered(0));
  writer.offer(numbered(1));
  EXPECT_TRUE(wait_until([&] { return writer.pending() == 0; }));
  EXPECT_EQ(writer.written(), 0u);
  EXPECT_EQ(writer.dropped(), 2u);
}

// The process's own writer goes to descriptor 1 as it stands, and a full pipe there holds up no
// offer either.
TEST(LineWriter, StandardOutputFullPipe) {
  auto& writer = telvo_protocol::output::standard_output();
  ASSERT_TRUE(wait_until([&] { return writer.pending() == 0; }));
  const std::uint64_t dropped_before = writer.dropped();
  const std::uint64_t written_before = writer.written();
  Pipe pipe;
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(pipe.write, STDOUT_FILENO);
  constexpr std::size_t kLines = 5000;
  const bool finished = offer_from_a_thread(writer, kLines);
  std::string received;
  // The writer's thread may sit in a write to the pipe: a reader lets it finish, and only then
  // is descriptor 1 given back.
  const bool settled = wait_until([&] {
    received += pipe.drain();
    return writer.pending() == 0;
  });
  received += pipe.drain();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  ASSERT_TRUE(finished) << "an offer waited on standard output";
  ASSERT_TRUE(settled);
  EXPECT_GT(writer.dropped(), dropped_before);
  const auto numbers = line_numbers(received);
  expect_whole_and_ascending(numbers);
  EXPECT_EQ(numbers.size(), writer.written() - written_before);
}

}  // namespace
